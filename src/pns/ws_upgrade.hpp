// The HTTP/1.1 upgrade of the push link to WebSocket, and the socket that carries the link.
//
//   GET /root HTTP/1.1                      Host: server[:port]      Accept: */*
//   User-Agent: ...                         Content-Length: 0        Connection: Upgrade
//   Upgrade: websocket                      Sec-WebSocket-Key: base64(16 random bytes)
//   Sec-WebSocket-Protocol: synopsebin, synopsebinary                Sec-WebSocket-Version: 13
// The answer must be "HTTP/1.1 101", with Connection containing "upgrade", no body, Upgrade
// "websocket", an accepted sub-protocol and Sec-WebSocket-Accept = base64(SHA-1(key + GUID)).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/log_interface.hpp"
#include "pns/ws_process.hpp"

namespace kestrune {

/// Headers by upper-case name; the value of the last line of a name.
using THttpHeaders = std::map<std::string, std::string>;

/// The accept value for a key: Base64 of SHA-1 of the key followed by the RFC 6455 GUID.
std::string WebSocketAccept(const std::string& key);
/// Reads a request or status line and its headers, up to the empty line, before `deadline`;
/// bytes after it stay in `pending`. False with `error` for a closed connection, a time-out, or
/// a head above 64 KB.
bool ReadHttpHead(const TLinkSocket& socket, const TLinkDeadline& deadline, std::string& pending,
                  std::string& firstLine, THttpHeaders& headers, std::string& error);
/// True when the comma-separated header value holds `token` (any case).
bool HeaderHasToken(const std::string& value, std::string_view token);

/// The socket of a client link: the TCP connection, its upgrade and, once upgraded, its frame
/// process.
class THttpClientWebSockets {
 public:
  THttpClientWebSockets(std::string server, std::string port, ILogInterface* log);

  /// Opens the TCP connection within the connect time-out; false with `error` set.
  bool Open(int connectTimeoutMs, std::string& error);
  /// Upgrades the open connection to `protocol` (whose URI is the path); empty on success, else
  /// the error text.
  std::string WebSocketsUpgrade(std::unique_ptr<TWebSocketProtocolBinary> protocol,
                                const std::string& customHeader,
                                const TWebSocketProcessSettings& settings, int sendTimeoutMs,
                                int receiveTimeoutMs, TWebSocketProcess::TOnRequest onRequest);
  /// The frame process once upgraded (shared by the calls that use it), or null.
  std::shared_ptr<TWebSocketProcess> Process() const { return FProcess; }
  /// Called on the reading thread once the link closed, when set before the upgrade.
  std::function<void()> OnWebSocketsClosed;
  /// Closes the link: close frame, reading thread stopped, waiting callers woken.
  void Close();

 private:
  std::string FServer, FPort;
  ILogInterface* FLog;
  TLinkSocket FSocket;
  std::shared_ptr<TWebSocketProcess> FProcess;
  std::string FUri;
};

}  // namespace kestrune
