#include "peers/pns/test_pns_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "pns/interface_factory.hpp"
#include "pns/rest_client.hpp"
#include "pns/synlz.hpp"
#include "pns/ws_upgrade.hpp"

namespace kestrune {
namespace {

using Sic = TServiceInstanceImplementation;

// The server's protocol, able to damage the next answer's envelope or padding.
class TFaultyProtocol final : public TWebSocketProtocolBinary {
 public:
  TFaultyProtocol(const std::string& keyText, TTestPnsServer::TSwitches& switches)
      : TWebSocketProtocolBinary("root", keyText, TWebSocketProcessSettings(), pboSynLzCompress),
        FSwitches(switches) {
    auto key = DeriveAesKey(keyText, TWebSocketProcessSettings().AesSalt, 1024);
    FAes = std::make_unique<TProtocolAes>(key.data());
  }

  void BeforeSendFrame(TWebSocketFrame& frame) const override {
    bool answer = !frame.payload.empty() && frame.payload[0] == 'a';
    if (answer && FSwitches.corruptEnvelope) {
      FSwitches.corruptEnvelope = false;
      std::string env = AlgoSynLZ().Compress(frame.payload, kSynLZLinkTrigger);
      env[9] ^= 0x20;
      frame.payload = FAes->Encrypt(env);
    } else if (answer && FSwitches.badPadding) {
      FSwitches.badPadding = false;
      std::string iv(16, '\x07');
      std::string padded = AlgoSynLZ().Compress(frame.payload, kSynLZLinkTrigger);
      padded.append(16 - padded.size() % 16, '\0');
      frame.payload = iv + FAes->Ctr(reinterpret_cast<const uint8_t*>(iv.data()), padded);
    } else {
      TWebSocketProtocolBinary::BeforeSendFrame(frame);
    }
  }

