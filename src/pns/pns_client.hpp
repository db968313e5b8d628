// The agent's side of the push link, owned by the main window: the REST client, the two services,
// the client information registered on the server, the ids of message requests in progress and
// the queue of received messages. The server's callbacks land here on the link's reading thread;
// the connect job runs ConnectToPNS and the messages job stores the queue.
//
// Locking: the link members change under one lock, held neither across a link call nor across a
// call into the main thread; the callbacks never wait for the main thread (their log lines and
// job request are posted), so the window's shut-down call and a callback cannot hang each other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/pns_link.hpp"
#include "common/date_time.hpp"
#include "pns/received_queue.hpp"
#include "pns/rest_client.hpp"
#include "pns/store_failures.hpp"
#include "pns/ws_classes.hpp"

namespace kestrune {

class TfrmMainForm;
class TJobThread;

/// The link's GUIDs of the two services.
inline constexpr const char* kWSSMailingGuid = "{9DB30012-547C-4D9B-BD29-854D085A7DD1}";
inline constexpr const char* kWSSGeneralGuid = "{2E96C053-2AD1-4801-B46B-44D21ACFC33B}";

class TPnsClient final : public IPnsLink, public IWSSGeneralCallback, public IWSSMailingCallback {
 public:
  /// The received messages the queue holds at most, and what they may take: the messages job
  /// stores them every second while the link is healthy, so a full queue means a stalled store
  /// or a flood, and a message past the caps is refused to the server.
  static constexpr size_t kMaxQueuedMessages = 10000;
  static constexpr size_t kMaxQueuedBytes = 64u << 20;
  /// The rows a messages run takes at most (messages' own, channels, links and recipients; a
  /// message of more goes alone): each is a lookup, a locked read, a write and a commit, some
  /// 10 ms on a slow station, so a run leaves the other jobs their turn within some 20 s. A row
  /// signals life, so a message of more rows is not taken for a stall.
  static constexpr size_t kMaxRowsPerRun = 2000;
  /// How long a received message may fail to be stored for a cause of the station (neither a
  /// passing failure nor its content) before it is logged and passed, so that no user is held
  /// for good; counted by TStoreFailures, across restarts.
  static constexpr std::chrono::hours kPassFailingAfter{24};

  explicit TPnsClient(TfrmMainForm& form, size_t maxQueuedMessages = kMaxQueuedMessages,
                      size_t maxQueuedBytes = kMaxQueuedBytes);
  ~TPnsClient() override;
  TPnsClient(const TPnsClient&) = delete;
  TPnsClient& operator=(const TPnsClient&) = delete;

  /// At the window's destruction: how long the farewell registration may wait for its answer,
  /// and the connect time-out of the store database that takes the messages still queued.
  static constexpr std::chrono::seconds kFarewellAnswerWait{3};
  static constexpr int kShutDownConnectTimeoutSec = 3;

  /// Time-outs of every new REST client, in ms.
  int ConnectTimeoutMs = 30000;
  int SendTimeoutMs = 30000;
  int ReceiveTimeoutMs = 30000;
  /// The rows a messages run takes at most.
  size_t MaxRowsPerRun = kMaxRowsPerRun;

  /// Closes the current link (outside the lock; a thread still in it keeps it alive), so nothing
  /// of it arrives any more, then makes a new REST client; the requests in progress are
  /// forgotten, and the new link counts as having one until its request for missed messages
  /// succeeded.
  void CreatePnsClient(const std::string& host, const std::string& port);
  /// Connects, registers and subscribes; on the connect job's thread, which has "BO_PW"
  /// registered. Raises on every failure.
  void ConnectToPNS(TJobThread& thread);
  /// Stores the queued messages, as many as MaxRowsPerRun lets one run take, then writes what
  /// changed of the store failures; on the messages job's thread, which has "BO_PW" registered.
  void ProcessMsgListToReceiveIfApplicable(TJobThread& thread);
  /// Writes one received message into the store database, signalling life to `thread` (when
  /// given) before each row.
  void StoreReceivedMessage(TJobThread* thread, const TWebSocketMSG& message);
  /// Moves the pivot of a declared context forward for a message that came in the queue's
  /// `generation`, appending to `logLine` when it moved: never past a message of the user still
  /// queued, nor to the second of one refused or lost since the last connect (or before it, for
  /// a message that came before it), nor further ahead than a margin past the server's clock
  /// when the link could read it.
  void UpdatePivot(const std::string& userType, const std::string& userId, TDateTime gmt,
                   uint64_t generation, std::string& logLine);

