#include "agent/job.hpp"

#include "agent/job_thread.hpp"

namespace kestrune {

TJob::TJob(std::string jobName, int stallTimeOutSec, TThreadFactory makeThread)
    : JobName(std::move(jobName)),
      NextRunDateTime(Now() + 9999.0),
      FStallTimeOutSec(stallTimeOutSec),
      FMakeThread(std::move(makeThread)) {}

void TJob::ScheduleIn(std::chrono::milliseconds wait) {
  FDueSteady = SteadyNow() + wait;
  NextRunDateTime = Now() + static_cast<double>(wait.count()) / kMSecsPerDay;
}

void TJob::ScheduleAt(TDateTime when) {
  FDueSteady.reset();
  NextRunDateTime = when;
}

bool TJob::IsDue() const { return SecondsToNextRun() < 0; }

double TJob::SecondsToNextRun() const {
  if (FDueSteady) return std::chrono::duration<double>(*FDueSteady - SteadyNow()).count();
  return (NextRunDateTime - Now()) * kSecsPerDay;
}

void TJob::RefreshNextRun() {
  if (FDueSteady) NextRunDateTime = Now() + SecondsToNextRun() / kSecsPerDay;
}

void TJob::StartNow(TfrmMainForm& form) {
  SchedStatus = TJobSchedStatus::ssRunning;
  LastSuccessCount = 0;
  LastWarningCount = 0;
  LastErrorCount = 0;
  LastRunDateTime = Now();
  JobThread = FMakeThread();
  JobThread->Start(*this, form);
}

}  // namespace kestrune
