// The push-notification contract: the data classes that travel as arguments and results of the
// services, and the service and callback interfaces the server and the agent implement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pns/json_props.hpp"

namespace kestrune {

/// One channel row of a store message.
class TWebSocketMSGCHANNELS : public TSynPersistent {
 public:
  std::string ChannelId;
  TDateTime CDS_;
  std::string OpType;

  std::string_view ClassName() const override { return "TWebSocketMSGCHANNELS"; }
  void Published(TPropWalker& w) override;
};

/// One link row of a store message (an entity the message is about).
class TWebSocketMSGLINKS : public TSynPersistent {
 public:
  std::string EntityType, EntityKeyName, EntityKeyValue, EntityName;
  TDateTime CDS_;
  std::string OpType;

  std::string_view ClassName() const override { return "TWebSocketMSGLINKS"; }
  void Published(TPropWalker& w) override;
};

/// One recipient row of a store message.
class TWebSocketMSGTO : public TSynPersistent {
 public:
  std::string VUserType, VUserId;
  int Status = 0;
  TDateTime ReceivedDate, CDS_;
  std::string OpType;
  /// Not published; never read or written by the agent.
  TDateTime EDS_;

  std::string_view ClassName() const override { return "TWebSocketMSGTO"; }
  void Published(TPropWalker& w) override;
};

/// One store message as the server and the agent exchange it: the header of the message table,
/// its channel, link and recipient rows, and the change marker ("I", "U", "D" or empty).
class TWebSocketMSG : public TSynPersistent {
 public:
  std::string MsgId, ParentMsgId, Subject;
  TDateTime CDS_, EDS_;
  std::string Deleted, PriorityLevel, SenderName, SenderVUserType, SenderVUserid, MsgBody;
  std::vector<TWebSocketMSGCHANNELS> MsgChannels;
  std::vector<TWebSocketMSGLINKS> MsgLinks;
  std::vector<TWebSocketMSGTO> MsgTo;
  std::string OpType;

  /// False for a message that carries only recipient rows (a status update).
  bool HasHeader() const { return !SenderName.empty(); }
  /// Copies every value and every child row into new rows.
  virtual void Assign(const TWebSocketMSG& source);

  std::string_view ClassName() const override { return "TWebSocketMSG"; }
  void Published(TPropWalker& w) override;
};

/// A received message waiting in the agent's queue, with the id of the server request that
/// delivered it (empty for a pushed message).
class TAgentWebSocketMsg : public TWebSocketMSG {
 public:
  /// Not published.
  std::string requestid;

  /// The base copy, and requestid when the source is also a queued message.
  void Assign(const TWebSocketMSG& source) override;
  std::string_view ClassName() const override { return "TAgentWebSocketMsg"; }
};

/// One party the client wants messages for (a recipient's user type and id), with the GMT time
/// up to which its messages were received.
class TWSContextEntry : public TSynPersistent {
 public:
  std::string EntityType, EntityId;
  TDateTime LastGmtDate;
  /// Not published: when the agent last saw this context requested.
  TDateTime tempLastRequested;

  /// EntityType "=" EntityId; raises std::logic_error "Both a Context and ContextID are
  /// required." when either is empty.
  std::string AsKey() const;
  /// LastGmtDate, or the current UTC time less 30 days when it is zero.
  TDateTime LastGMTDateForFilter() const;
  /// The same as "MM/DD/YYYY HH:NN:SS".
  std::string LastGMTDateForFilterStr() const;
  /// Copies the three published values.
  void Assign(const TWSContextEntry& source);

  std::string_view ClassName() const override { return "TWSContextEntry"; }
  void Published(TPropWalker& w) override;
};

class IWSSGeneralCallback;
class IWSSMailingCallback;
class IWSSDataEventCallback;

/// What the agent registers on the server: its contexts, the id the server gave it, its display
/// name and whether drafts are delivered (never set by the agent).
class TWebSocketClientInfo : public TSynPersistent {
 public:
  std::vector<TWSContextEntry> ContextEntries;
  std::string ClientId, ClientName;
  bool MailingAllowDrafts = false;
  /// Not published: the callbacks the client registers with.
  IWSSMailingCallback* MailingCallback = nullptr;
  IWSSGeneralCallback* GeneralCallback = nullptr;
  IWSSDataEventCallback* DataEventCallback = nullptr;

