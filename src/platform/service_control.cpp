#include "platform/service_control.hpp"

#include <thread>

namespace kestrune {

std::string ServiceStateName(TServiceState state) {
  switch (state) {
    case TServiceState::Stopped:
      return "Stopped";
    case TServiceState::Starting:
      return "Starting";
    case TServiceState::Stopping:
      return "Stopping";
    case TServiceState::Running:
      return "Running";
    case TServiceState::Continuing:
      return "Continuing";
    case TServiceState::Pausing:
      return "Pausing";
    case TServiceState::Paused:
      return "Paused";
    default:
      return "Unknown";
  }
}

TServiceWaitResult AwaitServiceState(IServiceControl& services, const std::string& service,
                                     TServiceState wanted, std::chrono::milliseconds timeout,
                                     const std::function<bool()>& cancelled,
                                     std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (services.QueryServiceState(service) == wanted) return TServiceWaitResult::Reached;
    if (cancelled && cancelled()) return TServiceWaitResult::Cancelled;
    if (std::chrono::steady_clock::now() >= deadline) return TServiceWaitResult::TimedOut;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace kestrune
