#include "bo/write_bo_with_clear_op_type.hpp"

#include <exception>

#include "db/bo_connections.hpp"
#include "db/bo_exception.hpp"

namespace kestrune {

namespace {

// Puts the process switch back however the write ends.
class TOpTypeBypassScope {
 public:
  TOpTypeBypassScope() : FSaved(gOpTypeBypass.exchange(true)) {}
  ~TOpTypeBypassScope() { gOpTypeBypass = FSaved; }
  TOpTypeBypassScope(const TOpTypeBypassScope&) = delete;
  TOpTypeBypassScope& operator=(const TOpTypeBypassScope&) = delete;

 private:
  bool FSaved;
};

void write(TBusinessObject& bo) {
  const TOpTypeBypassScope bypass;
  TBOUpdateKind kind = boukUnknown;
  if (TBOField* opType = bo.getOpTypeField()) {
    if (opType->AsString() == "D") {
      opType->Clear();
      bo.SetDeleteOnNextWriteToDb(false);
      kind = boukDelete;
    } else {
      // The write leaves a marker cleared only when the field had one before: it is given one.
      bo.setOpType("U");
      opType->SyncOldToNew();
      opType->Clear();
      bo.setOpType("");
    }
  }
  bo.WriteToDB(kind, true, true, false, true);
}

// A row's clearing with its dependents is undone alone when it fails or finds the row changed.
constexpr const char* kClearSavepoint = "KESTRUNE_CLEAR_ROW";

TClearOutcome clearRow(const std::string& alias, const TClearRequest& request, TBOField& opType) {
  TBusinessObject& bo = *request.bo;
  const bool remove = opType.AsString() == "D";
  const bool savepoint = remove && request.beforeDelete;
  if (savepoint) BoExecSQLNoParams(alias, std::string("SAVEPOINT ") + kClearSavepoint, true);
  try {
    if (remove) {
      if (request.beforeDelete) request.beforeDelete(bo);
      opType.Clear();
    } else {
      bo.setOpType("");
    }
    if (bo.WriteToDBIfUnchanged(remove ? boukDelete : boukUpdate)) return TClearOutcome::Cleared;
  } catch (...) {
    if (savepoint)
      BoExecSQLNoParams(alias, std::string("ROLLBACK TO SAVEPOINT ") + kClearSavepoint, true);
    throw;
  }
  if (savepoint)
    BoExecSQLNoParams(alias, std::string("ROLLBACK TO SAVEPOINT ") + kClearSavepoint, true);
  return TClearOutcome::Changed;
}

TClearResult clearOne(const std::string& alias, const TClearRequest& request) {
  TClearResult result{request.bo, TClearOutcome::NothingToClear, nullptr};
  if (request.bo == nullptr || request.bo->isNewBO()) return result;
  TBOField* opType = request.bo->getOpTypeField();
  if (opType == nullptr) return result;
  if (opType->isNull() || opType->AsString().empty()) {
    // A row without marker that the send completed in memory is stored with the same check.
    if (!request.bo->isModified()) return result;
    try {
      result.outcome = request.bo->WriteToDBIfUnchanged(boukUpdate) ? TClearOutcome::Cleared
                                                                    : TClearOutcome::Changed;
    } catch (...) {
      result.outcome = TClearOutcome::Failed;
      result.error = std::current_exception();
    }
    return result;
  }
  try {
    result.outcome = clearRow(alias, request, *opType);
  } catch (...) {
    result.outcome = TClearOutcome::Failed;
    result.error = std::current_exception();
  }
  if (result.outcome != TClearOutcome::Cleared) opType->Revert();
  return result;
}

}  // namespace

std::vector<TClearResult> ClearMarkersAfterSend(const std::string& alias,
                                                const std::vector<TClearRequest>& rows) {
  const TOpTypeBypassScope bypass;
  std::vector<TClearResult> results;
  results.reserve(rows.size());
  bool started = false;
  StartHotTransactionIfNeeded(started, alias, true);
  for (const TClearRequest& request : rows) results.push_back(clearOne(alias, request));
  if (!started) return results;
  try {
    CommitHotTransaction(alias, true);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    try {
      RollbackHotTransaction(alias, true);
    } catch (const std::exception&) {
      // The commit's own failure is what the callers report.
    }
    for (TClearResult& r : results)
      if (r.outcome == TClearOutcome::Cleared) {
        r.outcome = TClearOutcome::Failed;
        r.error = error;
      }
  }
  return results;
}

void WriteBOWithClearOpType(TBusinessObject* bo, ILogInterface* log, bool reraise) {
  if (!bo) return;
  try {
    try {
      write(*bo);
    } catch (const EBOOptLock& e) {
      EBOOptLock withReport(std::string(e.what()) + "\r\n" + e.formattedReport, e.bo, e.boField);
      withReport.oldValuesStr = e.oldValuesStr;
      withReport.dbValuesStr = e.dbValuesStr;
      withReport.newValuesStr = e.newValuesStr;
      withReport.sql = e.sql;
      withReport.addInfo = e.addInfo;
      withReport.formattedReport = e.formattedReport;
      throw withReport;
    }
  } catch (const std::exception& e) {
    if (log)
      log->LogError("WriteBOWithClearOpType - Could not write recently fetched record: " +
                    bo->BOKey() + ". Detail: " + e.what());
    if (reraise) throw;
  }
}

}  // namespace kestrune
