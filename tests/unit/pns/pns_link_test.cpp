// The client side of the push link against the in-process test push server.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "peers/pns/test_pns_server.hpp"
#include "pns/link_monitor.hpp"
#include "pns/rest_client.hpp"

namespace kestrune {
namespace {

using Sic = TServiceInstanceImplementation;
const char* kMailingGuid = "{9DB30012-547C-4D9B-BD29-854D085A7DD1}";
const char* kGeneralGuid = "{2E96C053-2AD1-4801-B46B-44D21ACFC33B}";

std::string KeyText() { return std::string(512, 'Q'); }

// Waits for a condition that another thread brings about, within a generous bound.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

class TRecordingCallbacks : public IWSSGeneralCallback, public IWSSMailingCallback {
 public:
  void OnRequestResult(const TGenRequestResult& r) override {
    std::lock_guard lock(FLock);
    results.push_back(r.RequestId);
  }
  void OnReceiveMessage(const std::string& requestid, const TWebSocketMSG& msg) override {
    if (msg.MsgId == "boom") throw std::runtime_error("handler failed");
    {
      std::lock_guard lock(FLock);
      messages.push_back(requestid + ":" + msg.MsgId);
    }
    if (onMessage) onMessage();
  }
  /// Runs after each received message is recorded.
  std::function<void()> onMessage;
  std::vector<std::string> Messages() {
    std::lock_guard lock(FLock);
    return messages;
  }
  std::vector<std::string> Results() {
    std::lock_guard lock(FLock);
    return results;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> messages, results;
};

class TLockedLog : public ILogInterface {
 public:
  void LogDirect(const std::string& msg) override { Add(msg); }
  void LogTrace(const std::string& msg) override { Add(msg); }
  void LogError(const std::string& msg) override { Add(msg); }
  void Indent(int) override {}
  void Unindent(int) override {}
  long Count(const std::string& line) {
    std::lock_guard lock(FLock);
    return std::count(FLines.begin(), FLines.end(), line);
  }
  bool Contains(const std::string& part) {
    std::lock_guard lock(FLock);
    return std::any_of(FLines.begin(), FLines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  void Add(const std::string& msg) {
    std::lock_guard lock(FLock);
    FLines.push_back(msg);
  }
  std::mutex FLock;
  std::vector<std::string> FLines;
};

class PnsLinkTest : public ::testing::Test {
 protected:
  TTestPnsServer server{KeyText()};
  std::shared_ptr<TRestHttpClientWebsockets> client;
  std::shared_ptr<IWSSGeneral> general;
  std::shared_ptr<IWSSMailing> mailing;
  TRecordingCallbacks callbacks;

  void Connect(int answerTimeoutMs = 30000, ILogInterface* log = nullptr) {
    client = TRestHttpClientWebsockets::Create("127.0.0.1", std::to_string(server.Port()), "root",
                                               30000, 30000, 30000, log);
    client->RetryOnceOnTimeout = true;
    client->WebSocketsSettings.CallbackAnswerTimeOutMS = answerTimeoutMs;
    ASSERT_EQ(client->WebSocketsUpgrade(KeyText(), false, pboSynLzCompress), "");
  }
  void Define() {
    ASSERT_TRUE(client->ServiceDefine({kMailingGuid, kGeneralGuid}, Sic::sicShared));
    ASSERT_TRUE(client->Resolve(kGeneralGuid, general));
    ASSERT_TRUE(client->Resolve(kMailingGuid, mailing));
  }
  void Register() {
    TWebSocketClientInfo info;
    info.ClientName = "Agent 0101";
    TGenRegisterOrReplaceClientInfoResult r;
    general->RegisterOrReplaceClientInfo(info, &callbacks, r);
    TMailSubscribeResult s;
    mailing->MailSubscribe(r.ClientID, &callbacks, s);
  }
  void TearDown() override {
    general.reset();
    mailing.reset();
    client.reset();
  }
};

std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EInterfaceFactory& e) {
    return e.what();
  }
  return "no failure";
}

TEST_F(PnsLinkTest, ContractCallsAndVarResultFilledInPlace) {
  Connect();
  EXPECT_EQ(client->WebSocketsUpgrade(KeyText(), false, pboSynLzCompress),
            "Already upgraded to WebSockets on this URI");
  Define();
  auto urls = server.Urls();
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0], "root/timestamp");
  EXPECT_EQ(urls[1], "root/WSSMailing._contract_");
  EXPECT_EQ(urls[2], "root/WSSGeneral._contract_");
  EXPECT_NE(client->ServerTimestampOffset(), 0);

  TWebSocketClientInfo info;
  info.ClientName = "Agent 0101";
  info.AddContextEntry("STORE", "0101", TDateTime());
  TGenRegisterOrReplaceClientInfoResult r;
  r.ResultCode = 0;
  general->RegisterOrReplaceClientInfo(info, &callbacks, r);
  EXPECT_EQ(r.ClientID, "C-Agent 0101");
  EXPECT_EQ(r.RequestId, "REG");
  TMailSubscribeResult s;
  mailing->MailSubscribe(r.ClientID, &callbacks, s);
  EXPECT_EQ(server.GeneralCallbackId(), 1);
  EXPECT_EQ(server.MailingCallbackId(), 2);
  general->Ping(r.ClientID);

  TWebSocketMSG msg;
  msg.MsgId = "M7";
  msg.MsgBody = std::string(3000, 'b');
  msg.MsgTo.resize(2);
  msg.MsgTo[1].VUserId = "0102";
  TMailSendMessageResult sent;
  mailing->SendMessage(r.ClientID, msg, sent);
  EXPECT_EQ(sent.RequestId, "SENT-M7");
  auto got = server.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MsgBody, msg.MsgBody);
  EXPECT_EQ(got[0].MsgTo[1].VUserId, "0102");
  EXPECT_THROW(client->ServiceDefine({kMailingGuid}, Sic::sicShared), EServiceException);
}

