#include "agent/guardian_start.hpp"

#include <unistd.h>

#include <cerrno>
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

std::string OwnFileUnfitForRestart(const std::filesystem::path& exePath,
                                   const std::string& runningVersion) {
  if (CheckExecutableForThisMachine(exePath) != TExecutableCheck::Whole)
    return exePath.string() + " is no whole executable of this machine";
  if (access(exePath.c_str(), X_OK) != 0)
    return exePath.string() + " may not be run by the agent's user";
  if (const std::string version = GetFileVersionString(exePath); version != runningVersion)
    return exePath.string() + " carries the version \"" + version + "\", not the running " +
           runningVersion;
  return "";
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
