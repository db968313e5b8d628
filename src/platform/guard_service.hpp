// The suite's database guard service ("svcqfguard"): the agent runs as an ordinary program and has
// this service stop and start the Firebird services by sending it user-defined control codes.
#pragma once

#include <string>

#include "platform/service_control.hpp"

namespace kestrune {

/// Where the guard service listens for control codes by default.
inline constexpr const char* kDefaultGuardSocket = "/run/kestrune/svc/svcqfguard.sock";

class TGuardService {
 public:
  /// `firebirdGuardian` and `firebirdServer`: the services that codes 151/153 and 152/154 act on.
  TGuardService(IServiceControl& services, std::string firebirdGuardian,
                std::string firebirdServer);

  /// Carries out one control code: 151 stops the Firebird guardian, 152 the server, 153 starts the
  /// guardian, 154 the server. Answers 0, kServiceErrorCannotAcceptControl for any other code, or
  /// the error code of a failed start or stop.
  int HandleControl(int code);

 private:
  IServiceControl& FServices;
  std::string FGuardian;
  std::string FServer;
};

}  // namespace kestrune
