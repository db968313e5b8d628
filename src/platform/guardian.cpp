#include "platform/guardian.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "common/date_time.hpp"
#include "common/system_utils.hpp"

namespace kestrune {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

/// Flushes a file or folder to disk, so a rename that follows cannot outlive its content; a
/// replacement goes on without it where the file system cannot sync.
void syncToDisk(const fs::path& path) {
  try {
    SyncToDisk(path);
  } catch (const std::system_error&) {
  }
}

/// True when both files exist and hold the same bytes.
bool sameContent(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size = fs::file_size(a, ec);
  if (ec || fs::file_size(b, ec) != size || ec) return false;
  std::ifstream inA(a, std::ios::binary), inB(b, std::ios::binary);
  char bufA[65536], bufB[65536];
  while (inA && inB) {
    inA.read(bufA, sizeof bufA);
    inB.read(bufB, sizeof bufB);
    if (inA.gcount() != inB.gcount() ||
        std::memcmp(bufA, bufB, static_cast<size_t>(inA.gcount())) != 0)
      return false;
  }
  return inA.eof() && inB.eof();
}

fs::path withSuffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

}  // namespace

fs::path NewExecutablePath(const fs::path& agent) {
  return fs::path(agent).replace_extension(".new");
}

fs::path BackupExecutablePath(const fs::path& agent) {
  return fs::path(agent).replace_extension(".bak");
}

fs::path FailedExecutablePath(const fs::path& agent) {
  return fs::path(agent).replace_extension(".failed");
}

void ReplaceAgentExecutable(const fs::path& agent, bool backUp,
                            const std::function<void(int step)>& afterStep) {
  const fs::path next = NewExecutablePath(agent), backup = BackupExecutablePath(agent);
  const auto step = [&](int n) {
    if (afterStep) afterStep(n);
  };
  auto mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
              fs::perms::others_read | fs::perms::others_exec;
  if (fs::exists(agent)) mode = fs::status(agent).permissions();
  if (backUp && fs::exists(agent)) {
    const fs::path tmp = withSuffix(backup, ".tmp");
    fs::copy_file(agent, tmp, fs::copy_options::overwrite_existing);
    fs::permissions(tmp, mode);  // the copy was made under the guardian's umask
    syncToDisk(tmp);
    fs::rename(tmp, backup);
  }
  step(1);
  fs::permissions(next, mode);
  syncToDisk(next);
  step(2);
  fs::rename(next, agent);
  syncToDisk(agent.parent_path());
  step(3);
}

