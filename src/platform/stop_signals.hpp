// The stop signals of a program (SIGTERM, SIGINT), taken on a thread of their own from its first
// steps: one that comes before the program can act on it is kept and handed over once it can,
// and a program that does not end in time after a stop request is ended by the watcher itself.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrune {

class TStopSignalWatcher {
 public:
  /// Takes `signals` from now on. REQUIRES: they are blocked in every thread of the process (block
  /// them in the main thread before any other thread starts). `bound`: how long the program may
  /// take to end after the first stop request.
  TStopSignalWatcher(const sigset_t& signals, std::chrono::milliseconds bound);
  ~TStopSignalWatcher();
  TStopSignalWatcher(const TStopSignalWatcher&) = delete;
  TStopSignalWatcher& operator=(const TStopSignalWatcher&) = delete;

  /// From now on the first stop signal calls `onStop` on the watcher's thread; one that came
  /// before is handed over at once. None keeps the signals that come.
  void HandTo(std::function<void()> onStop);
  /// Called, once, on the watcher's thread with the reason when the program has not ended within
  /// the bound of the first stop request, or at a second stop signal; it ends the process. None:
  /// nothing happens then.
  void SetOverdue(std::function<void(const std::string& why)> onOverdue);
  /// A stop request that came another way (a close request of the station): the bound runs from
  /// now on unless it already does.
  void StopRequested();
  /// The program will not stop after all (the user cancelled the quit): the bound no longer runs,
  /// and the next stop signal is a first one again.
  void StopWithdrawn();
  /// Stops watching, for a program about to exec another in its place: from now on a stop signal
  /// stays pending, blocked, and reaches the program the exec starts (which blocks the same
  /// signals from its start). True when a stop was requested and not withdrawn (a signal, a
  /// StopRequested) or a stop signal is pending now: the program should end, not start another.
  /// Nothing is handed over or ended by the watcher afterwards.
  bool Finish();

 private:
  void run(std::stop_token stop);
  void overdue(const std::string& why);

  const sigset_t FSignals;
  const std::chrono::milliseconds FBound;
  std::mutex FLock;
  std::function<void()> FOnStop;
  std::function<void(const std::string&)> FOnOverdue;
  bool FPending = false;
  bool FSignalled = false;
  bool FOverdueCalled = false;
  /// The first stop request.
  std::optional<std::chrono::steady_clock::time_point> FStopAt;
  std::jthread FThread;  // last: started once the members it uses exist, stopped first
};

}  // namespace kestrune
