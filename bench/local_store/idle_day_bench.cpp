// Reference: BM_IdleAgent for BM_StoreDay
// An idle day compressed: the built agent's CPU time, CPU share and peak resident memory while it
// runs its normal jobs on the local store (uploads every 2 seconds), against the same agent idle
// (TEST_MODE=Y: no job runs). scripts/bench lays out the store (scripts/local-store/setup) and
// exports KESTRUNE_LOCAL_STORE (the station folder) and KESTRUNE_LOCAL_STORE_INI (the station's
// full parameter file). Each phase watches the agent for KESTRUNE_IDLE_DAY_SECONDS (default 120)
// after a 25-second start, in which the first jobs run. The time reported is the agent's CPU time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process_control.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestrune;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

/// User and system CPU seconds of the process so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces, start behind its ")".
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/// Resident memory of the process in MB.
double residentMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

/// Ends every process of the executable at `path` (SIGKILL).
void killProgram(TLinuxProcessControl& processes, const fs::path& path) {
  for (const auto& p : processes.Snapshot())
    if (p.ExePath == path) processes.TerminateProcess(p.Pid);
}

/// Starts the agent headless; one that ends at once met another agent (one per machine) and is
/// started again, for up to 2 minutes. 0 when it never stayed.
pid_t startAgent(const fs::path& agent) {
  const std::string exe = agent.string();
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--headless"), nullptr};
  // Its lines are in its log file; they would only break up the benchmark's table.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
  pid_t started = 0;
  for (int attempt = 0; attempt < 60 && started == 0; ++attempt) {
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv, environ) != 0) break;
    std::this_thread::sleep_for(2s);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) started = pid;
  }
  posix_spawn_file_actions_destroy(&quiet);
  return started;
}

/// Runs the station's agent for one phase, with its full parameter file and the phase's settings.
void runPhase(benchmark::State& state, const std::map<std::string, std::string>& settings) {
  const fs::path station = env("KESTRUNE_LOCAL_STORE");
  const std::string fullIni = env("KESTRUNE_LOCAL_STORE_INI");
  if (station.empty() || fullIni.empty()) {
    state.SkipWithError("no local store (run it through scripts/bench)");
    return;
  }
  const int seconds = env("KESTRUNE_IDLE_DAY_SECONDS").empty()
                          ? 120
                          : std::atoi(env("KESTRUNE_IDLE_DAY_SECONDS").c_str());
  const fs::path agent = station / "bin" / "Kestrune";
  const fs::path guardian = station / "bin" / "kestruneguard";
  {
    // The phase's settings replace the file's lines of the same names.
    std::ifstream in(fullIni, std::ios::binary);
    std::ofstream out(station / "bin" / "Kestrune.ini", std::ios::binary | std::ios::trunc);
    for (const auto& [name, value] : settings) out << name << "=" << value << "\n";
    for (std::string line; std::getline(in, line);)
      if (!settings.contains(line.substr(0, line.find('=')))) out << line << "\n";
  }
  setenv("KESTRUNE_BUS_DIR", (station / "bus").c_str(), 1);
  fs::create_directories(station / "bus");
  TLinuxProcessControl processes(station / "bus");

  for (auto _ : state) {
    const pid_t pid = startAgent(agent);
    if (pid == 0) {
      state.SkipWithError("the agent did not start (another agent held the machine for 2 minutes)");
      return;
    }
    std::this_thread::sleep_for(25s);
    const double cpuBefore = cpuSeconds(pid);
    double peakMb = 0;
    for (int s = 0; s < seconds; ++s) {
      peakMb = std::max(peakMb, residentMb(pid));
      std::this_thread::sleep_for(1s);
    }
    const double cpu = cpuSeconds(pid) - cpuBefore;
    state.SetIterationTime(cpu);
    state.counters["cpu_share_pct"] = 100.0 * cpu / seconds;
    state.counters["rss_peak_mb"] = peakMb;
    // The guardian would start the agent again.
    killProgram(processes, guardian);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

void BM_IdleAgent(benchmark::State& state) { runPhase(state, {{"TEST_MODE", "Y"}}); }

void BM_StoreDay(benchmark::State& state) {
  runPhase(state, {{"DEMO_MODE", "Y"}, {"POS_TO_INTERIM_SEND_FREQUENCY", "2"}});
}

}  // namespace

BENCHMARK(BM_IdleAgent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreDay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
