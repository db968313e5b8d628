#include "common/system_utils.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(SystemUtils, WorkstationNameIsTheUpperCasedHostName) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  std::string expected = host;
  for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(GetWorkstationName(), expected);
}

TEST(SystemUtils, ExeFolderAndNameAreThoseOfTheRunningProgram) {
  EXPECT_EQ(GetExeName(), "system_utils_test");
  EXPECT_EQ(GetExeFolder().back(), '/');
  EXPECT_EQ(fs::path(GetExeFolder() + GetExeName()), fs::read_symlink("/proc/self/exe"));
}

TEST(SystemUtils, MainThreadIsTheOneThatStartedTheProgram) {
  EXPECT_TRUE(IsMainThread());
  bool other = true;
  std::thread([&] { other = IsMainThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(SystemUtils, OSErrorTexts) {
  EXPECT_EQ(OSErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(std::fopen("/nonexistent/kestrune", "r"), nullptr);
  EXPECT_EQ(LastOSErrorText(), "No such file or directory");
}

TEST(SystemUtils, FileSize) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("kestrune-size-{}", getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "f.bin") << std::string(1234, 'x');
  EXPECT_EQ(GetFileSizeBytes((dir / "f.bin").string()), 1234);
  EXPECT_EQ(GetFileSizeBytes((dir / "missing").string()), 0);
  EXPECT_EQ(GetFileSizeBytes(dir.string()), 0);
  fs::remove_all(dir);
}

// A child process under a 20-character name of its own, so no other process shares its key.
class ProcessLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() / fmt::format("kestrune-proc-{}", getpid());
    fs::create_directories(FDir);
    FName = fmt::format("ks{:08}_sleeper_x", getpid() % 100000000);
    ASSERT_EQ(FName.size(), 20u);
    const fs::path exe = FDir / FName;
    fs::copy_file("/bin/sleep", exe);
    std::string path = exe.string(), arg = "60";
    char* argv[] = {path.data(), arg.data(), nullptr};
    ASSERT_EQ(posix_spawn(&FPid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  void TearDown() override {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    fs::remove_all(FDir);
  }

  fs::path FDir;
  std::string FName;
  pid_t FPid = 0;
};

TEST_F(ProcessLookup, MatchesOnTheFirstFifteenCharactersWithoutCase) {
  const std::string key = FName.substr(0, 15);
  EXPECT_EQ(FindProcessIdByExeName(FName), FPid);
  EXPECT_EQ(FindProcessIdByExeName(key + "DIFFERENT"), FPid);
  std::string upper = FName;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(FindProcessIdByExeName(upper), FPid);
  EXPECT_EQ(FindProcessIdByExeName(key.substr(0, 14)), 0);
  EXPECT_EQ(FindProcessIdByExeName(""), 0);
}

TEST_F(ProcessLookup, AnEndedProcessNotYetReapedIsNotRunning) {
  ASSERT_EQ(kill(FPid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(FindProcessIdByExeName(FName), 0);
}

}  // namespace
}  // namespace kestrune
