#include "platform/process_service_control.hpp"

#include "platform/service_control_socket.hpp"
#include "platform/systemd_service_control.hpp"

namespace kestrune {

namespace fs = std::filesystem;

std::map<std::string, fs::path> DefaultServicePrograms() {
  return {{"FirebirdServerDefaultInstance", "/usr/sbin/firebird"},
          {"FirebirdGuardianDefaultInstance", "/usr/sbin/fbguard"}};
}

bool SystemdBooted(const fs::path& runtimeFolder) {
  std::error_code ec;
  return fs::is_directory(runtimeFolder, ec);
}

TProcessServiceControl::TProcessServiceControl(IProcessControl& processes,
                                               std::map<std::string, fs::path> programs,
                                               fs::path controlFolder)
    : FProcesses(processes),
      FPrograms(std::move(programs)),
      FControlFolder(std::move(controlFolder)) {}

const fs::path& TProcessServiceControl::programOf(const std::string& service) const {
  const auto it = FPrograms.find(service);
  std::error_code ec;
  if (it == FPrograms.end() || !fs::exists(it->second, ec))
    throw EServiceError(kServiceErrorDoesNotExist, "The service " + service + " does not exist.");
  return it->second;
}

bool TProcessServiceControl::IsServiceInstalled(const std::string& service) {
  try {
    programOf(service);
    return true;
  } catch (const EServiceError&) {
    return false;
  }
}

TServiceState TProcessServiceControl::QueryServiceState(const std::string& service) {
  return FProcesses.IsProgramRunning(programOf(service)) ? TServiceState::Running
                                                         : TServiceState::Stopped;
}

void TProcessServiceControl::SendServiceControl(const std::string& service, int code) {
  if (!IsSafeServiceName(service))
    throw EServiceError(kServiceErrorDoesNotExist, "Invalid service name: " + service);
  SendControlCode(FControlFolder / (service + ".sock"), code);
}

void TProcessServiceControl::StartService(const std::string& service) {
  throw EServiceError(kServiceErrorFailed, "No service manager runs on this station: " + service +
                                               " cannot be started.");
}

void TProcessServiceControl::StopService(const std::string& service) {
  throw EServiceError(kServiceErrorFailed, "No service manager runs on this station: " + service +
                                               " cannot be stopped.");
}

std::unique_ptr<IServiceControl> CreateStationServiceControl(IProcessControl& processes) {
  if (SystemdBooted()) return std::make_unique<TSystemdServiceControl>();
  return std::make_unique<TProcessServiceControl>(processes, DefaultServicePrograms(),
                                                  kDefaultServiceControlFolder);
}

}  // namespace kestrune
