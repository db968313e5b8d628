// The self-update end to end: the built agent under the real guardian downloads the server's
// executable (a copy of itself whose version note says otherwise), the guardian swaps it in, and
// the agent comes back reporting the server's version. The parameter-file download end to end:
// the client's shared file restarts the agent once, and the station keeps its own cash id.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "agent/kestrune_ini_job.hpp"
#include "agent/kestrune_job.hpp"
#include "agent_station.hpp"
#include "platform/guardian.hpp"
#include "support/agent_process.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

/// How often the agent's log files hold `text`.
int timesLogged(const fs::path& logs, const std::string& text) {
  int n = 0;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(logs, ec)) {
    const std::string all = ReadFile(f.path());
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  }
  return n;
}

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
  /// Starts the real guardian beside `agent` (where the agent looks for it); it starts the agent.
  bool startGuardian(const fs::path& agent) {
    TLinuxProcessControl processes(Bus());
    const fs::path guardianPath = agent.parent_path() / "kestruneguard";
    fs::copy_file(KESTRUNEGUARD_PATH, guardianPath, fs::copy_options::overwrite_existing);
    const auto guardian = processes.LaunchProgram(
        guardianPath, {"--agent", agent.string(), "--bus", Bus().string(), "--poll-ms", "200",
                       "--quit-timeout", "120", "--settle", "2"});
    FGuardian = guardian.Started() ? guardian.Pid : 0;
    return guardian.Started();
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

  ASSERT_TRUE(startGuardian(agent));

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

class IniDownloadEndToEnd : public SelfUpdateEndToEnd {
 protected:
  /// A station whose download asks the agent's restart, with no guardian that stays up: a
  /// guardian that ends at once, a parameter file without WS_HO and a server's file with it.
  void askRestartWithoutAGuardian(const TAgentProcess& agent) {
    const fs::path guardian = Station / "kestruneguard";
    WriteFile(guardian, "#!/bin/sh\nexit 0\n");  // starts, and ends at once
    fs::permissions(guardian, fs::perms::owner_all);
    const std::string clientKeys = "QFCLID=" + Tag + "\nTEST_MODE=Y\n";
    Serve(kKestruneIniName, clientKeys + "WS_HO=http://127.0.0.1:1/api\n");
    WriteFile(agent.Ini(), "CASH_ID=0101\n" + clientKeys + "INI_FTP_HOST=" +
                               Env("KESTRUNE_FTP_HOST") +
                               "\nINI_FTP_PORT=" + Env("KESTRUNE_FTP_PYFTPD_PORT") +
                               "\nINI_FTP_USER=" + Env("KESTRUNE_FTP_USER") +
                               "\nINI_FTP_PWD=" + Env("KESTRUNE_FTP_PASSWORD") + "\n");
  }
  /// Starts the agent with the time it gives a guardian shortened to kWindowSec.
  static bool startWithAShortWindow(TAgentProcess& agent) {
    setenv("KESTRUNE_GUARDIAN_WINDOW_SEC", std::to_string(kWindowSec).c_str(), 1);
    const bool started = agent.Start();
    unsetenv("KESTRUNE_GUARDIAN_WINDOW_SEC");
    return started;
  }
  /// Waits until the agent started again in its process keeps the file the download installed,
  /// under the agent's name, then ends it by a stop signal and expects it to end in order.
  static void expectRunsAgainOnTheInstalledFile(TAgentProcess& agent) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          return timesStarted(agent) == 2 &&
                 agent.Logged(
                     "Kestrune.ini already exists and contains WS_HO setting. Preserving it.");
        },
        kStep))
        << agent.LogText();
    EXPECT_EQ(timesStarted(agent), 2);
    EXPECT_EQ(agent.ProcessName(), agent.Exe().filename().string());
    const auto status = agent.EndWithin(SIGTERM, std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "the agent still runs\n" << agent.LogText();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  /// How often the agent logged its start.
  static int timesStarted(const TAgentProcess& agent) {
    const std::string log = agent.LogText();
    int n = 0;
    for (size_t at = log.find("Kestrune started (version"); at != std::string::npos;
         at = log.find("Kestrune started (version", at + 1))
      ++n;
    return n;
  }
  static constexpr int kWindowSec = 2;
  /// The bound of each wait: only a test that fails meets it.
  static constexpr auto kStep = std::chrono::seconds(120);
};

