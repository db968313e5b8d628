#include "agent/main_form.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "agent/fb_setup_job.hpp"
#include "agent/guardian_start.hpp"
#include "agent/install_jobs.hpp"
#include "agent/job_thread.hpp"
#include "agent/kestrune_ini_job.hpp"
#include "agent/kestrune_job.hpp"
#include "agent/manifest.hpp"
#include "agent/pr_job.hpp"
#include "agent/program_packages.hpp"
#include "agent/unit_test_job.hpp"
#include "agent/upload_pictures_job.hpp"
#include "bo/business_object.hpp"
#include "common/format_settings.hpp"
#include "common/log_file.hpp"
#include "common/stored_password.hpp"
#include "db/local_database.hpp"
#include "platform/guardian.hpp"

namespace kestrune {

namespace {
namespace fs = std::filesystem;

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

std::shared_ptr<TJobThread> noWork() { return std::make_shared<TNoWorkJobThread>(); }
}  // namespace

TfrmMainForm::TfrmMainForm(IMainThread& mainThread, std::filesystem::path exePath,
                           TDayLogFile& logFile)
    : FMainThread(mainThread), FExePath(exePath), FLogFile(logFile), FParams(std::move(exePath)) {}

TfrmMainForm::~TfrmMainForm() {
  if (!FPnsLink) return;
  try {
    FPnsLink->ShutDown();
  } catch (...) {
    // The window goes whatever the link's last registration does.
  }
}

void TfrmMainForm::Start() {
  // Date-time values keep their milliseconds in generated conditions.
  gStripMSecondsInWhere = false;
  Log("Kestrune started (version " + FileVersion + ").");
  FParamsNode = Log("Parameters");
  FJobManagementNode = Log("Job management.");
  const TParamLogFunction paramsLog = [this](const std::string& line, bool isError) {
    Log(line, FParamsNode, isError ? ltError : ltNormal);
  };
  FParams.LoadParams(paramsLog);
  FLogTree.Update(FParamsNode, "", "Loaded.", -1);
  if (OnParamsLoaded) OnParamsLoaded();
  // The agent's database account: settings whose defaults are the built-in account.
  TAgentDbUser dbUser;
  if (auto v = FParams.getValue("AGENT_DB_USER"); !v.empty()) dbUser.UserName = v;
  if (auto v = FParams.getValue("AGENT_DB_PWD"); !v.empty()) dbUser.Password = v;
  SetAgentDbUser(dbUser);
  if (auto v = FParams.getValue("FB_ADMIN_PWD"); !v.empty()) SetDefaultDbAdminPassword(v);

  CleanUpOldLogFiles();

  CreateJobs();
  // The files that hold passwords and the folders of downloads and logs are the agent's account's
  // only, also when an earlier version or a copy left them readable by others.
  const fs::path exeFolder = FParams.getExeFolder();
  for (const fs::path& path :
       {FParams.iniFileName(), FParams.identityFileName(), exeFolder / kIniFetchFolder,
        exeFolder / kIniFetchFolder / kKestruneIniName, exeFolder / kStagingFolderName,
        fs::path(FLogFile.FileName()).parent_path()}) {
    try {
      RestrictToOwner(path);
    } catch (const std::exception& e) {
      Log(e.what(), FParamsNode, TLogType::ltError);
    }
  }
  // The files written at start only normalise what the agent runs with: a full or read-only disk
  // is logged, and the agent goes on.
  try {
    FParams.ApplyStationIdentity(paramsLog);
  } catch (const std::exception& e) {
    Log(std::string("The station's identity file could not be used: ") + e.what(), FParamsNode,
        TLogType::ltError);
  }
  RequestJob(FKestruneIniJob, "AutoStart", 5);
  if (FParams.writeBackAllowed()) {
    try {
      FParams.WriteParams();
    } catch (const std::exception& e) {
      Log(std::string("The parameter file could not be written back: ") + e.what(), FParamsNode,
          TLogType::ltError);
    }
  }
  const std::string clientId = FParams.getValue("QFCLID");
  custRessEnabled = clientId.find("ZENTAU") != std::string::npos ||
                    clientId.find("ZENTACAN") != std::string::npos || clientId == "plq38";
  LogEffectiveParams();
  if (FParams.getValue("TEST_MODE") != "Y") StartUpSchedule();
}

void TfrmMainForm::LogEffectiveParams() {
  Log("Effective Params:\n" + FParams.EffectiveParamsText(), FParamsNode);
  Log("Log file name: " + FLogFile.FileName(), FParamsNode);
  Log("INTERIM VERSION: 1.60", FParamsNode);
}

void TfrmMainForm::CreateJobs() {
  FJobs.clear();
  auto add = [this](TJob*& field, const char* name, int stallSec,
                    TJob::TThreadFactory factory = noWork) {
    FJobs.push_back(std::make_unique<TJob>(name, stallSec, std::move(factory)));
    field = FJobs.back().get();
  };
  add(FPOSPRJob, "POSPR Database", 1200, [] { return std::make_shared<TPOSPRJobThread>(); });
  add(FUploadPicturesJob, "Upload Pictures Job", 600,
      [] { return std::make_shared<TUploadPicturesJobThread>(); });
  add(FKestruneJob, "Kestrune Version Check", 120,
      [] { return std::make_shared<TKestruneJobThread>(); });
  add(FUnitTestJob, "Unit Test Job", 10, [] { return std::make_shared<TUnitTestJobThread>(); });
  add(FSendStatsJob, "Send Stats Job", 600);
  add(FPrHoursToPwJob, "PR to PW (hrs, stats) Job", 600);
  add(FHoToPrJob, "HO to PR", 180);
  add(FRebuildRecentStatsJob, "Rebuild Recent Stats Job", 600);
  add(FPOSInstallJob, "POS Install Job", 360,
      [] { return std::make_shared<TPOSInstallJobThread>(); });
  add(FFBSetupJob, "Firebird Setup Job", 120, [] { return std::make_shared<TFBSetupJobThread>(); });
  add(FKestruneIniJob, "Kestrune Ini Download Job", 120,
      [runs = std::make_shared<TIniDownloadRuns>()] {
        return std::make_shared<TKestruneIniJobThread>(runs);
      });
  add(FPnsConnectJob, "Push Notification Server (PNS) Connect Job", 60);
  add(FSendReceiveMessagesJob, "Send/Receive Messages Job", 40);
  add(FInstallJob, "Install Job", 65, [] { return std::make_shared<TInstallJobThread>(); });
  add(FPOSDataToInterimJob, "Send POS Data To Interim Job", 1800);
}

void TfrmMainForm::StartUpSchedule() {
  RequestJob(FKestruneJob, "AutoStart", 8);
  RequestJob(FInstallJob, "AutoStart", 10);
  RequestJob(FPOSPRJob, "AutoStart", 12);
  RequestJob(FPnsConnectJob, "AutoStart", 14);
  RequestJob(FPOSDataToInterimJob, "AutoStart", 16);
  RequestJob(FUploadPicturesJob, "AutoStart", 18);
  const TDateTime now = Now();
  RequestJobAt(FRebuildRecentStatsJob, "AutoStart", now + SecondsToNext4am(now) / kSecsPerDay);
  RequestJob(FHoToPrJob, "AutoStart", 22);
  // A refresh cut while it replaced the reference database may have left it shut down, and the
  // programs it closed stopped: the refresh completes the replacement before any other job opens
  // the database, and starts them again.
  if (PRRefreshCut(FParams)) RequestJob(FPOSPRJob, "AutoStart", 0);
}

int SecondsToNext4am(TDateTime now) {
  TDateTime today4 = DateOf(now) + 4.0 / 24.0;
  TDateTime target = TimeOf(now).Value < 1.0 / 6.0 ? today4 : today4 + 1.0;
  return static_cast<int>(std::lround((target - now) * kSecsPerDay));
}

TCheckTimeResult ApplyCheckTime(TJob* job, const std::string& text) {
  if (job == nullptr) return TCheckTimeResult::NoJob;
  if (text.empty()) {
    job->ScheduleAt(TDateTime());
    return TCheckTimeResult::Cleared;
  }
  TDateTime time;
  try {
    time = StrToTime(text);
  } catch (const std::exception&) {
    return TCheckTimeResult::Unreadable;
  }
  job->ScheduleAt(Date() + time.Value);
  return TCheckTimeResult::Scheduled;
}

void TfrmMainForm::RequestJob(TJob* job, const std::string& requester, int inSec) {
  if (job == nullptr) return;
  if (inSec != 0) {
    job->ScheduleIn(std::chrono::seconds(inSec));
    if (FQuitRequested) logRejectedRequest(job, requester, true);
    return;
  }
  if (FQuitRequested) {
    logRejectedRequest(job, requester, false);
    return;
  }
  if (std::find(FJobQueue.begin(), FJobQueue.end(), job) == FJobQueue.end()) {
    if (job->SchedStatus != TJobSchedStatus::ssRunning)
      job->SchedStatus = TJobSchedStatus::ssInQueue;
    FJobQueue.push_back(job);
    if (OnQueueChanged) OnQueueChanged();
  }
}

void TfrmMainForm::RequestJobAt(TJob* job, const std::string& requester, TDateTime when) {
  if (job == nullptr) return;
  job->ScheduleAt(when);
  if (FQuitRequested) logRejectedRequest(job, requester, true);
}

void TfrmMainForm::logRejectedRequest(TJob* job, const std::string& requester, bool delayed) {
  // A quit waits for the running job, maybe long: the due check asks again at every tick.
  if (!FRefusedInQuit.insert(job).second) return;
  Log("Request received by " + requester + " to start job: " + job->JobName +
          (delayed ? " at " + DateTimeToStr(job->NextRunDateTime) : std::string()) +
          ". Requested rejected because a Quit request has been posted. Not added to queue.",
      FJobManagementNode);
}

void TfrmMainForm::MoveJobInQueue(TJob* job, int delta) {
  auto it = std::find(FJobQueue.begin(), FJobQueue.end(), job);
  if (it == FJobQueue.end()) return;
  const auto from = it - FJobQueue.begin();
  const auto to = std::clamp<std::ptrdiff_t>(from + delta, 0, FJobQueue.size() - 1);
  FJobQueue.erase(it);
  FJobQueue.insert(FJobQueue.begin() + to, job);
  if (OnQueueChanged) OnQueueChanged();
}

void TfrmMainForm::RemoveJobFromQueue(TJob* job) {
  std::erase(FJobQueue, job);
  if (OnQueueChanged) OnQueueChanged();
}

void TfrmMainForm::timerSecTimer() {
  SwitchLogFileIfDateChanged();
  if (FJobRunning) KillCurrentJobIfStalled(*FJobRunning);
  if (FJobRunning && FCloseQueryAt &&
      SteadyNow() - *FCloseQueryAt > std::chrono::seconds(kCloseQueryWaitSec)) {
    // A run blocked where it cannot see its cancel (a database or a transfer call) must not keep
    // the agent from ending: it is abandoned, and the program ends without waiting for it.
    Log("Job " + inQuotes(FJobRunning->JobName) + " did not end within " +
            std::to_string(kCloseQueryWaitSec) +
            " sec of the close request. Kestrune ends without it.",
        kNoNode, TLogType::ltError);
    killRun(*FJobRunning);
  }
  CheckKilledThreads();
  if (FRestart && !FRestart->done) TryRestart();

  if (!FJobRunning && !FQuitRequested && !FJobQueue.empty() && !WaitForKilledRuns()) {
    TJob* job = FJobQueue.front();
    FJobQueue.pop_front();
    if (OnQueueChanged) OnQueueChanged();
    if (FLogTree.PastLimit()) {
      FLogTree.Clear();
      FParamsNode = Log("Parameters");
      FJobManagementNode = Log("Job management.");
    }
    FJobRunning = job;
    job->ScheduleIn(std::chrono::hours(24));
    if (job != FSendReceiveMessagesJob)
      Log("Starting job " + inQuotes(job->JobName), FJobManagementNode);
    job->SchedStatus = TJobSchedStatus::ssRunning;
    if (OnJobStarting) OnJobStarting(*job);
    job->StartNow(*this);
  }

  // A quit to start itself again looks at what it would start while it waits for the running job,
  // and once more just before the close.
  if (FQuitRequested && FJobRunning) WithdrawUnstartableSelfRestart();
  if (FQuitRequested && !FJobRunning && OnClose && !WithdrawUnsoundRestartQuit()) {
    OnClose();
    return;
  }

  for (const auto& job : FJobs) job->RefreshNextRun();
  for (TJob* job : {FKestruneIniJob, FKestruneJob, FPOSPRJob, FPOSInstallJob, FInstallJob,
                    FPnsConnectJob, FPOSDataToInterimJob, FUploadPicturesJob, FSendStatsJob,
                    FSendReceiveMessagesJob, FPrHoursToPwJob, FHoToPrJob, FRebuildRecentStatsJob})
    if (job && job->IsDue()) RequestJob(job, "Schedule", 0);
}

void TfrmMainForm::KillCurrentJobIfStalled(TJob& job) {
  if (!job.JobThread || job.SchedStatus != TJobSchedStatus::ssRunning) return;
  const int timeOut = job.getLastJobLogTimeOutSec();
  if (SteadyNow() <= job.JobThread->LastLogDateTime() + std::chrono::seconds(timeOut)) return;
  Log("Job " + inQuotes(job.JobName) + " log timeout (" + std::to_string(timeOut) +
          " sec) expired. Killing job thread...",
      kNoNode, TLogType::ltError);
  killRun(job);
  Log("Job " + inQuotes(job.JobName) + " killed. Resuming normal operations.");
}

void TfrmMainForm::killRun(TJob& job) {
  std::shared_ptr<TJobThread> thread = std::move(job.JobThread);
  if (thread) {
    thread->Kill();
    FKilledRuns.push_back({thread, SteadyNow(), job.JobName});
  }
  OnJobTerminated(job);
}

void TfrmMainForm::CheckKilledThreads() {
  const auto now = SteadyNow();
  // A run that has ended leaves the list; one that lives on stays, since the program must not
  // destroy the window under it.
  std::erase_if(FKilledRuns, [](const TKilledRun& run) { return run.thread.expired(); });
  for (auto& run : FKilledRuns) {
    if (run.graceLogged || now <= run.killedAt + std::chrono::seconds(kKilledThreadGraceSec))
      continue;
    run.graceLogged = true;
    Log("The killed run of job " + inQuotes(run.jobName) + " did not end after " +
            std::to_string(kKilledThreadGraceSec) + " sec. Requesting agent restart.",
        kNoNode, TLogType::ltError);
    // No job starts while the killed run lives: the restart is kept until it happens.
    RestartAgent("Job management (a killed run did not end)");
  }
}

void TfrmMainForm::RestartAgent(const std::string& requester, bool userAsked) {
  if (!FRestart) {
    FRestart.emplace();
    FRestart->requester = requester;
    FRestart->userAsked = userAsked;
    FRestart->since = SteadyNow();
    // Asked while a close request is under way (a job's, a killed run's), it waits as one asked
    // before the request does: the stop is a stop, and a quit the user withdraws brings it back.
    FRestart->done = FCloseQueryAt.has_value();
  } else if (!userAsked) {
    // A restart the agent needs is no longer the user's to withdraw.
    FRestart->userAsked = false;
  }
  if (!FRestart->done) TryRestart();
}

void TfrmMainForm::TryRestart() {
  TPendingRestart& restart = *FRestart;
  const auto now = SteadyNow();
  const bool givenUp = now - restart.since >= std::chrono::seconds(FGuardianWindowSec);
  std::string failure;
  if (now >= restart.guardianNextTry) {
    try {
      IProcessControl& processes = processControl();
      const std::string exeFolder = FParams.getExeFolder();
      // A guardian that ends right after its start (its own fault, a library it lacks) would leave
      // the agent quitting for a restart nobody makes: only one that holds its lock is up.
      if (GuardianIsUp()) {
        Log("Agent restart requested.");
        Log("Copying " + FExePath.string() + " -> " + NewExecutablePath(FExePath).string());
        try {
          CopyExecutableForGuardian(FExePath);
        } catch (const std::exception& e) {
          // A full disk, say: the guardian runs and starts an agent that does not run, so
          // quitting still restarts the agent, with the executable it has.
          Log(std::string("The copy failed: ") + e.what() + ". Kestrune quits all the same.",
              kNoNode, TLogType::ltError);
        }
        QuitForRestart();
        return;
      }
      if (processes.FindProcessIdByExeName(GuardianPath(exeFolder), geteuid()) == 0) {
        if (restart.launched != 0) failure = "the Kestrune Guardian ended right after its start";
        restart.launched = LaunchGuardian(processes, exeFolder);
      }
    } catch (const std::exception& e) {
      failure = e.what();
      restart.launched = 0;
    }
    // Past that time, with nothing else to restart the agent, a guardian that does not stay up
    // would be started (and the processes looked through) every second for good; a guardian a
    // technician repairs is still found within minutes.
    if (givenUp) {
      restart.guardianPause = std::clamp(restart.guardianPause * 2, std::chrono::seconds(2),
                                         std::chrono::seconds(kGuardianRetryMaxSec));
      restart.guardianNextTry = now + restart.guardianPause;
    }
  }
  if (givenUp && now >= restart.nextTry) {
    // A restart that waited for good would keep a stuck killed run, and every job with it, and
    // leave a repaired parameter file unloaded: the running image is this agent whatever stands
    // at its file's name (another version, a file it may not read, a mount without exec).
    const std::string unfit = OwnFileUnfitForRestart(FExePath, FileVersion);
    const std::string given = "No Kestrune Guardian could be kept running for " +
                              std::to_string(FGuardianWindowSec) + " sec";
    // Only when neither can be started would the quit end the agent for good: it keeps running.
    if (const std::string image = unfit.empty() ? "" : RunningImageUnfitForRestart(FRunningImage);
        !image.empty()) {
      HoldSelfRestart(given + ", and Kestrune cannot start itself again: ",
                      unfit + ", and " + image);
    } else {
      Log(given + ": Kestrune quits to start " +
              (unfit.empty() ? FExePath.string() + " again by itself."
                             : "its running image again by itself, since " + unfit + "."),
          kNoNode, TLogType::ltError);
      restart.cannotStartItself.clear();
      FRestartsItself = true;
      QuitForRestart();
      return;
    }
  }
  // The log says so when the reason, or how often it is tried, changes.
  if (failure.empty()) return;
  const std::string line = "The agent restart failed: " + failure +
                           (givenUp ? ". It is tried again after pauses that double up to " +
                                          std::to_string(kGuardianRetryMaxSec) + " sec."
                                    : ". It is tried again every second.");
  if (line == restart.failure) return;
  restart.failure = line;
  Log(line, kNoNode, TLogType::ltError);
}

void TfrmMainForm::HoldSelfRestart(const std::string& what, const std::string& reason) {
  TPendingRestart& restart = *FRestart;
  restart.pause = std::clamp(restart.pause * 2, std::chrono::seconds(FGuardianWindowSec),
                             std::chrono::seconds(kSelfRestartRetryMaxSec));
  restart.nextTry = SteadyNow() + restart.pause;
  if (reason == restart.cannotStartItself) return;
  restart.cannotStartItself = reason;
  Log(what + reason + ". It keeps running, the restart pending, and looks again in " +
          std::to_string(restart.pause.count()) + " sec, then after pauses that double up to " +
          std::to_string(kSelfRestartRetryMaxSec) + " sec.",
      kNoNode, TLogType::ltError);
}

void TfrmMainForm::setGuardianWindow(std::string_view setting) {
  int seconds = 0;
  const auto [end, error] =
      std::from_chars(setting.data(), setting.data() + setting.size(), seconds);
  if (error == std::errc() && end == setting.data() + setting.size() && seconds >= 1 &&
      seconds <= kGuardianGiveUpSec)
    FGuardianWindowSec = seconds;
}

void TfrmMainForm::QuitForRestart() {
  FRestart->done = true;
  FRestart->ownQuit = !FQuitRequested;
  RequestQuit(FRestart->requester);
}

bool TfrmMainForm::WithdrawUnsoundRestartQuit() {
  // A stop (a close request) is never withdrawn, nor a quit that was pending before the restart.
  if (!FRestart || !FRestart->done || !FRestart->ownQuit || FCloseQueryAt) return false;
  if (FRestartsItself) return WithdrawUnstartableSelfRestart();
  TPendingRestart& restart = *FRestart;
  // A guardian that went while the quit waited for the running job would leave the agent closed
  // for a restart nobody makes.
  if (GuardianIsUp()) return false;
  Log("The Kestrune Guardian is gone: the quit for the agent restart is withdrawn and the "
      "restart tried again.",
      kNoNode, TLogType::ltError);
  restart.since = SteadyNow();
  restart.nextTry = {};
  restart.pause = {};
  restart.guardianNextTry = {};
  restart.guardianPause = {};
  restart.launched = 0;
  restart.failure.clear();
  FQuitRequested = false;
  restart.done = false;
  return true;
}

bool TfrmMainForm::WithdrawUnstartableSelfRestart() {
  if (!FRestartsItself || !FRestart || !FRestart->done || !FRestart->ownQuit || FCloseQueryAt)
    return false;
  // The exec would fail and end the agent for good, no guardian being there to start another: its
  // file lost its exec right, or its mount was remounted without exec, while the quit waited.
  // The image is looked at first: while it may be run, it is there to start.
  const std::string image = RunningImageUnfitForRestart(FRunningImage);
  if (image.empty()) return false;
  const std::string unfit = OwnFileUnfitForRestart(FExePath, FileVersion);
  if (unfit.empty()) return false;
  FRestartsItself = false;
  FQuitRequested = false;
  FRestart->done = false;
  HoldSelfRestart("The quit to start Kestrune again is withdrawn, since it cannot start itself: ",
                  unfit + ", and " + image);
  return true;
}

bool TfrmMainForm::WaitForKilledRuns() {
  bool waiting = false;
  for (auto& run : FKilledRuns) {
    if (run.thread.expired()) continue;
    waiting = true;
    if (run.waitLogged) continue;
    run.waitLogged = true;
    Log("No job starts until the killed run of job " + inQuotes(run.jobName) + " has ended.",
        FJobManagementNode);
  }
  return waiting;
}

bool TfrmMainForm::hasLiveKilledRuns() const {
  return std::any_of(FKilledRuns.begin(), FKilledRuns.end(),
                     [](const TKilledRun& run) { return !run.thread.expired(); });
}

void TfrmMainForm::OnJobTerminated(TJob& job) {
  job.JobThread.reset();
  const bool queued = std::find(FJobQueue.begin(), FJobQueue.end(), &job) != FJobQueue.end();
  job.SchedStatus = queued ? TJobSchedStatus::ssInQueue : TJobSchedStatus::ssScheduled;
  if (OnJobEnded) OnJobEnded(job);
  if (FJobRunning == &job) FJobRunning = nullptr;
}

bool TfrmMainForm::isCurrentRun(const TJobThread& thread) const {
  return thread.Job().JobThread.get() == &thread;
}

void TfrmMainForm::CancelCurrentJob() {
  if (!FJobRunning || !FJobRunning->JobThread) return;
  Log("Asking job " + inQuotes(FJobRunning->JobName) +
      " to terminate gracefully as quickly as possible...");
  FJobRunning->JobThread->RequestCancel();
}

void TfrmMainForm::CancelRun(const std::shared_ptr<TJobThread>& run) {
  if (run && FJobRunning && FJobRunning->JobThread == run) CancelCurrentJob();
}

void TfrmMainForm::RequestQuit(const std::string& requester) {
  Log("Agent Quit requested by " + requester);
  if (!FQuitRequested) FRefusedInQuit.clear();
  FQuitRequested = true;
  FJobQueue.clear();
  if (OnQueueChanged) OnQueueChanged();
}

void TfrmMainForm::CancelQuitRequest() {
  Log("Quit Request Cancelled.");
  FQuitRequested = false;
  FCloseQueryAt.reset();
  if (OnQuitCancelled) OnQuitCancelled();
  FRestartsItself = false;
  // A restart the agent needs ends in a quit: withdrawn, it is asked for again.
  if (FRestart && FRestart->userAsked)
    FRestart.reset();
  else if (FRestart)
    FRestart->done = false;
}

void TfrmMainForm::CloseQuery() {
  Log("FormCloseQuery - CLOSE REQUEST RECEIVED.");
  RequestQuit("CloseQuery");
  if (!FCloseQueryAt) FCloseQueryAt = SteadyNow();
  // A stop is a stop: no pending restart turns it into a start of the agent's own file. A quit
  // the user withdraws brings the restart back.
  FRestartsItself = false;
  if (FRestart) FRestart->done = true;
  if (!FJobRunning) return;
  // Whoever asks to close (a signal, the guardian, the station bus) cannot wait for a job's whole
  // length: the run ends at its next cancel point, and the tick then closes.
  if (FJobRunning->JobThread && !FJobRunning->JobThread->cancelRequested()) CancelCurrentJob();
  Log("Refusing close for now since a job is running. But Kestrune will close as soon as it is "
      "finished.");
}

IServiceControl& TfrmMainForm::serviceControl() const {
  if (!FServiceControl) throw std::logic_error("The agent has no service control.");
  return *FServiceControl;
}

IProcessControl& TfrmMainForm::processControl() const {
  if (!FProcesses) throw std::logic_error("The agent has no process control.");
  return *FProcesses;
}

void TfrmMainForm::ShowAutoCloseMessage(int aTimeoutSec, const std::string& msg) {
  if (FAutoCloseMessage) FAutoCloseMessage->ShowAutoCloseMessage("Kestrune", msg, aTimeoutSec);
}

void TfrmMainForm::HandleStationMessage(unsigned code) {
  // Only the codes the agent knows are remembered: a code of no meaning changes nothing, and the
  // times kept stay three.
  if (code != kMsgUploadRequest && code != kMsgNewMessagesStored && code != kMsgTestNotification)
    return;
  const auto now = SteadyNow();
  const auto last = FLastNotifyMsgTimes.find(code);
  if (last != FLastNotifyMsgTimes.end() &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last->second).count() <= 2000)
    return;
  FLastNotifyMsgTimes[code] = now;
  if (code == kMsgUploadRequest)
    RequestJob(FPOSDataToInterimJob, "POS Notification", 1);
  else if (code == kMsgTestNotification)
    Log("Test notification Agent/POS.");
}

