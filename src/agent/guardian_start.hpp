// Starting the agent's guardian, which replaces the agent's executable and restarts it.
#pragma once

#include <filesystem>
#include <string>

#include "agent/log_tree.hpp"
#include "platform/process_control.hpp"

namespace kestrune {

/// The guardian's program name beside the agent.
inline constexpr const char* gGuardianExeName = "kestruneguard";

/// The guardian's executable beside the agent in `exeFolder`.
std::filesystem::path GuardianPath(const std::string& exeFolder);

/// Starts the guardian from `exeFolder` over this agent, with this agent's arguments; the started
/// process. Raises std::runtime_error when it cannot be started.
pid_t LaunchGuardian(IProcessControl& processes, const std::string& exeFolder);

/// True when the guardian of this agent (the one LaunchGuardian starts) runs: it holds its
/// single-instance lock, which a guardian that ended, or has not taken it yet, does not.
bool GuardianIsUp();

/// Starts the guardian from `exeFolder` unless it runs there as this user, logging under
/// `parentNode` when `log` is given. Raises std::runtime_error when it cannot be started.
void StartGuardianIfNotRunning(IProcessControl& processes, const std::string& exeFolder,
                               ILogTreeIntf* log, TLogNode parentNode);

/// The agent's file at `exePath`, opened once to take the place of the running agent in its
/// process (fexecve) and checked through that descriptor, so a file renamed in after the check is
/// never the one started. Never waits on what stands at the name (a FIFO).
class TOwnFileForRestart {
 public:
  TOwnFileForRestart(const std::filesystem::path& exePath, const std::string& runningVersion);
  ~TOwnFileForRestart();
  TOwnFileForRestart(const TOwnFileForRestart&) = delete;
  TOwnFileForRestart& operator=(const TOwnFileForRestart&) = delete;

  /// The open file, fit to be started; -1 when it is not.
  int fd() const { return FFd; }
  /// Why it cannot take the running agent's place: it is no whole executable of this machine one
  /// may run (a file being copied, another program a package or a technician put there), or it
  /// carries another version than `runningVersion`. Empty when it can.
  const std::string& unfit() const { return FUnfit; }

 private:
  int FFd = -1;
  std::string FUnfit;
};

/// TOwnFileForRestart's unfit(), for a look without a start.
std::string OwnFileUnfitForRestart(const std::filesystem::path& exePath,
                                   const std::string& runningVersion);

/// Why the running agent's image (`image`, /proc/self/exe outside tests) cannot be started again
/// in its process: its mount became noexec, it lost its exec right. Empty when it can.
std::string RunningImageUnfitForRestart(const std::filesystem::path& image);

/// Leaves a copy of the agent's executable as its ".new" file, unless one is there, so the guardian
/// restarts the agent. The copy appears whole (written under another name, then renamed), since
/// the guardian takes the file as soon as it sees it settled.
void CopyExecutableForGuardian(const std::filesystem::path& exePath);

}  // namespace kestrune
