/*
 * Runs one WebSocket connection of the push link, on either side. Loop runs on the thread Start
 * creates. It parses frames with FReader, answers pings and close frames, and hands requests to
 * FOnRequest. It queues other data frames in FIncoming and sends frames queued by SendFrameAsync,
 * plus heartbeats. Other threads send with SendFrame under FSendLock and take answers from
 * FIncoming under FListLock through NotifyCallback or WaitFrame, woken by FListChanged. FWakeFd is
 * polled with the socket to wake Loop early. Shutdown stops Loop and exchanges close frames; the
 * owner's log and handlers are reached only under FOwnerLock.
 */
#include "pns/ws_process.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "common/system_utils.hpp"
#include "common/text_utils.hpp"
#include "pns/link_monitor.hpp"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;
using Op = TWebSocketFrameOpCode;
// Seconds an unclaimed incoming frame is kept before PushIncoming or PopIncoming drops it.
constexpr int kIncomingExpirySec = 1800;
// How long a call expecting an answer waits for the late answers of earlier timed-out calls before
// it sends its own request.
constexpr int kAnswersToIgnoreWaitMs = 30000;
// Waits are cut into slices of at most 100 ms, so deadlines and closing are checked again after
// each slice.
constexpr int kWaitSliceMs = 100;
constexpr int kStopReaderWaitMs = 7000;

int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

constexpr std::array<std::string_view, 3> kNotifyCallbackNames = {
    "wscBlockWithAnswer", "wscBlockWithoutAnswer", "wscNonBlockWithoutAnswer"};

// A client masks every frame with a non-zero key, because zero tells AppendFrameBytes to write the
// frame unmasked; the draw repeats until the key is non-zero.
uint32_t RandomMask() {
  uint32_t mask = 0;
  while (mask == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&mask), sizeof mask);
  return mask;
}

}  // namespace

std::string_view NotifyCallbackName(TWebSocketProcessNotifyCallback mode) {
  // Indexed by the enum's value; the names follow its order.
  return kNotifyCallbackNames[static_cast<size_t>(mode)];
}

// `pending` holds bytes read past the upgrade exchange. Feeding them first means frames that came
// with the upgrade are read before any new socket data.
TWebSocketProcess::TWebSocketProcess(TLinkSocket socket,
                                     std::unique_ptr<TWebSocketProtocolBinary> protocol,
                                     const TWebSocketProcessSettings& settings, bool clientRole,
                                     ILogInterface* log, std::string pending)
    : FSocket(std::move(socket)),
      FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      FProtocol(std::move(protocol)),
      FSettings(settings),
      FClient(clientRole),
      FLog(log),
      FReader(ClassName()),
      FLastActivity(Clock::now()) {
  FReader.Feed(pending);
}

// Shutdown runs first, so the reader thread has either ended or been abandoned by the time it is
// joined. The thread's lambda holds a shared pointer, so the last owner may be the reader itself,
// and a thread cannot join itself; in that case it is detached.
TWebSocketProcess::~TWebSocketProcess() {
  Shutdown();
  FState = TWebSocketProcessState::wpsDestroy;
  // Callers hold the process while they wait, so none is left here but a stopped reader.
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id())
      FThread.detach();
    else
      FThread.join();
  }
  if (FWakeFd >= 0) ::close(FWakeFd);
}

const char* TWebSocketProcess::ClassName() const {
  return FClient ? "TWebSocketProcessClient" : "TWebSocketProcessServer";
}

// The thread holds a shared pointer to the process, so the process must already be owned by a
// std::shared_ptr and outlives its other owners while Loop runs. Start waits up to 5000 ms for
// Loop to leave sCreate.
void TWebSocketProcess::Start() {
  FThread = std::thread([self = shared_from_this()] { self->Loop(); });
  std::unique_lock lock(FListLock);
  FListChanged.wait_for(lock, std::chrono::milliseconds(5000), [this] {
    return FThreadState != TWebSocketProcessClientThreadState::sCreate;
  });
}

bool TWebSocketProcess::Closing() const {
  return FState == TWebSocketProcessState::wpsClose || FState == TWebSocketProcessState::wpsDestroy;
}

