// Collections of business objects: query results, the detail maps of master objects and the
// repository's per-table collections. A map keeps its objects in load order under their BOKeys
// (one entry per BOKey) and listens to them, so an object that is freed leaves every map that
// holds it.
//
// Ownership: an owning map frees its objects when they leave it. The repository's maps own;
// every other map observes objects that the repository owns, which is why a map that does not
// own its objects loads only through the repository.
// Locking: every operation takes gBofSync unless the map's UseBofSync is off; such a map (a
// worker's private load) is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bo/business_object.hpp"
#include "db/db_value.hpp"

namespace kestrune {

/// Index keys with their objects, as FillSortedList fills them.
using TBOSortedList = std::vector<std::pair<std::string, TBusinessObject*>>;

class TBOMap;

/// Hears of the loads, additions, removals and clears of the maps it registered with.
class IBOMapListener {
 public:
  virtual ~IBOMapListener() = default;
  /// After a completed load.
  virtual void OnBOMapLoaded(TBOMap& map) = 0;
  /// After an object was added, unless a load is running.
  virtual void OnBOAdded(TBOMap& map, TBusinessObject* bo) = 0;
  /// After an object was removed, before an owning map frees it.
  virtual void OnBORemoved(TBOMap& map, TBusinessObject* bo) = 0;
  /// After the map was emptied.
  virtual void OnBOMapCleared(TBOMap& map) = 0;
  /// When the map is being destroyed; the listener must not use it afterwards.
  virtual void OnBOMapDestroyed(TBOMap& map) = 0;
};

class TBOMap final : public IBOListener {
 public:
  TBOMap(bool ownsObjects, bool useBofSync);
  /// Stops listening to the master, clears read-only and clears the map (freeing owned objects).
  ~TBOMap() override;
  TBOMap(const TBOMap&) = delete;
  TBOMap& operator=(const TBOMap&) = delete;

  /// Whether objects are freed when they leave the map.
  bool OwnsObjects() const { return FOwnsObjects; }
  /// Whether the map's operations take gBofSync.
  bool UseBofSync() const { return FUseBofSync; }

  // ---- Entries ----

  std::size_t count();
  /// The object at a position of the load order.
  TBusinessObject* getItem(std::size_t index);
  /// Position of a BOKey, or -1.
  int indexOf(const std::string& aBOKey);
  /// Position of the object's BOKey, or -1 (also for null).
  int indexOf(TBusinessObject* aBusinessObject);
  /// Appends the object under its BOKey and listens to it; an owning map takes it over. Answers
  /// false, changing nothing, when it is null or already held, or when checkIfExist is set and
  /// another object holds its BOKey; without checkIfExist that last case raises
  /// std::logic_error. A read-only map raises EBOReadOnly "List is read-only".
  bool AddBO(TBusinessObject* aBusinessObject, bool checkIfExist);
  /// Removes the entry of that BOKey, if any (an owning map frees its object); map listeners
  /// are told.
  void RemoveBO(const std::string& aBOKey, bool checkReadOnly);
  void RemoveBoByIndex(std::size_t index, bool checkReadOnly);
  /// Empties the map (an owning map frees its objects). A read-only map raises EBOReadOnly.
  void Clear();

  bool isReadOnly() const { return FIsReadOnly.load(); }
  /// Stores the flag and gives it to every object.
  void SetisReadOnly(bool value);
  /// The master object of a detail map, or null; the map listens to it and forgets it when it
  /// is freed.
  TBusinessObject* MasterBo();
  void SetMasterBo(TBusinessObject* value);

  // ---- Loading ----

  /// A load completed since the map was created or marked not loaded.
  bool Loaded() const { return FLoaded.load(); }
  /// Set by every add, remove and clear; reset by a completed load.
  bool ItemsPresenceModified() const { return FItemsPresenceModified.load(); }
  /// Changes with every add, remove and clear (a load clears and adds), and is never the same
  /// for two maps: what a caller gathered from the entries holds while it is unchanged.
  std::uint64_t PresenceVersion() const { return FPresenceVersion.load(); }
  /// An object was freed while the map held it, since the map was made or last emptied: a list
  /// filled since then is no longer whole. Reset by Clear (and so by a load that clears first).
  bool MemberFreed() const { return FMemberFreed.load(); }
  /// Sets MemberFreed for a map that may not hold its stored rows otherwise: one a load left short
  /// when it raised after emptying it, or one read through an update transaction that may be
  /// undone.
  void MarkNotWhole() { FMemberFreed.store(true); }
  /// What the last load used.
  std::string SQL();
  std::string BOAlias();
  const TBOClassInfo* BOClass();
  bool AllBOFields();
  /// True while a load runs.
  bool Loading() const { return FLoadingInt.load() != 0; }
  /// The system tick count (ms) when the last load completed; 0 before.
  std::uint32_t LastLoadTickMS() const { return FInvalidateLastReadTickMS.load(); }

