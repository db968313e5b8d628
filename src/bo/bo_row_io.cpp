// TBusinessObject: reading its row, writing it back with the optimistic check, and the conflict
// report.
#include <fmt/format.h>

#include <cmath>

#include "bo/business_object.hpp"
#include "bo/check_bo_columns.hpp"
#include "bo/data_protector.hpp"
#include "common/log_interface.hpp"
#include "common/sync_objects.hpp"
#include "common/text_utils.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"

namespace kestrune {

namespace {

const char* const kCRLF = "\r\n";
// Half a millisecond expressed as a fraction of a day, the unit of the date-time values compared
// below.
constexpr double kHalfMillisecond = 0.5 / kMSecsPerDay;

/// Holds back update notifications for a scope; the last one out sends one that was held back.
class TDelayedNotifications {
 public:
  TDelayedNotifications(std::atomic<std::int32_t>& requests, std::atomic<bool>& pending,
                        TBusinessObject& bo)
      : FRequests(requests), FPending(pending), FBO(bo) {
    // Each live scope adds one request, so nested scopes stack.
    ++FRequests;
  }
  ~TDelayedNotifications() {
    // Only the outermost scope sends, and at most one notification. For example, two nested scopes
    // that held back three updates end with a single ctUpdate. exchange clears the pending mark in
    // the same step.
    if (--FRequests == 0 && FPending.exchange(false)) FBO.NotifyBoListeners(ctUpdate, nullptr);
  }
  TDelayedNotifications(const TDelayedNotifications&) = delete;
  TDelayedNotifications& operator=(const TDelayedNotifications&) = delete;

