#include "pns/pns_client.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "agent/thread_connection.hpp"
#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/write_bo_with_clear_op_type.hpp"
#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "db/bof_sync.hpp"
#include "db/ib_error.hpp"
#include "db/local_database.hpp"
#include "pns/link_monitor.hpp"
#include "tables/store/message_requests.hpp"
#include "tables/store/messages.hpp"

namespace kestrune {

namespace {

constexpr const char* kStoreAlias = "BO_PW";
constexpr int kUpgradeAttempts = 6;
constexpr int kDefineAttempts = 16;
// How far past the clock (the server's, else the station's) a pivot may go.
constexpr double kPivotPastClock = 5 * 60 / kSecsPerDay;
// A pivot kept before a message stays a whole second before it: the link sends dates in seconds.
constexpr double kOneSecond = 1 / kSecsPerDay;
// The store failures' file, beside the agent.
constexpr const char* kStoreFailuresFile = "pns-store-failures.txt";

using TUser = TReceivedMsgQueue::TUser;

// A received message refused: the store cannot hold it, or too many wait to be stored. The server
// is answered with it.
class EReceivedMessageRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// PNS_SERVER, else the host part of WS_HO ("http://host:port/..."); empty when neither gives one.
std::string PnsHost(const TJobThread& thread) {
  std::string host = thread.getParamValue("PNS_SERVER");
  if (!host.empty()) return host;
  const std::string ho = thread.getParamValue("WS_HO");
  const auto slashes = ho.find("//");
  if (slashes == std::string::npos) return "";
  const auto colon = ho.find(':', slashes + 2);
  if (colon == std::string::npos) return "";
  return ho.substr(slashes + 2, colon - slashes - 2);
}

void SetDateOrNull(TBODateTimeField& field, TDateTime value) {
  if (value.Value == 0)
    field.Clear();
  else
    field.SetAsDateTime(value);
}

bool SameContext(const TWSContextEntry& e, const std::string& type, const std::string& id) {
  return e.EntityType == type && e.EntityId == id;
}

// A context of that user is declared: only such a user has a pivot.
bool Declared(const std::unique_ptr<TWebSocketClientInfo>& info, const std::string& type,
              const std::string& id) {
  return info && std::any_of(info->ContextEntries.begin(), info->ContextEntries.end(),
                             [&](const auto& e) { return SameContext(e, type, id); });
}

// Keeps the user's pivot before `date` in `holds`, or before an older date held already.
void HoldBefore(std::map<TUser, TDateTime>& holds, TUser user, TDateTime date) {
  const auto [held, added] = holds.emplace(std::move(user), date);
  if (!added && date < held->second) held->second = date;
}

// Why the store can never hold the message, or empty: a key text empty (no row could be named)
// or longer than its column (the write cuts the other texts to theirs, while a key cut short
// would name another row).
std::string ContentFault(const TWebSocketMSG& msg) {
  std::string fault;
  const auto check = [&](const TBOClassInfo& table, const char* column, const std::string& text) {
    if (!fault.empty()) return;
    const size_t size = static_cast<size_t>(table.FindFieldInfo(column)->Size());
    if (text.empty())
      fault = "its " + table.tableName() + "." + column + " is empty";
    else if (const size_t length = Utf8Length(text); length > size)
      fault = "its " + table.tableName() + "." + column + " of " + std::to_string(length) +
              " characters is longer than its column (" + std::to_string(size) + ")";
  };
  check(TBoPWMSG::StaticClassInfo(), "MSGID", msg.MsgId);
  if (msg.HasHeader()) {
    for (const auto& c : msg.MsgChannels)
      check(TBoPWMSGCHANNELS::StaticClassInfo(), "CHANNELID", c.ChannelId);
    for (const auto& l : msg.MsgLinks) {
      check(TBoPWMSGLINKS::StaticClassInfo(), "ENTITYTYPE", l.EntityType);
      check(TBoPWMSGLINKS::StaticClassInfo(), "ENTITYKEYNAME", l.EntityKeyName);
      check(TBoPWMSGLINKS::StaticClassInfo(), "ENTITYKEYVALUE", l.EntityKeyValue);
    }
  }
  for (const auto& to : msg.MsgTo) {
    check(TBoPWMSGTO::StaticClassInfo(), "VUSERTYPE", to.VUserType);
    check(TBoPWMSGTO::StaticClassInfo(), "VUSERID", to.VUserId);
  }
  return fault;
}

}  // namespace

TPnsClient::TPnsClient(TfrmMainForm& form, size_t maxQueuedMessages, size_t maxQueuedBytes)
    : FForm(form),
      FStoreFailures(std::filesystem::path(form.params().getExeFolder()) / kStoreFailuresFile),
      FMsgListToReceive(maxQueuedMessages, maxQueuedBytes) {}

TPnsClient::~TPnsClient() {
  std::shared_ptr<TRestHttpClientWebsockets> client;
  {
    std::lock_guard lock(FLinkLock);
    WSSMailing.reset();
    WSSGeneral.reset();
    client = std::move(RestHttpClientWebsockets);
  }
  if (client) client->Close();
}

void TPnsClient::PostToWindow(std::function<void(TfrmMainForm&)> call) {
  // Run on the main thread, where ShutDown runs too: a call still queued after the window's
  // destruction does nothing.
  FForm.mainThread().post([form = &FForm, open = FWindowOpen, call = std::move(call)] {
    if (*open) call(*form);
  });
}

void TPnsClient::PostLog(const std::string& line, bool isError) {
  PostToWindow([line, isError](TfrmMainForm& form) {
    form.Log(line, kNoNode, isError ? ltError : ltNormal);
  });
}

std::shared_ptr<TRestHttpClientWebsockets> TPnsClient::RestClient() const {
  std::lock_guard lock(FLinkLock);
  return RestHttpClientWebsockets;
}

void TPnsClient::CreatePnsClient(const std::string& host, const std::string& port) {
  auto fresh = TRestHttpClientWebsockets::Create(host, port, "root", ConnectTimeoutMs,
                                                 SendTimeoutMs, ReceiveTimeoutMs);
  fresh->RetryOnceOnTimeout = true;
  fresh->SetKeepAliveMS(60000);
  // The old link is closed first: a message of it arriving after the state below was reset
  // would be taken for one of the new link.
  if (const auto old = RestClient()) old->Close();
  {
    std::lock_guard lock(FLinkLock);
    WSSMailing.reset();
    WSSGeneral.reset();
    if (WebSocketClientInfo) {
      WebSocketClientInfo->ClearCallbacks();
      WebSocketClientInfo->ClientId.clear();
    }
    RestHttpClientWebsockets = fresh;
    // The registration asks again for everything after the pivots it declares, so the holds
    // end here, but for the old link's messages still queued (no messages run runs beside a
    // connect): those keep them, or one could move a pivot past a message asked for again
    // before that one is stored.
    if (FMsgListToReceive.Count() == 0) FHeldBeforeConnect.clear();
    for (auto& [user, date] : FHeldPivots) HoldBefore(FHeldBeforeConnect, user, date);
    FHeldPivots.clear();
    FLinkGeneration = FMsgListToReceive.NewGeneration();
    FDeferredPivots.clear();
    FMissedSinceConnect = false;
  }
  // Until its request for missed messages succeeded, a link's pushes may be newer than
  // messages the server still holds for the store (an outage's, or an old link's request that
  // failed): they move no pivot.
  std::lock_guard lock(FRequestsInProgressCs);
  FRequestsInProgress.clear();
  FRequestsReportedEarly.clear();
  FRequestMessagesPending = true;
}

void TPnsClient::DefineServices(TJobThread& thread) {
  for (int attempt = 1;; ++attempt) {
    thread.NotifyAlive();
    auto client = RestClient();
    // After a half-failed definition only the services still undefined are asked for again.
    std::vector<std::string> missing;
    for (const char* guid : {kWSSMailingGuid, kWSSGeneralGuid})
      if (!client->ServiceDefined(guid)) missing.push_back(guid);
    if (missing.empty()) return;
    try {
      client->ServiceDefine(missing, TServiceInstanceImplementation::sicShared);
      return;
    } catch (const EServiceException& e) {
      if (attempt < kDefineAttempts) continue;
      if (UpperCase(e.what()).find("ALREADY REGISTERED") != std::string::npos) return;
      throw;
    } catch (const std::exception&) {
      if (attempt >= kDefineAttempts) throw;
    }
  }
}

void TPnsClient::DeclareContexts(TJobThread& thread) {
  std::vector<TWSContextEntry> entries;
  const TDateTime now = Now();
  for (const auto& [type, id] : RecentMsgRequestUsers()) {
    TBOPWMSGREQUEST2* agentRow = TBOPWMSGREQUEST2::getInstance(
        kAgentMsgRequestCashId, type, id, anfCreateEmptyIfNotInDB, afRefreshFromDB, kStoreAlias);
    const TDateTime pivot = agentRow->LASTDOWNLOADDT_Field().AsDateTime();
    thread.Log("Declaring context " + type + " " + id + " (pivot gmt " +
               FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", pivot) + ")");
    TWSContextEntry& entry = entries.emplace_back();
    entry.EntityType = type;
    entry.EntityId = id;
    entry.LastGmtDate = pivot;
    entry.tempLastRequested = now;
  }
  std::lock_guard lock(FLinkLock);
  WebSocketClientInfo->ContextEntries = std::move(entries);
}

void TPnsClient::ConnectToPNS(TJobThread& thread) {
  const std::string host = PnsHost(thread);
  std::string port = thread.getParamValue("PNS_PORT");
  if (port.empty()) port = "50010";
  if (host.empty()) throw std::runtime_error("PNL Server not specified.");
  const std::string key = thread.getParamValue("PNS_KEY");
  if (key.empty()) throw std::runtime_error("PNS_KEY not specified.");
  thread.Log("Connecting to " + host + ":" + port + "...");
  {
    std::lock_guard lock(FLinkLock);
    FStorePort = thread.getParamValue("FB_PORT");
    FStoreFile = thread.getPwLocalFileNameExpected();
  }
  // Every blocking step of the link's calls signals life to the job and ends before its stall.
  const TLinkCallMonitor monitor(thread);
  CreatePnsClient(host, port);

  std::string result;
  bool upgraded = false;
  for (int attempt = 1; attempt <= kUpgradeAttempts && !upgraded; ++attempt) {
    thread.NotifyAlive();
    result = RestClient()->WebSocketsUpgrade(key, false, pboSynLzCompress);
    upgraded = result.empty() || result == "Already upgraded to WebSockets on this URI";
    if (upgraded) break;
    if (!thread.SleepFor(std::chrono::milliseconds(2000))) return;
    CreatePnsClient(host, port);
  }
  if (!upgraded)
    throw std::runtime_error("Could not establish Websockets connection with " + host + ":" + port +
                             " Detail: " + result);

  DefineServices(thread);
  {
    auto client = RestClient();
    std::shared_ptr<IWSSMailing> mailing;
    std::shared_ptr<IWSSGeneral> general;
    if (!client->Resolve(kWSSMailingGuid, mailing))
      throw EServiceException("Mailing Service unavailable");
    if (!client->Resolve(kWSSGeneralGuid, general))
      throw EServiceException("General Service unavailable");
    std::lock_guard lock(FLinkLock);
    WSSMailing = mailing;
    WSSGeneral = general;
    if (!WebSocketClientInfo) WebSocketClientInfo = std::make_unique<TWebSocketClientInfo>();
    WebSocketClientInfo->ClientName =
        "Agent " + thread.getParamValue("CASH_ID") + " (" + FForm.FileVersion + ")";
  }
  DeclareContexts(thread);

  TWebSocketClientInfo info;
  std::shared_ptr<IWSSGeneral> general;
  std::shared_ptr<IWSSMailing> mailing;
  {
    std::lock_guard lock(FLinkLock);
    WebSocketClientInfo->MailingCallback = this;
    WebSocketClientInfo->GeneralCallback = this;
    info.Assign(*WebSocketClientInfo);
    general = WSSGeneral;
    mailing = WSSMailing;
  }
  TGenRegisterOrReplaceClientInfoResult registered;
  general->RegisterOrReplaceClientInfo(info, this, registered);
  if (registered.ResultType == TWSResultType::wsrtError)
    throw std::runtime_error("Error calling RegisterOrReplaceClientInfo: code: " +
                             std::to_string(registered.ResultCode) +
                             " message: " + ClipText(registered.ResultMessage));
  info.ClientId = registered.ClientID;
  {
    std::lock_guard lock(FLinkLock);
    WebSocketClientInfo->ClientId = registered.ClientID;
  }

  TMailSubscribeResult subscribed;
  mailing->MailSubscribe(info.ClientId, this, subscribed);
  if (subscribed.ResultType == TWSResultType::wsrtError)
    throw std::runtime_error(
        "Error calling WssMailing.Subscribe. code:" + std::to_string(subscribed.ResultCode) +
        " message: " + ClipText(subscribed.ResultMessage));
  thread.Log("PNS Connected to " + host + ". Requesting messages...");

  // Pushes move no pivot until this request succeeded (CreatePnsClient): one that failed (an
  // error, no answer in time) may be under way still on the server.
  TMailRequestMessagesResult requested;
  mailing->RequestMessages(info, requested);
  if (requested.ResultType == TWSResultType::wsrtError)
    throw std::runtime_error(
        "Error calling WssMailing.RequestMessages. code:" + std::to_string(requested.ResultCode) +
        " message: " + ClipText(requested.ResultMessage));
  if (requested.RequestId.size() > kMaxCallbackRequestIdBytes)
    throw std::runtime_error("Error calling WssMailing.RequestMessages: a request id of " +
                             std::to_string(requested.RequestId.size()) +
                             " bytes is refused (at most " +
                             std::to_string(kMaxCallbackRequestIdBytes) + ")");
  // The server may have reported the request done before this answer came.
  std::lock_guard lock(FRequestsInProgressCs);
  FRequestMessagesPending = false;
  if (requested.RequestId.empty()) return;
  const auto early =
      std::find(FRequestsReportedEarly.begin(), FRequestsReportedEarly.end(), requested.RequestId);
  if (early != FRequestsReportedEarly.end())
    FRequestsReportedEarly.erase(early);
  else
    FRequestsInProgress.push_back(requested.RequestId);
}

void TPnsClient::OnReceiveMessage(const std::string& requestid, const TWebSocketMSG& wsMessage) {
  // What the store can hold is decided before the server takes the message for delivered: it
  // is told why, and later messages pass this one.
  if (const std::string fault = ContentFault(wsMessage); !fault.empty()) {
    const std::string refusal =
        "OnReceiveMessage: message #" + ClipText(wsMessage.MsgId) + " refused: " + fault + ".";
    PostLog(refusal, true);
    throw EReceivedMessageRefused(refusal);
  }
  auto item = std::make_unique<TAgentWebSocketMsg>();
  item->Assign(wsMessage);
  item->requestid = requestid;
  bool queued, held = false;
  {
    // Later messages of its users must not move their pivots past one refused at the caps: it
    // is held before a consumer can decide on them, and a reconnect, once the queue has room,
    // asks for it again.
    std::lock_guard lock(FLinkLock);
    queued = FMsgListToReceive.Push(item);
    if (!queued) held = HoldPivotsLocked(wsMessage);
  }
  if (queued) {
    FQueueFullLogged = false;
    PostLog("OnReceiveMessage: message #" + ClipText(wsMessage.MsgId) + " (putting in queue).",
            false);
    return;
  }
  if (held) FMissedSinceConnect = true;
  const std::string refusal = "OnReceiveMessage: message #" + ClipText(wsMessage.MsgId) +
                              " refused: " + std::to_string(FMsgListToReceive.Count()) +
                              " received messages wait to be stored.";
  if (!FQueueFullLogged.exchange(true)) PostLog(refusal, true);
  throw EReceivedMessageRefused(refusal);
}

void TPnsClient::HoldPivots(const TWebSocketMSG& msg) {
  bool held;
  {
    std::lock_guard lock(FLinkLock);
    held = HoldPivotsLocked(msg);
  }
  if (held) FMissedSinceConnect = true;
}

bool TPnsClient::HoldPivotsLocked(const TWebSocketMSG& msg) {
  // The users held stay as few as the contexts, however many recipients the messages name; a
  // reconnect asks again for the declared users only: it cannot bring back a message of none.
  bool held = false;
  for (auto& user : TReceivedMsgQueue::Users(msg)) {
    if (!Declared(WebSocketClientInfo, user.first, user.second)) continue;
    HoldBefore(FHeldPivots, std::move(user), msg.EDS_);
    held = true;
  }
  return held;
}

bool TPnsClient::TakeMissedToAskAgain() {
  if (!FMissedSinceConnect || !FMsgListToReceive.AtMostHalfFull()) return false;
  std::lock_guard lock(FLinkLock);
  // A cause that lasts (a table locked for long, a flood) fails the asked messages again: the
  // requests back off rather than loop, and still come once the cause is gone.
  const auto now = SteadyNow();
  if (FLastAskedAt && now - *FLastAskedAt < FAskAgainAfter) return false;
  if (!FMissedSinceConnect.exchange(false)) return false;
  const bool heldAgain = std::any_of(FHeldPivots.begin(), FHeldPivots.end(), [&](const auto& held) {
    return FAskedHolds.contains(held.first);
  });
  FAskAgainAfter =
      heldAgain ? std::min(2 * FAskAgainAfter, kMaxAskAgainAfter) : kFirstAskAgainAfter;
  FAskedHolds = FHeldPivots;
  FLastAskedAt = now;
  return true;
}

void TPnsClient::OnRequestResult(const TGenRequestResult& requestResultOutput) {
  const TGenRequestResult& r = requestResultOutput;
  // The push server's texts are outside input: a log line keeps only their start.
  const std::string line = "OnRequestResult. Request ID (" + ClipText(r.RequestId) +
                           ") - Code: " + std::to_string(r.ResultCode) +
                           " - Message: " + ClipText(r.ResultMessage);
  if (r.ResultCode >= 300) {
    PostToWindow([line](TfrmMainForm& form) {
      form.Log(line + " - Requesting to reconnect to PNS.", kNoNode, ltError);
      form.RequestJob(form.PnsConnectJob(), "OnRequestResult", 5);
    });
    return;
  }
  if (r.ResultCode == 0 && r.ResultMessage.empty()) return;
  PostLog(line, false);
  if (r.RequestId.empty()) return;
  std::lock_guard lock(FRequestsInProgressCs);
  auto it = std::find(FRequestsInProgress.begin(), FRequestsInProgress.end(), r.RequestId);
  if (it != FRequestsInProgress.end()) {
    FRequestsInProgress.erase(it);
    return;
  }
  // Results of other requests are reported too: the latest few are enough for the one answer
  // still to come.
  if (FRequestsReportedEarly.size() == kMaxRequestsReportedEarly)
    FRequestsReportedEarly.pop_front();
  FRequestsReportedEarly.push_back(r.RequestId);
}

void TPnsClient::StoreReceivedMessage(TJobThread* thread, const TWebSocketMSG& message) {
  // The message's rows are bounded, each a few round trips: a sign of life per row keeps a long
  // message from looking like a stall.
  const auto alive = [thread] {
    if (thread) thread->NotifyAlive();
  };
  TSyncWriteGuard guard(gBofSync);
  TBoPWMSG* msg =
      TBoPWMSG::getInstance(message.MsgId, anfCreateEmptyIfNotInDB, afRefreshFromDB, kStoreAlias);
  if (message.HasHeader()) {
    if (message.ParentMsgId.empty())
      msg->PARENTMSGID_Field().Clear();
    else
      msg->PARENTMSGID_Field().SetAsString(message.ParentMsgId);
    msg->SUBJECT_Field().SetAsString(message.Subject);
    msg->MSGBODY_Field().SetAsString(message.MsgBody);
    msg->DELETED_Field().SetAsString(message.Deleted);
    msg->PRIORITYLEVEL_Field().SetAsString(message.PriorityLevel);
    msg->SENDERNAME_Field().SetAsString(message.SenderName);
    msg->SENDERVUSERTYPE_Field().SetAsString(message.SenderVUserType);
    msg->SENDERVUSERID_Field().SetAsString(message.SenderVUserid);
    SetDateOrNull(msg->CDS__Field(), message.CDS_);
    alive();
    WriteFetchedRow(*msg);
    for (const auto& c : message.MsgChannels) {
      alive();
      TBoPWMSGCHANNELS* channel = msg->NewMsgChannel(c.ChannelId, false);
      SetDateOrNull(channel->CDS__Field(), c.CDS_);
      WriteFetchedRow(*channel);
    }
    for (const auto& l : message.MsgLinks) {
      alive();
      TBoPWMSGLINKS* link =
          msg->NewMsgLink(l.EntityType, l.EntityKeyName, l.EntityKeyValue, l.EntityName);
      SetDateOrNull(link->CDS__Field(), l.CDS_);
      WriteFetchedRow(*link);
    }
  }
  for (const auto& to : message.MsgTo) {
    alive();
    // NewMsgTo starts the row at status 0: the stored status decides first.
    TBoPWMSGTO* stored = TBoPWMSGTO::getInstance(to.VUserType, to.VUserId, message.MsgId,
                                                 anfNilIfNotInDb, afRefreshFromDB, kStoreAlias);
    const int localStatus = stored ? stored->STATUS_Field().AsInteger() : kMsgToNotEffective;
    TBoPWMSGTO* row = msg->NewMsgTo(to.VUserType, to.VUserId);
    SetDateOrNull(row->RECEIVEDDATE_Field(), to.ReceivedDate);
    SetDateOrNull(row->CDS__Field(), to.CDS_);
    // A read (7) or received (5) status set at the store stays ahead of the server's and goes
    // up with the next upload.
    if (localStatus == 7 || localStatus == 5) {
      row->STATUS_Field().SetAsInteger(localStatus - 1);
      row->WriteToDB();
    } else if (!stored || localStatus < to.Status) {
      row->STATUS_Field().SetAsInteger(to.Status);
      WriteFetchedRow(*row);
    } else {
      row->STATUS_Field().SetAsInteger(localStatus);
    }
  }
}

void TPnsClient::UpdatePivot(const std::string& userType, const std::string& userId, TDateTime gmt,
                             uint64_t generation, std::string& logLine) {
  const TUser user{userType, userId};
  TDateTime target, clockLimit;
  std::optional<TDateTime> serverNow;
  {
    // Pivot decisions are made one at a time; a message leaves the queue before its consumer
    // decides on its users' pivots.
    std::lock_guard lock(FLinkLock);
    if (!Declared(WebSocketClientInfo, userType, userId)) return;
    // The server dates its messages by its clock: a later date (a fault) would keep the user's
    // newer messages from coming for good. Without the server's clock (its "/timestamp" failed
    // at this link's connect) the station's stands in: a pivot never moves back, so with the
    // station's clock behind the server's it only waits, and the reconnects ask again for what
    // came after it.
    if (RestHttpClientWebsockets) serverNow = RestHttpClientWebsockets->ServerNow();
    clockLimit = serverNow.value_or(NowUTC()) + kPivotPastClock;
    TDateTime limit = clockLimit;
    const auto keepBeforeHeld = [&](const std::map<TUser, TDateTime>& holds) {
      if (const auto held = holds.find(user); held != holds.end())
        limit = std::min(limit, held->second - kOneSecond);
    };
    keepBeforeHeld(FHeldPivots);
    if (generation < FLinkGeneration) keepBeforeHeld(FHeldBeforeConnect);
    // A move deferred keeps this limit too: the message that comes to make it may not have it.
    gmt = std::min(gmt, limit);
    // The oldest message of the user still queued (stored by another consumer, or waiting)
    // keeps the pivot before it; a move past it waits until it is stored.
    const std::optional<TDateTime> oldest = FMsgListToReceive.Oldest(user);
    const auto deferred = FDeferredPivots.find(user);
    const TDateTime wanted =
        deferred == FDeferredPivots.end() ? gmt : std::max(gmt, deferred->second);
    if (oldest && *oldest <= wanted) {
      FDeferredPivots[user] = wanted;
      if (*oldest <= gmt) return;
      target = gmt;
    } else {
      if (deferred != FDeferredPivots.end()) FDeferredPivots.erase(deferred);
      target = wanted;
    }
    target = std::min(target, limit);
    if (target.Value <= 0) return;
  }
  {
    // Consumers may store at once: the row is read, compared and written under the framework's
    // lock, so a pivot never moves backwards.
    TSyncWriteGuard guard(gBofSync);
    TBOPWMSGREQUEST2* row = TBOPWMSGREQUEST2::getInstance(
        kAgentMsgRequestCashId, userType, userId, anfCreateEmptyIfNotInDB, afNothing, kStoreAlias);
    TBODateTimeField& pivot = row->LASTDOWNLOADDT_Field();
    if (!pivot.isNull() && pivot.AsDateTime() >= target) return;
    pivot.SetAsDateTime(target);
    row->WriteToDB();
  }
  logLine += " (" + userType + " " + userId + " pivot updated to " +
             FormatDateTime("yyyy-mm-dd hh:nn:ss", target) + " gmt) ";
  // The pivot reached a message the last request asked for again (or as far as the server's
  // clock lets it): the reconnects bring what they ask for, so the next need not wait long. The
  // station's clock is no such mark: behind the server's, the pivot stops there at every
  // reconnect while the message asked for still fails, and the requests must go on backing off.
  std::lock_guard lock(FLinkLock);
  if (const auto asked = FAskedHolds.find(user);
      asked != FAskedHolds.end() &&
      target >= (serverNow ? std::min(asked->second, clockLimit) : asked->second)) {
    FAskedHolds.erase(asked);
    FAskAgainAfter = kFirstAskAgainAfter;
  }
}

/// The messages one consumer holds, taken when it starts; those it did not store go back to
/// the queue for the next consumer when it ends, also when it stops early or fails.
class TPnsClient::TClaim {
 public:
  TClaim(TPnsClient& client, const void* holder, size_t maxRows = SIZE_MAX,
         bool firstOfMoreRows = true)
      : Items(client.FMsgListToReceive.Claim(holder, maxRows, firstOfMoreRows)),
        FClient(client),
        FHolder(holder) {}
  ~TClaim() { FClient.FMsgListToReceive.Release(FHolder); }
  TClaim(const TClaim&) = delete;
  TClaim& operator=(const TClaim&) = delete;

