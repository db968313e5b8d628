// Services held in memory, for tests of code that watches and controls services.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_control.hpp"

namespace kestrune {

class TFakeServiceControl final : public IServiceControl {
 public:
  /// Called with the service and code of each control code a running service accepts.
  using TControlHook = std::function<void(const std::string& service, int code)>;

  /// Adds the service in the given state (or changes the state of an installed one).
  void SetState(const std::string& service, TServiceState state);
  /// Removes the service.
  void Uninstall(const std::string& service);
  /// Runs `hook` for every accepted control code, on the sender's thread.
  void OnControl(TControlHook hook);
  /// Whether the service manager can be reached; when not, every call raises
  /// kServiceErrorInvalidHandle.
  void SetManagerReachable(bool reachable);
  /// The control codes accepted so far, in order.
  std::vector<std::pair<std::string, int>> SentControls() const;

  bool IsServiceInstalled(const std::string& service) override;
  TServiceState QueryServiceState(const std::string& service) override;
  /// Refused with kServiceErrorNotActive unless the service runs.
  void SendServiceControl(const std::string& service, int code) override;
  /// Makes the service Running at once.
  void StartService(const std::string& service) override;
  /// Makes the service Stopped at once.
  void StopService(const std::string& service) override;

 private:
  TServiceState& stateOf(const std::string& service);
  void requireManager() const;

  mutable std::mutex FLock;
  std::map<std::string, TServiceState> FStates;
  std::vector<std::pair<std::string, int>> FSent;
  TControlHook FHook;
  bool FManagerReachable = true;
};

}  // namespace kestrune
