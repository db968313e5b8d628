#include "bo/write_bo_with_clear_op_type.hpp"

#include <algorithm>
#include <exception>

#include "common/text_utils.hpp"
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
  // A text longer than its column is cut, as the users' writes cut theirs: one such row must
  // not stop what comes after it.
  bo.WriteToDB(kind, true, true, true, true);
}

/// Rows whose clearing is the same update (the same columns set to the same values) are written
/// by one statement for up to this many of them: a page of sent rows then costs a few round trips
/// to the server instead of one a row. Past a few dozen rows the statement's preparation costs
/// more than the round trips it saves.
constexpr std::size_t kBatchRows = 25;
/// Each such statement runs in a savepoint of its own, which the next one's releases: a savepoint
/// that spanned many statements would make each later one slower on the server.
constexpr const char* kBatchSavepoint = "KESTRUNE_CLEAR_BATCH";
/// A row written alone is undone alone, with what its beforeDelete did, when it does not end
/// cleared.
constexpr const char* kRowSavepoint = "KESTRUNE_CLEAR_ROW";

/// Rows cleared by one statement: its head and values, and each row's own condition.
struct TBatch {
  std::string head;
  TParams headParams;
  std::vector<std::size_t> rows;
  std::vector<std::string> conditions;
  std::vector<TParams> conditionParams;
};

class TClearing {
 public:
  TClearing(const std::string& alias, const std::vector<TClearRequest>& requests)
      : FAlias(alias), FRequests(requests), FMarkers(requests.size()) {
    FResults.reserve(requests.size());
    for (const TClearRequest& r : requests)
      FResults.push_back({r.bo, TClearOutcome::NothingToClear, nullptr});
  }

  void Run() {
    for (std::size_t i = 0; i < FRequests.size(); ++i) clearOrQueue(i);
    if (!FBatches.empty()) runBatches();
  }

  /// A write that could not be undone: what the transaction holds is no longer what the results
  /// say, so it must be rolled back whole.
  std::exception_ptr Broken() const { return FBroken; }

  /// The results once the transaction ended; with `failure` (it was rolled back), every cleared
  /// row is a failed one. A row not cleared gets its marker back in memory.
  std::vector<TClearResult> Finish(std::exception_ptr failure) {
    for (std::size_t i = 0; i < FResults.size(); ++i) {
      if (failure && FResults[i].outcome == TClearOutcome::Cleared) {
        FResults[i].outcome = TClearOutcome::Failed;
        FResults[i].error = failure;
      }
      if (FMarkers[i].empty() || FResults[i].outcome == TClearOutcome::Cleared) continue;
      // The marker as read, also over a write whose in-memory ending ran before the rollback.
      TBOField* opType = FRequests[i].bo->getOpTypeField();
      opType->SetAsString(FMarkers[i]);
      opType->SyncOldToNew();
    }
    return std::move(FResults);
  }

 private:
  /// A marked row that a version identifies and an update clears waits for its batch; any other
  /// is cleared at once.
  void clearOrQueue(std::size_t i) {
    const TClearRequest& request = FRequests[i];
    TClearResult& result = FResults[i];
    if (request.bo == nullptr || request.bo->isNewBO()) return;
    TBOField* opType = request.bo->getOpTypeField();
    if (opType == nullptr) return;
    if (opType->isNull() || opType->AsString().empty()) {
      // A row without marker that the send completed in memory is stored with the same check.
      if (request.bo->isModified()) writeAlone(i, boukUpdate);
      return;
    }
    FMarkers[i] = opType->AsString();
    if (FMarkers[i] == "D") {
      writeAlone(i, boukDelete);
      return;
    }
    try {
      request.bo->setOpType("");
      if (!request.bo->HasRecordVersion()) {
        writeAlone(i, boukUpdate);
        return;
      }
      TParams headParams;
      std::string head = request.bo->UnchangedWriteHead(boukUpdate, headParams);
      if (head.empty()) {
        result.outcome = TClearOutcome::Cleared;
        return;
      }
      TParams conditionParams;
      std::string condition = request.bo->GenerateUnchangedRowWhereClause(conditionParams);
      TBatch& batch = batchFor(std::move(head), std::move(headParams));
      batch.rows.push_back(i);
      batch.conditions.push_back(std::move(condition));
      batch.conditionParams.push_back(std::move(conditionParams));
    } catch (...) {
      fail(i);
    }
  }

  TBatch& batchFor(std::string head, TParams headParams) {
    for (TBatch& b : FBatches)
      if (b.head == head &&
          std::equal(b.headParams.begin(), b.headParams.end(), headParams.begin(), headParams.end(),
                     [](const TParam& x, const TParam& y) { return x.Value == y.Value; }))
        return b;
    return FBatches.emplace_back(TBatch{std::move(head), std::move(headParams), {}, {}, {}});
  }

  /// Every batch's statements, each in a savepoint of its own: one that does not write exactly
  /// each of its rows (one changed, a condition naming more than its row, a lock) is undone, and
  /// each of its rows is written alone to learn its outcome.
  void runBatches() {
    for (const TBatch& batch : FBatches)
      for (std::size_t from = 0; from < batch.rows.size(); from += kBatchRows)
        runStatement(batch, from, std::min(batch.rows.size(), from + kBatchRows));
  }

