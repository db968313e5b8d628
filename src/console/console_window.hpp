// The console: the main window over the agent's window logic (TfrmMainForm), with the four status
// tiles, the buttons that request jobs, the job queue, the log tree and the tray icon. Everything
// here runs on the main thread.
#pragma once

#include <QMainWindow>
#include <array>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "agent/auto_close_message.hpp"
#include "agent/log_tree.hpp"

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QTreeView;

namespace kestrune {

class TJob;
class TLogTreeModel;
class TfrmMainForm;
struct TStatusTile;

class TConsoleWindow final : public QMainWindow, public IAutoCloseMessage {
 public:
  /// REQUIRES: `form` outlives the window. Created hidden: the tray icon opens it.
  explicit TConsoleWindow(TfrmMainForm& form);
  ~TConsoleWindow() override;

  /// The one-second tick as the window runs it: the clock, the scheduler's tick, the quit label
  /// and the tiles.
  void timerSecTimer();
  /// A job's message: brings the console forward, a balloon hint when notifications are on, then
  /// the auto-closing dialog, which does not block.
  void ShowAutoCloseMessage(const std::string& caption, const std::string& text,
                            int seconds) override;
  /// "Show Kestrune Console": shows the window maximised.
  void ShowConsole();
  /// True when the desktop has a tray and the icon is in it.
  bool hasTray() const { return RzTrayIcon1 != nullptr; }
  /// Refreshes the texts and progress bars of the four status tiles.
  void RefreshTiles();
  /// Leaves the form without its window: the form's hooks into the window are cleared, so it runs
  /// on as without a console. The widgets stay (for when the display has gone away).
  void DetachFromForm();
  /// Closes every dialog still open, answering each question as by Escape.
  static void CloseOpenDialogs();

  /// Called once the window has accepted to close: the program ends.
  std::function<void()> OnClosed;
  /// Receives the errors of the window's actions.
  std::function<void(std::exception_ptr)> OnUnhandled;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildTitleBar(QWidget* parent);
  void BuildSummaryPage(QWidget* page);
  void BuildDetailPage(QWidget* page);
  void BuildTray();
  /// The hidden group of category panels: the test job's controls, the agent's version and the
  /// two check-time edits.
  void BuildHiddenGroup(QWidget* parent);
  TStatusTile& AddTile(QWidget* parent, const char* key, const char* caption, bool hasVersion,
                       std::function<std::vector<TJob*>()> jobs, std::function<TJob*()> checkJob,
                       std::function<std::string()> version);
  TStatusTile* TileOf(const TJob& job);
  void OnJobStarting(TJob& job);
  void OnJobEnded(TJob& job);
  void OnLogNode(TLogNode node, bool added);
  void RefreshJobQueueList();
  TJob* SelectedQueuedJob() const;
  void RequestQuitClick();
  void CancelCurrentJobClick();
  /// Runs a user action; its errors go to OnUnhandled.
  void guard(const std::function<void()>& action);

  TfrmMainForm& FForm;
  TLogTreeModel* FModel = nullptr;
  QLabel* lblTime = nullptr;
  QCheckBox* chkAutoCollapse = nullptr;
  QPushButton* btnQuitRequest = nullptr;
  QLabel* lblQuitInfo = nullptr;
  QTabWidget* pgctlMain = nullptr;
  QTreeView* vstMain = nullptr;
  QListWidget* lbJobsQueue = nullptr;
  QLabel* lblPOSPRGenTime = nullptr;
  QLabel* imgSuccess = nullptr;
  QLabel* imgWarning = nullptr;
  QSystemTrayIcon* RzTrayIcon1 = nullptr;
  std::vector<std::unique_ptr<TStatusTile>> FTiles;
  /// The newest line to scroll to, and whether the scroll is queued.
  TLogNode FScrollTarget = kNoNode;
  bool FScrollQueued = false;
};

}  // namespace kestrune
