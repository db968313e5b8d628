// kestruneguard: keeps the agent beside it running and puts its new executable in place.
#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <thread>

#include "common/date_time.hpp"
#include "common/system_utils.hpp"
#include "platform/guardian.hpp"
#include "platform/system_mutex.hpp"

int main(int argc, char** argv) {
  using namespace kestrune;
  // What the guardian creates (the agent's backup and failed copies get the agent's own mode) is
  // its account's alone; the agent it starts gets the mask the guardian was started with.
  const mode_t startUmask = umask(077);
  TGuardianSettings settings;
  settings.AgentPath = GetExeFolder() + "Kestrune";
  std::string busFolder = DefaultStationBusFolder().string();
  int pollMs = 1000, quitTimeoutSec = 1800, settleSec = 60;

  CLI::App app{"Kestrune guardian: restarts the agent and installs its new executable."};
  app.add_option("--agent", settings.AgentPath, "the agent's executable")->capture_default_str();
  app.add_option("--bus", busFolder, "the station bus folder")->capture_default_str();
  app.add_option("--poll-ms", pollMs, "milliseconds between two looks")->capture_default_str();
  app.add_option("--quit-timeout", quitTimeoutSec, "seconds the agent may take to quit")
      ->capture_default_str();
  app.add_option("--settle", settleSec, "seconds a new agent must stay up to be kept")
      ->capture_default_str();
  app.add_option("agent-args", settings.AgentArgs, "the agent's arguments, after --");
  CLI11_PARSE(app, argc, argv);
  settings.AgentPath = std::filesystem::absolute(settings.AgentPath);
  settings.PollInterval = std::chrono::milliseconds(pollMs);
  settings.QuitTimeout = std::chrono::seconds(quitTimeoutSec);
  settings.SettleTime = std::chrono::seconds(settleSec);

  // One guardian per agent: its lock, named after the agent's path, lies beside the agent's own in
  // the station's run folder.
  const TSystemMutex instance(GuardianLockFile(settings.AgentPath, busFolder));
  if (!instance.Acquired()) {
    if (const std::string missing = instance.MissingFolderText(); !missing.empty())
      fmt::print(stderr, "{}\n", missing);
    else
      fmt::print(stderr, "The Kestrune Guardian already runs for {}.\n",
                 settings.AgentPath.string());
    return 1;
  }

  // SIGTERM and SIGINT are taken by sigwait below; the threads started from here inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  TLinuxProcessControl processes(busFolder, startUmask);
  TGuardian guardian(settings, processes, [](const std::string& line) {
    fmt::print(stderr, "{} {}\n", FormatIsoDateTimeMs(Now()), line);
  });
  std::jthread worker([&guardian](std::stop_token stop) { guardian.Run(stop); });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}
