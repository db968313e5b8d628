/*
 * Exercises the thread-safe lock and containers. TQFCriticalSection is one lock for both reading
 * and writing: its holder may enter it again, and the lock is skipped when Begin/End get false.
 * The RAII guards, TThreadStringList and TThreadDict are checked for order, duplicates, exceptions
 * and concurrent use. A contender counts as blocked when it is still running 100 ms after
 * std::async starts it. Once the lock is released it must finish within 2 s.
 */
#include "common/sync_objects.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {
// True when `f` has not finished 100 ms after being started on another thread.
bool blocksWhileHeld(const std::function<void()>& f, std::future<void>& done) {
  // The future goes into the caller's done because the destructor of a std::async future waits for
  // the task; dropping it here would block until f finished.
  done = std::async(std::launch::async, f);
  // A timeout only shows f was still waiting after 100 ms; the caller then checks that it ends
  // once the lock is freed.
  return done.wait_for(100ms) == std::future_status::timeout;
}
}  // namespace

TEST(TQFCriticalSection, ReadersExcludeEachOther) {
  TQFCriticalSection cs;
  cs.BeginRead(true);
  std::future<void> other;
  EXPECT_TRUE(blocksWhileHeld(
      [&] {
        // This must block: a second reader on another thread waits for the first, unlike a shared
        // read lock.
        cs.BeginRead(true);
        cs.EndRead(true);
      },
      other));
  cs.EndRead(true);
  // Ending the first read must let the waiting reader in within 2 seconds.
  EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
}

TEST(TQFCriticalSection, ReadAndWriteShareOneLock) {
  TQFCriticalSection cs;
  cs.BeginWrite(true);
  std::future<void> other;
  EXPECT_TRUE(blocksWhileHeld(
      [&] {
        // A reader on another thread waits behind a writer, since both take the same lock.
        cs.BeginRead(true);
        cs.EndRead(true);
      },
      other));
  cs.EndWrite(true);
  EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
}

TEST(TQFCriticalSection, SameThreadMayEnterAgain) {
  TQFCriticalSection cs;
  cs.BeginWrite(true);
  // Nested Begin calls by the holding thread do not deadlock; each one here is matched by an End
  // in reverse order.
  cs.BeginRead(true);
  cs.BeginWrite(true);
  cs.EndWrite(true);
  cs.EndRead(true);
  cs.EndWrite(true);
  // Fully released: another thread gets in at once.
  auto other = std::async(std::launch::async, [&] {
    cs.BeginRead(true);
    cs.EndRead(true);
  });
  EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
}

TEST(TQFCriticalSection, SkipFlagNeverBlocks) {
  TQFCriticalSection cs;
  cs.BeginWrite(true);
  auto other = std::async(std::launch::async, [&] {
    // With false, Begin and End return without waiting even while the main thread holds the write
    // lock.
    cs.BeginRead(false);
    cs.EndRead(false);
    cs.BeginWrite(false);
    cs.EndWrite(false);
  });
  EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
  // The write is released only after the check, so the other thread getting through shows the flag
  // skipped the lock.
  cs.EndWrite(true);
}

TEST(TQFCriticalSection, GuardsMutualExclusionUnderLoad) {
  auto sync = std::make_shared<TQFCriticalSection>();
  long counter = 0;  // deliberately unsynchronised apart from the lock under test
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // Write then read on the same thread nest one lock; a lost increment among the 8 × 20000
        // would show exclusion failing.
        TSyncWriteGuard outer(*sync);
        TSyncReadGuard inner(*sync);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 20000);
}

TEST(TThreadStringList, DuplicatesAreKept) {
  TThreadStringList list;
  // Add returns the new item's index, 0 then 1, and an equal string is kept as a second item.
  EXPECT_EQ(list.Add("a"), 0);
  EXPECT_EQ(list.Add("a"), 1);
  EXPECT_EQ(list.Count(), 2);
  // GetText ends every item with a line feed, the last one included.
  EXPECT_EQ(list.GetText(), "a\na\n");
}

TEST(TThreadStringList, NamesAndIndexes) {
  TThreadStringList list;
  list.AddStrings({"FTP_HOST=x", "ftp_user=y", "plain"});
  // IndexOfName compares the part before '=' without regard to case and needs the whole name:
  // "FTP" does not match FTP_HOST.
  EXPECT_EQ(list.IndexOfName("FTP_USER"), 1);
  EXPECT_EQ(list.IndexOfName("FTP"), -1);
  EXPECT_EQ(list.IndexOf("plain"), 2);
  // Trace: the swap gives plain, ftp_user=y, FTP_HOST=x; inserting at 3 appends end; deleting 0
  // leaves the text checked below.
  list.Exchange(0, 2);
  EXPECT_EQ(list.Get(0), "plain");
  list.Insert(3, "end");
  list.Delete(0);
  EXPECT_EQ(list.GetText(), "ftp_user=y\nFTP_HOST=x\nend\n");
  // An index past the end throws std::out_of_range.
  EXPECT_THROW(list.Delete(5), std::out_of_range);
}

