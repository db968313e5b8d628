// A station for the agent's job tests: a scratch folder holding the agent's files, a folder of its
// own on the FTP peer, the station's processes scoped to that folder, and a main window that runs
// one job to its end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "common/date_time.hpp"
#include "common/log_file.hpp"
#include "common/system_utils.hpp"
#include "platform/file_version.hpp"
#include "platform/process_control.hpp"
#include "platform/system_mutex.hpp"
#include "support/fake_clock.hpp"
#include "support/test_env.hpp"
#include "support/version_note.hpp"

namespace kestrune::test {

/// The station's processes: only those whose executable lies in the station folder, so tests
/// running side by side never see or stop each other's programs; the guardian is shown running,
/// holding its lock as a running one does, unless the test starts a real one.
class TStationProcesses final : public IProcessControl {
 public:
  TStationProcesses(std::filesystem::path folder, std::filesystem::path bus)
      : FFolder(std::move(folder)),
        FReal(bus),
        FGuardianLock(std::in_place, GuardianLockFile(GetExeFolder() + GetExeName(), bus)) {}

  std::vector<TProcessInfo> Snapshot() override {
    std::vector<TProcessInfo> mine;
    for (auto& p : FReal.Snapshot())
      if (p.ExePath.parent_path() == FFolder) mine.push_back(std::move(p));
    if (ShowGuardian) mine.push_back({1, "kestruneguard", FFolder / "kestruneguard", geteuid()});
    return mine;
  }
  bool TerminateProcess(pid_t pid) override { return pid != 1 && FReal.TerminateProcess(pid); }
  void SendCloseRequest(pid_t pid) override {
    if (pid != 1) FReal.SendCloseRequest(pid);
  }
  TLaunchResult LaunchProgram(const std::filesystem::path& path,
                              const std::vector<std::string>& args = {}) override {
    return FReal.LaunchProgram(path, args);
  }
  /// Ends every process of the station.
  void KillAll() {
    for (const auto& p : Snapshot())
      if (p.Pid != 1) FReal.TerminateProcess(p.Pid);
  }

  /// Answers as if the guardian ran.
  bool ShowGuardian = true;
  /// The guardian is gone and cannot be started: neither shown running nor holding its lock.
  void GuardianGone() {
    ShowGuardian = false;
    FGuardianLock.reset();
  }

 private:
  std::filesystem::path FFolder;
  TLinuxProcessControl FReal;
  std::optional<TSystemMutex> FGuardianLock;
};

/// While it lives, no file of this process grows past `bytes` (a write past it fails): a test whose
/// fault would be a download filling the disk fails instead of filling it.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &FSaved);
    FSavedSignal = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = FSaved;
    limit.rlim_cur = std::min(bytes, FSaved.rlim_max);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &FSaved);
    signal(SIGXFSZ, FSavedSignal);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit FSaved{};
  sighandler_t FSavedSignal;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

