// Scratch folders, waiting and fake programs for the platform tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_control.hpp"

namespace kestrune::test {

/// A fresh folder under /tmp (short, since socket paths must fit 108 bytes), removed afterwards.
class TScratchFolder {
 public:
  TScratchFolder() {
    char templ[] = "/tmp/kplat-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = templ;
  }
  ~TScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  const std::filesystem::path& path() const { return FPath; }
  std::filesystem::path operator/(const std::string& name) const { return FPath / name; }

 private:
  std::filesystem::path FPath;
};

/// Polls until the condition holds; false when it still does not after the deadline. The deadline
/// only keeps a broken test from hanging, it is not what the test checks.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool FileHasLine(const std::filesystem::path& path, const std::string& line) {
  std::istringstream lines(ReadFile(path));
  for (std::string l; std::getline(lines, l);)
    if (l == line) return true;
  return false;
}

/// A program name unique to this test process and tag, within the 15 characters names are
/// compared on.
inline std::string UniqueProgramName(const std::string& tag) {
  return "fp" + std::to_string(getpid()) + tag;
}

/// Copies fakeprog to `path`, so the process runs under that executable's name. `padding` bytes
/// appended make a copy that differs from fakeprog while still running as it.
inline void InstallFakeProgram(const std::filesystem::path& path, std::size_t padding = 0) {
  std::filesystem::copy_file(FAKEPROG_PATH, path,
                             std::filesystem::copy_options::overwrite_existing);
  if (padding) std::ofstream(path, std::ios::binary | std::ios::app) << std::string(padding, 'x');
}

/// A scratch folder that is also the station bus (KESTRUNE_BUS_DIR) and where fake programs report;
/// the programs named in Started() are killed at the end.
class TStationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUNE_BUS_DIR", Bus().c_str(), 1);
    setenv("FAKEPROG_REPORT", Report().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& name : FStarted) Processes.KillProgram(Scratch / name);
  }

  std::filesystem::path Bus() const { return Scratch / "bus"; }
  std::filesystem::path Report() const { return Scratch / "report.txt"; }

  /// Installs fakeprog as `name` in the scratch folder and starts it with `args`; waits until it
  /// has reported that it started.
  pid_t StartFake(const std::string& name, const std::vector<std::string>& args = {}) {
    InstallFakeProgram(Scratch / name);
    Started(name);
    const auto result = Processes.LaunchProgram(Scratch / name, args);
    EXPECT_TRUE(result.Started()) << result.Code;
    EXPECT_TRUE(WaitUntil([&] { return FileHasLine(Report(), name + " started"); }));
    return result.Pid;
  }
  /// Remembers a program to kill at the end.
  void Started(const std::string& name) { FStarted.push_back(name); }

  TScratchFolder Scratch;
  TLinuxProcessControl Processes{Scratch / "bus"};

 private:
  std::vector<std::string> FStarted;
};

}  // namespace kestrune::test