TEST_F(PnsLinkTest, ConnectionIdAndKeepAlive) {
  Connect();
  // The server numbers its connections from 1000.
  EXPECT_EQ(client->ConnectionID(), 1000);
  // Setting the keep-alive closes the open connection.
  client->SetKeepAliveMS(60000);
  EXPECT_EQ(client->KeepAliveMS(), 60000);
  EXPECT_FALSE(client->WebSocketsConnected());
  EXPECT_EQ(client->ConnectionID(), 0);
}

TEST_F(PnsLinkTest, UriPrefixAndCustomHeaderGoWithEveryCall) {
  client = TRestHttpClientWebsockets::Create("127.0.0.1/shop", std::to_string(server.Port()));
  client->CustomHeader = "X-Station: 0203";
  ASSERT_EQ(client->WebSocketsUpgrade(KeyText(), false, pboSynLzCompress), "");
  // The server knows no "shop/root/timestamp": the clock stays unknown and the call is not sent.
  std::string answer;
  EXPECT_EQ(client->CallBack("POST", "WSSGeneral.Ping", "[]", answer), 503);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "shop/root/timestamp");
  EXPECT_EQ(requests[0].headers, "X-Station: 0203");
}

TEST_F(PnsLinkTest, ContractOneCharacterOff) {
  server.Switches().otherContract = true;
  Connect();
  try {
    client->ServiceDefine({kMailingGuid, kGeneralGuid}, Sic::sicShared);
    FAIL();
  } catch (const EServiceException& e) {
    EXPECT_NE(std::string(e.what()).find("server's IWSSMailing contract differs from client's"),
              std::string::npos)
        << e.what();
  }
}

// JSON nested 100,000 deep (some 200 KB) from the server is refused before anything walks it,
// and the link stays up.
TEST_F(PnsLinkTest, DeepJsonIsRefused) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Connect();
  server.Switches().contractAnswer = "{\"result\":" + deep + "}";
  try {
    client->ServiceDefine({kMailingGuid, kGeneralGuid}, Sic::sicShared);
    ADD_FAILURE();
  } catch (const EServiceException& e) {
    EXPECT_STREQ(e.what(),
                 "TServiceFactoryClient.Create(): server's IWSSMailing contract answer nests "
                 "deeper than 32 levels");
  }
  client.reset();
  server.Switches().contractAnswer.clear();
  Connect();
  Define();
  Register();
  server.Switches().sendMessageResult = deep;
  TMailSendMessageResult sent;
  EXPECT_EQ(FailureOf([&] { mailing->SendMessage("C", TWebSocketMSG(), sent); }),
            "TInterfacedObjectFakeClient.FakeCall(IWSSMailing.SendMessage) failed: 'JSON answer "
            "nested deeper than 32 levels'");
  std::string answer;
  EXPECT_EQ(server.Request("root/WSSMailingCallback.OnReceiveMessage/2",
                           "[\"R\",{\"MsgTo\":" + deep + "}]", &answer),
            500);
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(callbacks.Messages().empty());
  general->Ping("C");
}

// The peak of the process's resident memory, in MB.
long PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// A batch announcing millions of frames (4 MB of empty ones, a few KB on the wire) is refused
// whole, without a frame object per announced frame; the link carries on.
TEST_F(PnsLinkTest, HugeBatchIsRefusedInLittleMemory) {
  Connect();
  Define();
  const long before = PeakRssMb();
  for (const uint32_t last : {4u << 20, 0xFFFFFFFu}) {
    std::string batch = "frames\x01";
    AppendVarUInt32(batch, last);
    batch.append(4u << 20, '\0');
    server.SendPayload(std::move(batch));
    general->Ping("C");
  }
  // The copies of the payload on both sides take some 120 MB under the address sanitizer, which
  // keeps freed memory a while; a frame object per announced frame took some 500 MB.
  EXPECT_LT(PeakRssMb() - before, 250);
  EXPECT_TRUE(client->WebSocketsConnected());
}

// A callback whose message holds a million numbers where recipients belong is refused before
// a recipient is made for each.
TEST_F(PnsLinkTest, CallbackWithAHugeArrayIsRefused) {
  Connect();
  Define();
  Register();
  std::string zeros = "0";
  for (int i = 1; i < 1000000; ++i) zeros += ",0";
  const long before = PeakRssMb();
  EXPECT_EQ(server.Request("root/WSSMailingCallback.OnReceiveMessage/2",
                           R"(["R",{"MsgId":"M1","MsgTo":[)" + zeros + "]}]"),
            500);
  // The parsed JSON takes some 110 MB under the address sanitizer; a recipient made for each
  // number took 150 MB more.
  EXPECT_LT(PeakRssMb() - before, 180);
  EXPECT_TRUE(callbacks.Messages().empty());
  general->Ping("C");
}

