#include "agent/guardian_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/system_utils.hpp"
#include "platform/file_version.hpp"
#include "platform/guardian.hpp"
#include "platform/system_mutex.hpp"

namespace kestrune {

std::filesystem::path GuardianPath(const std::string& exeFolder) {
  return std::filesystem::path(exeFolder) / gGuardianExeName;
}

namespace {
/// This agent as its guardian knows it.
std::string ownAgentPath() { return GetExeFolder() + GetExeName(); }
}  // namespace

pid_t LaunchGuardian(IProcessControl& processes, const std::string& exeFolder) {
  // The guardian starts this agent again as it was started (a headless agent stays headless).
  std::vector<std::string> args = {"--agent", ownAgentPath(), "--"};
  const auto own = ProcessArguments(getpid());
  if (own) args.insert(args.end(), own->begin(), own->end());
  const TLaunchResult result = processes.LaunchProgram(GuardianPath(exeFolder), args);
  if (!result.Started())
    throw std::runtime_error("Could not start the Kestrune Guardian. Win32 error code: " +
                             std::to_string(result.Code));
  return result.Pid;
}

bool GuardianIsUp() {
  // The lock is taken for a moment when free: a guardian starting in that very moment ends, and
  // the next try starts another.
  const TSystemMutex probe(GuardianLockFile(ownAgentPath()));
  return probe.Error() == EWOULDBLOCK;
}

void StartGuardianIfNotRunning(IProcessControl& processes, const std::string& exeFolder,
                               ILogTreeIntf* log, TLogNode parentNode) {
  auto say = [&](const std::string& line) {
    if (log) log->Log(line, parentNode);
  };
  say("Checking if Kestrune Guardian is running...");
  const std::filesystem::path path = GuardianPath(exeFolder);
  if (processes.IsProgramRunning(path, geteuid())) {
    say("Kestrune Guardian is already running.");
    return;
  }
  say("Kestrune Guardian is not running, starting it: " + path.string());
  LaunchGuardian(processes, exeFolder);
  say("Kestrune Guardian has been started successfully.");
}

TOwnFileForRestart::TOwnFileForRestart(const std::filesystem::path& exePath,
                                       const std::string& runningVersion) {
  const int fd = open(exePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The checks read the open file, whatever stands at the name by then.
  const std::string opened = "/proc/self/fd/" + std::to_string(fd);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      CheckExecutableForThisMachine(opened) != TExecutableCheck::Whole)
    FUnfit = exePath.string() + " is no whole executable of this machine";
  else if (access(opened.c_str(), X_OK) != 0)
    FUnfit = exePath.string() + " may not be run by the agent's user";
  else if (const std::string version = GetFileVersionString(opened); version != runningVersion)
    FUnfit = exePath.string() + " carries the version \"" + version + "\", not the running " +
             runningVersion;
  if (FUnfit.empty())
    FFd = fd;
  else if (fd >= 0)
    close(fd);
}

TOwnFileForRestart::~TOwnFileForRestart() {
  if (FFd >= 0) close(FFd);
}

std::string OwnFileUnfitForRestart(const std::filesystem::path& exePath,
                                   const std::string& runningVersion) {
  return TOwnFileForRestart(exePath, runningVersion).unfit();
}

std::string RunningImageUnfitForRestart(const std::filesystem::path& image) {
  if (access(image.c_str(), X_OK) == 0) return "";
  return std::string("its running image may not be run (") + std::strerror(errno) + ")";
}

void CopyExecutableForGuardian(const std::filesystem::path& exePath) {
  const std::filesystem::path target = NewExecutablePath(exePath);
  if (std::filesystem::exists(target)) return;
  std::filesystem::path partial = target;
  partial += ".tmp";
  try {
    std::filesystem::copy_file(exePath, partial, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(partial, target);
  } catch (...) {
    // A copy cut by a full disk would hold the space the next try needs.
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    throw;
  }
}

}  // namespace kestrune
