// The built agent run as a process of a test's station: a copy of the executable under a name of
// the test's own (within the 15 characters programs are told apart by), so no other test's agent
// is taken for it; headless unless told otherwise, reached over the station's bus, ended by a
// signal.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/station_bus.hpp"

extern char** environ;

namespace kestrune::test {

/// Polls `condition` until it holds or `limit` passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class TAgentProcess {
 public:
  /// Copies the built agent `built` into `folder` as `name`; its bus is `bus`.
  TAgentProcess(const std::filesystem::path& built, const std::filesystem::path& folder,
                const std::string& name, std::filesystem::path bus)
      : FExe(folder / name), FBus(std::move(bus)) {
    std::filesystem::copy_file(built, FExe, std::filesystem::copy_options::overwrite_existing);
  }
  ~TAgentProcess() { Stop(SIGKILL); }
  TAgentProcess(const TAgentProcess&) = delete;
  TAgentProcess& operator=(const TAgentProcess&) = delete;

  const std::filesystem::path& Exe() const { return FExe; }
  /// Its parameter file, beside it.
  std::filesystem::path Ini() const {
    return std::filesystem::path(FExe).replace_extension(".ini");
  }

  /// Starts it on its own bus (and so its own run folder) and waits until it is there (a test
  /// notification, code 1003, reaches it); false, at once, when it ends before that.
  bool Start(std::chrono::seconds limit = std::chrono::seconds(120)) {
    // Leak reports of a killed agent would only be noise.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    setenv("KESTRUNE_BUS_DIR", FBus.c_str(), 1);
    spawn();
    bool ended = FPid <= 0;
    const bool up = WaitUntil(
        [&] {
          int status = 0;
          ended = ended || waitpid(FPid, &status, WNOHANG) == FPid;
          return ended || SendToBusMember(FBus, FPid, TBusMessage{kAgentPosMessage, 1003, 0});
        },
        limit);
    if (ended) FPid = 0;
    return up && !ended;
  }
  /// Sends `signal` (0: none) and waits up to `limit` for the process to end: its wait status, or
  /// none while it still runs.
  std::optional<int> EndWithin(int signal, std::chrono::seconds limit) {
    if (FPid <= 0) return std::nullopt;
    if (signal != 0) kill(FPid, signal);
    int status = 0;
    if (!WaitUntil([&] { return waitpid(FPid, &status, WNOHANG) == FPid; }, limit))
      return std::nullopt;
    FPid = 0;
    return status;
  }
  /// Sends the signal and waits for the process to end.
  void Stop(int signal) {
    if (FPid <= 0) return;
    kill(FPid, signal);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = 0;
  }
  /// Posts "AGENT_POS_WM" with `code` to the agent as the POS does.
  bool Notify(unsigned code) const {
    return FPid > 0 && SendToBusMember(FBus, FPid, TBusMessage{kAgentPosMessage, code, 0});
  }
  /// The text of every log file it wrote so far.
  std::string LogText() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(FExe.parent_path() / "logs", ec)) {
      std::ifstream in(f.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  /// Its process's short name, as ps, top and pkill see it; empty when it does not run.
  std::string ProcessName() const {
    std::string name;
    if (FPid > 0) std::getline(std::ifstream("/proc/" + std::to_string(FPid) + "/comm"), name);
    return name;
  }
  /// True once its log holds `text`.
  bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

  /// Its command-line arguments; without "--headless" it opens the console when a display answers.
  std::vector<std::string> Arguments{"--headless"};

 private:
  void spawn() {
    std::string exe = FExe.string();
    std::vector<char*> argv{exe.data()};
    for (std::string& a : Arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) FPid = 0;
  }

  std::filesystem::path FExe, FBus;
  pid_t FPid = 0;
};

}  // namespace kestrune::test
