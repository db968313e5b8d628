// An in-process push server for tests: the link's own frame and call code in the server role on
// a free loopback port. It answers the upgrade, the clock, the contracts and the two services,
// sends callbacks, records what it got, and has switches for the faults the tests need. A
// request to "root/StopReading" makes it read almost nothing more on that link.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pns/ws_classes.hpp"
#include "pns/ws_process.hpp"

namespace kestrune {

/// A listening socket on a free loopback port (`port` gets it); raises when none is free.
int ListenOnLoopback(int& port);

class TTestPnsServer {
 public:
  /// Fault switches; set them before the step they concern.
  struct TSwitches {
    /// Sub-protocol to accept ("synopsebin" or "synopsebinary").
    std::string subProtocol = "synopsebin";
    std::atomic<bool> refuseTimestamp{false};
    /// Answer the contract of a service with a text one character off.
    std::atomic<bool> otherContract{false};
    /// Delay the answer of every Ping by this many milliseconds.
    std::atomic<int> pingDelayMs{0};
    /// Answer the next service call 408 once.
    std::atomic<bool> answer408Once{false};
    /// Never answer Ping.
    std::atomic<bool> dropPing{false};
    /// Damage the next answer's envelope, or its padding.
    std::atomic<bool> corruptEnvelope{false};
    std::atomic<bool> badPadding{false};
    /// Keep the messages SendMessage brings (benchmarks turn it off).
    std::atomic<bool> recordMessages{true};
    /// Send OnRequestResult to the general callback before answering the registration.
    std::atomic<bool> callbackBeforeAnswer{false};
    /// Take registrations and never answer them.
    std::atomic<bool> dropRegistration{false};
    /// Answer the contract of IWSSGeneral 500 this many times.
    std::atomic<int> failGeneralContract{0};
    /// Answer SendMessage with a wsrtError result (code 500, "Refused").
    std::atomic<bool> refuseSendMessage{false};
    /// Answer MailSubscribe with a wsrtError result (code 503, "Busy").
    std::atomic<bool> refuseSubscribe{false};
    /// How RequestMessages is answered: as usual (id "RM1"), with a wsrtError result (code 503,
    /// "Busy with a backlog"), with 408 (the server's time-out; a client sends it once more), or
    /// with an id of 257 bytes.
    enum class TRequestMessagesAnswer { Usual, Error, TimeOut, LongId };
    std::atomic<TRequestMessagesAnswer> requestMessages{TRequestMessagesAnswer::Usual};
    /// Report RequestMessages done ("RM1", code 200) before answering it.
    std::atomic<bool> reportBeforeRequestAnswer{false};
    /// With reportBeforeRequestAnswer: report this many other requests done ("O1", "O2", ...)
    /// after it, before the answer.
    std::atomic<int> otherReportsBeforeRequestAnswer{0};
    /// The JSON value of the answer's "result" member to SendMessage, verbatim; empty for the
    /// ordinary answer. Set it before the step, like subProtocol.
    std::string sendMessageResult;
    /// The name of the answer's "result" member to a contract call.
    std::string contractResultMember = "result";
    /// The whole answer to a contract call, verbatim; empty for the ordinary answer. Set it
    /// before the step, like subProtocol.
    std::string contractAnswer;
    /// Runs before SendMessage is answered (a row changed while its message travels).
    std::function<void()> onSendMessage;
    /// Serve the services client-driven: their contracts as such, an instance (id 7) for
    /// "_instance_", calls and "_free_" with the instance id in the URI.
    std::atomic<bool> clientDriven{false};
  };

  explicit TTestPnsServer(std::string keyText);
  ~TTestPnsServer();

  /// The loopback port it listens on.
  int Port() const { return FPort; }
  TSwitches& Switches() { return FSwitches; }

  /// Upgraded connections so far.
  int Connections() const { return FConnections; }
  /// The URLs of the requests received, in order.
  std::vector<std::string> Urls() const;
  /// The requests received, in order.
  std::vector<TRestRequest> Requests() const;
  /// Callback ids received with RegisterOrReplaceClientInfo and MailSubscribe.
  int GeneralCallbackId() const { return FGeneralId; }
  int MailingCallbackId() const { return FMailingId; }
  /// Messages received with SendMessage.
  std::vector<TWebSocketMSG> Received() const;
  /// The client information of every RegisterOrReplaceClientInfo, in order.
  std::vector<TWebSocketClientInfo> Registrations() const;

  /// Calls the client's mailing callback with one message; gives the status, and the answer's
  /// body in `answer` when given.
  int DeliverMessage(const std::string& requestId, const TWebSocketMSG& msg,
                     std::string* answer = nullptr);
  /// Calls the client's general callback with a request result; gives the status.
  int ReportResult(const std::string& requestId, int code, const std::string& message);

  /// Sends one request to the client on the newest link and waits for its answer.
  int Request(const std::string& url, const std::string& body, std::string* answer = nullptr);
  /// Queues requests without answers; the link sends them together.
  void Push(const std::vector<std::pair<std::string, std::string>>& requests);
  /// Sends one binary frame of that plain payload (compressed and encrypted) on the newest link.
  void SendPayload(std::string payload);
  /// Closes the newest link with a close frame.
  void CloseLink();

 private:
  void AcceptLoop();
  void Serve(int fd);
  TRestAnswer Handle(TWebSocketProcess& link, int fd, const TRestRequest& request);
  std::shared_ptr<TWebSocketProcess> Link() const;

  std::string FKeyText;
  TSwitches FSwitches;
  int FListenFd = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAcceptThread;
  mutable std::mutex FLock;
  std::vector<std::shared_ptr<TWebSocketProcess>> FLinks;
  std::vector<std::string> FUrls;
  std::vector<TRestRequest> FRequests;
  std::vector<TWebSocketMSG> FReceived;
  std::vector<TWebSocketClientInfo> FRegistrations;
  std::atomic<int> FConnections{0};
  std::atomic<int> FGeneralId{0}, FMailingId{0};
};

}  // namespace kestrune
