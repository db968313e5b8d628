#include "platform/guardian.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>

#include "platform_test_support.hpp"
#include "support/fake_clock.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

bool isExecutable(const fs::path& p) { return access(p.c_str(), X_OK) == 0; }

/// The agent and its ".new" file (fakeprog copies that differ by their padding) in a station
/// folder.
class Guardian : public TStationFixture {
 protected:
  void SetUp() override {
    TStationFixture::SetUp();
    Agent = Scratch / AgentName;
    Started(AgentName);
    InstallFakeProgram(Agent);
    OldContent = ReadFile(Agent);
  }

  /// Writes the ".new" file whole under another name first, as the agent does.
  void dropNewExecutable(const std::string& content) {
    const fs::path tmp = Scratch / "download.dow";
    std::ofstream(tmp, std::ios::binary) << content;
    fs::rename(tmp, NewExecutablePath(Agent));
  }
  /// A case of a table starts again from the old agent, not running, and `content` as the new one.
  void startCase(const std::string& content) {
    Log.clear();
    Processes.KillProgram(Agent);
    InstallFakeProgram(Agent);
    fs::remove(BackupExecutablePath(Agent));
    fs::remove(FailedExecutablePath(Agent));
    dropNewExecutable(content);
  }
  std::string newAgentContent() {
    InstallFakeProgram(Scratch / "newagent", 4096);
    return ReadFile(Scratch / "newagent");
  }
  TGuardian makeGuardian(std::chrono::milliseconds settleTime = std::chrono::minutes(1),
                         std::vector<std::string> agentArgs = {}) {
    TGuardianSettings settings;
    settings.AgentPath = Agent;
    settings.AgentArgs = std::move(agentArgs);
    settings.PollInterval = std::chrono::milliseconds(50);
    settings.QuitTimeout = std::chrono::milliseconds(500);
    settings.SettleTime = settleTime;
    return TGuardian(settings, Processes, [this](const std::string& line) { Log += line + "\n"; });
  }

  const std::string AgentName = UniqueProgramName("g");
  fs::path Agent;
  std::string OldContent;
  std::string Log;
};

TEST_F(Guardian, ReplacesTheRunningAgentAndRestartsIt) {
  pid_t guardian = 0;
  {
    // The guardian runs with umask 077; the agents it starts get the one it was started with.
    const mode_t own = umask(027);
    const auto r = Processes.LaunchProgram(
        KESTRUNEGUARD_PATH, {"--agent", Agent.string(), "--bus", Bus().string(), "--poll-ms", "50",
                             "--", "--report-umask"});
    umask(own);
    ASSERT_TRUE(r.Started());
    guardian = r.Pid;
  }
  // The guardian starts an agent that does not run.
  ASSERT_TRUE(WaitUntil([&] { return FileHasLine(Report(), AgentName + " started"); }));
  EXPECT_TRUE(FileHasLine(Report(), AgentName + " umask 0027")) << ReadFile(Report());
  const pid_t first = Processes.FindProcessIdByExeName(Agent);
  ASSERT_NE(first, 0);

  const std::string newContent = newAgentContent();
  dropNewExecutable(newContent);
  ASSERT_TRUE(WaitUntil([&] {
    const pid_t now = Processes.FindProcessIdByExeName(Agent);
    return now != 0 && now != first && !fs::exists(NewExecutablePath(Agent));
  }));
  kill(guardian, SIGTERM);

  EXPECT_TRUE(FileHasLine(Report(), AgentName + " closing")) << "the agent was asked to quit";
  EXPECT_EQ(ReadFile(Agent), newContent);
  EXPECT_EQ(ReadFile(BackupExecutablePath(Agent)), OldContent);
  EXPECT_TRUE(isExecutable(Agent));
  // The running agent is the new file.
  struct stat running {
  }, file{};
  stat(("/proc/" + std::to_string(Processes.FindProcessIdByExeName(Agent)) + "/exe").c_str(),
       &running);
  stat(Agent.c_str(), &file);
  EXPECT_EQ(running.st_ino, file.st_ino);
  EXPECT_TRUE(WaitUntil([&] { return kill(guardian, 0) != 0; }));
}

