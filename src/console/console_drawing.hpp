// Drawing and placement helpers of the console: colour blending, the gradient background of the
// log tree's status bar, and the window's place on the screen.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRect>

namespace kestrune {

/// Each of red, green and blue: (1 - ratio) x c1 + ratio x c2, rounded.
QColor BlendColors(const QColor& c1, const QColor& c2, double ratio);
/// The background of a log-tree cell: two vertical gradients from the colour washed with white,
/// the lighter upper half over the lower, inside a one-pixel raised frame.
void DrawGradientCellBackground(QPainter& painter, const QRect& rect, const QColor& color);
/// The bounds of a window taking `percent` of the screen's width and height, centred on it.
QRect FormBoundsOnScreen(const QRect& screen, int percent);

}  // namespace kestrune
