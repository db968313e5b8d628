#include "platform/system_mutex.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace kestrune {

TSystemMutex::TSystemMutex(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the name lives in the abstract namespace, not on disk.
  if (name.empty() || name.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // CLOEXEC: programs this process starts must not inherit the mutex.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    close(fd);
    return;
  }
  FSocket = fd;
}

TSystemMutex::~TSystemMutex() {
  if (FSocket >= 0) close(FSocket);
}

}  // namespace kestrune
