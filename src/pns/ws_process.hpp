// The frame process of one upgraded connection: the reading thread's frame loop, control frames,
// queued sending, and callers that send a request and wait for its answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/log_interface.hpp"
#include "pns/link_socket.hpp"
#include "pns/ws_protocol.hpp"

namespace kestrune {

/// The life of a frame process.
enum class TWebSocketProcessState { wpsCreate, wpsRun, wpsClose, wpsDestroy };
/// How a request is sent: waiting for its answer, waiting only for the send, or queued.
enum class TWebSocketProcessNotifyCallback {
  wscBlockWithAnswer,
  wscBlockWithoutAnswer,
  wscNonBlockWithoutAnswer
};
/// The call mode's name, for log texts.
std::string_view NotifyCallbackName(TWebSocketProcessNotifyCallback mode);
/// The life of the reading thread.
enum class TWebSocketProcessClientThreadState { sCreate, sRun, sFinished, sClosed };

/// One upgraded connection in the client role (frames masked) or the server role.
class TWebSocketProcess : public std::enable_shared_from_this<TWebSocketProcess> {
 public:
  /// Runs a request the peer sent, on the reading thread; its answer is sent unless the request
  /// asked for none or the answer's content type is "!NORESPONSE".
  using TOnRequest = std::function<TRestAnswer(const TRestRequest&)>;

  /// Received frames that no caller has claimed are kept within these caps, the oldest dropped
  /// first (a frame larger than the size cap is not kept at all); a REST link keeps no text
  /// frame. A call claims its answer as it comes, so what waits is late or foreign; the frame a
  /// waiting call expects is that call's, and the caps leave it alone.
  static constexpr size_t kMaxUnclaimedFrames = 64;
  static constexpr size_t kMaxUnclaimedBytes = 4u << 20;

  /// `pending` holds bytes that arrived after the upgrade's headers.
  TWebSocketProcess(TLinkSocket socket, std::unique_ptr<TWebSocketProtocolBinary> protocol,
                    const TWebSocketProcessSettings& settings, bool clientRole, ILogInterface* log,
                    std::string pending = {});
  /// Shuts down; callers hold the process while they wait, so none is left inside.
  ~TWebSocketProcess();
  TWebSocketProcess(const TWebSocketProcess&) = delete;
  TWebSocketProcess& operator=(const TWebSocketProcess&) = delete;

  /// How long one frame may take to write (30000 ms unless set); before Start.
  void SetSendTimeout(int ms) { FSendTimeoutMs = ms; }
  /// The id the server gave the connection at the upgrade (0: none); before Start.
  void SetConnectionID(int64_t id) { FConnectionID = id; }
  int64_t ConnectionID() const { return FConnectionID; }
  /// Sets the handler of the peer's requests; before Start.
  void SetOnRequest(TOnRequest handler) { FOnRequest = std::move(handler); }
  /// Sets what the reading thread calls once its loop ended, after the settings'
  /// OnClientDisconnected; before Start. Neither is called once Shutdown gave up waiting for
  /// the thread: their owner may be gone.
  void SetOnClosed(std::function<void()> handler) { FOnClosed = std::move(handler); }
  /// Starts the reading thread and waits until its loop runs, it ended, or 5000 ms passed. The
  /// thread holds the process until its loop ends (Shutdown ends it).
  /// REQUIRES: the process is owned by a shared_ptr.
  void Start();
  TWebSocketProcessState State() const { return FState; }
  TWebSocketProcessClientThreadState ThreadState() const { return FThreadState; }
  TWebSocketProtocolBinary& Protocol() { return *FProtocol; }
  /// "TWebSocketProcessClient" or "TWebSocketProcessServer", for texts.
  const char* ClassName() const;

