#include "platform/process_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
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

// The wait statuses of the started programs that ended, the newest last.
struct TLinuxProcessControl::TEnded {
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<std::pair<pid_t, int>> Statuses;
};

TLinuxProcessControl::TLinuxProcessControl(fs::path busFolder, std::optional<mode_t> programUmask)
    : FBusFolder(std::move(busFolder)),
      FProgramUmask(programUmask),
      FEnded(std::make_shared<TEnded>()) {}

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

  // Everything the child needs is made before the fork: between the fork and the exec it may
  // only call functions that are safe in a child of a threaded process.
  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(full.string());
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program = full.string(), folder = full.parent_path().string();
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigset_t all, none, previous;
  sigfillset(&all);
  sigemptyset(&none);

  // The child reports a failed exec through the pipe; a successful one closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {launchErrorCode(errno, full), 0};
  // No handler of this process may run in the child before its signals are reset.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = fork();
  if (pid == 0) {
    // Its own session, so the program outlives this one's terminal, with signals as a fresh
    // program has them whatever this process blocks, ignores or handles.
    setsid();
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);
    if (FProgramUmask) umask(*FProgramUmask);
    int err = chdir(folder.c_str()) == 0 ? 0 : errno;
    if (err == 0) {
      const int in = open("/dev/null", O_RDONLY);
      if (in >= 0 && in != STDIN_FILENO) {
        dup2(in, STDIN_FILENO);
        close(in);
      }
      // Whatever this process holds open (a download, a database connection) stays here; the
      // report pipe closes at the exec.
      const unsigned keep = static_cast<unsigned>(report[1]);
      if (keep > STDERR_FILENO + 1) close_range(STDERR_FILENO + 1, keep - 1, 0);
      close_range(keep + 1, ~0U, 0);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(program.c_str(), argv.data(), environ);
      err = errno;
    }
    [[maybe_unused]] const auto written = write(report[1], &err, sizeof err);
    _exit(127);
  }
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return {launchErrorCode(forkError, full), 0};
  }
  int childError = 0;
  ssize_t got;
  while ((got = read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {launchErrorCode(childError, full), 0};
  }

  // Detached: nobody waits for the program, so a thread takes its end and keeps its status.
  std::thread([pid, ended = FEnded] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard g(ended->Lock);
      ended->Statuses.emplace_back(pid, status);
      if (ended->Statuses.size() > kKeptExitStatuses) ended->Statuses.pop_front();
    }
    ended->Changed.notify_all();
  }).detach();
  return {kLaunchStarted, pid};
}

std::optional<int> TLinuxProcessControl::ExitStatus(pid_t pid, std::chrono::milliseconds wait) {
  std::unique_lock l(FEnded->Lock);
  std::optional<int> status;
  FEnded->Changed.wait_for(l, wait, [&] {
    // The newest first: a process id used again belongs to the last program that had it.
    for (auto it = FEnded->Statuses.rbegin(); it != FEnded->Statuses.rend(); ++it)
      if (it->first == pid) {
        status = it->second;
        return true;
      }
    return false;
  });
  return status;
}

}  // namespace kestrune
