#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/system_mutex.hpp"
#include "platform_test_support.hpp"

namespace kestrune::test {
namespace {

struct TRunResult {
  int ExitCode = -1;
  std::string Stderr;
};

TRunResult runCapturingStderr(const std::string& program, const std::string& arguments = "") {
  TRunResult result;
  FILE* pipe = popen(("'" + program + "' " + arguments + " 2>&1 >/dev/null").c_str(), "r");
  if (!pipe) return result;
  char buf[512];
  while (const size_t n = fread(buf, 1, sizeof(buf), pipe)) result.Stderr.append(buf, n);
  const int status = pclose(pipe);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

/// The built agent at `agent`: a second name for it, or a copy.
void placeAgent(const std::filesystem::path& agent) {
  std::error_code ec;
  std::filesystem::create_hard_link(KESTRUNE_PATH, agent, ec);
  if (ec) std::filesystem::copy_file(KESTRUNE_PATH, agent);
}

TEST(SystemMutex, OneHolderAtATimeAndFreedWithItsHolder) {
  TScratchFolder scratch;
  const auto lock = scratch / "Kestrune.lock";
  {
    TSystemMutex first(lock);
    ASSERT_TRUE(first.Acquired());
    EXPECT_FALSE(TSystemMutex(lock).Acquired());
  }
  EXPECT_TRUE(TSystemMutex(lock).Acquired());
  EXPECT_EQ(std::filesystem::status(lock).permissions(), std::filesystem::perms(0600));
}

// Whatever another user left at the lock's name (a link to a file of the agent, a file readable by
// others) is not taken for the lock, and never changed through.
TEST(SystemMutex, PlantedLockFilesAreReplaced) {
  TScratchFolder scratch;
  const auto lock = scratch / "Kestrune.lock", target = scratch / "Kestrune.ini";
  std::ofstream(target) << "FTP_PWD=secret\n";
  std::filesystem::permissions(target, std::filesystem::perms(0600));
  std::filesystem::create_symlink(target, lock);
  {
    TSystemMutex mutex(lock);
    EXPECT_TRUE(mutex.Acquired());
    EXPECT_FALSE(std::filesystem::is_symlink(lock));
  }
  EXPECT_EQ(ReadFile(target), "FTP_PWD=secret\n");
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0600));
}

TEST_F(TStationFixture, StartedProgramsDoNotInheritTheMutex) {
  const auto lock = Scratch / "inherit.lock";
  auto holder = std::make_unique<TSystemMutex>(lock);
  ASSERT_TRUE(holder->Acquired());
  StartFake(UniqueProgramName("m"));
  holder.reset();
  EXPECT_TRUE(TSystemMutex(lock).Acquired());
}

// One lock for the machine, in the station's run folder beside the bus; the guardian's one per
// agent path beside it.
TEST(SystemMutex, LocksLieInTheStationsRunFolder) {
  EXPECT_EQ(AgentLockFile("/run/kestrune/bus"), "/run/kestrune/Kestrune.lock");
  EXPECT_EQ(AgentLockFile("/tmp/station/bus/"), "/tmp/station/Kestrune.lock");
  const auto guardian = GuardianLockFile("/opt/a/Kestrune", "/run/kestrune/bus");
  EXPECT_EQ(guardian.parent_path(), "/run/kestrune");
  EXPECT_EQ(guardian, GuardianLockFile("/opt/a/./Kestrune", "/run/kestrune/bus"));
  EXPECT_NE(guardian, GuardianLockFile("/opt/b/Kestrune", "/run/kestrune/bus"));
  EXPECT_NE(guardian, AgentLockFile("/run/kestrune/bus"));
  // Tests move it with the bus.
  const char* bus = std::getenv("KESTRUNE_BUS_DIR");
  const std::optional<std::string> kept = bus ? std::optional<std::string>(bus) : std::nullopt;
  setenv("KESTRUNE_BUS_DIR", "/tmp/station/bus", 1);
  EXPECT_EQ(AgentLockFile(), "/tmp/station/Kestrune.lock");
  unsetenv("KESTRUNE_BUS_DIR");
  EXPECT_EQ(AgentLockFile(), "/run/kestrune/Kestrune.lock");
  if (kept) setenv("KESTRUNE_BUS_DIR", kept->c_str(), 1);
}

TEST(SystemMutex, SecondAgentRefusesToStart) {
  // This test holds the lock of an agent of its own in place of a first agent.
  TScratchFolder scratch;
  setenv("KESTRUNE_BUS_DIR", (scratch / "bus").c_str(), 1);
  const auto agent = scratch / "Kestrune";
  placeAgent(agent);
  TSystemMutex first(AgentLockFile());
  ASSERT_TRUE(first.Acquired());
  const auto run = runCapturingStderr(agent.string());
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_EQ(run.Stderr, std::string(kAgentAlreadyRunningText) + "\n");
}

// A run folder that does not exist is said as such, by the lock and by an agent started there:
// no other agent runs.
TEST(SystemMutex, AMissingRunFolderIsSaidAsSuch) {
  TScratchFolder scratch;
  const auto folder = scratch / "run";
  const std::string text = "The station's run folder " + folder.string() +
                           " does not exist: the single-instance lock " +
                           (folder / "Kestrune.lock").string() + " cannot be taken.";
  TSystemMutex mutex(folder / "Kestrune.lock");
  EXPECT_FALSE(mutex.Acquired());
  EXPECT_EQ(mutex.MissingFolderText(), text);
  EXPECT_EQ(TSystemMutex(scratch / "Kestrune.lock").MissingFolderText(), "");

  const char* bus = std::getenv("KESTRUNE_BUS_DIR");
  const std::optional<std::string> kept = bus ? std::optional<std::string>(bus) : std::nullopt;
  setenv("KESTRUNE_BUS_DIR", (folder / "bus").c_str(), 1);
  const auto agent = scratch / "Kestrune";
  placeAgent(agent);
  const auto run = runCapturingStderr(agent.string(), "--headless");
  if (kept) setenv("KESTRUNE_BUS_DIR", kept->c_str(), 1);
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_EQ(run.Stderr, text + "\n");

  const auto guardian =
      runCapturingStderr(KESTRUNEGUARD_PATH, "--bus '" + (folder / "bus").string() + "' --agent '" +
                                                 agent.string() + "'");
  EXPECT_NE(guardian.ExitCode, 0);
  EXPECT_EQ(guardian.Stderr.rfind("The station's run folder " + folder.string() +
                                      " does not exist: the single-instance lock ",
                                  0),
            0u)
      << guardian.Stderr;
}

// The agent started once as root leaves its lock file in the run folder of the agent's account:
// the file is given to that account, which can take the lock afterwards. A second link of another
// file of root's at the lock's name is never given away.
TEST(SystemMutex, ALockFileRootMakesIsGivenToTheRunFoldersAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes files of root";
  constexpr uid_t kAccount = 65534;
  constexpr gid_t kGroup = 65534;
  TScratchFolder scratch;
  const auto folder = scratch / "run";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(chown(scratch.path().c_str(), 0, 0), 0);
  std::filesystem::permissions(scratch.path(), std::filesystem::perms(0755));
  ASSERT_EQ(chown(folder.c_str(), kAccount, kGroup), 0);
  const auto lock = folder / "Kestrune.lock";
  // Whether the account, in a process of its own, can take the lock now.
  const auto accountTakes = [&] {
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(kGroup) != 0 || setuid(kAccount) != 0) _exit(2);
      _exit(TSystemMutex(lock).Acquired() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  struct stat st {};
  for (const bool leftBefore : {false, true}) {
    SCOPED_TRACE(leftBefore ? "left by an earlier run" : "made by this run");
    std::filesystem::remove(lock);
    if (leftBefore) {
      std::ofstream(lock) << "";
      ASSERT_EQ(chown(lock.c_str(), 0, 0), 0);
    }
    {
      TSystemMutex root(lock);
      ASSERT_TRUE(root.Acquired());
      ASSERT_EQ(stat(lock.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kAccount);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_FALSE(accountTakes()) << "held by root";
    }
    EXPECT_TRUE(accountTakes());
  }

  const auto secret = scratch / "secret";
  std::ofstream(secret) << "root's";
  std::filesystem::permissions(secret, std::filesystem::perms(0600));
  std::filesystem::remove(lock);
  std::filesystem::create_hard_link(secret, lock);
  { TSystemMutex root(lock); }
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadFile(secret), "root's");
}

// One agent for the machine: a copy started from another folder, beside a running agent, refuses
// with the text and leaves the first running.
TEST_F(TStationFixture, ASecondAgentFromAnotherFolderRefuses) {
  for (const char* folder : {"first", "second"}) {
    std::filesystem::create_directories(Scratch / folder);
    placeAgent(Scratch / folder / "Kestrune");
    std::ofstream(Scratch / folder / "Kestrune.ini") << "TEST_MODE=Y\n";
  }
  Started("first/Kestrune");
  const auto first = Processes.LaunchProgram(Scratch / "first" / "Kestrune", {"--headless"});
  ASSERT_TRUE(first.Started());
  const auto logged = [&](const std::string& text) {
    std::error_code e;
    for (const auto& f : std::filesystem::directory_iterator(Scratch / "first" / "logs", e))
      if (ReadFile(f.path()).find(text) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(
      WaitUntil([&] { return logged("Kestrune started (version"); }, std::chrono::seconds(60)));

  const auto second = runCapturingStderr((Scratch / "second" / "Kestrune").string(), "--headless");
  EXPECT_NE(second.ExitCode, 0);
  EXPECT_EQ(second.Stderr, std::string(kAgentAlreadyRunningText) + "\n");
  EXPECT_EQ(Processes.FindProcessIdByExeName(Scratch / "first" / "Kestrune"), first.Pid);
  Processes.RequestClose(Scratch / "first" / "Kestrune");
  EXPECT_TRUE(
      WaitUntil([&] { return !Processes.IsProgramRunning(Scratch / "first" / "Kestrune"); }));
}

// Any user can bind an abstract socket name; the agent's lock is not one, so a program holding
// the name the single instance once used does not keep the agent from starting. The decoy and the
// agent run in a network namespace of their own, where abstract names live, so no other agent on
// this machine meets the decoy.
TEST_F(TStationFixture, ADecoyHoldingTheOldInstanceNameDoesNotStopTheAgent) {
  const std::string oldName = "Global\\C6708349-F15D-4F0C-9ECA-3282E53E50B4";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, oldName.data(), oldName.size());
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + oldName.size());
  const auto agent = Scratch / "Kestrune";
  placeAgent(agent);
  std::ofstream(Scratch / "Kestrune.ini") << "TEST_MODE=Y\n";
  Started("Kestrune");
  std::string path = agent.string(), headless = "--headless";
  char* argv[] = {path.data(), headless.data(), nullptr};

  constexpr int kNoNamespace = 77, kNoDecoy = 78;
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    const int decoy = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (decoy < 0 || bind(decoy, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0)
      _exit(kNoDecoy);
    const pid_t agentPid = fork();
    if (agentPid == 0) {
      execv(argv[0], argv);
      _exit(127);
    }
    int status = 0;
    waitpid(agentPid, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  bool ended = false;
  const auto logged = [&](const std::string& text) {
    std::error_code e;
    for (const auto& f : std::filesystem::directory_iterator(Scratch / "logs", e))
      if (ReadFile(f.path()).find(text) != std::string::npos) return true;
    return false;
  };
  WaitUntil(
      [&] {
        ended = ended || waitpid(child, &status, WNOHANG) == child;
        return ended || logged("Kestrune started (version");
      },
      std::chrono::seconds(60));
  if (ended && WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)
    GTEST_SKIP() << "no network namespace of its own can be made here";
  ASSERT_FALSE(ended) << "the agent ended, status " << status;
  EXPECT_TRUE(Processes.IsProgramRunning(agent));
  Processes.RequestClose(agent);
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kestrune::test