// The test push server in a child process, so that the peak memory this process measures is
// the client's alone. `arrange` runs in the child before it listens; `afterSubscribe` once the
// client subscribed its mailing callback, and the child then says so.
class TForkedServer {
 public:
  TForkedServer(const std::function<void(TTestPnsServer&)>& arrange,
                const std::function<void(TTestPnsServer&)>& afterSubscribe) {
    int toChild[2], toParent[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    FPid = ::fork();
    if (FPid == 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      const auto tell = [&](const void* data, size_t size) {
        if (::write(toParent[1], data, size) != static_cast<ssize_t>(size)) ::_exit(1);
      };
      auto server = std::make_unique<TTestPnsServer>(KeyText());
      arrange(*server);
      const int port = server->Port();
      tell(&port, sizeof port);
      // The parent letting go first (a failed step) ends the child too.
      for (pollfd parent{toChild[0], POLLIN, 0}; server->MailingCallbackId() == 0;)
        if (::poll(&parent, 1, 5) != 0) ::_exit(0);
      afterSubscribe(*server);
      tell("!", 1);
      // Serves until the parent lets go.
      char end;
      [[maybe_unused]] const auto r = ::read(toChild[0], &end, 1);
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    FToChild = toChild[1];
    FFromChild = toParent[0];
    if (::read(FFromChild, &FPort, sizeof FPort) != sizeof FPort) FPort = 0;
  }
  ~TForkedServer() {
    ::close(FToChild);
    ::close(FFromChild);
    int status = 0;
    ::waitpid(FPid, &status, 0);
  }
  TForkedServer(const TForkedServer&) = delete;
  TForkedServer& operator=(const TForkedServer&) = delete;

  int Port() const { return FPort; }
  /// Waits until the child has done what follows the subscription.
  bool WaitDone() {
    char done = 0;
    return ::read(FFromChild, &done, 1) == 1 && done == '!';
  }

 private:
  pid_t FPid = -1;
  int FToChild = -1, FFromChild = -1, FPort = 0;
};

// Text of `bytes` bytes at most: `head`, "{}" items separated by commas, then `tail`.
std::string EmptyItems(const std::string& head, size_t bytes, const std::string& tail) {
  std::string text = head;
  text.reserve(bytes);
  while (text.size() + 3 + tail.size() <= bytes) text += text.size() > head.size() ? ",{}" : "{}";
  return text + tail;
}

// A message of empty recipients, `{}` after `{}` (16 MB plain come from some 190 KB on the wire,
// and once took 1.3 GB to read), as a callback and as an answer: each is refused within a few MB.
// The frame's cap refuses the large ones before anything is decompressed, the value cap the
// smaller before they are parsed.
TEST(PnsMemoryTest, DenseOrLargeJsonIsReadWithinTheBound) {
  struct Case {
    const char* name;
    bool answer;  // else a callback
    size_t mb;
    const char* failure;  // of the call an answer was for
    int answerWaitMs;     // short where no answer ever comes, else the default
  };
  const Case cases[] = {
      {"callback of 64 MB", false, 64, "", 0},
      {"callback of 16 MB", false, 16, "", 0},
      {"callback of 2 MB", false, 2, "", 0},
      {"answer of 64 MB", true, 64, "(404 - Network problem or request timeout)", 500},
      {"answer of 16 MB", true, 16, "(404 - Network problem or request timeout)", 500},
      {"answer of 2 MB", true, 2, " values'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bodies are made in the child only.
    TForkedServer server(
        [&](TTestPnsServer& s) {
          if (c.answer) s.Switches().sendMessageResult = EmptyItems("[", c.mb << 20, "]");
        },
        [&](TTestPnsServer& s) {
          if (c.answer) return;
          const std::string url =
              "root/WSSMailingCallback.OnReceiveMessage/" + std::to_string(s.MailingCallbackId());
          s.SendPayload(
              FramePayload("r0000ff", {"", url, "", "1"}, "",
                           EmptyItems(R"(["R",{"MsgId":"M1","MsgTo":[)", c.mb << 20, "]}]")));
        });
    auto client = TRestHttpClientWebsockets::Create("127.0.0.1", std::to_string(server.Port()));
    client->WebSocketsSettings.CallbackAnswerTimeOutMS = c.answerWaitMs;
    ASSERT_EQ(client->WebSocketsUpgrade(KeyText(), false, pboSynLzCompress), "");
    ASSERT_TRUE(client->ServiceDefine({kMailingGuid, kGeneralGuid}, Sic::sicShared));
    std::shared_ptr<IWSSGeneral> general;
    std::shared_ptr<IWSSMailing> mailing;
    ASSERT_TRUE(client->Resolve(kGeneralGuid, general));
    ASSERT_TRUE(client->Resolve(kMailingGuid, mailing));
    TRecordingCallbacks callbacks;
    const long before = PeakRssMb();
    TMailSubscribeResult subscribed;
    mailing->MailSubscribe("C", &callbacks, subscribed);
    ASSERT_TRUE(server.WaitDone());
    if (c.answer) {
      TMailSendMessageResult sent;
      const std::string failure =
          FailureOf([&] { mailing->SendMessage("C", TWebSocketMSG(), sent); });
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    }
    // Answered after the frame sent before it was handled; a large answer takes the server a
    // while to make, and the calls after it wait until it came.
    std::string ping;
    for (int i = 0; i < 30 && (ping = FailureOf([&] { general->Ping("C"); })) != "no failure";) ++i;
    EXPECT_EQ(ping, "no failure");
    EXPECT_TRUE(callbacks.Messages().empty());
    // Under the sanitizer, which keeps freed blocks a while: some 5 MB.
    EXPECT_LT(PeakRssMb() - before, 40);
    EXPECT_TRUE(client->WebSocketsConnected());
  }
}

TEST_F(PnsLinkTest, ContractResultMemberInAnyCase) {
  for (const char* member : {"result", "RESULT", "Result"}) {
    SCOPED_TRACE(member);
    server.Switches().contractResultMember = member;
    Connect();
    EXPECT_TRUE(client->ServiceDefine({kMailingGuid, kGeneralGuid}, Sic::sicShared));
    client.reset();
  }
}

TEST_F(PnsLinkTest, TimestampRefusedOnce) {
  server.Switches().refuseTimestamp = true;
  Connect();
  try {
    client->ServiceDefine({kMailingGuid, kGeneralGuid}, Sic::sicShared);
    FAIL();
  } catch (const EServiceException& e) {
    EXPECT_NE(std::string(e.what()).find("routing not supported by server [URI "
                                         "root/WSSMailing._contract_ [] returned status 'Service "
                                         "Unavailable' (503"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(client->LastErrorMessage().substr(0, 25), "Server not available  - ");
  Define();
  auto urls = server.Urls();
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "root/timestamp"), 1);
}

TEST_F(PnsLinkTest, FixedHeadsSubProtocol) {
  server.Switches().subProtocol = "synopsebinary";
  Connect();
  Define();
  Register();
  general->Ping("C");
}

TEST_F(PnsLinkTest, LateAnswerIsDroppedAndTheNextCallWaitsForIt) {
  server.Switches().subProtocol = "synopsebinary";
  Connect(500);
  Define();
  server.Switches().pingDelayMs = 2600;
  std::string error = FailureOf([&] { general->Ping("C"); });
  EXPECT_NE(error.find("(404 - Network problem or request timeout)"), std::string::npos) << error;
  server.Switches().pingDelayMs = 0;
  general->Ping("C");
  EXPECT_TRUE(client->WebSocketsConnected());
}

TEST_F(PnsLinkTest, Answer408IsSentOnceMore) {
  Connect();
  Define();
  server.Switches().answer408Once = true;
  general->Ping("C");
  auto urls = server.Urls();
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "root/WSSGeneral.Ping"), 2);
}

TEST_F(PnsLinkTest, ClosedLinkFailsAtOnceWithoutNewConnection) {
  Connect();
  Define();
  server.CloseLink();
  ASSERT_TRUE(Eventually([&] { return !client->WebSocketsConnected(); }));
  std::string error = FailureOf([&] { general->Ping("C"); });
  EXPECT_NE(error.find("(501 - Server not reachable or broken connection)"), std::string::npos)
      << error;
  EXPECT_EQ(server.Connections(), 1);
}

// A server that takes a few KB now and then holds a frame's write no longer than the client's
// send time-out; the link is then gone, and a new one works.
TEST_F(PnsLinkTest, FrameWriteEndsAtTheSendTimeOut) {
  client = TRestHttpClientWebsockets::Create("127.0.0.1", std::to_string(server.Port()), "root",
                                             30000, 500, 30000);
  ASSERT_EQ(client->WebSocketsUpgrade(KeyText(), false, pboSynLzCompress), "");
  Define();
  std::string answer, head;
  ASSERT_EQ(
      client->Uri("root/StopReading", "POST", "", answer, head, "Sec-WebSocket-REST: NonBlocking"),
      200);
  ASSERT_TRUE(Eventually([&] { return server.Urls().back() == "root/StopReading"; }));
  // Eight MB that do not compress: more than the socket buffers hold.
  TWebSocketMSG big;
  std::mt19937 random(5);
  big.MsgBody.resize(8u << 20);
  for (char& c : big.MsgBody) c = static_cast<char>('a' + random() % 26);
  TMailSendMessageResult sent;
  const std::string error = FailureOf([&] { mailing->SendMessage("C", big, sent); });
  EXPECT_NE(error.find("(404 - Network problem or request timeout)"), std::string::npos) << error;
  EXPECT_FALSE(client->WebSocketsConnected());
  EXPECT_NE(FailureOf([&] { general->Ping("C"); }).find("(501 - "), std::string::npos);
  general.reset();
  mailing.reset();
  Connect();
  Define();
  general->Ping("C");
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(PnsLinkTest, CorruptEnvelopeIs404WithoutError) {
  TLockedLog log;
  Connect(500, &log);
  Define();
  server.Switches().corruptEnvelope = true;
  std::string error = FailureOf([&] { general->Ping("C"); });
  EXPECT_NE(error.find("(404 - "), std::string::npos) << error;
  EXPECT_TRUE(client->WebSocketsConnected());
  EXPECT_TRUE(log.Contains("TWebSocketProcessClient dropped a frame of "));
  general->Ping("C");
}

TEST_F(PnsLinkTest, BadPaddingClosesTheLink) {
  Connect();
  Define();
  server.Switches().badPadding = true;
  std::string error = FailureOf([&] { general->Ping("C"); });
  EXPECT_NE(error.find("(404 - "), std::string::npos) << error;
  EXPECT_FALSE(client->WebSocketsConnected());
}

TEST_F(PnsLinkTest, ServerRequestTable) {
  Connect();
  Define();
  Register();
  struct Case {
    const char* url;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"root/_free_/0", "", 400},
      {"root/_free_/x", "", 400},
      {"/root/WSSMailingCallback.OnReceiveMessage/2", R"(["R1",{"MsgId":"M1"}])", 200},
      {"ROOT/wssmailingcallback.onreceivemessage/2", R"({"wsMessage":{"MsgId":"M2"}})", 200},
      {"root/WSSMailingCallback.OnRequestResult/2", "null", 400},
      {"root/WSSGeneralCallback.OnRequestResult/1", "null", 200},
      {"root/WSSGeneralCallback.OnRequestResult/1", "", 200},
      {"root/WSSGeneralCallback.OnRequestResult/1", R"({"requestResultOutput":{"RequestId":"X"}})",
       200},
      {"root/WSSGeneralCallback.OnRequestResult/3", "null", 400},
      {"root/WSSGeneralCallback.OnRequestResult", "null", 400},
      {"other/WSSGeneralCallback.OnRequestResult/1", "null", 400},
      {"root/WSSGeneralCallback.OnRequestResult/1", "[5]", 500},
      {"root/WSSMailingCallback.OnReceiveMessage/2", R"(["R",{"MsgId":"boom"}])", 500},
      {"root/_free_/2", "", 200},
      {"root/WSSMailingCallback.OnReceiveMessage/2", R"(["R3",{"MsgId":"M3"}])", 200},
  };
  for (const auto& c : cases) {
    std::string answer;
    EXPECT_EQ(server.Request(c.url, c.body, &answer), c.status) << c.url << " " << c.body;
    if (c.status == 200 && std::string_view(c.url).find("_free_") == std::string_view::npos) {
      EXPECT_EQ(answer, "{\"result\":[]}");
    }
    if (std::string_view(c.body).find("boom") != std::string_view::npos) {
      EXPECT_EQ(answer, R"({"ClassName":"runtime_error","Message":"handler failed"})");
    }
  }
  EXPECT_EQ(callbacks.Messages(), (std::vector<std::string>{"R1:M1", ":M2", "R3:M3"}));
  EXPECT_EQ(callbacks.Results(), (std::vector<std::string>{"", "", "X"}));
  general->Ping("C");
}

// A request id is an id, which the callbacks keep (with a queued message, or as a request
// reported done): one past 256 bytes is refused before the callback runs, the server told why,
// and the link carries on. 4 MB of one byte take some 50 KB on the wire.
TEST_F(PnsLinkTest, LongRequestIdIsRefusedBeforeTheCallback) {
  const std::vector<size_t> sizes = {kMaxCallbackRequestIdBytes, kMaxCallbackRequestIdBytes + 1,
                                     4u << 20};
  struct Case {
    const char* method;
    std::function<std::string(const std::string& id)> body;
  };
  const Case cases[] = {
      {"WSSMailingCallback.OnReceiveMessage/2",
       [](const std::string& id) { return "[\"" + id + "\",{\"MsgId\":\"M1\"}]"; }},
      {"WSSGeneralCallback.OnRequestResult/1",
       [](const std::string& id) { return "[{\"RequestId\":\"" + id + "\",\"ResultCode\":200}]"; }},
  };
  Connect();
  Define();
  Register();
  for (const Case& c : cases) {
    for (const size_t size : sizes) {
      SCOPED_TRACE(std::string(c.method) + " " + std::to_string(size));
      std::string answer;
      const int status =
          server.Request(std::string("root/") + c.method, c.body(std::string(size, 'r')), &answer);
      if (size <= kMaxCallbackRequestIdBytes) {
        EXPECT_EQ(status, 200);
        continue;
      }
      EXPECT_EQ(status, 500);
      const std::string name(c.method, std::string_view(c.method).find('/'));
      EXPECT_EQ(answer, R"({"ClassName":"EServiceException","Message":")" + name +
                            ": a request id of " + std::to_string(size) +
                            R"x( bytes is refused (at most 256)"})x");
      general->Ping("C");
    }
  }
  EXPECT_EQ(callbacks.Messages(),
            std::vector<std::string>{std::string(kMaxCallbackRequestIdBytes, 'r') + ":M1"});
  EXPECT_EQ(callbacks.Results(),
            std::vector<std::string>{std::string(kMaxCallbackRequestIdBytes, 'r')});
}

