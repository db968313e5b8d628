// How long each received message has failed to be stored for a cause of the station (neither a
// passing failure nor its content), so that one failing for a day is passed, also when the agent
// was restarted or the station switched off in between.
//
// The failing time is counted on the steady clock from each failure to the next, each gap at most
// kGapCountedAtMost, and never begins afresh: a time the agent was off, a suspend, an outage of
// the link or a step of the wall clock adds at most that gap, and an outage every night does not
// keep a message that fails at every run from being passed. The wall clock only ages a record out.
//
// File: one line per message, "<last> <failing> <M|S> <id>": its last failure in whole seconds
// since 1970 on the wall clock, its failing time in whole seconds, "M" for a whole message and
// "S" for a status update (which carries its message's id), the id in Base64. It is written
// through a synced temporary file renamed into place; at most kMaxEntries lines of at most
// kMaxLineBytes are read, and a line that cannot be read (one of an earlier form too) is left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kestrune {

class TStoreFailures {
 public:
  /// A message: its id and whether it is a status update alone.
  using TKey = std::pair<std::string, bool>;
  /// The messages remembered at most: past them the one that failed longest ago goes.
  static constexpr std::size_t kMaxEntries = 10000;
  /// A line's bytes at most: two times, a kind and the Base64 of an id, whose column holds 10
  /// characters (40 bytes), with room to spare.
  static constexpr std::size_t kMaxLineBytes = 128;
  /// The most a gap between two failures adds: while a message fails the reconnects that ask for
  /// it again come at most 30 minutes apart. A day of failing time so takes 25 failures at least.
  static constexpr std::chrono::minutes kGapCountedAtMost{60};
  /// A record whose last failure is older than this on the wall clock is dropped: while the agent
  /// runs a failing message comes again within the hour, so only a station off that long (a long
  /// holiday) leaves one.
  static constexpr std::chrono::days kDropAfter{7};

  explicit TStoreFailures(std::filesystem::path path) : FPath(std::move(path)) {}

  /// Notes a failure of the message now and answers its failing time: the gaps between its
  /// failures, each counted up to kGapCountedAtMost; its first failure in this run adds nothing.
  std::chrono::steady_clock::duration Failed(const TKey& key);
  /// Forgets the message: stored, or passed.
  void Forget(const TKey& key);
  /// Drops what is older than kDropAfter and writes the file when anything changed since it was
  /// read. Raises std::system_error when it cannot be written.
  void Save();

 private:
  struct TRecord {
    std::chrono::steady_clock::duration failing{};
    /// Its latest failure on the wall clock, to age it out: a failure while the clock is behind
    /// leaves a later time as it is.
    std::chrono::system_clock::time_point last;
    /// Its last failure in this run on the steady clock, from which the next gap counts.
    std::optional<std::chrono::steady_clock::time_point> steadyLast;
  };
  /// Reads the file once.
  void Load();
  /// Drops the records older than kDropAfter; a last failure in the future (the clock set back)
  /// is young, and so is one in this run within kDropAfter on the steady clock (made before the
  /// clock was set). Answers whether any was dropped.
  bool DropOld(std::chrono::system_clock::time_point now);

  const std::filesystem::path FPath;
  std::mutex FLock;
  bool FLoaded = false, FChanged = false;
  std::map<TKey, TRecord> FRecords;
};

}  // namespace kestrune
