#include "platform/guard_service.hpp"

namespace kestrune {

TGuardService::TGuardService(IServiceControl& services, std::string firebirdGuardian,
                             std::string firebirdServer)
    : FServices(services),
      FGuardian(std::move(firebirdGuardian)),
      FServer(std::move(firebirdServer)) {}

int TGuardService::HandleControl(int code) {
  try {
    switch (code) {
      case kGuardCloseFirebirdGuardian:
        FServices.StopService(FGuardian);
        return 0;
      case kGuardCloseFirebirdServer:
        FServices.StopService(FServer);
        return 0;
      case kGuardStartFirebirdGuardian:
        FServices.StartService(FGuardian);
        return 0;
      case kGuardStartFirebirdServer:
        FServices.StartService(FServer);
        return 0;
      default:
        return kServiceErrorCannotAcceptControl;
    }
  } catch (const EServiceError& e) {
    return e.Code();
  }
}

}  // namespace kestrune