TEST_F(PnsLinkTest, ReleaseOfACallback) {
  Connect();
  Define();
  Register();
  // The same object passed again gets another id; releasing it removes both, newest first.
  TMailSubscribeResult again;
  mailing->MailSubscribe("C", &callbacks, again);
  ASSERT_EQ(client->Callbacks().Count(), 3u);
  ASSERT_EQ(server.Request("root/_free_/2", ""), 200);  // the server let go of id 2 already
  const std::size_t before = server.Requests().size();
  // Each interface of the object is its own callback, as passed.
  IInvokable* asMailing = static_cast<IWSSMailingCallback*>(&callbacks);
  IInvokable* asGeneral = static_cast<IWSSGeneralCallback*>(&callbacks);
  EXPECT_TRUE(client->CallBackUnRegister(asMailing));
  EXPECT_EQ(client->Callbacks().Count(), 1u);
  EXPECT_TRUE(client->CallBackUnRegister(asGeneral));
  EXPECT_EQ(client->Callbacks().Count(), 0u);
  ASSERT_TRUE(Eventually([&] { return server.Requests().size() >= before + 2; }));
  std::vector<std::string> sent;
  for (const auto& r : server.Requests())
    if (r.url == "root/CacheFlush/_callback_") {
      EXPECT_EQ(r.method, "POST");
      EXPECT_TRUE(r.headers.starts_with("Sec-WebSocket-REST: NonBlocking")) << r.headers;
      EXPECT_EQ(r.contentType, "application/json");
      EXPECT_TRUE(r.noAnswer);
      sent.push_back(r.content);
    }
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"IWSSMailingCallback":3})",
                                            R"({"IWSSGeneralCallback":1})"}));
  // Telling the server of a release passes the callback as the root interface, under a new id.
  mailing->CallbackReleased(asMailing, "IWSSMailingCallback");
  general->CallbackReleased(nullptr, "IWSSGeneralCallback");
  std::vector<std::string> released;
  for (const auto& r : server.Requests())
    if (r.url.ends_with(".CallbackReleased")) released.push_back(r.url + " " + r.content);
  EXPECT_EQ(released, (std::vector<std::string>{
                          R"(root/WSSMailing.CallbackReleased [4,"IWSSMailingCallback"])",
                          R"(root/WSSGeneral.CallbackReleased [0,"IWSSGeneralCallback"])"}));
  // The server can call nothing on a callback passed as the root interface.
  EXPECT_EQ(server.Request("root/WSSMailingCallback.OnReceiveMessage/4", R"(["R",{}])"), 400);
  // With the link down nothing is sent and the release counts as done.
  TMailSubscribeResult last;
  mailing->MailSubscribe("C", &callbacks, last);
  client->Close();
  EXPECT_TRUE(client->CallBackUnRegister(asMailing));
  EXPECT_EQ(client->Callbacks().Count(), 0u);
}

