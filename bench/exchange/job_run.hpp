// A job's run in a benchmark's headless window, from its request to its end.
#pragma once

#include <chrono>
#include <thread>

#include "agent/main_form.hpp"
#include "agent/main_thread.hpp"

namespace kestrune {

/// Asks the window for the job now and drives the window until the run has ended.
inline void RunJobToItsEnd(TfrmMainForm& form, THeadlessMainThread& main, TJob* job) {
  form.RequestJob(job, "Bench", 0);
  bool started = false;
  auto nextTick = std::chrono::steady_clock::now();
  for (;;) {
    // The agent's timer ticks once a second; here every few milliseconds, for a quick start
    // and a quick end, without slowing the job's calls to the main thread.
    if (std::chrono::steady_clock::now() >= nextTick) {
      form.timerSecTimer();
      nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      if (form.JobRunning() == job) started = true;
      if (started && form.JobRunning() == nullptr) return;
    }
    main.ProcessPending();
    // The agent's main loop sleeps until a call comes; a short nap stands for it here, where a
    // loop that only yields would take a processor from the job and its peers.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace kestrune
