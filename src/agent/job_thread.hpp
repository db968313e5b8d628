// The thread of one job run: the frame every job's work runs in, logging into the job's node,
// requests to other jobs, parameters, keep-alive and cooperative cancelling.
//
// Every call into the main window is a synchronous call run on the main thread. A run that the
// stall check has killed keeps running until it notices, but the window drops everything it
// still sends: it logs nothing more and writes no status row.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "agent/job.hpp"
#include "agent/log_tree.hpp"
#include "agent/transfer_monitor.hpp"

namespace kestrune {

class TfrmMainForm;

class TJobThread : public ITransferMonitor, public std::enable_shared_from_this<TJobThread> {
 public:
  TJobThread();
  ~TJobThread() override = default;

  /// Starts the run on its own thread; the thread keeps this object alive until it ends.
  void Start(TJob& job, TfrmMainForm& form);

  TLogNode Log(const std::string& msg, TLogNode parentNode = kNoNode,
               TLogType logType = TLogType::ltNormal) override;
  void UpdateLogNodeStatus(TLogNode node, const std::string& msg, const std::string& aStatus,
                           int pct) override;
  /// Asks the main window for a job: now (0) or in `inSec` seconds.
  void RequestJob(TJob& job, int inSec);
  /// The parameter's value, with the answers that differ when FTP_HOST is empty.
  std::string getParamValue(const std::string& paramName) const;
  /// Raises when the parameter has no value.
  void ValidateRequiredParam(const std::string& paramName) const;

  /// True once the run has been asked to stop (cancel or kill).
  bool cancelRequested() const override { return FStop.stop_requested(); }
  void RequestCancel() { FStop.request_stop(); }
  /// Keeps the stall check quiet without logging.
  void NotifyAlive() override;
  /// The job's stall time-out, which a transfer's time-outs stay below.
  int stallTimeoutSec() const override { return FJob->getLastJobLogTimeOutSec(); }
  /// Sends a local file into a server folder (created when missing) on port 21, in the station's
  /// transfer mode; raises on failure and does nothing once the run is asked to stop.
  void UploadFileToFtpSite(const std::string& localFileName, const std::string& ftphost,
                           const std::string& ftpuser, const std::string& ftppwd,
                           const std::string& ftpfolder, bool ftppassive, TLogNode parentTask);
  /// Logs `reason` and the copy line under `parentNode` and leaves a copy of the running executable
  /// as its ".new" file (unless one is there), so the guardian restarts the agent.
  void RequestAgentRestart(const std::string& reason, TLogNode parentNode);
  /// Waits, returning early (false) when the run is asked to stop.
  bool SleepFor(std::chrono::milliseconds duration) const;

  /// Last sign of life, read by the stall check.
  TDateTime LastLogDateTime() const { return TDateTime(FLastLogDateTime.load()); }
  /// Called by the stall check: the run is abandoned and everything it still sends is dropped.
  void Kill();
  bool killed() const { return FKilled.load(); }

  TJob& Job() const { return *FJob; }
  TfrmMainForm& Form() const { return *FForm; }

  /// False for a job whose start and end lines are not logged.
  bool standardLogging = true;

 protected:
  /// The job's work, inside the run's error trap.
  virtual void Execute() = 0;

 private:
  void Run();
  void JobStarted();
  void JobEnded();

  TJob* FJob = nullptr;
  TfrmMainForm* FForm = nullptr;
  std::atomic<double> FLastLogDateTime;
  std::atomic<bool> FKilled{false};
  std::stop_source FStop;
  /// Parent of the thread's previous line.
  TLogNode FLastLogParentNode = kNoNode;
};

/// The thread of a job whose work this build does not carry yet: it says so as an error.
class TNoWorkJobThread final : public TJobThread {
 protected:
  void Execute() override;
};

}  // namespace kestrune