// The server's file has no WS_HO line, so every start downloads it; and it names another cash.
TEST_F(IniDownloadEndToEnd, SharedFileRestartsOnceAndTheStationKeepsItsCashId) {
  const std::string agentName = "Kes" + std::to_string(getpid() % 1000000) + "i";
  const fs::path agent = Station / agentName;
  fs::copy_file(KESTRUNE_PATH, agent);
  const std::string server = "INI_FTP_HOST=" + Env("KESTRUNE_FTP_HOST") +
                             "\nINI_FTP_PORT=" + Env("KESTRUNE_FTP_PYFTPD_PORT") +
                             "\nINI_FTP_USER=" + Env("KESTRUNE_FTP_USER") +
                             "\nINI_FTP_PWD=" + Env("KESTRUNE_FTP_PASSWORD") + "\n";
  const std::string clientKeys = "QFCLID=" + Tag + "\nTEST_MODE=Y\n" + server;
  Serve(kKestruneIniName, "CASH_ID=9999\n" + clientKeys);
  const fs::path ini = fs::path(agent).replace_extension(".ini");
  WriteFile(ini, "CASH_ID=0101\n" + clientKeys);

  ASSERT_TRUE(startGuardian(agent));

  // Two runs of the download: the first before the restart, the second after it.
  const fs::path logs = Station / "logs";
  const std::string ended = "Job \"Kestrune Ini Download Job\" thread terminated.";
  ASSERT_TRUE(waitUntil([&] { return timesLogged(logs, ended) >= 2; }, std::chrono::seconds(150)))
      << "the download did not run after the restart";
  EXPECT_EQ(timesLogged(logs, "Kestrune started (version"), 2);
  EXPECT_EQ(timesLogged(logs, "Download of Kestrune.ini"), 2);
  EXPECT_EQ(timesLogged(logs, "New parameters detected! Requesting Kestrune restart..."), 1);
  EXPECT_FALSE(fs::exists(NewExecutablePath(agent)));
  const std::string written = ReadFile(ini);
  EXPECT_NE(written.find("CASH_ID=0101\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("CASH_ID=9999"), std::string::npos) << written;
  // With the parameter-file server's keys, which a server's file may lack.
  EXPECT_EQ(ReadFile(fs::path(agent).replace_extension(".identity")),
            "QFCLID=" + Tag + "\nCASH_ID=0101\n" + server);
}

// Without a guardian that stays up, the agent the download asked to restart starts its own file
// again in its process, past the time it gives a guardian (shortened for the test): the same
// process then runs the new agent on the installed file, under the agent's name, and ends in order
// at a stop signal, the signals it kept blocked across the exec taken by the new agent.
TEST_F(IniDownloadEndToEnd, WithoutAGuardianTheAgentStartsItsOwnFileAgain) {
  TAgentProcess agent(KESTRUNE_PATH, Station, "Kes" + std::to_string(getpid() % 1000000) + "r",
                      Bus());
  askRestartWithoutAGuardian(agent);
  ASSERT_TRUE(startWithAShortWindow(agent));
  ASSERT_TRUE(WaitUntil(
      [&] { return agent.Logged("New parameters detected! Requesting Kestrune restart..."); },
      kStep))
      << agent.LogText();
  ASSERT_TRUE(WaitUntil(
      [&] { return agent.Logged("Kestrune starts " + agent.Exe().string() + " again."); }, kStep))
      << agent.LogText();
  EXPECT_TRUE(agent.Logged("No Kestrune Guardian could be kept running for " +
                           std::to_string(kWindowSec) + " sec: Kestrune quits to start " +
                           agent.Exe().string() + " again by itself."))
      << agent.LogText();
  expectRunsAgainOnTheInstalledFile(agent);
}

// Without a guardian that stays up and with its own file no longer this agent (a technician copied
// another version over it), the restart the download asked for still happens: past the time it
// gives a guardian the same process starts its running image again, which runs under the agent's
// name, loads the installed file and ends in order at a stop signal.
TEST_F(IniDownloadEndToEnd, WithoutAGuardianAndWithAnotherVersionAtItsPathTheAgentStartsItsImage) {
  TAgentProcess agent(KESTRUNE_PATH, Station, "Kes" + std::to_string(getpid() % 1000000) + "v",
                      Bus());
  askRestartWithoutAGuardian(agent);
  // Copied before the start, so only a rename stands between the start and the restart's check
  // (the download runs seconds after the start, the restart a short window later).
  const fs::path copied = Station / "copied";
  fs::copy_file(KESTRUNE_PATH, copied);
  SetVersionNote(copied, "9.9");
  ASSERT_TRUE(startWithAShortWindow(agent));
  fs::rename(copied, agent.Exe());
  const std::string unfit =
      agent.Exe().string() + " carries the version \"9.9\", not the running " KESTRUNE_VERSION;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return agent.Logged("Kestrune cannot start its own file again: " + unfit +
                            ". It starts its running image again instead.");
      },
      kStep))
      << agent.LogText();
  EXPECT_TRUE(agent.Logged("New parameters detected! Requesting Kestrune restart..."));
  EXPECT_TRUE(agent.Logged("No Kestrune Guardian could be kept running for " +
                           std::to_string(kWindowSec) +
                           " sec: Kestrune quits to start its running image again by itself, "
                           "since " +
                           unfit + "."))
      << agent.LogText();
  expectRunsAgainOnTheInstalledFile(agent);
  EXPECT_TRUE(agent.Logged("Kestrune started (version " KESTRUNE_VERSION ")."));
}

