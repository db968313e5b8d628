/*
 * Wraps IServiceControl calls in log lines under a job's node and turns service failures into
 * texts carrying Windows' wording of the error code. WaitForServiceState is the core: it checks
 * that the service exists, polls through AwaitServiceState with the job's cancel flag and sleep,
 * and reduces every outcome to true or false. SendServiceCommand logs refusals instead of raising
 * them. RestartDatabaseServicesViaGuard chains both over four guard commands. IsServiceInstalled
 * raises, wrapping any failure in an EServiceError that keeps the original code.
 */
#include "agent/service_utils.hpp"

#include <sys/utsname.h>

#include <cstring>
#include <thread>

#include "common/text_utils.hpp"

namespace kestrune {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;

TLogNode logLine(ILogTreeIntf* log, const std::string& msg, TLogNode parent,
                 TLogType type = TLogType::ltNormal) {
  // With no log interface nothing is written and kNoNode is returned, which later calls then pass
  // on as their parent.
  return log ? log->Log(msg, parent, type) : kNoNode;
}

void pause(const ICancellableIntf* cancel, std::chrono::milliseconds duration) {
  // A cancel interface supplies the job's own sleep; without one the calling thread sleeps for the
  // full duration.
  if (cancel)
    cancel->SleepFor(duration);
  else
    std::this_thread::sleep_for(duration);
}

/// Windows' texts of the service error codes the agent meets.
std::string serviceErrorText(int code) {
  switch (code) {
    case 0:
      return "The operation completed successfully.";
    case kServiceErrorAccessDenied:
      return "Access is denied.";
    case kServiceErrorInvalidHandle:
      return "The handle is invalid.";
    case kServiceErrorDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kServiceErrorCannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case kServiceErrorNotActive:
      return "The service has not been started.";
    default:
      return "The service failed.";
  }
}

// Any exception that is not an EServiceError counts as code 0, so its detail reads "0 - The
// operation completed successfully.".
int errorCodeOf(const std::exception& e) {
  const auto* serviceError = dynamic_cast<const EServiceError*>(&e);
  return serviceError ? serviceError->Code() : 0;
}

std::string errorDetail(const std::exception& e) {
  const int code = errorCodeOf(e);
  return std::string("Detail: ") + e.what() + "\r\nWin32 Error code: " + std::to_string(code) +
         " - " + serviceErrorText(code);
}

/// The sentence a detail gains when the service manager could not be reached.
std::string invalidHandleNote(const std::exception& e, const char* sentence) {
  // Only an invalid-handle failure gains the extra sentence; every other code adds an empty
  // string.
  return errorCodeOf(e) == kServiceErrorInvalidHandle ? std::string("\r\n") + sentence : "";
}

/// Whether the service exists; a manager that cannot be reached raises Windows' words.
bool installed(IServiceControl& services, const std::string& service) {
  try {
    return services.IsServiceInstalled(service);
  } catch (const EServiceError& e) {
    // Only an invalid handle is reworded, and it keeps its code so outer catches still recognise
    // it; other service errors are rethrown unchanged.
    if (e.Code() != kServiceErrorInvalidHandle) throw;
    throw EServiceError(e.Code(),
                        "Cannot get the Service Manager Handle (probably insufficient rights or "
                        "wrong computer name)");
  }
}

/// Raises "Cannot access the <service> Service." unless the service exists.
void requireInstalled(IServiceControl& services, const std::string& service) {
  if (!installed(services, service))
    throw EServiceError(kServiceErrorDoesNotExist, "Cannot access the " + service + " Service.");
}

constexpr const char* kPrivilegesNote =
    "Invalid Handle. You may need greater privileges to be able to control services.";

}  // namespace

