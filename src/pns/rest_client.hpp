// The service client of the push link: services defined with their contract check, proxies
// whose calls become requests over the link, the registry of callbacks passed in calls, and the
// entry that runs the requests the server sends back.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log_interface.hpp"
#include "pns/interface_factory.hpp"
#include "pns/ws_classes.hpp"
#include "pns/ws_upgrade.hpp"

namespace kestrune {

/// One callback passed in a call: its id, the object (not owned; it must outlive the client) and
/// the descriptor of its interface.
struct TRestClientCallbackItem {
  int ID = 0;
  IInvokable* Instance = nullptr;
  const TInterfaceFactory* Factory = nullptr;
  bool ReleasedFromServer = false;
};

/// The callbacks a client passed, in the order of registration; ids from 1, never reused.
class TRestClientCallbacks {
 public:
  /// Registers `instance` under the next id.
  int DoRegister(IInvokable* instance, const TInterfaceFactory& factory);
  /// A copy of the registration with that id, or false.
  bool FindEntry(int id, TRestClientCallbackItem& item) const;
  /// Marks the registration as released by the server; false when there is none.
  bool FindAndRelease(int id);
  /// Removes, newest first, every registration of `instance`; each one the server has not
  /// released is first released with `release`, and one whose release is not done ends the
  /// scan. True when at least one release was done.
  bool UnRegister(IInvokable* instance,
                  const std::function<bool(const TRestClientCallbackItem&)>& release);
  size_t Count() const;

 private:
  mutable std::mutex FLock;
  std::vector<TRestClientCallbackItem> FList;
  std::atomic<int> FCurrentID{0};
};

class TServiceFactoryClient;

/// A request id the server passes to a callback is an id: one longer than this is refused
/// (answered 500) before the callback runs, so that no copy of it is kept.
inline constexpr size_t kMaxCallbackRequestIdBytes = 256;

/// The base of the link's client: services, calls through `Uri`, the clock synchronisation and
/// the callbacks. Created by a subclass as a shared_ptr; calls hold it while they run.
class TRestClientUri : public std::enable_shared_from_this<TRestClientUri> {
 public:
  explicit TRestClientUri(std::string root, ILogInterface* log);
  virtual ~TRestClientUri();
  TRestClientUri(const TRestClientUri&) = delete;
  TRestClientUri& operator=(const TRestClientUri&) = delete;

  /// The model root ("root").
  const std::string& Root() const { return FRoot; }
  /// The header line of a call that expects no answer: it is queued, not waited for.
  static const std::string& CallbackNonBlockingSetHeader();
  /// Resend a request once when it is answered 408.
  bool RetryOnceOnTimeout = false;

  /// Defines the services of `guids` in order, checking each contract with the server unless
  /// `expectedContract` is "*". True when all are defined; raises EServiceException (or
  /// EInterfaceFactory for an unregistered GUID) otherwise.
  bool ServiceDefine(const std::vector<std::string>& guids,
                     TServiceInstanceImplementation implementation,
                     const std::string& expectedContract = {});
  /// True when the service of `guid` is defined on this client.
  bool ServiceDefined(const std::string& guid) const;
  /// The proxy of a service; false when the GUID is not registered. A service not defined yet is
  /// defined here as client-driven (raising EServiceException when that fails) and its proxy
  /// gets an instance of its own from the server ("_instance_"), freed with it ("_free_").
  bool Resolve(const std::string& guid, std::shared_ptr<IWSSGeneral>& service);
  bool Resolve(const std::string& guid, std::shared_ptr<IWSSMailing>& service);
  bool Resolve(const std::string& guid, std::shared_ptr<IWSSDataEvent>& service);

