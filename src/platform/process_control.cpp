#include "platform/process_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kProgramNameKeyLength = 15;

std::string programNameKey(std::string_view name) {
  constexpr std::string_view exe = ".exe";
  if (name.size() >= exe.size()) {
    const auto tail = name.substr(name.size() - exe.size());
    if (std::equal(tail.begin(), tail.end(), exe.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      name.remove_suffix(exe.size());
  }
  name = name.substr(0, kProgramNameKeyLength);
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

/// The process's state letter from /proc/<pid>/stat; 0 when the process is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The short name in parentheses may itself hold ") ", so the state follows the last ')'.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

bool isRunning(pid_t pid) {
  const char state = processState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

int launchErrorCode(int err, const fs::path& path) {
  switch (err) {
    case ENOENT: {
      std::error_code ec;
      return fs::is_directory(path.parent_path(), ec) ? kLaunchFileNotFound : kLaunchPathNotFound;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kLaunchPathNotFound;
    case EACCES:
    case EPERM:
    case ETXTBSY:
      return kLaunchAccessDenied;
    case ENOMEM:
    case EAGAIN:
      return kLaunchOutOfMemory;
    case ENOEXEC:
    case ELIBBAD:
      return kLaunchBadFormat;
    default:
      return kLaunchOutOfResources;
  }
}

}  // namespace

bool SameProgramName(std::string_view a, std::string_view b) {
  return programNameKey(a) == programNameKey(b);
}

fs::path ProgramPath(const fs::path& exePath) {
  if (!exePath.is_absolute())
    throw std::invalid_argument("a program is named by its full path: " + exePath.string());
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(exePath.parent_path(), ec);
  return (ec ? exePath.parent_path().lexically_normal() : folder) / exePath.filename();
}

bool IsProcessOf(const TProcessInfo& process, const fs::path& program, std::optional<uid_t> user) {
  return !process.ExePath.empty() && process.ExePath.parent_path() == program.parent_path() &&
         SameProgramName(process.ExePath.filename().string(), program.filename().string()) &&
         (!user || process.Uid == *user);
}

std::optional<std::vector<std::string>> ProcessArguments(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  // An ended process or a kernel thread has no command line.
  if (args.empty()) return std::nullopt;
  args.erase(args.begin());
  return args;
}

std::vector<pid_t> IProcessControl::FindProcesses(const fs::path& exePath,
                                                  std::optional<uid_t> user) {
  const fs::path program = ProgramPath(exePath);
  std::vector<pid_t> found;
  for (const auto& p : Snapshot())
    if (IsProcessOf(p, program, user)) found.push_back(p.Pid);
  return found;
}

pid_t IProcessControl::FindProcessIdByExeName(const fs::path& exePath, std::optional<uid_t> user) {
  const auto found = FindProcesses(exePath, user);
  return found.empty() ? 0 : found.front();
}

bool IProcessControl::RequestClose(const fs::path& exePath, std::optional<uid_t> user) {
  const auto found = FindProcesses(exePath, user);
  for (const pid_t pid : found) SendCloseRequest(pid);
  return !found.empty();
}

bool IProcessControl::KillProgram(const fs::path& exePath, int attempts,
                                  std::optional<uid_t> user) {
  for (int i = 0; i < attempts; ++i) {
    const auto found = FindProcesses(exePath, user);
    if (found.empty()) return true;
    for (const pid_t pid : found) TerminateProcess(pid);
  }
  return !IsProgramRunning(exePath, user);
}

TLinuxProcessControl::TLinuxProcessControl(fs::path busFolder) : FBusFolder(std::move(busFolder)) {}

std::vector<TProcessInfo> TLinuxProcessControl::Snapshot() {
  std::vector<TProcessInfo> result;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    TProcessInfo info;
    info.Pid = static_cast<pid_t>(std::stol(name));
    if (!isRunning(info.Pid)) continue;
    // Another user's process (without privileges) or a kernel thread: nothing tells what it runs.
    std::error_code linkError;
    std::string exe = fs::read_symlink(entry.path() / "exe", linkError).string();
    if (linkError || exe.empty()) continue;
    // An executable replaced while its process runs reads as "<path> (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    const auto user = ProcessUser(info.Pid);
    if (!user) continue;
    info.ExePath = exe;
    info.ExeName = info.ExePath.filename().string();
    info.Uid = *user;
    result.push_back(std::move(info));
  }
  std::sort(result.begin(), result.end(),
            [](const auto& a, const auto& b) { return a.Pid < b.Pid; });
  return result;
}

bool TLinuxProcessControl::TerminateProcess(pid_t pid) {
  if (pid <= 0 || kill(pid, SIGKILL) != 0) return false;
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(1);
  while (isRunning(pid) && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  return true;
}

void TLinuxProcessControl::SendCloseRequest(pid_t pid) {
  if (!SendToBusMember(FBusFolder, pid, TBusMessage{kCloseRequestMessage, 0, 0}))
    kill(pid, SIGTERM);
}

TLaunchResult TLinuxProcessControl::LaunchProgram(const fs::path& path,
                                                  const std::vector<std::string>& args) {
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  if (ec || path.empty()) return {kLaunchPathNotFound, 0};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, full.parent_path().c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Whatever this process holds open (a download, a database connection) stays here.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // Its own session, so the program outlives this one's terminal, with signals as a fresh program
  // has them whatever this process blocks or ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(full.string());
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int err = posix_spawn(&pid, full.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return {launchErrorCode(err, full), 0};

  // Detached: nobody waits for the program, so a thread reaps it when it ends.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {kLaunchStarted, pid};
}

}  // namespace kestrune
