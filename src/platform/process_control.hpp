// Processes of the station: found by executable name, asked to close, killed, and started.
//
// Program names are compared as the station always has: without regard to case, on the first 15
// characters of the file name (without folder), and a name that ends in ".exe" on the station's
// side is the same name without ".exe" on Linux.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/station_bus.hpp"

namespace kestrune {

/// One running process.
struct TProcessInfo {
  pid_t Pid = 0;
  /// The executable's file name, or the kernel's short process name when the executable cannot be
  /// read (another user's process, a kernel thread).
  std::string ExeName;
  /// The executable's full path; empty when it cannot be read.
  std::filesystem::path ExePath;
};

/// Launch results, numbered as the Windows shell's: 32 or less means the program did not start.
inline constexpr int kLaunchOutOfResources = 0;
inline constexpr int kLaunchFileNotFound = 2;
inline constexpr int kLaunchPathNotFound = 3;
inline constexpr int kLaunchAccessDenied = 5;
inline constexpr int kLaunchOutOfMemory = 8;
inline constexpr int kLaunchBadFormat = 11;
inline constexpr int kLaunchStarted = 42;

/// The outcome of starting a program.
struct TLaunchResult {
  /// kLaunchStarted, or one of the error codes above.
  int Code = kLaunchOutOfResources;
  /// The started process; 0 when it did not start.
  pid_t Pid = 0;
  /// True when the program was started.
  bool Started() const { return Code > 32; }
};

/// True when the two names denote the same program (see the file comment).
bool SameProgramName(std::string_view a, std::string_view b);

class IProcessControl {
 public:
  virtual ~IProcessControl() = default;
  /// The running processes in process-id order; processes that have ended are not listed.
  virtual std::vector<TProcessInfo> Snapshot() = 0;
  /// Ends the process at once. False when it could not be signalled.
  virtual bool TerminateProcess(pid_t pid) = 0;
  /// Asks every running process of the program to close: members of the station bus get a close
  /// request, the others SIGTERM. False when no process of the program runs.
  virtual bool RequestClose(const std::string& exeName) = 0;
  /// Starts the program at `path` with `args`, detached, in the program's own folder.
  virtual TLaunchResult LaunchProgram(const std::filesystem::path& path,
                                      const std::vector<std::string>& args = {}) = 0;
  /// The arguments a running process was started with (without the program itself); none when
  /// they cannot be read.
  virtual std::optional<std::vector<std::string>> ProcessArguments(pid_t pid) {
    (void)pid;
    return std::nullopt;
  }

  /// The first running process of the program, 0 when none runs.
  pid_t FindProcessIdByExeName(const std::string& exeName);
  /// True when a process of the program runs.
  bool IsProgramRunning(const std::string& exeName) { return FindProcessIdByExeName(exeName) != 0; }
  /// Up to `attempts` times: takes the program's first process and terminates it, stopping as soon
  /// as none runs. True when none runs at the end.
  bool KillProgram(const std::string& exeName, int attempts = 20);
};

/// The Linux processes, read from /proc.
class TLinuxProcessControl final : public IProcessControl {
 public:
  /// `busFolder`: the station bus that close requests travel on.
  explicit TLinuxProcessControl(std::filesystem::path busFolder = DefaultStationBusFolder());

  std::vector<TProcessInfo> Snapshot() override;
  /// Sends SIGKILL and waits up to a second for the process to be gone.
  bool TerminateProcess(pid_t pid) override;
  bool RequestClose(const std::string& exeName) override;
  TLaunchResult LaunchProgram(const std::filesystem::path& path,
                              const std::vector<std::string>& args = {}) override;
  std::optional<std::vector<std::string>> ProcessArguments(pid_t pid) override;

 private:
  std::filesystem::path FBusFolder;
};

}  // namespace kestrune
