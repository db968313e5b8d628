// The console as the program sees it, without Qt in its interface: the display's application,
// its event loop as the main thread, the auto-closing dialog and the main window over the form.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "agent/main_thread.hpp"

namespace kestrune {

class TfrmMainForm;

class TConsole {
 public:
  /// The platform of the display that answers within `deadline`: "xcb" when DISPLAY's X server
  /// does, else "wayland" when WAYLAND_DISPLAY's compositor does; empty when none does. A named
  /// display that is unreachable, or takes the connection and never answers, must neither end
  /// nor hold the agent, which then runs without the console.
  static std::string AnsweringPlatform(
      std::chrono::milliseconds deadline = std::chrono::seconds(3));
  /// Opens the display on `platform` (one AnsweringPlatform gave), unless QT_QPA_PLATFORM names
  /// another; Qt takes its own options from the command line.
  TConsole(int& argc, char** argv, const std::string& platform);
  ~TConsole();
  TConsole(const TConsole&) = delete;
  TConsole& operator=(const TConsole&) = delete;

  /// The event loop, for the scheduler and the job threads.
  IMainThread& mainThread();
  /// The auto-closing message dialog, also before any window exists.
  void ShowAutoCloseDialog(int seconds, const std::string& msg, bool modal);
  /// Creates the window over `form` (before its start, so the tree shows every line). It waits
  /// in the tray, or is shown when the desktop has no tray; it shows the jobs' auto-closing
  /// messages. A close of the window ends Run.
  /// REQUIRES: CloseWindow before the form goes.
  void Open(TfrmMainForm& form);
  /// Runs the event loop with the one-second tick until the window has closed.
  void Run();
  /// Destroys the window. REQUIRES: called before the form goes (or the console with it).
  void CloseWindow();
  /// Receives the errors of posted calls, ticks and window actions that nothing else caught.
  void setUnhandledHandler(std::function<void(std::exception_ptr)> handler);
  /// Called on the main thread with Qt's report when the display's connection breaks; Qt ends the
  /// process as soon as the handler returns, so it ends the agent itself.
  void setDisplayLostHandler(std::function<void(const std::string&)> handler);
  /// Leaves the form without the window (see TConsoleWindow::DetachFromForm).
  void DetachWindow();
  /// Runs the calls posted to the main thread so far, without the event loop.
  void RunPostedCalls();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kestrune
