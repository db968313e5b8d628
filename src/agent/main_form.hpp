// The agent's main window without its widgets: it owns the parameters, the log tree, the jobs and
// the one-second scheduler, and is the only place job output becomes visible. The console draws
// it; `Kestrune --headless` runs it on a plain loop. Everything here runs on the main thread;
// job threads reach it through synchronous calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_params.hpp"
#include "agent/auto_close_message.hpp"
#include "agent/job.hpp"
#include "agent/log_tree.hpp"
#include "agent/main_thread.hpp"
#include "agent/pns_link.hpp"
#include "common/date_time.hpp"
#include "platform/process_control.hpp"

namespace kestrune {

class IServiceControl;
class TDayLogFile;
class TJobThread;

/// Writes a job's status row into the store database.
class IAgentStatusWriter {
 public:
  virtual ~IAgentStatusWriter() = default;
  virtual void PostAgentStatusInPW(TJobThread& thread, const std::string& agentStatusId,
                                   TDateTime aLastStatusDateTime, const std::string& StatusCode,
                                   const std::string& SummaryLine,
                                   const std::string& detailmsg) = 0;
};

/// The codes of the "AGENT_POS_WM" station message.
inline constexpr unsigned kMsgUploadRequest = 1001;
inline constexpr unsigned kMsgNewMessagesStored = 1002;
inline constexpr unsigned kMsgTestNotification = 1003;

/// Seconds from `now` to the next 04:00 (today's when it is not yet 04:00), rounded.
int SecondsToNext4am(TDateTime now);

/// What a check-time text of the console did to its job.
enum class TCheckTimeResult { Scheduled, Cleared, Unreadable, NoJob };
/// A check time of the console changed: `text` read as a time of day sets the job's next run to
/// today at that time, an empty text to 0; an unreadable text, or no job yet, changes nothing.
TCheckTimeResult ApplyCheckTime(TJob* job, const std::string& text);

class TfrmMainForm {
 public:
  /// `exePath` names the agent's executable (the parameter file and logs sit beside it).
  TfrmMainForm(IMainThread& mainThread, std::filesystem::path exePath, TDayLogFile& logFile);
  ~TfrmMainForm();

  /// Creation: start lines, parameters, log clean-up, the jobs and the start-up schedule.
  void Start();

  // Scheduler.
  /// Queues `job` now (inSec 0) or has it due `inSec` seconds from now, on the steady clock.
  void RequestJob(TJob* job, const std::string& requester, int inSec);
  /// Has `job` due at a time of the wall clock (a time of day the store sets).
  void RequestJobAt(TJob* job, const std::string& requester, TDateTime when);
  /// The one-second tick.
  void timerSecTimer();
  /// The end of a run, from the job's thread or from the stall kill.
  void OnJobTerminated(TJob& job);
  void CancelCurrentJob();
  /// Cancels `run` only while it is the running job's current run: an answer given after that run
  /// ended never reaches the job that runs now.
  void CancelRun(const std::shared_ptr<TJobThread>& run);
  /// Moves a queued job `delta` places towards the tail (negative: towards the head), within the
  /// queue's ends; a job not queued stays out.
  void MoveJobInQueue(TJob* job, int delta);
  /// Takes a job out of the queue; its schedule state stays as it was.
  void RemoveJobFromQueue(TJob* job);
  /// Refuses new requests, empties the queue and closes once no job runs.
  void RequestQuit(const std::string& requester);
  bool quitRequested() const { return FQuitRequested; }
  /// Withdraws a pending quit.
  void CancelQuitRequest();
  /// A request to close the program (window close, SIGTERM, a close request on the station bus):
  /// a quit that asks the running job to cancel, and is refused until that job has ended or
  /// kCloseQueryWaitSec have passed; the run is then abandoned as a killed one. A pending restart
  /// waits until the quit is withdrawn, and the agent does not start its own file again.
  void CloseQuery();
  /// Asks for the agent's restart through the guardian. The request is kept and tried now and at
  /// every tick until it happens: once the guardian is seen up (holding its single-instance lock,
  /// see GuardianIsUp), a copy of the executable is left as its ".new" file and the agent quits,
  /// the guardian starting it again. A copy that fails is logged and the agent quits all
  /// the same; a failure to keep the guardian up is logged when its reason changes. When no
  /// guardian can be kept up for guardianWindowSec(), the agent always quits to start itself again
  /// in its process (restartsItself): its own file when that is a whole executable of this
  /// machine carrying the running version (FileVersion), else its running image, the log saying
  /// which and why. When neither can be started (the image's mount became noexec, say), the
  /// quit would end the agent for good: it keeps running, the restart pending, says why when the
  /// reason changes, and looks at them again after pauses that double from that time up to
  /// kSelfRestartRetryMaxSec, while the guardian is looked for and started after pauses that
  /// double up to kGuardianRetryMaxSec. Just before the agent closes for a restart by the
  /// guardian, the guardian is checked again: gone, the quit is withdrawn and the restart tried
  /// again. A quit to start itself is withdrawn, while it waits for the running job and once more
  /// just before the close, only when neither its own file nor its running image can be started
  /// any more; the restart then stays pending as above. A restart asked while one is pending is
  /// the same restart; one
  /// asked while a close request is under way waits as CloseQuery has a pending one wait. Only a
  /// restart the user asked for is withdrawn with the quit it requested.
  void RestartAgent(const std::string& requester, bool userAsked = false);
  /// True once the agent quits to start itself again in its process (its own file, else its
  /// running image), the guardian being gone.
  bool restartsItself() const { return FRestartsItself; }
  /// Broadcasts "AGENT_POS_WM" with the code to every program of the station.
  void NotifyPos(unsigned code) {
    if (OnNotifyPos) OnNotifyPos(code);
  }
  /// Sends the station message; unset when the station bus is not available.
  std::function<void(unsigned)> OnNotifyPos;
  /// An "AGENT_POS_WM" message received with its code; a code is acted upon at most once every
  /// two seconds, each code on its own.
  void HandleStationMessage(unsigned code);
  /// From any thread: hands a station message to the main thread. At most
  /// kMaxQueuedStationMessages wait there; later ones are dropped until they are served (a flood
  /// of datagrams, or a main thread held up).
  void PostStationMessage(unsigned code);
  /// From any thread: hands a close request to the main thread, unless one waits there already.
  void PostCloseQuery();
  /// Station messages that may wait for the main thread at once.
  static constexpr int kMaxQueuedStationMessages = 16;

