#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "agent/guardian_start.hpp"
#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "common/format_settings.hpp"
#include "common/log_file.hpp"
#include "platform/file_version.hpp"
#include "platform/process_control.hpp"
#include "support/elf_image.hpp"
#include "support/fake_clock.hpp"

using namespace kestrune;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A job thread that runs until the test releases it.
class GateThread final : public TJobThread {
 public:
  explicit GateThread(std::shared_future<void> gate) : FGate(std::move(gate)) {}

 protected:
  void Execute() override {
    Log("working");
    FGate.wait();
  }

 private:
  std::shared_future<void> FGate;
};

class RecordingStatusWriter final : public IAgentStatusWriter {
 public:
  void PostAgentStatusInPW(TJobThread&, const std::string& id, TDateTime, const std::string& code,
                           const std::string& summary, const std::string&) override {
    std::lock_guard g(FLock);
    rows.push_back(id + "|" + code + "|" + summary);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard g(FLock);
    return rows;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> rows;
};

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("kestrune_sched_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    std::ofstream(dir / "Kestrune.ini") << "TEST_MODE=Y\nQFCLID=C1\nCASH_ID=0101\n";
    log = std::make_unique<TDayLogFile>((dir / "logs/").string(), "Kestrune");
    form = std::make_unique<TfrmMainForm>(main, dir / "Kestrune", *log);
    form->setStatusWriter(&status);
    form->OnClose = [this] { closed = true; };
    form->Start();
  }
  void TearDown() override {
    // A run still going (a job the moved clock made due, say) must end before the window goes.
    form->RequestQuit("Test");
    EXPECT_TRUE(tickUntil([&] { return !form->JobRunning() && !form->hasLiveKilledRuns(); }));
    form.reset();
    log.reset();
    fs::remove_all(dir);
  }

  // Ticks and serves the job threads' calls until `done` or the time limit. The default limit
  // only keeps a broken test from hanging: a loaded machine may take seconds to start a program
  // (the guardian) or a run's thread. A wait meant to let time pass gives a short limit.
  template <typename Pred>
  bool tickUntil(Pred done, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      main.ProcessPending();
      form->timerSecTimer();
      main.ProcessPending();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::vector<std::string> lineTexts() const {
    std::vector<std::string> out;
    std::function<void(TLogNode)> walk = [&](TLogNode n) {
      const TNodeInfo* info = form->LogTree().Find(n);
      out.push_back(info->msg);
      for (TLogNode c : info->children) walk(c);
    };
    for (TLogNode r : form->LogTree().Roots()) walk(r);
    return out;
  }
  size_t countLines(const std::string& text) const {
    auto lines = lineTexts();
    return std::count(lines.begin(), lines.end(), text);
  }

  test::FakeClock clock;
  fs::path dir;
  THeadlessMainThread main;
  RecordingStatusWriter status;
  std::unique_ptr<TDayLogFile> log;
  std::unique_ptr<TfrmMainForm> form;
  bool closed = false;
};

}  // namespace

TEST_F(Scheduler, DueJobsEnterTheQueueInTheFixedOrder) {
  for (const auto& job : form->Jobs()) job->ScheduleAt(TDateTime(0));
  form->timerSecTimer();
  std::vector<std::string> queued;
  for (TJob* job : form->JobQueue()) queued.push_back(job->JobName);
  EXPECT_EQ(queued,
            (std::vector<std::string>{
                "Kestrune Ini Download Job", "Kestrune Version Check", "POSPR Database",
                "POS Install Job", "Install Job", "Push Notification Server (PNS) Connect Job",
                "Send POS Data To Interim Job", "Upload Pictures Job", "Send Stats Job",
                "Send/Receive Messages Job", "PR to PW (hrs, stats) Job", "HO to PR",
                "Rebuild Recent Stats Job"}));
  for (TJob* job : form->JobQueue()) EXPECT_EQ(job->SchedStatus, TJobSchedStatus::ssInQueue);
}

TEST_F(Scheduler, StartUpRequestsTheParameterDownloadInFiveSeconds) {
  TJob* ini = form->KestruneIniJob();
  EXPECT_NEAR((ini->NextRunDateTime - Now()) * kSecsPerDay, 5.0, 0.01);
  // With TEST_MODE=Y nothing else is scheduled.
  EXPECT_GT(form->KestruneJob()->NextRunDateTime - Now(), 9000.0);
  clock.advance(4s);
  form->timerSecTimer();
  EXPECT_TRUE(form->JobQueue().empty());
  clock.advance(1001ms);
  form->timerSecTimer();
  ASSERT_EQ(form->JobQueue().size(), 1u);
  EXPECT_EQ(form->JobQueue().front(), ini);
}

TEST_F(Scheduler, RequestsQueueOnceAndDelaysOnlyMoveTheNextRun) {
  TJob* upload = form->POSDataToInterimJob();
  form->RequestJob(upload, "User (manually)", 0);
  form->RequestJob(upload, "User (manually)", 0);
  EXPECT_EQ(form->JobQueue().size(), 1u);
  form->RequestJob(upload, "User (manually)", 300);
  EXPECT_EQ(form->JobQueue().size(), 1u);
  EXPECT_NEAR((upload->NextRunDateTime - Now()) * kSecsPerDay, 300.0, 0.01);
}

TEST_F(Scheduler, DelayedRequestNeverStartsJobsOutsideTheDueList) {
  form->RequestJob(form->UnitTestJob(), "User (manually)", 1);
  form->RequestJob(form->FBSetupJob(), "User (manually)", 1);
  clock.advance(3s);
  form->timerSecTimer();
  form->timerSecTimer();
  for (TJob* job : form->JobQueue())
    EXPECT_TRUE(job != form->UnitTestJob() && job != form->FBSetupJob());
}

TEST_F(Scheduler, NextFourAm) {
  const std::pair<TDateTime, int> cases[] = {
      {EncodeDateTime(2026, 3, 10, 3, 59, 59, 0), 1},
      {EncodeDateTime(2026, 3, 10, 4, 0, 0, 0), 86400},
      {EncodeDateTime(2026, 3, 10, 0, 0, 0, 0), 4 * 3600},
      {EncodeDateTime(2026, 3, 10, 23, 0, 0, 400), 5 * 3600},
      {EncodeDateTime(2026, 3, 10, 22, 59, 59, 600), 5 * 3600},
  };
  for (const auto& [now, secs] : cases)
    EXPECT_EQ(SecondsToNext4am(now), secs) << FormatIsoDateTimeMs(now);
}

TEST_F(Scheduler, ARunningJobRequestedAgainRunsOnceMore) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  TJob* stats = form->SendStatsJob();
  stats->setThreadFactory([gate] { return std::make_shared<GateThread>(gate); });
  form->RequestJob(stats, "User (manually)", 0);
  ASSERT_TRUE(tickUntil([&] { return form->JobRunning() == stats && countLines("working") == 1; }));
  form->RequestJob(stats, "User (manually)", 0);
  EXPECT_EQ(stats->SchedStatus, TJobSchedStatus::ssRunning);
  EXPECT_EQ(form->JobQueue().size(), 1u);
  release.set_value();
  ASSERT_TRUE(tickUntil([&] { return countLines("working") == 2; }));
  ASSERT_TRUE(tickUntil([&] { return form->JobRunning() == nullptr; }));
  EXPECT_EQ(stats->SchedStatus, TJobSchedStatus::ssScheduled);
  EXPECT_EQ(status.snapshot(),
            (std::vector<std::string>{"Send Stats Job|1|Send Stats Job completed successfully.",
                                      "Send Stats Job|1|Send Stats Job completed successfully."}));
}

TEST_F(Scheduler, ErrorLineGivesErrStatusWithTheNameCutTo25) {
  TJob* pns = form->PnsConnectJob();  // no work in this build: it logs an error
  form->RequestJob(pns, "User (manually)", 0);
  ASSERT_TRUE(tickUntil([&] { return !status.snapshot().empty() && !form->JobRunning(); }));
  EXPECT_EQ(status.snapshot().front(),
            "Push Notification Server |ERR|Push Notification Server (PNS) Connect Job ended with "
            "errors.");
  // The job node is a root named after the job, and turned into an error node.
  const TNodeInfo* jobNode = form->LogTree().Find(pns->LastJobLogNode);
  ASSERT_NE(jobNode, nullptr);
  EXPECT_EQ(jobNode->msg, pns->JobName);
  EXPECT_EQ(jobNode->parent, kNoNode);
  EXPECT_EQ(jobNode->logType, TLogType::ltError);
}

