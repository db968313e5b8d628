#include "agent/job.hpp"

#include <time.h>

#include "agent/job_thread.hpp"

namespace kestrune {

namespace {
std::function<std::chrono::nanoseconds()> gSuspendedTime;

std::chrono::nanoseconds readClock(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

std::chrono::steady_clock::time_point DueClockNow() {
  const auto suspended =
      gSuspendedTime ? gSuspendedTime() : readClock(CLOCK_BOOTTIME) - readClock(CLOCK_MONOTONIC);
  return SteadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(suspended);
}

void SetSuspendedTime(std::function<std::chrono::nanoseconds()> suspended) {
  gSuspendedTime = std::move(suspended);
}

TJob::TJob(std::string jobName, int stallTimeOutSec, TThreadFactory makeThread)
    : JobName(std::move(jobName)),
      NextRunDateTime(Now() + 9999.0),
      FStallTimeOutSec(stallTimeOutSec),
      FMakeThread(std::move(makeThread)) {}

void TJob::ScheduleIn(std::chrono::milliseconds wait) {
  FDueSteady = DueClockNow() + wait;
  NextRunDateTime = Now() + static_cast<double>(wait.count()) / kMSecsPerDay;
}

void TJob::ScheduleAt(TDateTime when) {
  FDueSteady.reset();
  NextRunDateTime = when;
}

bool TJob::IsDue() const { return SecondsToNextRun() < 0; }

double TJob::SecondsToNextRun() const {
  if (FDueSteady) return std::chrono::duration<double>(*FDueSteady - DueClockNow()).count();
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
