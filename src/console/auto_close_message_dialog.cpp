/*
 * Builds and runs the auto-closing message dialog. The constructor lays out a fixed icon, a
 * message label, an OK button and a grey countdown line. Init then sets the text, the freeing mode
 * and the countdown, and calls FitLayout last because the window's size comes from the message
 * label's size. A one-second timer counts down in the bottom line and closes the dialog at zero.
 * ShowAutoCloseDialog either shows the dialog modally and deletes it itself, or shows it
 * modelessly and lets Qt free it on close.
 */
#include "console/auto_close_message_dialog.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

namespace kestrune {

namespace {
constexpr int kIconLeft = 20, kIconTop = 20, kIconWidth = 101, kIconHeight = 117;
constexpr int kMsgLeft = 142, kMsgTop = 20;
constexpr int kButtonWidth = 93, kButtonHeight = 33;
}  // namespace

TfrmAutoCloseMessageDialog::TfrmAutoCloseMessageDialog() {
  setWindowTitle(QApplication::applicationName());
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setFont(QFont("Tahoma"));
  resize(645, 169);

  imgIcon = new QLabel(this);
  imgIcon->setObjectName("imgIcon");
  imgIcon->setGeometry(kIconLeft, kIconTop, kIconWidth, kIconHeight);
  imgIcon->setAlignment(Qt::AlignCenter);
  imgIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(64, 64));

  lblMsg = new QLabel(this);
  lblMsg->setObjectName("lblMsg");
  lblMsg->move(kMsgLeft, kMsgTop);
  lblMsg->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  btnOK = new QPushButton("OK", this);
  btnOK->setObjectName("btnOK");
  btnOK->resize(kButtonWidth, kButtonHeight);
  btnOK->setDefault(true);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

  lblAutoClose = new QLabel("This message will automatically close in a few seconds.", this);
  lblAutoClose->setObjectName("lblAutoClose");
  QFont small = lblAutoClose->font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  lblAutoClose->setFont(small);
  lblAutoClose->setStyleSheet("color: grey");

  timerAutoCloseSec.setObjectName("timerAutoCloseSec");
  connect(&timerAutoCloseSec, &QTimer::timeout, this,
          &TfrmAutoCloseMessageDialog::timerAutoCloseSecTimer);
  // A dialog that frees itself on close stops its countdown once finished, so no further tick
  // calls close on it.
  connect(this, &QDialog::finished, this, [this] {
    if (FAutoFreeOnClose) timerAutoCloseSec.stop();
  });
}

void TfrmAutoCloseMessageDialog::Init(const std::string& msg, bool autoFreeOnClose,
                                      int autoCloseInSec) {
  SetMessage(msg);
  SetAutoFreeOnClose(autoFreeOnClose);
  SetAutoCloseInSec(autoCloseInSec);
  // Runs last because it reads the label size that SetMessage set.
  FitLayout();
}

void TfrmAutoCloseMessageDialog::SetMessage(const std::string& msg) {
  lblMsg->setText(QString::fromStdString(msg));
  lblMsg->adjustSize();
  // The label does not wrap: a long message is cut at 60 % of the screen each way. Without a
  // screen (its display going away) the message keeps its size.
  const QScreen* screenNow = QApplication::primaryScreen();
  if (!screenNow) return;
  const QRect screen = screenNow->geometry();
  // Example: a 1920 x 1080 screen allows a label of at most 1152 x 648.
  const int maxWidth = screen.width() * 60 / 100, maxHeight = screen.height() * 60 / 100;
  if (lblMsg->width() > maxWidth) lblMsg->resize(maxWidth, lblMsg->height());
  if (lblMsg->height() > maxHeight) lblMsg->resize(lblMsg->width(), maxHeight);
}

void TfrmAutoCloseMessageDialog::SetAutoCloseInSec(int seconds) {
  FAutoCloseInSec = seconds;
  // The timer starts even for a negative count; its ticks then change nothing, and the dialog
  // waits for OK.
  timerAutoCloseSec.start(1000);
}

void TfrmAutoCloseMessageDialog::SetAutoFreeOnClose(bool autoFree) {
  FAutoFreeOnClose = autoFree;
  setAttribute(Qt::WA_DeleteOnClose, autoFree);
}

void TfrmAutoCloseMessageDialog::FitLayout() {
  // The right margin equals the icon's left margin. Example: a 300 x 40 message at (142, 20) gives
  // a width of 462 and a bottom of max(60, 100) = 100. The button goes to (184, 130) and the
  // height is 183.
  const int width = lblMsg->x() + lblMsg->width() + kIconLeft;
  // At least as tall as the icon beside the message.
  const int bottom = std::max(lblMsg->y() + lblMsg->height(), 100);
  btnOK->move((width - kButtonWidth) / 2, bottom + 30);
  const int height = btnOK->y() + kButtonHeight + 20;
  setFixedSize(width, height);
  lblAutoClose->adjustSize();
  // The countdown line sits in the bottom-left corner, 4 px above the bottom edge.
  lblAutoClose->move(8, height - lblAutoClose->height() - 4);
  if (const QScreen* screen = QApplication::primaryScreen())
    move(screen->geometry().center() - rect().center());
}

void TfrmAutoCloseMessageDialog::timerAutoCloseSecTimer() {
  // With N seconds, the first tick shows N and each tick lowers it by one. The tick after the one
  // showing 1 finds 0 and closes, about N + 1 seconds after the start. Example: 75 shows "1 min.
  // 15 sec" and leaves 74.
  if (FAutoCloseInSec == 0) {
    close();
  } else if (FAutoCloseInSec > 0) {
    lblAutoClose->setText(QString("This message will automatically be closed in %1 min. %2 sec...")
                              .arg(FAutoCloseInSec / 60)
                              .arg(FAutoCloseInSec % 60));
    lblAutoClose->adjustSize();
    --FAutoCloseInSec;
  }
}

void ShowAutoCloseDialog(int seconds, const std::string& msg, bool modal,
                         const std::string& caption) {
  // Qt cannot make a window without a screen (the display going away): nothing is shown then.
  if (!QApplication::primaryScreen()) return;
  auto* dialog = new TfrmAutoCloseMessageDialog();
  if (!caption.empty()) dialog->setWindowTitle(QString::fromStdString(caption));
  // A modal dialog is deleted below once exec returns, so it must not also free itself on close. A
  // modeless one has no other owner, so it frees itself on close.
  dialog->Init(msg, !modal, seconds);
  if (modal) {
    dialog->exec();
    delete dialog;
  } else {
    dialog->show();
  }
}

}  // namespace kestrune