TEST_F(Scheduler, QuitRefusesRequestsAndClosesAfterTheRunningJob) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  TJob* stats = form->SendStatsJob();
  stats->setThreadFactory([gate] { return std::make_shared<GateThread>(gate); });
  form->RequestJob(stats, "User (manually)", 0);
  form->RequestJob(form->HoToPrJob(), "User (manually)", 0);
  ASSERT_TRUE(tickUntil([&] { return form->JobRunning() == stats; }));
  form->RequestQuit("User (manually)");
  EXPECT_TRUE(form->JobQueue().empty());
  form->RequestJob(form->HoToPrJob(), "User (manually)", 30);
  EXPECT_TRUE(form->JobQueue().empty());
  EXPECT_EQ(countLines("Request received by User (manually) to start job: HO to PR at " +
                       DateTimeToStr(form->HoToPrJob()->NextRunDateTime) +
                       ". Requested rejected because a Quit request has been posted. Not added "
                       "to queue."),
            1u);
  // While the quit waits for the running job, the due check asks again at every tick and a job
  // may ask as well: each job is refused once a quit.
  const auto refused = [&](const std::string& job) {
    const auto lines = lineTexts();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("to start job: " + job) != std::string::npos &&
             l.find("Requested rejected because a Quit request has been posted.") !=
                 std::string::npos;
    });
  };
  form->HoToPrJob()->ScheduleAt(TDateTime(0));
  form->UploadPicturesJob()->ScheduleAt(TDateTime(0));
  for (int tick = 0; tick < 3; ++tick) {
    clock.advance(1s);
    form->timerSecTimer();
  }
  form->RequestJob(form->UploadPicturesJob(), "Send Stats Job", 0);
  EXPECT_EQ(refused("HO to PR"), 1);
  EXPECT_EQ(refused("Upload Pictures Job"), 1);
  // A quit asked again after one withdrawn is a quit of its own.
  form->CancelQuitRequest();
  form->RequestQuit("User (manually)");
  form->timerSecTimer();
  form->timerSecTimer();
  EXPECT_EQ(refused("HO to PR"), 2);
  EXPECT_FALSE(closed);
  release.set_value();
  ASSERT_TRUE(tickUntil([&] { return closed; }));
}

namespace {
// Works until it is asked to stop, as a long job between two cancel points.
class UntilCancelled final : public TJobThread {
 protected:
  void Execute() override {
    Log("working");
    SleepFor(std::chrono::hours(1));
  }
};
}  // namespace

// A close request (SIGTERM, the guardian) does not wait for the job's whole length: the run is
// asked to stop, ends at its cancel point, and the tick then closes.
TEST_F(Scheduler, CloseRequestCancelsTheRunningJobThenCloses) {
  TJob* stats = form->SendStatsJob();
  stats->setThreadFactory([] { return std::make_shared<UntilCancelled>(); });
  form->RequestJob(stats, "User (manually)", 0);
  ASSERT_TRUE(tickUntil([&] { return countLines("working") == 1; }));
  form->CloseQuery();
  form->CloseQuery();  // asked again: one request to the run is enough
  ASSERT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_EQ(countLines("Asking job \"Send Stats Job\" to terminate gracefully as quickly as "
                       "possible..."),
            1u);
  EXPECT_EQ(countLines("Job \"Send Stats Job\" cancelled."), 1u);
  EXPECT_EQ(status.snapshot(),
            std::vector<std::string>{"Send Stats Job|ERR|Send Stats Job ended with errors."});
}

// Lines a run does not wait for take their place among the lines it waited for, and the run may
// end before the main thread writes them.
TEST_F(Scheduler, LinesLoggedWithoutWaitingKeepTheirOrder) {
  class Lines final : public TJobThread {
   protected:
    void Execute() override {
      LogWithoutWaiting("one", kNoNode);
      Log("two");
      for (int i = 0; i < 100; ++i) LogWithoutWaiting("three", kNoNode);
    }
  };
  TJob* stats = form->SendStatsJob();
  stats->setThreadFactory([] { return std::make_shared<Lines>(); });
  form->RequestJob(stats, "User (manually)", 0);
  ASSERT_TRUE(tickUntil([&] { return !status.snapshot().empty() && !form->JobRunning(); }));
  std::vector<std::string> lines;
  for (const std::string& line : lineTexts())
    if (line == "one" || line == "two" || line == "three" || line.ends_with("thread terminated."))
      lines.push_back(line);
  std::vector<std::string> expected{"one", "two"};
  expected.insert(expected.end(), 100, "three");
  expected.push_back("Job \"" + stats->JobName + "\" thread terminated.");
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(status.snapshot().back(),
            stats->JobName + "|1|" + stats->JobName + " completed successfully.");
}

// An agent running for months deletes old logs at each day change, not only at its start.
TEST_F(Scheduler, OldLogsAreDeletedAtTheDayChange) {
  const fs::path logs = dir / "logs";
  // The clock reads 2026-03-10 10:00; the next day keeps its logs from 2026-01-10 on.
  const auto at = [](int month, int day) {
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = month - 1, tm.tm_mday = day, tm.tm_hour = 12, tm.tm_isdst = -1;
    return std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(mktime(&tm)));
  };
  const std::pair<const char*, std::chrono::file_clock::time_point> files[] = {
      {"Kestrune-2026-01-09.log", at(1, 9)}, {"Kestrune-2026-01-10.log", at(1, 10)}};
  for (const auto& [name, modified] : files) {
    std::ofstream(logs / name) << "x";
    fs::last_write_time(logs / name, modified);
  }
  form->timerSecTimer();
  EXPECT_TRUE(fs::exists(logs / files[0].first)) << "still within its days today";
  clock.advance(14h);
  form->timerSecTimer();
  EXPECT_FALSE(fs::exists(logs / files[0].first));
  EXPECT_TRUE(fs::exists(logs / files[1].first));
  EXPECT_EQ(log->FileName(), (logs / "Kestrune-2026-03-11.log").string());
  EXPECT_EQ(countLines("Checking for log files clean-up..."), 2u);
}

TEST_F(Scheduler, StationMessagesWithinTwoSecondsAreIgnored) {
  form->HandleStationMessage(kMsgTestNotification);
  clock.advance(2000ms);
  form->HandleStationMessage(kMsgTestNotification);
  EXPECT_EQ(countLines("Test notification Agent/POS."), 1u);
  clock.advance(1ms);
  form->HandleStationMessage(kMsgTestNotification);
  EXPECT_EQ(countLines("Test notification Agent/POS."), 2u);

  form->HandleStationMessage(kMsgUploadRequest);
  EXPECT_NEAR((form->POSDataToInterimJob()->NextRunDateTime - Now()) * kSecsPerDay, 1.0, 0.01);
  form->HandleStationMessage(kMsgNewMessagesStored);  // only remembered
  // Each code keeps its own two seconds: codes that alternate are not acted upon each time.
  form->HandleStationMessage(kMsgTestNotification);
  EXPECT_EQ(countLines("Test notification Agent/POS."), 2u);
  clock.advance(2001ms);
  form->HandleStationMessage(kMsgTestNotification);
  EXPECT_EQ(countLines("Test notification Agent/POS."), 3u);
}

namespace {
// A main thread that counts the calls waiting for it.
class CountingMainThread final : public IMainThread {
 public:
  void post(std::function<void()> fn) override {
    ++waiting;
    FInner.post([this, fn = std::move(fn)] {
      --waiting;
      fn();
    });
  }
  bool invokeSync(std::function<void()> fn) override { return FInner.invokeSync(std::move(fn)); }
  bool isMainThread() const override { return FInner.isMainThread(); }
  void ProcessPending() { FInner.ProcessPending(); }
  std::atomic<int> waiting{0};

