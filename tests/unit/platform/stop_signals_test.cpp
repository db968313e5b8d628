// The stop watcher in a program of its own (fakeprog --stop-bound-ms), whose main thread never
// acts on a stop request, as an agent's held up in a display call: real signals, a real bus.
#include "platform/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform_test_support.hpp"

namespace kestrune::test {
namespace {

using StopSignals = TStationFixture;

// The watcher ends the program once the bound of the first stop request has passed, whatever
// brought it (a signal, the station's close request), and at once at a second signal.
TEST_F(StopSignals, AStopTheProgramDoesNotActOnEndsIt) {
  struct TCase {
    const char* name;
    int boundMs;
    std::function<void(pid_t, const std::string&)> stop;
    const char* requested;
    std::string why;
  };
  const auto signalOnce = [](pid_t pid, const std::string&) { kill(pid, SIGTERM); };
  const auto signalTwice = [this](pid_t pid, const std::string& name) {
    kill(pid, SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return FileHasLine(Report(), name + " stop requested"); }));
    kill(pid, SIGTERM);
  };
  const auto closeRequest = [this](pid_t, const std::string& name) {
    Processes.RequestClose(Scratch / name);
  };
  const std::string overdue =
      "The program did not end within 1 sec of the stop request: it ends "
      "now.";
  const TCase cases[] = {
      {"one signal", 1500, signalOnce, "stop requested", overdue},
      {"the station's close request", 1500, closeRequest, "close deferred", overdue},
      // A bound the test does not wait for: only the second signal ends it.
      {"a second signal", 600000, signalTwice, "stop requested",
       "A second stop signal (" + std::to_string(SIGTERM) + ") came: the program ends now."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = UniqueProgramName("s" + std::to_string(&c - cases));
    const pid_t pid = StartFake(name, {"--stop-bound-ms", std::to_string(c.boundMs)});
    c.stop(pid, name);
    const auto status = Processes.ExitStatus(pid, std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the program still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_TRUE(FileHasLine(Report(), name + " " + c.requested));
    EXPECT_TRUE(FileHasLine(Report(), name + " ends: " + c.why)) << ReadFile(Report());
  }
}

// A stop the program withdraws (the user cancelled the quit) ends nothing once its bound has
// passed; a later request runs the bound again.
TEST_F(StopSignals, AWithdrawnStopEndsNothing) {
  sigset_t none;
  sigemptyset(&none);
  TStopSignalWatcher watcher(none, std::chrono::milliseconds(300));
  std::atomic<int> overdue{0};
  watcher.SetOverdue([&](const std::string&) { ++overdue; });
  watcher.StopRequested();
  watcher.StopWithdrawn();
  // Past the bound, over several of the watcher's looks.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(overdue, 0);
  watcher.StopRequested();
  EXPECT_TRUE(WaitUntil([&] { return overdue == 1; }));
  watcher.SetOverdue(nullptr);
}

// A program about to start another in its place (the agent starting its own file again) asks the
// watcher whether a stop came meanwhile: one requested and not withdrawn, or a stop signal still
// pending, which the watcher no longer takes (it stays for the program the exec starts).
TEST(StopSignalWatcher, FinishTellsWhetherAStopCame) {
  struct TCase {
    const char* name;
    std::function<void(TStopSignalWatcher&)> meanwhile;
    bool stopSeen;
  };
  const TCase cases[] = {
      {"nothing", [](TStopSignalWatcher&) {}, false},
      {"a stop request", [](TStopSignalWatcher& w) { w.StopRequested(); }, true},
      {"a stop request withdrawn",
       [](TStopSignalWatcher& w) {
         w.StopRequested();
         w.StopWithdrawn();
       },
       false},
      // Sent to this thread alone: pending here, never taken by the watcher's thread.
      {"a stop signal pending", [](TStopSignalWatcher&) { pthread_kill(pthread_self(), SIGUSR2); },
       true},
  };
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGUSR2);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &stop, &saved);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TStopSignalWatcher watcher(stop, std::chrono::hours(1));
    watcher.HandTo([] {});
    c.meanwhile(watcher);
    EXPECT_EQ(watcher.Finish(), c.stopSeen);
    const timespec none{0, 0};
    while (sigtimedwait(&stop, nullptr, &none) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace
}  // namespace kestrune::test