  // The server's callbacks, on the link's reading thread. A message the store cannot hold (a key
  // empty or longer than its column) is refused with the reason, and later messages pass it. A
  // message past the queue's caps is refused too, and its users' pivots stay before it until the
  // next connect asks for it again.
  void OnReceiveMessage(const std::string& requestid, const TWebSocketMSG& wsMessage) override;
  void OnRequestResult(const TGenRequestResult& requestResultOutput) override;

  void ShutDown() override;

  // What the messages job reads of the link, each under its lock.
  /// False before the first connect.
  bool HasClientInfo() const;
  /// Empty before a registration succeeded.
  std::string ClientId() const;
  std::shared_ptr<IWSSGeneral> General() const;
  std::shared_ptr<IWSSMailing> Mailing() const;
  /// True while the current link is upgraded and reading.
  bool LinkConnected() const;
  /// Stamps the contexts of these users as requested at `now` and answers the users that have
  /// no context (the new ones).
  std::vector<std::pair<std::string, std::string>> TouchContexts(
      const std::vector<std::pair<std::string, std::string>>& users, TDateTime now);
  /// The contexts last stamped before `before`.
  std::vector<std::pair<std::string, std::string>> StaleContexts(TDateTime before) const;
  std::vector<std::string> RequestsInProgress() const;
  /// True while a request for missed messages is in progress: from the link's creation until
  /// the request succeeded and the server reported it done; when it failed (or the connect ended
  /// before it), until the next connect makes a new link.
  bool HasRequestsInProgress() const;
  int MsgListCount() const { return static_cast<int>(FMsgListToReceive.Count()); }
  /// True, once, when since the last connect a message was refused at the queue's caps or lost
  /// to a store failure not of its content and the queue is at most half full again: a reconnect
  /// then asks the server for those messages again. It answers true at most once a period on the
  /// steady clock: kFirstAskAgainAfter, doubled up to kMaxAskAgainAfter at each request that finds
  /// a user held again whose pivot has not passed its hold of the last request, and back to
  /// kFirstAskAgainAfter once a held user's pivot passes it.
  bool TakeMissedToAskAgain();
  static constexpr std::chrono::seconds kFirstAskAgainAfter{60};
  static constexpr std::chrono::seconds kMaxAskAgainAfter{30 * 60};

 private:
  void PostToWindow(std::function<void(TfrmMainForm&)> call);
  void PostLog(const std::string& line, bool isError);
  std::shared_ptr<TRestHttpClientWebsockets> RestClient() const;
  void DefineServices(TJobThread& thread);
  void DeclareContexts(TJobThread& thread);
  enum class TQueuedOutcome { Processed, Ignored };
  class TClaim;
  /// Stores a message its consumer holds (signalling life to `thread`, when given), takes it
  /// out of the queue and, unless it is ignored, moves its users' pivots. `line` gets its log
  /// line. Raises when it is not stored: it is then dropped from the queue, and its users'
  /// pivots pass it when its content is at fault (IsContentDbFailure) or it failed for a cause
  /// of the station for kPassFailingAfter, else stay before it until a reconnect asks for it
  /// again.
  void StoreClaimed(TReceivedMsgQueue::THandle item, std::string& line, TQueuedOutcome& outcome,
                    TJobThread* thread = nullptr);
  /// Moves the pivots of a message's users to its date unless it came unasked while a request is
  /// in progress; false then, with a note in `line`.
  bool MovePivots(const TAgentWebSocketMsg& msg, uint64_t generation, std::string& line);
  /// Keeps the pivots of a message's users before it until the next connect, which the messages
  /// job asks for (TakeMissedToAskAgain). HoldPivotsLocked: under FLinkLock; true when a user
  /// was held.
  void HoldPivots(const TWebSocketMSG& msg);
  bool HoldPivotsLocked(const TWebSocketMSG& msg);
  /// At the window's destruction, on the main thread: stores what is still queued, as far as a
  /// messages run's rows.
  void StoreQueuedAtShutDown();

