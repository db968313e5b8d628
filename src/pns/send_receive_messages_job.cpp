#include "pns/send_receive_messages_job.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "agent/main_form.hpp"
#include "agent/station_databases.hpp"
#include "agent/thread_connection.hpp"
#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/write_bo_with_clear_op_type.hpp"
#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "db/bo_connections.hpp"
#include "db/local_database.hpp"
#include "pns/link_monitor.hpp"
#include "pns/pns_client.hpp"
#include "pns/pns_connect_job.hpp"
#include "tables/store/message_requests.hpp"
#include "tables/store/messages.hpp"

namespace kestrune {

namespace {

constexpr const char* kStoreAlias = "BO_PW";

// The day's log file at trace level (the framework's log is the agent's log file).
void Trace(const std::string& line) {
  if (ILogInterface* log = GetBOLogInterface()) log->LogTrace(line);
}

// The changed rows of a message table, as the repository's objects.
std::vector<TBusinessObject*> LoadChanged(const TBOClassInfo& classInfo) {
  TBOMap rows(false, true);
  rows.LoadBySQL(
      kStoreAlias,
      "SELECT * FROM " + classInfo.tableName() + " WHERE OPTYPE IS NOT NULL AND OPTYPE <> '' ", {},
      classInfo, true, true, true, false, true);
  std::vector<TBusinessObject*> out;
  for (std::size_t i = 0; i < rows.count(); ++i) out.push_back(rows.getItem(i));
  return out;
}

// The outgoing record of a message, made on first need and freed with the message.
TWebSocketMSG& Outgoing(TBoPWMSG& msg) {
  TOwnedSlot& slot = msg.aggObjectToReleaseAtFreeIfSet();
  if (auto* ws = slot.find<TWebSocketMSG>()) return *ws;
  auto ws = std::make_unique<TWebSocketMSG>();
  ws->MsgId = msg.MSGID_Field().AsString();
  ws->SenderVUserType = msg.SENDERVUSERTYPE_Field().AsString();
  ws->SenderVUserid = msg.SENDERVUSERID_Field().AsString();
  TWebSocketMSG& ref = *ws;
  slot.set(std::move(ws));
  return ref;
}

// Frees every loaded object however the send ends.
struct TRepositoryCleanup {
  ~TRepositoryCleanup() { gBORepository.RemoveAllBOFromMemory(); }
};

}  // namespace

TSendReceiveMessagesJobThread::TSendReceiveMessagesJobThread(std::shared_ptr<TPnsClient> client)
    : FClient(std::move(client)) {
  standardLogging = false;
}

void TSendReceiveMessagesJobThread::Execute() {
  RequestJob(Job(), 300);
  NotifyAlive();
  int delay = 300;
  gOpTypeBypass = true;
  if (Form().params().useInterimToExchangeMessages()) return;
  try {
    std::string centralPWPath;
    Form().mainThread().invokeSync([&] { centralPWPath = Form().centralPWPath; });
    const std::string file = getPwLocalFileNameExpected();
    const std::string clientId = FClient->ClientId();
    if (centralPWPath.empty()) {
      delay = 60;
      Log("Central PW path not determined. Please run the PR database job before attempting "
          "this job.");
    } else if (!std::filesystem::exists(file)) {
      Log(file + kPwMissingText);
    } else if (!isPwCentralDatabase()) {
      // A satellite has no link; nothing to say every five minutes.
    } else if (!FClient->HasClientInfo() || clientId.empty()) {
      Log("WebSocketClientInfo is not ready.", kNoNode, ltError);
      // A connect run that was killed, or whose own request was lost, left no attempt planned.
      RequestConnectUnlessSooner(kPnsConnectRetrySec);
    } else {
      Exchange(clientId, delay);
    }
  } catch (const std::exception& e) {
    Log("General error in job \"" + Job().JobName + "\" : " + e.what(), kNoNode, ltError);
    delay = std::max(delay, 20);
  }
  RequestJob(Job(), delay);
}

void TSendReceiveMessagesJobThread::Exchange(const std::string& clientId, int& delay) {
  const TLinkCallMonitor monitor(*this);
  try {
    auto general = FClient->General();
    if (!general) throw std::runtime_error("PNS General interface is disconnected.");
    general->Ping(clientId);
  } catch (const std::exception& e) {
    RequestJob(*Form().PnsConnectJob(), 10);
    delay = 70;
    throw std::runtime_error(std::string("PNS Ping Error: ") + e.what());
  }
  const TThreadBOConnection store(
      kStoreAlias, CreateLocalConnection(getParamValue("FB_PORT"), getPwLocalFileNameExpected()));
  delay = 1;
  if (FClient->MsgListCount() > 0) {
    try {
      FClient->ProcessMsgListToReceiveIfApplicable(*this);
      Form().mainThread().invokeSync([&] { Form().NotifyPos(kMsgNewMessagesStored); });
    } catch (const std::exception& e) {
      Log(std::string("Error during ProcessMsgListToReceiveIfApplicable: ") + e.what(), kNoNode,
          ltError);
    }
  }
  // Messages refused while the queue was full, or lost to a store failure not of their content,
  // come again only when asked for again.
  if (FClient->TakeMissedToAskAgain()) {
    Log("Received messages were refused or could not be stored. Requesting PNS reconnection to "
        "receive them again...");
    RequestJob(*Form().PnsConnectJob(), 1);
  }
  try {
    if (!SendMessagesThroughMailingService()) {
      RequestJob(*Form().PnsConnectJob(), 30);
      delay = 40;
    }
  } catch (const std::exception& e) {
    Log(std::string("Error during SendMessagesThroughMailingService: ") + e.what(), kNoNode,
        ltError);
    RequestJob(*Form().PnsConnectJob(), 30);
    delay = 120;
  }
  if (ContextsChanged()) {
    Log("Requesting PNS reconnection to reestablish new context set...");
    RequestJob(*Form().PnsConnectJob(), 16);
    delay = 18;
  }
}

void TSendReceiveMessagesJobThread::RequestConnectUnlessSooner(int inSec) {
  TJob& connect = *Form().PnsConnectJob();
  bool sooner = false;
  Form().mainThread().invokeSync(
      [&] { sooner = connect.NextRunDateTime.Value <= (Now() + inSec / kSecsPerDay).Value; });
  if (!sooner) RequestJob(connect, inSec);
}

bool TSendReceiveMessagesJobThread::ContextsChanged() {
  const TDateTime now = Now();
  const auto fresh = FClient->TouchContexts(RecentMsgRequestUsers(), now);
  for (const auto& [type, id] : fresh) Log("Detected new context: " + type + " " + id + ".");
  if (!fresh.empty()) return true;
  const auto stale = FClient->StaleContexts(now - StrToTime("00:01:00").Value);
  for (const auto& [type, id] : stale)
    Log("Context " + type + " " + id + " not requested for a while. Considered disconnected.");
  return !stale.empty();
}

bool TSendReceiveMessagesJobThread::SendMessagesThroughMailingService() {
  if (!FClient->HasClientInfo()) throw std::runtime_error("WebSocketClientInfo is not prepared.");
  const std::string clientId = FClient->ClientId();
  if (clientId.empty()) throw std::runtime_error("WebSocketClientInfo ClientID is not prepared.");
  // A connect run may have dropped the services since the Ping.
  auto mailing = FClient->Mailing();
  if (!mailing) throw std::runtime_error("PNS Mailing interface is disconnected.");
  const TRepositoryCleanup cleanup;
  gBORepository.RemoveFromMemoryAllBOForTable("PWMSG");

  // The message of a changed child row; a row whose message is not in the database is skipped
  // with its marker kept, so the others still go.
  const auto messageOf = [&](TBusinessObject& row, const std::string& msgId) -> TBoPWMSG* {
    TBoPWMSG* msg = TBoPWMSG::getInstance(msgId, anfNilIfNotInDb, afNothing, kStoreAlias);
    if (!msg)
      Log("Message " + msgId + " of the changed " + row.tableName() + " row " + row.BOKeyText() +
          " does not exist: row skipped, its marker kept.");
    else
      msg->BoWithOpTypeToSendList().AddBO(&row);
    return msg;
  };

  for (TBusinessObject* bo : LoadChanged(TBoPWMSGTO::StaticClassInfo())) {
    auto* row = static_cast<TBoPWMSGTO*>(bo);
    const std::string msgId = row->MSGID_Field().AsString();
    Trace("MsgTo (optype=" + row->OPTYPE_Field().AsString() +
          ") status: " + row->STATUS_Field().AsString() + " msgid: " + msgId);
    TBoPWMSG* msg = messageOf(*row, msgId);
    if (!msg) continue;
    TWebSocketMSG& ws = Outgoing(*msg);
    ws.MsgId = msgId;
    TWebSocketMSGTO& to = ws.MsgTo.emplace_back();
    to.ReceivedDate = row->RECEIVEDDATE_Field().AsDateTime();
    to.Status = row->STATUS_Field().AsInteger();
    to.VUserId = row->VUSERID_Field().AsString();
    to.VUserType = row->VUSERTYPE_Field().AsString();
    to.CDS_ = row->CDS__Field().AsDateTime();
    to.OpType = row->OPTYPE_Field().AsString();
  }
  for (TBusinessObject* bo : LoadChanged(TBoPWMSGLINKS::StaticClassInfo())) {
    auto* row = static_cast<TBoPWMSGLINKS*>(bo);
    TBoPWMSG* msg = messageOf(*row, row->MSGID_Field().AsString());
    if (!msg) continue;
    TWebSocketMSGLINKS& link = Outgoing(*msg).MsgLinks.emplace_back();
    link.CDS_ = row->CDS__Field().AsDateTime();
    link.EntityKeyName = row->ENTITYKEYNAME_Field().AsString();
    link.EntityKeyValue = row->ENTITYKEYVALUE_Field().AsString();
    link.EntityName = row->ENTITYNAME_Field().AsString();
    link.EntityType = row->ENTITYTYPE_Field().AsString();
    link.OpType = row->OPTYPE_Field().AsString();
  }
  if (cancelRequested()) return true;
  for (TBusinessObject* bo : LoadChanged(TBoPWMSGCHANNELS::StaticClassInfo())) {
    auto* row = static_cast<TBoPWMSGCHANNELS*>(bo);
    TBoPWMSG* msg = messageOf(*row, row->MSGID_Field().AsString());
    if (!msg) continue;
    TWebSocketMSG& ws = Outgoing(*msg);
    ws.MsgId = row->MSGID_Field().AsString();
    TWebSocketMSGCHANNELS& channel = ws.MsgChannels.emplace_back();
    channel.CDS_ = row->CDS__Field().AsDateTime();
    channel.ChannelId = row->CHANNELID_Field().AsString();
    channel.OpType = row->OPTYPE_Field().AsString();
  }
  if (cancelRequested()) return true;
  for (TBusinessObject* bo : LoadChanged(TBoPWMSG::StaticClassInfo())) {
    auto* msg = static_cast<TBoPWMSG*>(bo);
    if (msg->getStatus() > msDraft)
      Trace("Msg (optype=" + msg->OPTYPE_Field().AsString() +
            ") msgid: " + msg->MSGID_Field().AsString());
  }

  std::vector<TBoPWMSG*> messages;
  if (TBOMap* inMemory = gBORepository.GetBOMap("PWMSG", false))
    for (std::size_t i = 0; i < inMemory->count(); ++i)
      messages.push_back(static_cast<TBoPWMSG*>(inMemory->getItem(i)));
  for (TBoPWMSG* msg : messages) {
    TWebSocketMSG& ws = Outgoing(*msg);
    ws.MsgId = msg->MSGID_Field().AsString();
    ws.Deleted = msg->DELETED_Field().AsString();
    ws.MsgBody = msg->MSGBODY_Field().AsString();
    ws.ParentMsgId = msg->PARENTMSGID_Field().AsString();
    ws.PriorityLevel = msg->PRIORITYLEVEL_Field().AsString();
    ws.SenderName = msg->SENDERNAME_Field().AsString();
    ws.SenderVUserid = msg->SENDERVUSERID_Field().AsString();
    ws.SenderVUserType = msg->SENDERVUSERTYPE_Field().AsString();
    ws.Subject = msg->SUBJECT_Field().AsString();
    ws.OpType = msg->OPTYPE_Field().AsString();
    ws.CDS_ = msg->CDS__Field().AsDateTime();
    msg->BoWithOpTypeToSendList().AddBO(msg);
  }
  if (cancelRequested()) return true;
  gBORepository.ResolveLinksBetweenTables("PWMSG,PWMSGLINKS,PWMSGTO,PWMSGCHANNELS");

  bool allSent = true;
  int sent = 0, failed = 0, drafts = 0;
  for (TBoPWMSG* msg : messages) {
    if (cancelRequested()) break;
    NotifyAlive();
    const TMsgStatus status = msg->getStatus();
    if (status == msUnknown || status == msDraft) {
      ++drafts;
      continue;
    }
    TWebSocketMSG& ws = Outgoing(*msg);
    try {
      TMailSendMessageResult result;
      mailing->SendMessage(clientId, ws, result);
      // Only a result the server filled in as done counts: anything else keeps the markers.
      if (!result.Succeeded())
        throw std::runtime_error("SendMessage error code " + std::to_string(result.ResultCode) +
                                 ": message: " + ClipText(result.ResultMessage));
      Log("Message " + ws.MsgId + " sent successfully to server (request id " +
          ClipText(result.RequestId) + ").");
      ++sent;
    } catch (const std::exception& e) {
      Log("Error occured while calling SendMessage for msg #" + ws.MsgId + ": " + e.what(), kNoNode,
          ltError);
      allSent = false;
      ++failed;
      continue;
    }
    // The message's rows are cleared together, each only while it is still the row sent.
    std::vector<TClearRequest> rows;
    for (TBusinessObject* bo : msg->BoWithOpTypeToSendList().Items()) rows.push_back({bo, {}});
    for (const TClearResult& r : ClearMarkersAfterSend(kStoreAlias, rows)) {
      if (r.outcome == TClearOutcome::Changed)
        Log("Row " + r.bo->BOKeyText() + " changed since it was sent: its marker stays.");
      if (r.outcome != TClearOutcome::Failed) continue;
      try {
        std::rethrow_exception(r.error);
      } catch (const std::exception& e) {
        Log("Could not clear optype for " + r.bo->BOKeyText() + ": " + e.what() + ". Resumed.",
            kNoNode, ltError);
      }
    }
  }
  if (sent + failed > 0)
    UpdateLogNodeStatus(kNoNode, "",
                        std::to_string(sent) + " processed, " + std::to_string(failed) +
                            " in error, " + std::to_string(drafts) + " drafts",
                        -1);
  return allSent;
}

}  // namespace kestrune
