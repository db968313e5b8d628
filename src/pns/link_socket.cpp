/*
 * Connects a TCP socket to the first address of a host that answers, writes whole buffers and
 * reads with a wait. Connect works non-blocking and polls in 100 ms slices, so the deadline and
 * the job's stop request are checked between waits. It then leaves the socket blocking: SendAll
 * and RecvSome get their waits from poll and per-call flags.
 */
#include "pns/link_socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kestrune {

TLinkSocket& TLinkSocket::operator=(TLinkSocket&& other) noexcept {
  if (this != &other) {
    Close();
    FFd = other.Release();
  }
  return *this;
}

int TLinkSocket::Release() {
  int fd = FFd;
  FFd = -1;
  return fd;
}

void TLinkSocket::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool TLinkSocket::Connect(const std::string& host, const std::string& port,
                          const TLinkDeadline& deadline, std::string& error) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = gai_strerror(rc);
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  // This text stays only when no socket could be made for any address.
  error = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    // The guard closes the descriptor when this address fails and the loop moves on.
    TLinkSocket s(fd);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      while (!deadline.Expired()) {
        rc = ::poll(&p, 1, static_cast<int>(deadline.Slice(100).count()));
        if (rc != 0) break;
      }
      // When the deadline ends the wait with nothing ready, this stays and the address counts as
      // timed out.
      int soError = ETIMEDOUT;
      socklen_t len = sizeof soError;
      if (rc > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      rc = soError ? -1 : 0;
      errno = soError;
    }
    if (rc != 0) {
      error = deadline.Cancelled() ? "stop requested" : std::strerror(errno);
      continue;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Release keeps the guard's destructor from closing the connected descriptor.
    FFd = s.Release();
    return true;
  }
  return false;
}

bool TLinkSocket::SendAll(std::string_view data, const TLinkDeadline& deadline) const {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a signal. MSG_DONTWAIT returns at
    // once, so the deadline is checked between writes.
    const ssize_t n = ::send(FFd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || deadline.Expired()) return false;
    pollfd p{FFd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(deadline.Slice(100).count()));
  }
  return true;
}

long TLinkSocket::RecvSome(char* buf, size_t len, int ms) const {
  pollfd p{FFd, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, ms);
  while (rc < 0 && errno == EINTR);
  // A poll that timed out returns -2, told apart from -1 for an error.
  if (rc == 0) return -2;
  if (rc < 0) return -1;
  ssize_t n;
  do n = ::recv(FFd, buf, len, 0);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<long>(n);
}

}  // namespace kestrune