void TWebSocketProcess::Log(const std::string& line) const {
  if (!FLog) return;
  // Under the owner's lock: the log is the owner's, which may go once Shutdown gave up.
  const std::lock_guard lock(FOwnerLock);
  if (!FAbandoned) FLog->LogTrace(line);
}

// Handlers run under FOwnerLock. When Shutdown sets FAbandoned, it first waits for a handler
// already running, and no handler runs after it.
void TWebSocketProcess::CallOwner(const std::function<void()>& handler) {
  if (!handler) return;
  const std::lock_guard lock(FOwnerLock);
  if (!FAbandoned) handler();
}

// Each write adds one to the eventfd counter, which makes Loop's poll return; Loop reads the
// counter back to reset it.
void TWebSocketProcess::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(FWakeFd, &one, sizeof one);
}

void TWebSocketProcess::SetLastError(std::string error) {
  std::lock_guard lock(FListLock);
  FLastError = std::move(error);
}

std::string TWebSocketProcess::LastError() const {
  std::lock_guard lock(FListLock);
  return FLastError;
}

bool TWebSocketProcess::SendFrame(TWebSocketFrame frame) {
  // The time-out counts from here: a writer held up by a peer that stopped reading keeps the
  // lock up to its own time-out, and the frames waiting behind it must not add theirs to it.
  const TLinkDeadline deadline(FSendTimeoutMs);
  std::unique_lock lock(FSendLock, std::defer_lock);
  while (!lock.try_lock_for(deadline.Slice(kWaitSliceMs)))
    if (deadline.Expired()) return false;
  // At most one close frame is ever sent, and no frame of any kind goes out after it.
  if (frame.opcode == Op::focConnectionClose) {
    if (FCloseSent.exchange(true)) return false;
  } else if (FCloseSent) {
    return false;
  }
  // The protocol may rewrite the payload before it is framed; an empty payload goes out as it is.
  if (!frame.payload.empty()) FProtocol->BeforeSendFrame(frame);
  std::string bytes;
  AppendFrameBytes(bytes, frame.opcode, frame.payload, FClient ? RandomMask() : 0);
  if (!FSocket.SendAll(bytes, deadline)) {
    // A failed write counts toward the heartbeat limit and blocks every later send.
    ++FInvalidPingCount;
    FCloseSent = true;
    // A peer that does not take a frame in time can read nothing after it: the link ends, and
    // the callers waiting on it hear so now. Failed pings follow the heartbeat's count.
    if (frame.opcode != Op::focPing && FState == TWebSocketProcessState::wpsRun) {
      FState = TWebSocketProcessState::wpsClose;
      Wake();
    }
    return false;
  }
  if (frame.opcode == Op::focPing && (FSettings.LogDetails & logHeartbeat))
    Log(fmt::format("{} ping sent", ClassName()));
  // Any successful send counts as activity, which delays the next heartbeat.
  FLastActivity = Clock::now();
  return true;
}

// Frames queued here go out from Loop once the link has been quiet for SendDelay. Several waiting
// frames are joined into one batch frame.
void TWebSocketProcess::SendFrameAsync(TWebSocketFrame frame) {
  {
    std::lock_guard lock(FListLock);
    FOutgoing.push_back(std::move(frame));
  }
  Wake();
}

// Takes the whole queue under the lock and sends outside it, so callers queuing meanwhile are not
// held up by the socket.
bool TWebSocketProcess::SendQueued() {
  std::vector<TWebSocketFrame> frames;
  {
    std::lock_guard lock(FListLock);
    frames.assign(std::make_move_iterator(FOutgoing.begin()),
                  std::make_move_iterator(FOutgoing.end()));
    FOutgoing.clear();
  }
  if (frames.empty()) return true;
  if (frames.size() == 1) return SendFrame(std::move(frames[0]));
  return SendFrame(TWebSocketProtocolBinary::BatchFrames(frames));
}

