#include "pns/rest_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "common/bounded_json.hpp"
#include "common/system_utils.hpp"
#include "common/text_utils.hpp"
#include "pns/link_monitor.hpp"

#ifndef KESTRUNE_VERSION
#define KESTRUNE_VERSION "0.0.0"
#endif

namespace kestrune {

/// One service defined on a client: its descriptor, contract and shared proxy.
class TServiceFactoryClient {
 public:
  const TInterfaceFactory* Factory = nullptr;
  TServiceInstanceImplementation Implementation = TServiceInstanceImplementation::sicShared;
  std::string Contract, ContractHash, ContractExpected;
  std::shared_ptr<IInvokable> Proxy;
};

/// The proxy of a service: each method sends its call through the client's `Uri`.
class TInterfacedObjectFakeClient {
 public:
  /// `fakeID` is the instance id of a client-driven proxy, 0 for a shared one.
  TInterfacedObjectFakeClient(std::weak_ptr<TRestClientUri> client,
                              const TInterfaceFactory& factory, int fakeID = 0)
      : FClient(std::move(client)), FFactory(factory), FFakeID(fakeID) {}
  /// A client-driven proxy frees its instance on the server (errors ignored: the server drops
  /// the instance with the link anyway).
  virtual ~TInterfacedObjectFakeClient() {
    if (FFakeID == 0) return;
    if (auto client = FClient.lock()) {
      std::string answer, head;
      try {
        client->Uri(
            PseudoMethodUri(client->Root(), FFactory, imFree) + "/" + std::to_string(FFakeID),
            "POST", "[]", answer, head);
      } catch (const std::exception&) {
        // Nothing more to do for an instance the server could not be told about.
      }
    }
  }
  TInterfacedObjectFakeClient(const TInterfacedObjectFakeClient&) = delete;
  TInterfacedObjectFakeClient& operator=(const TInterfacedObjectFakeClient&) = delete;

 protected:
  // Sends the call of method `index` with its arguments (callbacks already as ids) and reads the
  // outputs; raises EInterfaceFactory on failure.
  void Invoke(int index, const std::vector<TCallArg>& args) {
    const TInterfaceMethod& method = FakeCallMethod(FFactory, index);
    auto client = FClient.lock();
    if (!client) throw EInterfaceFactory(FakeCallErrorText(FFactory, method, "client freed"));
    std::string body = WriteInputs(method, args);
    // A result the answer leaves out (null, {}) must not read as the constructor's success.
    for (size_t i = 1; i < method.Args.size() && i - 1 < args.size(); ++i)
      if (method.Args[i].IsOutput())
        if (auto* const* object = std::get_if<TSynPersistent*>(&args[i - 1]))
          if (auto* result = dynamic_cast<TWSResult*>(*object))
            result->ResultType = TWSResultType::wsrtUnknown;
    std::string uri = MethodUri(client->Root(), method);
    if (FFakeID != 0) uri += "/" + std::to_string(FFakeID);
    std::string answer, head;
    int status = client->Uri(uri, "POST", body, answer, head);
    std::string error;
    if (status < 200 || status >= 400)
      error = CallErrorText(uri, body, status, answer);
    else if (ReadOutputs(method, answer, args, error))
      return;
    throw EInterfaceFactory(FakeCallErrorText(FFactory, method, error));
  }
  // The first method of every service.
  void InvokeCallbackReleased(IInvokable* callback, const std::string& interfaceName) {
    int id = CallbackId(0, 1, callback);
    std::string name = interfaceName;
    Invoke(0, {&id, &name});
  }
  // The id of a callback passed as argument `arg` of method `index`.
  int CallbackId(int index, int arg, IInvokable* value) {
    const TInterfaceMethod& method = FakeCallMethod(FFactory, index);
    auto client = FClient.lock();
    if (!client) throw EInterfaceFactory(FakeCallErrorText(FFactory, method, "client freed"));
    return client->FakeCallbackRegister(FFactory, method, method.Args[arg], value);
  }