 private:
  THeadlessMainThread FInner;
};
}  // namespace

// A flood of station datagrams, or a main thread held up, does not grow the main thread's queue:
// a bounded number of station messages and one close request wait there at most.
TEST(StationMessages, CallsWaitingForTheMainThreadAreBounded) {
  test::FakeClock clock;
  const fs::path dir = fs::temp_directory_path() / ("kestrune_flood_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "Kestrune.ini") << "TEST_MODE=Y\nQFCLID=C1\nCASH_ID=0101\n";
  {
    TDayLogFile log((dir / "logs/").string(), "Kestrune");
    CountingMainThread main;
    TfrmMainForm form(main, dir / "Kestrune", log);
    form.Start();
    std::thread bus([&] {
      for (unsigned i = 0; i < 10000; ++i) form.PostStationMessage(kMsgTestNotification + i % 3);
      for (int i = 0; i < 1000; ++i) form.PostCloseQuery();
    });
    bus.join();
    EXPECT_EQ(main.waiting, TfrmMainForm::kMaxQueuedStationMessages + 1);
    main.ProcessPending();
    EXPECT_EQ(main.waiting, 0);
    EXPECT_TRUE(form.quitRequested());
    // Served, the queue takes messages again.
    form.CancelQuitRequest();
    form.PostStationMessage(kMsgTestNotification);
    EXPECT_EQ(main.waiting, 1);
    main.ProcessPending();
  }
  fs::remove_all(dir);
}

namespace {
// Records what its run reads through getParamValue.
class ParamReader final : public TJobThread {
 public:
  explicit ParamReader(std::map<std::string, std::string>& out) : FOut(out) {}

 protected:
  void Execute() override {
    for (auto& [name, value] : FOut) value = getParamValue(name);
  }

 private:
  std::map<std::string, std::string>& FOut;
};
}  // namespace

TEST_F(Scheduler, ParametersAnswerDifferentlyWithoutADistributionHost) {
  struct Case {
    const char* name;
    const char* withoutHost;
    const char* withHost;
  } cases[] = {
      {"FTP_HOST", "", "dist.example"},
      {"FTP_PWD", "", "pw"},
      {"FTP_USER", "C1", "u"},
      {"POSPR_FTP_FOLDER", "/db", "/posdb"},
      {"FTP_PASSIVE", "Y", "N"},
      {"KESTRUNE_FTP_FOLDER", "/kestrune", "/latestbin/kestrune"},
      {"PARAM_POS_FTP_FOLDER", "/pos", "/latestbin/pos"},
      {"cash_id", "0101", "0101"},
  };
  for (bool withHost : {false, true}) {
    if (withHost) {
      form->params().setValue("FTP_HOST", "dist.example");
      form->params().setValue("FTP_PWD", "pw");
      form->params().setValue("FTP_USER", "u");
      form->params().setValue("FTP_PASSIVE", "N");
    }
    std::map<std::string, std::string> read;
    for (const auto& c : cases) read[c.name];
    TJob* job = form->SendStatsJob();
    job->setThreadFactory([&read] { return std::make_shared<ParamReader>(read); });
    form->RequestJob(job, "User (manually)", 0);
    ASSERT_TRUE(
        tickUntil([&] { return form->JobRunning() == nullptr && form->JobQueue().empty(); }));
    for (const auto& c : cases)
      EXPECT_EQ(read[c.name], withHost ? c.withHost : c.withoutHost) << c.name << " " << withHost;
  }
}

namespace {
// Logs once, says it is waiting, then ignores every stop request until the test releases it;
// released, it may ask for the agent's restart, as the pull does once it wrote the parameter file.
class DeafThread final : public TJobThread {
 public:
  DeafThread(std::shared_future<void> gate, std::atomic<bool>& waiting, bool asksRestart = false)
      : FGate(std::move(gate)), FWaiting(waiting), FAsksRestart(asksRestart) {}

 protected:
  void Execute() override {
    Log("working");
    FWaiting = true;
    FGate.wait();
    if (FAsksRestart) RequestAgentRestart("Requesting Kestrune restart...", kNoNode);
  }

 private:
  std::shared_future<void> FGate;
  std::atomic<bool>& FWaiting;
  bool FAsksRestart;
};
}  // namespace

// A killed run goes on until its next cancel point: nothing starts beside it, not even once the
// agent asked for its restart (the program ends on that request, so it must still know the run is
// alive); the queue moves on once it has ended.
TEST_F(Scheduler, NoJobStartsWhileAKilledRunIsAlive) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> waiting{false};
  TJob* stats = form->SendStatsJob();
  stats->setThreadFactory([&] { return std::make_shared<DeafThread>(gate, waiting); });
  TJob* next = form->PrHoursToPwJob();
  std::promise<void> open;
  open.set_value();
  next->setThreadFactory([&] { return std::make_shared<GateThread>(open.get_future().share()); });
  form->RequestJob(stats, "User (manually)", 0);
  ASSERT_TRUE(tickUntil([&] { return waiting.load(); }));
  clock.advance(std::chrono::seconds(stats->getLastJobLogTimeOutSec() + 1));
  form->RequestJob(next, "User (manually)", 0);
  bool startedBeside = false;
  auto watch = [&](auto done, std::chrono::milliseconds limit = 60s) {
    return tickUntil(
        [&] {
          startedBeside = startedBeside || (form->JobRunning() && form->hasLiveKilledRuns());
          return done();
        },
        limit);
  };
  watch([&] { return false; }, 200ms);
  EXPECT_EQ(form->JobRunning(), nullptr);
  EXPECT_EQ(countLines("No job starts until the killed run of job \"Send Stats Job\" has ended."),
            1u);
  clock.advance(std::chrono::seconds(TfrmMainForm::kKilledThreadGraceSec + 1));
  watch([&] { return false; }, 200ms);
  // The restart is asked for (this window has no guardian to start it).
  EXPECT_EQ(countLines("The killed run of job \"Send Stats Job\" did not end after 60 sec. "
                       "Requesting agent restart."),
            1u);
  EXPECT_TRUE(form->hasLiveKilledRuns());
  EXPECT_EQ(form->JobRunning(), nullptr);

  release.set_value();
  EXPECT_TRUE(watch([&] { return next->SchedStatus == TJobSchedStatus::ssScheduled; }));
  EXPECT_FALSE(startedBeside);
  EXPECT_EQ(countLines("Job \"PR to PW (hrs, stats) Job\" thread terminated."), 1u);
}