void TWebSocketProcess::PushIncoming(TWebSocketFrame frame) {
  // Only a binary frame can carry a REST answer: a text frame would wait for nobody.
  if (frame.opcode != Op::focBinary && FProtocol->IsRest()) return;
  std::lock_guard lock(FListLock);
  // After a NotifyCallback timed out, its answer may still come and would be taken for a later
  // call's. Each such timeout discards one frame starting with "answer".
  if (FAnswersToIgnore > 0 && std::string_view(frame.payload).substr(0, 6) == "answer") {
    --FAnswersToIgnore;
    Log("Ignored answer after NotifyCallback TIMEOUT");
  } else {
    const int64_t now = NowSec();
    // Expired frames are dropped on each push; each new frame is kept for kIncomingExpirySec
    // seconds.
    std::erase_if(FIncoming, [now](const TWebSocketFrame& f) { return f.tix < now; });
    frame.tix = now + kIncomingExpirySec;
    FIncoming.push_back(std::move(frame));
    TrimUnclaimed();
  }
  FListChanged.notify_all();
}

// Callers hold FListLock. The first pass walks from newest to oldest, sets aside one matching
// binary frame for each awaited head and counts the rest. The second pass walks from oldest to
// newest and drops frames not set aside while either cap is exceeded, so the newest unclaimed
// frames survive.
void TWebSocketProcess::TrimUnclaimed() {
  // The newest frame with the head a waiting call expects is that call's, one per call: it is
  // neither counted nor dropped.
  std::vector<std::string_view> heads(FAwaitedHeads.begin(), FAwaitedHeads.end());
  std::vector<bool> awaited(FIncoming.size());
  size_t frames = 0, bytes = 0;
  for (size_t i = FIncoming.size(); i-- > 0;) {
    const TWebSocketFrame& f = FIncoming[i];
    const auto head = std::find_if(heads.begin(), heads.end(), [&](std::string_view h) {
      return f.opcode == Op::focBinary && std::string_view(f.payload).starts_with(h);
    });
    if (head != heads.end()) {
      heads.erase(head);
      awaited[i] = true;
    } else {
      ++frames;
      bytes += f.payload.size();
    }
  }
  std::deque<TWebSocketFrame> kept;
  for (size_t i = 0; i < FIncoming.size(); ++i) {
    if (!awaited[i] && (frames > kMaxUnclaimedFrames || bytes > kMaxUnclaimedBytes)) {
      --frames;
      bytes -= FIncoming[i].payload.size();
      continue;
    }
    kept.push_back(std::move(FIncoming[i]));
  }
  FIncoming = std::move(kept);
}

// The count and total payload bytes of the frames nobody has taken yet.
std::pair<size_t, size_t> TWebSocketProcess::Unclaimed() const {
  std::lock_guard lock(FListLock);
  size_t bytes = 0;
  for (const auto& f : FIncoming) bytes += f.payload.size();
  return {FIncoming.size(), bytes};
}

// Payloads starting with 'r' are requests from the peer; everything else, answers included, goes
// to FIncoming for the waiting callers.
void TWebSocketProcess::HandleData(TWebSocketFrame& frame, int batchIndex, int batchCount) {
  if (frame.payload.empty() || frame.payload[0] != 'r') return PushIncoming(std::move(frame));
  // A connection being closed hands no more requests to its owner, which may be gone.
  if (FStop) return;
  TRestRequest request;
  std::string head;
  if (!TWebSocketProtocolBinary::FrameToRequest(frame, request, head))
    return SetLastError("EWebSockets [TWebSocketProtocolBinary.ProcessOne: invalid frame]");
  if (!FOnRequest)
    return SetLastError("EWebSockets [TWebSocketProtocolBinary.ProcessOne: onRequest=nil]");
  // In a batch of several requests, the first part gets the header "Sec-WebSocket-Frame: [0]" and
  // the last gets "[1]"; the parts in between get none.
  if (batchCount > 1 && (batchIndex == 0 || batchIndex == batchCount - 1)) {
    if (!request.headers.empty()) request.headers += "\r\n";
    request.headers += batchIndex == 0 ? "Sec-WebSocket-Frame: [0]" : "Sec-WebSocket-Frame: [1]";
  }
  TRestAnswer answer;
  // An exception from the handler is stored as the last error, and no answer is sent.
  try {
    answer = FOnRequest(request);
  } catch (const std::exception& e) {
    return SetLastError(fmt::format("{} [{}]", ExceptionClassName(e), e.what()));
  }
  // No answer is sent when the peer asked for none or when the handler returned the content type
  // "!NORESPONSE".
  if (request.noAnswer || answer.contentType == "!NORESPONSE") return;
  if (!SendFrame(TWebSocketProtocolBinary::AnswerToFrame(head, answer.status, answer.headers,
                                                         answer.contentType, answer.content)))
    SetLastError("TWebSocketProtocolBinary.SendFrame error");
}

