// The main thread as the scheduler sees it: a queue of calls run one at a time, synchronous calls
// from job threads, and a one-second timer. The console's event loop and the headless loop both
// implement it, so the scheduler is tested without a display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace kestrune {

class IMainThread {
 public:
  virtual ~IMainThread() = default;
  /// Runs `fn` later on the main thread.
  virtual void post(std::function<void()> fn) = 0;
  /// Runs `fn` on the main thread and waits for it; runs it at once when called on the main
  /// thread. False when the loop has ended and `fn` was not run.
  virtual bool invokeSync(std::function<void()> fn) = 0;
  /// True on the main thread.
  virtual bool isMainThread() const = 0;
};

/// The plain loop of `Kestrune --headless`: posted calls and a one-second timer.
class THeadlessMainThread final : public IMainThread {
 public:
  THeadlessMainThread();
  void post(std::function<void()> fn) override;
  bool invokeSync(std::function<void()> fn) override;
  bool isMainThread() const override { return std::this_thread::get_id() == FOwner; }

  /// Runs posted calls and calls `onTimer` every `interval` until Quit; the calls posted before
  /// Quit still run at the end. A slow timer call delays the next one instead of overlapping it.
  /// Must be called on the constructing thread.
  void Run(std::chrono::milliseconds interval, const std::function<void()>& onTimer);
  /// Ends Run after the call in progress; later synchronous calls return false. Any thread.
  void Quit();
  /// Runs the calls queued so far; for a caller that drives the timer itself.
  void ProcessPending();

  /// Receives the error of a posted call or timer call that nothing else caught.
  std::function<void(std::exception_ptr)> OnUnhandled;

 private:
  struct TCall {
    std::function<void()> fn;
    std::shared_ptr<std::promise<bool>> done;
  };
  void runCall(TCall& call);

  std::thread::id FOwner;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TCall> FCalls;
  bool FQuit = false;
};

}  // namespace kestrune