TEST(TThreadStringList, ConcurrentWritersAndOneDrainer) {
  TThreadStringList list;
  constexpr int kThreads = 6, kLines = 5000;
  std::atomic<bool> writing{true};
  std::vector<std::string> drained;
  std::thread drainer([&] {
    // Writing turns false only after every writer has joined, so draining until Count is 0
    // collects every line.
    while (writing || list.Count() > 0) {
      // TakeAll removes and returns every item in one call, so no line is drained twice.
      auto batch = list.TakeAll();
      drained.insert(drained.end(), batch.begin(), batch.end());
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) list.Add(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& w : writers) w.join();
  writing = false;
  drainer.join();
  // 6 writers × 5000 lines = 30000; a lost or doubled line changes the count.
  ASSERT_EQ(drained.size(), size_t{kThreads * kLines});
  // Each writer's lines arrive in the order it wrote them.
  std::vector<int> next(kThreads, 0);
  for (const auto& s : drained) {
    int t = std::stoi(s.substr(0, s.find(':')));
    // next[t] holds the number writer t's next line must carry, so a line out of order fails.
    EXPECT_EQ(std::stoi(s.substr(s.find(':') + 1)), next[t]++);
  }
}

TEST(TThreadDict, AddRejectsPresentKeyAndAddOrSetReplaces) {
  TThreadDict<int, std::string> dict;
  dict.Add(7, "a");
  // Add on a present key throws std::invalid_argument, while AddOrSetValue replaces the value.
  EXPECT_THROW(dict.Add(7, "b"), std::invalid_argument);
  dict.AddOrSetValue(7, "c");
  std::string v;
  ASSERT_TRUE(dict.TryGetValue(7, v));
  EXPECT_EQ(v, "c");
  // ExtractPair removes the entry and returns it; a second call on the gone key gives an empty
  // optional.
  auto pair = dict.ExtractPair(7);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->second, "c");
  EXPECT_FALSE(dict.ContainsKey(7));
  EXPECT_FALSE(dict.ExtractPair(7).has_value());
}

TEST(TThreadDict, IterationAndStopFlag) {
  TThreadDict<int, int> dict;
  int calls = 0;
  // An empty dictionary never calls the procedure.
  dict.IterateValues(false, [&](int&, bool&) { ++calls; });
  EXPECT_EQ(calls, 0);
  for (int i = 0; i < 5; ++i) dict.Add(i, i * 10);
  // Setting stop ends the iteration after the first call, so calls goes from 0 to 1.
  dict.IterateValues(true, [&](int&, bool& stop) {
    ++calls;
    stop = true;
  });
  EXPECT_EQ(calls, 1);
  int sum = 0;
  dict.IteratePairs(false, [&](const int& k, int& v, bool&) {
    sum += k + v;
    EXPECT_TRUE(dict.ContainsKey(k));  // re-entry on the same thread
  });
  // Keys 0..4 sum to 10 and values 0..40 sum to 100, giving 110.
  EXPECT_EQ(sum, 110);
}

TEST(TThreadDict, LockIsReleasedWhenProcedureThrows) {
  TThreadDict<int, int> dict;
  dict.Add(1, 1);
  EXPECT_THROW(dict.IterateValues(false, [](int&, bool&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  // Count returns on another thread, so the lock taken for the iteration was released when the
  // procedure threw.
  auto other = std::async(std::launch::async, [&] { return dict.Count(); });
  ASSERT_EQ(other.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(other.get(), 1u);
}

TEST(TThreadDict, ConcurrentUse) {
  TThreadDict<int, int> dict;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // With i below 2000, keys from different threads never collide, so Add never throws for a
        // duplicate.
        int key = t * 10000 + i;
        dict.Add(key, i);
        int v = -1;
        ASSERT_TRUE(dict.TryGetValue(key, v));
        ASSERT_EQ(v, i);
        // Odd i are removed, leaving 1000 keys per thread and 8000 in all.
        if (i % 2) dict.Remove(key);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(dict.Count(), 8u * 1000u);
}
