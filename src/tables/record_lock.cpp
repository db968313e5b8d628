/*
 * Implements persistent record locks stored as RecordLock rows keyed by table name and key text,
 * plus a registry of lock definitions. Each definition maps a business object's table to the lock
 * rows its edits must take. AcquirePLockIfNecessary takes every applicable lock on an object's
 * outermost edit and rolls back if any take fails; ReleaseRecordPLocks drops them. Within a
 * process, locks are re-entrant: LockCounts tallies takes per row, and a row is deleted only when
 * its last take is released. A holder is identified by OS user plus computer name, and every
 * shared map is guarded by gBofSync.
 */
#include "tables/record_lock.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "bo/bo_exceptions.hpp"
#include "common/log_interface.hpp"
#include "common/system_utils.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "db/bo_connections.hpp"
#include "db/bof_sync.hpp"
#include "tables/generated/framework_tables.hpp"

namespace kestrune {

namespace {

/// The process's takes per lock row (by the row's BOKey). Guarded by gBofSync.
std::map<std::string, int>& LockCounts() {
  static std::map<std::string, int> counts;
  return counts;
}

/// Upper-cased table name -> its lock definitions. Guarded by gBofSync.
std::map<std::string, std::vector<TRecordLockDefinition>>& LockDefinitions() {
  static std::map<std::string, std::vector<TRecordLockDefinition>> definitions;
  return definitions;
}

/// The definitions an edit of that kind uses.
std::vector<TRecordLockDefinition> DefinitionsFor(TBusinessObject& bo, TBOUpdateKind kind) {
  std::vector<TRecordLockDefinition> used;
  for (auto& definition : FindRecordLockDefinitions(bo.tableName())) {
    // On insert, any definition whose lock table is the object's own table (case ignored) is
    // skipped.
    if (kind != boukInsert || !SameText(definition.tableName, definition.lockTableName))
      used.push_back(std::move(definition));
  }
  return used;
}

std::string HeldByText(const std::string& tableName, TBoRECORDLOCK& lock) {
  return tableName + " is currently being used by " + lock.OSUSER_Field().AsString() + ".";
}

bool HeldBy(TBoRECORDLOCK& lock, const std::string& osUser, const std::string& computer) {
  return lock.OSUSER_Field().AsString() == osUser &&
         lock.COMPUTERNAME_Field().AsString() == computer;
}

/// The lock row, always read again from the database; an empty object when there is none.
TBoRECORDLOCK& LookUp(const std::string& tableName, const std::string& pkcsv) {
  return *TBoRECORDLOCK::getInstance(tableName, pkcsv, anfCreateEmptyIfNotInDB, afRefreshFromDB);
}

/// The lock row found in the database is the process's own take or someone else's lock.
void TakeExisting(const std::string& tableName, TBoRECORDLOCK& lock, const std::string& osUser,
                  const std::string& computer) {
  if (!HeldBy(lock, osUser, computer)) throw EBOPLock(HeldByText(tableName, lock), &lock);
  // A row this holder owns but this process never counted starts at 0 here, so it becomes 1.
  ++LockCounts()[lock.BOKey()];
}

bool IsKeyViolation(const std::exception& e) {
  return std::string_view(e.what()).find("violation of PRIMARY or UNIQUE KEY constraint") !=
         std::string_view::npos;
}

/// One attempt at the lock, under gBofSync. False when another process's lock row is written
/// but not yet committed, so that neither it nor this process's insert can be seen through.
bool TryAcquire(const std::string& tableName, const std::string& pkcsv, const std::string& osUser,
                const std::string& computer) {
  TSyncWriteGuard guard(gBofSync);
  TBoRECORDLOCK& lock = LookUp(tableName, pkcsv);
  if (lock.DBStatus() == dsExists) {
    TakeExisting(tableName, lock, osUser, computer);
    return true;
  }
  lock.OSUSER_Field().SetAsString(osUser);
  lock.COMPUTERNAME_Field().SetAsString(computer);
  try {
    lock.WriteToDB(boukInsert);
  } catch (const std::runtime_error& e) {
    // Any failure other than a duplicate key goes to the caller unchanged.
    if (!IsKeyViolation(e)) throw;
    // Another process wrote the row since the look-up: its lock, not a key violation.
    if (!lock.ReadFromDB(false, false, false, true)) return false;
    TakeExisting(tableName, lock, osUser, computer);
    return true;
  }
  LockCounts()[lock.BOKey()] = 1;
  return true;
}

}  // namespace

void getCurrentOsUserAndComputerName(std::string& osUser, std::string& computerName) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  // The name comes from the effective user. A lookup error, an unknown user or an empty name all
  // raise.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr || *found->pw_name == '\0') {
    throw std::runtime_error("Cannot retrieve user name.");
  }
  osUser = found->pw_name;
  computerName = GetWorkstationName();
}