 private:
  std::atomic<std::int32_t>& FRequests;
  std::atomic<bool>& FPending;
  TBusinessObject& FBO;
};

/// The first 30 characters, padded to 30 (the report's "%-30.30s").
std::string Column30(const std::string& text) {
  // The text is cut in code points, not bytes, so a multi-byte character is never split. resize
  // both truncates long text and pads short text with spaces.
  std::u32string chars = Utf8Decode(text);
  chars.resize(30, U' ');
  return Utf8Encode(chars);
}

/// "name=value" entries of the report's lists.
std::string ValueOf(const std::string& entry) { return entry.substr(entry.find('=') + 1); }

std::string OldValueEntry(TBOField& field) {
  // A column never read, or one whose last-read value is null, shows as <null>.
  if (!field.isInitialized() || field.isOldNull()) return field.FieldName() + "=<null>";
  return field.FieldName() + "=" + field.getOldAsString();
}

std::string NewValueEntry(TBOField& field) {
  if (!field.isInitialized()) return field.FieldName() + "=<null>";
  // "(*)" marks a value changed since it was read; the report's header tells the reader to look
  // for it.
  const std::string mark = field.isModified() ? "(*)" : "";
  return field.FieldName() + "=" + mark + (field.isNull() ? "<null>" : field.AsString());
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------------------

std::vector<int> TBusinessObject::FillListWithIBSQLFieldsPositionsForBoFieldsIndex(
    const TBOClassInfo& classInfo, const TIBSQL& aIBSQL) {
  const TBOFieldInfoList& infos = classInfo.FieldsInfos;
  // Indexed by the field's position in the object; each entry holds the query's position for that
  // field name. Using at() throws if a field index falls outside the field count.
  std::vector<int> list(infos.Count(), -1);
  for (std::size_t i = 0; i < infos.Count(); ++i) {
    list.at(infos[i].FieldIndexInBo()) = aIBSQL.FieldIndex(infos[i].FieldName());
  }
  return list;
}

std::vector<int> TBusinessObject::FillListWithBoFieldsIndexForIBSQLFieldsPositions(
    const TBOClassInfo& classInfo, const TIBSQL& aIBSQL) {
  // The reverse mapping: for each query column, the object's field index for its upper-cased name.
  std::vector<int> list(aIBSQL.FieldCount(), -1);
  for (int c = 0; c < aIBSQL.FieldCount(); ++c) {
    list[c] = classInfo.getFieldIndexInBo(UpperCase(aIBSQL.Field(c).Name()));
  }
  return list;
}

void TBusinessObject::ReadFromIBSQLRecord(const TIBSQL& aIBSQL,
                                          const std::vector<int>& indexCorrespondanceList,
                                          bool keepBOChanges, bool syncFieldsOldToNew) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // The list must give one entry per object field, in the object's field order.
  if (indexCorrespondanceList.size() != FFields.size()) {
    throw std::logic_error(
        "IndexCorrespondanceList count mismatch with the number of fields contained in TBO" +
        tableName() + " in call to ReadFromIBSQLRecord");
  }
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    // A negative entry means the query has no such column, so the field keeps its current value.
    if (indexCorrespondanceList[i] < 0) continue;
    TBOField& field = *FFields[i];
    const bool readOnly = field.isReadOnly();
    // A read-only key field is never overwritten from the row. At most, its old values are synced
    // and the date-time adjustment below is applied.
    if (readOnly && FIsKeyField[i]) {
      if (syncFieldsOldToNew) {
        // A key date-time takes the ten-thousandths of its row, which the key's text (to the
        // millisecond) cannot hold: a condition on the key then names this row and no other.
        const TIBXSQLVAR& column = aIBSQL.Field(indexCorrespondanceList[i]);
        // For example, a key holding 10:00:00.123 and a row holding 10:00:00.1234 differ by 0.4
        // ms, so the row's finer value is taken. A gap of 0.5 ms or more means a different value,
        // which is left alone.
        if (field.DataType() == bftDateTime && !column.IsNull() &&
            std::fabs(column.AsDateTime().Value -
                      static_cast<TBODateTimeField&>(field).AsDateTime().Value) <
                kHalfMillisecond) {
          field.SetIsReadOnly(false);
          field.AssignFromTIBXSQLVAR(column);
          field.SetIsReadOnly(true);
        }
        field.SyncOldToNew();
      }
      continue;
    }
    field.SetIsReadOnly(false);
    try {
      // With keepBOChanges, a field changed in memory takes the row's value as its old value, then
      // gets its change back. It therefore stays modified against the row just read.
      const bool keep = keepBOChanges && field.isModified();
      const TDbValue changed = keep ? field.GetAsVariant() : TDbValue();
      field.AssignFromTIBXSQLVAR(aIBSQL.Field(indexCorrespondanceList[i]));
      if (syncFieldsOldToNew) field.SyncOldToNew();
      if (keep) field.SetAsVariant(changed);
    } catch (...) {
      // The field's read-only flag is restored even when an assignment throws.
      field.SetIsReadOnly(readOnly);
      throw;
    }
    field.SetIsReadOnly(readOnly);
  }
  // A read without the version keeps the one of the read before: a sent row read again must
  // still be compared with the row that was sent.
  if (const int versionColumn = aIBSQL.FieldIndex(kRecordVersionColumn); versionColumn >= 0)
    FRecordVersion = aIBSQL.Field(versionColumn).AsInt64();
  // Records the read time that IsStale measures against.
  FInvalidateLastReadTickMS.store(BOTickCountMS());
}

bool TBusinessObject::ReadFromDB(bool raiseErrorIfNotFound, bool keepBOChanges, bool useUpdateTrx,
                                 bool syncFieldsOldToNew) {
  // Set first, so a disabled database answers false with the status left unknown.
  SetDBStatus(dsUnknown);
  if (!gDatabaseEnabled) return false;
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // Notifications raised while the fields are overwritten go out once, when this read ends.
  TDelayedNotifications delay(FDelayNotificationRequests, FHasDelayedNotifications, *this);
  TIBDatabase* connection = GetBOConnection(FBOAlias, useUpdateTrx);
  TParams params;
  const std::string sql =
      "SELECT * FROM " + tableName() + " WHERE " + PKWhereClauseParams(FPK, params);
  TIBTransaction& trx = GetBOTransaction(FBOAlias, useUpdateTrx);
  // Only a transaction this call started is committed or rolled back here; a caller's open
  // transaction is left to the caller.
  const bool started = !trx.InTransaction();
  if (started) trx.StartTransaction();
  bool found = false;
  try {
    TIBSQL query(*connection, &trx);
    query.SetSQL(sql);
    for (std::size_t i = 0; i < params.size(); ++i)
      query.Param(static_cast<int>(i)) = params[i].Value;
    query.ExecQuery();
    found = !query.Eof();
    SetDBStatus(found ? dsExists : dsNotExists);
    if (found) {
      ReadFromIBSQLRecord(query,
                          FillListWithIBSQLFieldsPositionsForBoFieldsIndex(FClassInfo, query),
                          keepBOChanges, syncFieldsOldToNew);
    } else if (raiseErrorIfNotFound) {
      // The status is already dsNotExists when this throws; the catch below rolls back a
      // transaction that this call started.
      throw EBONotFoundInDB(tableName() + "(" + PKValuesCSV(FPK) + ") not found in database.",
                            this);
    }
  } catch (...) {
    if (started) trx.Rollback();
    throw;
  }
  if (started) trx.Commit();
  return found;
}

void TBusinessObject::RefreshDbStatus(bool forUpdate) {
  if (!gDatabaseEnabled) {
    // With no database, every object counts as not existing, so a later WriteToDB inserts.
    SetDBStatus(dsNotExists);
    return;
  }
  TParams params;
  const std::string sql =
      "select count(*) from " + tableName() + " where " + PKWhereClauseParams(FPK, params);
  std::vector<TDbValue> values;
  for (const TParam& param : params) values.push_back(param.Value);
  const int count = BoGetSqlValueInt(FBOAlias, sql, forUpdate, 0, values);
  SetDBStatus(count != 0 ? dsExists : dsNotExists);
}

// ---- Writing ---------------------------------------------------------------------------------

void TBusinessObject::ClipStringFields() {
  for (auto& owned : FFields) {
    TBOField& field = *owned;
    // Only initialized, writable, non-blob string fields that were changed are clipped.
    if (field.DataType() != bftString || !field.isInitialized() || field.isReadOnly() ||
        field.isBlob() || !field.isModified()) {
      continue;
    }
    const std::int32_t size = FClassInfo.FieldsInfos[field.FieldIndex()].Size();
    // A size of zero or less gives no limit to clip to.
    if (size <= 0) continue;
    std::u32string chars = Utf8Decode(field.AsString());
    // Lengths are in characters: with a size of 10, eleven two-byte characters (22 bytes) are cut
    // to ten.
    if (chars.size() <= static_cast<std::size_t>(size)) continue;
    chars.resize(size);
    field.SetAsString(Utf8Encode(chars));
  }
}

void TBusinessObject::ProtectUpdatedFields() {
  const std::shared_ptr<IDataProtector> protector = GetDataProtector();
  // Nothing happens for an unprotected table or one without a PERMID_ column.
  if (!protector->IsTableProtected(FBOAlias, tableName())) return;
  TBOField* permidField = FindField("PERMID_");
  if (permidField == nullptr) return;
  const std::string permid = permidField->AsString();
  for (auto& field : FFields) {
    if (!field->isModified()) continue;
    // A failing field is logged and skipped, so the remaining fields are still protected and the
    // write is not undone.
    try {
      protector->ProtectField(field->FieldName(), tableName(), permid);
    } catch (const std::exception& e) {
      if (ILogInterface* log = GetBOLogInterface()) {
        log->LogError(std::string("An error occured when protecting a field: ") + e.what());
      }
    }
  }
}

void TBusinessObject::RaiseInvalid(const std::vector<TBOFieldMessage>& messages,
                                   const std::string& boMsg, TBOUpdateKind kind) {
  const char* verb = kind == boukUpdate   ? "updated"
                     : kind == boukInsert ? "inserted"
                     : kind == boukDelete ? "deleted"
                                          : "written";
  // For example: "The ORDERS 42 will not be updated because it is invalid.", followed by one line
  // per field message.
  std::string text = "The " + tableName() + " " + PKValuesCSV(FPK) + " will not be " + verb +
                     " because it is invalid." + boMsg;
  for (const TBOFieldMessage& m : messages) text += kCRLF + m.field->FieldName() + ": " + m.message;
  throw EBOValidity(text, this);
}

void TBusinessObject::WriteToDB(TBOUpdateKind aBOUpdateKind, bool reloadAfterWrite,
                                bool raiseIfNothingToDo,
                                bool checkAndClipStringFieldsToMaxCapacityIfNecessary,
                                bool doOptLockCheck) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  if (checkAndClipStringFieldsToMaxCapacityIfNecessary) ClipStringFields();

