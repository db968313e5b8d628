// Services of the station (systemd units here, where Windows has services): presence, state, and
// the user-defined control codes the agent sends to the suite's guard service.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace kestrune {

/// Service states, numbered as Windows reports them.
enum class TServiceState : int {
  Unknown = 0,
  Stopped = 1,
  Starting = 2,
  Stopping = 3,
  Running = 4,
  Continuing = 5,
  Pausing = 6,
  Paused = 7,
};

/// "Stopped", "Starting", "Stopping", "Running", "Continuing", "Pausing", "Paused", else "Unknown".
std::string ServiceStateName(TServiceState state);

/// The suite's database guard service and its user-defined control codes.
inline constexpr const char* kGuardServiceName = "svcqfguard";
inline constexpr int kGuardCloseFirebirdGuardian = 151;
inline constexpr int kGuardCloseFirebirdServer = 152;
inline constexpr int kGuardStartFirebirdGuardian = 153;
inline constexpr int kGuardStartFirebirdServer = 154;

/// Error codes of service failures, numbered as Windows numbers them.
inline constexpr int kServiceErrorAccessDenied = 5;
/// The service manager cannot be reached (Windows' invalid handle of the manager).
inline constexpr int kServiceErrorInvalidHandle = 6;
inline constexpr int kServiceErrorDoesNotExist = 1060;
inline constexpr int kServiceErrorCannotAcceptControl = 1061;
inline constexpr int kServiceErrorNotActive = 1062;
inline constexpr int kServiceErrorFailed = 1064;

/// A service operation that failed, with its error code.
class EServiceError : public std::runtime_error {
 public:
  EServiceError(int code, const std::string& msg) : std::runtime_error(msg), FCode(code) {}
  /// One of the kServiceError codes.
  int Code() const { return FCode; }

 private:
  int FCode;
};

class IServiceControl {
 public:
  virtual ~IServiceControl() = default;
  /// True when the service exists on this station. Raises EServiceError when the service manager
  /// cannot be asked.
  virtual bool IsServiceInstalled(const std::string& service) = 0;
  /// The service's current state. Raises EServiceError (kServiceErrorDoesNotExist, ...).
  virtual TServiceState QueryServiceState(const std::string& service) = 0;
  /// Sends a user-defined control code (128 to 255). Raises EServiceError:
  /// kServiceErrorNotActive when the service does not run, kServiceErrorCannotAcceptControl when
  /// it refuses the code, another code for other failures.
  virtual void SendServiceControl(const std::string& service, int code) = 0;
  /// Asks the service to start, without waiting for it. Only the guard service does this; the
  /// agent never starts or stops services itself. Raises EServiceError.
  virtual void StartService(const std::string& service) = 0;
  /// Asks the service to stop, without waiting for it. Raises EServiceError.
  virtual void StopService(const std::string& service) = 0;
};

/// The outcome of waiting for a service state.
enum class TServiceWaitResult { Reached, TimedOut, Cancelled };

/// Pauses between two queries of a wait.
using TServiceWaitSleep = std::function<void(std::chrono::milliseconds)>;

/// Queries the service every `interval` until it is in the wanted state, the time-out (on the
/// program's clock, ClockNow) has passed or `cancelled` answers true. `sleep` pauses between
/// queries (default: the calling thread sleeps). Query errors propagate.
TServiceWaitResult AwaitServiceState(
    IServiceControl& services, const std::string& service, TServiceState wanted,
    std::chrono::milliseconds timeout, const std::function<bool()>& cancelled = {},
    std::chrono::milliseconds interval = std::chrono::milliseconds(100),
    const TServiceWaitSleep& sleep = {});

}  // namespace kestrune
