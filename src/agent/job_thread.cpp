#include "agent/job_thread.hpp"

#include <strings.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/ftp_transfer.hpp"
#include "agent/main_form.hpp"
#include "common/format_settings.hpp"
#include "common/utils.hpp"
#include "platform/firebird_install.hpp"

namespace kestrune {

namespace {
std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

TJobThread::TJobThread() { signOfLife(); }

void TJobThread::Start(TJob& job, TfrmMainForm& form) {
  FJob = &job;
  FForm = &form;
  signOfLife();
  // The thread owns this object until it ends, so an abandoned run stays valid while it runs.
  std::jthread thread([self = shared_from_this()] { self->Run(); });
  thread.detach();
}

void TJobThread::Run() {
  JobStarted();
  try {
    Execute();
  } catch (const std::exception& e) {
    Log("General error in job " + inQuotes(FJob->JobName) + " : " + e.what(), kNoNode,
        TLogType::ltError);
  } catch (...) {
    Log("General error in job " + inQuotes(FJob->JobName) + " : unknown error", kNoNode,
        TLogType::ltError);
  }
  JobEnded();
}

void TJobThread::JobStarted() {
  FForm->mainThread().invokeSync([this] {
    if (FForm->isCurrentRun(*this)) FJob->LastJobLogNode = kNoNode;
  });
  if (standardLogging) Log("Job " + inQuotes(FJob->JobName) + " thread started.");
}

void TJobThread::JobEnded() {
  if (cancelRequested() && !killed())
    Log("Job " + inQuotes(FJob->JobName) + " cancelled.", kNoNode, TLogType::ltError);
  if (standardLogging) Log("Job " + inQuotes(FJob->JobName) + " thread terminated.");
  const bool ok = FJob->LastErrorCount < 1;
  try {
    PostAgentStatusInPW(FJob->JobName.substr(0, 25), Now(), ok ? "1" : "ERR",
                        FJob->JobName + (ok ? " completed successfully." : " ended with errors."),
                        "");
  } catch (...) {
    // The status row is best effort: its writer logs its own failures.
  }
  FForm->mainThread().invokeSync([this] {
    if (!FForm->isCurrentRun(*this)) return;
    FJob->JobThread.reset();
    FForm->OnJobTerminated(*FJob);
  });
}

TLogNode TJobThread::logHere(const std::string& msg, TLogNode parentNode, TLogType logType) {
  if (!FForm->isCurrentRun(*this)) return kNoNode;
  TLogNode parent = parentNode;
  if (parent == kNoNode) {
    if (FJob->LastJobLogNode == kNoNode || FForm->LogTree().Find(FJob->LastJobLogNode) == nullptr)
      FJob->LastJobLogNode = FForm->Log(FJob->JobName, FLastLogParentNode, logType);
    parent = FJob->LastJobLogNode;
  }
  FLastLogParentNode = parent;
  if (logType == TLogType::ltError) ++FJob->LastErrorCount;
  return FForm->Log(msg, parent, logType);
}

TLogNode TJobThread::Log(const std::string& msg, TLogNode parentNode, TLogType logType) {
  signOfLife();
  TLogNode node = kNoNode;
  FForm->mainThread().invokeSync([&] { node = logHere(msg, parentNode, logType); });
  signOfLife();
  return node;
}

void TJobThread::LogWithoutWaiting(const std::string& msg, TLogNode parentNode) {
  signOfLife();
  if (FForm->mainThread().isMainThread()) {
    logHere(msg, parentNode, TLogType::ltNormal);
    return;
  }
  // The queued line holds the run's object, which may end before the main thread gets to it.
  FForm->mainThread().post([self = shared_from_this(), msg, parentNode] {
    self->logHere(msg, parentNode, TLogType::ltNormal);
  });
}

void TJobThread::UpdateLogNodeStatus(TLogNode node, const std::string& msg,
                                     const std::string& aStatus, int pct) {
  signOfLife();
  // An update that changes nothing only shows the job alive, which the stamp above does.
  if (msg.empty() && aStatus.empty() && pct == -1) return;
  FForm->mainThread().invokeSync([&] {
    if (!FForm->isCurrentRun(*this)) return;
    TLogNode target = node != kNoNode ? node : FJob->LastJobLogNode;
    if (target != kNoNode) FForm->UpdateLogNodeStatus(target, msg, aStatus, pct);
  });
}

void TJobThread::RequestJob(TJob& job, int inSec) {
  if (inSec == 0) {
    Log("Adding job " + inQuotes(job.JobName) + " to queue.");
  } else {
    double next = 0;
    FForm->mainThread().invokeSync([&] { next = job.SecondsToNextRun(); });
    if (std::abs(next - inSec) <= 1.0)
      Log("Scheduling job " + inQuotes(job.JobName) + " to start at " +
          DateTimeToStr(Now() + inSec / kSecsPerDay));
  }
  FForm->mainThread().invokeSync([&] {
    if (FForm->isCurrentRun(*this)) FForm->RequestJob(&job, FJob->JobName, inSec);
  });
}

void TJobThread::RequestJobAt(TJob& job, TDateTime when) {
  TDateTime next;
  FForm->mainThread().invokeSync([&] { next = job.NextRunDateTime; });
  if (std::abs(next - when) <= 1.0 / kSecsPerDay)
    Log("Scheduling job " + inQuotes(job.JobName) + " to start at " + DateTimeToStr(when));
  FForm->mainThread().invokeSync([&] {
    if (FForm->isCurrentRun(*this)) FForm->RequestJobAt(&job, FJob->JobName, when);
  });
}

std::string TJobThread::getParamValue(const std::string& paramName) const {
  const TAgentParams& params = FForm->params();
  if (params.getValue("FTP_HOST").empty()) {
    // Without a distribution server of its own the station uses the suite's, by client id.
    static const std::pair<const char*, const char*> kNoHostAnswers[] = {
        {"FTP_HOST", ""},
        {"FTP_PWD", ""},
        {"POSPR_FTP_FOLDER", "/db"},
        {"FTP_PASSIVE", "Y"},
        {"KESTRUNE_FTP_FOLDER", "/kestrune"},
        {"PARAM_POS_FTP_FOLDER", "/pos"}};
    for (const auto& [name, answer] : kNoHostAnswers)
      if (strcasecmp(paramName.c_str(), name) == 0) return answer;
    if (strcasecmp(paramName.c_str(), "FTP_USER") == 0) return params.getValue("QFCLID");
  }
  return params.getValue(paramName);
}

void TJobThread::ValidateRequiredParam(const std::string& paramName) const {
  if (getParamValue(paramName).empty())
    throw std::runtime_error("Parameter " + paramName +
                             " must contain a value. Please check your ini file.");
}

void TJobThread::NotifyAlive() { signOfLife(); }

TFtpSite TJobThread::stationSite() const {
  const TAgentParams& params = FForm->params();
  TFtpSite site;
  site.mode = params.sshMode();
  site.privateKeyFile = params.getValue("FTP_KEY_FILE");
  site.knownHostsFile = knownHostsFileBeside(params.iniFileName().string());
  return site;
}

TFtpSite TJobThread::DistributionServer() const {
  TFtpSite site = stationSite();
  site.host = getParamValue("FTP_HOST");
  site.user = getParamValue("FTP_USER");
  site.password = getParamValue("FTP_PWD");
  site.port = static_cast<uint16_t>(TrimStrToInt(getParamValue("FTP_PORT")));
  site.passive = YNToBool(getParamValue("FTP_PASSIVE"));
  return site;
}

bool TJobThread::UploadFileToFtpSite(const std::string& localFileName, const std::string& ftphost,
                                     const std::string& ftpuser, const std::string& ftppwd,
                                     const std::string& ftpfolder, bool ftppassive,
                                     TLogNode parentTask) {
  TFtpSite site = stationSite();
  site.host = ftphost;
  if (const size_t colon = ftphost.rfind(':'); colon != std::string::npos) {
    site.host = ftphost.substr(0, colon);
    site.port = static_cast<uint16_t>(TrimStrToInt(ftphost.substr(colon + 1)));
  }
  site.user = ftpuser;
  site.password = ftppwd;
  site.passive = ftppassive;
  return kestrune::UploadFileToFtpSite(this, site, localFileName, ftpfolder, parentTask);
}

void TJobThread::Publish(const std::function<void()>& publish) const {
  FForm->mainThread().invokeSync([&] {
    if (FForm->isCurrentRun(*this)) publish();
  });
}

void TJobThread::ShowAutoCloseMessage(int aTimeoutSec, const std::string& msg) {
  signOfLife();
  FForm->mainThread().invokeSync([&] {
    if (FForm->isCurrentRun(*this)) FForm->ShowAutoCloseMessage(aTimeoutSec, msg);
  });
}

void TJobThread::PostAgentStatusInPW(const std::string& agentStatusId,
                                     TDateTime aLastStatusDateTime, const std::string& StatusCode,
                                     const std::string& SummaryLine, const std::string& detailmsg) {
  if (auto* writer = FForm->statusWriter(); writer && !killed())
    writer->PostAgentStatusInPW(*this, agentStatusId, aLastStatusDateTime, StatusCode, SummaryLine,
                                detailmsg);
}

std::string TJobThread::FirebirdInstanceFolder() const {
  const std::string root = getParamValue("FB_INSTALL_ROOT");
  return GetFirebirdInstanceFolder(root.empty() ? kDefaultFirebirdRoot : root);
}

void TJobThread::RequestAgentRestart(const std::string& reason, TLogNode parentNode) {
  Log(reason, parentNode);
  // The window keeps the request until the restart happens; a failure here is its to retry. A
  // restart is never stale: a run killed after it changed the parameter file still needs it.
  FForm->mainThread().invokeSync([&] { FForm->RestartAgent(FJob->JobName); });
}

bool TJobThread::SleepFor(std::chrono::milliseconds duration) const {
  if (FForm && FForm->JobPause) {
    if (!cancelRequested()) FForm->JobPause(duration);
    return !cancelRequested();
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock g(m);
  cv.wait_for(g, FStop.get_token(), duration, [] { return false; });
  return !FStop.stop_requested();
}

void TJobThread::Kill() {
  FKilled = true;
  FStop.request_stop();
}

void TNoWorkJobThread::Execute() {
  Log("Job " + inQuotes(Job().JobName) + " has no work in this build.", kNoNode, TLogType::ltError);
}

}  // namespace kestrune
