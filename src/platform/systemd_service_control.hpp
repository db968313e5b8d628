// Services as systemd units. The station's service names (parameters such as FB_SERVER_SVC) are
// mapped to units; control codes go to the service's control socket.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/service_control.hpp"

namespace kestrune {

/// Where services listen for control codes, one "<service>.sock" each.
inline constexpr const char* kDefaultServiceControlFolder = "/run/kestrune/svc";

/// The station's default Firebird service names mapped to Debian's unit, which runs the Firebird
/// guardian and, under it, the server.
std::map<std::string, std::string> DefaultServiceUnits();

/// True when the name may reach a command line or a socket path: only the characters systemd
/// allows in unit names, and never an option.
bool IsSafeServiceName(const std::string& service);

/// The state of a unit's "ActiveState" ("active", "inactive", ...).
TServiceState ServiceStateFromSystemd(std::string_view activeState);

class TSystemdServiceControl final : public IServiceControl {
 public:
  /// `unitNames`: the unit of each service name (a name not listed is its own unit);
  /// `controlFolder`: where services listen for control codes.
  explicit TSystemdServiceControl(
      std::map<std::string, std::string> unitNames = DefaultServiceUnits(),
      std::filesystem::path controlFolder = kDefaultServiceControlFolder);

  bool IsServiceInstalled(const std::string& service) override;
  TServiceState QueryServiceState(const std::string& service) override;
  void SendServiceControl(const std::string& service, int code) override;
  void StartService(const std::string& service) override;
  void StopService(const std::string& service) override;

 private:
  std::string unitOf(const std::string& service) const;
  /// LoadState and ActiveState of the service's unit.
  std::map<std::string, std::string> unitProperties(const std::string& service);
  void changeUnit(const std::string& verb, const std::string& service);

  std::map<std::string, std::string> FUnitNames;
  std::filesystem::path FControlFolder;
};

}  // namespace kestrune
