// Services of a station whose init system is not systemd (a container, a plain init): each
// service is one program, installed when its executable is on the station and running while a
// process of it runs. Such a station has no service manager that could start or stop them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/process_control.hpp"
#include "platform/service_control.hpp"

namespace kestrune {

/// The station's default Firebird service names mapped to the programs Debian installs: the
/// guardian and, under it, the server.
std::map<std::string, std::filesystem::path> DefaultServicePrograms();

/// True when systemd is the station's init system (its runtime folder exists).
bool SystemdBooted(const std::filesystem::path& runtimeFolder = "/run/systemd/system");

class TProcessServiceControl final : public IServiceControl {
 public:
  /// `programs`: the executable of each service (a service not listed does not exist);
  /// `controlFolder`: where services listen for control codes.
  TProcessServiceControl(IProcessControl& processes,
                         std::map<std::string, std::filesystem::path> programs,
                         std::filesystem::path controlFolder);

  bool IsServiceInstalled(const std::string& service) override;
  /// Running while a process of the service's program runs, else Stopped.
  TServiceState QueryServiceState(const std::string& service) override;
  void SendServiceControl(const std::string& service, int code) override;
  /// Refused with kServiceErrorFailed: nothing here may start a service.
  void StartService(const std::string& service) override;
  /// Refused with kServiceErrorFailed: nothing here may stop a service.
  void StopService(const std::string& service) override;

 private:
  const std::filesystem::path& programOf(const std::string& service) const;

  IProcessControl& FProcesses;
  std::map<std::string, std::filesystem::path> FPrograms;
  std::filesystem::path FControlFolder;
};

/// The station's service control: systemd's units when systemd runs the station, else the
/// services' programs.
std::unique_ptr<IServiceControl> CreateStationServiceControl(IProcessControl& processes);

}  // namespace kestrune
