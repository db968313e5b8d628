#include "agent/job.hpp"

#include "agent/job_thread.hpp"

namespace kestrune {

TJob::TJob(std::string jobName, int stallTimeOutSec, TThreadFactory makeThread)
    : JobName(std::move(jobName)),
      NextRunDateTime(Now() + 9999.0),
      FStallTimeOutSec(stallTimeOutSec),
      FMakeThread(std::move(makeThread)) {}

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