  TfrmMainForm& FForm;
  /// False once the window is going; read and written on the main thread only.
  std::shared_ptr<bool> FWindowOpen = std::make_shared<bool>(true);

  mutable std::mutex FLinkLock;
  std::shared_ptr<TRestHttpClientWebsockets> RestHttpClientWebsockets;
  std::shared_ptr<IWSSMailing> WSSMailing;
  std::shared_ptr<IWSSGeneral> WSSGeneral;
  std::unique_ptr<TWebSocketClientInfo> WebSocketClientInfo;
  /// Per user, the date of the oldest message refused or lost since the last connect: the
  /// user's pivot stays before it, so the next connect asks for it again.
  std::map<std::pair<std::string, std::string>, TDateTime> FHeldPivots;
  /// The same, made before the last connect while messages of the links before it were still
  /// queued: those messages keep them (dropped at a connect that finds the queue empty). Only
  /// declared users are held: users of this store, not of the server's choosing.
  std::map<std::pair<std::string, std::string>, TDateTime> FHeldBeforeConnect;
  /// The queue's generation of the current link: messages of an older one came before it.
  uint64_t FLinkGeneration = 0;
  /// Pivot moves waiting for an older queued message of the same user to be stored.
  std::map<std::pair<std::string, std::string>, TDateTime> FDeferredPivots;
  /// The store database of the last connect: where the queue goes at shut-down.
  std::string FStorePort, FStoreFile;

  /// Since when the received messages failed for a cause of the station; a message stored or
  /// passed is forgotten.
  TStoreFailures FStoreFailures;

  mutable std::mutex FRequestsInProgressCs;
  std::vector<std::string> FRequestsInProgress;
  /// Set when a link is made, cleared once its request for missed messages was answered with
  /// its id (which then stands in FRequestsInProgress): until then the server may hold messages
  /// older than those it pushes, unasked, or a request that failed may still be under way.
  bool FRequestMessagesPending = false;
  /// Ids reported done before their request was answered: not added when the answer comes. The
  /// server reports other requests' results too: only the latest are kept.
  std::deque<std::string> FRequestsReportedEarly;
  static constexpr size_t kMaxRequestsReportedEarly = 16;

  /// The received messages: a message stays queued until it is stored, and only the consumer
  /// that holds it (a messages run or the shut-down) stores it.
  TReceivedMsgQueue FMsgListToReceive;
  /// Set by a refusal, cleared by the next message queued: a flood is logged once.
  std::atomic<bool> FQueueFullLogged{false};
  /// Set by a message refused or lost, cleared by a connect or once a reconnect was asked for.
  std::atomic<bool> FMissedSinceConnect{false};
  /// When a reconnect was last asked for the missed messages (on the steady clock), the least
  /// time until the next request, and the holds that request was made for, each dropped once
  /// its user's pivot passes it (all under FLinkLock).
  std::optional<std::chrono::steady_clock::time_point> FLastAskedAt;
  std::chrono::seconds FAskAgainAfter = kFirstAskAgainAfter;
  std::map<std::pair<std::string, std::string>, TDateTime> FAskedHolds;
};

}  // namespace kestrune
