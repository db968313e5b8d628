// The received messages waiting to be stored, in the order they came: which consumer holds each
// one (a messages run, the shut-down), and per user the dates of the user's messages still
// queued, so that a pivot never passes one of them. Every operation costs its own message (and
// the logarithm of the queue's length), never a walk of the queue, except claiming and giving
// back, once per consumer: a long queue drains in linear time, and the reading thread that
// fills it never waits behind a walk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pns/ws_classes.hpp"

namespace kestrune {

class TReceivedMsgQueue {
  struct TEntry {
    std::unique_ptr<TAgentWebSocketMsg> msg;
    const void* holder = nullptr;
    size_t bytes = 0;
    uint64_t generation = 0;
  };

 public:
  /// A user of the link: user type and user id.
  using TUser = std::pair<std::string, std::string>;

  /// A held message; valid until its holder takes it out.
  class THandle {
   public:
    const TAgentWebSocketMsg& Msg() const { return *FEntry->msg; }
    /// The generation the message was pushed in.
    uint64_t Generation() const { return FEntry->generation; }

   private:
    friend class TReceivedMsgQueue;
    explicit THandle(std::list<TEntry>::iterator entry) : FEntry(entry) {}
    std::list<TEntry>::iterator FEntry;
  };

  /// The caps: a message that would pass either is refused.
  TReceivedMsgQueue(size_t maxCount, size_t maxBytes) : FMaxCount(maxCount), FMaxBytes(maxBytes) {}

  /// Messages pushed from now on belong to a new generation (a new link), whose number it
  /// answers: each message keeps the generation it came in.
  uint64_t NewGeneration();
  /// Appends the message unless the queue would then hold more than its caps; false then, and
  /// `msg` stays with the caller.
  bool Push(std::unique_ptr<TAgentWebSocketMsg>& msg);
  /// Holds for `holder` the messages nobody holds, in the order they came, as long as they make
  /// at most `maxRows` rows together; the first one whatever its rows when `firstOfMoreRows`.
  std::vector<THandle> Claim(const void* holder, size_t maxRows = SIZE_MAX,
                             bool firstOfMoreRows = true);
  /// Gives back the messages `holder` still holds.
  void Release(const void* holder);
  /// Takes a held message out of the queue.
  std::unique_ptr<TAgentWebSocketMsg> Take(THandle handle);
  /// The oldest EDS_ of the queued messages sent by or to `user`; none when there is none.
  std::optional<TDateTime> Oldest(const TUser& user) const;
  /// Queued messages, and what they take.
  size_t Count() const;
  size_t Bytes() const;
  /// True while the queue holds no more than half of either cap.
  bool AtMostHalfFull() const;

  /// The rows storing a message writes: its own and those of its channels and links (with a
  /// header), and those of its recipients.
  static size_t Rows(const TWebSocketMSG& msg);
  /// The sender and the recipients of a message, as often as they appear in it.
  static std::vector<TUser> Users(const TWebSocketMSG& msg);
  /// About what a queued message takes: its entry, request id, texts and rows, and a node of
  /// the per-user date index for each of its users.
  static size_t Footprint(const TAgentWebSocketMsg& msg);

 private:
  const size_t FMaxCount, FMaxBytes;
  mutable std::mutex FLock;
  std::list<TEntry> FEntries;
  size_t FBytes = 0;
  uint64_t FGeneration = 0;
  std::map<TUser, std::multiset<TDateTime>> FDates;
};

}  // namespace kestrune
