#include "platform/service_control.hpp"

#include <thread>

#include "common/date_time.hpp"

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
                                     std::chrono::milliseconds interval,
                                     const TServiceWaitSleep& sleep) {
  const auto deadline = SteadyNow() + timeout;
  for (;;) {
    if (services.QueryServiceState(service) == wanted) return TServiceWaitResult::Reached;
    if (cancelled && cancelled()) return TServiceWaitResult::Cancelled;
    if (SteadyNow() >= deadline) return TServiceWaitResult::TimedOut;
    if (sleep)
      sleep(interval);
    else
      std::this_thread::sleep_for(interval);
  }
}

}  // namespace kestrune
