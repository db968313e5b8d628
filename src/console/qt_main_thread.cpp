/*
 * Runs the main thread on a Qt event loop. post() and invokeSync() queue lambdas on FContext,
 * which lives on the owner thread, and Run() drives FLoop with a single-shot timer that is
 * restarted after each tick. A synchronous caller blocks on a promise; its call is held in
 * FWaiting until the main thread claims it, then in FRunning while its function runs. FLock guards
 * both lists, FQuit and the answered flags. Quit() answers every waiting call with false, and
 * ReleaseCallsInProgress() answers the running ones.
 */
#include "console/qt_main_thread.hpp"

#include <QCoreApplication>
#include <algorithm>

namespace kestrune {

// Single-shot, so the timer is started again only after a tick has finished.
TQtMainThread::TQtMainThread() : FOwner(std::this_thread::get_id()) { FTimer.setSingleShot(true); }

TQtMainThread::~TQtMainThread() { Quit(); }

void TQtMainThread::guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    // An error must not leave a Qt event handler: it would end the program.
    if (OnUnhandled) OnUnhandled(std::current_exception());
  }
}

void TQtMainThread::post(std::function<void()> fn) {
  {
    std::lock_guard g(FLock);
    // After Quit a posted call is dropped without notice.
    if (FQuit) return;
  }
  QMetaObject::invokeMethod(
      &FContext, [this, fn = std::move(fn)] { guarded(fn); }, Qt::QueuedConnection);
}

bool TQtMainThread::claim(const std::shared_ptr<TSyncCall>& call) {
  std::lock_guard g(FLock);
  auto it = std::find(FWaiting.begin(), FWaiting.end(), call);
  if (it == FWaiting.end()) return false;
  FWaiting.erase(it);
  return true;
}

bool TQtMainThread::invokeSync(std::function<void()> fn) {
  // On the main thread the function runs directly, and its exception reaches the caller. Queuing
  // it and waiting would block the only thread that could run it.
  if (isMainThread()) {
    fn();
    return true;
  }
  auto call = std::make_shared<TSyncCall>();
  auto result = call->done.get_future();
  {
    std::lock_guard g(FLock);
    if (FQuit) return false;
    FWaiting.push_back(call);
  }
  QMetaObject::invokeMethod(
      &FContext,
      [this, call, fn = std::move(fn)] {
        // When Quit has already answered false, the function is skipped.
        if (!claim(call)) return;
        {
          std::lock_guard g(FLock);
          FRunning.push_back(call);
        }
        std::exception_ptr error;
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard g(FLock);
        std::erase(FRunning, call);
        // ReleaseCallsInProgress may have answered while the function ran. The waiter has gone on,
        // and setting the promise a second time would throw.
        if (call->answered) return;
        call->answered = true;
        if (error)
          call->done.set_exception(error);
        else
          call->done.set_value(true);
      },
      Qt::QueuedConnection);
  // Blocks until the call is answered, and rethrows the function's exception.
  return result.get();
}

void TQtMainThread::answer(TSyncCall& call, bool value) {
  if (call.answered) return;
  call.answered = true;
  call.done.set_value(value);
}

void TQtMainThread::ReleaseCallsInProgress() {
  std::lock_guard g(FLock);
  for (auto& call : FRunning) answer(*call, false);
}

void TQtMainThread::Run(std::chrono::milliseconds interval, std::function<void()> onTimer) {
  QObject::connect(&FTimer, &QTimer::timeout, &FContext, [this, interval, onTimer] {
    guarded(onTimer);
    std::lock_guard g(FLock);
    // The next tick is timed from the end of this one, and is not started once Quit has been
    // called.
    if (!FQuit) FTimer.start(interval);
  });
  {
    std::lock_guard g(FLock);
    // Quit before Run: the loop is never entered.
    if (FQuit) return;
  }
  FTimer.start(interval);
  FLoop.exec();
  FTimer.stop();
  // Calls posted before the end still run: they are lines for the log that would be lost.
  RunPostedCalls();
}

void TQtMainThread::RunPostedCalls() {
  // Delivers only the queued-call events posted to FContext, which are the lambdas from post and
  // invokeSync.
  QCoreApplication::sendPostedEvents(&FContext, QEvent::MetaCall);
}

void TQtMainThread::Quit() {
  {
    std::lock_guard g(FLock);
    FQuit = true;
    for (auto& call : FWaiting) answer(*call, false);
    FWaiting.clear();
  }
  // From another thread the loop is ended through a queued call on its own thread.
  if (isMainThread())
    FLoop.exit();
  else
    QMetaObject::invokeMethod(
        &FContext, [this] { FLoop.exit(); }, Qt::QueuedConnection);
}

}  // namespace kestrune
