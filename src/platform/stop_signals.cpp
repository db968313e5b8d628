#include "platform/stop_signals.hpp"

namespace kestrune {

TStopSignalWatcher::TStopSignalWatcher(const sigset_t& signals, std::chrono::milliseconds bound)
    : FSignals(signals), FBound(bound), FThread([this](std::stop_token stop) { run(stop); }) {}

TStopSignalWatcher::~TStopSignalWatcher() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

bool TStopSignalWatcher::Finish() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
  std::lock_guard g(FLock);
  FOnStop = nullptr;
  FOnOverdue = nullptr;
  sigset_t pending;
  sigpending(&pending);
  bool signalPending = false;
  for (int signal = 1; signal < NSIG; ++signal)
    signalPending = signalPending ||
                    (sigismember(&FSignals, signal) == 1 && sigismember(&pending, signal) == 1);
  return FPending || FSignalled || FStopAt.has_value() || signalPending;
}

void TStopSignalWatcher::HandTo(std::function<void()> onStop) {
  std::lock_guard g(FLock);
  FOnStop = std::move(onStop);
  if (FOnStop && FPending) {
    FPending = false;
    FOnStop();
  }
}

void TStopSignalWatcher::SetOverdue(std::function<void(const std::string& why)> onOverdue) {
  std::lock_guard g(FLock);
  FOnOverdue = std::move(onOverdue);
}

void TStopSignalWatcher::StopRequested() {
  std::lock_guard g(FLock);
  if (!FStopAt) FStopAt = std::chrono::steady_clock::now();
}

void TStopSignalWatcher::StopWithdrawn() {
  std::lock_guard g(FLock);
  FStopAt.reset();
  FSignalled = false;
}

void TStopSignalWatcher::overdue(const std::string& why) {
  if (FOverdueCalled || !FOnOverdue) return;
  FOverdueCalled = true;
  FOnOverdue(why);
}

void TStopSignalWatcher::run(std::stop_token stop) {
  // A main thread held up (in a display call, say) must not keep a stop request from ending the
  // program: the watcher counts on its own clock, on a thread that nothing else holds up.
  const timespec tick{0, 200'000'000};
  while (!stop.stop_requested()) {
    const int signal = sigtimedwait(&FSignals, nullptr, &tick);
    std::lock_guard g(FLock);
    if (signal > 0) {
      if (FSignalled) {
        overdue("A second stop signal (" + std::to_string(signal) +
                ") came: the program ends now.");
        continue;
      }
      FSignalled = true;
      if (!FStopAt) FStopAt = std::chrono::steady_clock::now();
      if (FOnStop)
        FOnStop();
      else
        FPending = true;
    } else if (FStopAt && std::chrono::steady_clock::now() - *FStopAt > FBound) {
      overdue("The program did not end within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(FBound).count()) +
              " sec of the stop request: it ends now.");
    }
  }
}

}  // namespace kestrune