void AcquireEntity(const std::string& tableName, const std::string& pkcsv) {
  std::string osUser;
  std::string computer;
  getCurrentOsUserAndComputerName(osUser, computer);
  // This makes up to gBOLockRetryAttempts + 1 tries; for example, 3 allows 4 tries with 3 waits
  // between them. A lock held by another holder raises from TryAcquire at once, without any retry.
  for (int attempt = 0;; ++attempt) {
    if (TryAcquire(tableName, pkcsv, osUser, computer)) return;
    if (attempt >= gBOLockRetryAttempts) {
      throw EBOPLock(tableName + " is currently being used by another process.");
    }
    if (ILogInterface* log = GetBOLogInterface()) {
      log->LogError("Lock " + tableName + " (" + pkcsv + ") is being taken by another process." +
                    "  Retrying after " + std::to_string(gBOLockRetryDelayMS) + "ms wait");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gBOLockRetryDelayMS));
  }
}

void ReleaseEntity(const std::string& tableName, const std::string& pkcsv) {
  // The whole release, from lookup to delete, runs under one write guard.
  TSyncWriteGuard guard(gBofSync);
  std::string osUser;
  std::string computer;
  getCurrentOsUserAndComputerName(osUser, computer);
  TBoRECORDLOCK* lock = nullptr;
  try {
    lock = TBoRECORDLOCK::getInstance(tableName, pkcsv, anfLoadFromDB, afRefreshFromDB);
  } catch (const EBONotFoundInDB&) {
    // With no lock row, there is nothing to release and the call returns quietly.
    return;
  }
  // A row held by another user or computer raises instead of being deleted.
  if (!HeldBy(*lock, osUser, computer)) throw std::runtime_error(HeldByText(tableName, *lock));

  const auto count = LockCounts().find(lock->BOKey());
  // A row of this holder that this process never counted (left by an earlier run) goes too.
  if (count != LockCounts().end() && count->second > 1) {
    --count->second;
    return;
  }
  if (count != LockCounts().end()) LockCounts().erase(count);
  const TParams params{{"TABLENAME", tableName}, {"PKCSV", pkcsv}};
  BoExecSQL(lock->BOAlias(), "delete from RecordLock where tableName=? and pkcsv=?", true, &params);
  // The in-memory object is marked as gone to match the database after the direct delete.
  lock->SetDBStatus(dsNotExists);
}

bool IsEntityReservedByOther(const std::string& tableName, const std::string& pkcsv,
                             std::string& otherOsUser, std::string& otherComputer) {
  TSyncWriteGuard guard(gBofSync);
  // Both outputs are cleared so that they are empty whenever the result is false.
  otherOsUser.clear();
  otherComputer.clear();
  TBoRECORDLOCK& lock = LookUp(tableName, pkcsv);
  std::string osUser;
  std::string computer;
  getCurrentOsUserAndComputerName(osUser, computer);
  // A missing row or one's own row is not a reservation by another holder.
  if (lock.DBStatus() != dsExists || HeldBy(lock, osUser, computer)) return false;
  otherComputer = lock.COMPUTERNAME_Field().AsString();
  otherOsUser = lock.OSUSER_Field().AsString();
  return true;
}

int LockCount(const std::string& tableName, const std::string& pkcsv) {
  TSyncWriteGuard guard(gBofSync);
  // The BOKey is built from the key values alone, so the count is read without fetching the lock
  // row.
  const TPrimaryKey key = initPkValues(TBoRECORDLOCK::StaticClassInfo().PKStructure,
                                       std::vector<TPKValue>{tableName, pkcsv});
  const auto found = LockCounts().find(
      getBOKeyFromPK("RECORDLOCK", key, TBoRECORDLOCK::StaticClassInfo().defaultBOAlias()));
  return found == LockCounts().end() ? 0 : found->second;
}

}  // namespace kestrune

