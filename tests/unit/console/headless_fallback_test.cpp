// The built agent started under display names that nothing answers: it must run on without the
// console (Qt alone would abort the process) and end cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string logsText(const fs::path& logs) {
  std::string text;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(logs, ec)) {
    std::ifstream in(f.path());
    text += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return text;
}

// Each environment names a display that does not answer: an X display nothing listens on, a
// Wayland compositor socket that is gone (relative to the runtime folder, or a full path).
TEST(HeadlessFallback, UnreachableDisplayRunsWithoutTheConsole) {
  struct Case {
    const char* name;
    const char* display;  // nullptr: unset
    const char* wayland;  // nullptr: unset
  };
  // TCP display 77 on loopback: no X server listens on port 6077 here.
  const Case cases[] = {
      {"X display that does not answer", "127.0.0.1:77", nullptr},
      {"stale Wayland display", nullptr, "kestrune-gone-0"},
      {"stale Wayland socket path", nullptr, "/nonexistent/kestrune-gone-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char templ[] = "/tmp/kestrune-nodisplay-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const fs::path station = templ;
    // The station's own run folder: its single-instance lock is this agent's alone.
    setenv("KESTRUNE_BUS_DIR", (station / "bus").c_str(), 1);
    fs::copy_file(KESTRUNE_PATH, station / "Kestrune");
    const auto set = [](const char* name, const char* value) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    };
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland);
    setenv("XDG_RUNTIME_DIR", station.c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");
    const std::string program = (station / "Kestrune").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    bool started = false;
    int status = 0;
    bool exited = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    while (!started && !exited && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      started = logsText(station / "logs").find("Kestrune started") != std::string::npos;
      exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    ASSERT_FALSE(exited) << "the agent ended on its own, status " << status << "\n"
                         << logsText(station / "logs");
    EXPECT_TRUE(started) << logsText(station / "logs");
    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fs::remove_all(station);
  }
}

}  // namespace