TEST_F(Guardian, KillsAnAgentThatDoesNotQuit) {
  ASSERT_TRUE(Processes.LaunchProgram(Agent, {"--ignore-close"}).Started());
  ASSERT_TRUE(WaitUntil([&] { return FileHasLine(Report(), AgentName + " started"); }));
  const pid_t first = Processes.FindProcessIdByExeName(Agent);
  const std::string newContent = newAgentContent();
  dropNewExecutable(newContent);

  auto guardian = makeGuardian(std::chrono::minutes(1), {"--ignore-close"});
  ASSERT_TRUE(WaitUntil([&] {
    guardian.Check();
    return !fs::exists(NewExecutablePath(Agent));
  }));
  EXPECT_TRUE(FileHasLine(Report(), AgentName + " close ignored"));
  const pid_t second = Processes.FindProcessIdByExeName(Agent);
  EXPECT_NE(second, first);
  EXPECT_EQ(ReadFile(Agent), newContent);
  // Started with the arguments the guardian was given: a headless agent stays headless.
  EXPECT_EQ(ProcessArguments(second), std::vector<std::string>{"--ignore-close"});
}

// A program named like the agent elsewhere, with arguments of its own choosing, is not the agent:
// the guardian neither takes its arguments nor asks it to quit, and starts the real agent.
TEST_F(Guardian, ADecoyNamedLikeTheAgentIsNeitherAdoptedNorWaitedOn) {
  fs::create_directories(Scratch / "decoy");
  const fs::path decoy = Scratch / "decoy" / AgentName;
  InstallFakeProgram(decoy);
  Started("decoy/" + AgentName);
  const auto decoyRun = Processes.LaunchProgram(decoy, {"--name", "decoy", "--ignore-close"});
  ASSERT_TRUE(decoyRun.Started());
  ASSERT_TRUE(WaitUntil([&] { return FileHasLine(Report(), "decoy started"); }));

  const std::string newContent = newAgentContent();
  dropNewExecutable(newContent);
  auto guardian = makeGuardian(std::chrono::minutes(1), {"--name", "real"});
  ASSERT_TRUE(WaitUntil([&] {
    guardian.Check();
    return !fs::exists(NewExecutablePath(Agent)) && Processes.IsProgramRunning(Agent);
  })) << Log;
  EXPECT_EQ(Log.find("Asking the agent to quit"), std::string::npos) << Log;
  EXPECT_EQ(ReadFile(Agent), newContent);
  EXPECT_EQ(ProcessArguments(Processes.FindProcessIdByExeName(Agent)),
            (std::vector<std::string>{"--name", "real"}));
  EXPECT_TRUE(WaitUntil([&] { return FileHasLine(Report(), "real started"); }));
  EXPECT_FALSE(FileHasLine(Report(), "decoy close ignored"));
  EXPECT_EQ(Processes.FindProcessIdByExeName(decoy), decoyRun.Pid);

  // A dead agent is started again while the decoy runs on.
  Processes.KillProgram(Agent);
  ASSERT_TRUE(WaitUntil([&] {
    guardian.Check();
    return Processes.IsProgramRunning(Agent);
  }));
  EXPECT_EQ(Processes.FindProcessIdByExeName(decoy), decoyRun.Pid);
}

TEST_F(Guardian, NewExecutableThatCannotStartIsRolledBack) {
  dropNewExecutable("not a program\n");
  auto guardian = makeGuardian();
  ASSERT_TRUE(WaitUntil([&] {
    guardian.Check();
    return Processes.IsProgramRunning(Agent);
  }));
  EXPECT_EQ(ReadFile(Agent), OldContent);
  EXPECT_EQ(ReadFile(FailedExecutablePath(Agent)), "not a program\n");
  EXPECT_NE(Log.find("putting the previous one back"), std::string::npos) << Log;
}

