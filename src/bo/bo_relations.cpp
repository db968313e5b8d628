// TBusinessObject: its detail maps and the deletion of a row with the rows that depend on it.
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "bo/bo_list.hpp"
#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/class_registry.hpp"
#include "common/sync_objects.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_transaction.hpp"

namespace kestrune {

namespace {

const char* FieldClassName(TBOFieldType kind) {
  switch (kind) {
    case bftInteger:
      return "TBOIntegerField";
    case bftFloat:
      return "TBOFloatField";
    case bftDateTime:
      return "TBODateTimeField";
    case bftBlob:
      return "TBOBlobField";
    case bftString:
    case bftUnknown:
      break;
  }
  return "TBOStringField";
}

/// The condition of a detail map's rows, its values bound in params.
std::string DetailCondition(const TBOClassInfo& detailClass,
                            const std::vector<std::pair<std::string, TBOField*>>& fieldMatching,
                            const std::string& serverFilter, bool includeSoftDeleted,
                            std::vector<TDbValue>& params) {
  std::string condition = serverFilter;
  const auto append = [&](const std::string& term) {
    condition += (condition.empty() ? "" : " and ") + term;
  };
  for (const auto& [column, field] : fieldMatching) {
    if (column.empty() || field == nullptr) throw EBOException("Invalid fieldMatching parameter.");
    if (field->isNull()) {
      append(column + " is null ");
      continue;
    }
    if (field->DataType() == bftBlob || field->DataType() == bftUnknown) {
      throw EBOException(std::string("Unsupported BOField type for Where Clause comparison: ") +
                         FieldClassName(field->DataType()));
    }
    // The master's value as it is: a time-stamp key keeps its time of day.
    append(column + " = ?");
    params.push_back(field->GetAsVariant());
  }
  if (!includeSoftDeleted && detailClass.HasOpType()) {
    append(" ((OPTYPE is null) or (OPTYPE <> 'D')) ");
  }
  return condition;
}

/// The registered class of a table's rows.
const TBOClassInfo& ClassOfTable(const std::string& table) {
  const TBOClassInfo* cls = FindBOClassByName("TBO" + table);
  if (cls == nullptr) throw EBOException("BO Class TBO" + table + " not found or not registered.");
  return *cls;
}

}  // namespace

TBOMap* TBusinessObject::GetReversedMap(std::size_t mapIndex, const TBOClassInfo& childClass,
                                        const std::string& serverFilter, bool refreshFromDB,
                                        bool noLoad, bool noInstanciate) {
  const TAggregatedBOInfo& info = *FClassInfo.ReversedMapsInfos.at(mapIndex);
  const std::vector<std::string> columns = SplitByDelimiters(info.DetailFieldsCSV(), ",");
  TFieldMatching pairs;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    pairs.emplace_back(Trim(columns[i]), i < PKCount(FPK) ? FindField(FPK.fieldNames[i]) : nullptr);
  }
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  LoadReversedMap(FReversedMaps.at(mapIndex), childClass, pairs, serverFilter, refreshFromDB,
                  noLoad, noInstanciate, false);
  return FReversedMaps[mapIndex].get();
}

void TBusinessObject::LoadReversedMap(std::unique_ptr<TBOMap>& aMap,
                                      const TBOClassInfo& detailClass,
                                      const TFieldMatching& fieldMatching,
                                      const std::string& serverFilter, bool refreshFromDB,
                                      bool noLoad, bool noInstanciate, bool includeSoftDeleted) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // A map that lost a member the repository freed is no longer whole: it is read again.
  if (aMap != nullptr && !refreshFromDB &&
      (noLoad ||
       (!aMap->MemberFreed() && !gBORepository.IsStale(detailClass, aMap->LastLoadTickMS()))))
    return;
  try {
    // A read the caller did not ask for keeps what the database does not hold yet: members
    // changed in memory or never matched with a row (new split and tax rows, a revived row)
    // stay, also when the read fails, and a member changed in memory is left as it is, old
    // values included: its next write is still checked against the row it was read from, so a
    // change stored meanwhile by another program raises a conflict rather than being written
    // over. A row deleted and left unchanged in memory is gone from the database and is not
    // kept.
    const bool keepMemory = aMap != nullptr && !refreshFromDB;
    std::optional<TWritableMap> writable;
    TBOList kept;
    if (aMap != nullptr) {
      if (keepMemory) {
        writable.emplace(*aMap);
        for (std::size_t i = 0; i < aMap->count(); ++i) {
          TBusinessObject* member = aMap->getItem(i);
          if (member->isModified() || member->DBStatus() == dsUnknown) kept.AddBO(member);
        }
      }
      aMap->Clear();
    } else if (!noInstanciate) {
      aMap = std::make_unique<TBOMap>(false, true);
    }
    if (aMap == nullptr) return;
    const auto addKept = [&] {
      for (TBusinessObject* member : kept.Items()) aMap->AddBO(member, true);
    };
    if (!noLoad) {
      std::vector<TDbValue> params;
      const std::string condition =
          DetailCondition(detailClass, fieldMatching, serverFilter, includeSoftDeleted, params);
      std::string sql = "SELECT * FROM " + detailClass.tableName();
      if (!condition.empty()) sql += " WHERE " + condition;
      // Inside this thread's update transaction, the rows as its own writes left them: a purge
      // must not meet again the rows it deleted. Those rows go if the transaction is undone, so
      // such a map is read again at its next read.
      try {
        aMap->LoadBySQL(FBOAlias, sql, params, detailClass, true, true, true, false, true, true,
                        keepMemory);
      } catch (...) {
        addKept();
        // Short of its stored rows, the map is read again at its next read.
        aMap->MarkNotWhole();
        throw;
      }
      if (GetBOTransaction(FBOAlias, true).InTransaction()) aMap->MarkNotWhole();
    }
    addKept();
    aMap->SetMasterBo(this);
  } catch (std::runtime_error& e) {
    PrependToMessage(e, FClassInfo.ClassName() + " could not load BOMap of " +
                            detailClass.ClassName() + ".  Detail: ");
    throw;
  }
}

