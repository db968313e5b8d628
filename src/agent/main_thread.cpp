/*
 * Gives threads a way to run calls on the main thread when no window is shown. post queues a call
 * without waiting, and invokeSync queues one and blocks until it has run. Run serves the queue and
 * fires the timer in turn, sleeping on the condition variable otherwise. After Quit, new calls are
 * refused: posts are dropped and invokeSync returns false. Calls still queued when the loop ends
 * run, while their waiters get false. An exception from a posted call goes to OnUnhandled; from a
 * synchronous call it goes back to the caller.
 */
#include "agent/main_thread.hpp"

namespace kestrune {

THeadlessMainThread::THeadlessMainThread() : FOwner(std::this_thread::get_id()) {}

void THeadlessMainThread::post(std::function<void()> fn) {
  std::lock_guard g(FLock);
  if (FQuit) return;
  FCalls.push_back({std::move(fn), nullptr});
  FWake.notify_one();
}

bool THeadlessMainThread::invokeSync(std::function<void()> fn) {
  // On the owning thread the call runs at once, since waiting on its own loop would never return.
  if (isMainThread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  {
    std::lock_guard g(FLock);
    if (FQuit) return false;
    FCalls.push_back({std::move(fn), done});
    FWake.notify_one();
  }
  // get() rethrows any exception the call raised, set by runCall.
  return result.get();
}

void THeadlessMainThread::Quit() {
  std::lock_guard g(FLock);
  FQuit = true;
  FWake.notify_one();
}

void THeadlessMainThread::ProcessPending() {
  std::deque<TCall> calls;
  {
    std::lock_guard g(FLock);
    // Swapping under the lock lets the calls run unlocked; calls they post wait for the next pass.
    calls.swap(FCalls);
  }
  for (auto& call : calls) runCall(call);
}

void THeadlessMainThread::runCall(TCall& call) {
  try {
    call.fn();
    if (call.done) call.done->set_value(true);
  } catch (...) {
    if (call.done)
      call.done->set_exception(std::current_exception());
    else if (OnUnhandled)
      OnUnhandled(std::current_exception());
  }
}

void THeadlessMainThread::Run(std::chrono::milliseconds interval,
                              const std::function<void()>& onTimer) {
  auto nextTick = std::chrono::steady_clock::now() + interval;
  std::unique_lock g(FLock);
  while (!FQuit) {
    if (!FCalls.empty()) {
      // Queued calls come before the tick, so a due tick waits until the queue is empty.
      TCall call = std::move(FCalls.front());
      FCalls.pop_front();
      g.unlock();
      runCall(call);
      g.lock();
      continue;
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      g.unlock();
      try {
        onTimer();
      } catch (...) {
        if (OnUnhandled) OnUnhandled(std::current_exception());
      }
      g.lock();
      // The next tick is counted from the end of this one, so slow ticks space out rather than
      // pile up.
      nextTick = std::chrono::steady_clock::now() + interval;
      continue;
    }
    FWake.wait_until(g, nextTick);
  }
  // Calls posted before the end still run: they are lines for the log (a run's lines logged
  // without waiting, the push link's) that would be lost. Callers still waiting get their answer:
  // the loop has ended.
  std::deque<TCall> left;
  left.swap(FCalls);
  g.unlock();
  for (auto& call : left)
    if (call.done)
      call.done->set_value(false);
    else
      runCall(call);
}

}  // namespace kestrune