 private:
  TTestPnsServer::TSwitches& FSwitches;
  std::unique_ptr<TProtocolAes> FAes;
};

uint64_t TimeLogNow() {
  TDateParts d;
  TTimeParts t;
  DecodeDateTime(NowUTC(), d, t);
  return (static_cast<uint64_t>(d.Year) << 26) | (static_cast<uint64_t>(d.Month - 1) << 22) |
         (static_cast<uint64_t>(d.Day - 1) << 17) | (t.Hour << 12) | (t.Min << 6) | t.Sec;
}

TRestAnswer Json(std::string content, int status = 200) {
  TRestAnswer a;
  a.status = status;
  a.contentType = "application/json";
  a.content = std::move(content);
  return a;
}

}  // namespace

int ListenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

TTestPnsServer::TTestPnsServer(std::string keyText) : FKeyText(std::move(keyText)) {
  FListenFd = ListenOnLoopback(FPort);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TTestPnsServer::~TTestPnsServer() {
  FStop = true;
  FAcceptThread.join();
  ::close(FListenFd);
  std::vector<std::shared_ptr<TWebSocketProcess>> links;
  {
    std::lock_guard lock(FLock);
    links.swap(FLinks);
  }
  for (auto& l : links) l->Shutdown();
}

void TTestPnsServer::AcceptLoop() {
  while (!FStop) {
    pollfd p{FListenFd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Serve(fd);
  }
}

void TTestPnsServer::Serve(int fd) {
  TLinkSocket socket(fd);
  std::string pending, line, error;
  THttpHeaders h;
  if (!ReadHttpHead(socket, TLinkDeadline(5000), pending, line, h, error)) return;
  std::string sub = FSwitches.subProtocol;
  if (!HeaderHasToken(h["SEC-WEBSOCKET-PROTOCOL"], sub)) {
    socket.SendAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", TLinkDeadline(5000));
    return;
  }
  socket.SendAll(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
          WebSocketAccept(h["SEC-WEBSOCKET-KEY"]) + "\r\nSec-WebSocket-Protocol: " + sub +
          "\r\nSec-WebSocket-Connection-ID: " + std::to_string(1000 + FConnections) + "\r\n\r\n",
      TLinkDeadline(5000));
  auto protocol = std::make_unique<TFaultyProtocol>(FKeyText, FSwitches);
  protocol->SetSubProtocol(sub);
  auto link = std::make_shared<TWebSocketProcess>(
      std::move(socket), std::move(protocol), TWebSocketProcessSettings(), false, nullptr, pending);
  TWebSocketProcess* raw = link.get();
  link->SetOnRequest([this, raw, fd](const TRestRequest& r) { return Handle(*raw, fd, r); });
  {
    std::lock_guard lock(FLock);
    FLinks.push_back(link);
    ++FConnections;
  }
  link->Start();
}

std::shared_ptr<TWebSocketProcess> TTestPnsServer::Link() const {
  // The client may see its upgrade answered a moment before the link is listed here.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(FLock);
      if (!FLinks.empty()) return FLinks.back();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

std::vector<std::string> TTestPnsServer::Urls() const {
  std::lock_guard lock(FLock);
  return FUrls;
}

std::vector<TRestRequest> TTestPnsServer::Requests() const {
  std::lock_guard lock(FLock);
  return FRequests;
}

std::vector<TWebSocketMSG> TTestPnsServer::Received() const {
  std::lock_guard lock(FLock);
  return FReceived;
}

TRestAnswer TTestPnsServer::Handle(TWebSocketProcess& link, int fd, const TRestRequest& request) {
  {
    std::lock_guard lock(FLock);
    FUrls.push_back(request.url);
    FRequests.push_back(request);
  }
  if (request.url == "root/StopReading") {
    // The link's reader stays here: it takes 4 KB of raw bytes every 50 ms until the client goes.
    char buf[4096];
    while (!FStop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const long n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
    TRestAnswer none;
    none.contentType = "!NORESPONSE";
    return none;
  }
  if (request.url == "root/timestamp") {
    if (FSwitches.refuseTimestamp) return Json("", 404);
    TRestAnswer a;
    a.status = 200;
    a.contentType = "text/plain";
    a.content = std::to_string(TimeLogNow());
    return a;
  }
  std::string_view url = request.url;
  if (!url.starts_with("root/")) return Json("", 400);
  url.remove_prefix(5);
  size_t dot = url.find('.');
  const TInterfaceFactory* f = TInterfaceFactory::Get("I" + std::string(url.substr(0, dot)));
  if (!f || dot == std::string_view::npos) return Json("", 400);
  std::string method(url.substr(dot + 1));
  const Sic served = FSwitches.clientDriven ? Sic::sicClientDriven : Sic::sicShared;
  if (FSwitches.clientDriven) {
    // "Method/7": the call of instance 7.
    const size_t slash = method.find('/');
    if (method == "_instance_") return Json("{\"result\":[],\"id\":7}");
    if (slash != std::string::npos) {
      if (method.substr(slash + 1) != "7") return Json("", 400);
      method.erase(slash);
      if (method == "_free_") return Json("{\"result\":[]}");
    }
  }
  if (method == "_contract_") {
    if (f == &FactoryIWSSGeneral() && FSwitches.failGeneralContract > 0) {
      --FSwitches.failGeneralContract;
      return Json("", 500);
    }
    if (!FSwitches.contractAnswer.empty()) return Json(FSwitches.contractAnswer);
    std::string contract = f->Contract(served);
    if (FSwitches.otherContract) contract.replace(contract.find("clientId"), 8, "clientID");
    return Json("{\"" + FSwitches.contractResultMember + "\":[" + ContractHash(contract) + "]}");
  }
  if (FSwitches.answer408Once) {
    FSwitches.answer408Once = false;
    return Json("", 408);
  }
  int index = f->FindMethodIndex(method);
  if (index < 0) return Json("", 400);
  const TInterfaceMethod& m = f->Methods()[index];
  auto answer = [&](const std::vector<TCallArg>& args) {
    return Json("{\"result\":" + WriteOutputs(m, args) + "}");
  };
  if (m.Uri == "RegisterOrReplaceClientInfo") {
    TWebSocketClientInfo info;
    int id = 0;
    TGenRegisterOrReplaceClientInfoResult result;
    if (!ReadInputs(m, request.content, {&info, &id, &result})) return Json("", 406);
    FGeneralId = id;
    {
      std::lock_guard lock(FLock);
      FRegistrations.push_back(info);
    }
    if (FSwitches.dropRegistration) {
      TRestAnswer none;
      none.contentType = "!NORESPONSE";
      return none;
    }
    result.ClientID = "C-" + info.ClientName;
    result.RequestId = "REG";
    if (FSwitches.callbackBeforeAnswer) {
      TRestRequest cb;
      cb.url = "root/WSSGeneralCallback.OnRequestResult/" + std::to_string(id);
      cb.content = "[{\"RequestId\":\"early\",\"ResultType\":1,\"ResultCode\":200}]";
      TRestAnswer ignored;
      link.NotifyCallback(cb, TWebSocketProcessNotifyCallback::wscBlockWithoutAnswer, ignored);
    }
    return answer({&info, &id, &result});
  }
  if (m.Uri == "CallbackReleased") {
    int id = 0;
    std::string name;
    if (!ReadInputs(m, request.content, {&id, &name})) return Json("", 406);
    return Json("{\"result\":[]}");
  }
  if (m.Uri == "Ping") {
    if (FSwitches.dropPing) {
      TRestAnswer none;
      none.contentType = "!NORESPONSE";
      return none;
    }
    if (FSwitches.pingDelayMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(FSwitches.pingDelayMs));
    return Json("{\"result\":[]}");
  }
  if (m.Uri == "MailSubscribe") {
    std::string clientId;
    int id = 0;
    TMailSubscribeResult result;
    if (!ReadInputs(m, request.content, {&clientId, &id, &result})) return Json("", 406);
    FMailingId = id;
    if (FSwitches.refuseSubscribe) {
      result.ResultType = TWSResultType::wsrtError;
      result.ResultCode = 503;
      result.ResultMessage = "Busy";
    }
    return answer({&clientId, &id, &result});
  }
  if (m.Uri == "SendMessage") {
    std::string clientId;
    TWebSocketMSG msg;
    TMailSendMessageResult result;
    if (!ReadInputs(m, request.content, {&clientId, &msg, &result})) return Json("", 406);
    result.RequestId = "SENT-" + msg.MsgId;
    if (FSwitches.onSendMessage) FSwitches.onSendMessage();
    if (FSwitches.refuseSendMessage) {
      result.ResultType = TWSResultType::wsrtError;
      result.ResultCode = 500;
      result.ResultMessage = "Refused";
      return answer({&clientId, &msg, &result});
    }
    std::lock_guard lock(FLock);
    if (FSwitches.recordMessages) FReceived.push_back(msg);
    if (!FSwitches.sendMessageResult.empty())
      return Json("{\"result\":" + FSwitches.sendMessageResult + "}");
    return answer({&clientId, &msg, &result});
  }
  if (m.Uri == "RequestMessages") {
    TWebSocketClientInfo info;
    TMailRequestMessagesResult result;
    if (!ReadInputs(m, request.content, {&info, &result})) return Json("", 406);
    result.RequestId = "RM1";
    switch (FSwitches.requestMessages.load()) {
      case TSwitches::TRequestMessagesAnswer::Usual:
        break;
      case TSwitches::TRequestMessagesAnswer::Error:
        result.ResultType = TWSResultType::wsrtError;
        result.ResultCode = 503;
        result.ResultMessage = "Busy with a backlog";
        return answer({&info, &result});
      case TSwitches::TRequestMessagesAnswer::TimeOut:
        return Json("", 408);
      case TSwitches::TRequestMessagesAnswer::LongId:
        result.RequestId.assign(kMaxCallbackRequestIdBytes + 1, 'r');
        return answer({&info, &result});
    }
    if (FSwitches.reportBeforeRequestAnswer) {
      const auto report = [&](const std::string& id) {
        TRestRequest cb;
        cb.url = "root/WSSGeneralCallback.OnRequestResult/" + std::to_string(FGeneralId);
        cb.content = "[{\"RequestId\":\"" + id +
                     "\",\"ResultType\":1,\"ResultCode\":200,\"ResultMessage\":\"Completed\"}]";
        TRestAnswer ignored;
        link.NotifyCallback(cb, TWebSocketProcessNotifyCallback::wscBlockWithoutAnswer, ignored);
      };
      report("RM1");
      for (int i = 1; i <= FSwitches.otherReportsBeforeRequestAnswer; ++i)
        report("O" + std::to_string(i));
    }
    return answer({&info, &result});
  }
  return Json("", 400);
}

int TTestPnsServer::Request(const std::string& url, const std::string& body,
                            std::string* answerBody) {
  auto link = Link();
  if (!link) return 0;
  TRestRequest r;
  r.url = url;
  r.content = body;
  r.contentType = "application/json";
  TRestAnswer a;
  int status = link->NotifyCallback(r, TWebSocketProcessNotifyCallback::wscBlockWithAnswer, a);
  if (answerBody) *answerBody = a.content;
  return status;
}

void TTestPnsServer::Push(const std::vector<std::pair<std::string, std::string>>& requests) {
  auto link = Link();
  if (!link) return;
  for (const auto& [url, body] : requests) {
    TRestRequest r;
    r.url = url;
    r.content = body;
    r.contentType = "application/json";
    TRestAnswer a;
    link->NotifyCallback(r, TWebSocketProcessNotifyCallback::wscNonBlockWithoutAnswer, a);
  }
}

std::vector<TWebSocketClientInfo> TTestPnsServer::Registrations() const {
  std::lock_guard lock(FLock);
  return FRegistrations;
}

int TTestPnsServer::DeliverMessage(const std::string& requestId, const TWebSocketMSG& msg,
                                   std::string* answer) {
  const TInterfaceFactory& f = FactoryIWSSMailingCallback();
  const TInterfaceMethod& m = f.Methods()[f.FindMethodIndex("OnReceiveMessage")];
  std::string id = requestId;
  TWebSocketMSG copy;
  copy.Assign(msg);
  return Request("root/WSSMailingCallback.OnReceiveMessage/" + std::to_string(FMailingId),
                 WriteInputs(m, {&id, &copy}), answer);
}

int TTestPnsServer::ReportResult(const std::string& requestId, int code,
                                 const std::string& message) {
  const TInterfaceFactory& f = FactoryIWSSGeneralCallback();
  const TInterfaceMethod& m = f.Methods()[f.FindMethodIndex("OnRequestResult")];
  TGenRequestResult result;
  result.RequestId = requestId;
  result.ResultCode = code;
  result.ResultMessage = message;
  return Request("root/WSSGeneralCallback.OnRequestResult/" + std::to_string(FGeneralId),
                 WriteInputs(m, {&result}));
}

void TTestPnsServer::SendPayload(std::string payload) {
  auto link = Link();
  if (!link) return;
  TWebSocketFrame frame;
  frame.payload = std::move(payload);
  link->SendFrame(std::move(frame));
}

void TTestPnsServer::CloseLink() {
  if (auto link = Link()) link->Shutdown();
}

}  // namespace kestrune
