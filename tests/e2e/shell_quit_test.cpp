// SIGTERM while a job waits on a server that never answers: the agent asks the job to cancel, the
// job ends at its cancel point, and the agent ends on its own, without waiting for the job's
// time-outs.
#include <sys/wait.h>

#include "shell_station.hpp"

namespace kestrune::test {
namespace {

using std::chrono::seconds;

using ShellQuit = TShellStation;

TEST_F(ShellQuit, SigtermDuringALongJobEndsTheAgentWithTheJobCancelled) {
  ASSERT_TRUE(Agent->Start());
  ASSERT_TRUE(WaitUntil([&] { return Agent->Logged(kIniDownloadLine); }, seconds(60)))
      << Agent->LogText();
  // Well below the job's own time-outs: only a cancel ends it this soon.
  const auto status = Agent->EndWithin(SIGTERM, seconds(60));
  ASSERT_TRUE(status.has_value()) << "the agent still runs\n" << Agent->LogText();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string job = std::string("\"") + kIniJobName + "\"";
  EXPECT_TRUE(
      Agent->Logged("Asking job " + job + " to terminate gracefully as quickly as possible..."));
  EXPECT_TRUE(Agent->Logged("Job " + job + " cancelled.")) << Agent->LogText();
  EXPECT_FALSE(Agent->Logged("log timeout"));
}

}  // namespace
}  // namespace kestrune::test