  // A pending delete overrides the requested kind.
  TBOUpdateKind kind = DeleteOnNextWriteToDb() ? boukDelete : aBOUpdateKind;
  if (kind == boukUnknown) {
    // An unknown kind is resolved from the row's presence, asking the database only when the
    // status is not known yet.
    if (DBStatus() == dsUnknown) RefreshDbStatus(false);
    kind = DBStatus() == dsExists ? boukUpdate : boukInsert;
  }

  if (TBOField* opType = getOpTypeField()) {
    // A marker the caller cleared stays cleared.
    if (!(opType->AsString().empty() && !opType->getOldAsString().empty())) Touch();
    if (DBStatus() == dsUnknown) RefreshDbStatus(false);
    // Only a row already in the database is kept. A marked row that was never written is still
    // deleted, which executes nothing.
    if (opType->isInitialized() && opType->AsString() == "D" && DBStatus() == dsExists) {
      // A marked row is kept for the upload, which sends and then purges it.
      SetDeleteOnNextWriteToDb(false);
      kind = boukUpdate;
    }
  }

  TParams params;
  std::string sql;
  switch (kind) {
    case boukUpdate:
      sql = GenerateUpdateSQL(params, doOptLockCheck);
      break;
    case boukInsert:
      sql = GenerateInsertSQL(params);
      break;
    case boukDelete:
      sql = GenerateDeleteSQL(params);
      break;
    case boukUnknown:
      throw EBOException(
          "Unknown operation to perform to write \"" + tableName() + "\" to the database.", this);
  }
  // Empty SQL for an unmodified object is silently a no-op.
  if (sql.empty() && raiseIfNothingToDo && isModified()) {
    throw EBOException(
        "No SQL statement could be formulated to write \"" + tableName() + "\" to the database.",
        this);
  }
  // Deleting a row the database does not hold executes nothing, but FinishWrite still marks the
  // object as not existing.
  if (kind == boukDelete && (DBStatus() != dsExists || isNewBO())) {
    if (DBStatus() == dsUnknown) RefreshDbStatus(false);
    if (DBStatus() != dsExists) sql.clear();
  }

