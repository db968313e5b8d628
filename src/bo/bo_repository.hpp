// The identity map of loaded business objects: one owning collection per table holding every
// object of that table looked up by key or loaded through the repository, so that one row is
// one object in the whole process. Jobs drop the objects of the tables they used when they are
// done. Objects created for a key without columns never enter it; it keeps them apart until
// exit.
//
// Locking: every operation takes gBofSync (re-entrant), except that a worker thread loads a
// whole table outside it and merges the result under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"

namespace kestrune {

class TBORepository {
 public:
  TBORepository() = default;
  TBORepository(const TBORepository&) = delete;
  TBORepository& operator=(const TBORepository&) = delete;

  /// The object of that BOKey in the table's collection, or null.
  TBusinessObject* FindBO(const std::string& tableName, const std::string& aBOKey);
  /// Adds the object to its table's collection, which takes it over (TBOMap::AddBO's answer).
  /// Before the first object of a table joins, the class's columns are compared with the table
  /// in the object's alias (which marks the columns the database lacks).
  bool AddBO(TBusinessObject* aBO, bool checkIfExist);
  /// Removes the object from its table's collection and frees it; nothing when the collection
  /// holds another object (or none) under its BOKey. A read-only collection raises EBOReadOnly.
  void RemoveBO(TBusinessObject* aBO);
  /// The collection of a table (any case); a missing one is created (owning, under gBofSync)
  /// when createIfNotFound, else null.
  TBOMap* GetBOMap(const std::string& tableName, bool createIfNotFound);
  /// Loads every row of a table of the alias into its collection, as objects of the registered
  /// class "TBO" + table; columnsToHave empty means "*", and without includeBlobFields the
  /// columns are the class's non-blob ones that the database has. Nothing is read when the
  /// collection was loaded from the same alias by the same statement (or "select * from"). A
  /// worker thread loads outside the lock and merges; a second thread loading the same table
  /// meanwhile waits for the first and takes its result.
  TBOMap& MakeSureAllBoAreLoadedForTable(const std::string& boAlias, const std::string& tableName,
                                         bool includeBlobFields, const std::string& columnsToHave);
  /// Links the objects of each listed table (comma-separated, any case) to the detail maps of
  /// their masters that are in memory, without loading anything.
  void ResolveLinksBetweenTables(const std::string& tablesNamesCSV);
  /// Frees the table's objects and marks its collection not loaded; the collection stays.
  void RemoveFromMemoryAllBOForTable(const std::string& tableName);
  /// Frees every collection with its objects; collections handed out before are gone.
  void RemoveAllBOFromMemory();
  /// A new observing collection holding the table's objects now (empty when it has none); the
  /// objects stay the repository's. createIfNotFound registers an empty collection for a table
  /// that has none.
  std::unique_ptr<TBOMap> CreateCopyOfBoMap(const std::string& tableName, bool createIfNotFound);
  /// Loads every listed table (comma-separated, any case) whole from the alias, blobs included,
  /// then links their objects to each other.
  void PrefetchGroupOfTables(const std::string& aBoAlias, const std::string& tablesNamesCSV);
  /// The number of objects in all collections.
  std::size_t ComputeTotalBOCount();

  // ---- Staleness: objects read longer ago than a threshold are read again when looked up ----

  /// Turns on the rule for every class without its own threshold.
  void EnableGlobalInvalidation(std::uint32_t aGlobalThresholdMS);
  void DisableGlobalInvalidation();
  /// Gives a class its own threshold. Raises EVariableNilException for a null class.
  void EnableInvalidation(const TBOClassInfo* aClass, std::uint32_t invalidationThresholdMS);
  /// Removes the class's own threshold, or every class's for null.
  void DisableInvalidation(const TBOClassInfo* aClass);
  /// The class's threshold, else the global one when that rule is on; false when neither.
  /// Raises EVariableNilException for a null class.
  bool IsInvalidationEnabled(const TBOClassInfo* aClass, std::uint32_t& invalidationThresholdMS);
  /// True when the rule is on for the class and at least its threshold passed since
  /// lastReadTickMS (32-bit tick arithmetic).
  bool IsStale(const TBOClassInfo& aClass, std::uint32_t lastReadTickMS);
  /// Marks every object of the table as never read, so its next look-up reads it again.
  void InvalidateAllBOInMemoryForTable(const std::string& tableName);

  /// Keeps an object of a key without columns until exit and answers it.
  TBusinessObject* AddKeylessBO(std::unique_ptr<TBusinessObject> aBO);

 private:
  std::map<std::string, std::unique_ptr<TBOMap>> FTablesMap;
  std::uint32_t FGlobalInvalidationThresholdMS = 0;
  bool FGlobalInvalidationEnabled = false;
  std::map<const TBOClassInfo*, std::uint32_t> FInvalidationThresholdDict;
  std::vector<std::unique_ptr<TBusinessObject>> FKeylessBOs;
};

/// The process's repository. It is never destroyed: objects may still be in use by threads
/// that outlive the static objects at exit.
extern TBORepository& gBORepository;

}  // namespace kestrune