void TWebSocketProcess::HandleFrame(TWebSocketFrame& frame) {
  switch (frame.opcode) {
    case Op::focText:
    case Op::focBinary: {
      if (FSettings.LogDetails &
          (frame.opcode == Op::focText ? logTextFrameContent : logBinaryFrameContent))
        Log(fmt::format("{} received {}", ClassName(), frame.payload.substr(0, 1024)));
      // A batch frame is split and each part handled in order. Returning false stops the walk once
      // the connection is stopping.
      const auto batch = TWebSocketProtocolBinary::ReadBatch(
          frame, [this](TWebSocketFrame& part, size_t index, size_t count) {
            HandleData(part, static_cast<int>(index), static_cast<int>(count));
            return !FStop;
          });
      if (batch == TWebSocketProtocolBinary::TBatchRead::NotBatch) return HandleData(frame, 0, 1);
      if (batch == TWebSocketProtocolBinary::TBatchRead::Refused)
        Log(fmt::format("{} refused a batch of {} bytes", ClassName(), frame.payload.size()));
      return;
    }
    case Op::focConnectionClose:
      FCloseReceived = true;
      // A close received while running is echoed once, unless ours went out already. The state
      // then leaves wpsRun in any case, which ends Loop.
      if (FState == TWebSocketProcessState::wpsRun && !FCloseSent) {
        FState = TWebSocketProcessState::wpsClose;
        SendFrame(frame);
      }
      FState = TWebSocketProcessState::wpsClose;
      return;
    case Op::focPing:
      if (FSettings.LogDetails & logHeartbeat) Log(fmt::format("{} ping received", ClassName()));
      // The ping's payload goes back in the pong.
      frame.opcode = Op::focPong;
      SendFrame(std::move(frame));
      return;
    case Op::focPong:
      if (FSettings.LogDetails & logHeartbeat) Log(fmt::format("{} pong received", ClassName()));
      return;
    default:
      return;
  }
}