  if (!sql.empty()) ExecuteWrite(kind, sql, params);

  // The reload raises if the row is gone, except after a delete, and reads through the update
  // transaction.
  if (reloadAfterWrite && gDatabaseEnabled) ReadFromDB(kind != boukDelete, false, true, false);
  FinishWrite(kind);
}

void TBusinessObject::ExecuteWrite(TBOUpdateKind kind, const std::string& sql, TParams& params) {
  std::vector<TBOFieldMessage> messages;
  std::string boMsg;
  // Validation runs only when there is SQL to execute.
  if (!isBoValid(messages, boMsg, kind, false)) RaiseInvalid(messages, boMsg, kind);
  const std::int64_t rowsAffected =
      gDatabaseEnabled ? BoExecSQL(FBOAlias, sql, true, &params, true) : 1;
  CheckRowsAffected(rowsAffected, sql);
  RowWritten(kind);
}

void TBusinessObject::RowWritten(TBOUpdateKind kind) {
  // This write made a new version of the row, which no read has seen.
  FRecordVersion.reset();
  FDeleteOnNextWriteToDb.store(false);
  // Before the old values follow the new ones, so the protector sees what changed.
  if (kind == boukUpdate) ProtectUpdatedFields();
}

void TBusinessObject::FinishWrite(TBOUpdateKind kind) {
  // The status reflects the write before AfterWriteToDB runs.
  SetDBStatus(kind == boukDelete ? dsNotExists : dsExists);
  try {
    AfterWriteToDB(kind);
  } catch (...) {
    // Old values follow the new ones whether or not the hook throws, so the written changes are no
    // longer counted as modified.
    SyncOldToNew();
    throw;
  }
  SyncOldToNew();
}

std::string TBusinessObject::UnchangedWriteHead(TBOUpdateKind aBOUpdateKind, TParams& params) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // A delete needs neither a set list nor validation.
  if (aBOUpdateKind == boukDelete) return "delete from " + tableName();
  if (aBOUpdateKind != boukUpdate)
    throw std::logic_error("WriteToDBIfUnchanged updates or deletes a row.");
  const std::string setList = GenerateUpdateSetList(params);
  // Nothing changed means nothing to write; WriteToDBIfUnchanged then answers true.
  if (setList.empty()) return "";
  std::vector<TBOFieldMessage> messages;
  std::string boMsg;
  if (!isBoValid(messages, boMsg, aBOUpdateKind, false))
    RaiseInvalid(messages, boMsg, aBOUpdateKind);
  return "update " + tableName() + " set " + setList;
}

void TBusinessObject::AfterUnchangedWrite(TBOUpdateKind aBOUpdateKind) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  RowWritten(aBOUpdateKind);
  FinishWrite(aBOUpdateKind);
}

bool TBusinessObject::WriteToDBIfUnchanged(TBOUpdateKind aBOUpdateKind) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  TParams params;
  std::string sql = UnchangedWriteHead(aBOUpdateKind, params);
  if (sql.empty()) return true;
  sql += " where " + GenerateUnchangedRowWhereClause(params);
  const std::int64_t rowsAffected =
      gDatabaseEnabled ? BoExecSQL(FBOAlias, sql, true, &params, true) : 1;
  // A row changed by someone else yields false without an exception, and the object's old values
  // and status stay as they were.
  if (rowsAffected < 1) return false;
  AfterUnchangedWrite(aBOUpdateKind);
  return true;
}