// An agent started again in its process runs as the agent it was, whatever image it runs: a file
// renamed in over its own after the check, or its running image when that file was unfit, has
// another name or none. It keeps the name it had (its parameter file, its log, its guardian's),
// and nothing it starts inherits it, nor a test run's shortened time given to a guardian.
TEST_F(IniDownloadEndToEnd, AnAgentStartedAgainInItsProcessKeepsItsName) {
  const std::string tag = "Kes" + std::to_string(getpid() % 1000000);
  const fs::path own = Station / (tag + "n");
  TAgentProcess image(KESTRUNE_PATH, Station, tag + "m", Bus());
  WriteFile(fs::path(own).replace_extension(".ini"), "TEST_MODE=Y\nQFCLID=" + Tag + "\n");
  // The guardian the download starts says how it was started.
  const fs::path said = Station / "guardian.txt";
  WriteFile(Station / "kestruneguard", "#!/bin/sh\n{ echo \"$@\"; env; } >" + said.string() +
                                           ".tmp && mv " + said.string() + ".tmp " + said.string() +
                                           "\n");
  fs::permissions(Station / "kestruneguard", fs::perms::owner_all);
  setenv("KESTRUNE_AGENT_PATH", own.c_str(), 1);
  const bool started = startWithAShortWindow(image);
  unsetenv("KESTRUNE_AGENT_PATH");
  ASSERT_TRUE(started) << image.LogText();
  EXPECT_EQ(image.ProcessName(), own.filename().string());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(said); }, std::chrono::seconds(120)))
      << image.LogText();
  EXPECT_TRUE(image.Logged("Loading parameters from \"" +
                           fs::path(own).replace_extension(".ini").string() + "\" ..."))
      << image.LogText();
  for (const auto& log : fs::directory_iterator(Station / "logs"))
    EXPECT_EQ(log.path().filename().string().rfind(own.filename().string(), 0), 0u) << log.path();
  const std::string guardian = ReadFile(said);
  EXPECT_EQ(guardian.rfind("--agent " + own.string() + " --", 0), 0u) << guardian;
  EXPECT_EQ(guardian.find("KESTRUNE_AGENT_PATH="), std::string::npos) << guardian;
  EXPECT_EQ(guardian.find("KESTRUNE_GUARDIAN_WINDOW_SEC="), std::string::npos) << guardian;
  const auto status = image.EndWithin(SIGTERM, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the agent still runs\n" << image.LogText();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace kestrune::test
