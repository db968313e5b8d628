// Drives a window on the headless loop, tick by tick, until the jobs asked for have run.
#pragma once

#include <chrono>
#include <thread>

#include "agent/main_form.hpp"
#include "agent/main_thread.hpp"

namespace kestrune::test {

/// Ticks the window and serves the loop until no job runs and none is queued, or `limit` passes.
inline void RunQueuedJobs(TfrmMainForm& form, THeadlessMainThread& main,
                          std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end &&
         (form.JobRunning() || !form.JobQueue().empty())) {
    form.timerSecTimer();
    main.ProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kestrune::test