  // Log tree and log file.
  TLogNode Log(const std::string& msg, TLogNode parentNode = kNoNode,
               TLogType logType = TLogType::ltNormal);
  void UpdateLogNodeStatus(TLogNode node, const std::string& msg, const std::string& aStatus,
                           int pct);
  const TLogTree& LogTree() const { return FLogTree; }
  void setLogTreeLimits(const TLogTreeLimits& limits) { FLogTree.SetLimits(limits); }
  TLogNode ParamsNode() const { return FParamsNode; }
  TLogNode JobManagementNode() const { return FJobManagementNode; }

  /// Follows every change of the log tree (a node added or changed, or the tree emptied with
  /// kNoNode); for a view of the tree.
  void setLogTreeListener(std::function<void(TLogNode)> listener) {
    FLogTree.OnChanged = std::move(listener);
  }
  /// Window hooks: a job about to start from the tick, the end of a run (before the running job
  /// is cleared), and any change of the job queue.
  std::function<void(TJob&)> OnJobStarting;
  std::function<void(TJob&)> OnJobEnded;
  std::function<void()> OnQueueChanged;
  /// Called once the parameters are loaded, before the jobs exist.
  std::function<void()> OnParamsLoaded;

  TAgentParams& params() { return FParams; }
  /// The agent's executable.
  const std::filesystem::path& exePath() const { return FExePath; }
  /// The station's processes, for the jobs that start the guardian or close programs; set once
  /// before Start.
  void setProcessControl(IProcessControl* processes) { FProcesses = processes; }
  /// Raises when none was set.
  IProcessControl& processControl() const;
  /// Where the jobs' messages to the station's user go; none shows nothing.
  void setAutoCloseMessage(IAutoCloseMessage* messages) { FAutoCloseMessage = messages; }
  /// Shows a job's message to the station's user for `aTimeoutSec` seconds, without waiting.
  void ShowAutoCloseMessage(int aTimeoutSec, const std::string& msg);
  /// How job runs wait (see TJobThread::SleepFor): unset, for real; tests move their clock.
  std::function<void(std::chrono::milliseconds)> JobPause;
  IMainThread& mainThread() { return FMainThread; }
  /// The writer of job status rows; none writes nothing.
  void setStatusWriter(IAgentStatusWriter* writer) { FStatusWriter = writer; }
  IAgentStatusWriter* statusWriter() const { return FStatusWriter; }
  /// Called when a quit is pending and no job runs: the program should end.
  std::function<void()> OnClose;
  /// Called when a pending quit is withdrawn: a stop bound running outside the window ends.
  std::function<void()> OnQuitCancelled;
  /// The agent's file version, shown in the start line.
  std::string FileVersion = "Value Not Available";
  /// Customer resources are exchanged for three client ids only.
  bool custRessEnabled = false;
  /// The station's services (Firebird's, the guard service); set once before Start.
  void setServiceControl(IServiceControl* services) { FServiceControl = services; }
  /// Raises when none was set.
  IServiceControl& serviceControl() const;