  /// Transforms and writes one frame within the send time-out, the wait for another writer
  /// included; false when the write failed (the process then counts as closed, and a data
  /// frame cut short ends the link) or the other writer kept the link past the time-out.
  bool SendFrame(TWebSocketFrame frame);
  /// Queues a frame for the loop, which sends queued frames together after SendDelay of quiet.
  void SendFrameAsync(TWebSocketFrame frame);
  /// Sends a request and, for wscBlockWithAnswer, waits for its answer; the status (404 when
  /// nothing came, 501 while late answers would not drain).
  int NotifyCallback(const TRestRequest& request, TWebSocketProcessNotifyCallback mode,
                     TRestAnswer& answer);
  /// Waits up to `ms` for a received frame that `match` accepts and takes it from the list.
  bool WaitFrame(const std::function<bool(const TWebSocketFrame&)>& match, int ms,
                 TWebSocketFrame& frame);
  /// Sends the queued frames and a close frame (unless one was sent), stops the loop, waits up
  /// to 1000 ms for the peer's close, and wakes every waiting caller. A reading thread still
  /// busy after 7000 ms is left to end alone, holding the process; it calls nothing of its
  /// owner's any more.
  void Shutdown();
  /// The last error of a request the peer sent.
  std::string LastError() const;
  /// The received frames no caller has claimed yet: how many, and their payloads' bytes.
  std::pair<size_t, size_t> Unclaimed() const;
  /// Failed frame writes (pings among them) so far.
  int InvalidPingCount() const { return FInvalidPingCount; }
  /// Waits up to `timeoutMs` for bytes to read, outside the loop; raises EWebSockets
  /// "SockInPending() Error <error> on <server>:<port> - from <remote address>" when the socket
  /// reports an error.
  bool SockInPending(int timeoutMs, const std::string& server, const std::string& port) const;

 private:
  void Loop();
  void HandleFrame(TWebSocketFrame& frame);
  void HandleData(TWebSocketFrame& frame, int batchIndex, int batchCount);
  void PushIncoming(TWebSocketFrame frame);
  // Takes the newest received frame that `take` accepts, dropping expired ones; FListLock held.
  bool PopIncoming(const std::function<bool(TWebSocketFrame&)>& take);
  // Drops the oldest frames past the caps on unclaimed frames; FListLock held.
  void TrimUnclaimed();
  bool SendQueued();
  // Sends the idle link's ping; false once failed pings reached the settings' limit.
  bool SendHeartbeat();
  void Wake();
  void SetLastError(std::string error);
  void Log(const std::string& line) const;
  bool Closing() const;
  // Runs one of the handlers the loop's end calls, unless Shutdown gave up on the thread.
  void CallOwner(const std::function<void()>& handler);

  TLinkSocket FSocket;
  int FWakeFd = -1;
  std::unique_ptr<TWebSocketProtocolBinary> FProtocol;
  TWebSocketProcessSettings FSettings;
  bool FClient;
  ILogInterface* FLog;
  TWebSocketFrameReader FReader;
  TOnRequest FOnRequest;
  std::function<void()> FOnClosed;
  mutable std::mutex FOwnerLock;
  std::atomic<bool> FAbandoned{false};

  std::atomic<TWebSocketProcessState> FState{TWebSocketProcessState::wpsCreate};
  std::atomic<TWebSocketProcessClientThreadState> FThreadState{
      TWebSocketProcessClientThreadState::sCreate};
  std::atomic<bool> FStop{false};
  std::atomic<bool> FCloseSent{false};
  std::atomic<bool> FCloseReceived{false};
  std::atomic<int> FInvalidPingCount{0};
  int64_t FConnectionID = 0;
  int FSendTimeoutMs = 30000;
  std::atomic<std::chrono::steady_clock::time_point> FLastActivity;

  std::timed_mutex FSendLock;
  mutable std::mutex FListLock;
  std::condition_variable FListChanged;
  std::deque<TWebSocketFrame> FIncoming;
  std::deque<TWebSocketFrame> FOutgoing;
  int FAnswersToIgnore = 0;
  /// The answer heads of the calls waiting for their answer, one per call.
  std::multiset<std::string> FAwaitedHeads;
  std::string FLastError;
  std::thread FThread;
};

}  // namespace kestrune