TEST_F(PnsLinkTest, ResolveWithoutDefinitionIsClientDriven) {
  // A server serving the services shared refuses the client-driven contract.
  Connect();
  std::shared_ptr<IWSSGeneral> onTheSpot;
  EXPECT_THROW(client->Resolve(kGeneralGuid, onTheSpot), EServiceException);
  EXPECT_FALSE(client->ServiceDefined(kGeneralGuid));
  client.reset();

  server.Switches().clientDriven = true;
  Connect();
  ASSERT_TRUE(client->Resolve(kGeneralGuid, onTheSpot));
  EXPECT_TRUE(client->ServiceDefined(kGeneralGuid));
  onTheSpot->Ping("C");
  onTheSpot.reset();
  ASSERT_TRUE(Eventually([&] { return server.Urls().back() == "root/WSSGeneral._free_/7"; }));
  auto urls = server.Urls();
  EXPECT_EQ(std::vector<std::string>(urls.end() - 4, urls.end()),
            (std::vector<std::string>{"root/WSSGeneral._contract_", "root/WSSGeneral._instance_",
                                      "root/WSSGeneral.Ping/7", "root/WSSGeneral._free_/7"}));
}

// The lines the link's reading thread logs.
TEST_F(PnsLinkTest, HeartbeatPingsAnIdleLink) {
  TLockedLog log;
  client = TRestHttpClientWebsockets::Create("127.0.0.1", std::to_string(server.Port()), "root",
                                             30000, 30000, 30000, &log);
  client->WebSocketsSettings.HeartbeatDelay = 50;
  client->WebSocketsSettings.LogDetails = logHeartbeat;
  ASSERT_EQ(client->WebSocketsUpgrade(KeyText(), false, pboSynLzCompress), "");
  // The server answers each ping; the link stays up.
  ASSERT_TRUE(Eventually([&] { return log.Count("TWebSocketProcessClient pong received") >= 2; }));
  EXPECT_GE(log.Count("TWebSocketProcessClient ping sent"), 2);
  EXPECT_TRUE(client->WebSocketsConnected());
  client.reset();
}

