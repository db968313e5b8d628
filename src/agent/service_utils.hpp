// The station's services as a job sees them: waiting for a state, sending the guard service its
// codes and restarting Firebird through it, each step logged under the job's node.
//
// The agent never stops or starts the Firebird services itself: the guard service does that on
// request, and the agent learns the effect only from the states it watches.
#pragma once

#include <chrono>
#include <string>

#include "agent/cancellable.hpp"
#include "agent/log_tree.hpp"
#include "platform/service_control.hpp"

namespace kestrune {

/// True when the service exists on this station. Raises EServiceError "Error occured while
/// checking if service <name> is installed. " with the failure's detail (a service manager that
/// cannot be reached: "Cannot get the Service Manager Handle ...").
bool IsServiceInstalled(IServiceControl& services, const std::string& service);

/// Waits until the service is in the wanted state; waiting for "Stopped", a service that does not
/// run counts as reached. The deadline runs on the program's clock; the pauses between queries
/// (100 ms) are the job's sleep, or the thread's without a cancel interface. Logs under
/// `parentNode` when `log` is given and never raises: a time-out or any error is an error line
/// and the answer false; a stop request of the job answers false without a line.
bool WaitForServiceState(IServiceControl& services, ILogTreeIntf* log,
                         const ICancellableIntf* cancel, const std::string& service,
                         TLogNode parentNode, std::chrono::seconds timeout, TServiceState wanted);

/// True when the service runs (a wait of 2 seconds for "Running", without lines).
bool IsServiceRunning(IServiceControl& services, const std::string& service,
                      const ICancellableIntf* cancel = nullptr);

/// Sends a user-defined control code to the service; every refusal or failure is logged, never
/// raised.
void SendServiceCommand(IServiceControl& services, ILogTreeIntf* log, const std::string& service,
                        int code, TLogNode parentNode);

/// Has the guard service close the Firebird guardian and server and start them again, waiting up
/// to 10 seconds for each state. Answers true only when both services run again; false at once
/// (without sending anything) when the guard service does not run.
bool RestartDatabaseServicesViaGuard(IServiceControl& services, ILogTreeIntf* log,
                                     const ICancellableIntf* cancel, TLogNode parentNode,
                                     const std::string& serverService,
                                     const std::string& guardianService);

/// True on a 64-bit station.
bool IsWow64();

}  // namespace kestrune
