// Thread-safety building blocks: the re-entrant lock behind the framework's process-wide lock,
// a locked string list (the log file's line buffer) and a locked dictionary.
//
// Every lock here is one re-entrant mutex: read and write entries exclude each other and
// themselves alike, and the thread that holds it may enter again as long as every begin has its end.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune {

/// The lock interface callers of the process-wide lock use. Passing useSync = false makes both
/// calls of a pair no-ops, for paths that run before the lock exists or already inside it.
class ISyncObject {
 public:
  virtual ~ISyncObject() = default;
  virtual void BeginRead(bool useSync) = 0;
  virtual void EndRead(bool useSync) = 0;
  virtual void BeginWrite(bool useSync) = 0;
  virtual void EndWrite(bool useSync) = 0;
};

/// One re-entrant critical section behind both read and write entries.
class TQFCriticalSection final : public ISyncObject {
 public:
  void BeginRead(bool useSync) override;
  void EndRead(bool useSync) override;
  void BeginWrite(bool useSync) override;
  void EndWrite(bool useSync) override;

  /// Direct entry for holders that own the object (the locked dictionary).
  void Enter() { FCS.lock(); }
  void Leave() { FCS.unlock(); }

 private:
  std::recursive_mutex FCS;
};

/// Holds a lock object for a scope: BeginWrite on construction, EndWrite on destruction.
class TSyncWriteGuard {
 public:
  TSyncWriteGuard(ISyncObject& sync, bool useSync = true) : FSync(sync), FUse(useSync) {
    FSync.BeginWrite(FUse);
  }
  ~TSyncWriteGuard() { FSync.EndWrite(FUse); }
  TSyncWriteGuard(const TSyncWriteGuard&) = delete;
  TSyncWriteGuard& operator=(const TSyncWriteGuard&) = delete;

 private:
  ISyncObject& FSync;
  bool FUse;
};

/// Holds a lock object for a scope: BeginRead on construction, EndRead on destruction.
class TSyncReadGuard {
 public:
  TSyncReadGuard(ISyncObject& sync, bool useSync = true) : FSync(sync), FUse(useSync) {
    FSync.BeginRead(FUse);
  }
  ~TSyncReadGuard() { FSync.EndRead(FUse); }
  TSyncReadGuard(const TSyncReadGuard&) = delete;
  TSyncReadGuard& operator=(const TSyncReadGuard&) = delete;

 private:
  ISyncObject& FSync;
  bool FUse;
};

/// A list of lines behind a lock. Every Add appends, duplicates included.
class TThreadStringList {
 public:
  using TStrings = std::vector<std::string>;

  /// The inner list with the lock held; the lock is left when the handle goes out of scope.
  /// Callers that need several steps at once (the log writer walking its batch) use this.
  class TLockedList {
   public:
    TStrings& operator*() { return FList; }
    TStrings* operator->() { return &FList; }

   private:
    friend class TThreadStringList;
    TLockedList(std::recursive_mutex& m, TStrings& list) : FLock(m), FList(list) {}
    std::unique_lock<std::recursive_mutex> FLock;
    TStrings& FList;
  };

  TLockedList LockList() { return TLockedList(FLock, FStringList); }

  int Add(const std::string& s);
  void AddStrings(const TStrings& strings);
  void Delete(int index);
  void Clear();
  void Exchange(int index1, int index2);
  void Insert(int index, const std::string& s);
  int IndexOf(const std::string& s);
  /// Index of the first "Name=..." line, names compared without case; -1 when none.
  int IndexOfName(const std::string& name);
  void Sort();
  /// Moves every line out, leaving the list empty, in one locked step.
  TStrings TakeAll();
  /// The lines joined, each ended by "\n".
  std::string GetText();
  int Count();
  std::string Get(int index);

 private:
  std::recursive_mutex FLock;
  TStrings FStringList;
};

/// A hash dictionary behind a TQFCriticalSection. It does not own its values: whoever fills
/// it frees them.
template <typename K, typename V>
class TThreadDict {
 public:
  using TDict = std::unordered_map<K, V>;
  /// Called for each value; setting the flag ends the walk after this call.
  using TDictValueProcedure = std::function<void(V& value, bool& stop)>;
  using TDictPairProcedure = std::function<void(const K& key, V& value, bool& stop)>;

  /// The inner dictionary with the lock held until the handle goes out of scope.
  class TLockedDict {
   public:
    TDict& operator*() { return FDict; }
    TDict* operator->() { return &FDict; }
    ~TLockedDict() { FSync.Leave(); }
    TLockedDict(const TLockedDict&) = delete;
    TLockedDict& operator=(const TLockedDict&) = delete;

   private:
    friend class TThreadDict;
    TLockedDict(TQFCriticalSection& sync, TDict& dict) : FSync(sync), FDict(dict) { FSync.Enter(); }
    TQFCriticalSection& FSync;
    TDict& FDict;
  };

  TLockedDict BeginRead() { return TLockedDict(FSyncObj, FDict); }
  TLockedDict BeginWrite() { return TLockedDict(FSyncObj, FDict); }

  /// Raises std::invalid_argument when the key is present.
  void Add(const K& key, V value) {
    auto d = BeginWrite();
    if (!d->try_emplace(key, std::move(value)).second)
      throw std::invalid_argument("Duplicates not allowed");
  }
  /// Replaces the value of a present key; the old value is not freed.
  void AddOrSetValue(const K& key, V value) {
    auto d = BeginWrite();
    d->insert_or_assign(key, std::move(value));
  }
  void Remove(const K& key) {
    auto d = BeginWrite();
    d->erase(key);
  }
  /// The pair, removed from the dictionary; none when the key is absent.
  std::optional<std::pair<K, V>> ExtractPair(const K& key) {
    auto d = BeginWrite();
    auto node = d->extract(key);
    if (node.empty()) return std::nullopt;
    return std::make_pair(node.key(), std::move(node.mapped()));
  }
  bool TryGetValue(const K& key, V& value) {
    auto d = BeginRead();
    auto it = d->find(key);
    if (it == d->end()) return false;
    value = it->second;
    return true;
  }
  bool ContainsKey(const K& key) {
    auto d = BeginRead();
    return d->contains(key);
  }
  void Clear() {
    auto d = BeginWrite();
    d->clear();
  }
  size_t Count() {
    auto d = BeginRead();
    return d->size();
  }

  /// Walks the values under the lock (the same lock whatever reqWrite says). The procedure may
  /// call this object again on the same thread but must not add or remove entries.
  void IterateValues(bool reqWrite, const TDictValueProcedure& proc) {
    IteratePairs(reqWrite, [&](const K&, V& v, bool& stop) { proc(v, stop); });
  }
  void IteratePairs(bool /*reqWrite*/, const TDictPairProcedure& proc) {
    auto d = BeginWrite();
    bool stop = false;
    for (auto& [k, v] : *d) {
      proc(k, v, stop);
      if (stop) break;
    }
  }

 private:
  TQFCriticalSection FSyncObj;
  TDict FDict;
};

}  // namespace kestrune