bool IsServiceInstalled(IServiceControl& services, const std::string& service) {
  try {
    return installed(services, service);
  } catch (const std::exception& e) {
    // Whatever failed, the caller sees one EServiceError with the original code (0 for a
    // non-service exception) and the detail text appended.
    throw EServiceError(errorCodeOf(e), "Error occured while checking if service " + service +
                                            " is installed. \r\n" + errorDetail(e) +
                                            invalidHandleNote(e, kPrivilegesNote));
  }
}

bool WaitForServiceState(IServiceControl& services, ILogTreeIntf* log,
                         const ICancellableIntf* cancel, const std::string& service,
                         TLogNode parentNode, std::chrono::seconds timeout, TServiceState wanted) {
  const TLogNode node =
      logLine(log, "Waiting until " + service + " is acknowledged as " + ServiceStateName(wanted),
              parentNode);
  try {
    logLine(log, "Getting access to the Service Manager...", node);
    logLine(log, "Service Manager accessed. Accessing service " + service + "...", node);
    // A missing service raises kServiceErrorDoesNotExist here; the outer catch logs it as an error
    // and the wait answers false.
    requireInstalled(services, service);
    logLine(log, service + " Service accessed.", node);
    logLine(log, "Checking the " + service + " Service Status...", node);
    TServiceWaitResult result;
    try {
      result = AwaitServiceState(
          services, service, wanted, timeout,
          [cancel] { return cancel && cancel->cancelRequested(); }, kPollInterval,
          [cancel](std::chrono::milliseconds d) { pause(cancel, d); });
    } catch (const EServiceError& e) {
      // Querying a service that is not active fails with kServiceErrorNotActive; when Stopped is
      // wanted, that failure means the wanted state was reached.
      if (e.Code() == kServiceErrorNotActive && wanted == TServiceState::Stopped) {
        result = TServiceWaitResult::Reached;
      } else {
        // Every other query failure is rethrown with its code, so it reaches the outer catch and
        // is logged as an error.
        throw EServiceError(e.Code(), "Unable to INTERROGATE the " + service +
                                          " Service. Code: " + std::to_string(e.Code()) + " - " +
                                          serviceErrorText(e.Code()));
      }
    }
    switch (result) {
      case TServiceWaitResult::Reached:
        // A stopped service is simply not active, as the service manager reports it.
        if (wanted == TServiceState::Stopped)
          logLine(log, service + " Service is not active (OK since waiting for a stopped state).",
                  node);
        else
          logLine(log, service + " Service is " + UpperCase(ServiceStateName(wanted)) + ".", node);
        return true;
      case TServiceWaitResult::Cancelled:
        // A cancelled wait answers false without any line, unlike a time-out.
        return false;
      case TServiceWaitResult::TimedOut:
        // The time-out is raised so that the outer catch logs it; having no service code, its
        // detail shows code 0.
        throw std::runtime_error("Interrogation TIMEOUT for service: " + service +
                                 ".  Last Win32 error-code was: 0 - " + serviceErrorText(0));
    }
  } catch (const std::exception& e) {
    logLine(log,
            "Error occured during the waiting for a specific state on the " + service +
                " service. \r\n" + errorDetail(e) +
                invalidHandleNote(e,
                                  "Invalid Handle. Service not installed or you may need "
                                  "greater privileges to be able to control services."),
            parentNode, TLogType::ltError);
  }
  // Reached only after the catch above has logged the error.
  return false;
}

bool IsServiceRunning(IServiceControl& services, const std::string& service,
                      const ICancellableIntf* cancel) {
  // The call passes no log and kNoNode, so it is silent; an error and a time-out within 2 s both
  // read as not running.
  return WaitForServiceState(services, nullptr, cancel, service, kNoNode, 2s,
                             TServiceState::Running);
}

