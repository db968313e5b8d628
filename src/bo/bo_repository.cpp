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

TBORepository& gBORepository = *new TBORepository();

TBusinessObject* TBORepository::FindBO(const std::string& tableName, const std::string& aBOKey) {
  TSyncReadGuard guard(gBofSync);
  TBOMap* map = GetBOMap(tableName, false);
  if (map == nullptr) return nullptr;
  const int position = map->indexOf(aBOKey);
  return position < 0 ? nullptr : map->getItem(static_cast<std::size_t>(position));
}

bool TBORepository::AddBO(TBusinessObject* aBO, bool checkIfExist) {
  TSyncWriteGuard guard(gBofSync);
  TBOMap* map = GetBOMap(aBO->tableName(), false);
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
  if (position < 0 || map->getItem(static_cast<std::size_t>(position)) != aBO) return;
  map->RemoveBoByIndex(static_cast<std::size_t>(position), true);
}

TBOMap* TBORepository::GetBOMap(const std::string& tableName, bool createIfNotFound) {
  TSyncWriteGuard guard(gBofSync);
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
  const TBOClassInfo* cls = FindBOClassByName("TBO" + table);
  if (cls == nullptr) {
    throw std::runtime_error("BO Class TBO" + table + " not found or not registered.");
  }
  std::string columns = columnsToHave.empty() ? "*" : columnsToHave;
  if (columns != "*" && !includeBlobFields) {
    throw std::logic_error(
        "Passing a list of columns is not supported with includeBlobFields = False");
  }
  TBOMap& map = *GetBOMap(table, true);
  if (!includeBlobFields) columns = getFieldsCSV(*cls, boAlias, false);
  const std::string statement = "select " + columns + " from " + table;
  const auto loaded = [&] {
    TSyncReadGuard guard(gBofSync);
    return map.Loaded() && map.BOAlias() == boAlias &&
           (map.SQL() == statement || map.SQL() == "select * from " + table);
  };
  if (loaded()) return map;
  CheckBOColumns(*cls, boAlias, false, "", false);
  const bool allBOFields = columns == "*";

  if (CurrentThreadId() == MainThreadId()) {
    map.LoadBySQL(boAlias, statement, {}, *cls, allBOFields, map.count() > 0, false, false, true);
    return map;
  }
  if (!map.IsNotLoadingThenChangeFlagToLoadingElseWait()) return map;
  struct TRelease {
    TBOMap& map;
    ~TRelease() { map.ReleaseLoadingFlag(); }
  } release{map};
  // A load that ended between the test above and taking the flag needs no second query.
  if (loaded()) return map;
  TBOMap loadedRows(true, false);
  loadedRows.LoadBySQL(boAlias, statement, {}, *cls, allBOFields, false, false, false, true);
  loadedRows.MergeIntoRepository(false);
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
  for (const std::string& name : SplitByDelimiters(tablesNamesCSV, ",")) {
    TSyncWriteGuard guard(gBofSync);
    if (TBOMap* map = GetBOMap(Trim(name), false)) map->ResolveLinks(false);
  }
}

void TBORepository::RemoveFromMemoryAllBOForTable(const std::string& tableName) {
  TSyncWriteGuard guard(gBofSync);
  TBOMap* map = GetBOMap(tableName, false);
  if (map == nullptr) return;
  map->Clear();
  map->FLoaded.store(false);
}

void TBORepository::RemoveAllBOFromMemory() {
  TSyncWriteGuard guard(gBofSync);
  // Emptied before the collections go, so objects freed meanwhile find no repository entry.
  auto tables = std::move(FTablesMap);
  FTablesMap.clear();
  tables.clear();
}

TBusinessObject* TBORepository::AddKeylessBO(std::unique_ptr<TBusinessObject> aBO) {
  TSyncWriteGuard guard(gBofSync);
  FKeylessBOs.push_back(std::move(aBO));
  return FKeylessBOs.back().get();
}

}  // namespace kestrune
