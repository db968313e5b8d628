// The main thread as the Qt event loop: posted and synchronous calls arrive as queued events, and
// the one-second tick is a timer that is stopped while it runs, so a slow tick delays the next one.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/main_thread.hpp"

namespace kestrune {

class TQtMainThread final : public IMainThread {
 public:
  /// REQUIRES: the Qt application exists and this runs on its thread.
  TQtMainThread();
  ~TQtMainThread() override;
  void post(std::function<void()> fn) override;
  bool invokeSync(std::function<void()> fn) override;
  bool isMainThread() const override { return std::this_thread::get_id() == FOwner; }

  /// Runs the event loop, calling `onTimer` every `interval`, until Quit; the calls posted before
  /// Quit still run at the end.
  void Run(std::chrono::milliseconds interval, std::function<void()> onTimer);
  /// Runs the calls posted so far without the event loop: its other events (the display's) stay
  /// where they are. REQUIRES: the main thread.
  void RunPostedCalls();
  /// Ends Run; waiting and later synchronous calls return false. Any thread.
  void Quit();
  /// Answers false to the synchronous calls whose functions are running on the main thread now,
  /// below the caller, so the threads waiting in them go on (a job reaches its cancel point).
  /// REQUIRES: the main thread never returns into those functions (the program ends first): they
  /// may use their callers' state. Main thread only.
  void ReleaseCallsInProgress();

  /// Receives the error of a posted call or timer call that nothing else caught.
  std::function<void(std::exception_ptr)> OnUnhandled;

 private:
  struct TSyncCall {
    std::promise<bool> done;
    /// Set, under FLock, once `done` holds its answer.
    bool answered = false;
  };
  /// Gives `call` its answer unless it has one; under FLock.
  static void answer(TSyncCall& call, bool value);
  /// Runs `fn` and hands any error to OnUnhandled.
  void guarded(const std::function<void()>& fn);
  /// Takes `call` out of the waiting list; false when Quit has answered it already.
  bool claim(const std::shared_ptr<TSyncCall>& call);

  std::thread::id FOwner;
  QObject FContext;
  QEventLoop FLoop;
  QTimer FTimer;
  std::mutex FLock;
  std::deque<std::shared_ptr<TSyncCall>> FWaiting;
  /// The calls whose functions run on the main thread, innermost last.
  std::vector<std::shared_ptr<TSyncCall>> FRunning;
  bool FQuit = false;
};

}  // namespace kestrune
