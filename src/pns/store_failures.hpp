// Since when each received message has failed to be stored for a cause of the station (neither
// a passing failure nor its content), so that one failing for a day is passed, also when the
// agent was restarted or the station switched off in between.
//
// File: one line per message, "<since> <M|S> <id>": since as whole seconds since 1970 on the wall
// clock, "M" for a whole message and "S" for a status update (which carries its message's id),
// the id in Base64. It is written through a synced temporary file renamed into place; at most
// kMaxEntries lines of at most kMaxLineBytes are read, and a line that cannot be read is left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kestrune {

class TStoreFailures {
 public:
  /// A message: its id and whether it is a status update alone.
  using TKey = std::pair<std::string, bool>;
  /// The messages remembered at most: past them the one that failed longest ago goes.
  static constexpr std::size_t kMaxEntries = 10000;
  /// A line's bytes at most: a time, a kind and the Base64 of an id, whose column holds 10
  /// characters (40 bytes), with room to spare.
  static constexpr std::size_t kMaxLineBytes = 128;
  /// A message that did not fail again for this long while the agent ran begins its day afresh:
  /// while it fails, the reconnects that ask for it again come at most 30 minutes apart.
  static constexpr std::chrono::minutes kForgetAfter{60};

  explicit TStoreFailures(std::filesystem::path path) : FPath(std::move(path)) {}

  /// Notes a failure of the message now and answers for how long it has failed: since its first
  /// failure (on the wall clock; one in the future, the clock set back, counts as now), or since
  /// now when it did not fail for kForgetAfter.
  std::chrono::system_clock::duration Failed(const TKey& key);
  /// Forgets the message: stored, or passed.
  void Forget(const TKey& key);
  /// Forgets what did not fail for kForgetAfter and writes the file when anything changed since
  /// it was read. Raises std::system_error when it cannot be written.
  void Save();

 private:
  struct TRecord {
    std::chrono::system_clock::time_point since;
    /// Its last failure on the steady clock: the time the agent was not running does not count.
    std::chrono::steady_clock::time_point last;
  };
  /// Reads the file once, the records' last failures taken as now.
  void Load();

  const std::filesystem::path FPath;
  std::mutex FLock;
  bool FLoaded = false, FChanged = false;
  std::map<TKey, TRecord> FRecords;
};

}  // namespace kestrune