  // The reference database's facts, published on the main thread by the reference-database job
  // and read by the jobs through synchronous calls.
  /// The reference database's generation time; zero while unknown.
  TDateTime POSPR_Gen_Time;
  /// The central store database's connection text; empty until the reference database was read.
  std::string centralPWPath;
  std::string centralStationComputerName;
  /// The central station's share that holds its database folder.
  std::string PrShareNameParamValue;
  /// The pictures FTP account; the password is never logged.
  std::string picturesFtpUser;
  std::string picturesFtpPwd;
  bool picturesFtpPassive = false;

  // Jobs.
  const std::vector<std::unique_ptr<TJob>>& Jobs() const { return FJobs; }
  const std::deque<TJob*>& JobQueue() const { return FJobQueue; }
  TJob* JobRunning() const { return FJobRunning; }
  TJob* POSPRJob() const { return FPOSPRJob; }
  TJob* UploadPicturesJob() const { return FUploadPicturesJob; }
  TJob* KestruneJob() const { return FKestruneJob; }
  TJob* UnitTestJob() const { return FUnitTestJob; }
  TJob* SendStatsJob() const { return FSendStatsJob; }
  TJob* PrHoursToPwJob() const { return FPrHoursToPwJob; }
  TJob* HoToPrJob() const { return FHoToPrJob; }
  TJob* RebuildRecentStatsJob() const { return FRebuildRecentStatsJob; }
  TJob* POSInstallJob() const { return FPOSInstallJob; }
  TJob* FBSetupJob() const { return FFBSetupJob; }
  TJob* KestruneIniJob() const { return FKestruneIniJob; }
  TJob* PnsConnectJob() const { return FPnsConnectJob; }
  TJob* SendReceiveMessagesJob() const { return FSendReceiveMessagesJob; }
  TJob* InstallJob() const { return FInstallJob; }
  TJob* POSDataToInterimJob() const { return FPOSDataToInterimJob; }

  /// The push link the window owns; shut down when the window is destroyed. Set once before
  /// Start.
  void setPnsLink(std::shared_ptr<IPnsLink> link) { FPnsLink = std::move(link); }

  /// Seconds a killed run may take to end before the agent asks for a restart.
  static constexpr int kKilledThreadGraceSec = 60;
  /// Seconds a job cancelled by a close request may take to reach its cancel point.
  static constexpr int kCloseQueryWaitSec = 30;
  /// True while a run killed by the stall check (or abandoned at a close) has not ended.
  bool hasLiveKilledRuns() const;
  /// Seconds the agent tries to keep a guardian up for a restart before it restarts by itself.
  static constexpr int kGuardianGiveUpSec = 180;
  /// Shortens that time for a test run: `setting` (KESTRUNE_GUARDIAN_WINDOW_SEC) is taken when it
  /// is a whole number of seconds from 1 to kGuardianGiveUpSec; anything else is ignored.
  void setGuardianWindow(std::string_view setting);
  /// The time given to a guardian, kGuardianGiveUpSec unless a test run shortened it.
  int guardianWindowSec() const { return FGuardianWindowSec; }
  /// The longest pause between two tries of a restart when neither a guardian nor the agent's
  /// own file nor its running image can restart it.
  static constexpr int kSelfRestartRetryMaxSec = 3600;
  /// Past the time given to a guardian, the longest pause between two looks for the guardian
  /// while nothing else can restart the agent.
  static constexpr int kGuardianRetryMaxSec = 300;
  /// The running image the agent would start again in its process; a test names another file.
  void setRunningImage(std::filesystem::path image) { FRunningImage = std::move(image); }

