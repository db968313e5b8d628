// End to end on the headless loop: the test job is killed by the stall check. Its pauses move the
// program's clock, and each lets one tick of the scheduler pass, as a real pause of that length
// would.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "common/log_file.hpp"
#include "support/fake_clock.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {
class RecordingStatusWriter final : public IAgentStatusWriter {
 public:
  void PostAgentStatusInPW(TJobThread&, const std::string& id, TDateTime, const std::string&,
                           const std::string&, const std::string&) override {
    rows.push_back(id);
  }
  std::vector<std::string> rows;
};
}  // namespace

TEST(UnitTestJob, IsKilledByTheStallCheckAndWritesNothingMore) {
  test::FakeClock clock;
  const fs::path dir = fs::temp_directory_path() / ("kestrune_e2e_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "Kestrune.ini") << "TEST_MODE=Y\n";
  RecordingStatusWriter status;
  std::string logFileName;
  {
    TDayLogFile log((dir / "logs/").string(), "Kestrune");
    logFileName = log.FileName();
    THeadlessMainThread main;
    TfrmMainForm form(main, dir / "Kestrune", log);
    form.setStatusWriter(&status);
    std::atomic<int> ticks{0};
    form.JobPause = [&](std::chrono::milliseconds d) {
      clock.advance(d);
      for (const int seen = ticks; ticks == seen;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    form.Start();
    // The parameter download the start asks for 5 seconds later has no part in this test.
    form.KestruneIniJob()->ScheduleAt(Now() + 1.0);
    form.RequestJob(form.UnitTestJob(), "User (manually)", 0);
    bool killed = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Until the abandoned run has woken and tried to log its end.
    while (!(killed && !form.hasLiveKilledRuns()) && std::chrono::steady_clock::now() < limit) {
      main.ProcessPending();
      form.timerSecTimer();
      ++ticks;
      killed = killed || form.UnitTestJob()->SchedStatus == TJobSchedStatus::ssScheduled;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    main.ProcessPending();
    EXPECT_TRUE(killed);
    // The kill's stop request ended the abandoned run after its pause.
    EXPECT_FALSE(form.hasLiveKilledRuns());
  }
  std::ifstream in(logFileName);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto indexOf = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(indexOf("Starting job \"Unit Test Job\""), 0);
  int previous = indexOf("Job \"Unit Test Job\" thread started.");
  ASSERT_GE(previous, 0);
  for (int step = 1; step <= 5; ++step) {
    int at = indexOf("Executing step " + std::to_string(step) + " / 8...");
    EXPECT_GT(at, previous) << step;
    previous = at;
  }
  const int expired =
      indexOf("Job \"Unit Test Job\" log timeout (10 sec) expired. Killing job thread...");
  const int killed = indexOf("Job \"Unit Test Job\" killed. Resuming normal operations.");
  EXPECT_GT(expired, previous);
  EXPECT_GT(killed, expired);
  EXPECT_NE(lines[expired].find("[ERR]"), std::string::npos);
  EXPECT_EQ(indexOf("Executing step 6 / 8..."), -1);
  EXPECT_EQ(indexOf("Job \"Unit Test Job\" thread terminated."), -1);
  EXPECT_EQ(indexOf("Job \"Unit Test Job\" cancelled."), -1);
  EXPECT_EQ(std::count(status.rows.begin(), status.rows.end(), "Unit Test Job"), 0);
  if (!HasFailure()) fs::remove_all(dir);
}