  /// The one door of every request: status, answer body and head.
  int Uri(const std::string& url, const std::string& method, const std::string& body,
          std::string& answerBody, std::string& answerHead, const std::string& head = {});
  /// `Uri` on root "/" name.
  int CallBack(const std::string& method, const std::string& name, const std::string& body,
               std::string& answer);
  /// Asks the server's clock (GET root/timestamp); true on success.
  bool ServerTimestampSynchronize();
  /// The server's clock less ours, in days; 0 until synchronised.
  double ServerTimestampOffset() const { return FServerTimestampOffset; }
  /// The server's clock now (UTC): its time at the last synchronisation moved on by the steady
  /// clock since, so a step of our wall clock moves nothing; none until synchronised (our own
  /// clock may be set anywhere).
  std::optional<TDateTime> ServerNow() const;

  /// The registry of the callbacks this client passed.
  TRestClientCallbacks& Callbacks() { return FCallbacks; }
  /// Registers an interface-typed input of a call and gives its id (0 for none); raises
  /// EServiceException when the client has no link to register it on.
  int FakeCallbackRegister(const TInterfaceFactory& service, const TInterfaceMethod& method,
                           const TInterfaceMethodArgument& argument, IInvokable* value);
  /// Releases every registration of a callback this client passed (UnRegister, sending
  /// FakeCallbackUnregister for each); true when at least one release was done.
  bool CallBackUnRegister(IInvokable* callback);
  /// Tells the server that the callback `id` is released: POST root/CacheFlush/_callback_ with
  /// "Sec-WebSocket-REST: NonBlocking" and {"<interface>":<id>}, only for an id other than 0
  /// while the link is up (else nothing is sent and it counts as done). True when done.
  bool FakeCallbackUnregister(const TInterfaceFactory& factory, int id, IInvokable* instance);
  /// True while the link is upgraded and its reading thread runs.
  virtual bool WebSocketsConnected() { return false; }
  /// Runs a request the server sent (a callback call or "_free_"); the status, and the answer's
  /// head and body. A request id (a received message's, or a request result's) past
  /// kMaxCallbackRequestIdBytes is answered 500 with the refusal, and the callback does not run.
  int CallbackRequest(const TRestRequest& request, TRestAnswer& answer);

  /// Status and message of the last failed request.
  int LastErrorCode() const;
  std::string LastErrorMessage() const;

 protected:
  /// Sends one request over the transport and waits for its answer.
  virtual int InternalUri(const std::string& url, const std::string& method,
                          const std::string& head, const std::string& body, std::string& answerHead,
                          std::string& answerBody) = 0;
  /// True when the transport can carry callbacks.
  virtual bool CallbacksPossible() = 0;
  /// Marks the client as closed or going away: requests of the server are refused from then on,
  /// and a callback still running (on another thread) has returned when this returns.
  void RefuseServerRequests();
  ILogInterface* Log() const { return FLog; }

 private:
  friend class TInterfacedObjectFakeClient;
  void SetLastError(int code, std::string message);
  std::shared_ptr<IInvokable> FindProxy(const std::string& guid);
  std::shared_ptr<IInvokable> NewProxy(const TInterfaceFactory& f, int fakeID);
  int NewInstanceId(const TInterfaceFactory& f);