void TWebSocketProcess::Loop() {
  // The owner's connect handler runs before the state becomes wpsRun, and so before Start returns.
  CallOwner(FSettings.OnClientConnected);
  FLastActivity = Clock::now();
  FState = TWebSocketProcessState::wpsRun;
  {
    std::lock_guard lock(FListLock);
    FThreadState = TWebSocketProcessClientThreadState::sRun;
    FListChanged.notify_all();
  }
  // One 64 KB receive buffer, reused for every read.
  std::string buf(65536, '\0');
  try {
    while (!FStop && FState == TWebSocketProcessState::wpsRun) {
      // Frames already buffered (from the upgrade or the last read) first.
      TWebSocketFrame frame;
      std::string error;
      auto st = FReader.Next(frame, error);
      if (st == TWebSocketFrameReader::TStatus::Error) {
        Log(fmt::format("GetFrame error {} on {}", error, FProtocol->RemoteAddress()));
        break;
      }
      if (st == TWebSocketFrameReader::TStatus::Frame) {
        FLastActivity = Clock::now();
        if (!frame.payload.empty()) {
          const std::size_t received = frame.payload.size();
          FProtocol->AfterGetFrame(frame);
          // The protocol empties a frame it cannot unpack; say so, or it would vanish unseen.
          if (frame.payload.empty())
            Log(
                fmt::format("{} dropped a frame of {} bytes: its envelope failed its checks or "
                            "announced more than {} MB",
                            ClassName(), received, kMaxFramePayload >> 20));
        }
        HandleFrame(frame);
        continue;
      }
      bool queued;
      {
        std::lock_guard lock(FListLock);
        queued = !FOutgoing.empty();
      }
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                        FLastActivity.load());
      // Queued frames wait until the link has been quiet for SendDelay ms, so sends made close
      // together go out as one batch.
      if (queued && idle.count() >= FSettings.SendDelay) {
        if (!SendQueued()) break;
        continue;
      }
      const int heartbeat = FSettings.HeartbeatDelay;
      // A heartbeat goes out only when nothing is queued, since the queued send will itself count
      // as activity.
      if (!queued && heartbeat > 0 && idle.count() > heartbeat) {
        if (!SendHeartbeat()) break;
        continue;
      }
      // With frames queued, the poll waits until SendDelay is reached, at least 1 ms; otherwise it
      // waits LoopDelay, shortened to end just after the heartbeat is due. For example,
      // HeartbeatDelay 20000, idle 19500 and LoopDelay 1000 give 501 ms.
      int wait = queued ? std::max<int>(1, FSettings.SendDelay - static_cast<int>(idle.count()))
                        : FSettings.LoopDelay;
      if (!queued && heartbeat > 0)
        wait = std::clamp(heartbeat + 1 - static_cast<int>(idle.count()), 1, wait);
      pollfd fds[2] = {{FSocket.Fd(), POLLIN, 0}, {FWakeFd, POLLIN, 0}};
      // A failed or interrupted poll simply runs the loop again.
      if (::poll(fds, 2, wait) < 0) continue;
      // Draining the eventfd lets the next poll block again.
      if (fds[1].revents) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(FWakeFd, &n, sizeof n);
      }
      if (fds[0].revents) {
        long n = FSocket.RecvSome(buf.data(), buf.size(), 0);
        // Zero is an orderly end of the stream and -1 is a failure; the reader tells whether a
        // frame was left cut short.
        if (n == 0 || n == -1) {
          std::string cut = FReader.TruncationError();
          Log(fmt::format("GetFrame error {} on {}", cut.empty() ? "connection closed" : cut,
                          FProtocol->RemoteAddress()));
          break;
        }
        if (n > 0) FReader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
    }
  } catch (const std::exception& e) {
    Log(fmt::format("{} loop ended: {}", ClassName(), e.what()));
  }
  // Read before the handlers run; the thread state then reports whether the peer ended the link
  // with a close frame.
  bool closedByFrame = FCloseReceived;
  // A wpsDestroy state set by the destructor is kept.
  if (FState != TWebSocketProcessState::wpsDestroy) FState = TWebSocketProcessState::wpsClose;
  CallOwner(FSettings.OnClientDisconnected);
  CallOwner(FOnClosed);
  // FThreadState is set last and under FListLock, so Shutdown, which waits for sFinished or
  // sClosed, sees it only after the handlers have returned.
  std::lock_guard lock(FListLock);
  FThreadState = closedByFrame ? TWebSocketProcessClientThreadState::sClosed
                               : TWebSocketProcessClientThreadState::sFinished;
  FListChanged.notify_all();
}

bool TWebSocketProcess::SendHeartbeat() {
  TWebSocketFrame ping;
  ping.opcode = Op::focPing;
  if (SendFrame(std::move(ping))) return true;
  // A link whose pings keep failing is closed; until then each failure counts and the next
  // ping waits for another idle delay.
  const int limit = FSettings.DisconnectAfterInvalidHeartbeatCount;
  // A limit of 0 never ends the link for failed pings. After the first failure FCloseSent blocks
  // every later send, so each following ping fails at once and raises the count.
  if (limit != 0 && FInvalidPingCount >= limit) return false;
  ++FInvalidPingCount;
  FCloseSent = true;
  FLastActivity = Clock::now();
  return true;
}

// Throws EWebSockets when poll fails or reports an error or an invalid descriptor; otherwise
// returns true when data is readable within timeoutMs.
bool TWebSocketProcess::SockInPending(int timeoutMs, const std::string& server,
                                      const std::string& port) const {
  pollfd fd{FSocket.Fd(), POLLIN, 0};
  const int n = ::poll(&fd, 1, timeoutMs);
  if (n < 0 || (fd.revents & (POLLERR | POLLNVAL)))
    throw EWebSockets(fmt::format("SockInPending() Error {} on {}:{} - from {}",
                                  n < 0 ? errno : static_cast<int>(fd.revents), server, port,
                                  FProtocol->RemoteAddress()));
  return n > 0;
}

