// The upgrade's checks against raw-socket stubs that answer one connection as each case says.
#include "pns/ws_upgrade.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "common/base64.hpp"
#include "peers/pns/test_pns_server.hpp"
#include "pns/rest_client.hpp"

namespace kestrune {
namespace {

// Accepts one connection on a free loopback port, reads the upgrade request and lets `reply`
// answer it (given the request's Sec-WebSocket-Key).
class TStub {
 public:
  // ListenOnLoopback returns the listening socket and stores the chosen port in p, which the
  // client then connects to. The thread serves a single connection: it reads the head within 5 s,
  // records the request line and headers under FLock, and lets reply answer. It then reads and
  // discards data until the peer closes or 5 s pass with nothing received.
  explicit TStub(std::function<void(TLinkSocket&, const std::string& key)> reply) {
    int p = 0;
    FListen = ListenOnLoopback(p);
    port = std::to_string(p);
    FThread = std::thread([this, reply] {
      TLinkSocket s(::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC));
      std::string pending, line, error;
      THttpHeaders h;
      // If no head arrives, reply never runs and request stays empty.
      if (!ReadHttpHead(s, TLinkDeadline(5000), pending, line, h, error)) return;
      {
        std::lock_guard lock(FLock);
        request = line;
        headers = h;
      }
      // Header names are looked up in upper case.
      reply(s, h["SEC-WEBSOCKET-KEY"]);
      char buf[256];
      // Draining keeps the connection open until the client closes it, so the client's own close
      // is what ends the thread.
      while (s.IsOpen() && s.RecvSome(buf, sizeof buf, 5000) > 0) {
      }
    });
  }
  // Joins the thread before closing the listener. The thread ends only once the client side has
  // closed or its 5 s waits have run out.
  ~TStub() {
    FThread.join();
    ::close(FListen);
  }
  std::string port;
  std::string request;
  THttpHeaders headers;

