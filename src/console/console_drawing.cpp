/*
 * Colour and geometry helpers for the console. BlendColors mixes two colours channel by channel,
 * and DrawGradientCellBackground uses it to wash a colour toward white for its two gradients and
 * toward white or black for its frame pens.
 */
#include "console/console_drawing.hpp"

#include <QLinearGradient>
#include <cmath>

namespace kestrune {

QColor BlendColors(const QColor& c1, const QColor& c2, double ratio) {
  auto mix = [ratio](int a, int b) {
    // Each channel is mixed on the 0..1 scale and then rounded. For ratio 0.5, a = 0 and b = 255
    // this gives 127.5, which rounds to 128. Alpha is not mixed, so QColor(r, g, b) leaves it
    // opaque.
    return static_cast<int>(std::lround(((1 - ratio) * a / 255.0 + ratio * b / 255.0) * 255));
  };
  return QColor(mix(c1.red(), c2.red()), mix(c1.green(), c2.green()), mix(c1.blue(), c2.blue()));
}

void DrawGradientCellBackground(QPainter& painter, const QRect& rect, const QColor& color) {
  const QColor white(Qt::white), black(Qt::black);
  auto fill = [&](const QRect& r, double fromRatio, double toRatio) {
    if (r.isEmpty()) return;
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, BlendColors(color, white, fromRatio));
    g.setColorAt(1, BlendColors(color, white, toRatio));
    painter.fillRect(r, g);
  };
  // The upper part takes the odd pixel: a height of 5 gives 3 upper and 2 lower.
  const int upperHeight = rect.height() - rect.height() / 2;
  fill(QRect(rect.left(), rect.top(), rect.width(), upperHeight), 0.98, 0.7);
  fill(QRect(rect.left(), rect.top() + upperHeight, rect.width(), rect.height() - upperHeight), 0.5,
       0.01);
  painter.save();
  painter.setPen(BlendColors(color, white, 0.7));
  painter.drawLine(rect.topLeft(), rect.topRight());
  painter.drawLine(rect.topLeft(), rect.bottomLeft());
  painter.setPen(BlendColors(color, black, 0.1));
  painter.drawLine(rect.bottomLeft(), rect.bottomRight());
  painter.drawLine(rect.topRight(), rect.bottomRight());
  painter.restore();
}

QRect FormBoundsOnScreen(const QRect& screen, int percent) {
  // Multiplying before dividing keeps precision: a 1920-wide screen at 90 gives 1728, offset (1920
  // - 1728) / 2 = 96.
  const int width = percent * screen.width() / 100;
  const int height = percent * screen.height() / 100;
  return QRect(screen.left() + (screen.width() - width) / 2,
               screen.top() + (screen.height() - height) / 2, width, height);
}

}  // namespace kestrune
