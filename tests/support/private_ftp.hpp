#pragma once
// An FTP server of a test's own: the FTP peer's pyftpdlib server (tests/peers/ftp.d/pyftpd.py) on
// its own port and root, with the suite's account, ended with the sessions it forked.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/agent_process.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace kestrune::test {

/// True when something accepts connections on the loopback port.
inline bool PortOpen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return open;
}

class TPrivateFtp {
 public:
  /// `settings` are the server's own NAME=value settings: FTP_RATE (bytes a second sent to a
  /// client, so a download can be cut half-way), FTP_NO_MDTM (no file times, as some servers).
  TPrivateFtp(std::filesystem::path root, int port, std::vector<std::string> settings)
      : FRoot(std::move(root)), FPort(port), FSettings(std::move(settings)) {
    std::filesystem::create_directories(FRoot);
    std::filesystem::permissions(FRoot, std::filesystem::perms::all);
  }
  ~TPrivateFtp() { Kill(); }
  TPrivateFtp(const TPrivateFtp&) = delete;
  TPrivateFtp& operator=(const TPrivateFtp&) = delete;

  void Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("FTP_USER=" + Env("KESTRUNE_FTP_USER"));
    env.push_back("FTP_PASSWORD=" + Env("KESTRUNE_FTP_PASSWORD"));
    env.push_back("FTP_ROOT=" + FRoot.string());
    env.push_back("FTP_PORT=" + std::to_string(FPort));
    env.insert(env.end(), FSettings.begin(), FSettings.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(KESTRUNE_PYFTPD),
                    nullptr};
    // Its own process group: the sessions it forks go with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    ASSERT_EQ(posix_spawn(&FPid, argv[0], nullptr, &attr, argv, envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    ASSERT_TRUE(WaitUntil([&] { return PortOpen(FPort); }, std::chrono::seconds(20)));
  }
  /// Goes away at once, sessions and all.
  void Kill() {
    if (FPid <= 0) return;
    ::kill(-FPid, SIGKILL);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = 0;
  }
  int Port() const { return FPort; }
  const std::filesystem::path& Root() const { return FRoot; }

 private:
  std::filesystem::path FRoot;
  int FPort;
  std::vector<std::string> FSettings;
  pid_t FPid = 0;
};

}  // namespace kestrune::test
