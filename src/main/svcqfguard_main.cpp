// svcqfguard: the suite's database guard service. The agent sends it control codes 151 to 154 and
// it stops and starts the Firebird services; it runs as a systemd service with the rights to do so
// (on a station without systemd it refuses to, with the code of a failed service operation).
#include <fmt/core.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <system_error>
#include <thread>

#include "platform/guard_service.hpp"
#include "platform/process_service_control.hpp"
#include "platform/service_control_socket.hpp"

int main(int argc, char** argv) {
  using namespace kestrune;
  std::string socketPath = kDefaultGuardSocket;
  std::string guardianService = "FirebirdGuardianDefaultInstance";
  std::string serverService = "FirebirdServerDefaultInstance";

  CLI::App app{"Kestrune database guard service."};
  app.add_option("--socket", socketPath, "where control codes arrive")->capture_default_str();
  app.add_option("--guardian-service", guardianService, "the Firebird guardian service")
      ->capture_default_str();
  app.add_option("--server-service", serverService, "the Firebird server service")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  TLinuxProcessControl processes;
  const auto services = CreateStationServiceControl(processes);
  TGuardService guard(*services, guardianService, serverService);
  try {
    std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path());
    TServiceControlServer server(socketPath,
                                 [&guard](int code) { return guard.HandleControl(code); });
    std::jthread worker([&server](std::stop_token stop) { server.Serve(stop); });
    int signal = 0;
    sigwait(&stopSignals, &signal);
  } catch (const std::exception& e) {
    fmt::print(stderr, "svcqfguard: {}\n", e.what());
    return 1;
  }
  return 0;
}