void TBusinessObject::WriteWholeRow(const TWholeRowTarget& target) {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // Asked in the write's own transaction: the row of the key as this write will find it.
  RefreshDbStatus(true);
  // The status comes from the count just made, never from a cached value.
  const TBOUpdateKind kind = DBStatus() == dsExists ? boukUpdate : boukInsert;
  TParams params;
  const std::string sql = kind == boukUpdate ? GenerateWholeRowUpdateSQL(params, target)
                                             : GenerateWholeRowInsertSQL(params, target);
  // Even with no SQL to execute, the status and old values are still settled.
  if (!sql.empty()) ExecuteWrite(kind, sql, params);
  FinishWrite(kind);
}

void TBusinessObject::WriteToDBRefreshOnOptLock(
    TBOUpdateKind aBOUpdateKind, bool reloadAfterWrite, bool raiseIfNothingToDo,
    bool checkAndClipStringFieldsToMaxCapacityIfNecessary) {
  try {
    // Retried only once; a second EBOOptLock reaches the caller.
    WriteToDB(aBOUpdateKind, reloadAfterWrite, raiseIfNothingToDo,
              checkAndClipStringFieldsToMaxCapacityIfNecessary, true);
  } catch (const EBOOptLock&) {
    // The conflict report re-read the row, keeping the changes made in memory.
    WriteToDB(aBOUpdateKind, reloadAfterWrite, raiseIfNothingToDo,
              checkAndClipStringFieldsToMaxCapacityIfNecessary, true);
  }
}

// ---- The conflict report ---------------------------------------------------------------------

void TBusinessObject::CheckRowsAffected(std::int64_t rowsAffected, const std::string& sql) {
  // At least one affected row means no conflict.
  if (rowsAffected >= 1) return;
  EBOOptLock e(
      "The record has been modified or deleted since its last reading.\r\nYou can cancel this "
      "record operation or you can skip this warning, then retry and the changes will be "
      "applied.",
      this);
  e.sql = sql;
  std::string& report = e.formattedReport;
  report = "Opt Lock detected while writing BO to database: " + BOKeyText() + kCRLF +
           "No record affected while executing:" + kCRLF + sql + kCRLF +
           (isModified() ? "BO marked as MODIFIED (seek for (*) marks below)"
                         : "BO marked as NOT MODIFIED");
  // A column never read has no last-read value to be in conflict with.
  std::vector<bool> wasRead;
  // The in-memory values are captured before the re-read below overwrites the old values.
  for (auto& field : FFields) {
    wasRead.push_back(field->isInitialized());
    e.oldValuesStr.push_back(OldValueEntry(*field));
    e.newValuesStr.push_back(NewValueEntry(*field));
  }
  // The re-read keeps the changes made in memory and makes the database's values the new old
  // values. That is what lets WriteToDBRefreshOnOptLock's retry pass the check. The DATABASE
  // column is then read from those old values.
  if (ReadFromDB(false, true, true, true)) {
    report += std::string("Record is present in the databse.") + kCRLF;
    for (auto& field : FFields) e.dbValuesStr.push_back(OldValueEntry(*field));
  } else {
    e.addInfo = BOKeyText() + " not found in database.";
  }
  report += e.addInfo + kCRLF + kCRLF + "Table: " + tableName() + kCRLF + kCRLF;
  report += fmt::format("{} {} {} {}", Column30("FIELD"), Column30("NEW VALUES (<--modified(*)-->"),
                        Column30("LAST READ <--opt lock(!)-->"), Column30("DATABASE")) +
            kCRLF;
  report += fmt::format("{} {} {} {}", Column30("-----"), Column30("-----------------------------"),
                        Column30("---------------------------"), Column30("--------")) +
            kCRLF;
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    const std::string oldValue = Column30(ValueOf(e.oldValuesStr[i]));
    // When the row is gone, the DATABASE column is blank, so every column that was read is
    // flagged.
    const std::string dbValue = Column30(i < e.dbValuesStr.size() ? ValueOf(e.dbValuesStr[i]) : "");
    // Values are compared as shown: the first 30 characters, padded.
    const bool conflict = wasRead[i] && oldValue != dbValue;
    const std::string name = (conflict ? "(!) " : "") + FFields[i]->FieldName();
    report += fmt::format("{} {} {} {}", Column30(name), Column30(ValueOf(e.newValuesStr[i])),
                          oldValue, dbValue) +
              kCRLF;
  }
  // Thrown after the object has been re-read, so its old values already match the database.
  throw e;
}

}  // namespace kestrune