 private:
  friend class TJobThread;
  void CreateJobs();
  void StartUpSchedule();
  /// Logs a request refused because a quit is pending, once per job and quit.
  void logRejectedRequest(TJob* job, const std::string& requester, bool delayed);
  void KillCurrentJobIfStalled(TJob& job);
  /// Abandons the job's run: it is stopped, everything it still sends but a restart request is
  /// dropped, and the job counts as ended.
  void killRun(TJob& job);
  /// One try of the pending restart (see RestartAgent).
  void TryRestart();
  /// Requests the quit that carries out the pending restart.
  void QuitForRestart();
  /// Withdraws a quit the pending restart requested when it cannot restart the agent: for the
  /// guardian when the guardian is gone, to start itself when nothing can be started
  /// (WithdrawUnstartableSelfRestart). The restart is tried again. True when it did.
  bool WithdrawUnsoundRestartQuit();
  /// Withdraws the pending restart's own quit to start the agent again in its process when neither
  /// its own file nor its running image can be started: the restart stays pending, held by
  /// HoldSelfRestart. True when it did.
  bool WithdrawUnstartableSelfRestart();
  /// Nothing can start the agent again in its process: the next look waits a pause that doubles
  /// up to kSelfRestartRetryMaxSec, and `what` and `reason` are logged when the reason changed.
  void HoldSelfRestart(const std::string& what, const std::string& reason);
  /// True while a killed run is alive: it stops only at its next cancel point and may still use
  /// what the next run would (the repository, the staging folders, the database files), so no job
  /// starts beside it. Says so once per killed run.
  bool WaitForKilledRuns();
  /// Switches the log file at the day change and deletes the logs that are now too old.
  void SwitchLogFileIfDateChanged();
  void CleanUpOldLogFiles();
  void LogEffectiveParams();
  void CheckKilledThreads();
  /// True while `thread` is the current run of its job (not killed, not ended).
  bool isCurrentRun(const TJobThread& thread) const;

  IMainThread& FMainThread;
  std::filesystem::path FExePath;
  TDayLogFile& FLogFile;
  TAgentParams FParams;
  TLogTree FLogTree;
  TLogNode FParamsNode = kNoNode;
  TLogNode FJobManagementNode = kNoNode;
  IAgentStatusWriter* FStatusWriter = nullptr;
  IServiceControl* FServiceControl = nullptr;
  IProcessControl* FProcesses = nullptr;
  IAutoCloseMessage* FAutoCloseMessage = nullptr;

  std::vector<std::unique_ptr<TJob>> FJobs;
  std::deque<TJob*> FJobQueue;
  TJob* FJobRunning = nullptr;
  bool FQuitRequested = false;
  /// The jobs whose requests the pending quit refused, each logged once.
  std::set<const TJob*> FRefusedInQuit;
  /// When the pending quit came from a close request, which bounds the running job's wait.
  std::optional<std::chrono::steady_clock::time_point> FCloseQueryAt;
  /// When each known code of the station message was last acted upon.
  std::map<unsigned, std::chrono::steady_clock::time_point> FLastNotifyMsgTimes;
  std::atomic<int> FQueuedStationMessages{0};
  std::atomic<bool> FCloseQueryQueued{false};
  struct TKilledRun {
    std::weak_ptr<TJobThread> thread;
    std::chrono::steady_clock::time_point killedAt;
    std::string jobName;
    bool graceLogged = false;
    bool waitLogged = false;
  };
  std::vector<TKilledRun> FKilledRuns;
  /// A restart asked for and not yet withdrawn.
  struct TPendingRestart {
    std::string requester;
    bool userAsked = false;
    /// When it was first asked.
    std::chrono::steady_clock::time_point since;
    /// The guardian this restart started last.
    pid_t launched = 0;
    /// The quit is requested.
    bool done = false;
    /// That quit is the restart's own, not one pending already.
    bool ownQuit = false;
    /// The last failure line logged.
    std::string failure;
    /// Past the time given to a guardian, with nothing to start: no look at the agent's own file
    /// and running image before this time, the pause before it, and the reason last logged.
    std::chrono::steady_clock::time_point nextTry{};
    std::chrono::seconds pause{0};
    std::string cannotStartItself;
    /// Past that time: no look for the guardian before this time, and the pause before it.
    std::chrono::steady_clock::time_point guardianNextTry{};
    std::chrono::seconds guardianPause{0};
  };
  std::optional<TPendingRestart> FRestart;
  bool FRestartsItself = false;
  int FGuardianWindowSec = kGuardianGiveUpSec;
  std::filesystem::path FRunningImage = "/proc/self/exe";

  TJob* FPOSPRJob = nullptr;
  TJob* FUploadPicturesJob = nullptr;
  TJob* FKestruneJob = nullptr;
  TJob* FUnitTestJob = nullptr;
  TJob* FSendStatsJob = nullptr;
  TJob* FPrHoursToPwJob = nullptr;
  TJob* FHoToPrJob = nullptr;
  TJob* FRebuildRecentStatsJob = nullptr;
  TJob* FPOSInstallJob = nullptr;
  TJob* FFBSetupJob = nullptr;
  TJob* FKestruneIniJob = nullptr;
  TJob* FPnsConnectJob = nullptr;
  TJob* FSendReceiveMessagesJob = nullptr;
  TJob* FInstallJob = nullptr;
  TJob* FPOSDataToInterimJob = nullptr;
  std::shared_ptr<IPnsLink> FPnsLink;
};

}  // namespace kestrune
