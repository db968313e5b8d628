// TBusinessObject: looking objects up by key through the repository, and one object by a query.
#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "common/text_utils.hpp"
#include "db/bof_sync.hpp"

namespace kestrune {

namespace {

std::string NotFoundInDBText(const std::string& table, const TPrimaryKey& key) {
  return table + "(" + PKValuesCSV(key) + ") not found in database.";
}

/// The found object after actionIfFound; null when it was removed.
TBusinessObject* ActOnFound(TBusinessObject* found, TActionIfNotFound actionIfNotFound,
                            TActionIfFound actionIfFound) {
  const std::string& table = found->tableName();
  switch (actionIfFound) {
    case afRemove:
      gBORepository.RemoveBO(found);
      return nullptr;
    case afError:
      throw std::runtime_error("The " + table + " (" + PKValuesCSV(found->pk()) +
                               ") was already present in repository.");
    case afRefreshFromDB:
    case afRefreshFromDbIfExists:
      if (found->ReadFromDB(false, false, false, true) || actionIfFound == afRefreshFromDbIfExists)
        return found;
      if (actionIfNotFound != anfCreateEmptyIfNotInDB)
        throw EBONotFoundInDB(NotFoundInDBText(table, found->pk()), found);
      // Its row is gone: the caller gets what a look-up that found nothing in memory gives, an
      // empty object, not the values of the row it held.
      found->ResetToNew();
      return found;
    case afUnknown:
    case afNothing:
      break;
  }
  return found;
}

/// Reads a new object's row with its own locking off (nobody else sees it yet); false when the
/// row does not exist.
bool ReadNewObject(TBusinessObject& bo) {
  bo.SetUseBofSync(false);
  try {
    const bool found = bo.ReadFromDB(false, false, false, true);
    bo.SetUseBofSync(true);
    return found;
  } catch (...) {
    bo.SetUseBofSync(true);
    throw;
  }
}

}  // namespace

TBusinessObject* TBusinessObject::getInstance(const TPrimaryKey& aPK,
                                              const TBOClassInfo& instanceClass,
                                              TActionIfNotFound actionIfNotFound,
                                              TActionIfFound actionIfFound,
                                              const std::string& aBOAlias) {
  const std::string alias = aBOAlias.empty() ? instanceClass.defaultBOAlias() : aBOAlias;
  const std::string& table = instanceClass.tableName();
  const bool keyed = PKCount(aPK) > 0;
  const std::string boKey = keyed ? getBOKeyFromPK(table, aPK, alias) : "";
  if (keyed) {
    // Held while acting, so another thread cannot free the object meanwhile.
    TSyncWriteGuard guard(gBofSync);
    if (TBusinessObject* found = gBORepository.FindBO(table, boKey)) {
      if (actionIfFound == afNothing &&
          gBORepository.IsStale(instanceClass, found->LastReadTickMS()))
        actionIfFound = afRefreshFromDB;
      return ActOnFound(found, actionIfNotFound, actionIfFound);
    }
  }

  switch (actionIfNotFound) {
    case anfError:
      throw EBONotFoundInRepository(fmt::format("{} ({}) not found in repository (BoAlias: {})",
                                                table, PKValuesCSV(aPK), alias));
    case anfUnknown:
    case anfNothing:
      return nullptr;
    case anfLoadFromDB:
    case anfCreateEmpty:
    case anfCreateEmptyIfNotInDB:
    case anfNilIfNotInDb:
      break;
  }
  std::unique_ptr<TBusinessObject> bo = instanceClass.Create(aPK, alias);
  if (!keyed) return gBORepository.AddKeylessBO(std::move(bo));

  if (actionIfNotFound != anfCreateEmpty) {
    try {
      if (!ReadNewObject(*bo)) {
        if (actionIfNotFound == anfLoadFromDB) {
          throw EBONotFoundInDB(NotFoundInDBText(table, aPK));
        }
        if (actionIfNotFound == anfNilIfNotInDb) return nullptr;
      }
    } catch (std::runtime_error& e) {
      // A key may come from outside (a head office's row) and be refused for its length.
      PrependToMessage(e, "Could not load " + table + " (" + ClipText(PKValuesCSV(aPK)) +
                              ") from database. Detail: ");
      throw;
    }
  }

  // Another thread may have registered the same row while this one read it: the first wins.
  TSyncWriteGuard guard(gBofSync);
  if (TBusinessObject* registered = gBORepository.FindBO(table, boKey)) return registered;
  gBORepository.AddBO(bo.get(), false);
  return bo.release();
}

TBusinessObject* TBusinessObject::LoadBySQL(const std::string& aBOAlias, const std::string& SQL,
                                            const std::vector<TDbValue>& params,
                                            const TBOClassInfo& instanceClass, bool raiseIfNotFound,
                                            bool raiseIfNotUnique, bool allBOFields,
                                            bool keepBoChanges, bool syncFieldsOldToNew) {
  TBOMap map(false, true);
  map.LoadBySQL(aBOAlias, SQL, params, instanceClass, allBOFields, true, true, keepBoChanges,
                syncFieldsOldToNew);
  if (map.count() == 0) {
    if (raiseIfNotFound) throw EBONotFoundInDB("Record not found.");
    return nullptr;
  }
  if (map.count() > 1 && raiseIfNotUnique) {
    throw EBOException("Multiple records returned. Expected one.");
  }
  return map.getItem(0);
}

}  // namespace kestrune