  void AddContextEntry(std::string entityType, std::string entityId, TDateTime lastGmtDate);
  /// Removes the first entry whose key is `key`; nothing when none is.
  void RemoveContextByKey(std::string_view key);
  bool HasContextKey(std::string_view key) const;
  /// The same, giving the entry (null when none).
  bool HasContextKey(std::string_view key, TWSContextEntry*& entry);
  void ClearContextEntries() { ContextEntries.clear(); }
  void ClearCallbacks();
  /// Copies the entries, ClientName and ClientId (not the drafts flag nor the callbacks).
  void Assign(const TWebSocketClientInfo& source);

  std::string_view ClassName() const override { return "TWebSocketClientInfo"; }
  void Published(TPropWalker& w) override;
};

/// One event of the data-event service (declared for the contract; the agent builds none).
class TWebSocketDataEvent : public TSynPersistent {
 public:
  int DataEventId = 0;
  std::string DataEventTypeId, EntityKey, AdditionalData;
  TDateTime CDS_;
  /// Not published.
  std::string FilterData;

  /// Copies the six values, FilterData included.
  void Assign(const TWebSocketDataEvent& source);

  std::string_view ClassName() const override { return "TWebSocketDataEvent"; }
  void Published(TPropWalker& w) override;
};

/// A subscription to one type of data event, from an event id or a time onwards.
class TWSDataEventTypeSubscription : public TSynPersistent {
 public:
  std::string DataEventTypeId;
  int LastTransmittedDataEventId = 0;
  TDateTime LastTransmittedDataEventCDS;
  bool TransmitPreviousData = false;
  std::string FilterExpression;

  TWSDataEventTypeSubscription() = default;
  explicit TWSDataEventTypeSubscription(std::string aDataEventTypeId);
  /// The last two forms also ask for the events since their second argument.
  TWSDataEventTypeSubscription(std::string aDataEventTypeId, int aLastTransmittedDataEventId);
  TWSDataEventTypeSubscription(std::string aDataEventTypeId,
                               TDateTime aLastTransmittedDataEventCDS);
  /// DataEventTypeId "_" FilterExpression, or "*" when it is empty.
  std::string AsKey() const;

  std::string_view ClassName() const override { return "TWSDataEventTypeSubscription"; }
  void Published(TPropWalker& w) override;
};

/// The subscriptions of one DataEventSubscribe call.
class TWSDataEventTypeSubscriptionsObj : public TSynPersistent {
 public:
  /// Owns its items.
  TWSDataEventTypeSubscriptionsObj() = default;
  explicit TWSDataEventTypeSubscriptionsObj(bool ownsObjects) : FOwnsObjects(ownsObjects) {}

  const std::vector<TWSDataEventTypeSubscription>& DETSubArray() const { return FDETSubArray; }
  bool OwnsObjects() const { return FOwnsObjects; }
  void AddDETSubscription(TWSDataEventTypeSubscription subscription);
  void ClearDETSubscriptions() { FDETSubArray.clear(); }
  /// Copies every item (five values each); the copies are then owned.
  void Assign(const TWSDataEventTypeSubscriptionsObj& source);

  std::string_view ClassName() const override { return "TWSDataEventTypeSubscriptionsObj"; }
  void Published(TPropWalker& w) override;

 private:
  std::vector<TWSDataEventTypeSubscription> FDETSubArray;
  bool FOwnsObjects = true;
};

/// The outcome of a service call, filled in by the server's answer.
class TWSResult : public TSynPersistent {
 public:
  std::string RequestId;
  TWSResultType ResultType = TWSResultType::wsrtResult;
  int ResultCode = 201;
  std::string ResultMessage;

  /// True for a result the answer filled in as done (wsrtResult or wsrtCallCompleted) with a
  /// code below 300; a call answered otherwise did not do its work.
  bool Succeeded() const;

