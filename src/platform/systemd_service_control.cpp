#include "platform/systemd_service_control.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/service_control_socket.hpp"

extern char** environ;

namespace kestrune {

namespace {

struct TCommandOutput {
  int ExitCode = -1;
  std::string Text;
};

/// Runs systemctl with `args` (no shell) and gathers what it writes.
TCommandOutput runSystemctl(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    throw EServiceError(kServiceErrorFailed, std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<std::string> store{"systemctl"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  TCommandOutput out;
  if (err != 0) {
    close(pipeFds[0]);
    throw EServiceError(kServiceErrorInvalidHandle,
                        std::string("Cannot run systemctl: ") + std::strerror(err));
  }
  char buf[4096];
  for (;;) {
    const auto n = read(pipeFds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.Text.append(buf, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace

bool IsSafeServiceName(const std::string& service) {
  return !service.empty() && service.front() != '-' &&
         std::all_of(service.begin(), service.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) ||
                  std::strchr(":_.@-\\", c) != nullptr;
         });
}

std::map<std::string, std::string> DefaultServiceUnits() {
  return {{"FirebirdServerDefaultInstance", "firebird3.0"},
          {"FirebirdGuardianDefaultInstance", "firebird3.0"}};
}

TServiceState ServiceStateFromSystemd(std::string_view activeState) {
  if (activeState == "active" || activeState == "reloading" || activeState == "refreshing")
    return TServiceState::Running;
  if (activeState == "activating") return TServiceState::Starting;
  if (activeState == "deactivating") return TServiceState::Stopping;
  if (activeState == "inactive" || activeState == "failed") return TServiceState::Stopped;
  return TServiceState::Unknown;
}

TSystemdServiceControl::TSystemdServiceControl(std::map<std::string, std::string> unitNames,
                                               std::filesystem::path controlFolder)
    : FUnitNames(std::move(unitNames)), FControlFolder(std::move(controlFolder)) {}

std::string TSystemdServiceControl::unitOf(const std::string& service) const {
  const auto it = FUnitNames.find(service);
  const std::string unit = it == FUnitNames.end() ? service : it->second;
  if (!IsSafeServiceName(unit))
    throw EServiceError(kServiceErrorDoesNotExist, "Invalid service name: " + service);
  return unit;
}

std::map<std::string, std::string> TSystemdServiceControl::unitProperties(
    const std::string& service) {
  const auto out =
      runSystemctl({"show", "--property=LoadState,ActiveState", "--", unitOf(service)});
  if (out.ExitCode != 0)
    throw EServiceError(kServiceErrorInvalidHandle, "systemctl show " + service + ": " + out.Text);
  std::map<std::string, std::string> props;
  std::istringstream lines(out.Text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

bool TSystemdServiceControl::IsServiceInstalled(const std::string& service) {
  try {
    return unitProperties(service)["LoadState"] == "loaded";
  } catch (const EServiceError& e) {
    if (e.Code() == kServiceErrorDoesNotExist) return false;
    throw;
  }
}

TServiceState TSystemdServiceControl::QueryServiceState(const std::string& service) {
  auto props = unitProperties(service);
  if (props["LoadState"] != "loaded")
    throw EServiceError(kServiceErrorDoesNotExist, "The service " + service + " does not exist.");
  return ServiceStateFromSystemd(props["ActiveState"]);
}

void TSystemdServiceControl::SendServiceControl(const std::string& service, int code) {
  if (!IsSafeServiceName(service))
    throw EServiceError(kServiceErrorDoesNotExist, "Invalid service name: " + service);
  SendControlCode(FControlFolder / (service + ".sock"), code);
}

void TSystemdServiceControl::StartService(const std::string& service) {
  changeUnit("start", service);
}

void TSystemdServiceControl::StopService(const std::string& service) {
  changeUnit("stop", service);
}

void TSystemdServiceControl::changeUnit(const std::string& verb, const std::string& service) {
  // Without waiting, as a service manager's start or stop returns: callers watch the state.
  const auto out = runSystemctl({"--no-block", verb, "--", unitOf(service)});
  if (out.ExitCode != 0)
    throw EServiceError(kServiceErrorFailed, "systemctl " + verb + " " + service + ": " + out.Text);
}

}  // namespace kestrune
