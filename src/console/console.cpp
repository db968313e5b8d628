#include "console/console.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "console/auto_close_message_dialog.hpp"
#include "console/console_window.hpp"
#include "console/qt_main_thread.hpp"

namespace kestrune {

namespace {

// xcb waits without a deadline for a server that takes the connection and never answers: the
// connection is made on a thread of its own, which is left behind when the deadline passes (it
// ends when the server answers or closes).
bool xServerAnswers(std::chrono::milliseconds deadline) {
  const char* x = std::getenv("DISPLAY");
  if (!x || !*x) return false;
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = answer->get_future();
  std::thread([answer, display = std::string(x)] {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    answer->set_value(xcb_connection_has_error(connection) == 0);
    xcb_disconnect(connection);
  }).detach();
  return answered.wait_for(deadline) == std::future_status::ready && answered.get();
}

// True when the compositor's socket named by WAYLAND_DISPLAY answers within the deadline: it is
// asked for a round trip (the display's "sync" request, whose callback answers), as Qt's first
// step is one that waits without a deadline.
bool waylandAnswers(std::chrono::milliseconds deadline) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  std::string path = name;
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // wl_display.sync (object 1, request 0, 12 bytes) with the new callback object 2, in the
  // protocol's host byte order.
  const std::uint32_t sync[3] = {1, 12u << 16, 2};
  pollfd reply{fd, POLLIN, 0};
  char buf[64];
  const bool usable =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, sync, sizeof sync, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof sync) &&
      ::poll(&reply, 1, static_cast<int>(deadline.count())) > 0 &&
      ::recv(fd, buf, sizeof buf, 0) > 0;
  ::close(fd);
  return usable;
}

// Qt ends the process (exit or abort) right after it reports that the display's connection broke;
// the report is the last moment the agent can still end in order.
bool reportsABrokenDisplay(const QString& msg) {
  return msg.startsWith("The X11 connection broke") || msg.startsWith("The Wayland connection");
}

std::function<void(const std::string&)> gDisplayLost;
TQtMainThread* gMainThread = nullptr;
QtMessageHandler gPreviousHandler = nullptr;
std::atomic<bool> gDisplayLostHandled{false};

void handleDisplayLost(const std::string& message) {
  if (gDisplayLostHandled.exchange(true)) return;
  // The report may come while the main thread runs a job's call to the window (one that lets
  // events in): the job is let go first, so it can reach its cancel point while the agent ends.
  gMainThread->ReleaseCallsInProgress();
  gDisplayLost(message);
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
  if (gDisplayLost && gMainThread && reportsABrokenDisplay(msg)) {
    const std::string message = msg.toStdString();
    if (gMainThread->isMainThread()) {
      handleDisplayLost(message);
    } else {
      // Only the main thread may end the agent in order: this thread waits here for it, so that
      // Qt does not end the process from under it first.
      gMainThread->post([message] { handleDisplayLost(message); });
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  if (gPreviousHandler) gPreviousHandler(type, context, msg);
}

}  // namespace

struct TConsole::TImpl {
  TImpl(int& argc, char** argv) : app(argc, argv) {}
  QApplication app;
  TQtMainThread main;
  std::unique_ptr<TConsoleWindow> window;
};

std::string TConsole::AnsweringPlatform(std::chrono::milliseconds deadline) {
  if (xServerAnswers(deadline)) return "xcb";
  if (waylandAnswers(deadline)) return "wayland";
  return "";
}

TConsole::TConsole(int& argc, char** argv, const std::string& platform) {
  // Qt would pick its platform from the session and abort on one that does not answer.
  setenv("QT_QPA_PLATFORM", platform.c_str(), 0);
  QApplication::setApplicationName("Kestrune");
  FImpl = std::make_unique<TImpl>(argc, argv);
  // The window waits hidden in the tray and dialogs come and go: only a quit ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
}

TConsole::~TConsole() {
  if (gMainThread == &FImpl->main) {
    qInstallMessageHandler(gPreviousHandler);
    gMainThread = nullptr;
    gDisplayLost = nullptr;
  }
}

IMainThread& TConsole::mainThread() { return FImpl->main; }

void TConsole::ShowAutoCloseDialog(int seconds, const std::string& msg, bool modal) {
  kestrune::ShowAutoCloseDialog(seconds, msg, modal);
}

void TConsole::Open(TfrmMainForm& form) {
  FImpl->window = std::make_unique<TConsoleWindow>(form);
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

void TConsole::setDisplayLostHandler(std::function<void(const std::string&)> handler) {
  gDisplayLost = std::move(handler);
  if (gMainThread == nullptr) {
    gMainThread = &FImpl->main;
    gPreviousHandler = qInstallMessageHandler(onQtMessage);
  }
}

void TConsole::DetachWindow() {
  if (FImpl->window) FImpl->window->DetachFromForm();
}

void TConsole::RunPostedCalls() { FImpl->main.RunPostedCalls(); }

}  // namespace kestrune