TEST(PnsHeartbeatTest, FailedPingsCloseTheLinkAtTheLimit) {
  struct Case {
    int limit;
    bool closes;
  };
  for (const Case c : {Case{3, true}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The peer reads nothing more: every frame written to it fails, while the link sees no end.
    ASSERT_EQ(::shutdown(fds[1], SHUT_RD), 0);
    TWebSocketProcessSettings settings;
    settings.HeartbeatDelay = 20;
    settings.DisconnectAfterInvalidHeartbeatCount = c.limit;
    auto link = std::make_shared<TWebSocketProcess>(
        TLinkSocket(fds[0]),
        std::make_unique<TWebSocketProtocolBinary>("root", KeyText(), settings, pboSynLzCompress),
        settings, true, nullptr);
    link->Start();
    ASSERT_TRUE(Eventually([&] { return link->InvalidPingCount() >= 5 || c.closes; }));
    if (c.closes) {
      ASSERT_TRUE(Eventually([&] { return link->State() == TWebSocketProcessState::wpsClose; }));
      EXPECT_EQ(link->InvalidPingCount(), 3);
    } else {
      EXPECT_EQ(link->State(), TWebSocketProcessState::wpsRun);
    }
    link->Shutdown();
    ::close(fds[1]);
  }
}

// A ping of 125 bytes is answered with the same bytes; one longer (RFC 6455 allows 125), or a
// control frame cut in fragments, ends the read: nothing is echoed, and the link is closed.
TEST(PnsControlFrameTest, OnlyShortFinalControlFramesAreAnswered) {
  struct Case {
    const char* name;
    uint8_t first;
    size_t len;
    bool answered;
  };
  const Case cases[] = {{"ping of 125 bytes", 0x89, 125, true},
                        {"ping of 126 bytes", 0x89, 126, false},
                        {"ping of 4 MB", 0x89, 4u << 20, false},
                        {"ping not final", 0x09, 4, false},
                        {"close of 126 bytes", 0x88, 126, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    TWebSocketProcessSettings settings;
    TLockedLog log;
    auto link = std::make_shared<TWebSocketProcess>(
        TLinkSocket(fds[0]),
        std::make_unique<TWebSocketProtocolBinary>("root", KeyText(), settings, pboSynLzCompress),
        settings, true, &log);
    link->Start();
    TLinkSocket peer(fds[1]);
    std::string frame;
    AppendFrameBytes(frame, static_cast<TWebSocketFrameOpCode>(c.first & 15),
                     std::string(c.len, 'p'), 0);
    frame[0] = static_cast<char>(c.first);
    // A refused frame is refused by its header: the link reads no more of it.
    ASSERT_TRUE(peer.SendAll(c.answered ? frame : frame.substr(0, 10), TLinkDeadline(10000)));
    if (c.answered) {
      TWebSocketFrameReader reader("peer");
      TWebSocketFrame pong;
      std::string error;
      char buf[4096];
      while (reader.Next(pong, error) == TWebSocketFrameReader::TStatus::NeedMore) {
        const long n = peer.RecvSome(buf, sizeof buf, 10000);
        ASSERT_GT(n, 0);
        reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
      }
      EXPECT_EQ(pong.opcode, TWebSocketFrameOpCode::focPong);
      EXPECT_EQ(pong.payload, std::string(c.len, 'p'));
      EXPECT_EQ(link->State(), TWebSocketProcessState::wpsRun);
    } else {
      ASSERT_TRUE(Eventually([&] { return link->State() == TWebSocketProcessState::wpsClose; }));
      EXPECT_TRUE(log.Contains("a control frame holds at most 125 and is never fragmented"));
      // Nothing came back before the link's own close at shut-down.
      char byte;
      EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), -1);
    }
    link->Shutdown();
  }
}

// Two frame processes over a socket pair: the client role and, answering it, the server role.
struct TLinkPair {
  TLinkPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    auto make = [](int fd, bool client) {
      return std::make_shared<TWebSocketProcess>(
          TLinkSocket(fd),
          std::make_unique<TWebSocketProtocolBinary>("root", KeyText(), TWebSocketProcessSettings(),
                                                     pboSynLzCompress),
          TWebSocketProcessSettings(), client, nullptr);
    };
    client = make(fds[0], true);
    server = make(fds[1], false);
    client->SetOnRequest([](const TRestRequest&) {
      TRestAnswer a;
      a.status = 200;
      return a;
    });
    client->Start();
    server->Start();
  }
  ~TLinkPair() {
    server->Shutdown();
    client->Shutdown();
  }
  // Returns once the client has handled every frame sent before.
  void Flush() {
    TRestAnswer answer;
    TRestRequest request;
    request.url = "root/flush";
    ASSERT_EQ(server->NotifyCallback(request, TWebSocketProcessNotifyCallback::wscBlockWithAnswer,
                                     answer),
              200);
  }
  std::shared_ptr<TWebSocketProcess> client, server;
};

// Frames that no call claims are kept within a count and a size, the oldest dropped first; a
// text frame is not kept at all.
TEST(PnsUnclaimedTest, UnclaimedFramesStayWithinTheCaps) {
  TLinkPair link;
  const auto answer = [](size_t i, size_t size) {
    TWebSocketFrame f;
    f.payload = TWebSocketProtocolBinary::AnswerToFrame(fmt::format("r{:06x}", i), 200, "", "",
                                                        std::string(size, 'x'))
                    .payload;
    return f;
  };
  TWebSocketFrame text;
  text.opcode = TWebSocketFrameOpCode::focText;
  text.payload = "a000001 unclaimed text";
  ASSERT_TRUE(link.server->SendFrame(text));
  link.Flush();
  EXPECT_EQ(link.client->Unclaimed(), (std::pair<size_t, size_t>{0, 0}));
  for (size_t i = 0; i < 200; ++i) ASSERT_TRUE(link.server->SendFrame(answer(i, 100)));
  link.Flush();
  EXPECT_EQ(link.client->Unclaimed().first, TWebSocketProcess::kMaxUnclaimedFrames);
  // Frames of half a MB and 14 bytes of head: seven fit in 4 MB.
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(link.server->SendFrame(answer(i, 512 << 10)));
  link.Flush();
  EXPECT_EQ(link.client->Unclaimed(), (std::pair<size_t, size_t>{7, 7 * ((512 << 10) + 14)}));
  // A frame above the size is not kept at all; nor are the older ones it pushed out.
  ASSERT_TRUE(link.server->SendFrame(answer(0, 5 << 20)));
  link.Flush();
  EXPECT_EQ(link.client->Unclaimed(), (std::pair<size_t, size_t>{0, 0}));
}

