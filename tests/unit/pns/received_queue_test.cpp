// The queue of received messages: its caps, who holds what, and each user's oldest queued date
// as messages come and go.
#include "pns/received_queue.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include "pns/rest_client.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes its allocator hands out (GCC ships no header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kestrune {
namespace {

using TUser = TReceivedMsgQueue::TUser;

std::unique_ptr<TAgentWebSocketMsg> Msg(const char* id, double eds, const std::vector<TUser>& to) {
  auto m = std::make_unique<TAgentWebSocketMsg>();
  m->MsgId = id;
  m->SenderVUserType = "HO";
  m->SenderVUserid = "1";
  m->EDS_ = TDateTime(eds);
  for (const auto& [type, userId] : to) {
    TWebSocketMSGTO& row = m->MsgTo.emplace_back();
    row.VUserType = type;
    row.VUserId = userId;
  }
  return m;
}

std::vector<std::string> Ids(const std::vector<TReceivedMsgQueue::THandle>& held) {
  std::vector<std::string> ids;
  for (const auto& h : held) ids.push_back(h.Msg().MsgId);
  return ids;
}

double OldestOf(const TReceivedMsgQueue& queue, const TUser& user) {
  const auto oldest = queue.Oldest(user);
  return oldest ? oldest->Value : -1;
}

TEST(ReceivedQueueTest, HoldersAndOldestDatesAsTheQueueChanges) {
  const TUser store{"STORE", "0203"}, emp{"EMP", "42"}, ho{"HO", "1"};
  TReceivedMsgQueue queue(3, 1u << 20);
  auto a = Msg("A", 5, {store}), b = Msg("B", 3, {store, emp}), c = Msg("C", 4, {emp, emp});
  ASSERT_TRUE(queue.Push(a) && queue.Push(b) && queue.Push(c));
  // Past the count the message is refused and stays with the caller.
  auto refused = Msg("D", 1, {store});
  EXPECT_FALSE(queue.Push(refused));
  ASSERT_TRUE(refused);
  EXPECT_EQ(queue.Count(), 3u);
  EXPECT_EQ(OldestOf(queue, store), 3);
  EXPECT_EQ(OldestOf(queue, emp), 3);
  EXPECT_EQ(OldestOf(queue, ho), 3);

  // One consumer holds all; another finds nothing until the first gives them back.
  int first = 0, second = 0;
  const auto held = queue.Claim(&first);
  EXPECT_EQ(Ids(held), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(queue.Claim(&second).empty());
  const auto taken = queue.Take(held[1]);
  EXPECT_EQ(taken->MsgId, "B");
  EXPECT_EQ(OldestOf(queue, store), 5);
  EXPECT_EQ(OldestOf(queue, emp), 4);
  queue.Release(&first);
  const auto again = queue.Claim(&second);
  EXPECT_EQ(Ids(again), (std::vector<std::string>{"A", "C"}));
  // A user named twice in one message leaves with it.
  queue.Take(again[1]);
  EXPECT_EQ(OldestOf(queue, emp), -1);
  queue.Take(again[0]);
  EXPECT_EQ(OldestOf(queue, ho), -1);
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_TRUE(queue.Push(refused));
}

// A consumer takes messages in order while their rows stay within its bound, the first whatever
// its rows; the next finds the rest where the first stopped.
TEST(ReceivedQueueTest, AClaimStopsAtItsRows) {
  const TUser store{"STORE", "0203"};
  TReceivedMsgQueue queue(10, 1u << 20);
  auto a = Msg("A", 1, {store}), b = Msg("B", 2, {store, store}), c = Msg("C", 3, {store, store}),
       d = Msg("D", 4, std::vector<TUser>(5, store));
  ASSERT_TRUE(queue.Push(a) && queue.Push(b) && queue.Push(c) && queue.Push(d));
  int first = 0, second = 0, third = 0;
  EXPECT_EQ(Ids(queue.Claim(&first, 3)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Ids(queue.Claim(&second, 3)), std::vector<std::string>{"C"});
  EXPECT_EQ(Ids(queue.Claim(&third, 3)), std::vector<std::string>{"D"});
}

// What the heap holds now, by the allocator's own count.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The bytes the queue counts cover what its entries hold on the heap: the messages with their
// request ids, the entries and the per-user date index (two users new with each message, two
// met before).
TEST(ReceivedQueueTest, TheByteCountCoversWhatTheEntriesHold) {
  TReceivedMsgQueue queue(100000, SIZE_MAX);
  const size_t before = HeapInUse();
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    auto m = Msg(("M" + n).c_str(), i,
                 {{"EMPLOYEE", "E" + n}, {"STORE", "0203"}, {"CUSTOMERGROUP", "G" + n}});
    m->requestid.assign(kMaxCallbackRequestIdBytes, 'r');
    ASSERT_TRUE(queue.Push(m));
  }
  const size_t held = HeapInUse() - before;
  EXPECT_GE(queue.Bytes(), held);
  EXPECT_LE(queue.Bytes(), 2 * held);
}

TEST(ReceivedQueueTest, SizeCap) {
  const size_t small = TReceivedMsgQueue::Footprint(*Msg("S", 1, {}));
  auto big = Msg("B", 1, {});
  big->MsgBody.assign(1000, 'b');
  EXPECT_EQ(TReceivedMsgQueue::Footprint(*big), small + 1000);
  TReceivedMsgQueue queue(100, 2 * small + 999);
  auto first = Msg("S1", 1, {});
  ASSERT_TRUE(queue.Push(first));
  EXPECT_FALSE(queue.Push(big));
  auto second = Msg("S2", 1, {});
  EXPECT_TRUE(queue.Push(second));
  EXPECT_EQ(queue.Bytes(), 2 * small + 2);
}

}  // namespace
}  // namespace kestrune