namespace {
// A run that asks for the agent's restart, as the parameter-file download and the head-office
// pull do when the parameters changed.
class RestartAskingThread final : public TJobThread {
 protected:
  void Execute() override {
    RequestAgentRestart("New parameters detected! Requesting Kestrune restart...", kNoNode);
  }
};

// A run of the statistics job that ignores its stop until the test lets it go.
class DeafRun : public Scheduler {
 protected:
  void SetUp() override {
    Scheduler::SetUp();
    stats = form->SendStatsJob();
    // The guardian joins a station bus of the test's own.
    setenv("KESTRUNE_BUS_DIR", (dir / "bus").c_str(), 1);
    fs::create_directories(dir / "bus");
    form->setProcessControl(&processes);
  }
  void TearDown() override {
    letGo();
    Scheduler::TearDown();
    processes.KillProgram(dir / "kestruneguard");
  }
  /// Starts the run and waits until it works.
  void start(bool asksRestart = false) {
    stats->setThreadFactory(
        [this, asksRestart] { return std::make_shared<DeafThread>(gate, waiting, asksRestart); });
    form->RequestJob(stats, "User (manually)", 0);
    ASSERT_TRUE(tickUntil([&] { return waiting.load(); }));
  }
  /// Starts the run, has it killed by the stall check and outlive its grace.
  void startKilledAndStuck() {
    start();
    clock.advance(std::chrono::seconds(stats->getLastJobLogTimeOutSec() + 1));
    ASSERT_TRUE(tickUntil([&] { return form->JobRunning() == nullptr; }));
    clock.advance(std::chrono::seconds(TfrmMainForm::kKilledThreadGraceSec + 1));
  }
  void letGo() {
    if (!released.exchange(true)) release.set_value();
  }
  /// Puts `content` at the agent's path, runnable by its user; the window runs version 1.2.3.4.
  void placeOwnFile(const std::string& content, fs::perms perms = fs::perms::owner_all) {
    std::ofstream(dir / "Kestrune", std::ios::binary | std::ios::trunc) << content;
    fs::permissions(dir / "Kestrune", perms);
    form->FileVersion = "1.2.3.4";
  }
  /// An image of the running version the agent's user may not run, as the running image.
  fs::path placeUnrunnableImage() {
    const fs::path image = dir / "image";
    std::ofstream(image, std::ios::binary) << test::MakeElfImage({"1.2.3.4"});
    fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
    form->setRunningImage(image);
    return image;
  }
  /// Has the stats job ask for the agent's restart, and waits until that run has ended.
  void askRestartFromAJob() {
    stats->setThreadFactory([] { return std::make_shared<RestartAskingThread>(); });
    form->RequestJob(stats, "User (manually)", 0);
    ASSERT_TRUE(tickUntil([&] { return stats->SchedStatus == TJobSchedStatus::ssScheduled; }));
  }
  /// Lines that start with `text`.
  size_t countStarting(const std::string& text) const {
    auto lines = lineTexts();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(text, 0) == 0; });
  }
  /// The guardian beside the agent: a program that stays up holding the guardian's lock, or one
  /// that ends at once.
  void placeGuardian(bool staysUp = true) {
    if (staysUp) {
      fs::copy_file(FAKEPROG_PATH, dir / "kestruneguard", fs::copy_options::overwrite_existing);
      return;
    }
    std::ofstream(dir / "kestruneguard") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir / "kestruneguard", fs::perms::owner_all);
  }

  TJob* stats = nullptr;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> released{false}, waiting{false};
  TLinuxProcessControl processes;
};
}  // namespace

// A killed run that does not end needs the agent restarted, and until then no job runs. A restart
// that fails (the guardian cannot be started) is tried again at every tick, its failure said once
// in a while, and happens as soon as the guardian can start.
TEST_F(DeafRun, ARestartThatFailsIsTriedAgainUntilItHappens) {
  std::ofstream(dir / "Kestrune") << "agent executable";
  startKilledAndStuck();
  const std::string failed =
      "The agent restart failed: Could not start the Kestrune Guardian. Win32 error code: 2. It "
      "is tried again every second.";
  tickUntil([] { return false; }, 300ms);
  EXPECT_EQ(countLines(failed), 1u);
  EXPECT_FALSE(form->quitRequested());
  EXPECT_FALSE(fs::exists(dir / "Kestrune.new"));
  clock.advance(1min);
  tickUntil([] { return false; }, 50ms);
  EXPECT_EQ(countLines(failed), 1u) << "the same reason is said once";
  EXPECT_FALSE(form->quitRequested());

  placeGuardian();
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_EQ(countLines("Agent restart requested."), 1u);
  std::ifstream copy(dir / "Kestrune.new");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "agent executable");
  EXPECT_EQ(countLines("The killed run of job \"Send Stats Job\" did not end after 60 sec. "
                       "Requesting agent restart."),
            1u);
}

// The guardian starts an agent that does not run: a copy of the executable that fails (a full
// disk) does not hold the restart back.
TEST_F(DeafRun, ACopyThatFailsStillRestartsTheAgent) {
  placeGuardian();  // and no executable to copy
  startKilledAndStuck();
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_EQ(countStarting("The copy failed: "), 1u);
  EXPECT_EQ(countStarting("The agent restart failed"), 0u);
  EXPECT_FALSE(fs::exists(dir / "Kestrune.new"));
}

// The stall check and a killed run's grace go by the steady clock: a step of the wall clock
// forward (summer time, an NTP step at boot) kills no healthy run, a step back holds no stuck one.
TEST_F(DeafRun, ClockStepsKillNothingHealthyAndHoldNothingStuck) {
  start();
  clock.step(2h);
  tickUntil([] { return false; }, 100ms);
  EXPECT_EQ(form->JobRunning(), stats) << "a step forward killed a healthy run";

  clock.step(-4h);
  clock.advance(std::chrono::seconds(stats->getLastJobLogTimeOutSec() + 1));
  EXPECT_TRUE(tickUntil([&] { return form->JobRunning() == nullptr; }))
      << "a step back held a stuck run";
  EXPECT_EQ(countLines("Job \"Send Stats Job\" log timeout (600 sec) expired. Killing job "
                       "thread..."),
            1u);
  clock.step(-1h);
  clock.advance(std::chrono::seconds(TfrmMainForm::kKilledThreadGraceSec + 1));
  EXPECT_TRUE(tickUntil([&] {
    return countLines(
               "The killed run of job \"Send Stats Job\" did not end after 60 sec. "
               "Requesting agent restart.") == 1;
  })) << "a step back held the restart";
}

// A close request (SIGTERM, the guardian) waits for the running job to reach its cancel point,
// not for ever: a run that does not end within the bound is left behind and the agent closes.
TEST_F(DeafRun, ACloseRequestWaitsForTheRunningJobOnlySoLong) {
  start();
  form->CloseQuery();
  // A restart asked meanwhile (by a job, a killed run, the window's error handler) waits too: the
  // stop is a stop, and no guardian is started to undo it.
  form->RestartAgent("Send Stats Job");
  clock.advance(std::chrono::seconds(TfrmMainForm::kCloseQueryWaitSec - 1));
  tickUntil([] { return false; }, 100ms);
  EXPECT_FALSE(closed);
  EXPECT_EQ(form->JobRunning(), stats);
  clock.advance(2s);
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_TRUE(form->hasLiveKilledRuns());
  EXPECT_EQ(countLines("Job \"Send Stats Job\" did not end within 30 sec of the close request. "
                       "Kestrune ends without it."),
            1u);
  EXPECT_EQ(countStarting("The agent restart failed"), 0u);
  EXPECT_FALSE(form->restartsItself());
  // A quit the user withdraws brings the restart back.
  form->CancelQuitRequest();
  EXPECT_TRUE(tickUntil([&] {
    return countStarting("The agent restart failed: Could not start the Kestrune Guardian.") == 1;
  }));
}

// A run killed after it changed the parameter file has the agent restarted all the same: its
// restart request is the one thing the window keeps of what a killed run sends.
TEST_F(DeafRun, ARestartAKilledRunAsksForHappens) {
  std::ofstream(dir / "Kestrune") << "agent executable";
  placeGuardian();
  start(true);
  clock.advance(std::chrono::seconds(stats->getLastJobLogTimeOutSec() + 1));
  ASSERT_TRUE(tickUntil([&] { return form->JobRunning() == nullptr; }));
  letGo();
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_EQ(countLines("Agent restart requested."), 1u);
  EXPECT_EQ(countLines("Agent Quit requested by Send Stats Job"), 1u);
  EXPECT_EQ(countLines("Requesting Kestrune restart..."), 0u) << "a killed run's line was shown";
}

// A restart a job asks for is kept by the window until it happens: a guardian that cannot be
// started, a ".new" file the guardian passed over, a quit the user withdrew do not swallow it.
TEST_F(DeafRun, ARestartAJobAsksForIsKeptUntilItHappens) {
  std::ofstream(dir / "Kestrune") << "agent executable";
  std::ofstream(dir / "Kestrune.new") << "a copy the guardian passed over";
  stats->setThreadFactory([] { return std::make_shared<RestartAskingThread>(); });
  form->RequestJob(stats, "User (manually)", 0);
  ASSERT_TRUE(tickUntil([&] { return stats->SchedStatus == TJobSchedStatus::ssScheduled; }));
  EXPECT_EQ(countStarting("The agent restart failed: Could not start the Kestrune Guardian."), 1u);
  clock.advance(30s);
  tickUntil([] { return false; }, 100ms);
  EXPECT_FALSE(form->quitRequested());

  placeGuardian();
  ASSERT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_EQ(countLines("Agent restart requested."), 1u);
  EXPECT_EQ(countLines("Agent Quit requested by Send Stats Job"), 1u);
  std::ifstream copy(dir / "Kestrune.new");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}),
            "a copy the guardian passed over");
  EXPECT_FALSE(form->restartsItself());

  // The user cannot withdraw a restart the agent needs: it is asked for again.
  closed = false;
  form->CancelQuitRequest();
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_EQ(countLines("Agent restart requested."), 2u);
}

