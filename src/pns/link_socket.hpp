// The TCP side of the push link: connecting within a deadline and writing whole buffers.
#pragma once

#include <string>
#include <string_view>

#include "pns/link_monitor.hpp"

namespace kestrune {

/// Owns one socket descriptor.
class TLinkSocket {
 public:
  TLinkSocket() = default;
  explicit TLinkSocket(int fd) : FFd(fd) {}
  ~TLinkSocket() { Close(); }
  TLinkSocket(TLinkSocket&& other) noexcept : FFd(other.Release()) {}
  TLinkSocket& operator=(TLinkSocket&& other) noexcept;

  int Fd() const { return FFd; }
  bool IsOpen() const { return FFd >= 0; }
  int Release();
  void Close();

  /// Connects to host:port (IPv4 or IPv6, the first address that answers) before `deadline`;
  /// false with `error` set otherwise.
  bool Connect(const std::string& host, const std::string& port, const TLinkDeadline& deadline,
               std::string& error);
  /// Writes all of `data` before `deadline`, however slowly the peer takes it; false when the
  /// peer is gone or the deadline passed first.
  bool SendAll(std::string_view data, const TLinkDeadline& deadline) const;
  /// Waits up to `ms` for bytes and reads what came: >0 bytes, 0 at the end of the stream, -1 on
  /// an error, -2 when nothing came in time.
  long RecvSome(char* buf, size_t len, int ms) const;

 private:
  int FFd = -1;
};

}  // namespace kestrune