  void runStatement(const TBatch& batch, std::size_t from, std::size_t to) {
    bool whole = false;
    if (!FBroken) {
      bool marked = false;
      try {
        BoExecSQLNoParams(FAlias, std::string("SAVEPOINT ") + kBatchSavepoint, true);
        marked = true;
        whole = writeRows(batch, from, to);
      } catch (...) {
        whole = false;
      }
      if (!whole && marked) undo(kBatchSavepoint);
    }
    for (std::size_t k = from; k < to; ++k) {
      const std::size_t i = batch.rows[k];
      if (FBroken) {
        fail(i, FBroken);
      } else if (!whole) {
        writeAlone(i, boukUpdate);
      } else {
        try {
          FRequests[i].bo->AfterUnchangedWrite(boukUpdate);
          FResults[i].outcome = TClearOutcome::Cleared;
        } catch (...) {
          // The row is written: only a rollback of the whole clearing makes the result true.
          fail(i);
          breakClearing();
        }
      }
    }
  }

  /// One statement for rows [from, to) of the batch; true when it wrote each of them.
  bool writeRows(const TBatch& batch, std::size_t from, std::size_t to) {
    std::string sql = batch.head + " where ";
    TParams params = batch.headParams;
    for (std::size_t k = from; k < to; ++k) {
      sql += (k == from ? "(" : " or (") + batch.conditions[k] + ")";
      params.insert(params.end(), batch.conditionParams[k].begin(), batch.conditionParams[k].end());
    }
    return BoExecSQL(FAlias, sql, true, &params, false) == static_cast<std::int64_t>(to - from);
  }

  /// Writes one row with its own check (a "D" row: deletes it, after its beforeDelete), undone
  /// with what its beforeDelete did unless it ends cleared.
  void writeAlone(std::size_t i, TBOUpdateKind kind) {
    const TClearRequest& request = FRequests[i];
    bool marked = false;
    try {
      BoExecSQLNoParams(FAlias, std::string("SAVEPOINT ") + kRowSavepoint, true);
      marked = true;
      if (kind == boukDelete) {
        if (request.beforeDelete) request.beforeDelete(*request.bo);
        request.bo->getOpTypeField()->Clear();
      }
      FResults[i].outcome =
          request.bo->WriteToDBIfUnchanged(kind) ? TClearOutcome::Cleared : TClearOutcome::Changed;
    } catch (...) {
      fail(i);
    }
    if (marked && FResults[i].outcome != TClearOutcome::Cleared) undo(kRowSavepoint);
  }

  void undo(const char* savepoint) {
    try {
      BoExecSQLNoParams(FAlias, std::string("ROLLBACK TO SAVEPOINT ") + savepoint, true);
    } catch (...) {
      breakClearing();
    }
  }

  void breakClearing() {
    if (!FBroken) FBroken = std::current_exception();
  }

  void fail(std::size_t i, std::exception_ptr error = std::current_exception()) {
    FResults[i].outcome = TClearOutcome::Failed;
    FResults[i].error = error;
  }

  const std::string& FAlias;
  const std::vector<TClearRequest>& FRequests;
  std::vector<TClearResult> FResults;
  /// The marker of each row as it was sent; empty for a row whose marker was not taken.
  std::vector<std::string> FMarkers;
  std::vector<TBatch> FBatches;
  std::exception_ptr FBroken;
};

}  // namespace

std::vector<TClearResult> ClearMarkersAfterSend(const std::string& alias,
                                                const std::vector<TClearRequest>& rows) {
  const TOpTypeBypassScope bypass;
  bool started = false;
  StartHotTransactionIfNeeded(started, alias, true);
  TClearing clearing(alias, rows);
  clearing.Run();
  std::exception_ptr failure = clearing.Broken();
  if (failure && !started) {
    // Only the caller can roll its transaction back.
    clearing.Finish(failure);
    std::rethrow_exception(failure);
  }
  if (started && !failure) {
    try {
      CommitHotTransaction(alias, true);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    try {
      if (IsHotTransactionActive(alias, true)) RollbackHotTransaction(alias, true);
    } catch (const std::exception&) {
      // The clearing's own failure is what the callers report.
    }
  }
  return clearing.Finish(failure);
}

bool WriteFetchedRow(TBusinessObject& row) {
  bool started = false;
  StartHotTransactionIfNeeded(started, row.BOAlias(), true);
  bool kept = false;
  try {
    if (row.getOpTypeField() != nullptr) {
      TParams key;
      const std::string condition = PKWhereClauseParams(row.pk(), key);
      std::vector<TDbValue> values;
      for (const TParam& p : key) values.push_back(p.Value);
      // Locked until the transaction ends: no marker comes between this read and the write.
      kept = !Trim(BoGetSqlValueStr(row.BOAlias(),
                                    "SELECT OPTYPE FROM " + row.tableName() + " WHERE " +
                                        condition + " WITH LOCK",
                                    true, "", values))
                  .empty();
    }
    if (kept)
      row.ReadFromDB(false, false, true, true);
    else
      WriteBOWithClearOpType(&row, nullptr, true);
  } catch (...) {
    RollbackHotTransactionIfStarted(started, row.BOAlias(), true);
    throw;
  }
  CommitHotTransactionIfStarted(started, row.BOAlias(), true, true);
  return !kept;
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
                    bo->BOKeyText() + ". Detail: " + e.what());
    if (reraise) throw;
  }
}

}  // namespace kestrune