 private:
  std::weak_ptr<TRestClientUri> FClient;
  const TInterfaceFactory& FFactory;
  int FFakeID;
};

namespace {

class TFakeWSSGeneral final : public IWSSGeneral, public TInterfacedObjectFakeClient {
 public:
  using TInterfacedObjectFakeClient::TInterfacedObjectFakeClient;
  void CallbackReleased(IInvokable* callback, const std::string& interfaceName) override {
    InvokeCallbackReleased(callback, interfaceName);
  }
  void RegisterOrReplaceClientInfo(const TWebSocketClientInfo& wsClientInfo,
                                   IWSSGeneralCallback* callback,
                                   TGenRegisterOrReplaceClientInfoResult& result) override {
    int id = CallbackId(1, 2, callback);
    TWebSocketClientInfo info;
    info.Assign(wsClientInfo);
    info.MailingAllowDrafts = wsClientInfo.MailingAllowDrafts;
    Invoke(1, {&info, &id, &result});
  }
  void Ping(const std::string& clientId) override {
    std::string id = clientId;
    Invoke(2, {&id});
  }
};

class TFakeWSSMailing final : public IWSSMailing, public TInterfacedObjectFakeClient {
 public:
  using TInterfacedObjectFakeClient::TInterfacedObjectFakeClient;
  void CallbackReleased(IInvokable* callback, const std::string& interfaceName) override {
    InvokeCallbackReleased(callback, interfaceName);
  }
  void MailSubscribe(const std::string& clientId, IWSSMailingCallback* callback,
                     TMailSubscribeResult& result) override {
    int id = CallbackId(1, 2, callback);
    std::string client = clientId;
    Invoke(1, {&client, &id, &result});
  }
  void SendMessage(const std::string& clientId, const TWebSocketMSG& wsMessage,
                   TMailSendMessageResult& result) override {
    std::string client = clientId;
    TWebSocketMSG msg;
    msg.Assign(wsMessage);
    Invoke(2, {&client, &msg, &result});
  }
  void RequestMessages(const TWebSocketClientInfo& wsClientInfo,
                       TMailRequestMessagesResult& result) override {
    TWebSocketClientInfo info;
    info.Assign(wsClientInfo);
    info.MailingAllowDrafts = wsClientInfo.MailingAllowDrafts;
    Invoke(3, {&info, &result});
  }
};

class TFakeWSSDataEvent final : public IWSSDataEvent, public TInterfacedObjectFakeClient {
 public:
  using TInterfacedObjectFakeClient::TInterfacedObjectFakeClient;
  void CallbackReleased(IInvokable* callback, const std::string& interfaceName) override {
    InvokeCallbackReleased(callback, interfaceName);
  }
  void DataEventSubscribe(const std::string& clientId,
                          const TWSDataEventTypeSubscriptionsObj& wsDataEventTypeSubscriptionsObj,
                          IWSSDataEventCallback* callback,
                          TDataEventSubscribeResult& result) override {
    int id = CallbackId(1, 3, callback);
    std::string client = clientId;
    TWSDataEventTypeSubscriptionsObj subscriptions;
    subscriptions.Assign(wsDataEventTypeSubscriptionsObj);
    Invoke(1, {&client, &subscriptions, &id, &result});
  }
  void SendDataEvent(const std::string& clientId, const TWebSocketDataEvent& wsDataEvent,
                     TSendDataEventResult& result) override {
    std::string client = clientId;
    TWebSocketDataEvent event;
    event.Assign(wsDataEvent);
    Invoke(2, {&client, &event, &result});
  }
};

// True for the header line that marks a call expecting no answer (its name and value in any
// case).
bool IsNonBlockingHeader(std::string_view name, std::string_view value) {
  const std::string_view header = TRestClientUri::CallbackNonBlockingSetHeader();
  const size_t colon = header.find(':');
  return SameText(name, header.substr(0, colon)) &&
         SameText(Trim(value), Trim(header.substr(colon + 1)));
}

// Reads the server's 64-bit time-log value (bit fields: seconds, minutes, hours, day - 1,
// month - 1, year).
bool TimeLogToDateTime(uint64_t v, TDateTime& out) {
  return TryEncodeDate(static_cast<int>(v >> 26), static_cast<int>((v >> 22) & 15) + 1,
                       static_cast<int>((v >> 17) & 31) + 1, out) &&
         [&] {
           TDateTime t;
           if (!TryEncodeTime(static_cast<int>((v >> 12) & 31), static_cast<int>((v >> 6) & 63),
                              static_cast<int>(v & 63), 0, t))
             return false;
           out = out + t.Value;
           return true;
         }();
}

}  // namespace

int TRestClientCallbacks::DoRegister(IInvokable* instance, const TInterfaceFactory& factory) {
  int id = ++FCurrentID;
  std::lock_guard lock(FLock);
  FList.push_back({id, instance, &factory, false});
  return id;
}

bool TRestClientCallbacks::FindEntry(int id, TRestClientCallbackItem& item) const {
  std::lock_guard lock(FLock);
  for (const auto& i : FList)
    if (i.ID == id) {
      item = i;
      return true;
    }
  return false;
}

bool TRestClientCallbacks::FindAndRelease(int id) {
  std::lock_guard lock(FLock);
  for (auto& i : FList)
    if (i.ID == id) {
      i.ReleasedFromServer = true;
      return true;
    }
  return false;
}

bool TRestClientCallbacks::UnRegister(
    IInvokable* instance, const std::function<bool(const TRestClientCallbackItem&)>& release) {
  bool done = false;
  std::lock_guard lock(FLock);
  for (auto it = FList.end(); it != FList.begin();) {
    --it;
    if (it->Instance != instance) continue;
    bool released = it->ReleasedFromServer;
    if (!released) {
      try {
        released = release(*it);
      } catch (const std::exception&) {
        released = false;
      }
      done = done || released;
    }
    it = FList.erase(it);
    if (!released) break;
  }
  return done;
}

size_t TRestClientCallbacks::Count() const {
  std::lock_guard lock(FLock);
  return FList.size();
}

TRestClientUri::TRestClientUri(std::string root, ILogInterface* log)
    : FRoot(std::move(root)), FLog(log) {}

const std::string& TRestClientUri::CallbackNonBlockingSetHeader() {
  static const std::string header = "Sec-WebSocket-REST: NonBlocking";
  return header;
}

void TRestClientUri::RefuseServerRequests() {
  FRefusing = true;
  // A callback that began before now ends before this returns; one that closes its own client
  // holds the gate already.
  const std::lock_guard gate(FCallbackGate);
}

TRestClientUri::~TRestClientUri() = default;

void TRestClientUri::SetLastError(int code, std::string message) {
  std::lock_guard lock(FStateLock);
  FLastErrorCode = code;
  FLastErrorMessage = std::move(message);
}

int TRestClientUri::LastErrorCode() const {
  std::lock_guard lock(FStateLock);
  return FLastErrorCode;
}

std::string TRestClientUri::LastErrorMessage() const {
  std::lock_guard lock(FStateLock);
  return FLastErrorMessage;
}

bool TRestClientUri::ServerTimestampSynchronize() {
  FServerTimestampOffset = 0.0001;
  std::string answer, head;
  int status;
  {
    std::lock_guard lock(FRequestLock);
    status = InternalUri(FRoot + "/timestamp", "GET", {}, {}, head, answer);
  }
  std::string text = TrimLeft(answer);
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  size_t digits = 0;
  while (digits < text.size() && digits < 19 &&
         std::isdigit(static_cast<unsigned char>(text[digits])))
    ++digits;
  if (status == 200 && digits > 0) {
    TDateTime server;
    double offset = 0;
    if (TimeLogToDateTime(std::stoull(text.substr(0, digits)), server)) {
      offset = server - NowUTC();
      std::lock_guard lock(FStateLock);
      FSyncedServerTime = server;
      FSyncedAt = SteadyNow();
    }
    FServerTimestampOffset = offset == 0 ? 0.000001 : offset;
    return true;
  }
  if (FLog) FLog->LogTrace("/Timestamp call failed -> Server not available");
  SetLastError(LastErrorCode(), "Server not available  - " + LastErrorMessage());
  return false;
}

std::optional<TDateTime> TRestClientUri::ServerNow() const {
  std::lock_guard lock(FStateLock);
  if (FSyncedServerTime.Value == 0) return std::nullopt;
  return FSyncedServerTime +
         std::chrono::duration<double>(SteadyNow() - FSyncedAt).count() / kSecsPerDay;
}

int TRestClientUri::Uri(const std::string& url, const std::string& method, const std::string& body,
                        std::string& answerBody, std::string& answerHead, const std::string& head) {
  SetLastError(0, {});
  answerBody.clear();
  answerHead.clear();
  if (FServerTimestampOffset == 0 && !ServerTimestampSynchronize()) return 503;
  int status;
  try {
    {
      std::lock_guard lock(FRequestLock);
      status = InternalUri(url, method, head, body, answerHead, answerBody);
    }
    if (status == 408 && RetryOnceOnTimeout) {
      if (FLog)
        FLog->LogTrace(fmt::format("{} {} returned \"408 Request Timeout\" -> RETRY", method, url));
      std::lock_guard lock(FRequestLock);
      status = InternalUri(url, method, head, body, answerHead, answerBody);
    }
  } catch (const std::exception& e) {
    SetLastError(501, e.what());
    return 501;
  }
  if (status < 200 || status >= 400) {
    SetLastError(status, answerBody.empty() ? std::string(StatusReason(status)) : answerBody);
    if (FLog)
      FLog->LogTrace(fmt::format("{} {} returned {} ({}) with message {}", method, url, status,
                                 StatusReason(status), LastErrorMessage()));
  }
  return status;
}

int TRestClientUri::CallBack(const std::string& method, const std::string& name,
                             const std::string& body, std::string& answer) {
  std::string head;
  return Uri(FRoot + "/" + name, method, body, answer, head);
}

bool TRestClientUri::ServiceDefine(const std::vector<std::string>& guids,
                                   TServiceInstanceImplementation implementation,
                                   const std::string& expectedContract) {
  std::vector<const TInterfaceFactory*> factories;
  for (const auto& guid : guids) factories.push_back(&TInterfaceFactory::Guid2TypeInfo(guid));
  for (auto f : factories)
    for (const auto& s : FServices)
      if (s->Factory == f)
        throw EServiceException(
            fmt::format("TServiceContainerClient: {} GUID already registered", f->InterfaceName()));
  for (auto f : factories) {
    auto service = std::make_unique<TServiceFactoryClient>();
    service->Factory = f;
    service->Implementation = implementation;
    service->Contract = f->Contract(implementation);
    service->ContractHash = ContractHash(service->Contract);
    service->ContractExpected = expectedContract.empty() ? service->ContractHash
                                : expectedContract.starts_with('"')
                                    ? expectedContract
                                    : "\"" + expectedContract + "\"";
    // A client-driven service gets a proxy, with an instance of its own, at each Resolve.
    if (implementation == TServiceInstanceImplementation::sicShared)
      service->Proxy = NewProxy(*f, 0);
    if (expectedContract != "*") {
      const std::string uri = PseudoMethodUri(FRoot, *f, imContract);
      std::string answer, head;
      int status = Uri(uri, "POST", "[]", answer, head);
      if (status < 200 || status >= 400)
        throw EServiceException(fmt::format(
            "TServiceFactoryClient.Create(): I{} interface or TRestClientRoutingRest routing not "
            "supported by server [{}]",
            f->InterfaceUri(), CallErrorText(uri, "[]", status, answer)));
      std::string remote = answer;
      if (StartsTextNoCase(TrimLeft(answer), "{\"result\":")) {
        // The member's letters may come in any case, as the prefix's did.
        nlohmann::json json;
        const TJsonParse parsed = ParseLinkJson(answer, json);
        if (parsed == TJsonParse::TooDeep)
          throw EServiceException(fmt::format(
              "TServiceFactoryClient.Create(): server's I{} contract answer nests deeper than {} "
              "levels",
              f->InterfaceUri(), kLinkJsonMaxDepth));
        if (parsed == TJsonParse::TooManyValues)
          throw EServiceException(fmt::format(
              "TServiceFactoryClient.Create(): server's I{} contract answer holds more than {} "
              "values",
              f->InterfaceUri(), LinkJsonMaxValues(answer.size())));
        remote.clear();
        if (json.is_object())
          for (auto it = json.begin(); it != json.end(); ++it)
            if (SameText(it.key(), "result")) {
              remote = it->dump();
              break;
            }
      }
      const std::string& expected = service->ContractExpected;
      if (remote != "[" + expected + "]" && remote != "{\"contract\":" + expected + "}")
        throw EServiceException(fmt::format(
            "TServiceFactoryClient.Create(): server's I{} contract differs from client's: "
            "expected [{}], received {} - you may need to upgrade your {} client to match {} "
            "server expectations",
            f->InterfaceUri(), expected, remote, KESTRUNE_VERSION, ""));
    }
    FServices.push_back(std::move(service));
  }
  return true;
}

std::shared_ptr<IInvokable> TRestClientUri::NewProxy(const TInterfaceFactory& f, int fakeID) {
  if (&f == &FactoryIWSSGeneral())
    return std::make_shared<TFakeWSSGeneral>(weak_from_this(), f, fakeID);
  if (&f == &FactoryIWSSMailing())
    return std::make_shared<TFakeWSSMailing>(weak_from_this(), f, fakeID);
  if (&f == &FactoryIWSSDataEvent())
    return std::make_shared<TFakeWSSDataEvent>(weak_from_this(), f, fakeID);
  return nullptr;
}

bool TRestClientUri::ServiceDefined(const std::string& guid) const {
  const TInterfaceFactory* f = TInterfaceFactory::Find(guid);
  return f && std::any_of(FServices.begin(), FServices.end(),
                          [&](const auto& s) { return s->Factory == f; });
}

std::shared_ptr<IInvokable> TRestClientUri::FindProxy(const std::string& guid) {
  const TInterfaceFactory* f = TInterfaceFactory::Find(guid);
  if (!f) return nullptr;
  auto defined = std::find_if(FServices.begin(), FServices.end(),
                              [&](const auto& s) { return s->Factory == f; });
  if (defined == FServices.end()) {
    // Not defined: defined here as client-driven, its contract checked as such.
    ServiceDefine({guid}, TServiceInstanceImplementation::sicClientDriven);
    defined = std::prev(FServices.end());
  }
  if ((*defined)->Proxy) return (*defined)->Proxy;
  return NewProxy(*f, NewInstanceId(*f));
}

int TRestClientUri::NewInstanceId(const TInterfaceFactory& f) {
  const std::string uri = PseudoMethodUri(FRoot, f, imInstance);
  std::string answer, head;
  const int status = Uri(uri, "POST", "[]", answer, head);
  if (status < 200 || status >= 400)
    throw EServiceException(CallErrorText(uri, "[]", status, answer));
  // The id comes as the answer's "id" member, or as the one value of its result.
  nlohmann::json json;
  ParseLinkJson(answer, json);
  int id = 0;
  if (json.is_object())
    for (auto it = json.begin(); it != json.end(); ++it) {
      const auto& v = it.value();
      if (SameText(it.key(), "id") && v.is_number_integer()) id = v.get<int>();
      if (SameText(it.key(), "result") && v.is_array() && !v.empty() && v[0].is_number_integer())
        id = id ? id : v[0].get<int>();
    }
  if (id <= 0)
    throw EServiceException(fmt::format("{} gave no instance id: {}", uri, answer.substr(0, 1024)));
  return id;
}

bool TRestClientUri::Resolve(const std::string& guid, std::shared_ptr<IWSSGeneral>& service) {
  service = std::dynamic_pointer_cast<IWSSGeneral>(FindProxy(guid));
  return service != nullptr;
}

bool TRestClientUri::Resolve(const std::string& guid, std::shared_ptr<IWSSMailing>& service) {
  service = std::dynamic_pointer_cast<IWSSMailing>(FindProxy(guid));
  return service != nullptr;
}

bool TRestClientUri::Resolve(const std::string& guid, std::shared_ptr<IWSSDataEvent>& service) {
  service = std::dynamic_pointer_cast<IWSSDataEvent>(FindProxy(guid));
  return service != nullptr;
}

int TRestClientUri::FakeCallbackRegister(const TInterfaceFactory& service,
                                         const TInterfaceMethod& method,
                                         const TInterfaceMethodArgument& argument,
                                         IInvokable* value) {
  if (!CallbacksPossible())
    throw EServiceException(fmt::format(
        "Missing TRestHttpClientWebsockets.WebSocketsUpgrade() call to enable interface "
        "parameter callbacks for {}.{}({}: {})",
        service.InterfaceName(), method.Uri, argument.ParamName, argument.ArgTypeName));
  if (!value) return 0;
  const TInterfaceFactory* f = TInterfaceFactory::Get(argument.ArgTypeName);
  if (!f) throw EServiceException("unregistered callback interface " + argument.ArgTypeName);
  return FCallbacks.DoRegister(value, *f);
}

bool TRestClientUri::CallBackUnRegister(IInvokable* callback) {
  return FCallbacks.UnRegister(callback, [this](const TRestClientCallbackItem& item) {
    return FakeCallbackUnregister(*item.Factory, item.ID, item.Instance);
  });
}

bool TRestClientUri::FakeCallbackUnregister(const TInterfaceFactory& factory, int id, IInvokable*) {
  if (id == 0 || !WebSocketsConnected()) return true;
  std::string answer, head;
  const std::string body = "{\"" + factory.InterfaceName() + "\":" + std::to_string(id) + "}";
  return Uri(FRoot + "/CacheFlush/_callback_", "POST", body, answer, head,
             CallbackNonBlockingSetHeader()) == 200;
}

int TRestClientUri::CallbackRequest(const TRestRequest& request, TRestAnswer& answer) {
  answer = TRestAnswer();
  answer.status = 400;
  if (!request.contentType.empty() && !SameText(request.contentType, "application/json"))
    return answer.status;
  if (FRefusing) return answer.status;
  std::string_view url = request.url;
  if (!url.empty() && url[0] == '/') url.remove_prefix(1);
  if (url.size() <= FRoot.size() || !SameText(url.substr(0, FRoot.size()), FRoot) ||
      url[FRoot.size()] != '/')
    return answer.status;
  url = url.substr(FRoot.size() + 1, 1024);
  size_t slash = url.find('/');
  if (slash == std::string_view::npos) return answer.status;
  std::string_view name = url.substr(0, slash), idText = url.substr(slash + 1);
  int id = 0;
  if (idText.empty() || idText.size() > 9 ||
      !std::all_of(idText.begin(), idText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return answer.status;
  id = std::stoi(std::string(idText));
  if (id <= 0) return answer.status;
  if (name == kServicePseudoMethods[imFree]) {
    if (FCallbacks.FindAndRelease(id)) answer.status = 200;
    return answer.status;
  }
  TRestClientCallbackItem item;
  if (!FCallbacks.FindEntry(id, item)) return answer.status;
  size_t dot = name.find('.');
  int index =
      dot == std::string_view::npos ? -1 : item.Factory->FindMethodIndex(name.substr(dot + 1));
  if (index < 0 || !SameText(name, item.Factory->Methods()[index].InterfaceDotMethodName))
    return answer.status;
  const TInterfaceMethod& method = item.Factory->Methods()[index];
  // The inputs are read before the gate, however long that takes; the callback runs only while
  // the client is open, so nothing reaches the callback object once Close() returned.
  const auto run = [&](auto&& call) {
    const std::lock_guard gate(FCallbackGate);
    if (FRefusing) return false;
    call();
    return true;
  };
  // A request id is kept by the callback (with a queued message, or as a request reported
  // done): a long one is refused before it runs.
  const auto refuseLongId = [&](const std::string& requestid) {
    if (requestid.size() <= kMaxCallbackRequestIdBytes) return;
    const std::string refusal =
        fmt::format("{}: a request id of {} bytes is refused (at most {})",
                    method.InterfaceDotMethodName, requestid.size(), kMaxCallbackRequestIdBytes);
    if (FLog) FLog->LogTrace(refusal);
    throw EServiceException(refusal);
  };
  try {
    if (auto general = dynamic_cast<IWSSGeneralCallback*>(item.Instance);
        general && item.Factory == &FactoryIWSSGeneralCallback()) {
      TGenRequestResult result;
      if (!ReadInputs(method, request.content, {&result})) return answer.status = 500;
      refuseLongId(result.RequestId);
      if (!run([&] { general->OnRequestResult(result); })) return answer.status;
    } else if (auto mailing = dynamic_cast<IWSSMailingCallback*>(item.Instance);
               mailing && item.Factory == &FactoryIWSSMailingCallback()) {
      std::string requestid;
      TWebSocketMSG msg;
      if (!ReadInputs(method, request.content, {&requestid, &msg})) return answer.status = 500;
      refuseLongId(requestid);
      if (!run([&] { mailing->OnReceiveMessage(requestid, msg); })) return answer.status;
    } else if (auto dataEvent = dynamic_cast<IWSSDataEventCallback*>(item.Instance);
               dataEvent && item.Factory == &FactoryIWSSDataEventCallback()) {
      TWebSocketDataEvent event;
      if (!ReadInputs(method, request.content, {&event})) return answer.status = 500;
      if (!run([&] { dataEvent->OnReceiveDataEvent(event); })) return answer.status;
    } else {
      return answer.status;
    }
  } catch (const std::exception& e) {
    TJson error = {{"ClassName", ExceptionClassName(e)}, {"Message", e.what()}};
    answer.content = DumpJson(error);
    answer.contentType = "application/json";
    return answer.status = 500;
  }
  answer.content = "{\"result\":" + WriteOutputs(method, {}) + "}";
  answer.contentType = "application/json";
  return answer.status = 200;
}

TRestHttpClientWebsockets::TRestHttpClientWebsockets(std::string server, std::string port,
                                                     std::string root, int connectTimeoutMs,
                                                     int sendTimeoutMs, int receiveTimeoutMs,
                                                     ILogInterface* log,
                                                     TRestHttpConnection connection)
    : TRestClientUri(std::move(root), log),
      FServer(std::move(server)),
      FPort(std::move(port)),
      FConnection(std::move(connection)),
      FConnectTimeoutMs(connectTimeoutMs ? connectTimeoutMs : 30000),
      FSendTimeoutMs(sendTimeoutMs ? sendTimeoutMs : 30000),
      FReceiveTimeoutMs(receiveTimeoutMs ? receiveTimeoutMs : 30000) {
  const size_t slash = FServer.find('/');
  if (slash == std::string::npos || StartsTextNoCase(FServer, "UNIX:/")) return;
  FUriPrefix = FServer.substr(slash + 1);
  FServer.erase(slash);
  if (!FUriPrefix.empty() && !FUriPrefix.ends_with('/')) FUriPrefix += '/';
}

std::shared_ptr<TRestHttpClientWebsockets> TRestHttpClientWebsockets::Create(
    std::string server, std::string port, std::string root, int connectTimeoutMs, int sendTimeoutMs,
    int receiveTimeoutMs, ILogInterface* log, TRestHttpConnection connection) {
  return std::shared_ptr<TRestHttpClientWebsockets>(new TRestHttpClientWebsockets(
      std::move(server), std::move(port), std::move(root), connectTimeoutMs, sendTimeoutMs,
      receiveTimeoutMs, log, std::move(connection)));
}

TRestHttpClientWebsockets::~TRestHttpClientWebsockets() { Close(); }

std::string TRestHttpClientWebsockets::WebSocketsUpgrade(const std::string& keyText, bool ajax,
                                                         unsigned options,
                                                         const TUpgradeErrorClass& errorClass) {
  std::string error = Upgrade(keyText, ajax, options);
  if (!error.empty() && errorClass)
    errorClass(fmt::format("TRestHttpClientWebsockets.WebSocketsUpgrade failed: [{}]", error));
  return error;
}

std::string TRestHttpClientWebsockets::Upgrade(const std::string& keyText, bool, unsigned options) {
  std::lock_guard lock(FSocketLock);
  if (!FSocket) {
    // The socket is plain TCP, straight to the server.
    if (FConnection.Https || !FConnection.ProxyName.empty()) {
      if (Log()) Log()->LogTrace("TRestHttpClientWebsockets: TLS and proxies are not supported");
      return "Impossible to connect to the Server";
    }
    auto socket = std::make_unique<THttpClientWebSockets>(FServer, FPort, Log());
    std::string error;
    if (!socket->Open(FConnectTimeoutMs, error)) return "Impossible to connect to the Server";
    FSocket = std::move(socket);
  }
  std::unique_ptr<TWebSocketProtocolBinary> protocol;
  try {
    protocol =
        std::make_unique<TWebSocketProtocolBinary>(Root(), keyText, WebSocketsSettings, options);
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", ExceptionClassName(e), e.what());
  }
  std::weak_ptr<TRestClientUri> self = weak_from_this();
  std::string error = FSocket->WebSocketsUpgrade(
      std::move(protocol), CustomHeader, WebSocketsSettings, FSendTimeoutMs, FReceiveTimeoutMs,
      [self](const TRestRequest& request) {
        TRestAnswer answer;
        if (auto client = self.lock()) client->CallbackRequest(request, answer);
        return answer;
      });
  if (error.empty())
    ++FUpgradeCount;
  else if (!FSocket->Process())
    FSocket.reset();  // a connection whose upgrade failed carries nothing more
  return error;
}

void TRestHttpClientWebsockets::SetKeepAliveMS(int ms) {
  FKeepAliveMS = ms;
  CloseSocket();
}

int64_t TRestHttpClientWebsockets::ConnectionID() {
  auto process = Process();
  return process ? process->ConnectionID() : 0;
}

std::shared_ptr<TRestClientUri> CreateRestClient(std::string_view className, std::string server,
                                                 std::string port, std::string root) {
  // The client classes by name; the link has only the WebSockets one.
  if (SameText(className, "TRestHttpClientWebsockets"))
    return TRestHttpClientWebsockets::Create(std::move(server), std::move(port), std::move(root));
  return nullptr;
}

std::shared_ptr<TWebSocketProcess> TRestHttpClientWebsockets::Process() {
  std::lock_guard lock(FSocketLock);
  return FSocket ? FSocket->Process() : nullptr;
}

bool TRestHttpClientWebsockets::WebSocketsConnected() {
  auto p = Process();
  return p && p->State() == TWebSocketProcessState::wpsRun;
}

bool TRestHttpClientWebsockets::CallbacksPossible() { return Process() != nullptr; }

void TRestHttpClientWebsockets::Close() {
  RefuseServerRequests();
  CloseSocket();
}

void TRestHttpClientWebsockets::CloseSocket() {
  std::unique_ptr<THttpClientWebSockets> socket;
  {
    std::lock_guard lock(FSocketLock);
    socket = std::move(FSocket);
  }
  if (socket) socket->Close();
}

int TRestHttpClientWebsockets::InternalUri(const std::string& url, const std::string& method,
                                           const std::string& head, const std::string& body,
                                           std::string& answerHead, std::string& answerBody) {
  auto process = Process();
  if (!process) return 501;
  if (process->ThreadState() == TWebSocketProcessClientThreadState::sCreate)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (process->ThreadState() != TWebSocketProcessClientThreadState::sRun ||
      process->State() != TWebSocketProcessState::wpsRun)
    return 501;
  TRestRequest request;
  request.method = method;
  request.url = FUriPrefix + url;
  request.content = body;
  request.contentType = "application/json";
  bool nonBlocking = false;
  // A "Content-Type:" line of the head is the body's type; the rest travels as headers.
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string_view line = std::string_view(head).substr(start, end - start);
    size_t colon = line.find(':');
    std::string name = colon == std::string_view::npos ? "" : Trim(line.substr(0, colon));
    if (SameText(name, "Content-Type")) {
      request.contentType = Trim(line.substr(colon + 1));
    } else if (!line.empty()) {
      if (IsNonBlockingHeader(name, line.substr(colon + 1))) nonBlocking = true;
      if (!request.headers.empty()) request.headers += "\r\n";
      request.headers += line;
    }
    start = end + 2;
  }
  if (!CustomHeader.empty()) {
    if (!request.headers.empty()) request.headers += "\r\n";
    request.headers += CustomHeader;
  }
  TRestAnswer answer;
  int status = process->NotifyCallback(
      request,
      nonBlocking ? TWebSocketProcessNotifyCallback::wscNonBlockWithoutAnswer
                  : TWebSocketProcessNotifyCallback::wscBlockWithAnswer,
      answer);
  answerHead = answer.headers;
  if (!answer.contentType.empty() && !StartsTextNoCase(answer.contentType, "application/json")) {
    if (!answerHead.empty()) answerHead += "\r\n";
    answerHead += "Content-Type: " + answer.contentType;
  }
  answerBody = std::move(answer.content);
  return status;
}

}  // namespace kestrune