void TBusinessObject::DeepPhysicalDeleteRecursivly(bool refreshFromDb, bool noLoad,
                                                   bool noInstanciate,
                                                   bool removeBoFromMemoryAfter) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  const std::string alias = FBOAlias;
  bool started = false;
  StartHotTransactionIfNeeded(started, alias, true);
  const bool savedBypass = gOpTypeBypass.exchange(true);
  try {
    std::string lastError;
    bool childFailed = false;
    for (std::size_t m = 0; m < FClassInfo.ReversedMapsInfos.size(); ++m) {
      const TBOClassInfo& childClass =
          ClassOfTable(FClassInfo.ReversedMapsInfos[m]->ReferencedTableName());
      TBOMap* children = GetReversedMap(m, childClass, "", false, noLoad, noInstanciate);
      if (children == nullptr) continue;
      // A child removed from memory leaves the map; one that failed stays in it.
      for (std::size_t i = children->count(); i-- > 0;) {
        if (i >= children->count()) continue;
        try {
          children->getItem(i)->DeepPhysicalDeleteRecursivly(refreshFromDb, noLoad, noInstanciate,
                                                             removeBoFromMemoryAfter);
        } catch (const std::exception& e) {
          lastError = e.what();
          childFailed = true;
        }
      }
    }
    // Every child is tried; one that could not be deleted keeps the row and rolls back the rest.
    if (childFailed) throw std::runtime_error(lastError);
    setOpType("");
    WriteToDB(boukDelete, true, true, false, true);
  } catch (...) {
    gOpTypeBypass = savedBypass;
    RollbackHotTransactionIfStarted(started, alias, true);
    throw;
  }
  gOpTypeBypass = savedBypass;
  CommitHotTransactionIfStarted(started, alias, true, true);
  if (removeBoFromMemoryAfter) gBORepository.RemoveBO(this);
}

void TBusinessObject::PopulateRevMapsOfAllAggBOs(bool noInstanciate, bool noLoad) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  for (std::size_t r = 0; r < FClassInfo.AggregatedBoInfos.size(); ++r) {
    const TAggregatedBOInfo& relation = *FClassInfo.AggregatedBoInfos[r];
    std::string columnsPrefix;
    bool initialized = true;
    for (const std::string& part : SplitByDelimiters(relation.DetailFieldsCSV(), ",")) {
      const std::string column = Trim(part);
      initialized = initialized && FieldByName(column).isInitialized();
      columnsPrefix += column + "_";
    }
    if (!initialized) continue;
    TBusinessObject* master =
        GetAggregatedBO(r, ClassOfTable(relation.ReferencedTableName()), anfNothing, afNothing);
    if (master == nullptr) continue;
    const TAggregatedBOInfoList& maps = master->FClassInfo.ReversedMapsInfos;
    const auto named = [&](const std::string& name) {
      return std::find_if(maps.begin(), maps.end(),
                          [&](const auto& info) { return SameText(info->MemberName(), name); });
    };
    auto map = named(UpperCase(tableName()) + "_Map");
    if (map == maps.end()) map = named(columnsPrefix + tableName() + "_Map");
    if (map == maps.end()) continue;
    TBOMap* details = master->GetReversedMap(static_cast<std::size_t>(map - maps.begin()),
                                             FClassInfo, "", false, noLoad, noInstanciate);
    if (details != nullptr) details->AddBO(this, true);
  }
}

}  // namespace kestrune
