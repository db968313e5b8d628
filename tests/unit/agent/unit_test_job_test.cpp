// End to end on the headless loop with the real clock: the test job is killed by the stall check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "common/log_file.hpp"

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
    form.Start();
    form.RequestJob(form.UnitTestJob(), "User (manually)", 0);
    TDateTime killedAt;
    main.Run(std::chrono::milliseconds(1000), [&] {
      form.timerSecTimer();
      if (killedAt.Value == 0 && form.UnitTestJob()->SchedStatus == TJobSchedStatus::ssScheduled)
        killedAt = Now();
      // Give the abandoned run time to wake and try to log its end.
      if (killedAt.Value != 0 && Now() - killedAt > 4.0 / kSecsPerDay) main.Quit();
      if (Now() - form.UnitTestJob()->LastRunDateTime > 60.0 / kSecsPerDay) main.Quit();
    });
    // The kill's stop request woke the abandoned run from its pause, so it has ended by now.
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
