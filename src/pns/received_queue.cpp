#include "pns/received_queue.hpp"

namespace kestrune {

uint64_t TReceivedMsgQueue::NewGeneration() {
  const std::lock_guard lock(FLock);
  return ++FGeneration;
}

bool TReceivedMsgQueue::Push(std::unique_ptr<TAgentWebSocketMsg>& msg) {
  const size_t bytes = Footprint(*msg);
  const std::lock_guard lock(FLock);
  if (FEntries.size() >= FMaxCount || bytes > FMaxBytes - std::min(FBytes, FMaxBytes)) return false;
  for (auto& user : Users(*msg)) FDates[std::move(user)].insert(msg->EDS_);
  FBytes += bytes;
  FEntries.push_back({std::move(msg), nullptr, bytes, FGeneration});
  return true;
}

std::vector<TReceivedMsgQueue::THandle> TReceivedMsgQueue::Claim(const void* holder, size_t maxRows,
                                                                 bool firstOfMoreRows) {
  std::vector<THandle> held;
  size_t rows = 0;
  const std::lock_guard lock(FLock);
  for (auto it = FEntries.begin(); it != FEntries.end(); ++it) {
    if (it->holder) continue;
    rows += Rows(*it->msg);
    if (rows > maxRows && (!held.empty() || !firstOfMoreRows)) break;
    it->holder = holder;
    held.push_back(THandle(it));
  }
  return held;
}

void TReceivedMsgQueue::Release(const void* holder) {
  const std::lock_guard lock(FLock);
  for (auto& entry : FEntries)
    if (entry.holder == holder) entry.holder = nullptr;
}

std::unique_ptr<TAgentWebSocketMsg> TReceivedMsgQueue::Take(THandle handle) {
  const std::lock_guard lock(FLock);
  auto msg = std::move(handle.FEntry->msg);
  for (const auto& user : Users(*msg)) {
    const auto dates = FDates.find(user);
    dates->second.erase(dates->second.find(msg->EDS_));
    if (dates->second.empty()) FDates.erase(dates);
  }
  FBytes -= handle.FEntry->bytes;
  FEntries.erase(handle.FEntry);
  return msg;
}

std::optional<TDateTime> TReceivedMsgQueue::Oldest(const TUser& user) const {
  const std::lock_guard lock(FLock);
  const auto dates = FDates.find(user);
  if (dates == FDates.end()) return std::nullopt;
  return *dates->second.begin();
}

size_t TReceivedMsgQueue::Count() const {
  const std::lock_guard lock(FLock);
  return FEntries.size();
}

size_t TReceivedMsgQueue::Bytes() const {
  const std::lock_guard lock(FLock);
  return FBytes;
}

bool TReceivedMsgQueue::AtMostHalfFull() const {
  const std::lock_guard lock(FLock);
  return FEntries.size() <= FMaxCount / 2 && FBytes <= FMaxBytes / 2;
}

size_t TReceivedMsgQueue::Rows(const TWebSocketMSG& msg) {
  return (msg.HasHeader() ? 1 + msg.MsgChannels.size() + msg.MsgLinks.size() : 0) +
         msg.MsgTo.size();
}

std::vector<TReceivedMsgQueue::TUser> TReceivedMsgQueue::Users(const TWebSocketMSG& msg) {
  std::vector<TUser> users;
  users.reserve(msg.MsgTo.size() + 1);
  users.emplace_back(msg.SenderVUserType, msg.SenderVUserid);
  for (const auto& to : msg.MsgTo) users.emplace_back(to.VUserType, to.VUserId);
  return users;
}

size_t TReceivedMsgQueue::Footprint(const TAgentWebSocketMsg& msg) {
  // A node of a list or tree: its links and colour beside the value.
  constexpr size_t kNodeLinks = 4 * sizeof(void*);
  // A user's date in the index, and the user's own entry there, counted as new each time.
  const auto indexed = [](const std::string& type, const std::string& id) {
    return 2 * kNodeLinks + sizeof(decltype(FDates)::value_type) + type.size() + id.size() +
           sizeof(TDateTime);
  };
  size_t bytes = kNodeLinks + sizeof(TEntry) + sizeof(TAgentWebSocketMsg) + msg.requestid.size() +
                 msg.MsgId.size() + msg.ParentMsgId.size() + msg.Subject.size() +
                 msg.Deleted.size() + msg.PriorityLevel.size() + msg.SenderName.size() +
                 msg.SenderVUserType.size() + msg.SenderVUserid.size() + msg.MsgBody.size() +
                 msg.OpType.size() + indexed(msg.SenderVUserType, msg.SenderVUserid);
  for (const auto& c : msg.MsgChannels) bytes += sizeof c + c.ChannelId.size() + c.OpType.size();
  for (const auto& l : msg.MsgLinks)
    bytes += sizeof l + l.EntityType.size() + l.EntityKeyName.size() + l.EntityKeyValue.size() +
             l.EntityName.size() + l.OpType.size();
  for (const auto& to : msg.MsgTo)
    bytes += sizeof to + to.VUserType.size() + to.VUserId.size() + to.OpType.size() +
             indexed(to.VUserType, to.VUserId);
  return bytes;
}

}  // namespace kestrune