namespace kestrune {

void RegisterRecordLockDefinition(const TRecordLockDefinition& definition) {
  TSyncWriteGuard guard(gBofSync);
  // Keys are upper-cased so lookups ignore case. Several definitions, duplicates included, are
  // kept per table in registration order.
  LockDefinitions()[UpperCase(definition.tableName)].push_back(definition);
}

void ClearRecordLockDefinitions() {
  TSyncWriteGuard guard(gBofSync);
  LockDefinitions().clear();
}

std::vector<TRecordLockDefinition> FindRecordLockDefinitions(const std::string& tableName) {
  TSyncReadGuard guard(gBofSync);
  const auto found = LockDefinitions().find(UpperCase(tableName));
  // A copy is returned, which lets callers such as DefinitionsFor move entries out of it.
  return found == LockDefinitions().end() ? std::vector<TRecordLockDefinition>{} : found->second;
}

std::string RecordLockKeyText(TBusinessObject& bo, const TRecordLockDefinition& definition) {
  TSyncReadGuard guard(gBofSync, bo.UseBofSync());
  const std::vector<std::string> lockFields = SplitByDelimiters(definition.lockFieldsCSV, ",");
  const std::vector<std::string> boFields = SplitByDelimiters(definition.boFieldsCSV, ",");
  // Lock fields and object fields pair up by position, so both lists must be the same length.
  if (lockFields.size() != boFields.size())
    throw EBOException("Lock fields count mismatch in lock definition.", &bo);
  std::string key;
  for (std::size_t i = 0; i < lockFields.size(); ++i) {
    TBOField* field = bo.FindField(Trim(boFields[i]));
    if (field == nullptr) throw EBOException("Field not found: \"" + Trim(boFields[i]) + "\"", &bo);
    if (i > 0) key += ",";
    // For example, lockFieldsCSV "ID, BRANCH" with boFieldsCSV "ORDERID,BRANCHID" gives
    // "ID=42,BRANCH=7", with names trimmed.
    key += Trim(lockFields[i]) + "=" + field->AsString();
  }
  return key;
}

void AcquirePLockIfNecessary(TBusinessObject& bo, TBOUpdateKind updateKind) {
  TSyncWriteGuard guard(gBofSync);
  const std::vector<TRecordLockDefinition> definitions = DefinitionsFor(bo, updateKind);
  if (definitions.empty()) return;
  // Locks are only taken on the outermost edit; nested edits just raise the edit count.
  if (bo.LockAcquiredEditCount() == 0) {
    std::size_t taken = 0;
    try {
      for (; taken < definitions.size(); ++taken) {
        const TRecordLockDefinition& d = definitions[taken];
        AcquireEntity(d.lockTableName, RecordLockKeyText(bo, d));
      }
    } catch (...) {
      // The edit does not go ahead, so nothing may stay locked in its name.
      while (taken-- > 0) {
        const TRecordLockDefinition& d = definitions[taken];
        try {
          ReleaseEntity(d.lockTableName, RecordLockKeyText(bo, d));
        } catch (...) {
          // The refusal of the lock is what the caller must hear of.
        }
      }
      throw;
    }
  }
  // Only reached when every lock was taken or the edit was already holding them.
  bo.SetLockAcquiredEditCount(bo.LockAcquiredEditCount() + 1);
}

void ReleaseRecordPLocks(TBusinessObject& bo) {
  TSyncWriteGuard guard(gBofSync);
  // This uses every definition of the table, including those skipped on insert; ReleaseEntity
  // returns quietly where no row exists.
  const std::vector<TRecordLockDefinition> definitions = FindRecordLockDefinitions(bo.tableName());
  if (definitions.empty()) return;
  for (const TRecordLockDefinition& d : definitions)
    ReleaseEntity(d.lockTableName, RecordLockKeyText(bo, d));
  // The edit count returns to 0 however deeply edits were nested.
  bo.SetLockAcquiredEditCount(0);
}

}  // namespace kestrune
