// fakeprog: a program of the station as the tests need one. It joins the station bus under its
// name and writes what happens to it, one "<name> <event>" line each, into a report file:
// "started", every bus message as "<message> <wParam> <lParam>", "closing" when it obeys a close
// request and "close ignored" when told not to (it then ignores SIGTERM as well).
//
// Switches: --name (bus name; default the executable's file name), --version (written into the
// program's version file at start), --ignore-close, --no-bus, --report (default $FAKEPROG_REPORT).
// --stop-bound-ms N: SIGTERM and SIGINT are taken by the agent's stop watcher with that bound, and
// a stop request (a signal, "stop requested"; a bus close request, "close deferred") is never acted
// on, as by an agent whose main thread is held up: the watcher ends the program ("ends: <why>",
// exit code 1) once the bound has passed, or at a second signal.
// --report-umask: reports the umask it was started with ("umask 0022").
// --agent PATH: holds the single-instance lock of the guardian of that agent while it runs, as the
// guardian does (the agent starts its guardian with it); when another holds it, it reports
// "guardian lock not taken (error <errno>)" and ends with exit code 1, as the guardian does.
// Other arguments are ignored, so it can stand for a program started with its own (the guardian).
// The bus folder is the station's (KESTRUNE_BUS_DIR).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/file_version.hpp"
#include "platform/station_bus.hpp"
#include "platform/stop_signals.hpp"
#include "platform/system_mutex.hpp"

namespace {

void report(const std::string& file, const std::string& name, const std::string& event) {
  if (file.empty()) return;
  const std::string line = name + " " + event + "\n";
  // One write on an O_APPEND file keeps lines of several programs whole.
  const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const auto n = write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::string name = self.filename().string(), version;
  const char* reportEnv = std::getenv("FAKEPROG_REPORT");
  std::string reportFile = reportEnv ? reportEnv : "";
  bool ignoreClose = false, noBus = false, reportUmask = false;
  int stopBoundMs = 0;
  std::string guardedAgent;

  CLI::App app{"A fake program of the station."};
  app.add_option("--name", name);
  app.add_option("--version", version);
  app.add_option("--report", reportFile);
  app.add_flag("--ignore-close", ignoreClose);
  app.add_flag("--no-bus", noBus);
  app.add_option("--stop-bound-ms", stopBoundMs);
  app.add_flag("--report-umask", reportUmask);
  app.add_option("--agent", guardedAgent);
  app.allow_extras();
  CLI11_PARSE(app, argc, argv);

  if (!version.empty()) std::ofstream(VersionFilePath(self)) << version << "\n";
  if (reportUmask) {
    const mode_t mask = umask(0);
    umask(mask);
    char text[16];
    std::snprintf(text, sizeof text, "umask %04o", static_cast<unsigned>(mask));
    report(reportFile, name, text);
  }
  std::unique_ptr<TSystemMutex> guardianLock;
  if (!guardedAgent.empty()) {
    guardianLock = std::make_unique<TSystemMutex>(GuardianLockFile(guardedAgent));
    // A guardian that cannot take its lock ends, as the real one does: the agent must not take
    // another program's lock for its guardian being up.
    if (!guardianLock->Acquired()) {
      report(reportFile, name,
             "guardian lock not taken (error " + std::to_string(guardianLock->Error()) + ")");
      return 1;
    }
  }
  if (ignoreClose) signal(SIGTERM, SIG_IGN);
  std::unique_ptr<TStopSignalWatcher> watcher;
  if (stopBoundMs > 0) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    watcher = std::make_unique<TStopSignalWatcher>(signals, std::chrono::milliseconds(stopBoundMs));
    watcher->HandTo([&] { report(reportFile, name, "stop requested"); });
    watcher->SetOverdue([&](const std::string& why) {
      report(reportFile, name, "ends: " + why);
      std::_Exit(1);
    });
  }
  if (noBus) {
    report(reportFile, name, "started");
    for (;;) pause();
  }
  TStationBus bus(DefaultStationBusFolder(), name);
  report(reportFile, name, "started");
  for (;;) {
    const auto msg = bus.Receive(std::chrono::seconds(1));
    if (!msg) continue;
    if (msg->Name != kCloseRequestMessage) {
      report(reportFile, name,
             msg->Name + " " + std::to_string(msg->WParam) + " " + std::to_string(msg->LParam));
    } else if (watcher) {
      watcher->StopRequested();
      report(reportFile, name, "close deferred");
    } else if (ignoreClose) {
      report(reportFile, name, "close ignored");
    } else {
      report(reportFile, name, "closing");
      return 0;
    }
  }
}
