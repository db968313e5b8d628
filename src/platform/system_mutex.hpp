// The single-instance lock (the system-wide mutex of Windows): an exclusive lock (flock) on a file
// in one fixed place of the machine, the station's run folder, which only the agent's account can
// write (the installer makes it so). The kernel frees it when the holding process ends (also by a
// crash). Another user cannot take it: the lock file is its owner's alone (0600) and a user who
// cannot open it is refused; another user's lock file is taken as it is, never changed, and a link
// or anything but a regular file at its name is replaced by a file of the account's own. A lock
// file that root makes in the folder of another account (the agent started as root once) is given
// to that account, which would otherwise be refused until the next boot.
#pragma once

#include <filesystem>
#include <string>

#include "platform/station_bus.hpp"

namespace kestrune {

/// Shown when a second agent starts.
inline constexpr const char* kAgentAlreadyRunningText =
    "Agent is already running and only one instance can be executed at a time.";

/// The agent's lock file, one for the machine whatever folder the agent runs from: "Kestrune.lock"
/// in the station's run folder (the one of the bus folder `busFolder`).
std::filesystem::path AgentLockFile(
    const std::filesystem::path& busFolder = DefaultStationBusFolder());
/// The lock of the guardian of the agent at `agentPath`: one per agent path, in the same folder.
std::filesystem::path GuardianLockFile(
    const std::filesystem::path& agentPath,
    const std::filesystem::path& busFolder = DefaultStationBusFolder());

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
  /// Why the lock was not taken: EWOULDBLOCK when another process holds it, else the system's
  /// error (a missing run folder, a lock file this user may not open); 0 when taken.
  int Error() const { return FError; }
  /// "The station's run folder <folder> does not exist: the single-instance lock <file> cannot be
  /// taken." when that is why the lock was not taken; empty otherwise.
  std::string MissingFolderText() const;

 private:
  std::filesystem::path FLockFile;
  int FFile = -1;
  int FError = 0;
};

}  // namespace kestrune
