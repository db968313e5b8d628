/*
 * Logs up to seven steps 2.5 s apart and stops once cancelled; after step 5 it sleeps 22.5 s
 * without logging.
 */
#include "agent/unit_test_job.hpp"

namespace kestrune {

void TUnitTestJobThread::Execute() {
  using namespace std::chrono_literals;
  for (int i = 1; i <= 7 && !cancelRequested(); ++i) {
    Log("Executing step " + std::to_string(i) + " / 8...");
    SleepFor(2500ms);
    if (i == 5) SleepFor(20000ms);
  }
}

}  // namespace kestrune
