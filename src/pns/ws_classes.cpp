#include "pns/ws_classes.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/format_settings.hpp"

namespace kestrune {

void TWebSocketMSGCHANNELS::Published(TPropWalker& w) {
  w.Prop("ChannelId", ChannelId);
  w.Prop("CDS_", CDS_);
  w.Prop("OpType", OpType);
}

void TWebSocketMSGLINKS::Published(TPropWalker& w) {
  w.Prop("EntityType", EntityType);
  w.Prop("EntityKeyName", EntityKeyName);
  w.Prop("EntityKeyValue", EntityKeyValue);
  w.Prop("EntityName", EntityName);
  w.Prop("CDS_", CDS_);
  w.Prop("OpType", OpType);
}

void TWebSocketMSGTO::Published(TPropWalker& w) {
  w.Prop("VUserType", VUserType);
  w.Prop("VUserId", VUserId);
  w.Prop("Status", Status);
  w.Prop("ReceivedDate", ReceivedDate);
  w.Prop("CDS_", CDS_);
  w.Prop("OpType", OpType);
}

void TWebSocketMSG::Published(TPropWalker& w) {
  w.Prop("MsgId", MsgId);
  w.Prop("ParentMsgId", ParentMsgId);
  w.Prop("Subject", Subject);
  w.Prop("CDS_", CDS_);
  w.Prop("EDS_", EDS_);
  w.Prop("Deleted", Deleted);
  w.Prop("PriorityLevel", PriorityLevel);
  w.Prop("SenderName", SenderName);
  w.Prop("SenderVUserType", SenderVUserType);
  w.Prop("SenderVUserid", SenderVUserid);
  w.Prop("MsgBody", MsgBody);
  w.Prop("MsgChannels", MsgChannels);
  w.Prop("MsgLinks", MsgLinks);
  w.Prop("MsgTo", MsgTo);
  w.Prop("OpType", OpType);
}

void TWebSocketMSG::Assign(const TWebSocketMSG& source) {
  if (this != &source) TWebSocketMSG::operator=(source);
}

void TAgentWebSocketMsg::Assign(const TWebSocketMSG& source) {
  TWebSocketMSG::Assign(source);
  if (auto agent = dynamic_cast<const TAgentWebSocketMsg*>(&source)) requestid = agent->requestid;
}

std::string TWSContextEntry::AsKey() const {
  if (EntityType.empty() || EntityId.empty())
    throw std::logic_error("Both a Context and ContextID are required.");
  return EntityType + "=" + EntityId;
}

TDateTime TWSContextEntry::LastGMTDateForFilter() const {
  return LastGmtDate.Value == 0 ? NowUTC() - 30 : LastGmtDate;
}

std::string TWSContextEntry::LastGMTDateForFilterStr() const {
  return FormatDateTime("mm/dd/yyyy hh:nn:ss", LastGMTDateForFilter());
}

void TWSContextEntry::Assign(const TWSContextEntry& source) {
  EntityType = source.EntityType;
  EntityId = source.EntityId;
  LastGmtDate = source.LastGmtDate;
}

void TWSContextEntry::Published(TPropWalker& w) {
  w.Prop("EntityType", EntityType);
  w.Prop("EntityId", EntityId);
  w.Prop("LastGmtDate", LastGmtDate);
}

void TWebSocketClientInfo::AddContextEntry(std::string entityType, std::string entityId,
                                           TDateTime lastGmtDate) {
  TWSContextEntry e;
  e.EntityType = std::move(entityType);
  e.EntityId = std::move(entityId);
  e.LastGmtDate = lastGmtDate;
  ContextEntries.push_back(std::move(e));
}

void TWebSocketClientInfo::RemoveContextByKey(std::string_view key) {
  auto it = std::find_if(ContextEntries.begin(), ContextEntries.end(),
                         [&](const TWSContextEntry& e) { return e.AsKey() == key; });
  if (it != ContextEntries.end()) ContextEntries.erase(it);
}

bool TWebSocketClientInfo::HasContextKey(std::string_view key) const {
  return std::any_of(ContextEntries.begin(), ContextEntries.end(),
                     [&](const TWSContextEntry& e) { return e.AsKey() == key; });
}

bool TWebSocketClientInfo::HasContextKey(std::string_view key, TWSContextEntry*& entry) {
  entry = nullptr;
  for (auto& e : ContextEntries)
    if (e.AsKey() == key) {
      entry = &e;
      return true;
    }
  return false;
}

void TWebSocketClientInfo::ClearCallbacks() {
  MailingCallback = nullptr;
  GeneralCallback = nullptr;
  DataEventCallback = nullptr;
}

void TWebSocketClientInfo::Assign(const TWebSocketClientInfo& source) {
  if (this == &source) return;
  ContextEntries.clear();
  ClientName = source.ClientName;
  ClientId = source.ClientId;
  for (const auto& e : source.ContextEntries) {
    TWSContextEntry copy;
    copy.Assign(e);
    ContextEntries.push_back(std::move(copy));
  }
}

void TWebSocketClientInfo::Published(TPropWalker& w) {
  w.Prop("ContextEntries", ContextEntries);
  w.Prop("ClientId", ClientId);
  w.Prop("ClientName", ClientName);
  w.Prop("MailingAllowDrafts", MailingAllowDrafts);
}

bool TWSResult::Succeeded() const {
  return (ResultType == TWSResultType::wsrtResult ||
          ResultType == TWSResultType::wsrtCallCompleted) &&
         ResultCode < 300;
}

void TWSResult::Published(TPropWalker& w) {
  w.Prop("RequestId", RequestId);
  w.Prop("ResultType", ResultType);
  w.Prop("ResultCode", ResultCode);
  w.Prop("ResultMessage", ResultMessage);
}

void TGenRegisterOrReplaceClientInfoResult::Published(TPropWalker& w) {
  TWSResult::Published(w);
  w.Prop("ClientID", ClientID);
}

void TWebSocketDataEvent::Assign(const TWebSocketDataEvent& source) {
  if (this != &source) TWebSocketDataEvent::operator=(source);
}

void TWebSocketDataEvent::Published(TPropWalker& w) {
  w.Prop("DataEventId", DataEventId);
  w.Prop("DataEventTypeId", DataEventTypeId);
  w.Prop("EntityKey", EntityKey);
  w.Prop("AdditionalData", AdditionalData);
  w.Prop("CDS_", CDS_);
}

TWSDataEventTypeSubscription::TWSDataEventTypeSubscription(std::string aDataEventTypeId)
    : DataEventTypeId(std::move(aDataEventTypeId)) {}

TWSDataEventTypeSubscription::TWSDataEventTypeSubscription(std::string aDataEventTypeId,
                                                           int aLastTransmittedDataEventId)
    : DataEventTypeId(std::move(aDataEventTypeId)),
      LastTransmittedDataEventId(aLastTransmittedDataEventId),
      TransmitPreviousData(true) {}

TWSDataEventTypeSubscription::TWSDataEventTypeSubscription(std::string aDataEventTypeId,
                                                           TDateTime aLastTransmittedDataEventCDS)
    : DataEventTypeId(std::move(aDataEventTypeId)),
      LastTransmittedDataEventCDS(aLastTransmittedDataEventCDS),
      TransmitPreviousData(true) {}

std::string TWSDataEventTypeSubscription::AsKey() const {
  return DataEventTypeId + "_" + (FilterExpression.empty() ? "*" : FilterExpression);
}

void TWSDataEventTypeSubscription::Published(TPropWalker& w) {
  w.Prop("DataEventTypeId", DataEventTypeId);
  w.Prop("LastTransmittedDataEventId", LastTransmittedDataEventId);
  w.Prop("LastTransmittedDataEventCDS", LastTransmittedDataEventCDS);
  w.Prop("TransmitPreviousData", TransmitPreviousData);
  w.Prop("FilterExpression", FilterExpression);
}

void TWSDataEventTypeSubscriptionsObj::AddDETSubscription(
    TWSDataEventTypeSubscription subscription) {
  FDETSubArray.push_back(std::move(subscription));
}

void TWSDataEventTypeSubscriptionsObj::Assign(const TWSDataEventTypeSubscriptionsObj& source) {
  if (this == &source) return;
  FDETSubArray = source.FDETSubArray;
  FOwnsObjects = true;
}

void TWSDataEventTypeSubscriptionsObj::Published(TPropWalker& w) {
  w.Prop("DETSubArray", FDETSubArray);
}

}  // namespace kestrune