/// A station folder (the agent's executable "Kestrune" beside its parameter file), its bus, and a
/// folder on the FTP peer named after the test.
class TAgentStation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("KESTRUNE_FTP_PASSWORD").empty())
        << "start tests/peers/ftp and source its env";
    char templ[] = "/tmp/kagt-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    Station = templ;
    Tag = "agt_" + std::to_string(getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Remote = std::filesystem::path(Env("KESTRUNE_FTP_ROOT")) / Tag;
    std::filesystem::create_directories(Remote);
    std::filesystem::permissions(Remote, std::filesystem::perms::all);
    std::filesystem::create_directories(Bus());
    setenv("KESTRUNE_BUS_DIR", Bus().c_str(), 1);
    Processes = std::make_unique<TStationProcesses>(Station, Bus());
  }
  void TearDown() override {
    Form.reset();
    LogFile.reset();
    Processes->KillAll();
    std::error_code ec;
    std::filesystem::remove_all(Remote, ec);
    std::filesystem::remove_all(Station, ec);
  }

  std::filesystem::path Bus() const { return Station / "bus"; }
  std::filesystem::path Exe() const { return Station / "Kestrune"; }
  std::filesystem::path Ini() const { return Station / "Kestrune.ini"; }

  /// The parameter lines that reach the distribution server on the FTP peer.
  std::string ServerParams() const {
    return "FTP_HOST=" + Env("KESTRUNE_FTP_HOST") +
           "\nFTP_PORT=" + Env("KESTRUNE_FTP_PYFTPD_PORT") +
           "\nFTP_USER=" + Env("KESTRUNE_FTP_USER") + "\nFTP_PWD=" + Env("KESTRUNE_FTP_PASSWORD") +
           "\nFTP_PASSIVE=Y\n";
  }
  /// Puts a file into the test's folder on the FTP peer.
  void Serve(const std::string& name, const std::string& content) {
    const auto path = Remote / name;
    std::filesystem::create_directories(path.parent_path());
    WriteFile(path, content);
    std::filesystem::permissions(path, std::filesystem::perms::all);
  }

  /// Creates and starts the main window on the station's parameter file.
  void StartForm() {
    LogFile = std::make_unique<TDayLogFile>((Station / "logs/").string(), "Kestrune");
    Form = std::make_unique<TfrmMainForm>(Main, Exe(), *LogFile);
    Form->setProcessControl(Processes.get());
    Form->Start();
  }

  /// Runs the job now and drives the window until it has ended. The window's tick comes at most
  /// once every `tickEvery` (at each turn by default); the run's calls are served at each turn.
  void RunJob(TJob* job, std::chrono::seconds limit = std::chrono::seconds(120),
              std::chrono::milliseconds tickEvery = std::chrono::milliseconds(0)) {
    Form->RequestJob(job, "User (manually)", 0);
    const auto end = std::chrono::steady_clock::now() + limit;
    bool started = false;
    auto nextTick = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      if (std::chrono::steady_clock::now() >= nextTick) {
        Form->timerSecTimer();
        nextTick = std::chrono::steady_clock::now() + tickEvery;
      }
      Main.ProcessPending();
      if (Form->JobRunning() == job) started = true;
      if (started && Form->JobRunning() == nullptr) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "job " << job->JobName << " did not end in " << limit.count() << " s";
    // The run still uses the window, its jobs and the test's hooks: none of them may go before it.
    if (endRuns(std::chrono::minutes(10))) return;
    std::cerr << "job " << job->JobName << " still runs: the test process stops here" << std::endl;
    Processes->KillAll();
    std::_Exit(EXIT_FAILURE);
  }

  /// Every line of the job's last run, depth first.
  std::vector<std::string> JobLines(const TJob* job) const {
    std::vector<std::string> out;
    collect(job->LastJobLogNode, out);
    return out;
  }
  /// True when a line of the job's last run equals `line`.
  bool Logged(const TJob* job, const std::string& line) const {
    for (const auto& l : JobLines(job))
      if (l == line) return true;
    return false;
  }
  /// True when a line of the job's last run contains `part`.
  bool LoggedPart(const TJob* job, const std::string& part) const {
    for (const auto& l : JobLines(job))
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  /// The error lines of the job's last run that are not only parents of error lines.
  std::vector<std::string> ErrorLines(const TJob* job) const {
    std::vector<std::string> out;
    collectErrors(job->LastJobLogNode, out);
    return out;
  }
  /// The status of the first line of the job's last run that equals `line`; empty when none.
  std::string StatusOf(const TJob* job, const std::string& line) const {
    return statusOf(job->LastJobLogNode, line);
  }
  std::string AllLines(const TJob* job) const {
    std::string all;
    for (const auto& l : JobLines(job)) all += l + "\n";
    return all;
  }

  std::filesystem::path Station, Remote;
  std::string Tag;
  std::unique_ptr<TStationProcesses> Processes;
  THeadlessMainThread Main;
  std::unique_ptr<TDayLogFile> LogFile;
  std::unique_ptr<TfrmMainForm> Form;

 private:
  /// Serves the window's calls until no run of any job is alive, at most `limit`.
  bool endRuns(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Form->JobRunning() != nullptr || Form->hasLiveKilledRuns()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      Main.ProcessPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void collect(TLogNode node, std::vector<std::string>& out) const {
    const TNodeInfo* info = Form->LogTree().Find(node);
    if (!info) return;
    out.push_back(info->msg);
    for (TLogNode child : info->children) collect(child, out);
  }
  void collectErrors(TLogNode node, std::vector<std::string>& out) const {
    const TNodeInfo* info = Form->LogTree().Find(node);
    if (!info) return;
    if (info->logType == TLogType::ltError && info->children.empty()) out.push_back(info->msg);
    for (TLogNode child : info->children) collectErrors(child, out);
  }
  std::string statusOf(TLogNode node, const std::string& line) const {
    const TNodeInfo* info = Form->LogTree().Find(node);
    if (!info) return "";
    if (info->msg == line) return info->status;
    for (TLogNode child : info->children)
      if (auto s = statusOf(child, line); !s.empty()) return s;
    return "";
  }
};

}  // namespace kestrune::test