  std::string_view ClassName() const override { return "TWSResult"; }
  void Published(TPropWalker& w) override;
};

/// The result of a registration: the client id for every later call.
class TGenRegisterOrReplaceClientInfoResult : public TWSResult {
 public:
  std::string ClientID;

  std::string_view ClassName() const override { return "TGenRegisterOrReplaceClientInfoResult"; }
  void Published(TPropWalker& w) override;
};

#define KESTRUNE_WS_RESULT_CLASS(Name)                            \
  class Name : public TWSResult {                                 \
   public:                                                        \
    std::string_view ClassName() const override { return #Name; } \
  }
/// The server's report on a request.
KESTRUNE_WS_RESULT_CLASS(TGenRequestResult);
/// Results of the mailing service's calls.
KESTRUNE_WS_RESULT_CLASS(TMailSubscribeResult);
KESTRUNE_WS_RESULT_CLASS(TMailSendMessageResult);
KESTRUNE_WS_RESULT_CLASS(TMailRequestMessagesResult);
/// Results of the data-event service's calls.
KESTRUNE_WS_RESULT_CLASS(TDataEventSubscribeResult);
KESTRUNE_WS_RESULT_CLASS(TSendDataEventResult);
#undef KESTRUNE_WS_RESULT_CLASS

/// The base of every interface that travels over the link.
class IInvokable {
 public:
  virtual ~IInvokable() = default;
};

/// The general callback: the server's report on a request.
class IWSSGeneralCallback : public IInvokable {
 public:
  virtual void OnRequestResult(const TGenRequestResult& requestResultOutput) = 0;
};

/// The mailing callback: one message for this client, with the id of the request that produced
/// it, or empty.
class IWSSMailingCallback : public IInvokable {
 public:
  virtual void OnReceiveMessage(const std::string& requestid, const TWebSocketMSG& wsMessage) = 0;
};

/// The data-event callback: one event for this client.
class IWSSDataEventCallback : public IInvokable {
 public:
  virtual void OnReceiveDataEvent(const TWebSocketDataEvent& wsDataEvent) = 0;
};

/// The ancestor of every service (GUID {8D518FCB-62C3-42EB-9AE7-96ED322140F7}): its one method,
/// first in each service, tells the server that a client released one of its callbacks.
class IServiceWithCallbackReleased : public IInvokable {
 public:
  virtual void CallbackReleased(IInvokable* callback, const std::string& interfaceName) = 0;
};

/// The general service: registration and the link check.
class IWSSGeneral : public IServiceWithCallbackReleased {
 public:
  virtual void RegisterOrReplaceClientInfo(const TWebSocketClientInfo& wsClientInfo,
                                           IWSSGeneralCallback* callback,
                                           TGenRegisterOrReplaceClientInfoResult& result) = 0;
  virtual void Ping(const std::string& clientId) = 0;
};

/// The mailing service: subscription, sending and requesting messages.
class IWSSMailing : public IServiceWithCallbackReleased {
 public:
  virtual void MailSubscribe(const std::string& clientId, IWSSMailingCallback* callback,
                             TMailSubscribeResult& result) = 0;
  virtual void SendMessage(const std::string& clientId, const TWebSocketMSG& wsMessage,
                           TMailSendMessageResult& result) = 0;
  virtual void RequestMessages(const TWebSocketClientInfo& wsClientInfo,
                               TMailRequestMessagesResult& result) = 0;
};

/// The data-event service: subscription to and sending of data events (never called by the
/// agent).
class IWSSDataEvent : public IServiceWithCallbackReleased {
 public:
  virtual void DataEventSubscribe(
      const std::string& clientId,
      const TWSDataEventTypeSubscriptionsObj& wsDataEventTypeSubscriptionsObj,
      IWSSDataEventCallback* callback, TDataEventSubscribeResult& result) = 0;
  virtual void SendDataEvent(const std::string& clientId, const TWebSocketDataEvent& wsDataEvent,
                             TSendDataEventResult& result) = 0;
};

}  // namespace kestrune
