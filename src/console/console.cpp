#include "console/console.hpp"

#include <xcb/xcb.h>

#include <QApplication>
#include <cstdlib>

#include "console/auto_close_message_dialog.hpp"
#include "console/console_window.hpp"
#include "console/qt_main_thread.hpp"

namespace kestrune {

struct TConsole::TImpl {
  TImpl(int& argc, char** argv) : app(argc, argv) {}
  QApplication app;
  TQtMainThread main;
  std::unique_ptr<TConsoleWindow> window;
};

bool TConsole::DisplayUsable() {
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) return true;
  const char* x = std::getenv("DISPLAY");
  if (!x || !*x) return false;
  // Qt aborts the process when its display cannot be opened: try the connection first.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool usable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return usable;
}

TConsole::TConsole(int& argc, char** argv) {
  QApplication::setApplicationName("Kestrune");
  FImpl = std::make_unique<TImpl>(argc, argv);
  // The window waits hidden in the tray and dialogs come and go: only a quit ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
}

TConsole::~TConsole() = default;

IMainThread& TConsole::mainThread() { return FImpl->main; }

void TConsole::ShowAutoCloseDialog(int seconds, const std::string& msg, bool modal) {
  kestrune::ShowAutoCloseDialog(seconds, msg, modal);
}

void TConsole::Open(TfrmMainForm& form, IProcessControl& processes) {
  FImpl->window = std::make_unique<TConsoleWindow>(form, processes);
  FImpl->window->OnClosed = [this] { FImpl->main.Quit(); };
  FImpl->window->OnUnhandled = FImpl->main.OnUnhandled;
  if (!FImpl->window->hasTray()) FImpl->window->ShowConsole();
}

void TConsole::Run() {
  FImpl->main.Run(std::chrono::milliseconds(1000), [this] { FImpl->window->timerSecTimer(); });
}

void TConsole::CloseWindow() { FImpl->window.reset(); }

void TConsole::setUnhandledHandler(std::function<void(std::exception_ptr)> handler) {
  FImpl->main.OnUnhandled = handler;
  if (FImpl->window) FImpl->window->OnUnhandled = std::move(handler);
}

}  // namespace kestrune