// A guardian that ends right after its start would leave the agent quitting for a restart nobody
// makes: the agent goes on trying, and once no guardian stayed up for some minutes it quits to
// start its own file again, unless it is to stop.
TEST_F(DeafRun, WithoutAGuardianThatStaysUpTheAgentRestartsItself) {
  placeOwnFile(test::MakeElfImage({"1.2.3.4"}));
  placeGuardian(false);
  askRestartFromAJob();
  for (int sec = 0; sec < TfrmMainForm::kGuardianGiveUpSec - 10; sec += 10) {
    clock.advance(10s);
    tickUntil([] { return false; }, 20ms);
  }
  EXPECT_FALSE(form->quitRequested());
  EXPECT_EQ(countLines("The agent restart failed: the Kestrune Guardian ended right after its "
                       "start. It is tried again every second."),
            1u);
  // A stop that comes meanwhile holds the restart, past the time the agent would give up...
  form->CloseQuery();
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  clock.advance(11s);
  tickUntil([] { return false; }, 50ms);
  EXPECT_FALSE(form->restartsItself());
  // ... until the user withdraws the quit.
  closed = false;
  form->CancelQuitRequest();
  clock.advance(11s);
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_TRUE(form->restartsItself());
  EXPECT_EQ(countLines("Agent restart requested."), 0u);
  EXPECT_EQ(countStarting("No Kestrune Guardian could be kept running for 180 sec: Kestrune quits "
                          "to start "),
            1u);
  // A stop after it decided is a stop all the same: the agent does not start its own file again.
  form->CloseQuery();
  EXPECT_FALSE(form->restartsItself());
}

// A test run may shorten the time the agent gives a guardian (KESTRUNE_GUARDIAN_WINDOW_SEC), never
// lengthen it: only a whole number of seconds from 1 to the built-in time is taken, anything else
// leaves the time as it was. Past the shortened time the agent restarts itself.
TEST_F(DeafRun, ATestRunMayOnlyShortenTheTimeGivenToAGuardian) {
  struct TCase {
    const char* setting;
    int seconds;
  };
  for (const TCase& c : {TCase{"5", 5}, TCase{"1", 1}, TCase{"180", 180}, TCase{"0", 180},
                         TCase{"181", 180}, TCase{"-5", 180}, TCase{"+5", 180}, TCase{" 5", 180},
                         TCase{"5 ", 180}, TCase{"5s", 180}, TCase{"4.5", 180}, TCase{"", 180},
                         TCase{"99999999999999999999", 180}}) {
    SCOPED_TRACE(c.setting);
    form->setGuardianWindow("180");
    form->setGuardianWindow(c.setting);
    EXPECT_EQ(form->guardianWindowSec(), c.seconds);
  }
  form->setGuardianWindow("5");
  placeOwnFile(test::MakeElfImage({"1.2.3.4"}));
  placeGuardian(false);
  askRestartFromAJob();
  clock.advance(4s);
  tickUntil([] { return false; }, 50ms);
  EXPECT_FALSE(form->quitRequested());
  clock.advance(1s);
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_TRUE(form->restartsItself());
  EXPECT_EQ(countLines("No Kestrune Guardian could be kept running for 5 sec: Kestrune quits to "
                       "start " +
                       (dir / "Kestrune").string() + " again by itself."),
            1u);
}

// Started again in its process, any file at the agent's path would run in its place (a package's
// file of that name, a copy still being written): past the time it gives a guardian the agent
// quits to start its own file only when that is a whole executable of this machine carrying the
// running version, else its running image, and says which and why. Never does it wait for good.
TEST_F(DeafRun, PastItsTimeTheAgentStartsItsOwnFileWhenItIsThisAgentElseItsRunningImage) {
  const std::string sound = test::MakeElfImage({"1.2.3.4"});
  struct TCase {
    const char* name;
    std::string content;
    fs::perms perms;
    std::string reason;  // empty: its own file is started
    bool imageRunnable = true;
  };
  const std::string own = (dir / "Kestrune").string();
  const TCase cases[] = {
      {"another machine's", test::MakeElfImage({"1.2.3.4", EM_AARCH64}), fs::perms::owner_all,
       own + " is no whole executable of this machine"},
      {"another version", test::MakeElfImage({"9.9"}), fs::perms::owner_all,
       own + " carries the version \"9.9\", not the running 1.2.3.4"},
      {"cut short", sound.substr(0, sound.size() / 2), fs::perms::owner_all,
       own + " is no whole executable of this machine"},
      {"not runnable", sound, fs::perms::owner_read | fs::perms::owner_write,
       own + " may not be run by the agent's user"},
      {"this agent", sound, fs::perms::owner_all, ""},
      {"this agent, its running image not runnable", sound, fs::perms::owner_all, "", false},
  };
  const fs::path image = placeUnrunnableImage();
  placeGuardian(false);
  askRestartFromAJob();
  clock.advance(std::chrono::seconds(TfrmMainForm::kGuardianGiveUpSec - 1));
  tickUntil([] { return false; }, 20ms);
  ASSERT_FALSE(form->quitRequested());
  clock.advance(1s);
  const std::string decided =
      "No Kestrune Guardian could be kept running for 180 sec: Kestrune quits to start ";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    placeOwnFile(c.content, c.perms);
    form->setRunningImage(c.imageRunnable ? fs::path("/proc/self/exe") : image);
    // The user withdraws the quit of the case before: the restart is asked for again.
    if (closed) {
      closed = false;
      form->CancelQuitRequest();
    }
    EXPECT_TRUE(tickUntil([&] { return closed; }));
    EXPECT_TRUE(form->restartsItself());
    const auto lines = lineTexts();
    EXPECT_EQ(countStarting(decided), &c - cases + 1u);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        decided + (c.reason.empty() ? own + " again by itself."
                                                    : "its running image again by itself, since " +
                                                          c.reason + ".")),
              lines.end());
  }
}

// Past the time given to a guardian, with its own file unfit and its running image no longer
// runnable either (its mount became noexec), quitting would end the agent for good: it keeps
// running, the restart pending, says why and when it looks again, and looks again after pauses that
// double from that time up to an hour, until something can restart it.
TEST_F(DeafRun, WithNothingToStartTheAgentKeepsRunningAndLooksAgainLessOften) {
  const fs::path image = placeUnrunnableImage();
  const std::string own = (dir / "Kestrune").string();
  const auto held = [&](const std::string& version, int nextSec) {
    return countLines(
        "No Kestrune Guardian could be kept running for 180 sec, and Kestrune cannot start itself "
        "again: " +
        own + " carries the version \"" + version +
        "\", not the running 1.2.3.4, and its running image may not be run (Permission denied). "
        "It keeps running, the restart pending, and looks again in " +
        std::to_string(nextSec) + " sec, then after pauses that double up to 3600 sec.");
  };
  placeOwnFile(test::MakeElfImage({"9.0"}));
  askRestartFromAJob();  // no guardian beside the agent: it cannot be started
  clock.advance(std::chrono::seconds(TfrmMainForm::kGuardianGiveUpSec));
  tickUntil([] { return false; }, 50ms);
  EXPECT_FALSE(form->quitRequested());
  EXPECT_EQ(held("9.0", 180), 1u);
  // Each try finds a new reason (another version at the agent's path), said with the next pause.
  int pause = 180;
  for (const char* version : {"9.1", "9.2", "9.3", "9.4", "9.5", "9.6"}) {
    SCOPED_TRACE(version);
    placeOwnFile(test::MakeElfImage({version}));
    const int next = std::min(pause * 2, TfrmMainForm::kSelfRestartRetryMaxSec);
    clock.advance(std::chrono::seconds(pause - 1));
    tickUntil([] { return false; }, 20ms);
    EXPECT_EQ(held(version, next), 0u);
    clock.advance(1s);
    EXPECT_TRUE(tickUntil([&] { return held(version, next) == 1; }));
    pause = next;
  }
  EXPECT_EQ(pause, 3600);
  EXPECT_FALSE(form->quitRequested());

  // The running image runnable again: the next try quits to start it.
  fs::permissions(image, fs::perms::owner_all);
  clock.advance(std::chrono::seconds(pause - 1));
  tickUntil([] { return false; }, 20ms);
  EXPECT_FALSE(form->quitRequested());
  clock.advance(1s);
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_TRUE(form->restartsItself());
  EXPECT_EQ(countStarting("No Kestrune Guardian could be kept running for 180 sec: Kestrune quits "
                          "to start its running image again by itself, since "),
            1u);
}