// The answer a call waits for is the call's whatever its size: the caps on frames nobody
// claimed drop only those.
TEST_F(PnsLinkTest, AnAnswerPastTheUnclaimedCapsReachesItsCall) {
  Connect();
  Define();
  Register();
  const std::string text(TWebSocketProcess::kMaxUnclaimedBytes + (1u << 20), 'x');
  server.Switches().sendMessageResult = R"([{"RequestId":"S1","ResultMessage":")" + text + "\"}]";
  TMailSendMessageResult sent;
  EXPECT_EQ(FailureOf([&] { mailing->SendMessage("C", TWebSocketMSG(), sent); }), "no failure");
  EXPECT_EQ(sent.RequestId, "S1");
  EXPECT_EQ(sent.ResultMessage.size(), text.size());
}

TEST_F(PnsLinkTest, CallbackBeforeItsCallsAnswerAndBatchedCallbacks) {
  server.Switches().callbackBeforeAnswer = true;
  Connect();
  Define();
  Register();
  EXPECT_EQ(callbacks.Results(), std::vector<std::string>{"early"});
  server.Push({{"root/WSSMailingCallback.OnReceiveMessage/2", R"(["B",{"MsgId":"1"}])"},
               {"root/WSSMailingCallback.OnReceiveMessage/2", R"(["B",{"MsgId":"2"}])"},
               {"root/WSSMailingCallback.OnReceiveMessage/2", R"(["B",{"MsgId":"3"}])"}});
  ASSERT_TRUE(Eventually([&] { return callbacks.Messages().size() == 3; }));
  EXPECT_EQ(callbacks.Messages(), (std::vector<std::string>{"B:1", "B:2", "B:3"}));
}

// A batch of callbacks stops at the link's closing: nothing of a closed link reaches the client,
// here closed by the first callback of the batch.
TEST_F(PnsLinkTest, BatchStopsWhenTheLinkCloses) {
  std::atomic<bool> readerEnded{false};
  client = TRestHttpClientWebsockets::Create("127.0.0.1", std::to_string(server.Port()));
  client->WebSocketsSettings.OnClientDisconnected = [&] { readerEnded = true; };
  ASSERT_EQ(client->WebSocketsUpgrade(KeyText(), false, pboSynLzCompress), "");
  Define();
  Register();
  callbacks.onMessage = [&] { client->Close(); };
  server.Push(std::vector<std::pair<std::string, std::string>>(
      50, {"root/WSSMailingCallback.OnReceiveMessage/2", R"(["B",{"MsgId":"1"}])"}));
  ASSERT_TRUE(Eventually([&] { return readerEnded.load(); }));
  EXPECT_EQ(callbacks.Messages(), std::vector<std::string>{"B:1"});
}

TEST_F(PnsLinkTest, CallbackWhileAJobThreadWaits) {
  Connect();
  Define();
  Register();
  server.Switches().pingDelayMs = 1500;
  auto ping = std::async(std::launch::async, [&] { general->Ping("C"); });
  ASSERT_TRUE(Eventually([&] {
    auto urls = server.Urls();
    return urls.back() == "root/WSSGeneral.Ping";
  }));
  // The server's own loop is held by the delayed Ping, so its callback goes from a second link
  // thread: the client runs it while its caller still waits.
  std::string answer;
  auto cb = std::async(std::launch::async, [&] {
    return server.Request("root/WSSMailingCallback.OnReceiveMessage/2", R"(["W",{"MsgId":"9"}])",
                          &answer);
  });
  ping.get();
  EXPECT_EQ(cb.get(), 200);
  EXPECT_EQ(callbacks.Messages(), std::vector<std::string>{"W:9"});
}

TEST_F(PnsLinkTest, ClosingUnderAWaitingCaller) {
  Connect();
  Define();
  server.Switches().dropPing = true;
  auto ping =
      std::async(std::launch::async, [g = general] { return FailureOf([&] { g->Ping("C"); }); });
  ASSERT_TRUE(Eventually([&] { return server.Urls().back() == "root/WSSGeneral.Ping"; }));
  client->Close();
  general.reset();
  mailing.reset();
  client.reset();
  std::string error = ping.get();
  EXPECT_NE(error.find("(404 - "), std::string::npos) << error;
}

class TTestMonitor : public ITransferMonitor {
 public:
  std::atomic<int> alive{0};
  std::atomic<bool> cancel{false};
  TLogNode Log(const std::string&, TLogNode, TLogType) override { return kNoNode; }
  void UpdateLogNodeStatus(TLogNode, const std::string&, const std::string&, int) override {}
  bool cancelRequested() const override { return cancel; }
  void NotifyAlive() override { ++alive; }
  int stallTimeoutSec() const override { return 2; }
};

TEST_F(PnsLinkTest, MonitoredCallEndsByTheJobsDeadline) {
  Connect();
  Define();
  server.Switches().dropPing = true;
  TTestMonitor monitor;
  TLinkCallMonitor scope(monitor);
  // Three quarters of the 2 s stall time-out end the wait, well before the 30 s of the link.
  std::string error = FailureOf([&] { general->Ping("C"); });
  EXPECT_NE(error.find("(404 - "), std::string::npos) << error;
  EXPECT_GE(monitor.alive, 1);
  monitor.cancel = true;
  error = FailureOf([&] { general->Ping("C"); });
  EXPECT_NE(error.find("(404 - "), std::string::npos) << error;
}

