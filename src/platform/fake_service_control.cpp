#include "platform/fake_service_control.hpp"

namespace kestrune {

void TFakeServiceControl::SetState(const std::string& service, TServiceState state) {
  std::lock_guard lock(FLock);
  FStates[service] = state;
}

void TFakeServiceControl::Uninstall(const std::string& service) {
  std::lock_guard lock(FLock);
  FStates.erase(service);
}

void TFakeServiceControl::OnControl(TControlHook hook) {
  std::lock_guard lock(FLock);
  FHook = std::move(hook);
}

std::vector<std::pair<std::string, int>> TFakeServiceControl::SentControls() const {
  std::lock_guard lock(FLock);
  return FSent;
}

void TFakeServiceControl::SetManagerReachable(bool reachable) {
  std::lock_guard lock(FLock);
  FManagerReachable = reachable;
}

void TFakeServiceControl::requireManager() const {
  if (!FManagerReachable)
    throw EServiceError(kServiceErrorInvalidHandle, "The service manager cannot be reached.");
}

TServiceState& TFakeServiceControl::stateOf(const std::string& service) {
  requireManager();
  const auto it = FStates.find(service);
  if (it == FStates.end())
    throw EServiceError(kServiceErrorDoesNotExist, "The service " + service + " does not exist.");
  return it->second;
}

bool TFakeServiceControl::IsServiceInstalled(const std::string& service) {
  std::lock_guard lock(FLock);
  requireManager();
  return FStates.count(service) != 0;
}

TServiceState TFakeServiceControl::QueryServiceState(const std::string& service) {
  std::lock_guard lock(FLock);
  return stateOf(service);
}

void TFakeServiceControl::SendServiceControl(const std::string& service, int code) {
  TControlHook hook;
  {
    std::lock_guard lock(FLock);
    if (stateOf(service) != TServiceState::Running)
      throw EServiceError(kServiceErrorNotActive, "The service " + service + " is not active.");
    FSent.emplace_back(service, code);
    hook = FHook;
  }
  if (hook) hook(service, code);
}

void TFakeServiceControl::StartService(const std::string& service) {
  std::lock_guard lock(FLock);
  stateOf(service) = TServiceState::Running;
}

void TFakeServiceControl::StopService(const std::string& service) {
  std::lock_guard lock(FLock);
  stateOf(service) = TServiceState::Stopped;
}

}  // namespace kestrune
