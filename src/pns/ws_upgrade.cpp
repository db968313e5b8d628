/*
 * Carries out the client side of the HTTP/1.1 upgrade to WebSocket. Open connects the socket.
 * WebSocketsUpgrade then sends the GET with a random key and both sub-protocols, reads the answer
 * head with ReadHttpHead, and checks the 101 status, the headers and the accept challenge. On
 * success it moves the socket, the protocol and any bytes read past the head into a new
 * TWebSocketProcess and starts it. A non-null FProcess marks the client as upgraded, and Close
 * releases the process before the socket.
 */
#include "pns/ws_upgrade.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

#include "common/base64.hpp"
#include "common/system_utils.hpp"
#include "common/text_utils.hpp"

#ifndef KESTRUNE_VERSION
// The User-Agent line falls back to these when the build defines no version.
#define KESTRUNE_VERSION "0.0.0"
#define KESTRUNE_VERSION_MAJOR "0"
#endif

namespace kestrune {
namespace {

// Tested before each read with ">", so pending can pass this size by up to one 4096-byte read
// before the head is refused.
constexpr size_t kMaxHttpHead = 65536;
// Appended to the key before hashing, on both the sending and the checking side.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The lookup uses the exact key, so callers pass upper-case names, as ReadHttpHead stores them; an
// absent header gives an empty text.
std::string Header(const THttpHeaders& h, const char* name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

}  // namespace

std::string WebSocketAccept(const std::string& key) {
  return EncodeBase64(Sha1(key + std::string(kWebSocketGuid)));
}

// "start <= size" also tests the empty piece after a trailing comma; for "keep-alive, Upgrade" the
// pieces are "keep-alive" and, once trimmed, "Upgrade", which matches "upgrade".
bool HeaderHasToken(const std::string& value, std::string_view token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    if (SameText(Trim(std::string_view(value).substr(start, end - start)), token)) return true;
    start = end + 1;
  }
  return false;
}

bool ReadHttpHead(const TLinkSocket& socket, const TLinkDeadline& deadline, std::string& pending,
                  std::string& firstLine, THttpHeaders& headers, std::string& error) {
  size_t end;
  char buf[4096];
  // pending may already hold the whole head from earlier bytes, in which case no read happens.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxHttpHead) {
      error = fmt::format("EWebSockets: HTTP head above {} bytes", kMaxHttpHead);
      return false;
    }
    if (deadline.Expired()) {
      error = "No server response";
      return false;
    }
    // Zero or -1 ends the read as a closed or failed connection; other negative results just loop
    // back to the size and deadline checks.
    long n = socket.RecvSome(buf, sizeof buf, static_cast<int>(deadline.Slice(100).count()));
    if (n == 0 || n == -1) {
      error = "No server response";
      return false;
    }
    if (n > 0) pending.append(buf, static_cast<size_t>(n));
  }
  std::string_view head = std::string_view(pending).substr(0, end);
  size_t lineEnd = head.find("\r\n");
  firstLine = std::string(head.substr(0, lineEnd));
  headers.clear();
  // Lines without a colon are skipped; names are trimmed and upper-cased, and a repeated name
  // keeps its last value.
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers[UpperCase(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  // Removes the head and its blank line; what stays may be frames the server sent right after the
  // 101, and it is handed to the process.
  pending.erase(0, end + 4);
  return true;
}

THttpClientWebSockets::THttpClientWebSockets(std::string server, std::string port,
                                             ILogInterface* log)
    : FServer(std::move(server)), FPort(std::move(port)), FLog(log) {}

bool THttpClientWebSockets::Open(int connectTimeoutMs, std::string& error) {
  return FSocket.Connect(FServer, FPort, TLinkDeadline(connectTimeoutMs), error);
}

std::string THttpClientWebSockets::WebSocketsUpgrade(
    std::unique_ptr<TWebSocketProtocolBinary> protocol, const std::string& customHeader,
    const TWebSocketProcessSettings& settings, int sendTimeoutMs, int receiveTimeoutMs,
    TWebSocketProcess::TOnRequest onRequest) {
  const std::string uri = protocol->Uri();
  // A second upgrade is refused, with a different text when the URI matches the first, in any
  // case.
  if (FProcess) {
    if (SameText(FUri, uri)) return "Already upgraded to WebSockets on this URI";
    return fmt::format("Already upgraded to WebSockets with URI=[{}] but requested [{}]", FUri,
                       uri);
  }
  try {
    unsigned char nonce[16];
    // 16 random bytes give a 24-character Base64 key.
    RAND_bytes(nonce, sizeof nonce);
    std::string key = EncodeBase64(std::string(reinterpret_cast<char*>(nonce), sizeof nonce));
    // A path without its leading slash gets one: "root" becomes "/root".
    std::string request = "GET " + (uri.starts_with("/") ? uri : "/" + uri) + " HTTP/1.1\r\n";
    request += "Host: " + FServer + (FPort == "80" ? "" : ":" + FPort) + "\r\n";
    request += "Accept: */*\r\n";
    request += std::string("User-Agent: Mozilla/5.0 (Linux x86_64) HCWS/") + KESTRUNE_VERSION +
               " Kestrune/" + KESTRUNE_VERSION_MAJOR + "\r\n";
    request += "Content-Length: 0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Protocol: synopsebin, synopsebinary\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    // The custom header goes in as given, so several headers must already be separated by CRLF.
    if (!customHeader.empty()) request += customHeader + "\r\n";
    request += "\r\n";
    // Open must have succeeded first, else this reports no server response.
    if (!FSocket.IsOpen() || !FSocket.SendAll(request, TLinkDeadline(sendTimeoutMs)))
      return "No server response";

    std::string pending, status, error;
    THttpHeaders h;
    if (!ReadHttpHead(FSocket, TLinkDeadline(receiveTimeoutMs), pending, status, h, error))
      return error;
    // Only the first 12 characters are compared, in any case; any other status line becomes the
    // returned error.
    if (!SameText(std::string_view(status).substr(0, 12), "HTTP/1.1 101"))
      return status.empty() ? "No server response" : status;
    std::string length = Header(h, "CONTENT-LENGTH");
    if (!HeaderHasToken(Header(h, "CONNECTION"), "upgrade") || !(length.empty() || length == "0") ||
        !SameText(Header(h, "UPGRADE"), "websocket") ||
        !protocol->SetSubProtocol(Header(h, "SEC-WEBSOCKET-PROTOCOL")))
      return "Invalid HTTP Upgrade Header";
    std::string accept;
    // Malformed Base64 leaves accept empty, which never equals the 20-byte digest, so it fails as
    // a bad challenge.
    try {
      accept = DecodeBase64(Header(h, "SEC-WEBSOCKET-ACCEPT"));
    } catch (const EBase64Error&) {
    }
    if (accept != Sha1(key + std::string(kWebSocketGuid)))
      return "Invalid HTTP Upgrade Accept Challenge";
    bool local = FServer == "localhost" || FServer == "127.0.0.1";
    protocol->SetRemote(local ? "127.0.0.1" : FServer, local);
    // FSocket is moved into the process, which is why Close also closes FSocket for the case of a
    // link never upgraded.
    FProcess = std::make_shared<TWebSocketProcess>(std::move(FSocket), std::move(protocol),
                                                   settings, true, FLog, std::move(pending));
    // The id the server gave this connection; 0 when it names none or an unreadable one.
    const std::string id = Header(h, "SEC-WEBSOCKET-CONNECTION-ID");
    int64_t connectionId = 0;
    // A number followed by other characters keeps its leading digits: "42x" gives 42.
    std::from_chars(id.data(), id.data() + id.size(), connectionId);
    FProcess->SetConnectionID(connectionId);
    FProcess->SetSendTimeout(sendTimeoutMs);
    FProcess->SetOnRequest(std::move(onRequest));
    // The handler is taken at this point, so a later change to OnWebSocketsClosed does not reach
    // this process.
    FProcess->SetOnClosed(OnWebSocketsClosed);
    FProcess->Start();
    // The URI is kept only once the process has started.
    FUri = uri;
    return {};
  } catch (const std::exception& e) {
    // An exception drops the half-built process, so a later upgrade can be tried; the error reads
    // "class: message".
    FProcess.reset();
    return fmt::format("{}: {}", ExceptionClassName(e), e.what());
  }
}

void THttpClientWebSockets::Close() {
  if (FProcess) FProcess->Shutdown();
  FProcess.reset();
  FSocket.Close();
}

}  // namespace kestrune