// A request of the server whose callback is under way holds Close() until the callback returned,
// and one that comes once Close() returned calls nothing, however long its reading took: the
// callback object may go as soon as Close() returned.
TEST_F(PnsLinkTest, NoCallbackOnceCloseReturned) {
  Connect();
  Define();
  Register();
  TRestRequest request;
  request.url = "root/WSSMailingCallback.OnReceiveMessage/2";
  request.content = R"(["R",{"MsgId":"1"}])";
  std::promise<void> inside, release;
  callbacks.onMessage = [&] {
    inside.set_value();
    release.get_future().wait();
  };
  TRestAnswer first, second;
  auto running =
      std::async(std::launch::async, [&] { return client->CallbackRequest(request, first); });
  inside.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { client->Close(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(running.get(), 200);
  closing.get();
  callbacks.onMessage = nullptr;
  request.content = R"(["R",{"MsgId":"2"}])";
  EXPECT_EQ(client->CallbackRequest(request, second), 400);
  EXPECT_EQ(callbacks.Messages(), std::vector<std::string>{"R:1"});
}

// A reconnect or a quit while big callbacks are being read: none reaches its object once Close()
// returned, so the object may go at once (the sanitizer watches for a late one).
TEST_F(PnsLinkTest, CloseWhileBigCallbacksAreRead) {
  // Two go in one frame: together within the frame's cap.
  const std::string body = R"(["R",{"MsgId":"B","MsgBody":")" + std::string(7u << 20, 'b') + "\"}]";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto objects = std::make_unique<TRecordingCallbacks>();
    Connect();
    Define();
    TGenRegisterOrReplaceClientInfoResult registered;
    general->RegisterOrReplaceClientInfo(TWebSocketClientInfo(), objects.get(), registered);
    TMailSubscribeResult subscribed;
    mailing->MailSubscribe("C", objects.get(), subscribed);
    const std::string url =
        "root/WSSMailingCallback.OnReceiveMessage/" + std::to_string(server.MailingCallbackId());
    server.Push({{url, body}, {url, body}});
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 60));
    client->Close();
    const size_t delivered = objects->Messages().size();
    // The quit: the callback object goes; the reconnect: a new client on the same server.
    objects.reset();
    general.reset();
    mailing.reset();
    client.reset();
    EXPECT_LE(delivered, 2u);
  }
}

// The names of the call modes in the link's log of what it sends.
TEST_F(PnsLinkTest, CallModesAreNamedInTheLog) {
  TLockedLog log;
  client = TRestHttpClientWebsockets::Create("127.0.0.1", std::to_string(server.Port()), "root",
                                             30000, 30000, 30000, &log);
  client->WebSocketsSettings.LogDetails = logBinaryFrameContent;
  ASSERT_EQ(client->WebSocketsUpgrade(KeyText(), false, pboSynLzCompress), "");
  Define();
  Register();
  general->Ping("C");
  EXPECT_TRUE(client->CallBackUnRegister(static_cast<IWSSMailingCallback*>(&callbacks)));
  EXPECT_EQ(log.Count("TWebSocketProcessClient NotifyCallback(wscBlockWithAnswer) "
                      "root/WSSGeneral.Ping"),
            1);
  EXPECT_EQ(log.Count("TWebSocketProcessClient NotifyCallback(wscNonBlockWithoutAnswer) "
                      "root/CacheFlush/_callback_"),
            1);
  general.reset();
  mailing.reset();
  client.reset();
}

// A job's frame write waits for another writer within its own deadline: the reader answering a
// request of a peer that reads nothing with 4 MB holds the link up to the send time-out (here
// 120 s), while the job's call gives up by three quarters of its stall time-out.
TEST(PnsDeadlineTest, AJobsWriteCountsItsWaitForTheLink) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  TWebSocketProcessSettings settings;
  auto link = std::make_shared<TWebSocketProcess>(
      TLinkSocket(fds[0]),
      std::make_unique<TWebSocketProtocolBinary>("root", KeyText(), settings, pboSynLzCompress),
      settings, true, nullptr);
  link->SetSendTimeout(120000);
  link->SetOnRequest([](const TRestRequest&) {
    // Bytes that do not compress.
    std::mt19937 random(7);
    TRestAnswer answer;
    answer.status = 200;
    answer.content.resize(4u << 20);
    for (char& c : answer.content) c = static_cast<char>(random());
    return answer;
  });
  link->Start();
  TWebSocketProtocolBinary peer("root", KeyText(), settings, pboSynLzCompress);
  TRestRequest call;
  call.url = "root/WSSMailingCallback.OnReceiveMessage/2";
  std::string answerHead, request;
  TWebSocketFrame frame = peer.RequestToFrame(call, answerHead);
  peer.BeforeSendFrame(frame);
  AppendFrameBytes(request, TWebSocketFrameOpCode::focBinary, frame.payload, 0);
  ASSERT_TRUE(TLinkSocket(::dup(fds[1])).SendAll(request, TLinkDeadline(10000)));
  // The answer has begun: its first bytes are here, the rest waits in a full socket. Making 4 MB
  // of it takes a while on a loaded machine: the wait is for the bytes, not a measure.
  pollfd answer{fds[1], POLLIN, 0};
  ASSERT_EQ(::poll(&answer, 1, 120000), 1);
  TTestMonitor monitor;
  {
    TLinkCallMonitor scope(monitor);
    TRestRequest request;
    request.url = "root/WSSGeneral.Ping";
    TRestAnswer answer;
    EXPECT_EQ(
        link->NotifyCallback(request, TWebSocketProcessNotifyCallback::wscBlockWithAnswer, answer),
        404);
  }
  // The answer's write still holds the link: the call did not wait for it to fail.
  EXPECT_EQ(link->State(), TWebSocketProcessState::wpsRun);
  EXPECT_EQ(link->InvalidPingCount(), 0);
  ::close(fds[1]);
  link->Shutdown();
}

}  // namespace
}  // namespace kestrune
