// The guardian: keeps the agent running and puts a new agent executable in place.
//
// When "<agent>.new" lies beside the agent (and has stopped growing), the guardian asks the agent
// to quit, waits for it to end (killing it after the quit time-out), keeps the current executable
// as "<agent>.bak", renames the new file over the agent's name and starts the agent again. The new
// agent counts as working once one start of it has stayed up for the settle time. When it quits
// in order sooner (exit status 0) for a restart it asked for (leaving "<agent>.new"), that copy
// replaces it without touching "<agent>.bak" and settles in turn; one that quits in order without
// one (a stop asked in its first minute) is started again and settles in turn. One that cannot
// start, ends otherwise (a missing library, a crash at start), quits in order without a restart a
// second time (a main loop that ends at once) or asks for more than kMaxRestartsWhileSettling
// restarts, each before it settled, is kept as "<agent>.failed" and the executable that ran
// before it is put back and started. The "<agent>.new"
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

/// Puts "<agent>.new" in place of the agent, keeping the current executable as "<agent>.bak"
/// when `backUp` (otherwise "<agent>.bak" is left as it is). Each step is a rename, so the agent's
/// path holds the old or the new executable, whole, whenever the work stops. `afterStep` (tests
/// only) is called after each of the three steps with its number. Raises
/// std::filesystem::filesystem_error.
void ReplaceAgentExecutable(const std::filesystem::path& agent, bool backUp = true,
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
  /// How long an agent started from a new executable must stay up to count as working, on the
  /// program's steady clock (SteadyNow).
  std::chrono::milliseconds SettleTime{std::chrono::minutes(1)};
};

class TGuardian {
 public:
  using TLog = std::function<void(const std::string&)>;

  TGuardian(TGuardianSettings settings, IProcessControl& processes, TLog log);

  /// Restarts a new agent may ask for, each before it has settled, before it counts as failed.
  static constexpr int kMaxRestartsWhileSettling = 3;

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
  /// The started process; 0 when the agent could not be started. Between two starts of a new
  /// agent still settling, the one started is watched from now.
  pid_t startAgent();
  /// Replaces the stopped agent and starts the new one, going back to the previous executable
  /// when the new one cannot be started.
  void replaceAndRestart();
  /// False while the agent started from a new executable is still within its settle time; puts
  /// the previous executable back when that agent has ended otherwise than by an orderly quit it
  /// may make.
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
  /// The agent started from a new executable, until one start of it has stayed up the settle
  /// time.
  struct TNewAgent {
    /// 0 between two starts, after an orderly quit.
    pid_t Pid = 0;
    /// Its latest start.
    std::chrono::steady_clock::time_point Started;
    /// It has quit in order once without asking for a restart and was started again.
    bool QuitInOrder = false;
    /// The restarts it asked for, the copy it left put in place each time.
    int Restarts = 0;
  };
  std::optional<TNewAgent> FNewAgent;
  /// The last failed start, so a missing agent is not logged at every look.
  int FLastLaunchError = 0;
};

}  // namespace kestrune
