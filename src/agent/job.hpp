// A job's schedule state and its run: the fifteen jobs of the agent, one at a time on a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/log_tree.hpp"
#include "common/date_time.hpp"

namespace kestrune {

class TJobThread;
class TfrmMainForm;

enum class TJobSchedStatus : std::uint8_t {
  ssUnknown,
  ssInactive,
  ssScheduled,
  ssInQueue,
  ssRunning
};

class TJob {
 public:
  /// Makes the thread of one run.
  using TThreadFactory = std::function<std::shared_ptr<TJobThread>()>;

  /// A new job is never due by time until something requests it.
  TJob(std::string jobName, int stallTimeOutSec, TThreadFactory makeThread);
  virtual ~TJob() = default;
  TJob(const TJob&) = delete;
  TJob& operator=(const TJob&) = delete;

  const std::string JobName;
  TJobSchedStatus SchedStatus = TJobSchedStatus::ssUnknown;
  int LastSuccessCount = 0;
  int LastWarningCount = 0;
  /// Raised by the job's thread for every error line; decides the status code at the end.
  std::atomic<int> LastErrorCount{0};
  /// The node the current run logs under; none until its first line.
  TLogNode LastJobLogNode = kNoNode;
  /// The thread of the current run, or none.
  std::shared_ptr<TJobThread> JobThread;
  TDateTime LastRunDateTime;
  /// When the job is next due, in local time as the console shows it. Set through ScheduleIn or
  /// ScheduleAt; a relative wait keeps it in step at every tick (RefreshNextRun).
  TDateTime NextRunDateTime;
  /// Due once `wait` has passed on the steady clock with the time the machine spends suspended
  /// counted (DueClockNow): a relative wait ("in N seconds", the day after a start), which a step
  /// of the wall clock neither shortens nor stretches, and a night in suspend does not stretch.
  void ScheduleIn(std::chrono::milliseconds wait);
  /// Due at a time of the wall clock: a time of day the store sets (a check time, the nightly
  /// rebuild).
  void ScheduleAt(TDateTime when);
  /// True once the time the job is due at has passed, on the clock it is due by.
  bool IsDue() const;
  /// Seconds until the job is due, on the clock it is due by; negative once past.
  double SecondsToNextRun() const;
  /// Brings NextRunDateTime in step with a steady wait after the wall clock moved.
  void RefreshNextRun();
  /// Shown on the status tiles by the jobs that fill it (database, POS and install jobs).
  std::string actualVersionStr;

  /// Starts a run: resets the counters, makes the run's thread and starts it.
  void StartNow(TfrmMainForm& form);
  /// Seconds without a sign of life after which the run is killed.
  int getLastJobLogTimeOutSec() const { return FStallTimeOutSec; }
  /// Gives the job the thread factory of its work (set once the work's module is linked).
  void setThreadFactory(TThreadFactory makeThread) { FMakeThread = std::move(makeThread); }

 private:
  const int FStallTimeOutSec;
  TThreadFactory FMakeThread;
  /// When a relative wait ends, on DueClockNow; none while the job is due at a wall-clock time.
  std::optional<std::chrono::steady_clock::time_point> FDueSteady;
};

/// The clock of relative waits: the steady clock (SteadyNow) moved on by the time the machine has
/// spent suspended since its boot, which the steady clock does not count (CLOCK_BOOTTIME less
/// CLOCK_MONOTONIC). Time-outs and stall checks stay on the steady clock: a run does not stall
/// while the machine sleeps.
std::chrono::steady_clock::time_point DueClockNow();
/// Replaces how long the machine has been suspended (an empty function restores the system's
/// count); tests suspend a machine so.
void SetSuspendedTime(std::function<std::chrono::nanoseconds()> suspended);

}  // namespace kestrune