  /// Adds a map listener once; it must unregister (or hear OnBOMapDestroyed) before it goes.
  void RegisterBoMapListener(IBOMapListener* listener);
  void UnregisterBoMapListener(IBOMapListener* listener);

  /// Fills the map with one object of instanceClass per row of the query, run on the calling
  /// thread's read transaction of the alias with params bound to its "?" markers in order
  /// (throughUpdateTrx: on its update transaction when that one is running, so the rows are
  /// those its own writes left). With useRepository each row is the repository's object of its
  /// key (created and registered when missing, refilled from the row when present); otherwise
  /// each row is a new object, which needs an owning map. keepBoChanges keeps values changed in
  /// memory over the row's; syncFieldsOldToNew makes the row's values the old values;
  /// leaveChangedObjects leaves an object changed in memory as it is, old values included, so
  /// its next write is still checked against the row it was read from. When another thread is
  /// loading this map, waits for it and takes its result instead. Raises "UseBofSync must be
  /// True when using useRepository is also True" for a repository load on a map without
  /// gBofSync.
  void LoadBySQL(const std::string& aBOAlias, const std::string& SQL,
                 const std::vector<TDbValue>& params, const TBOClassInfo& instanceClass,
                 bool allBOFields, bool useRepository, bool clearFirst, bool keepBoChanges,
                 bool syncFieldsOldToNew, bool throughUpdateTrx = false,
                 bool leaveChangedObjects = false);
  /// Takes the loading flag and answers true; when another thread holds it, waits (polling
  /// every 10 ms) until it is released and answers false. REQUIRES: the caller does not hold
  /// gBofSync while another thread may hold the flag (that thread may need the lock to finish).
  bool IsNotLoadingThenChangeFlagToLoadingElseWait();
  /// Releases the flag taken by IsNotLoadingThenChangeFlagToLoadingElseWait.
  void ReleaseLoadingFlag() { FLoadingInt.store(0); }

  /// Hands the map's objects to the repository's collection of its class's table: objects of a
  /// BOKey the repository lacks join it, the others give their values to the repository's
  /// object (Assign), which replaces them here, and are freed. Afterwards the map holds only
  /// repository objects and owns none; clearMapAfter empties it.
  void MergeIntoRepository(bool clearMapAfter);
  /// Links the objects to their masters in memory: each joins the detail maps of its masters
  /// that are in the repository (PopulateRevMapsOfAllAggBOs without loading).
  void ResolveLinks(bool noInstanciate);
  /// Appends, for every object, GetBOIndexKey(indexFieldsCSV) (upper-cased when
  /// forceUpperCase) with the object, then sorts the list by key (byte order, stable).
  void FillSortedList(const std::string& indexFieldsCSV, TBOSortedList& aListToFill,
                      bool forceUpperCase);

  /// On ctFree of one of its objects, drops its entry without freeing it and sets MemberFreed;
  /// of its master, forgets the master.
  void OnBORecordChange(TBusinessObject* aBusinessObject, TBOChangeType aBOChangeType,
                        TBOField* sender) override;

 private:
  friend class TBORepository;

  struct TEntry {
    std::string key;
    TBusinessObject* bo;
  };

  /// Deletes the entry at a valid position; the caller holds the lock. The object is freed
  /// when the map owns it and freeObject is set.
  void EraseAt(std::size_t index, bool freeObject);
  void CheckWritable() const;
  /// Tells every map listener, on a copy of the list (a listener may unregister meanwhile).
  template <typename TNotify>
  void NotifyMapListeners(TNotify&& notify);

  bool FOwnsObjects;
  const bool FUseBofSync;
  std::atomic<bool> FItemsPresenceModified{false};
  std::atomic<std::uint64_t> FPresenceVersion;
  std::atomic<bool> FMemberFreed{false};
  std::string FSQL;
  std::string FBOAlias;
  const TBOClassInfo* FBoClass = nullptr;
  bool FAllBOFields = false;
  std::atomic<int> FLoadingInt{0};
  std::atomic<bool> FLoaded{false};
  std::atomic<bool> FIsReadOnly{false};
  std::atomic<std::uint32_t> FInvalidateLastReadTickMS{0};
  TBusinessObject* FMasterBo = nullptr;
  std::vector<IBOMapListener*> FBoMapListeners;
  std::vector<TEntry> FItems;
  std::unordered_map<std::string, std::size_t> FIndex;
};

/// Makes a read-only map writable for a scope and puts its state back at the end, also on a
/// raise.
class TWritableMap {
 public:
  explicit TWritableMap(TBOMap& map) : FMap(map), FWasReadOnly(map.isReadOnly()) {
    if (FWasReadOnly) FMap.SetisReadOnly(false);
  }
  ~TWritableMap() {
    if (FWasReadOnly) FMap.SetisReadOnly(true);
  }
  TWritableMap(const TWritableMap&) = delete;
  TWritableMap& operator=(const TWritableMap&) = delete;

 private:
  TBOMap& FMap;
  bool FWasReadOnly;
};

}  // namespace kestrune
