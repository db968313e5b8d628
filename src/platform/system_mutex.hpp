// The single-instance lock (the system-wide mutex of Windows): an exclusive lock (flock) on a file
// in a folder only the program's account can write, beside the program. The kernel frees it when
// the holding process ends (also by a crash). Another user cannot take it first: the lock file is
// its owner's alone (0600), and a file that is not (a link, another user's file) is replaced.
#pragma once

#include <filesystem>

namespace kestrune {

/// Shown when a second agent starts.
inline constexpr const char* kAgentAlreadyRunningText =
    "Agent is already running and only one instance can be executed at a time.";

/// The agent's lock file: its executable's path with the extension ".lock".
std::filesystem::path AgentLockFile(const std::filesystem::path& agentExe);

class TSystemMutex {
 public:
  /// Tries to take the lock on `lockFile` (created when missing); Acquired() tells whether this
  /// process now holds it.
  explicit TSystemMutex(const std::filesystem::path& lockFile);
  ~TSystemMutex();
  TSystemMutex(const TSystemMutex&) = delete;
  TSystemMutex& operator=(const TSystemMutex&) = delete;

  /// True when this object holds the lock; false when another process holds it or it failed.
  bool Acquired() const { return FFile >= 0; }

 private:
  int FFile = -1;
};

}  // namespace kestrune