// A restart that must not wait for good: a killed run that never ends keeps every job from
// starting, and neither a guardian (none can be started) nor the agent's own file (another version,
// a technician's copy) can restart the agent. Past the time it gives a guardian, the agent quits to
// start its running image, the killed run still alive.
TEST_F(DeafRun, AStuckKilledRunWithoutAGuardianAndAnOwnFileOfAnotherVersionRestartsTheAgent) {
  placeOwnFile(test::MakeElfImage({"9.9"}));
  startKilledAndStuck();
  // The restart is asked for at the tick that finds the grace over.
  tickUntil([] { return false; }, 50ms);
  ASSERT_EQ(countLines("The killed run of job \"Send Stats Job\" did not end after 60 sec. "
                       "Requesting agent restart."),
            1u);
  form->RequestJob(form->PrHoursToPwJob(), "User (manually)", 0);
  clock.advance(std::chrono::seconds(TfrmMainForm::kGuardianGiveUpSec - 1));
  tickUntil([] { return false; }, 50ms);
  EXPECT_FALSE(form->quitRequested());
  EXPECT_EQ(form->JobRunning(), nullptr);
  EXPECT_EQ(countStarting("The agent restart failed: Could not start the Kestrune Guardian."), 1u);

  clock.advance(1s);
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_TRUE(form->restartsItself());
  EXPECT_TRUE(form->hasLiveKilledRuns());
  EXPECT_EQ(countLines("No Kestrune Guardian could be kept running for 180 sec: Kestrune quits to "
                       "start its running image again by itself, since " +
                       (dir / "Kestrune").string() +
                       " carries the version \"9.9\", not the running 1.2.3.4."),
            1u);
  EXPECT_EQ(countLines("Agent restart requested."), 0u);
}

// A quit for a restart waits for the running job; just before the agent closes, the guardian is
// looked at again. A guardian gone meanwhile would leave the agent closed for a restart nobody
// makes: the quit is withdrawn and the restart tried again, until it can happen.
TEST_F(DeafRun, AQuitForARestartIsWithdrawnWhenTheGuardianIsGone) {
  placeOwnFile("agent executable");
  placeGuardian();
  start();
  form->RestartAgent("Test");
  ASSERT_TRUE(tickUntil([&] { return form->quitRequested(); }));
  processes.KillProgram(dir / "kestruneguard");
  ASSERT_TRUE(tickUntil([&] { return !GuardianIsUp(); }));
  letGo();
  ASSERT_TRUE(tickUntil([&] { return form->JobRunning() == nullptr && !form->quitRequested(); }));
  EXPECT_FALSE(closed);
  EXPECT_EQ(countLines("The Kestrune Guardian is gone: the quit for the agent restart is withdrawn "
                       "and the restart tried again."),
            1u);
  // The next try starts a guardian again, which stays up: the agent closes for it.
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_EQ(countLines("Agent restart requested."), 2u);
  EXPECT_FALSE(form->restartsItself());
}

// A quit to start the agent again in its process is never withdrawn for its own file: one that
// became unfit while the quit waited for the running job (a package installed a program of the
// agent's name) leaves the running image to start.
TEST_F(DeafRun, AQuitToStartItselfIsNotWithdrawnWhenItsOwnFileChanged) {
  placeOwnFile(test::MakeElfImage({"1.2.3.4"}));
  placeGuardian(false);
  start();
  form->RestartAgent("Test");
  clock.advance(std::chrono::seconds(TfrmMainForm::kGuardianGiveUpSec));
  ASSERT_TRUE(tickUntil([&] { return form->restartsItself(); }));
  EXPECT_TRUE(form->quitRequested());
  placeOwnFile(test::MakeElfImage({"9.9"}));
  letGo();
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_TRUE(form->restartsItself());
  EXPECT_EQ(countStarting("The Kestrune Guardian is gone"), 0u);
}

namespace {
// What is lost of what a quit to start the agent again would start, and when.
struct TLossCase {
  const char* name;
  bool ownFileLosesItsRight;
  bool imageLosesItsRight;
  bool atTheRunsEnd;  // else while the quit waits for the run
};
class QuitToStartItself : public DeafRun, public ::testing::WithParamInterface<TLossCase> {};
}  // namespace

