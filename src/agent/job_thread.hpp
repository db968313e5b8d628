// The thread of one job run: the frame every job's work runs in, logging into the job's node,
// requests to other jobs, parameters, keep-alive and cooperative cancelling.
//
// Every call into the main window is a synchronous call run on the main thread. A run that the
// stall check has killed keeps running until it notices, but the window drops everything it
// still sends but a restart request: it logs nothing more and writes no status row.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/cancellable.hpp"
#include "agent/job.hpp"
#include "agent/log_tree.hpp"
#include "agent/transfer_monitor.hpp"

namespace kestrune {

class TfrmMainForm;
struct TFtpSite;
struct TProgramRow;

class TJobThread : public ITransferMonitor,
                   public ICancellableIntf,
                   public std::enable_shared_from_this<TJobThread> {
 public:
  TJobThread();
  ~TJobThread() override = default;

  /// Starts the run on its own thread; the thread keeps this object alive until it ends.
  void Start(TJob& job, TfrmMainForm& form);

  TLogNode Log(const std::string& msg, TLogNode parentNode = kNoNode,
               TLogType logType = TLogType::ltNormal) override;
  void UpdateLogNodeStatus(TLogNode node, const std::string& msg, const std::string& aStatus,
                           int pct) override;
  /// Log for a normal line whose node nobody needs: the line goes to the main thread's queue and
  /// the run goes on without waiting for it, so a run of thousands of lines costs no thread
  /// switch each. Lines keep their order with every other call to the main thread.
  void LogWithoutWaiting(const std::string& msg, TLogNode parentNode);
  /// Asks the main window for a job: now (0) or in `inSec` seconds.
  void RequestJob(TJob& job, int inSec);
  /// Asks the main window for a job at a time of the wall clock (a time of day the store sets).
  void RequestJobAt(TJob& job, TDateTime when);
  /// The parameter's value, with the answers that differ when FTP_HOST is empty.
  std::string getParamValue(const std::string& paramName) const;
  /// Raises when the parameter has no value.
  void ValidateRequiredParam(const std::string& paramName) const;

  /// True once the run has been asked to stop (cancel or kill).
  bool cancelRequested() const override { return FStop.stop_requested(); }
  void RequestCancel() override { FStop.request_stop(); }
  /// Keeps the stall check quiet without logging.
  void NotifyAlive() override;
  /// The job's stall time-out, which a transfer's time-outs stay below.
  int stallTimeoutSec() const override { return FJob->getLastJobLogTimeOutSec(); }
  /// Sends a local file into a server folder (created when missing) in the station's transfer
  /// mode, on the port of a "host:port" text, else 21; raises on failure. False when the
  /// run was asked to stop first (nothing sent).
  bool UploadFileToFtpSite(const std::string& localFileName, const std::string& ftphost,
                           const std::string& ftpuser, const std::string& ftppwd,
                           const std::string& ftpfolder, bool ftppassive, TLogNode parentTask);
  /// The distribution server of the station's parameters (FTP_HOST, FTP_USER, FTP_PWD, FTP_PORT,
  /// FTP_PASSIVE) in its transfer mode.
  TFtpSite DistributionServer() const;
  /// Runs `publish` on the main thread while this is its job's current run: what a killed run
  /// would still hand to the window (facts it read, versions) is dropped.
  void Publish(const std::function<void()>& publish) const;
  /// Shows the station's user a message for `aTimeoutSec` seconds, without waiting for it.
  void ShowAutoCloseMessage(int aTimeoutSec, const std::string& msg);
  /// Writes one row of the agent-status table (nothing without a status writer); see
  /// IAgentStatusWriter.
  void PostAgentStatusInPW(const std::string& agentStatusId, TDateTime aLastStatusDateTime,
                           const std::string& StatusCode, const std::string& SummaryLine,
                           const std::string& detailmsg);

  // Manifests and program packages (program_packages.cpp).
  /// Downloads a manifest of PARAM_POS_FTP_FOLDER into the program folder and gives its `key`;
  /// empty when the local copy could not be replaced (the agent then asks for its restart).
  /// Logs a failed download under `parentNode`, as an error when `logErrorsAsErrors`, and raises.
  std::string GetManifestValue(TLogNode parentNode, const std::string& manifestFile,
                               bool logErrorsAsErrors, const std::string& key);
  /// The POS version the distribution server offers, read the same way from "pos-manifest.txt".
  std::string GetPosVersionFromManifest(TLogNode parentNode);
  /// Checks one program row and installs its package when the server offers another version.
  void CheckProgramVersion(const TProgramRow& row);
  /// Installs the package when the installed version differs from `manifestVersion`: download and
  /// unpacking into the staging folder, then the program closed, the files copied, the program
  /// started again if it ran. `exeFullPath` and `exeFile` are empty for a file-only package;
  /// `actualVersion` (may be null) receives the program's version afterwards. True once the
  /// package is in place; false when the server's file was refused before, its copy failed
  /// within the back-off, or the disk cannot take it (now or within the wait that follows, the
  /// package removed). Raises when the package cannot be installed; nothing is closed before the
  /// package is unpacked, checked and known to fit the disk.
  bool DownloadAndInstallProgram(TLogNode parentNode, const std::string& displayName,
                                 const std::string& windowClass, std::string* actualVersion,
                                 const std::string& zipFile, const std::string& manifestVersion,
                                 const std::string& exeFullPath, const std::string& exeFile);
  /// Completes what an installation cut by a kill left: a copy cut short is undone (or its kept
  /// originals removed when it was whole), then the programs it closed are started again.
  void CompleteCutInstall();
  /// Unpacks every entry of the zip into `folder`; false (with the error logged) when the
  /// package is refused or cannot be read. A failure of the station's side (its disk, a stop
  /// request) is logged and raised.
  bool UnzipAllFilesOfZipIntoFolder(const std::string& zipFullFileName, const std::string& folder);
  /// True when a process of the program folder's executable `exeFile` runs.
  bool IsProgramRunning(const std::string& exeFile) const;
  bool IsPOSRunning() const;
  /// Ends with the program not running, or raises "Could not close the <displayName>.". Off hours
  /// the program is asked to close and killed after 10 seconds; in business hours the station's
  /// user is asked to close it within `waitMinutes`.
  void MakeSureProgramIsClosed(TLogNode parentNode, double waitMinutes,
                               const std::string& displayName, const std::string& exeFile,
                               const std::string& windowClass);
  /// The same for the POS, with its own texts and agent-status rows.
  void MakeSurePOSIsClosed(TLogNode parentNode, double waitMinutes);
  /// Starts the program from the program folder unless it runs.
  void RelaunchProgram(TLogNode parentNode, const std::string& exeFile);
  void RelaunchPOS(TLogNode parentNode);

  /// The Firebird server's instance folder under FB_INSTALL_ROOT (default the system's).
  std::string FirebirdInstanceFolder() const;

  /// Logs `reason` under `parentNode` and asks the main window for the agent's restart through
  /// the guardian, which it keeps until it happens (TfrmMainForm::RestartAgent). A killed run's
  /// request is kept too: what it changed before the kill (the parameter file) needs it.
  void RequestAgentRestart(const std::string& reason, TLogNode parentNode);
  /// Waits, returning early (false) when the run is asked to stop.
  bool SleepFor(std::chrono::milliseconds duration) const override;

  /// The store database's full path in the station's database folder. Raises the parameter
  /// message when POSPR_LOCAL_DB_FOLDER is empty.
  std::string getPwLocalFileNameExpected() const;
  /// The local server's connection text of the store database.
  std::string getPwConnectionString() const;
  /// True when this station holds the branch's central store database; false (with a line)
  /// when the station has no store database yet.
  bool isPwCentralDatabase();

  /// Last sign of life on the steady clock, read by the stall check.
  std::chrono::steady_clock::time_point LastLogDateTime() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(FLastLogDateTime.load()));
  }
  /// Called by the stall check: the run is abandoned and everything it still sends but a restart
  /// request is dropped.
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
  /// Log's work on the main thread.
  TLogNode logHere(const std::string& msg, TLogNode parentNode, TLogType logType);
  /// The station's transfer mode, private key and known hosts, without server or account.
  TFtpSite stationSite() const;
  /// The program folder's executable `exeFile`.
  std::filesystem::path programPath(const std::string& exeFile) const;
  struct TCloseTexts;
  void closeProgram(TLogNode parentNode, double waitMinutes, const TCloseTexts& texts);
  /// Copies the staged `files` over the program folder, all or none: a failed or stopped copy
  /// puts back what it replaced and raises.
  void installStagedFiles(TLogNode parentNode, std::vector<std::filesystem::path> files,
                          const std::string& exeFile);
  /// Downloads a manifest of PARAM_POS_FTP_FOLDER into `destFolder`; false when the local copy
  /// could not be replaced (the agent's restart is then asked for with `selfHookLine`).
  bool fetchManifest(TLogNode parentNode, const std::string& manifestFile,
                     const std::filesystem::path& destFolder, const std::string& selfHookLine,
                     TLogNode errorParent, bool logErrorsAsErrors);

  TJob* FJob = nullptr;
  TfrmMainForm* FForm = nullptr;
  /// Steady-clock ticks of the last sign of life.
  std::atomic<std::chrono::steady_clock::rep> FLastLogDateTime;
  void signOfLife() { FLastLogDateTime = SteadyNow().time_since_epoch().count(); }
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