void TfrmMainForm::PostStationMessage(unsigned code) {
  if (FQueuedStationMessages.fetch_add(1) >= kMaxQueuedStationMessages) {
    --FQueuedStationMessages;
    return;
  }
  FMainThread.post([this, code] {
    --FQueuedStationMessages;
    HandleStationMessage(code);
  });
}

void TfrmMainForm::PostCloseQuery() {
  if (FCloseQueryQueued.exchange(true)) return;
  FMainThread.post([this] {
    FCloseQueryQueued = false;
    CloseQuery();
  });
}

void TfrmMainForm::SwitchLogFileIfDateChanged() {
  if (!FLogFile.SwitchIfDateChanged()) return;
  Log("Changing log file name to: " + FLogFile.FileName(), FParamsNode);
  // An agent that runs for months keeps only the same days as one started today.
  CleanUpOldLogFiles();
}

void TfrmMainForm::CleanUpOldLogFiles() {
  Log("Checking for log files clean-up...");
  try {
    FLogFile.DeleteOldLogFiles();
  } catch (const std::exception& e) {
    Log(std::string("Error during log files cleanup: ") + e.what());
  }
}

TLogNode TfrmMainForm::Log(const std::string& msg, TLogNode parentNode, TLogType logType) {
  SwitchLogFileIfDateChanged();
  TLogNode node = FLogTree.Add(msg, parentNode, logType, Now());
  if (logType == TLogType::ltError)
    FLogFile.LogError(msg);
  else
    FLogFile.LogTrace(msg);
  return node;
}

void TfrmMainForm::UpdateLogNodeStatus(TLogNode node, const std::string& msg,
                                       const std::string& aStatus, int pct) {
  FLogTree.Update(node, msg, aStatus, pct);
}

}  // namespace kestrune