void SendServiceCommand(IServiceControl& services, ILogTreeIntf* log, const std::string& service,
                        int code, TLogNode parentNode) {
  try {
    logLine(log, "Getting access the Service Manager...", parentNode);
    logLine(log, "Getting access to the " + service + " Service...", parentNode);
    requireInstalled(services, service);
    logLine(log, service + " Service accessed. Sending command to " + service + " Service...",
            parentNode);
    try {
      services.SendServiceControl(service, code);
    } catch (const EServiceError& e) {
      // Not active and busy are logged as normal lines and still fall through to "posted
      // successfully"; only other codes log an error and return early.
      if (e.Code() == kServiceErrorNotActive) {
        logLine(
            log,
            "Command request reported that the " + service + " service is not currently active.",
            parentNode);
      } else if (e.Code() == kServiceErrorCannotAcceptControl) {
        logLine(log,
                "Command request reported that the service is busy or cannot accept the command.",
                parentNode);
      } else {
        logLine(log,
                service + " is unable to perform the requested command. Win32 reason code: " +
                    std::to_string(e.Code()) + " - " + serviceErrorText(e.Code()) + " (Resumed)",
                parentNode, TLogType::ltError);
        return;
      }
    }
    logLine(log, "Command request posted successfully.", parentNode);
  } catch (const std::exception& e) {
    // Failures outside the send itself, such as a missing service, are logged here instead of
    // being raised.
    logLine(log,
            "Error closing service \"" + service + "\". \r\n" + errorDetail(e) +
                invalidHandleNote(e, kPrivilegesNote),
            parentNode, TLogType::ltError);
  }
}

bool RestartDatabaseServicesViaGuard(IServiceControl& services, ILogTreeIntf* log,
                                     const ICancellableIntf* cancel, TLogNode parentNode,
                                     const std::string& serverService,
                                     const std::string& guardianService) {
  const TLogNode node = logLine(log, "Restarting database services using QF Guard...", parentNode);
  // When the guard is not running, no command is sent and no wait is made.
  if (!IsServiceRunning(services, kGuardServiceName, cancel)) {
    logLine(log,
            "Could not restart the services using QF Guard because it is NOT RUNNING. This "
            "service must be started.",
            node, TLogType::ltError);
    return false;
  }
  struct TStep {
    const char* label;
    int code;
    // Refers to the caller's strings, which outlive the loop because the steps live only within
    // this call.
    const std::string& service;
    TServiceState state;
  };
  // Both services are closed, guardian first, and then started in the same order.
  const TStep steps[] = {
      {"Close Firebird Guardian", kGuardCloseFirebirdGuardian, guardianService,
       TServiceState::Stopped},
      {"Close Firebird Server", kGuardCloseFirebirdServer, serverService, TServiceState::Stopped},
      {"Start Firebird Guardian", kGuardStartFirebirdGuardian, guardianService,
       TServiceState::Running},
      {"Start Firebird Server", kGuardStartFirebirdServer, serverService, TServiceState::Running},
  };
  bool guardianUp = false;
  bool serverUp = false;
  for (const TStep& step : steps) {
    // The pause of one second comes between steps, never before the first.
    if (&step != steps) pause(cancel, 1000ms);
    const TLogNode stepNode = logLine(log, step.label, node);
    SendServiceCommand(services, log, kGuardServiceName, step.code, stepNode);
    // The results of the stop steps are not kept: a stop that times out still goes on to the
    // starts.
    const bool reached =
        WaitForServiceState(services, log, cancel, step.service, stepNode, 10s, step.state);
    // Only the two start steps decide the answer: a guardian that comes up while the server times
    // out gives false.
    if (step.code == kGuardStartFirebirdGuardian) guardianUp = reached;
    if (step.code == kGuardStartFirebirdServer) serverUp = reached;
  }
  return guardianUp && serverUp;
}

bool IsWow64() {
  utsname name{};
  if (uname(&name) != 0) throw std::runtime_error("uname: " + std::string(std::strerror(errno)));
  // Looks for "64" in the machine name: "x86_64" or "aarch64" gives true, "i686" gives false.
  return std::strstr(name.machine, "64") != nullptr;
}

}  // namespace kestrune
