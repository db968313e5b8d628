// Processes of the station: found by their executable's full path, asked to close, killed, and
// started.
//
// A process is one of a program when its executable lies in the program's folder and its file
// name denotes the program as the station always has: without regard to case, on the first 15
// characters, a name that ends in ".exe" on the station's side being the same name without ".exe"
// on Linux. A process whose executable cannot be read (another user's, without privileges) is
// never taken for a program, whatever it calls itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/station_bus.hpp"

namespace kestrune {

/// One running process.
struct TProcessInfo {
  pid_t Pid = 0;
  /// The executable's file name.
  std::string ExeName;
  /// The executable's full path.
  std::filesystem::path ExePath;
  /// The user the process runs as (its effective user).
  uid_t Uid = 0;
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

/// The program a path names as processes are matched against it: the path with its folder's links
/// resolved. REQUIRES: an absolute path.
std::filesystem::path ProgramPath(const std::filesystem::path& exePath);

/// True when the process runs the program at `program` (a ProgramPath), as `user` when one is
/// given (see the file comment).
bool IsProcessOf(const TProcessInfo& process, const std::filesystem::path& program,
                 std::optional<uid_t> user = std::nullopt);

/// The arguments the process was started with (without the program itself); none when they
/// cannot be read.
std::optional<std::vector<std::string>> ProcessArguments(pid_t pid);

class IProcessControl {
 public:
  virtual ~IProcessControl() = default;
  /// The running processes whose executable can be read, in process-id order; processes that have
  /// ended are not listed.
  virtual std::vector<TProcessInfo> Snapshot() = 0;
  /// Ends the process at once. False when it could not be signalled.
  virtual bool TerminateProcess(pid_t pid) = 0;
  /// Asks the process to close: a member of the station bus gets a close request, another
  /// process SIGTERM.
  virtual void SendCloseRequest(pid_t pid) = 0;
  /// Starts the program at `path` with `args`, detached, in the program's own folder.
  virtual TLaunchResult LaunchProgram(const std::filesystem::path& path,
                                      const std::vector<std::string>& args = {}) = 0;
  /// The wait status of a program this object started, once it has ended, waiting up to `wait`
  /// for its end to be taken; none for a process it did not start, or one that still runs.
  virtual std::optional<int> ExitStatus(pid_t pid, std::chrono::milliseconds wait) {
    (void)pid;
    (void)wait;
    return std::nullopt;
  }

  /// Every running process of the program at `exePath`, in process-id order; only those of `user`
  /// when one is given. REQUIRES: an absolute path.
  std::vector<pid_t> FindProcesses(const std::filesystem::path& exePath,
                                   std::optional<uid_t> user = std::nullopt);
  /// The first running process of the program, 0 when none runs.
  pid_t FindProcessIdByExeName(const std::filesystem::path& exePath,
                               std::optional<uid_t> user = std::nullopt);
  /// True when a process of the program runs.
  bool IsProgramRunning(const std::filesystem::path& exePath,
                        std::optional<uid_t> user = std::nullopt) {
    return FindProcessIdByExeName(exePath, user) != 0;
  }
  /// Asks every running process of the program to close. False when none runs.
  bool RequestClose(const std::filesystem::path& exePath, std::optional<uid_t> user = std::nullopt);
  /// Up to `attempts` times: terminates every process of the program, stopping as soon as none
  /// runs. True when none runs at the end.
  bool KillProgram(const std::filesystem::path& exePath, int attempts = 20,
                   std::optional<uid_t> user = std::nullopt);
};

/// The Linux processes, read from /proc.
class TLinuxProcessControl final : public IProcessControl {
 public:
  /// `busFolder`: the station bus that close requests travel on. `programUmask`: the file mode
  /// creation mask the programs it starts get (a program of the station expects the one its
  /// account works with, not this process's own); none: this process's.
  explicit TLinuxProcessControl(std::filesystem::path busFolder = DefaultStationBusFolder(),
                                std::optional<mode_t> programUmask = std::nullopt);

  std::vector<TProcessInfo> Snapshot() override;
  /// Sends SIGKILL and waits up to a second for the process to be gone.
  bool TerminateProcess(pid_t pid) override;
  void SendCloseRequest(pid_t pid) override;
  /// The started program holds no descriptor of this process but its standard output and error
  /// (its input is /dev/null), runs in a session of its own with every signal as a fresh program
  /// has it, and with the programs' umask.
  TLaunchResult LaunchProgram(const std::filesystem::path& path,
                              const std::vector<std::string>& args = {}) override;
  /// The statuses of the last kKeptExitStatuses programs that ended are kept.
  std::optional<int> ExitStatus(pid_t pid, std::chrono::milliseconds wait) override;
  static constexpr std::size_t kKeptExitStatuses = 64;

 private:
  struct TEnded;
  std::filesystem::path FBusFolder;
  std::optional<mode_t> FProgramUmask;
  /// Shared with the threads that take the ends of the started programs.
  std::shared_ptr<TEnded> FEnded;
};

}  // namespace kestrune