  std::string FRoot;
  ILogInterface* FLog;
  std::mutex FRequestLock;
  mutable std::mutex FStateLock;
  std::atomic<double> FServerTimestampOffset{0};
  /// The server's time at the last synchronisation and the steady clock then (under FStateLock).
  TDateTime FSyncedServerTime;
  std::chrono::steady_clock::time_point FSyncedAt;
  int FLastErrorCode = 0;
  std::string FLastErrorMessage;
  TRestClientCallbacks FCallbacks;
  std::vector<std::unique_ptr<TServiceFactoryClient>> FServices;
  /// Held while a callback runs; re-entrant, since a callback may close its own client.
  std::recursive_mutex FCallbackGate;
  std::atomic<bool> FRefusing{false};
};

/// What a failed upgrade also raises, when given: it throws its exception with the message.
using TUpgradeErrorClass = std::function<void(const std::string& message)>;
/// The error class of the exception type E.
template <class E>
TUpgradeErrorClass RaiseAs() {
  return [](const std::string& message) { throw E(message); };
}

/// HTTP body compressions a client may offer (a set of these bits); the link offers none.
enum THttpCompression : unsigned { hcSynLZ = 1, hcDeflate = 2 };

/// Where and how a client connects: TLS and a proxy, which this client does not speak and
/// refuses at the upgrade, and the HTTP body compressions to offer. The link uses none of them.
struct TRestHttpConnection {
  bool Https = false;
  std::string ProxyName, ProxyByPass;
  unsigned Compression = 0;
};

/// The client of the push link over one WebSocket connection.
class TRestHttpClientWebsockets final : public TRestClientUri {
 public:
  /// A client of server:port with model root `root`; time-outs in ms (0 means 30000), the send
  /// time-out bounding the write of each frame. A server
  /// text "host/prefix" puts "prefix/" in front of every call's URL (a text beginning "UNIX:/"
  /// is taken whole).
  static std::shared_ptr<TRestHttpClientWebsockets> Create(
      std::string server, std::string port, std::string root = "root", int connectTimeoutMs = 30000,
      int sendTimeoutMs = 30000, int receiveTimeoutMs = 30000, ILogInterface* log = nullptr,
      TRestHttpConnection connection = {});
  ~TRestHttpClientWebsockets() override;

  /// The link's settings, copied into the connection at the upgrade.
  TWebSocketProcessSettings WebSocketsSettings;
  /// Extra header line(s) of the upgrade and of every call.
  std::string CustomHeader;
  /// TLS, proxy and compressions, as created.
  const TRestHttpConnection& Connection() const { return FConnection; }

  /// Connects and upgrades; empty on success, else the error text ("Impossible to connect to the
  /// Server", "Already upgraded to WebSockets on this URI", ...). With `errorClass`, a failure
  /// also raises it with "TRestHttpClientWebsockets.WebSocketsUpgrade failed: [<error text>]".
  std::string WebSocketsUpgrade(const std::string& keyText, bool ajax, unsigned options,
                                const TUpgradeErrorClass& errorClass = {});
  bool WebSocketsConnected() override;
  /// Successful upgrades of this client.
  int UpgradeCount() const { return FUpgradeCount; }
  /// The keep-alive of plain HTTP requests (20000 ms unless set); setting it closes an open
  /// connection, so that the next call opens a new one.
  void SetKeepAliveMS(int ms);
  int KeepAliveMS() const { return FKeepAliveMS; }
  /// The id the server gave the upgraded connection; 0 before an upgrade or when it gave none.
  int64_t ConnectionID();
  /// Closes the link for good: callers waiting for an answer get 404, later calls 501, and no
  /// request of the server reaches a callback once this returned.
  void Close();

 protected:
  int InternalUri(const std::string& url, const std::string& method, const std::string& head,
                  const std::string& body, std::string& answerHead,
                  std::string& answerBody) override;
  bool CallbacksPossible() override;

 private:
  TRestHttpClientWebsockets(std::string server, std::string port, std::string root,
                            int connectTimeoutMs, int sendTimeoutMs, int receiveTimeoutMs,
                            ILogInterface* log, TRestHttpConnection connection);
  std::shared_ptr<TWebSocketProcess> Process();
  std::string Upgrade(const std::string& keyText, bool ajax, unsigned options);
  /// Closes the connection only: the next upgrade opens a new one.
  void CloseSocket();

  std::string FServer, FPort, FUriPrefix;
  TRestHttpConnection FConnection;
  int FConnectTimeoutMs, FSendTimeoutMs, FReceiveTimeoutMs;
  std::mutex FSocketLock;
  std::unique_ptr<THttpClientWebSockets> FSocket;
  std::atomic<int> FUpgradeCount{0};
  std::atomic<int> FKeepAliveMS{20000};
};

/// Creates a REST client of the class registered under `className` ("TRestHttpClientWebsockets",
/// any case); null for a class not registered.
std::shared_ptr<TRestClientUri> CreateRestClient(std::string_view className, std::string server,
                                                 std::string port, std::string root = "root");

}  // namespace kestrune
