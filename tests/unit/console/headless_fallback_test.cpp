// The built agent started under display names that nothing answers, or that take the connection
// and never answer: it must run on without the console within seconds (Qt alone would abort the
// process, or wait for ever) and end cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

// A listening socket that nothing accepts on: the kernel takes the connections, nobody answers.
int silentListener(int domain, const sockaddr* address, socklen_t length) {
  const int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, address, length) == 0 && listen(fd, 4) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Each environment names a display that does not answer: an X display nothing listens on, a
// Wayland compositor socket that is gone (relative to the runtime folder, or a full path), and an
// X display and a Wayland socket that take the connection and never answer.
TEST(HeadlessFallback, UnreachableDisplayRunsWithoutTheConsole) {
  int silentX = -1;
  std::string silentDisplay;
  for (int display = 50; display < 100 && silentX < 0; ++display) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(6000 + display));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    silentX = silentListener(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address);
    silentDisplay = "127.0.0.1:" + std::to_string(display);
  }
  ASSERT_GE(silentX, 0);
  const std::string silentWayland =
      (fs::temp_directory_path() / ("kestrune-silent-wl-" + std::to_string(getpid()))).string();
  sockaddr_un unixAddress{};
  unixAddress.sun_family = AF_UNIX;
  std::strcpy(unixAddress.sun_path, silentWayland.c_str());
  const int silentCompositor =
      silentListener(AF_UNIX, reinterpret_cast<sockaddr*>(&unixAddress), sizeof unixAddress);
  ASSERT_GE(silentCompositor, 0);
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
      {"X display that never answers", silentDisplay.c_str(), nullptr},
      {"Wayland compositor that never answers", nullptr, silentWayland.c_str()},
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
  close(silentX);
  close(silentCompositor);
  fs::remove(silentWayland);
}

}  // namespace
