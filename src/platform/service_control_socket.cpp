#include "platform/service_control_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/service_control.hpp"
#include "platform/socket_file.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr int kPollMs = 200;

sockaddr_un socketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path))
    throw std::system_error(ENAMETOOLONG, std::generic_category(), path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

class TFd {
 public:
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() {
    if (FFd >= 0) close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return FFd; }

 private:
  int FFd;
};

void setReceiveTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

/// One line of at most a few digits; false on time-out, close or garbage.
bool readNumberLine(int fd, int& value) {
  char buf[16];
  std::size_t len = 0;
  while (len < sizeof(buf)) {
    const auto n = read(fd, buf + len, sizeof(buf) - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    len += static_cast<std::size_t>(n);
    if (const void* nl = std::memchr(buf, '\n', len)) {
      const char* end = static_cast<const char*>(nl);
      const auto r = std::from_chars(buf, end, value);
      return r.ec == std::errc() && r.ptr == end;
    }
  }
  return false;
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool someoneListens(const sockaddr_un& addr) {
  TFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.get() >= 0 &&
         connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace

void SendControlCode(const fs::path& socketPath, int code) {
  const sockaddr_un addr = socketAddress(socketPath);
  TFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw EServiceError(kServiceErrorFailed, std::strerror(errno));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM)
      throw EServiceError(kServiceErrorAccessDenied, "Access denied to " + socketPath.string());
    throw EServiceError(kServiceErrorNotActive, "No service listens on " + socketPath.string());
  }
  writeAll(fd.get(), std::to_string(code) + "\n");
  setReceiveTimeout(fd.get(), 30);
  int answer = 0;
  if (!readNumberLine(fd.get(), answer))
    throw EServiceError(kServiceErrorFailed,
                        "No answer from the service on " + socketPath.string());
  if (answer != 0)
    throw EServiceError(answer, "The service refused the control code " + std::to_string(code));
}

TServiceControlServer::TServiceControlServer(fs::path socketPath, THandler handler)
    : FPath(std::move(socketPath)), FHandler(std::move(handler)) {
  const sockaddr_un addr = socketAddress(FPath);
  struct stat st {};
  if (lstat(FPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (someoneListens(addr))
      throw std::system_error(EADDRINUSE, std::generic_category(),
                              "a service already listens on " + FPath.string());
    unlink(FPath.c_str());
  }
  FSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) throw std::system_error(errno, std::generic_category(), "control socket");
  if (bind(FSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(FSocket, 8) != 0) {
    const std::system_error err(errno, std::generic_category(),
                                "cannot listen on " + FPath.string());
    close(FSocket);
    throw err;
  }
  try {
    SetSocketFileMode(FPath, 0660);
  } catch (...) {
    close(FSocket);
    throw;
  }
}

TServiceControlServer::~TServiceControlServer() {
  unlink(FPath.c_str());
  close(FSocket);
}

void TServiceControlServer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd pfd{FSocket, POLLIN, 0};
    if (poll(&pfd, 1, kPollMs) <= 0) continue;
    TFd client(accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) continue;
    // A client that says nothing must not hold the service up.
    setReceiveTimeout(client.get(), 2);
    int code = 0;
    if (!readNumberLine(client.get(), code)) continue;
    writeAll(client.get(), std::to_string(FHandler(code)) + "\n");
  }
}

}  // namespace kestrune
