/*
 * Implements TBOMap as a vector of key/object entries in adding order plus a hash index from each
 * BOKey to its position, kept in step on every add and erase. Each held object, and the master,
 * gets the map registered as its listener, so their ctFree notices reach OnBORecordChange and drop
 * the entry without freeing it. LoadBySQL takes an atomic loading flag, runs the query in a
 * transaction it starts only when none is running, and builds one object per row under the lock,
 * either taken from the repository or newly created. Map listeners are called on a copy of their
 * list. Every change to the entries draws a new presence version from one process-wide counter.
 */
#include "bo/bo_map.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bo/bo_repository.hpp"
#include "common/sync_objects.hpp"
#include "common/text_utils.hpp"
#include "db/bo_connections.hpp"
#include "db/bof_sync.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"

namespace kestrune {

namespace {

/// Presence versions, one sequence for every map, so that no two maps share one.
std::uint64_t NextPresenceVersion() {
  // The counter is shared by every map and pre-incremented, so the first version handed out is 1
  // and no value repeats while the 64-bit counter does not wrap.
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

/// Releases a map's loading flag when the load ends, however it ends.
class TLoadingFlagRelease {
 public:
  explicit TLoadingFlagRelease(TBOMap& map) : FMap(&map) {}
  // Releases the flag even when the load raises, so a waiting thread's polling loop can end.
  ~TLoadingFlagRelease() { Release(); }
  TLoadingFlagRelease(const TLoadingFlagRelease&) = delete;
  TLoadingFlagRelease& operator=(const TLoadingFlagRelease&) = delete;
  void Release() {
    if (FMap) FMap->ReleaseLoadingFlag();
    // Nulled so the destructor does not release a second time after LoadBySQL released early.
    FMap = nullptr;
  }

 private:
  TBOMap* FMap;
};

/// Result positions of the key columns of a class, in key order.
std::vector<int> KeyColumnPositions(const TBOClassInfo& cls, const TIBSQL& query) {
  // Positions follow PKStructure.fieldNames, the same order LoadBySQL uses to fill key.values, so
  // position i of the result is key part i.
  std::vector<int> positions;
  for (const std::string& name : cls.PKStructure.fieldNames) {
    const int position = query.FieldIndex(name);
    // A missing key column raises before any row is read, so the map gains no objects from this
    // query.
    if (position < 0) {
      throw EBOException("Key column " + name + " of " + cls.tableName() +
                         " is missing in the result of: " + query.SQL());
    }
    positions.push_back(position);
  }
  return positions;
}

}  // namespace

TBOMap::TBOMap(bool ownsObjects, bool useBofSync)
    : FOwnsObjects(ownsObjects), FUseBofSync(useBofSync), FPresenceVersion(NextPresenceVersion()) {}

TBOMap::~TBOMap() {
  // Listeners hear of the destruction while the entries are still intact, and their list is
  // emptied before anything else changes.
  NotifyMapListeners([this](IBOMapListener& l) { l.OnBOMapDestroyed(*this); });
  FBoMapListeners.clear();
  SetMasterBo(nullptr);
  // Cleared because Clear calls CheckWritable and would otherwise raise EBOReadOnly from the
  // destructor.
  FIsReadOnly.store(false);
  Clear();
}

// ---- Entries ---------------------------------------------------------------------------------

std::size_t TBOMap::count() {
  TSyncReadGuard guard(gBofSync, FUseBofSync);
  return FItems.size();
}

TBusinessObject* TBOMap::getItem(std::size_t index) {
  TSyncReadGuard guard(gBofSync, FUseBofSync);
  // at() raises std::out_of_range for a position past the end.
  return FItems.at(index).bo;
}

int TBOMap::indexOf(const std::string& aBOKey) {
  TSyncReadGuard guard(gBofSync, FUseBofSync);
  const auto found = FIndex.find(aBOKey);
  return found == FIndex.end() ? -1 : static_cast<int>(found->second);
}

int TBOMap::indexOf(TBusinessObject* aBusinessObject) {
  // Looks up by key only, so it returns the position of whichever object holds that BOKey.
  return aBusinessObject == nullptr ? -1 : indexOf(aBusinessObject->BOKey());
}

void TBOMap::CheckWritable() const {
  if (isReadOnly()) throw EBOReadOnly("List is read-only");
}

template <typename TNotify>
void TBOMap::NotifyMapListeners(TNotify&& notify) {
  std::vector<IBOMapListener*> listeners;
  {
    TSyncReadGuard guard(gBofSync, FUseBofSync);
    // Copied under the read lock, so a listener that registers or unregisters during the calls
    // changes FBoMapListeners, not the vector being walked.
    listeners = FBoMapListeners;
  }
  for (IBOMapListener* listener : listeners) notify(*listener);
}

void TBOMap::RegisterBoMapListener(IBOMapListener* listener) {
  TSyncWriteGuard guard(gBofSync, FUseBofSync);
  // Registering the same listener twice leaves a single entry, so it is called once per event.
  if (std::find(FBoMapListeners.begin(), FBoMapListeners.end(), listener) == FBoMapListeners.end())
    FBoMapListeners.push_back(listener);
}

void TBOMap::UnregisterBoMapListener(IBOMapListener* listener) {
  TSyncWriteGuard guard(gBofSync, FUseBofSync);
  std::erase(FBoMapListeners, listener);
}

bool TBOMap::AddBO(TBusinessObject* aBusinessObject, bool checkIfExist) {
  if (aBusinessObject == nullptr) return false;
  const std::string key = aBusinessObject->BOKey();
  {
    TSyncWriteGuard guard(gBofSync, FUseBofSync);
    const auto found = FIndex.find(key);
    if (found != FIndex.end()) {
      // The duplicate test comes before CheckWritable, so re-adding a held object answers false
      // even on a read-only map.
      if (checkIfExist || FItems[found->second].bo == aBusinessObject) return false;
      throw std::logic_error("Another object holds the BOKey " + key + " in the collection");
    }
    CheckWritable();
    // The new entry's position is the size before push_back, e.g. 3 for a map of three entries.
    FIndex.emplace(key, FItems.size());
    FItems.push_back({key, aBusinessObject});
    FItemsPresenceModified.store(true);
    FPresenceVersion = NextPresenceVersion();
    // Registering here lets the object's ctFree reach OnBORecordChange.
    aBusinessObject->RegisterBOListener(this);
  }
  // A load tells its listeners once, at its end.
  if (!Loading())
    NotifyMapListeners([&](IBOMapListener& l) { l.OnBOAdded(*this, aBusinessObject); });
  return true;
}

void TBOMap::EraseAt(std::size_t index, bool freeObject) {
  TBusinessObject* bo = FItems[index].bo;
  FIndex.erase(FItems[index].key);
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
  // Erasing shifts every later entry down by one, so their index positions are rewritten: erasing
  // position 1 of [A,B,C] moves C from 2 to 1.
  for (std::size_t i = index; i < FItems.size(); ++i) FIndex[FItems[i].key] = i;
  FItemsPresenceModified.store(true);
  FPresenceVersion = NextPresenceVersion();
  // Unregistered before any delete, so the object's own ctFree notice does not come back into this
  // map.
  bo->UnregisterBOListener(this);
  if (freeObject && FOwnsObjects) delete bo;
}

void TBOMap::RemoveBO(const std::string& aBOKey, bool checkReadOnly) {
  TSyncWriteGuard guard(gBofSync, FUseBofSync);
  const auto found = FIndex.find(aBOKey);
  // RemoveBoByIndex takes the same write guard again on this thread.
  if (found != FIndex.end()) RemoveBoByIndex(found->second, checkReadOnly);
}

void TBOMap::RemoveBoByIndex(std::size_t index, bool checkReadOnly) {
  TSyncWriteGuard guard(gBofSync, FUseBofSync);
  // An index past the end is ignored rather than raising.
  if (index >= FItems.size()) return;
  if (checkReadOnly) CheckWritable();
  TBusinessObject* bo = FItems[index].bo;
  // The entry goes without freeing, so listeners still get a live object in OnBORemoved; the
  // owning map frees it only afterwards.
  EraseAt(index, false);
  NotifyMapListeners([&](IBOMapListener& l) { l.OnBORemoved(*this, bo); });
  if (FOwnsObjects) delete bo;
}

void TBOMap::Clear() {
  TSyncWriteGuard guard(gBofSync, FUseBofSync);
  // Checked before anything changes, so a read-only map is left exactly as it was.
  CheckWritable();
  for (const TEntry& entry : FItems) entry.bo->UnregisterBOListener(this);
  std::vector<TEntry> items;
  items.swap(FItems);
  FIndex.clear();
  FItemsPresenceModified.store(true);
  FPresenceVersion = NextPresenceVersion();
  // The map is empty again, so the lost-member mark no longer applies.
  FMemberFreed.store(false);
  // The entries are gone first, so the objects' ctFree notices do not come back here.
  if (FOwnsObjects) {
    for (const TEntry& entry : items) delete entry.bo;
  }
  NotifyMapListeners([this](IBOMapListener& l) { l.OnBOMapCleared(*this); });
}

void TBOMap::SetisReadOnly(bool value) {
  TSyncWriteGuard guard(gBofSync, FUseBofSync);
  FIsReadOnly.store(value);
  // Only the objects held now receive the flag; AddBO does not pass it on to later additions.
  for (const TEntry& entry : FItems) entry.bo->SetisReadOnly(value);
}

TBusinessObject* TBOMap::MasterBo() {
  TSyncReadGuard guard(gBofSync, FUseBofSync);
  return FMasterBo;
}

void TBOMap::SetMasterBo(TBusinessObject* value) {
  TSyncWriteGuard guard(gBofSync, FUseBofSync);
  // Setting the same master again skips an unregister and re-register of the listener.
  if (FMasterBo == value) return;
  if (FMasterBo != nullptr) FMasterBo->UnregisterBOListener(this);
  FMasterBo = value;
  if (FMasterBo != nullptr) FMasterBo->RegisterBOListener(this);
}

void TBOMap::OnBORecordChange(TBusinessObject* aBusinessObject, TBOChangeType aBOChangeType,
                              TBOField*) {
  if (aBOChangeType != ctFree) return;
  TSyncWriteGuard guard(gBofSync, FUseBofSync);
  // The master is checked first; it is forgotten and unregistered but never erased as an entry.
  if (aBusinessObject == FMasterBo) {
    FMasterBo->UnregisterBOListener(this);
    FMasterBo = nullptr;
    return;
  }
  const auto found = FIndex.find(aBusinessObject->BOKey());
  // Both key and pointer must match, so a freed object whose BOKey another object holds here
  // leaves that entry alone.
  if (found != FIndex.end() && FItems[found->second].bo == aBusinessObject) {
    // Not freed here, since the object is already being freed by whoever sent ctFree.
    EraseAt(found->second, false);
    FMemberFreed.store(true);
  }
}

// ---- Loading ---------------------------------------------------------------------------------

std::string TBOMap::SQL() {
  TSyncReadGuard guard(gBofSync, FUseBofSync);
  return FSQL;
}

std::string TBOMap::BOAlias() {
  TSyncReadGuard guard(gBofSync, FUseBofSync);
  return FBOAlias;
}

const TBOClassInfo* TBOMap::BOClass() {
  TSyncReadGuard guard(gBofSync, FUseBofSync);
  return FBoClass;
}

bool TBOMap::AllBOFields() {
  TSyncReadGuard guard(gBofSync, FUseBofSync);
  return FAllBOFields;
}

bool TBOMap::IsNotLoadingThenChangeFlagToLoadingElseWait() {
  int expected = 0;
  // Compare-and-swap from 0 to 1: exactly one thread wins, and the others see the flag already
  // taken.
  if (FLoadingInt.compare_exchange_strong(expected, 1)) return true;
  while (FLoadingInt.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return false;
}

void TBOMap::LoadBySQL(const std::string& aBOAlias, const std::string& SQL,
                       const std::vector<TDbValue>& params, const TBOClassInfo& instanceClass,
                       bool allBOFields, bool useRepository, bool clearFirst, bool keepBoChanges,
                       bool syncFieldsOldToNew, bool throughUpdateTrx, bool leaveChangedObjects) {
  if (useRepository && !FUseBofSync) {
    throw std::runtime_error("UseBofSync must be True when using useRepository is also True");
  }
  if (!useRepository && !FOwnsObjects) {
    throw std::logic_error(
        "A collection that does not own its objects loads them through the "
        "repository");
  }
  // A thread that waited does not load and keeps what the other thread loaded.
  if (!IsNotLoadingThenChangeFlagToLoadingElseWait()) return;
  TLoadingFlagRelease release(*this);
  // Stays false if the load raises, since only a completed load sets it again.
  FLoaded.store(false);
  bool checkIfExist;
  {
    TSyncWriteGuard guard(gBofSync, FUseBofSync);
    // Clear raises EBOReadOnly on a read-only map; the release object still frees the loading
    // flag.
    if (clearFirst) Clear();
    // Rows already held from before are met again; a fresh map cannot hold a row twice.
    checkIfExist = useRepository && !FItems.empty();
    FSQL = SQL;
    FBoClass = &instanceClass;
    FAllBOFields = allBOFields;
    FBOAlias = aBOAlias;
  }

  // The update transaction is used only when asked for and already running; otherwise the read
  // transaction.
  const bool forUpdate = throughUpdateTrx && GetBOTransaction(aBOAlias, true).InTransaction();
  TIBDatabase* connection = GetBOConnection(aBOAlias, forUpdate);
  TIBTransaction& trx = GetBOTransaction(aBOAlias, forUpdate);
  const TDateTime startTime = Now();
  // Only a transaction started here is committed or rolled back here; one already running is left
  // to its owner.
  const bool started = !trx.InTransaction();
  if (started) trx.StartTransaction();
  try {
    TIBSQL query(*connection, &trx);
    query.SetSQL(SQL);
    // Parameters bind by position: params[0] goes to the first "?" marker.
    for (std::size_t i = 0; i < params.size(); ++i) query.Param(static_cast<int>(i)) = params[i];
    query.ExecQuery();
    const std::vector<int> fields =
        TBusinessObject::FillListWithIBSQLFieldsPositionsForBoFieldsIndex(instanceClass, query);
    const std::vector<int> keyColumns = KeyColumnPositions(instanceClass, query);
    for (; !query.Eof(); query.Next()) {
      // A copy of the class's key structure, with its values filled from this row.
      TPrimaryKey key = instanceClass.PKStructure;
      for (std::size_t i = 0; i < keyColumns.size(); ++i) {
        key.values[i] = PKValueText(key.fieldtypes[i], query.Field(keyColumns[i]).AsValue());
      }
      // Locked per row, so other threads can take gBofSync between rows.
      TSyncWriteGuard guard(gBofSync, FUseBofSync);
      std::unique_ptr<TBusinessObject> created;
      TBusinessObject* bo;
      if (useRepository) {
        bo = TBusinessObject::getInstance(key, instanceClass, anfCreateEmpty, afNothing, aBOAlias);
      } else {
        // The unique_ptr owns the new object until AddBO accepts it; when AddBO refuses, the
        // object is freed at the end of the iteration.
        created = instanceClass.Create(key, aBOAlias);
        bo = created.get();
      }
      bo->SetUseBofSync(FUseBofSync);
      // With leaveChangedObjects, an object changed in memory keeps its values and old values.
      if (!leaveChangedObjects || !bo->isModified())
        bo->ReadFromIBSQLRecord(query, fields, keepBoChanges, syncFieldsOldToNew);
      bo->SetDBStatus(dsExists);
      // A new object whose row another thread registered here meanwhile is dropped.
      if (AddBO(bo, checkIfExist || created != nullptr)) created.release();
    }
    query.Close();
  } catch (...) {
    if (started && trx.InTransaction()) trx.Rollback();
    throw;
  }
  if (started) trx.Commit();
  LogBOSql(aBOAlias, SQL, startTime, Now());
  // The adds of the load set this flag, so a completed load resets it last.
  FItemsPresenceModified.store(false);
  FLoaded.store(true);
  // Released before notifying, so listeners that run OnBOMapLoaded see Loading() false.
  release.Release();
  NotifyMapListeners([this](IBOMapListener& l) { l.OnBOMapLoaded(*this); });
  // Stored after the listeners ran, so it marks the end of the whole load.
  FInvalidateLastReadTickMS.store(BOTickCountMS());
}

void TBOMap::MergeIntoRepository(bool clearMapAfter) {
  TBOMap& target = *gBORepository.GetBOMap(BOClass()->tableName(), true);
  std::vector<std::unique_ptr<TBusinessObject>> replaced;
  {
    // Always locks gBofSync, whatever this map's UseBofSync is, because the repository map is
    // shared.
    TSyncWriteGuard guard(gBofSync);
    // An empty target needs no lookups; every entry simply joins it.
    const bool targetEmpty = target.count() == 0;
    std::size_t i = FItems.size();
    try {
      // Walked from the last entry down, so after a failure at position i, the positions above i
      // are those already handed over.
      while (i-- > 0) {
        TEntry& entry = FItems[i];
        const int position = targetEmpty ? -1 : target.indexOf(entry.key);
        TBusinessObject* held =
            position < 0 ? nullptr : target.getItem(static_cast<std::size_t>(position));
        if (held == entry.bo) continue;
        if (held == nullptr) {
          // Objects of a private load ran without the lock; in the repository they are shared.
          entry.bo->SetUseBofSync(true);
          // The key is absent from the target, so AddBO adds the object and does not raise.
          target.AddBO(entry.bo, false);
          continue;
        }
        held->Assign(entry.bo);
        entry.bo->UnregisterBOListener(this);
        // The replaced object is freed only after the lock is released, when replaced is cleared.
        if (FOwnsObjects) replaced.emplace_back(entry.bo);
        entry.bo = held;
        held->RegisterBOListener(this);
      }
    } catch (...) {
      // The entries after the failed one belong to the repository now; the map keeps only the
      // objects it still owns.
      while (FItems.size() > i + 1) EraseAt(FItems.size() - 1, false);
      throw;
    }
    // Every entry now points at a repository object, so this map must never free them.
    FOwnsObjects = false;
  }
  replaced.clear();
  // The map no longer owns its objects, so Clear leaves them to the repository.
  if (clearMapAfter) Clear();
}

void TBOMap::ResolveLinks(bool noInstanciate) {
  TSyncWriteGuard guard(gBofSync, FUseBofSync);
  // Copied: an object may join a detail map of its own table held in this one's objects.
  std::vector<TEntry> items = FItems;
  // noLoad is passed as true, so only masters and detail maps already in memory are used.
  for (const TEntry& entry : items) entry.bo->PopulateRevMapsOfAllAggBOs(noInstanciate, true);
}

void TBOMap::FillSortedList(const std::string& indexFieldsCSV, TBOSortedList& aListToFill,
                            bool forceUpperCase) {
  TSyncReadGuard guard(gBofSync, FUseBofSync);
  for (const TEntry& entry : FItems) {
    std::string key = GetBOIndexKey(*entry.bo, indexFieldsCSV);
    // Entries already in aListToFill stay and are sorted together with the new ones.
    aListToFill.emplace_back(forceUpperCase ? UpperCase(key) : std::move(key), entry.bo);
  }
  // Stable: entries with equal keys keep their order in aListToFill, with this map's objects after
  // any earlier ones, e.g. keys b, a, a give a, a, b with the two a entries in their order.
  std::stable_sort(aListToFill.begin(), aListToFill.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace kestrune