// A quit to start the agent again in its process waits for the running job. Its own file and its
// running image may lose their exec right meanwhile (a mount remounted without exec): the exec
// would then fail and end the agent for good. While the quit waits, and once more just before the
// close, it is withdrawn only when neither can be started; the restart stays pending, says why
// once, and looks again after its pause. One of the two still fit, the quit stands.
TEST_P(QuitToStartItself, IsWithdrawnOnlyWhenNeitherItsFileNorItsImageCanBeStarted) {
  const TLossCase& c = GetParam();
  const std::string own = (dir / "Kestrune").string();
  placeOwnFile(test::MakeElfImage({"1.2.3.4"}));
  const fs::path image = placeUnrunnableImage();
  fs::permissions(image, fs::perms::owner_all);
  start();
  form->RestartAgent("Test");  // no guardian beside the agent: it cannot be started
  clock.advance(std::chrono::seconds(TfrmMainForm::kGuardianGiveUpSec));
  ASSERT_TRUE(tickUntil([&] { return form->restartsItself(); }));
  ASSERT_TRUE(form->quitRequested());
  const auto lose = [&] {
    if (c.ownFileLosesItsRight)
      fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write);
    if (c.imageLosesItsRight)
      fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
  };
  const bool withdrawn = c.ownFileLosesItsRight && c.imageLosesItsRight;
  if (!c.atTheRunsEnd) {
    lose();
    tickUntil([] { return false; }, 100ms);
    EXPECT_EQ(form->quitRequested(), !withdrawn);
    EXPECT_EQ(form->JobRunning(), stats) << "the run goes on";
  }
  if (c.atTheRunsEnd) lose();
  letGo();
  ASSERT_TRUE(tickUntil([&] { return !form->JobRunning() && (closed || !form->quitRequested()); }));
  tickUntil([] { return false; }, 50ms);
  EXPECT_EQ(closed, !withdrawn);
  EXPECT_EQ(form->restartsItself(), !withdrawn);
  const std::string decided =
      "No Kestrune Guardian could be kept running for 180 sec: Kestrune quits to start ";
  const std::string withdrawal =
      "The quit to start Kestrune again is withdrawn, since it cannot start itself: " + own +
      " may not be run by the agent's user, and its running image may not be run (Permission "
      "denied). It keeps running, the restart pending, and looks again in 180 sec, then after "
      "pauses that double up to 3600 sec.";
  EXPECT_EQ(countLines(withdrawal), withdrawn ? 1u : 0u);
  if (!withdrawn) return;

  // The same reason at the next look is not said again; the file runnable again, the look after
  // the pause quits to start it.
  clock.advance(179s);
  tickUntil([] { return false; }, 50ms);
  EXPECT_FALSE(form->quitRequested());
  clock.advance(1s);
  tickUntil([] { return false; }, 50ms);
  EXPECT_FALSE(form->quitRequested());
  EXPECT_EQ(countLines(withdrawal), 1u);
  EXPECT_EQ(countStarting("No Kestrune Guardian could be kept running for 180 sec, and Kestrune "
                          "cannot start itself again: "),
            0u);
  fs::permissions(own, fs::perms::owner_all);
  clock.advance(360s);
  EXPECT_TRUE(tickUntil([&] { return closed; }));
  EXPECT_TRUE(form->restartsItself());
  EXPECT_EQ(countLines(decided + own + " again by itself."), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    DeafRun, QuitToStartItself,
    ::testing::Values(TLossCase{"ownFileKeptImageLost", false, true, false},
                      TLossCase{"ownFileLostImageKept", true, false, false},
                      TLossCase{"bothLostWhileTheQuitWaits", true, true, false},
                      TLossCase{"bothLostAtTheRunsEnd", true, true, true},
                      TLossCase{"ownFileLostAtTheRunsEndImageKept", true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// While nothing else can restart the agent (no guardian stays up, its own file and its running
// image unfit), its own file is looked at after pauses that double up to an hour, but the
// guardian is looked for and started at most five minutes apart: one a technician repairs
// restarts the agent at its next two looks, not an hour later.
TEST_F(DeafRun, TheGuardianIsLookedForAtMostFiveMinutesApart) {
  placeUnrunnableImage();
  placeOwnFile(test::MakeElfImage({"9.0"}));
  askRestartFromAJob();  // no guardian beside the agent: it cannot be started
  clock.advance(std::chrono::seconds(TfrmMainForm::kGuardianGiveUpSec));
  tickUntil([] { return false; }, 50ms);
  ASSERT_EQ(countStarting("No Kestrune Guardian could be kept running for 180 sec, and Kestrune "
                          "cannot start itself again: "),
            1u);
  // Forty minutes on: the own file's pause has grown past half an hour.
  for (int sec = 0; sec < 2400; sec += 30) {
    clock.advance(30s);
    tickUntil([] { return false; }, 5ms);
  }
  EXPECT_FALSE(form->quitRequested());
  // The same reason is said once while it is tried every second, and once when the pauses start.
  EXPECT_EQ(countLines("The agent restart failed: Could not start the Kestrune Guardian. Win32 "
                       "error code: 2. It is tried again every second."),
            1u);
  EXPECT_EQ(countLines("The agent restart failed: Could not start the Kestrune Guardian. Win32 "
                       "error code: 2. It is tried again after pauses that double up to 300 sec."),
            1u);
  EXPECT_EQ(countStarting("The agent restart failed: "), 2u);
  placeGuardian();
  const auto guardianRuns = [&] {
    return processes.FindProcessIdByExeName(dir / "kestruneguard", geteuid()) != 0;
  };
  int startedAfter = -1, closedAfter = -1;
  for (int sec = 10; sec <= 700 && closedAfter < 0; sec += 10) {
    clock.advance(10s);
    tickUntil([&] { return closed; }, 20ms);
    if (startedAfter < 0 && guardianRuns()) startedAfter = sec;
    if (closed) closedAfter = sec;
  }
  EXPECT_GT(startedAfter, 0);
  EXPECT_LE(startedAfter, TfrmMainForm::kGuardianRetryMaxSec);
  EXPECT_GT(closedAfter, 0);
  EXPECT_LE(closedAfter, 2 * TfrmMainForm::kGuardianRetryMaxSec);
  EXPECT_EQ(countLines("Agent restart requested."), 1u);
  EXPECT_FALSE(form->restartsItself());
}

// At the exec the agent starts the very file it checked: opened once and checked through that
// descriptor, so a program renamed in over its file after the check never runs in its place. A
// file unfit there gives nothing to start (the agent then starts its running image), and a FIFO
// at the name is not waited on.
TEST_F(Scheduler, TheOwnFileStartedIsTheOneChecked) {
  const fs::path own = dir / "Kestrune";
  const auto place = [&](const fs::path& at, const std::string& content) {
    std::ofstream(at, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(at, fs::perms::owner_all);
  };
  place(own, test::MakeElfImage({"1.2.3.4"}));
  const TOwnFileForRestart checked(own, "1.2.3.4");
  EXPECT_EQ(checked.unfit(), "");
  ASSERT_GE(checked.fd(), 0);
  // A package renames a program of the agent's name in.
  place(dir / "other", test::MakeElfImage({"9.9"}));
  fs::rename(dir / "other", own);
  const fs::path opened = "/proc/self/fd/" + std::to_string(checked.fd());
  EXPECT_EQ(GetFileVersionString(opened), "1.2.3.4");
  const TOwnFileForRestart renamedIn(own, "1.2.3.4");
  EXPECT_EQ(renamedIn.fd(), -1);
  EXPECT_EQ(renamedIn.unfit(),
            own.string() + " carries the version \"9.9\", not the running 1.2.3.4");
  fs::remove(own);
  ASSERT_EQ(mkfifo(own.c_str(), 0600), 0);
  const TOwnFileForRestart fifo(own, "1.2.3.4");
  EXPECT_EQ(fifo.fd(), -1);
  EXPECT_EQ(fifo.unfit(), own.string() + " is no whole executable of this machine");
}

// A station that sleeps (suspend to RAM overnight) runs its jobs due "in N seconds" when it wakes,
// not the time it slept later: relative waits count the suspend. The stall check does not: no run
// is killed for the time the machine slept.
TEST_F(Scheduler, RelativeWaitsCountASuspendAndTheStallCheckDoesNot) {
  std::chrono::nanoseconds suspended{0};
  SetSuspendedTime([&] { return suspended; });
  struct TRealSuspend {
    ~TRealSuspend() { SetSuspendedTime(nullptr); }
  } realSuspend;
  form->KestruneIniJob()->ScheduleIn(std::chrono::hours(24 * 365));
  std::promise<void> release;
  TJob* stats = form->SendStatsJob();
  stats->setThreadFactory(
      [gate = release.get_future().share()] { return std::make_shared<GateThread>(gate); });
  form->RequestJob(stats, "User (manually)", 0);
  ASSERT_TRUE(tickUntil([&] { return countLines("working") == 1; }));
  TJob* pictures = form->UploadPicturesJob();
  form->RequestJob(pictures, "User (manually)", 300);
  // The machine sleeps two hours: the steady clock, which the test holds, stands still.
  suspended = 2h;
  form->timerSecTimer();
  EXPECT_EQ(form->JobRunning(), stats);
  EXPECT_EQ(std::count(form->JobQueue().begin(), form->JobQueue().end(), pictures), 1);
  EXPECT_EQ(countLines("Job \"Send Stats Job\" log timeout (600 sec) expired. Killing job "
                       "thread..."),
            0u);
  release.set_value();
}

// "In N seconds" and the day after a start are waits on the steady clock: a step of the wall clock
// (NTP at boot, the hour change, a clock fixed by hand) neither delays nor hurries them. The times
// of day the store sets (a check time, the nightly rebuild) follow the wall clock.
TEST_F(Scheduler, RelativeWaitsGoByTheSteadyClockAndTimesOfDayByTheWallClock) {
  struct TCase {
    const char* name;
    std::function<void(TJob*)> request;
    bool relative;
    std::chrono::milliseconds step, pass;
    bool due;
  };
  // The parameter download the start asks for has no part in this test.
  form->KestruneIniJob()->ScheduleIn(std::chrono::hours(24 * 365));
  const auto in300 = [&](TJob* job) { form->RequestJob(job, "User (manually)", 300); };
  const auto at1030 = [&](TJob* job) { ApplyCheckTime(job, "10:30:00"); };  // the clock: 10:00
  const TCase cases[] = {
      {"in 300 s, the clock set back an hour", in300, true, -1h, 301s, true},
      {"in 300 s, the clock set forward two hours", in300, true, 2h, 0s, false},
      {"in 300 s, the clock set back, not yet", in300, true, -1h, 299s, false},
      {"a check time, the clock set forward", at1030, false, 1h, 0s, true},
      {"a check time, not yet", at1030, false, 0s, 29min, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TJob* job = form->UploadPicturesJob();
    form->RemoveJobFromQueue(job);
    const auto start = ClockNow();
    c.request(job);
    clock.step(c.step);
    clock.advance(c.pass);
    form->timerSecTimer();
    const bool queued =
        std::find(form->JobQueue().begin(), form->JobQueue().end(), job) != form->JobQueue().end();
    EXPECT_EQ(queued, c.due);
    // The shown time follows the step, so the tiles tell the wait that is left.
    if (c.relative && !c.due) {
      const double left = 300.0 - std::chrono::duration<double>(c.pass).count();
      EXPECT_NEAR(job->SecondsToNextRun(), left, 0.01);
      EXPECT_NEAR((job->NextRunDateTime - Now()) * kSecsPerDay, left, 0.01);
    }
    form->RemoveJobFromQueue(job);
    // Back to the start of the case.
    clock.step(std::chrono::duration_cast<std::chrono::milliseconds>(start - ClockNow()));
  }
  // A started job is next due a day later by the steady clock.
  TJob* job = form->UploadPicturesJob();
  job->setThreadFactory([] { return std::make_shared<TNoWorkJobThread>(); });
  form->RequestJob(job, "User (manually)", 0);
  ASSERT_TRUE(tickUntil([&] { return job->SchedStatus == TJobSchedStatus::ssScheduled; }));
  clock.step(25h);
  form->timerSecTimer();
  EXPECT_TRUE(form->JobQueue().empty());
  EXPECT_NEAR(job->SecondsToNextRun(), 86400.0, 5.0);
}

TEST(JobThread, SleepForTellsAFullPauseFromAStop) {
  class Idle final : public TJobThread {
   protected:
    void Execute() override {}
  };
  auto thread = std::make_shared<Idle>();
  EXPECT_TRUE(thread->SleepFor(1ms));
  thread->RequestCancel();
  EXPECT_FALSE(thread->SleepFor(10s));
}

// The files the start writes only normalise what the agent runs with: a parameter file found
// unreadable (anything but a regular file: a FIFO would hold the start, a link loop end it) or
// without any parameter is kept byte for byte, and a write that fails is logged while the start
// goes on.
TEST(StartUp, UnusableParameterFileIsKeptAndFailedWritesDoNotStopTheStart) {
  test::FakeClock clock;
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> prepare;
    std::string error;  // the start of the error line under "Parameters"
    bool iniUnchanged;
  };
  const auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  };
  const std::string valid = "ftp_host=x\nQFCLID=C1\nCASH_ID=0101\n";
  const std::vector<Case> cases = {
      {"empty file", [&](const fs::path& d) { write(d / "Kestrune.ini", ""); },
       "The parameter file \"", true},
      {"NUL bytes left by a cut write",
       [&](const fs::path& d) { write(d / "Kestrune.ini", std::string(64, '\0')); },
       "The parameter file \"", true},
      {"unreadable", [](const fs::path& d) { fs::create_directory(d / "Kestrune.ini"); },
       "Cannot read the parameter file \"", true},
      {"FIFO", [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "Kestrune.ini").c_str(), 0600), 0); },
       "Cannot read the parameter file \"", true},
      {"link loop",
       [](const fs::path& d) {
         fs::create_symlink("loop.ini", d / "Kestrune.ini");
         fs::create_symlink("Kestrune.ini", d / "loop.ini");
       },
       "Cannot read the parameter file \"", true},
      {"write-back fails",
       [&](const fs::path& d) {
         write(d / "Kestrune.ini", valid);
         fs::create_directories(d / "Kestrune.ini.tmp" / "x");
       },
       "The parameter file could not be written back: ", true},
      {"identity file cannot be written",
       [&](const fs::path& d) {
         write(d / "Kestrune.ini", valid);
         fs::create_directories(d / "Kestrune.identity.tmp" / "x");
       },
       "The station's identity file could not be used: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir =
        fs::temp_directory_path() /
        ("kestrune_start_" + std::to_string(::getpid()) + "_" + std::to_string(&c - cases.data()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.prepare(dir);
    const fs::path ini = dir / "Kestrune.ini";
    const auto bytes = [&] {
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(ini, ec))) return std::string("(not a file)");
      std::ifstream in(ini, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();
    {
      TDayLogFile log((dir / "logs/").string(), "Kestrune");
      THeadlessMainThread main;
      TfrmMainForm form(main, dir / "Kestrune", log);
      ASSERT_NO_THROW(form.Start());
      bool logged = false;
      for (TLogNode n : form.LogTree().Find(form.ParamsNode())->children) {
        const TNodeInfo* info = form.LogTree().Find(n);
        logged = logged || (info->logType == ltError && info->msg.rfind(c.error, 0) == 0);
      }
      EXPECT_TRUE(logged);
      // The start went on to the jobs and their schedule.
      EXPECT_NEAR((form.KestruneIniJob()->NextRunDateTime - Now()) * kSecsPerDay, 5.0, 0.001);
      EXPECT_EQ(form.params().getValue("FTP_PORT"), "21");
    }
    if (c.iniUnchanged)
      EXPECT_EQ(bytes(), before);
    else
      EXPECT_EQ(bytes().rfind("FTP_HOST=x\n", 0), 0u) << bytes();
    fs::remove_all(dir);
  }
}

// The files that hold passwords and the folders of downloads and logs are the agent's account's
// alone after the start, however readable an earlier version or a copy left them; whatever else
// stands at their names is left alone.
TEST(StartUp, FilesWithPasswordsAndFoldersOfDownloadsAreTheAgentsAlone) {
  test::FakeClock clock;
  const fs::path dir =
      fs::temp_directory_path() / ("kestrune_private_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "LastIniDownload");
  fs::create_directories(dir / "LastDownload");
  fs::create_directories(dir / "logs");
  const auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  };
  write(dir / "Kestrune.ini", "TEST_MODE=Y\nQFCLID=C1\nCASH_ID=0101\nFTP_PWD=secret\n");
  write(dir / "Kestrune.identity", "QFCLID=C1\nCASH_ID=0101\n");
  write(dir / "LastIniDownload" / "Kestrune.ini", "FTP_PWD=secret\n");
  write(dir / "elsewhere.txt", "not the agent's to change\n");
  fs::create_symlink("elsewhere.txt", dir / "LastDownload" / "linked");
  const fs::perms open = fs::perms(0644), openFolder = fs::perms(0755);
  for (const char* f :
       {"Kestrune.ini", "Kestrune.identity", "LastIniDownload/Kestrune.ini", "elsewhere.txt"})
    fs::permissions(dir / f, open);
  for (const char* f : {"LastIniDownload", "LastDownload", "logs"})
    fs::permissions(dir / f, openFolder);
  {
    TDayLogFile log((dir / "logs/").string(), "Kestrune");
    THeadlessMainThread main;
    TfrmMainForm form(main, dir / "Kestrune", log);
    form.Start();
  }
  const auto mode = [&](const char* f) { return fs::symlink_status(dir / f).permissions(); };
  for (const char* f : {"Kestrune.ini", "Kestrune.identity", "LastIniDownload/Kestrune.ini"})
    EXPECT_EQ(mode(f), fs::perms(0600)) << f;
  for (const char* f : {"LastIniDownload", "LastDownload", "logs"})
    EXPECT_EQ(mode(f), fs::perms(0700)) << f;
  EXPECT_EQ(mode("elsewhere.txt"), open);
  for (const auto& entry : fs::directory_iterator(dir / "logs"))
    EXPECT_EQ(entry.symlink_status().permissions(), fs::perms(0600)) << entry.path();
  fs::remove_all(dir);
}

// Lines posted to the main thread without waiting and still queued when its loop ends (the tick
// closed the program meanwhile) are written before the log closes.
TEST(MainLoop, CallsQueuedAtTheEndStillRun) {
  const fs::path dir =
      fs::temp_directory_path() / ("kestrune_loop_end_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "Kestrune.ini") << "TEST_MODE=Y\nQFCLID=C1\nCASH_ID=0101\n";
  std::string fileName;
  {
    auto log = std::make_unique<TDayLogFile>((dir / "logs/").string(), "Kestrune");
    fileName = log->FileName();
    THeadlessMainThread main;
    TfrmMainForm form(main, dir / "Kestrune", *log);
    form.Start();
    std::thread other([&] {
      for (int i = 0; i < 3; ++i)
        main.post([&form, i] { form.Log("queued " + std::to_string(i)); });
      main.post([&] { main.Quit(); });
      main.post([&form] { form.Log("queued after the quit"); });
    });
    other.join();
    main.Run(1h, [] {});
  }
  std::ifstream in(fileName, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  for (const char* line : {"queued 0", "queued 1", "queued 2", "queued after the quit"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  fs::remove_all(dir);
}