  /// The held messages in queue order.
  const std::vector<TReceivedMsgQueue::THandle> Items;

 private:
  TPnsClient& FClient;
  const void* FHolder;
};

void TPnsClient::StoreClaimed(TReceivedMsgQueue::THandle item, std::string& line,
                              TQueuedOutcome& outcome, TJobThread* thread) {
  // The item stays queued while it is stored: a pivot moved meanwhile never passes it, and a
  // shut-down in between still finds it.
  const TAgentWebSocketMsg& msg = item.Msg();
  const uint64_t generation = item.Generation();
  line = "Msg #" + ClipText(msg.MsgId) + " ";
  line +=
      msg.HasHeader() ? " (by " + ClipText(msg.SenderName) + ") " : " (msgto status update only)";
  // The pivots pass a message that failed only when it can never be stored (its content is at
  // fault) or has failed for a day: a message that would fail however often it came must not
  // keep its users' later messages from coming for good. A status update carries its message's
  // id: it counts apart, or its store would forget the failures of the whole message.
  const TStoreFailures::TKey key{msg.MsgId, !msg.HasHeader()};
  const auto pass = [&] {
    FStoreFailures.Forget(key);
    MovePivots(*FMsgListToReceive.Take(item), generation, line);
  };
  // Any other failure (the database, the disk, memory, an error not known) keeps them before
  // it, from before it leaves the queue, and a reconnect asks for it again.
  const auto hold = [&] {
    HoldPivots(msg);
    FMsgListToReceive.Take(item);
  };
  try {
    StoreReceivedMessage(thread, msg);
  } catch (const std::exception& e) {
    if (IsContentDbFailure(e)) {
      pass();
      throw;
    }
    // A passing failure (a lock, the connection) goes by itself: it neither counts toward a
    // message's day nor passes it. Any other counts, whatever kind follows.
    if (!IsPassingDbFailure(e) && FStoreFailures.Failed(key) >= kPassFailingAfter) {
      const std::string what = e.what();
      pass();
      throw std::runtime_error(what + " (failing for " + std::to_string(kPassFailingAfter.count()) +
                               " hours: passed)");
    }
    hold();
    throw;
  } catch (...) {
    hold();
    throw;
  }
  FStoreFailures.Forget(key);
  const auto taken = FMsgListToReceive.Take(item);
  line += " written. ";
  outcome = MovePivots(*taken, generation, line) && taken->HasHeader() ? TQueuedOutcome::Processed
                                                                       : TQueuedOutcome::Ignored;
}

bool TPnsClient::MovePivots(const TAgentWebSocketMsg& msg, uint64_t generation, std::string& line) {
  if (msg.requestid.empty() && HasRequestsInProgress()) {
    line +=
        " (ignored because request in progress and no request id provided, pivot not "
        "updated, will be treated on next reconnect) ";
    return false;
  }
  for (const auto& to : msg.MsgTo)
    UpdatePivot(to.VUserType, to.VUserId, msg.EDS_, generation, line);
  UpdatePivot(msg.SenderVUserType, msg.SenderVUserid, msg.EDS_, generation, line);
  return true;
}

void TPnsClient::ProcessMsgListToReceiveIfApplicable(TJobThread& thread) {
  if (FMsgListToReceive.Count() == 0) return;
  // Messages arriving meanwhile wait for the next run; those a killed run still holds wait
  // for it to stop.
  const TClaim claim(*this, &thread, MaxRowsPerRun);
  const int count = static_cast<int>(claim.Items.size());
  if (count == 0) return;
  const TLogNode node = thread.Log("Processing " + std::to_string(count) + " received messages...");
  int processed = 0, failed = 0, ignored = 0;
  const auto summary = [&] {
    return std::to_string(processed) + " processed, " + std::to_string(failed) + " failed, " +
           std::to_string(ignored) + " ignored.";
  };
  for (int i = 0; i < count; ++i) {
    // A killed run stops between messages; the rest goes back to the queue.
    if (thread.cancelRequested()) break;
    thread.NotifyAlive();
    std::string line;
    TQueuedOutcome outcome = TQueuedOutcome::Ignored;
    try {
      StoreClaimed(claim.Items[i], line, outcome, &thread);
      ++(outcome == TQueuedOutcome::Processed ? processed : ignored);
      thread.Log(line, node);
    } catch (const std::exception& e) {
      thread.Log("Error with " + line + ": " + e.what(), node, ltError);
      ++failed;
    }
    thread.UpdateLogNodeStatus(node, "", summary(), i * 100 / count);
  }
  thread.UpdateLogNodeStatus(node, "", summary(), 100);
  try {
    FStoreFailures.Save();
  } catch (const std::exception& e) {
    thread.Log(std::string("Store failures not written: ") + e.what(), node, ltError);
  }
}

void TPnsClient::ShutDown() {
  *FWindowOpen = false;
  TWebSocketClientInfo info;
  std::shared_ptr<IWSSGeneral> general;
  {
    std::lock_guard lock(FLinkLock);
    if (WebSocketClientInfo) {
      WebSocketClientInfo->ClearContextEntries();
      info.Assign(*WebSocketClientInfo);
      general = WSSGeneral;
    }
  }
  std::shared_ptr<TRestHttpClientWebsockets> client = RestClient();
  if (general) {
    // The agent is going: the farewell gets a few seconds, then the link is closed under it (the
    // call then returns at once). A server that cannot hear it drops the contexts itself.
    auto farewell = std::async(std::launch::async, [&] {
      try {
        TGenRegisterOrReplaceClientInfoResult ignored;
        general->RegisterOrReplaceClientInfo(info, this, ignored);
      } catch (const std::exception&) {
      }
    });
    if (farewell.wait_for(kFarewellAnswerWait) != std::future_status::ready && client)
      client->Close();
    farewell.wait();
  }
  {
    std::lock_guard lock(FLinkLock);
    WSSMailing.reset();
    WSSGeneral.reset();
    WebSocketClientInfo.reset();
    RestHttpClientWebsockets.reset();
  }
  general.reset();
  if (client) client->Close();
  StoreQueuedAtShutDown();
  try {
    FStoreFailures.Save();
  } catch (const std::exception& e) {
    FForm.Log(std::string("Store failures not written: ") + e.what(), kNoNode, ltError);
  }
}

void TPnsClient::StoreQueuedAtShutDown() {
  std::string port, file;
  {
    std::lock_guard lock(FLinkLock);
    port = FStorePort;
    file = FStoreFile;
  }
  if (FMsgListToReceive.Count() == 0 || file.empty()) return;
  // What a killed run still holds is its own; what cannot be stored now, or is past a run's rows
  // (a first message of more too: the quit stays short), stays behind its users' pivots: the
  // server sends it again.
  const TClaim claim(*this, this, MaxRowsPerRun, false);
  if (claim.Items.empty()) return;
  FForm.Log("Storing " + std::to_string(claim.Items.size()) + " received messages...");
  try {
    auto db = CreateLocalConnection(port, file);
    // At quit: a server that does not answer must not hold the agent's end.
    db->ConnectTimeoutSec = kShutDownConnectTimeoutSec;
    const TThreadBOConnection store(kStoreAlias, std::move(db));
    std::string line;
    TQueuedOutcome outcome;
    for (const TReceivedMsgQueue::THandle& item : claim.Items) {
      try {
        StoreClaimed(item, line, outcome);
        FForm.Log(line);
      } catch (const std::exception& e) {
        FForm.Log("Error with " + line + ": " + e.what(), kNoNode, ltError);
      }
    }
  } catch (const std::exception& e) {
    FForm.Log(std::string("Received messages not stored: ") + e.what(), kNoNode, ltError);
  }
  gBORepository.RemoveAllBOFromMemory();
}

bool TPnsClient::LinkConnected() const {
  auto client = RestClient();
  return client && client->WebSocketsConnected();
}

bool TPnsClient::HasClientInfo() const {
  std::lock_guard lock(FLinkLock);
  return WebSocketClientInfo != nullptr;
}

std::string TPnsClient::ClientId() const {
  std::lock_guard lock(FLinkLock);
  return WebSocketClientInfo ? WebSocketClientInfo->ClientId : std::string();
}

std::shared_ptr<IWSSGeneral> TPnsClient::General() const {
  std::lock_guard lock(FLinkLock);
  return WSSGeneral;
}

std::shared_ptr<IWSSMailing> TPnsClient::Mailing() const {
  std::lock_guard lock(FLinkLock);
  return WSSMailing;
}

std::vector<std::pair<std::string, std::string>> TPnsClient::StaleContexts(TDateTime before) const {
  std::vector<TUser> stale;
  std::lock_guard lock(FLinkLock);
  if (!WebSocketClientInfo) return stale;
  for (const auto& e : WebSocketClientInfo->ContextEntries)
    if (e.tempLastRequested < before) stale.emplace_back(e.EntityType, e.EntityId);
  return stale;
}

std::vector<std::pair<std::string, std::string>> TPnsClient::TouchContexts(
    const std::vector<std::pair<std::string, std::string>>& users, TDateTime now) {
  std::vector<TUser> fresh;
  std::lock_guard lock(FLinkLock);
  if (!WebSocketClientInfo) return users;
  for (const auto& [type, id] : users) {
    bool found = false;
    for (auto& e : WebSocketClientInfo->ContextEntries) {
      if (!SameContext(e, type, id)) continue;
      e.tempLastRequested = now;
      found = true;
    }
    if (!found) fresh.emplace_back(type, id);
  }
  return fresh;
}

std::vector<std::string> TPnsClient::RequestsInProgress() const {
  std::lock_guard lock(FRequestsInProgressCs);
  return FRequestsInProgress;
}

bool TPnsClient::HasRequestsInProgress() const {
  std::lock_guard lock(FRequestsInProgressCs);
  return FRequestMessagesPending || !FRequestsInProgress.empty();
}

}  // namespace kestrune