// A new agent that starts and ends at once (a missing library, a crash at start, a main loop that
// quits in order at every start) gives way to the previous one; one that stays up past the settle
// time is kept.
TEST_F(Guardian, NewAgentIsKeptOnlyOnceItHasStayedUp) {
  struct TCase {
    const char* name;
    std::string content;
    std::chrono::milliseconds settle;
    bool kept;
    bool startedAgain;  // its first end was an orderly quit
  };
  const TCase cases[] = {
      {"ends at once", ReadFile("/bin/false"), std::chrono::minutes(1), false, false},
      {"exits 0 at once", ReadFile("/bin/true"), std::chrono::minutes(1), false, true},
      {"stays up", newAgentContent(), std::chrono::milliseconds(200), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startCase(c.content);
    auto guardian = makeGuardian(c.settle);
    ASSERT_TRUE(WaitUntil([&] {
      guardian.Check();
      return Log.find("putting the previous one back") != std::string::npos ||
             Log.find("stayed up") != std::string::npos;
    })) << Log;
    EXPECT_EQ(Log.find("stayed up") != std::string::npos, c.kept) << Log;
    EXPECT_EQ(Log.find("it is started again, still settling") != std::string::npos, c.startedAgain)
        << Log;
    EXPECT_EQ(ReadFile(Agent), c.kept ? c.content : OldContent);
    EXPECT_EQ(fs::exists(FailedExecutablePath(Agent)), !c.kept);
    if (!c.kept) {
      EXPECT_EQ(ReadFile(FailedExecutablePath(Agent)), c.content);
    }
    // The agent that is kept runs; the next look starts the previous one after a roll-back.
    ASSERT_TRUE(WaitUntil([&] {
      guardian.Check();
      return Processes.IsProgramRunning(Agent);
    }));
    EXPECT_TRUE(isExecutable(Agent));
  }
}

// A new agent that leaves a copy of itself as ".new" (a restart asked in its first minute) and
// then dies stays rolled back: the guardian drops a ".new" that is the executable it took back.
TEST_F(Guardian, ADyingAgentsOwnCopyDoesNotUndoItsRollBack) {
  const std::string dying = ReadFile("/bin/false");
  dropNewExecutable(dying);
  auto guardian = makeGuardian();
  ASSERT_TRUE(WaitUntil([&] {
    guardian.Check();
    return !fs::exists(NewExecutablePath(Agent));
  }));
  dropNewExecutable(dying);
  ASSERT_TRUE(WaitUntil([&] {
    guardian.Check();
    return Log.find("is the one taken back last") != std::string::npos &&
           Processes.IsProgramRunning(Agent);
  })) << Log;
  EXPECT_EQ(ReadFile(Agent), OldContent);
  EXPECT_FALSE(fs::exists(NewExecutablePath(Agent)));
  EXPECT_EQ(ReadFile(FailedExecutablePath(Agent)), dying);
  EXPECT_EQ(Log.find("New agent executable found"), Log.rfind("New agent executable found"))
      << "the copy was put in place again\n"
      << Log;
}

// An agent started from a new executable that quits in order within its settle time is watched
// on: a stop asked in its first minute, or a restart it asks for (it leaves a copy of itself, put
// in place without touching "<agent>.bak"), is sound, and each later start settles in turn, for a
// whole settle time of its own. One that ends otherwise, even after a restart, or asks for a
// restart at every start, gives way to the version that ran before it. The settle time passes on
// the test's clock alone, so a loaded machine moves no start past it.
TEST_F(Guardian, ANewAgentThatQuitsInOrderIsWatchedOnAtEachStart) {
  FakeClock clock;
  enum class TEnd { Quit, Restart, Crash };
  struct TCase {
    const char* name;
    std::vector<TEnd> ends;  // one for each start of the new agent
    std::string rollBack;    // the reason logged; empty when the new agent is kept
    std::chrono::milliseconds settle = std::chrono::minutes(1);
    std::chrono::milliseconds upFor{0};  // how long each start runs before it ends
  };
  const std::vector<TEnd> alwaysRestarts(TGuardian::kMaxRestartsWhileSettling + 1, TEnd::Restart);
  const TCase cases[] = {
      {"quits when asked, then asks for a restart", {TEnd::Quit, TEnd::Restart}, ""},
      {"is killed", {TEnd::Crash}, "by signal 9"},
      {"asks for a restart, then crashes", {TEnd::Restart, TEnd::Crash}, "by signal 9"},
      {"asks for a restart at every start", alwaysRestarts,
       "for a restart, more than 3 times within its settle time"},
      // Most of a settle time passes before each end: the start after the quit is watched for a
      // settle time of its own, not what was left of the first one.
      {"quits late, then crashes late",
       {TEnd::Quit, TEnd::Crash},
       "by signal 9",
       std::chrono::seconds(3),
       std::chrono::seconds(2)},
  };
  const auto started = [&] {
    std::istringstream lines(ReadFile(Report()));
    int n = 0;
    for (std::string l; std::getline(lines, l);) n += l == AgentName + " started";
    return n;
  };
  const auto spawned = [&] {
    int n = 0;
    for (size_t at = Log.find("Agent started: "); at != std::string::npos;
         at = Log.find("Agent started: ", at + 1))
      ++n;
    return n;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string newContent = newAgentContent();
    startCase(newContent);
    auto guardian = makeGuardian(c.settle);
    const int before = started();
    for (int i = 0; i < static_cast<int>(c.ends.size()); ++i) {
      // Its start as the guardian made it, then as the program tells it once it listens.
      ASSERT_TRUE(WaitUntil([&] {
        guardian.Check();
        return spawned() == i + 1;
      })) << Log;
      if (c.upFor.count() > 0) {
        clock.advance(c.upFor);
        guardian.Check();
        ASSERT_EQ(Log.find("stayed up"), std::string::npos) << "start " << i + 1 << "\n" << Log;
      }
      ASSERT_TRUE(WaitUntil([&] { return started() == before + i + 1; }));
      if (c.ends[i] == TEnd::Crash) {
        Processes.KillProgram(Agent);
        continue;
      }
      if (c.ends[i] == TEnd::Restart) dropNewExecutable(newContent);
      Processes.RequestClose(Agent);
    }
    const bool kept = c.rollBack.empty();
    ASSERT_TRUE(WaitUntil([&] {
      guardian.Check();
      return Log.find("putting the previous one back") != std::string::npos ||
             (kept && started() == before + static_cast<int>(c.ends.size()) + 1);
    })) << Log;
    EXPECT_EQ(Log.find("putting the previous one back") == std::string::npos, kept) << Log;
    if (!kept) {
      EXPECT_NE(Log.find(c.rollBack), std::string::npos) << Log;
    }
    EXPECT_TRUE(ReadFile(Agent) == (kept ? newContent : OldContent));
    if (kept) {
      EXPECT_TRUE(ReadFile(BackupExecutablePath(Agent)) == OldContent);
      EXPECT_FALSE(fs::exists(FailedExecutablePath(Agent)));
    } else {
      EXPECT_TRUE(ReadFile(FailedExecutablePath(Agent)) == newContent);
    }
    // The agent runs: the new one, or the previous one after the roll-back, the copy the new one
    // left of itself dropped.
    ASSERT_TRUE(WaitUntil([&] {
      guardian.Check();
      return Processes.IsProgramRunning(Agent) && !fs::exists(NewExecutablePath(Agent));
    })) << Log;
    EXPECT_TRUE(ReadFile(Agent) == (kept ? newContent : OldContent));
  }
}

// Once the agent taken back last is the one that runs again, its restart copies hold the bytes of
// "<agent>.failed": only the copy present at the roll-back is dropped, a later one is put in place.
TEST_F(Guardian, ALaterCopyEqualToTheFailedAgentIsPutInPlace) {
  fs::copy_file(Agent, FailedExecutablePath(Agent));
  auto guardian = makeGuardian(std::chrono::milliseconds(200));
  ASSERT_TRUE(WaitUntil([&] {
    guardian.Check();
    return Processes.IsProgramRunning(Agent);
  }));
  const pid_t first = Processes.FindProcessIdByExeName(Agent);
  dropNewExecutable(OldContent);
  ASSERT_TRUE(WaitUntil([&] {
    guardian.Check();
    const pid_t now = Processes.FindProcessIdByExeName(Agent);
    return !fs::exists(NewExecutablePath(Agent)) && now != 0 && now != first;
  })) << Log;
  EXPECT_NE(Log.find("New agent executable found"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("is the one taken back last"), std::string::npos) << Log;
  EXPECT_EQ(ReadFile(Agent), OldContent);
}

// The files are never run: small ones stand for the executables.
TEST(GuardianReplacement, InterruptedReplacementLeavesAWholeExecutable) {
  TScratchFolder scratch;
  const fs::path Agent = scratch / "Kestrune";
  const auto dropNewExecutable = [&](const std::string& content) {
    std::ofstream(scratch / "download.dow", std::ios::binary) << content;
    fs::rename(scratch / "download.dow", NewExecutablePath(Agent));
  };
  const std::string oldContent = "old agent\n", newContent = "new agent\n";
  for (int failAfter = 1; failAfter <= 3; ++failAfter) {
    std::ofstream(Agent, std::ios::binary | std::ios::trunc) << oldContent;
    fs::permissions(Agent, fs::perms(0755));
    dropNewExecutable(newContent);
    EXPECT_THROW(ReplaceAgentExecutable(Agent, true,
                                        [&](int step) {
                                          if (step == failAfter)
                                            throw std::runtime_error("power cut");
                                        }),
                 std::runtime_error);
    const std::string now = ReadFile(Agent);
    EXPECT_TRUE(now == oldContent || now == newContent) << "step " << failAfter;
    EXPECT_TRUE(isExecutable(Agent)) << "step " << failAfter;

    // The next look finishes the work when the ".new" file is still there.
    if (fs::exists(NewExecutablePath(Agent))) ReplaceAgentExecutable(Agent);
    EXPECT_EQ(ReadFile(Agent), newContent) << "step " << failAfter;
    EXPECT_EQ(ReadFile(BackupExecutablePath(Agent)), oldContent) << "step " << failAfter;
  }
}

}  // namespace
}  // namespace kestrune::test
