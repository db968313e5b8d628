// The self-update end to end: the built agent under the real guardian downloads the server's
// executable (a copy of itself whose version note says otherwise), the guardian swaps it in, and
// the agent comes back reporting the server's version.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "agent/kestrune_job.hpp"
#include "agent_station.hpp"
#include "platform/guardian.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

/// True once one of the agent's log files holds `line`.
bool agentLogged(const fs::path& logs, const std::string& line) {
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(logs, ec))
    if (ReadFile(f.path()).find(line) != std::string::npos) return true;
  return false;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class SelfUpdateEndToEnd : public TAgentStation, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    if (FGuardian > 0) kill(FGuardian, SIGTERM);
    TAgentStation::TearDown();
  }
  pid_t FGuardian = 0;
};

TEST_P(SelfUpdateEndToEnd, GuardianSwapsInTheDownloadedAgent) {
  const std::string offered = GetParam();
  // A name of its own (within the 15 characters programs are told apart by), so the guardian
  // never mistakes another test's agent for this one.
  const std::string agentName = "Kes" + std::to_string(getpid() % 1000000) + offered.substr(0, 1);
  const fs::path agent = Station / agentName;
  fs::copy_file(KESTRUNE_PATH, agent);
  ASSERT_EQ(GetFileVersionString(agent), KESTRUNE_VERSION);
  fs::copy_file(KESTRUNE_PATH, Remote / kKestruneServerExe);
  SetVersionNote(Remote / kKestruneServerExe, offered);
  fs::permissions(Remote / kKestruneServerExe, fs::perms::all);
  Serve(kKestruneManifest, "KESTRUNE_VERSION=" + offered + "\n");
  WriteFile(fs::path(agent).replace_extension(".ini"),
            "COMPANY_NAME=Test\nQFCLID=C1\nCASH_ID=0101\n" + ServerParams() +
                "KESTRUNE_FTP_FOLDER=/" + Tag +
                "\nPOSPR_LOCAL_DB_FOLDER=" + (Station / "db/").string() + "\n");

  TLinuxProcessControl processes(Bus());
  const auto guardian = processes.LaunchProgram(
      KESTRUNEGUARD_PATH, {"--agent", agent.string(), "--bus", Bus().string(), "--poll-ms", "200",
                           "--quit-timeout", "120"});
  ASSERT_TRUE(guardian.Started());
  FGuardian = guardian.Pid;

  const fs::path logs = Station / "logs";
  EXPECT_TRUE(
      waitUntil([&] { return agentLogged(logs, "Kestrune started (version " + offered + ")."); },
                std::chrono::seconds(150)))
      << "the agent did not come back with version " << offered;
  EXPECT_TRUE(agentLogged(logs, "Kestrune started (version " KESTRUNE_VERSION ")."));
  EXPECT_TRUE(agentLogged(logs, "Manifest indicate a different version (" + offered +
                                    ") is available to replace actual version (" KESTRUNE_VERSION
                                    ")"));
  EXPECT_EQ(GetFileVersionString(agent), offered);
  EXPECT_EQ(GetFileVersionString(BackupExecutablePath(agent)), KESTRUNE_VERSION);
  EXPECT_FALSE(fs::exists(NewExecutablePath(agent)));
}

INSTANTIATE_TEST_SUITE_P(NewerAndOlder, SelfUpdateEndToEnd,
                         ::testing::Values("9.8.7.6", "0.0.0.1"));

}  // namespace
}  // namespace kestrune::test
