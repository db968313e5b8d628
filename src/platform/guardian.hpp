// The guardian: keeps the agent running and puts a new agent executable in place.
//
// When "<agent>.new" lies beside the agent (and has stopped growing), the guardian asks the agent
// to quit, waits for it to end (killing it after the quit time-out), keeps the current executable
// as "<agent>.bak", renames the new file over the agent's name and starts the agent again. The new
// agent counts as working once it has stayed up for the settle time, or quit in order sooner
// (exit status 0) for a restart it asked for (leaving "<agent>.new"). One that quits in order
// without one (a stop asked in its first minute) is started again and must stay up what is left
// of its settle time; one that cannot start, ends otherwise (a missing library, a crash at start)
// or quits in order a second time within its settle time (a main loop that ends at once) is kept
// as "<agent>.failed" and the previous executable is put back and started. The "<agent>.new"
// present at that roll-back, when it holds the same bytes as "<agent>.failed" (a copy the failed
// agent left of itself), is dropped, not put in place again; any later "<agent>.new" is put in
// place.
// An agent that does not run is started, always with the arguments the guardian was given. Only
// processes of the agent's executable run by the guardian's own user count as the agent: a
// process of another program or user is never waited on, closed or taken for a running agent,
// whatever it is called.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_control.hpp"

namespace kestrune {

/// "<agent>.new": the executable the guardian puts in place.
std::filesystem::path NewExecutablePath(const std::filesystem::path& agent);
/// "<agent>.bak": the executable the guardian replaced last.
std::filesystem::path BackupExecutablePath(const std::filesystem::path& agent);
/// "<agent>.failed": the new executable the guardian took back last, because it did not stay up.
std::filesystem::path FailedExecutablePath(const std::filesystem::path& agent);

/// Puts "<agent>.new" in place of the agent, keeping the current executable as "<agent>.bak".
/// Each step is a rename, so the agent's path holds the old or the new executable, whole, whenever
/// the work stops. `afterStep` (tests only) is called after each of the three steps with its
/// number. Raises std::filesystem::filesystem_error.
void ReplaceAgentExecutable(const std::filesystem::path& agent,
                            const std::function<void(int step)>& afterStep = {});

/// Puts "<agent>.bak" back in place of the agent, keeping the agent's executable as
/// "<agent>.failed"; the agent's path holds a whole executable throughout. Raises
/// std::filesystem::filesystem_error (also when there is no "<agent>.bak").
void RestorePreviousExecutable(const std::filesystem::path& agent);

struct TGuardianSettings {
  /// The agent's executable (a full path).
  std::filesystem::path AgentPath;
  /// The arguments the agent is started with.
  std::vector<std::string> AgentArgs;
  /// How often the guardian looks.
  std::chrono::milliseconds PollInterval{1000};
  /// How long the agent may take to quit before it is killed; it finishes its running job first.
  std::chrono::milliseconds QuitTimeout{std::chrono::minutes(30)};
  /// How long an agent started from a new executable must stay up to count as working.
  std::chrono::milliseconds SettleTime{std::chrono::minutes(1)};
};

class TGuardian {
 public:
  using TLog = std::function<void(const std::string&)>;

  TGuardian(TGuardianSettings settings, IProcessControl& processes, TLog log);

  /// One look: replaces and restarts the agent when a finished ".new" file waits, starts the agent
  /// when it does not run.
  void Check(std::stop_token stop = {});
  /// Looks every poll interval until `stop` is requested.
  void Run(std::stop_token stop);

 private:
  /// True when a process of the agent's executable runs as the agent's user.
  bool agentRunning();
  /// True when the ".new" file has kept its size and time since the previous look.
  bool newFileSettled();
  /// Asks the agent to quit and waits; false when it still runs.
  bool stopAgent(std::stop_token stop);
  /// The started process; 0 when the agent could not be started.
  pid_t startAgent();
  /// Replaces the stopped agent and starts the new one, going back to the previous executable
  /// when the new one cannot be started.
  void replaceAndRestart();
  /// False while the agent started from a new executable is still within its settle time (started
  /// again after its first orderly quit); puts the previous executable back when that agent has
  /// ended otherwise.
  bool newAgentSettled();
  /// Puts the previous executable back after the new one failed.
  void rollBack(const std::string& why);
  /// Sleeps up to `d`; false when stop was requested.
  static bool pause(std::chrono::milliseconds d, std::stop_token stop);

  TGuardianSettings FSettings;
  IProcessControl& FProcesses;
  TLog FLog;
  /// The agent runs as the guardian's own user.
  uid_t FAgentUser;
  using TStamp = std::pair<std::uintmax_t, std::filesystem::file_time_type>;
  std::optional<TStamp> FLastNewStamp;
  /// The ".new" file that could not be put in place; it is not tried again until it changes.
  std::optional<TStamp> FFailedNewStamp;
  /// The ".new" file present at the last roll-back, until it changes or goes.
  std::optional<TStamp> FRolledBackNewStamp;
  /// The agent started from a new executable, until it has stayed up the settle time.
  struct TNewAgent {
    pid_t Pid;
    /// Its first start: a start after an orderly quit settles within the same time.
    std::chrono::steady_clock::time_point Started;
    /// It has quit in order once within its settle time and was started again.
    bool QuitInOrder = false;
  };
  std::optional<TNewAgent> FNewAgent;
  /// The last failed start, so a missing agent is not logged at every look.
  int FLastLaunchError = 0;
};

}  // namespace kestrune
