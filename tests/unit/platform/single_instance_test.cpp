#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include "platform/system_mutex.hpp"
#include "platform_test_support.hpp"

namespace kestrune::test {
namespace {

struct TRunResult {
  int ExitCode = -1;
  std::string Stderr;
};

TRunResult runCapturingStderr(const std::string& program) {
  TRunResult result;
  FILE* pipe = popen(("'" + program + "' 2>&1 >/dev/null").c_str(), "r");
  if (!pipe) return result;
  char buf[512];
  while (const size_t n = fread(buf, 1, sizeof(buf), pipe)) result.Stderr.append(buf, n);
  const int status = pclose(pipe);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(SystemMutex, OneHolderAtATimeAndFreedWithItsHolder) {
  const std::string name = "kestrune-test-" + std::to_string(getpid());
  {
    TSystemMutex first(name);
    ASSERT_TRUE(first.Acquired());
    EXPECT_FALSE(TSystemMutex(name).Acquired());
  }
  EXPECT_TRUE(TSystemMutex(name).Acquired());
}

TEST_F(TStationFixture, StartedProgramsDoNotInheritTheMutex) {
  const std::string name = "kestrune-inherit-" + std::to_string(getpid());
  auto holder = std::make_unique<TSystemMutex>(name);
  ASSERT_TRUE(holder->Acquired());
  StartFake(UniqueProgramName("m"));
  holder.reset();
  EXPECT_TRUE(TSystemMutex(name).Acquired());
}

TEST(SystemMutex, SecondAgentRefusesToStart) {
  // This test holds the agent's name in place of a first agent.
  TSystemMutex first(kAgentMutexName);
  if (!first.Acquired()) GTEST_SKIP() << "an agent runs on this machine";
  const auto run = runCapturingStderr(KESTRUNE_PATH);
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_EQ(run.Stderr, std::string(kAgentAlreadyRunningText) + "\n");
}

}  // namespace
}  // namespace kestrune::test
