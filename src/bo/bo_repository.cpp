/*
 * Keeps one collection of business objects per upper-cased table name, all reached through
 * GetBOMap, which creates a collection only when asked to. It also keeps per-class staleness
 * thresholds, with a global threshold as the fallback, and an owned list of keyless objects. Every
 * member takes gBofSync, except that a worker thread loading a whole table queries into a private
 * map outside the lock and then merges that map in. Objects enter either one at a time through
 * AddBO or a whole table at a time through MakeSureAllBoAreLoadedForTable. They leave by table, by
 * exact pointer, or all together.
 */
#include "bo/bo_repository.hpp"

#include <stdexcept>

#include "bo/check_bo_columns.hpp"
#include "bo/class_registry.hpp"
#include "common/sync_objects.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "db/bo_connections.hpp"
#include "db/bof_sync.hpp"

namespace kestrune {

// The reference is bound to a heap object that nothing deletes, so static destruction never runs
// its destructor.
TBORepository& gBORepository = *new TBORepository();

TBusinessObject* TBORepository::FindBO(const std::string& tableName, const std::string& aBOKey) {
  TSyncReadGuard guard(gBofSync);
  TBOMap* map = GetBOMap(tableName, false);
  if (map == nullptr) return nullptr;
  // indexOf answers a negative position for a key the collection does not hold.
  const int position = map->indexOf(aBOKey);
  return position < 0 ? nullptr : map->getItem(static_cast<std::size_t>(position));
}

bool TBORepository::AddBO(TBusinessObject* aBO, bool checkIfExist) {
  TSyncWriteGuard guard(gBofSync);
  TBOMap* map = GetBOMap(aBO->tableName(), false);
  // No collection means no object of this table can already be there, so the duplicate check is
  // dropped. The columns are checked once, before the collection first appears.
  if (map == nullptr) {
    CheckBOColumns(aBO->ClassInfo(), aBO->BOAlias(), false, "", false);
    map = GetBOMap(aBO->tableName(), true);
    checkIfExist = false;
  }
  return map->AddBO(aBO, checkIfExist);
}

void TBORepository::RemoveBO(TBusinessObject* aBO) {
  TSyncWriteGuard guard(gBofSync);
  TBOMap* map = GetBOMap(aBO->tableName(), false);
  if (map == nullptr) return;
  const int position = map->indexOf(aBO->BOKey());
  // Only this exact pointer is removed. A different object stored under the same key stays where
  // it is.
  if (position < 0 || map->getItem(static_cast<std::size_t>(position)) != aBO) return;
  map->RemoveBoByIndex(static_cast<std::size_t>(position), true);
}

TBOMap* TBORepository::GetBOMap(const std::string& tableName, bool createIfNotFound) {
  TSyncWriteGuard guard(gBofSync);
  // Names are folded to upper case, so "orders" and "ORDERS" share one collection.
  const std::string table = UpperCase(tableName);
  auto found = FTablesMap.find(table);
  if (found == FTablesMap.end()) {
    if (!createIfNotFound) return nullptr;
    found = FTablesMap.emplace(table, std::make_unique<TBOMap>(true, true)).first;
  }
  return found->second.get();
}

TBOMap& TBORepository::MakeSureAllBoAreLoadedForTable(const std::string& boAlias,
                                                      const std::string& tableName,
                                                      bool includeBlobFields,
                                                      const std::string& columnsToHave) {
  if (boAlias.empty()) {
    throw std::logic_error("BOAlias must be specified in call to MakeSureAllBoAreLoadedForTable.");
  }
  if (tableName.empty()) {
    throw std::logic_error(
        "Table name must be specified in call to MakeSureAllBoAreLoadedForTable.");
  }
  const std::string table = UpperCase(tableName);
  // For example, table "orders" requires a registered class named "TBOORDERS".
  const TBOClassInfo* cls = FindBOClassByName("TBO" + table);
  if (cls == nullptr) {
    throw std::runtime_error("BO Class TBO" + table + " not found or not registered.");
  }
  std::string columns = columnsToHave.empty() ? "*" : columnsToHave;
  // An explicit column list is accepted only together with blobs.
  if (columns != "*" && !includeBlobFields) {
    throw std::logic_error(
        "Passing a list of columns is not supported with includeBlobFields = False");
  }
  TBOMap& map = *GetBOMap(table, true);
  // Without blobs, the class's own column list replaces "*" in the statement.
  if (!includeBlobFields) columns = getFieldsCSV(*cls, boAlias, false);
  const std::string statement = "select " + columns + " from " + table;
  // A collection loaded by "select * from" the table also counts as loaded for a narrower
  // statement from the same alias.
  const auto loaded = [&] {
    TSyncReadGuard guard(gBofSync);
    return map.Loaded() && map.BOAlias() == boAlias &&
           (map.SQL() == statement || map.SQL() == "select * from " + table);
  };
  if (loaded()) return map;
  CheckBOColumns(*cls, boAlias, false, "", false);
  const bool allBOFields = columns == "*";

  if (CurrentThreadId() == MainThreadId()) {
    // On the main thread the load goes straight into the shared collection. The count tells the
    // load whether objects are already there.
    map.LoadBySQL(boAlias, statement, {}, *cls, allBOFields, map.count() > 0, false, false, true);
    return map;
  }
  // A false answer means another thread was loading this table and this thread waited for it. Its
  // result is returned without a second query.
  if (!map.IsNotLoadingThenChangeFlagToLoadingElseWait()) return map;
  // Gives the loading flag back on every exit, including a thrown exception.
  struct TRelease {
    TBOMap& map;
    ~TRelease() { map.ReleaseLoadingFlag(); }
  } release{map};
  // A load that ended between the test above and taking the flag needs no second query.
  if (loaded()) return map;
  // A private collection filled without holding gBofSync, so readers of the shared collection are
  // not blocked during the query.
  TBOMap loadedRows(true, false);
  loadedRows.LoadBySQL(boAlias, statement, {}, *cls, allBOFields, false, false, false, true);
  loadedRows.MergeIntoRepository(false);
  // The load's description is copied under the write lock, so loaded() never sees a partly updated
  // collection.
  TSyncWriteGuard guard(gBofSync);
  map.FLoaded.store(loadedRows.Loaded());
  map.FSQL = loadedRows.FSQL;
  map.FBOAlias = loadedRows.FBOAlias;
  map.FBoClass = loadedRows.FBoClass;
  map.FAllBOFields = loadedRows.FAllBOFields;
  map.FItemsPresenceModified.store(false);
  // The private map still listens to the merged objects and takes no lock of its own: let go of
  // them while the lock keeps other threads from freeing one meanwhile.
  loadedRows.Clear();
  return map;
}

void TBORepository::ResolveLinksBetweenTables(const std::string& tablesNamesCSV) {
  // Each table takes the lock on its own, so other threads can run between two tables.
  for (const std::string& name : SplitByDelimiters(tablesNamesCSV, ",")) {
    TSyncWriteGuard guard(gBofSync);
    if (TBOMap* map = GetBOMap(Trim(name), false)) map->ResolveLinks(false);
  }
}

void TBORepository::RemoveFromMemoryAllBOForTable(const std::string& tableName) {
  TSyncWriteGuard guard(gBofSync);
  TBOMap* map = GetBOMap(tableName, false);
  if (map == nullptr) return;
  // The collection is emptied but kept, so references already handed out stay valid. Resetting the
  // loaded flag makes the next full load query again.
  map->Clear();
  map->FLoaded.store(false);
}

void TBORepository::RemoveAllBOFromMemory() {
  TSyncWriteGuard guard(gBofSync);
  // Emptied before the collections go, so objects freed meanwhile find no repository entry.
  auto tables = std::move(FTablesMap);
  // The moved-from map is cleared explicitly so that it is known to be empty.
  FTablesMap.clear();
  tables.clear();
}

std::unique_ptr<TBOMap> TBORepository::CreateCopyOfBoMap(const std::string& tableName,
                                                         bool createIfNotFound) {
  TSyncWriteGuard guard(gBofSync);
  auto copy = std::make_unique<TBOMap>(false, true);
  if (TBOMap* map = GetBOMap(tableName, createIfNotFound)) {
    // The copy only observes these objects. No duplicate check is done because the source keys are
    // already unique.
    for (const TBOMap::TEntry& entry : map->FItems) copy->AddBO(entry.bo, false);
  }
  return copy;
}

void TBORepository::PrefetchGroupOfTables(const std::string& aBoAlias,
                                          const std::string& tablesNamesCSV) {
  for (const std::string& name : SplitByDelimiters(tablesNamesCSV, ",")) {
    MakeSureAllBoAreLoadedForTable(aBoAlias, UpperCase(Trim(name)), true, "*");
  }
  ResolveLinksBetweenTables(tablesNamesCSV);
}

std::size_t TBORepository::ComputeTotalBOCount() {
  TSyncReadGuard guard(gBofSync);
  std::size_t total = 0;
  for (const auto& [table, map] : FTablesMap) total += map->count();
  return total;
}

void TBORepository::EnableGlobalInvalidation(std::uint32_t aGlobalThresholdMS) {
  TSyncWriteGuard guard(gBofSync);
  FGlobalInvalidationThresholdMS = aGlobalThresholdMS;
  FGlobalInvalidationEnabled = true;
}

void TBORepository::DisableGlobalInvalidation() {
  TSyncWriteGuard guard(gBofSync);
  FGlobalInvalidationEnabled = false;
}

void TBORepository::EnableInvalidation(const TBOClassInfo* aClass,
                                       std::uint32_t invalidationThresholdMS) {
  if (aClass == nullptr) throw EVariableNilException("aClass", "SetInvalidation");
  TSyncWriteGuard guard(gBofSync);
  FInvalidationThresholdDict[aClass] = invalidationThresholdMS;
}

void TBORepository::DisableInvalidation(const TBOClassInfo* aClass) {
  TSyncWriteGuard guard(gBofSync);
  if (aClass == nullptr)
    FInvalidationThresholdDict.clear();
  else
    FInvalidationThresholdDict.erase(aClass);
}

bool TBORepository::IsInvalidationEnabled(const TBOClassInfo* aClass,
                                          std::uint32_t& invalidationThresholdMS) {
  if (aClass == nullptr) throw EVariableNilException("aClass", "IsInvalidationEnabled");
  TSyncReadGuard guard(gBofSync);
  // A class's own threshold wins even when the global rule is off. For example, a class set to
  // 5000 ms answers 5000 whether the global rule holds 1000 or is disabled.
  if (const auto found = FInvalidationThresholdDict.find(aClass);
      found != FInvalidationThresholdDict.end()) {
    invalidationThresholdMS = found->second;
    return true;
  }
  if (!FGlobalInvalidationEnabled) return false;
  invalidationThresholdMS = FGlobalInvalidationThresholdMS;
  return true;
}

bool TBORepository::IsStale(const TBOClassInfo& aClass, std::uint32_t lastReadTickMS) {
  std::uint32_t threshold = 0;
  // The unsigned difference survives tick wrap-around: last read at 0xFFFFFFF0 and now at 10 gives
  // 26 ms. A threshold of 0 makes every object stale whenever the rule is on.
  return IsInvalidationEnabled(&aClass, threshold) &&
         static_cast<std::uint32_t>(BOTickCountMS() - lastReadTickMS) >= threshold;
}

void TBORepository::InvalidateAllBOInMemoryForTable(const std::string& tableName) {
  TSyncWriteGuard guard(gBofSync);
  if (TBOMap* map = GetBOMap(tableName, false)) {
    for (const TBOMap::TEntry& entry : map->FItems) entry.bo->Invalidate();
  }
}

TBusinessObject* TBORepository::AddKeylessBO(std::unique_ptr<TBusinessObject> aBO) {
  TSyncWriteGuard guard(gBofSync);
  FKeylessBOs.push_back(std::move(aBO));
  // The vector holds unique_ptrs, so growing it never moves the objects, and the answered pointer
  // stays valid until exit.
  return FKeylessBOs.back().get();
}

}  // namespace kestrune
