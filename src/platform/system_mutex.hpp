// A Windows-style system-wide mutex, held as an abstract-namespace Unix socket bound
// to the mutex's name: the kernel lets only one process bind a name, frees it when that process
// ends (also by a crash), and no user can take it from another.
#pragma once

#include <string>

namespace kestrune {

/// The agent's single-instance name: one agent per machine, for every user.
inline constexpr const char* kAgentMutexName = "Global\\C6708349-F15D-4F0C-9ECA-3282E53E50B4";

/// Shown when a second agent starts.
inline constexpr const char* kAgentAlreadyRunningText =
    "Agent is already running and only one instance can be executed at a time.";

class TSystemMutex {
 public:
  /// Tries to take the named mutex; Acquired() tells whether this process now holds it. Names
  /// longer than 107 bytes count as not acquired.
  explicit TSystemMutex(const std::string& name);
  ~TSystemMutex();
  TSystemMutex(const TSystemMutex&) = delete;
  TSystemMutex& operator=(const TSystemMutex&) = delete;

  /// True when this object holds the mutex; false when another process holds it or it failed.
  bool Acquired() const { return FSocket >= 0; }

 private:
  int FSocket = -1;
};

}  // namespace kestrune