 private:
  int FListen;
  std::thread FThread;
  std::mutex FLock;
};

// Returns a 101 answer that passes every check. The accept value is computed from the key that was
// sent, and extra adds header lines just before the blank line that ends the head.
std::string Good(const std::string& key, const std::string& protocol = "synopsebin",
                 const std::string& extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, "
         "Upgrade\r\nSec-WebSocket-Accept: " +
         WebSocketAccept(key) + "\r\nSec-WebSocket-Protocol: " + protocol + "\r\n" + extra + "\r\n";
}

// Collects every log message in order. The lock is needed because the reading thread logs while
// the test reads lines.
struct TRecordingLog : ILogInterface {
  std::mutex lock;
  std::vector<std::string> lines;
  void LogDirect(const std::string& m) override { LogTrace(m); }
  void LogTrace(const std::string& m) override {
    std::lock_guard g(lock);
    lines.push_back(m);
  }
  void LogError(const std::string& m) override { LogTrace(m); }
  void Indent(int) override {}
  void Unindent(int) override {}
};

// Opens a client, upgrades it with a protocol built from a 512-character key, and returns the
// upgrade's error text, which is empty on success. When process is given, it is filled in, and the
// function waits up to 500 × 10 ms = 5 s for the reading thread to leave sRun before closing the
// socket.
std::string Upgrade(const std::string& port, ILogInterface* log = nullptr,
                    std::shared_ptr<TWebSocketProcess>* process = nullptr) {
  THttpClientWebSockets s("127.0.0.1", port, log);
  std::string error;
  if (!s.Open(5000, error)) return "open: " + error;
  auto protocol = std::make_unique<TWebSocketProtocolBinary>(
      "root", std::string(512, 'K'), TWebSocketProcessSettings(), pboSynLzCompress);
  error = s.WebSocketsUpgrade(std::move(protocol), "", TWebSocketProcessSettings(), 5000, 5000,
                              nullptr);
  if (process) *process = s.Process();
  if (process && *process) {
    for (int i = 0;
         i < 500 && (*process)->ThreadState() == TWebSocketProcessClientThreadState::sRun; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.Close();
  return error;
}

TEST(WsUpgradeTest, FailureTable) {
  using Reply = std::function<std::string(const std::string&)>;
  struct Case {
    const char* what;
    Reply reply;
    std::string result;
  };
  // Each case pairs a server reply with the exact error text the upgrade must return.
  const Case cases[] = {
      {"good", [](const std::string& k) { return Good(k); }, ""},
      {"other status",
       [](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\n\r\n"); },
       "HTTP/1.1 404 Not Found"},
      {"nothing", [](const std::string&) { return std::string(); }, "No server response"},
      {"foreign sub-protocol", [](const std::string& k) { return Good(k, "synopsejson"); },
       "Invalid HTTP Upgrade Header"},
      {"body", [](const std::string& k) { return Good(k, "synopsebin", "Content-Length: 5\r\n"); },
       "Invalid HTTP Upgrade Header"},
      {"no upgrade token",
       [](const std::string& k) {
         std::string r = Good(k);
         // "keep-alive, Upgrade" is 19 characters long. Replacing it leaves the Connection header
         // with only keep-alive, without the Upgrade token.
         return r.replace(r.find("keep-alive, Upgrade"), 19, "keep-alive");
       },
       "Invalid HTTP Upgrade Header"},
      {"upgrade to another protocol",
       [](const std::string& k) {
         std::string r = Good(k);
         // The first "WebSocket" is the Upgrade header's value, which comes before
         // Sec-WebSocket-Accept, so only that value changes.
         return r.replace(r.find("WebSocket"), 9, "h2c");
       },
       "Invalid HTTP Upgrade Header"},
      {"wrong accept", [](const std::string& k) { return Good(k + "x"); },
       "Invalid HTTP Upgrade Accept Challenge"},
      {"accept not Base64",
       [](const std::string& k) {
         std::string r = Good(k);
         // Skips the 8 characters of "Accept: " and overwrites the first four characters of the
         // accept value with characters that are not Base64.
         return r.replace(r.find("Accept: ") + 8, 4, "!!!!");
       },
       "Invalid HTTP Upgrade Accept Challenge"},
  };
  for (const auto& c : cases) {
    // An empty reply closes the socket without answering, which the client reports as "No server
    // response".
    TStub stub([&](TLinkSocket& s, const std::string& key) {
      std::string r = c.reply(key);
      if (r.empty())
        s.Close();
      else
        s.SendAll(r, TLinkDeadline(5000));
    });
    EXPECT_EQ(Upgrade(stub.port), c.result) << c.what;
    // The request's headers are checked only in the good case.
    if (std::string(c.what) == "good") {
      EXPECT_EQ(stub.request, "GET /root HTTP/1.1");
      EXPECT_EQ(stub.headers["HOST"], "127.0.0.1:" + stub.port);
      // The client offers two sub-protocols, and Good() answers with the first one.
      EXPECT_EQ(stub.headers["SEC-WEBSOCKET-PROTOCOL"], "synopsebin, synopsebinary");
      EXPECT_EQ(stub.headers["SEC-WEBSOCKET-VERSION"], "13");
      EXPECT_EQ(stub.headers["CONTENT-LENGTH"], "0");
      // The key that was sent is Base64 of 16 bytes.
      EXPECT_EQ(DecodeBase64(stub.headers["SEC-WEBSOCKET-KEY"]).size(), 16u);
      // Only the first 38 characters of the user agent are fixed; whatever follows is not checked.
      EXPECT_EQ(stub.headers["USER-AGENT"].substr(0, 38), "Mozilla/5.0 (Linux x86_64) HCWS/1.0.0 ");
    }
  }
}

TEST(WsUpgradeTest, HugeHeaderIsRefused) {
  // Sends a 101 status and then a single header line that never ends, in 1 MiB chunks.
  TStub stub([](TLinkSocket& s, const std::string&) {
    s.SendAll("HTTP/1.1 101 Switching Protocols\r\nX-Filler: ", TLinkDeadline(5000));
    std::string chunk(1 << 20, 'f');
    // Up to 300 MB, until the client gives up and closes.
    for (int i = 0; i < 300 && s.SendAll(chunk, TLinkDeadline(5000)); ++i) {
    }
  });
  // The client stops reading once the head passes 65536 bytes, so the stub's next send fails and
  // its loop ends.
  EXPECT_EQ(Upgrade(stub.port), "EWebSockets: HTTP head above 65536 bytes");
}

TEST(WsUpgradeTest, TruncatedMaskEndsTheLoop) {
  TStub stub([](TLinkSocket& s, const std::string& key) {
    // After a good upgrade, sends two frame-header bytes and only two of the four mask bytes they
    // announce, then closes.
    s.SendAll(Good(key) + std::string("\x82\x85\x01\x02", 4), TLinkDeadline(5000));
    s.Close();
  });
  TRecordingLog log;
  std::shared_ptr<TWebSocketProcess> process;
  EXPECT_EQ(Upgrade(stub.port, &log, &process), "");
  ASSERT_TRUE(process);
  // The reading thread stops on the short frame instead of waiting for more data, and its first
  // log line names the cause.
  EXPECT_EQ(process->ThreadState(), TWebSocketProcessClientThreadState::sFinished);
  std::lock_guard g(log.lock);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines[0].find("TWebSocketProcessClient.GetFrame: truncated mask"),
            std::string::npos)
      << log.lines[0];
}

// The socket's closed handler runs on the reading thread once the link ended, whether the peer
// or the owner ended it.
TEST(WsUpgradeTest, ClosedHandlerRunsOnceTheLinkEnded) {
  // Covers two cases: the peer closing right after the upgrade, and the owner closing a link that
  // the peer keeps open.
  for (const bool peerCloses : {true, false}) {
    SCOPED_TRACE(peerCloses ? "peer" : "owner");
    TStub stub([&](TLinkSocket& s, const std::string& key) {
      s.SendAll(Good(key), TLinkDeadline(5000));
      if (peerCloses) s.Close();
    });
    THttpClientWebSockets socket("127.0.0.1", stub.port, nullptr);
    std::atomic<int> closed{0};
    socket.OnWebSocketsClosed = [&] { ++closed; };
    std::string error;
    ASSERT_TRUE(socket.Open(5000, error)) << error;
    ASSERT_EQ(socket.WebSocketsUpgrade(
                  std::make_unique<TWebSocketProtocolBinary>(
                      "root", std::string(512, 'K'), TWebSocketProcessSettings(), pboSynLzCompress),
                  "", TWebSocketProcessSettings(), 5000, 5000, nullptr),
              "");
    // Waits up to 5 s only when the peer closes, because the handler then runs on the reading
    // thread at its own time.
    for (int i = 0; i < 500 && peerCloses && closed == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // While the owner keeps the link open, the handler has not run.
    EXPECT_EQ(closed, peerCloses ? 1 : 0);
    socket.Close();
    // Closing runs the handler if it had not run yet, and does not run it a second time after the
    // peer's close.
    EXPECT_EQ(closed, 1);
  }
}

// A client asked for TLS or a proxy, which it does not speak, connects to nothing: its upgrade
// fails at once rather than talk plain HTTP to the server.
TEST(WsUpgradeTest, TlsAndProxiesAreRefused) {
  int port = 0;
  // A real listener lets the test prove below that no connection was even attempted.
  const int listening = ListenOnLoopback(port);
  for (const TRestHttpConnection& connection :
       {TRestHttpConnection{true, "", "", 0}, TRestHttpConnection{false, "proxy:3128", "", 0}}) {
    auto client = TRestHttpClientWebsockets::Create("127.0.0.1", std::to_string(port), "root",
                                                    30000, 30000, 30000, nullptr, connection);
    EXPECT_EQ(client->WebSocketsUpgrade(std::string(512, 'K'), false, pboSynLzCompress),
              "Impossible to connect to the Server");
    // The requested connection settings are kept even though the upgrade failed.
    EXPECT_EQ(client->Connection().Https, connection.Https);
  }
  // Nothing was connected: the listening socket has no connection waiting.
  pollfd waiting{listening, POLLIN, 0};
  // A zero timeout returns at once, and 0 ready descriptors means no connection is waiting to be
  // accepted.
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);
  ::close(listening);
  // Created with only a host and a port, a client uses plain HTTP, no proxy and no compression.
  const auto plain = TRestHttpClientWebsockets::Create("127.0.0.1", std::to_string(port));
  EXPECT_FALSE(plain->Connection().Https);
  EXPECT_TRUE(plain->Connection().ProxyName.empty());
  EXPECT_EQ(plain->Connection().Compression, 0u);
}

TEST(WsUpgradeTest, NoServer) {
  // The test relies on nothing listening on loopback port 1, so every upgrade fails to connect.
  auto client = TRestHttpClientWebsockets::Create("127.0.0.1", "1");
  EXPECT_EQ(client->WebSocketsUpgrade(std::string(512, 'K'), false, pboSynLzCompress),
            "Impossible to connect to the Server");
  // The same connection error is reported even with an empty key.
  EXPECT_EQ(client->WebSocketsUpgrade("", false, pboSynLzCompress),
            "Impossible to connect to the Server");
  // Given an error class, the failure raises it too.
  try {
    // With RaiseAs, the error text is wrapped in brackets after the method name and thrown as
    // EWebSockets.
    client->WebSocketsUpgrade(std::string(512, 'K'), false, pboSynLzCompress,
                              RaiseAs<EWebSockets>());
    ADD_FAILURE();
  } catch (const EWebSockets& e) {
    EXPECT_STREQ(e.what(),
                 "TRestHttpClientWebsockets.WebSocketsUpgrade failed: [Impossible to connect to "
                 "the Server]");
  }
  std::shared_ptr<IWSSGeneral> general;
  EXPECT_FALSE(client->Resolve("{00000000-0000-0000-0000-000000000000}", general));
  // Not defined, it is defined on the spot, which needs the server.
  EXPECT_THROW(TRestHttpClientWebsockets::Create("127.0.0.1", "1")
                   ->Resolve("{2E96C053-2AD1-4801-B46B-44D21ACFC33B}", general),
               EServiceException);
  // Defined without the contract check, a call that passes a callback needs a link first.
  ASSERT_TRUE(client->ServiceDefine({"{2E96C053-2AD1-4801-B46B-44D21ACFC33B}"},
                                    TServiceInstanceImplementation::sicShared, "*"));
  ASSERT_TRUE(client->Resolve("{2E96C053-2AD1-4801-B46B-44D21ACFC33B}", general));
  struct : IWSSGeneralCallback {
    void OnRequestResult(const TGenRequestResult&) override {}
  } callback;
  TWebSocketClientInfo info;
  TGenRegisterOrReplaceClientInfoResult result;
  try {
    // A method that takes a callback interface throws before anything is sent.
    general->RegisterOrReplaceClientInfo(info, &callback, result);
    FAIL();
  } catch (const EServiceException& e) {
    EXPECT_STREQ(e.what(),
                 "Missing TRestHttpClientWebsockets.WebSocketsUpgrade() call to enable interface "
                 "parameter callbacks for IWSSGeneral.RegisterOrReplaceClientInfo(callback: "
                 "IWSSGeneralCallback)");
  }
  try {
    // A plain call is attempted and fails with a 503 error, because no server answers.
    general->Ping("C");
    FAIL();
  } catch (const EInterfaceFactory& e) {
    EXPECT_NE(std::string(e.what()).find("(503 - Check the communication"), std::string::npos)
        << e.what();
  }
  general.reset();
}

}  // namespace
}  // namespace kestrune
