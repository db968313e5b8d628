// test_pns_server: the test push server as a program, for the local store and manual runs. Listens
// on a free loopback port, writes that port to a file once it listens, and runs until SIGTERM or
// SIGINT.
#include <fmt/core.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>

#include "peers/pns/test_pns_server.hpp"

int main(int argc, char** argv) {
  std::string keyText;
  std::string portFile;
  CLI::App app{"Test push server on a free loopback port."};
  app.add_option("--key", keyText, "the link's key text (the station's PNS_KEY)")->required();
  app.add_option("--port-file", portFile, "where the port is written once it listens")->required();
  CLI11_PARSE(app, argc, argv);

  // Taken by sigwait below; the server's threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  kestrune::TTestPnsServer server(keyText);
  // Written whole under a temporary name: whoever waits for the file never reads half a port.
  const std::string partial = portFile + ".tmp";
  std::ofstream(partial) << server.Port() << "\n";
  std::filesystem::rename(partial, portFile);
  fmt::print("test push server on 127.0.0.1:{}\n", server.Port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}
