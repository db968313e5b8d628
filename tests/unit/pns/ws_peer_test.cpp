// The WebSocket layer against an independent RFC 6455 peer (python3-websockets, tests/peers/ws),
// without the payload transform: what goes on the wire is the frames themselves.
#include <gtest/gtest.h>

#include <thread>

#include "pns/ws_upgrade.hpp"
#include "support/test_env.hpp"

namespace kestrune {
namespace {

// Each test upgrades a fresh connection to the peer that KESTRUNE_WS_HOST and KESTRUNE_WS_PORT
// name.
class WsPeerTest : public ::testing::Test {
 protected:
  std::string host, port;
  std::unique_ptr<THttpClientWebSockets> socket;
  std::shared_ptr<TWebSocketProcess> process;

  void SetUp() override {
    host = test::RequireEnv("KESTRUNE_WS_HOST");
    port = test::RequireEnv("KESTRUNE_WS_PORT");
  }
  void Upgrade(const std::string& path) {
    // Opens with a 5000 ms timeout, then upgrades with a plain binary protocol whose path names
    // the scenario. An empty string back means the upgrade succeeded.
    socket = std::make_unique<THttpClientWebSockets>(host, port, nullptr);
    std::string error;
    ASSERT_TRUE(socket->Open(5000, error)) << error;
    ASSERT_EQ(socket->WebSocketsUpgrade(TWebSocketProtocolBinary::CreatePlain(path), "",
                                        TWebSocketProcessSettings(), 5000, 5000, nullptr),
              "");
    process = socket->Process();
    ASSERT_TRUE(process);
  }
  TWebSocketFrame Next() {
    TWebSocketFrame f;
    // Accepts the first frame of any kind, waiting up to 20000 ms.
    EXPECT_TRUE(process->WaitFrame([](const TWebSocketFrame&) { return true; }, 20000, f));
    return f;
  }
  void TearDown() override {
    // The process is released before the socket is closed.
    process.reset();
    if (socket) socket->Close();
  }
};

TEST_F(WsPeerTest, EchoOfEveryLengthForm) {
  Upgrade("echo");
  EXPECT_EQ(process->Protocol().Name(), "synopsebinary") << "the peer's choice is kept";
  // The lengths cover each length form's edges plus 1 MB. The last byte is set to 'z' so a
  // shortened or shifted echo fails.
  for (size_t n : {0, 125, 126, 65535, 65536, 1 << 20}) {
    TWebSocketFrame f;
    f.payload.assign(n, 'x');
    if (n) f.payload[n - 1] = 'z';
    ASSERT_TRUE(process->SendFrame(f));
    TWebSocketFrame back = Next();
    EXPECT_EQ(back.opcode, TWebSocketFrameOpCode::focBinary);
    EXPECT_EQ(back.payload.size(), n);
    EXPECT_EQ(back.payload, f.payload);
  }
}

TEST_F(WsPeerTest, PingIsAnsweredWithItsPayload) {
  Upgrade("ping");
  TWebSocketFrame f = Next();
  EXPECT_EQ(f.opcode, TWebSocketFrameOpCode::focText);
  EXPECT_EQ(f.payload, "pong ping");
}

TEST_F(WsPeerTest, FragmentsAreJoined) {
  Upgrade("fragments");
  TWebSocketFrame f = Next();
  EXPECT_EQ(f.opcode, TWebSocketFrameOpCode::focBinary);
  EXPECT_EQ(f.payload, "abcdefghi");
}

TEST_F(WsPeerTest, PeersCloseIsEchoedAndTheLoopEnds) {
  Upgrade("close");
  // Polls every 10 ms, at most 500 times or about 5 s, while the thread still runs.
  for (int i = 0; i < 500 && process->ThreadState() == TWebSocketProcessClientThreadState::sRun;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(process->ThreadState(), TWebSocketProcessClientThreadState::sClosed);
  EXPECT_EQ(process->State(), TWebSocketProcessState::wpsClose);
}

}  // namespace
}  // namespace kestrune
