// The auto-closing message dialog: the agent runs unattended, so every message it shows closes by
// itself after a number of seconds, counting down in its bottom line.
#pragma once

#include <QDialog>
#include <QTimer>
#include <string>

class QLabel;
class QPushButton;

namespace kestrune {

class TfrmAutoCloseMessageDialog final : public QDialog {
 public:
  TfrmAutoCloseMessageDialog();

  /// Sets the message, whether the dialog frees itself when closed, and the seconds before it
  /// closes (below 0: it waits for OK); then fits the layout to the message.
  void Init(const std::string& msg, bool autoFreeOnClose, int autoCloseInSec);
  /// The countdown timer's tick, once per second: closes the dialog when no second is left.
  void timerAutoCloseSecTimer();

 private:
  void SetMessage(const std::string& msg);
  void SetAutoCloseInSec(int seconds);
  void SetAutoFreeOnClose(bool autoFree);
  void FitLayout();

  QLabel* imgIcon;
  QLabel* lblMsg;
  QPushButton* btnOK;
  QLabel* lblAutoClose;
  QTimer timerAutoCloseSec;
  int FAutoCloseInSec = 0;
  bool FAutoFreeOnClose = false;
};

/// Shows `msg` for `seconds`: modal (returns once it is closed) or not (it frees itself). The
/// caption is the application's title unless one is given. Without a screen nothing is shown.
void ShowAutoCloseDialog(int seconds, const std::string& msg, bool modal,
                         const std::string& caption = {});

}  // namespace kestrune
