// The display's connection breaks while a job waits in a call to the window that lets events in
// (a message for the station's user does): the job is let go before the agent's end waits for it,
// so it reaches its cancel point instead of being cut when that wait runs out.
#include <gtest/gtest.h>

#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "common/log_file.hpp"
#include "console/console.hpp"
#include "serve_events.hpp"

using namespace kestrune;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Calls the window, where the display's report comes; then says so and waits for the test.
class WaitingInTheWindow final : public TJobThread {
 public:
  WaitingInTheWindow(std::atomic<bool>& returned, std::shared_future<void> gate)
      : FReturned(returned), FGate(std::move(gate)) {}

 protected:
  void Execute() override {
    Publish([] { qWarning("The X11 connection broke (error 1). Did the X11 server die?"); });
    FReturned = true;
    FGate.wait();
  }

 private:
  std::atomic<bool>& FReturned;
  std::shared_future<void> FGate;
};

}  // namespace

TEST(DisplayLoss, AJobWaitingInACallToTheWindowIsLetGoFirst) {
  const fs::path dir =
      fs::temp_directory_path() / ("kestrune_display_lost_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "Kestrune.ini") << "TEST_MODE=Y\nQFCLID=C1\nCASH_ID=0101\n";
  static int argc = 1;
  static char name[] = "display_lost_test";
  static char* argv[] = {name, nullptr};
  TConsole console(argc, argv, "offscreen");
  TDayLogFile log((dir / "logs/").string(), "Kestrune");
  {
    TfrmMainForm form(console.mainThread(), dir / "Kestrune", log);
    form.Start();
    std::atomic<bool> returned{false};
    bool lost = false, letGo = false;
    std::promise<void> release;
    TJob* job = form.SendStatsJob();
    job->setThreadFactory([&, gate = release.get_future().share()] {
      return std::make_shared<WaitingInTheWindow>(returned, gate);
    });
    // As the agent's own handler does, the main thread's calls are served while the job ends; a
    // job still held in its call would return only after this handler.
    console.setDisplayLostHandler([&](const std::string&) {
      lost = true;
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!returned && std::chrono::steady_clock::now() < end) {
        console.RunPostedCalls();
        std::this_thread::sleep_for(5ms);
      }
      letGo = returned;
    });
    form.RequestJob(job, "User (manually)", 0);
    form.timerSecTimer();
    ASSERT_EQ(form.JobRunning(), job);
    EXPECT_TRUE(test::ServeEventsUntil([&] { return lost; }));
    EXPECT_TRUE(letGo);
    release.set_value();
    EXPECT_TRUE(test::ServeEventsUntil([&] { return form.JobRunning() == nullptr; }));
  }
  fs::remove_all(dir);
}