void RestorePreviousExecutable(const fs::path& agent) {
  const fs::path backup = BackupExecutablePath(agent), failed = FailedExecutablePath(agent);
  if (!fs::exists(backup))
    throw fs::filesystem_error("No previous executable", backup,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  fs::remove(failed);
  if (fs::exists(agent)) {
    // A second name for the failed file, so the agent's own name is never missing.
    std::error_code ec;
    fs::create_hard_link(agent, failed, ec);
    if (ec) fs::copy_file(agent, failed);
  }
  fs::rename(backup, agent);
  syncToDisk(agent.parent_path());
}

TGuardian::TGuardian(TGuardianSettings settings, IProcessControl& processes, TLog log)
    : FSettings(std::move(settings)),
      FProcesses(processes),
      FLog(std::move(log)),
      FAgentUser(geteuid()) {}

bool TGuardian::agentRunning() {
  return FProcesses.IsProgramRunning(FSettings.AgentPath, FAgentUser);
}

bool TGuardian::pause(milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool TGuardian::newFileSettled() {
  const fs::path next = NewExecutablePath(FSettings.AgentPath);
  const TStamp stamp{fs::file_size(next), fs::last_write_time(next)};
  const bool settled = FLastNewStamp == stamp && FFailedNewStamp != stamp;
  FLastNewStamp = stamp;
  return settled;
}

bool TGuardian::stopAgent(std::stop_token stop) {
  if (!agentRunning()) return true;
  FLog("Asking the agent to quit...");
  FProcesses.RequestClose(FSettings.AgentPath, FAgentUser);
  const auto deadline = steady_clock::now() + FSettings.QuitTimeout;
  while (agentRunning()) {
    if (steady_clock::now() >= deadline) {
      FLog("The agent did not quit in time, killing it.");
      if (FProcesses.KillProgram(FSettings.AgentPath, 20, FAgentUser)) break;
      FLog("Could not kill the agent.");
      return false;
    }
    if (!pause(std::min(FSettings.PollInterval, milliseconds(100)), stop)) return false;
  }
  FLog("The agent has ended.");
  return true;
}

pid_t TGuardian::startAgent() {
  const auto result = FProcesses.LaunchProgram(FSettings.AgentPath, FSettings.AgentArgs);
  if (result.Started()) {
    FLastLaunchError = 0;
    FLog("Agent started: " + FSettings.AgentPath.string() + " (process " +
         std::to_string(result.Pid) + ").");
    // Whichever start follows a new agent's orderly quit within its settle time is watched in
    // turn, for a whole settle time of its own.
    if (FNewAgent && FNewAgent->Pid == 0) {
      FNewAgent->Pid = result.Pid;
      FNewAgent->Started = SteadyNow();
    }
    return result.Pid;
  }
  if (result.Code != FLastLaunchError)
    FLog("Could not start the agent " + FSettings.AgentPath.string() +
         " - Error code: " + std::to_string(result.Code));
  FLastLaunchError = result.Code;
  return 0;
}

void TGuardian::replaceAndRestart() {
  const fs::path backup = BackupExecutablePath(FSettings.AgentPath);
  // The copy a new agent left for a restart within its settle time replaces that agent alone: it
  // has not proven itself, so "<agent>.bak" keeps the version before it.
  const bool settling = FNewAgent.has_value();
  try {
    ReplaceAgentExecutable(FSettings.AgentPath, !settling);
  } catch (const fs::filesystem_error& e) {
    FFailedNewStamp = FLastNewStamp;
    FLog(std::string("Could not put the new agent in place: ") + e.what());
    startAgent();
    return;
  }
  FLastNewStamp.reset();
  if (settling) {
    FLog("The new agent's copy is in place, still settling; " + backup.string() +
         " keeps the one before it.");
  } else {
    FLog("New agent executable in place; the previous one is kept as " + backup.string() + ".");
    FNewAgent = TNewAgent{};
  }
  if (startAgent()) return;
  rollBack("The new agent cannot be started");
  startAgent();
}

void TGuardian::rollBack(const std::string& why) {
  FNewAgent.reset();
  // A copy the failed agent may have left of itself (a restart asked in its first minute): put in
  // place again, it would undo the roll-back.
  std::error_code ec;
  const fs::path next = NewExecutablePath(FSettings.AgentPath);
  FRolledBackNewStamp.reset();
  if (fs::is_regular_file(next, ec))
    FRolledBackNewStamp = TStamp{fs::file_size(next, ec), fs::last_write_time(next, ec)};
  if (!fs::exists(BackupExecutablePath(FSettings.AgentPath))) {
    FLog(why + "; there is no previous agent to put back.");
    return;
  }
  FLog(why + "; putting the previous one back.");
  try {
    RestorePreviousExecutable(FSettings.AgentPath);
  } catch (const fs::filesystem_error& e) {
    FLog(std::string("Could not put the previous agent back: ") + e.what());
  }
}

bool TGuardian::newAgentSettled() {
  // Between two starts of a new agent still settling, the next start is the look's to make.
  if (!FNewAgent || FNewAgent->Pid == 0) return true;
  const auto upFor = duration_cast<milliseconds>(SteadyNow() - FNewAgent->Started);
  const auto agents = FProcesses.FindProcesses(FSettings.AgentPath, FAgentUser);
  const bool running = std::find(agents.begin(), agents.end(), FNewAgent->Pid) != agents.end();
  if (running && upFor < FSettings.SettleTime) return false;
  TNewAgent agent = *FNewAgent;
  FNewAgent.reset();
  if (running) {
    FLog("The new agent has stayed up; it is kept.");
    return true;
  }
  const std::string after = std::to_string(upFor.count()) + " ms after its start";
  const auto status = FProcesses.ExitStatus(agent.Pid, std::chrono::seconds(2));
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    // A restart it asked for: the copy it left is put in place at a later look, and settles in
    // turn. An agent that asks for one at every start is not sound.
    std::error_code ec;
    if (fs::is_regular_file(NewExecutablePath(FSettings.AgentPath), ec)) {
      if (agent.Restarts >= kMaxRestartsWhileSettling) {
        rollBack("The new agent quit in order " + after + " for a restart, more than " +
                 std::to_string(kMaxRestartsWhileSettling) + " times within its settle time");
        return true;
      }
      FLog("The new agent quit in order " + after +
           " for a restart; the copy it left is put in place, still settling.");
      agent.Pid = 0;
      ++agent.Restarts;
      FNewAgent = agent;
      return true;
    }
    // A stop asked in its first minute is sound once; an agent that ends in order at every start
    // (a main loop that ends at once) is not.
    if (!agent.QuitInOrder) {
      FLog("The new agent quit in order " + after + "; it is started again, still settling.");
      agent.Pid = 0;
      agent.QuitInOrder = true;
      FNewAgent = agent;
      if (startAgent()) return false;
      rollBack("The new agent cannot be started again");
      return true;
    }
  }
  rollBack("The new agent ended " + after +
           (!status                ? std::string()
            : WIFEXITED(*status)   ? " with exit code " + std::to_string(WEXITSTATUS(*status))
            : WIFSIGNALED(*status) ? " by signal " + std::to_string(WTERMSIG(*status))
                                   : std::string()) +
           (agent.QuitInOrder ? ", having quit in order once already" : ""));
  return true;
}

void TGuardian::Check(std::stop_token stop) {
  // The agent is left alone until it has shown that it works.
  if (!newAgentSettled()) return;
  std::error_code ec;
  if (!fs::is_regular_file(NewExecutablePath(FSettings.AgentPath), ec)) {
    FLastNewStamp.reset();
    FRolledBackNewStamp.reset();
  } else if (newFileSettled()) {
    const fs::path next = NewExecutablePath(FSettings.AgentPath),
                   failed = FailedExecutablePath(FSettings.AgentPath);
    // Only the copy present at the roll-back is the taken-back agent's own: a later copy that
    // holds the same bytes is a restart asked of the agent that runs now.
    if (FRolledBackNewStamp != FLastNewStamp || !sameContent(next, failed)) {
      FRolledBackNewStamp.reset();
      FLog("New agent executable found: " + next.string() + ".");
      if (stopAgent(stop)) replaceAndRestart();
      return;
    }
    FRolledBackNewStamp.reset();
    FLog("The new agent executable " + next.string() + " is the one taken back last (" +
         failed.string() + "); it is dropped.");
    // One that cannot be removed is passed over until it changes.
    if (!fs::remove(next, ec)) FFailedNewStamp = FLastNewStamp;
    FLastNewStamp.reset();
  } else if (FLastNewStamp != FFailedNewStamp) {
    return;  // still being written; the agent starts from it at the next look
  }
  if (!stop.stop_requested() && !agentRunning()) startAgent();
}

void TGuardian::Run(std::stop_token stop) {
  do {
    try {
      Check(stop);
    } catch (const std::exception& e) {
      FLog(std::string("Guardian error: ") + e.what());
    }
  } while (pause(FSettings.PollInterval, stop));
}

}  // namespace kestrune