// Callers hold FListLock. The scan runs from newest to oldest, drops expired frames on the way,
// and removes the first frame `take` accepts, so of several matching frames the newest is taken.
bool TWebSocketProcess::PopIncoming(const std::function<bool(TWebSocketFrame&)>& take) {
  int64_t now = NowSec();
  for (auto it = FIncoming.end(); it != FIncoming.begin();) {
    --it;
    if (it->tix < now) {
      it = FIncoming.erase(it);
      continue;
    }
    if (take(*it)) {
      FIncoming.erase(it);
      return true;
    }
  }
  return false;
}

// Returns false, with no frame, once the process is closing or `ms` has passed; each push or each
// 100 ms slice wakes the wait.
bool TWebSocketProcess::WaitFrame(const std::function<bool(const TWebSocketFrame&)>& match, int ms,
                                  TWebSocketFrame& frame) {
  TLinkDeadline deadline(ms);
  std::unique_lock lock(FListLock);
  for (;;) {
    if (PopIncoming([&](TWebSocketFrame& f) {
          if (!match(f)) return false;
          frame = std::move(f);
          return true;
        }))
      return true;
    if (Closing() || deadline.Expired()) return false;
    FListChanged.wait_for(lock, deadline.Slice(kWaitSliceMs));
  }
}

// Returns the status also stored in `answer`: 200 for sends that expect no answer, the answer's
// own status, 404 on closing or timeout, and 501 when earlier late answers never arrived. A failed
// send returns the status of the freshly reset answer.
int TWebSocketProcess::NotifyCallback(const TRestRequest& request,
                                      TWebSocketProcessNotifyCallback mode, TRestAnswer& answer) {
  answer = TRestAnswer();
  TRestRequest sent = request;
  sent.noAnswer = mode != TWebSocketProcessNotifyCallback::wscBlockWithAnswer;
  std::string answerHead;
  TWebSocketFrame frame = FProtocol->RequestToFrame(sent, answerHead);
  if (FSettings.LogDetails & logBinaryFrameContent)
    Log(fmt::format("{} NotifyCallback({}) {}", ClassName(), NotifyCallbackName(mode),
                    request.url));
  if (mode == TWebSocketProcessNotifyCallback::wscNonBlockWithoutAnswer) {
    SendFrameAsync(std::move(frame));
    return answer.status = 200;
  }
  // 0 selects 30000 ms, and values below 2000 are raised to 2000: 500 becomes 2000, while 5000
  // stays.
  int answerTimeout = FSettings.CallbackAnswerTimeOutMS == 0 ? 30000
                      : FSettings.CallbackAnswerTimeOutMS < 2000
                          ? 2000
                          : FSettings.CallbackAnswerTimeOutMS;
  // Late answers of earlier calls and this call's answer share one deadline.
  TLinkDeadline deadline(kAnswersToIgnoreWaitMs + answerTimeout);
  // Waits until the late answers that earlier timed-out calls still owe have arrived and been
  // dropped by PushIncoming, so none of them is taken for this call's answer.
  if (mode == TWebSocketProcessNotifyCallback::wscBlockWithAnswer) {
    TLinkDeadline lateDeadline(kAnswersToIgnoreWaitMs);
    std::unique_lock lock(FListLock);
    while (FAnswersToIgnore > 0) {
      if (Closing()) return answer.status = 404;
      if (lateDeadline.Expired() || deadline.Expired()) {
        Log("NotifyCallback AnswerToIgnore TIMEOUT -> abort connection");
        return answer.status = 501;
      }
      FListChanged.wait_for(lock, lateDeadline.Slice(kWaitSliceMs));
    }
  }
  // From before the send to the end of the wait, the answer's head marks the frame that is this
  // call's: the caps on unclaimed frames leave it alone.
  struct TAwaiting {
    TWebSocketProcess& process;
    std::multiset<std::string>::iterator head;
    TAwaiting(TWebSocketProcess& p, const std::string& h) : process(p) {
      const std::lock_guard lock(process.FListLock);
      head = process.FAwaitedHeads.insert(h);
    }
    // Removing the head re-runs TrimUnclaimed, so a frame kept only for this call falls under the
    // caps again.
    ~TAwaiting() {
      const std::lock_guard lock(process.FListLock);
      process.FAwaitedHeads.erase(head);
      process.TrimUnclaimed();
    }
  };
  std::optional<TAwaiting> awaiting;
  if (mode == TWebSocketProcessNotifyCallback::wscBlockWithAnswer)
    awaiting.emplace(*this, answerHead);
  // On a failed send, the TAwaiting destructor still removes the head on return.
  if (!SendFrame(std::move(frame))) return answer.status;
  if (mode == TWebSocketProcessNotifyCallback::wscBlockWithoutAnswer) return answer.status = 200;
  deadline.Alive();
  // The answer also gets its own answerTimeout, counted from after the send.
  auto answerEnd = Clock::now() + std::chrono::milliseconds(answerTimeout);
  std::unique_lock lock(FListLock);
  for (;;) {
    if (PopIncoming([&](TWebSocketFrame& f) {
          return TWebSocketProtocolBinary::FrameToAnswer(f, answerHead, answer);
        }))
      return answer.status;
    answer.status = 404;
    if (Closing()) return answer.status;
    if (deadline.Expired() || Clock::now() >= answerEnd) {
      Log(fmt::format("NotifyCallback TIMEOUT {}", answerHead));
      // A timed-out call counts one late answer to discard only when its head is exactly "answer";
      // PushIncoming then drops the next frame that starts with those six letters.
      if (answerHead == "answer") ++FAnswersToIgnore;
      return answer.status;
    }
    // Sleeps until the next push, the next 100 ms slice, or just past answerEnd, whichever comes
    // first.
    FListChanged.wait_for(
        lock,
        std::min(deadline.Slice(kWaitSliceMs),
                 std::chrono::duration_cast<std::chrono::milliseconds>(answerEnd - Clock::now()) +
                     std::chrono::milliseconds(1)));
  }
}

