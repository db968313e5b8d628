// Reference: BM_RawTcpPingPong/0 for BM_LinkPing
// Reference: BM_RawTcpPingPong/* for BM_LinkSendMessage/*
// Reference: BM_RawTcpOneWay for BM_LinkCallbacks
// Frames per second through the loopback link (client and test push server, with compression
// and encryption) against raw TCP exchanges of the same bytes: Ping and SendMessage round trips,
// and one-way callbacks.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "peers/pns/test_pns_server.hpp"
#include "pns/interface_factory.hpp"
#include "pns/rest_client.hpp"

namespace kestrune {
namespace {

// The same 512-byte key is given to the test server and to the client's upgrade.
const std::string kKey(512, 'B');

TWebSocketMSG MessageOfBody(size_t bodyBytes) {
  TWebSocketMSG m;
  m.MsgId = "M1";
  m.SenderName = "HO";
  m.MsgBody.reserve(bodyBytes);
  // Numbered phrases are appended until the body reaches bodyBytes, then it is trimmed to exactly
  // that size, e.g. 2048.
  for (size_t i = 0; m.MsgBody.size() < bodyBytes; ++i)
    m.MsgBody += "line " + std::to_string(i) + " of the store message; ";
  m.MsgBody.resize(bodyBytes);
  return m;
}

struct TLink {
  // server is declared first, so it is listening before the constructor connects the client, and
  // it is destroyed after the members below.
  TTestPnsServer server{kKey};
  std::shared_ptr<TRestHttpClientWebsockets> client;
  std::shared_ptr<IWSSGeneral> general;
  std::shared_ptr<IWSSMailing> mailing;
  TLink() {
    server.Switches().recordMessages = false;
    client = TRestHttpClientWebsockets::Create("127.0.0.1", std::to_string(server.Port()));
    // The WebSocket upgrade is done with SynLZ compression (pboSynLzCompress).
    client->WebSocketsUpgrade(kKey, false, pboSynLzCompress);
    // Both interfaces are defined as shared instances and then resolved into general and mailing.
    client->ServiceDefine(
        {"{9DB30012-547C-4D9B-BD29-854D085A7DD1}", "{2E96C053-2AD1-4801-B46B-44D21ACFC33B}"},
        TServiceInstanceImplementation::sicShared);
    client->Resolve("{2E96C053-2AD1-4801-B46B-44D21ACFC33B}", general);
    client->Resolve("{9DB30012-547C-4D9B-BD29-854D085A7DD1}", mailing);
  }
  // The interfaces are released before the client that created them.
  ~TLink() {
    general.reset();
    mailing.reset();
    client.reset();
  }
};

// A connected loopback pair: `a` for the caller, `b` for a peer thread.
struct TRawPair {
  int a = -1, b = -1;
  TRawPair() {
    int port = 0;
    // ListenOnLoopback fills in port. connect succeeds against the listen backlog, so the accept
    // on the same thread does not block, and the listener is closed after that one connection.
    int l = ListenOnLoopback(port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    a = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    b = ::accept(l, nullptr, nullptr);
    ::close(l);
  }
  ~TRawPair() {
    ::close(a);
    ::close(b);
  }
};

// recv can return part of a request, so it is repeated until n bytes have arrived. Returns false
// on end of stream (0) or an error (-1); n = 0 returns true at once.
bool ReadExactly(int fd, char* buf, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void BM_LinkPing(benchmark::State& state) {
  TLink link;
  for (auto _ : state) link.general->Ping("C-0101");
  state.counters["frames_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkPing)->UseRealTime();

void BM_LinkSendMessage(benchmark::State& state) {
  TLink link;
  TWebSocketMSG m = MessageOfBody(static_cast<size_t>(state.range(0)));
  TMailSendMessageResult r;
  for (auto _ : state) link.mailing->SendMessage("C-0101", m, r);
  state.counters["frames_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
// 2048 and 65536 match the body sizes of the raw TCP reference.
BENCHMARK(BM_LinkSendMessage)->Arg(2048)->Arg(65536)->UseRealTime();

// The same request bytes as the link's call body, echoed by a peer thread.
void BM_RawTcpPingPong(benchmark::State& state) {
  std::string clientId = "C-0101";
  TWebSocketMSG m = MessageOfBody(static_cast<size_t>(state.range(0)));
  TMailSendMessageResult r;
  // Argument 0 gives the Ping body (general method 2 with the client id), matching BM_LinkPing.
  // Other values give the SendMessage body with a message of that size.
  std::string body = state.range(0) == 0
                         ? WriteInputs(FactoryIWSSGeneral().Methods()[2], {&clientId})
                         : WriteInputs(FactoryIWSSMailing().Methods()[2], {&clientId, &m, &r});
  TRawPair pair;
  // The peer echoes each full body-sized read. It stops when a read fails, or when a send returns
  // 0 or less.
  std::thread peer([&] {
    std::string buf(body.size(), '\0');
    while (ReadExactly(pair.b, buf.data(), buf.size()))
      if (::send(pair.b, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
  });
  std::string back(body.size(), '\0');
  for (auto _ : state) {
    ::send(pair.a, body.data(), body.size(), MSG_NOSIGNAL);
    ReadExactly(pair.a, back.data(), back.size());
  }
  ::shutdown(pair.a, SHUT_WR);
  // Shutting down the write side makes the peer's recv return 0, so its loop ends and join
  // returns.
  peer.join();
  state.counters["frames_per_s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawTcpPingPong)->Arg(0)->Arg(2048)->Arg(65536)->UseRealTime();

class TCounter : public IWSSMailingCallback {
 public:
  // The count is atomic because the callback increments it while the benchmark loop polls it.
  std::atomic<int64_t> count{0};
  void OnReceiveMessage(const std::string&, const TWebSocketMSG&) override { ++count; }
};

constexpr int kCallbackBurst = 100;

void BM_LinkCallbacks(benchmark::State& state) {
  TLink link;
  TCounter counter;
  TMailSubscribeResult s;
  link.mailing->MailSubscribe("C-0101", &counter, s);
  // The body is a JSON array with a request tag and a message whose body is 200 'm' bytes;
  // BM_RawTcpOneWay sends the same bytes.
  std::string body =
      R"(["R1",{"MsgId":"M1","SenderName":"HO","MsgBody":")" + std::string(200, 'm') + "\"}]";
  std::vector<std::pair<std::string, std::string>> burst(
      kCallbackBurst, {"root/WSSMailingCallback.OnReceiveMessage/1", body});
  int64_t expected = 0;
  for (auto _ : state) {
    // Each iteration pushes 100 frames and then spins until all of them are counted, so the time
    // covers full delivery. The counter is never reset, so expected is a running total.
    link.server.Push(burst);
    expected += kCallbackBurst;
    while (counter.count < expected) std::this_thread::yield();
  }
  state.counters["callbacks_per_s"] =
      benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkCallbacks)->UseRealTime();

void BM_RawTcpOneWay(benchmark::State& state) {
  std::string body =
      R"(["R1",{"MsgId":"M1","SenderName":"HO","MsgBody":")" + std::string(200, 'm') + "\"}]";
  TRawPair pair;
  std::atomic<int64_t> received{0};
  std::thread peer([&] {
    std::string buf(body.size(), '\0');
    while (ReadExactly(pair.b, buf.data(), buf.size())) ++received;
  });
  int64_t expected = 0;
  for (auto _ : state) {
    // 100 raw sends stand in for one pushed burst, and the loop waits for the peer to read each
    // one, as the link benchmark waits for its callbacks.
    for (int i = 0; i < kCallbackBurst; ++i) ::send(pair.a, body.data(), body.size(), MSG_NOSIGNAL);
    expected += kCallbackBurst;
    while (received < expected) std::this_thread::yield();
  }
  ::shutdown(pair.a, SHUT_WR);
  peer.join();
  state.counters["callbacks_per_s"] =
      benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawTcpOneWay)->UseRealTime();

}  // namespace
}  // namespace kestrune