void TWebSocketProcess::Shutdown() {
  // Read without the send lock, which a writer held up by the peer may keep; the close frame's
  // own send tells whether one went already.
  const bool sendClose = !FCloseSent;
  // FStop ends Loop and stops HandleData from passing on requests; Wake breaks Loop out of its
  // poll.
  FStop = true;
  Wake();
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) {
    // A reader held up in a request of the peer is not waited for beyond 7000 ms; it holds the
    // process until it ends.
    std::unique_lock lock(FListLock);
    const bool ended =
        FListChanged.wait_for(lock, std::chrono::milliseconds(kStopReaderWaitMs), [this] {
          return FThreadState == TWebSocketProcessClientThreadState::sFinished ||
                 FThreadState == TWebSocketProcessClientThreadState::sClosed;
        });
    lock.unlock();
    if (ended) {
      FThread.join();
    } else {
      Log(fmt::format("{} reader still busy after {} ms", ClassName(), kStopReaderWaitMs));
      {
        const std::lock_guard owner(FOwnerLock);
        FAbandoned = true;
      }
      FThread.detach();
    }
  }
  // Frames queued before the close are sent first, since nothing can go out after it.
  if (sendClose && FSocket.IsOpen()) {
    SendQueued();
    if (FState != TWebSocketProcessState::wpsDestroy) FState = TWebSocketProcessState::wpsClose;
    TWebSocketFrame close;
    close.opcode = Op::focConnectionClose;
    // When the peer has not sent its close first, the socket is read here, 50 ms at a time, for up
    // to 1000 ms. Any complete frame or reader error counts as the reply.
    if (SendFrame(close) && !FCloseReceived) {
      // One frame from the peer, normally its close.
      auto end = Clock::now() + std::chrono::milliseconds(1000);
      char buf[4096];
      TWebSocketFrame reply;
      std::string error;
      bool got = false;
      while (!got && Clock::now() < end) {
        long n = FSocket.RecvSome(buf, sizeof buf, 50);
        if (n == 0 || n == -1) break;
        if (n > 0) FReader.Feed(std::string_view(buf, static_cast<size_t>(n)));
        got = FReader.Next(reply, error) != TWebSocketFrameReader::TStatus::NeedMore;
      }
      if (!got) Log(fmt::format("Destroy: no focConnectionClose ACK {}", ClassName()));
    }
  }
  if (FState != TWebSocketProcessState::wpsDestroy) FState = TWebSocketProcessState::wpsClose;
  // Wakes every caller waiting in WaitFrame or NotifyCallback, so each sees Closing and returns.
  std::lock_guard lock(FListLock);
  FListChanged.notify_all();
}

}  // namespace kestrune
