// Row locks shared by processes and machines: a lock is a row of RECORDLOCK naming the locked
// table, the locked row's key ("COL=value" pairs joined by ",") and the operating-system user and
// computer holding it. One holder (user and computer) may take a lock several times; the process
// counts its takes and the row goes with the last release.
//
// Locking: each operation runs under the write side of gBofSync, so the threads of one process
// take and count a lock one at a time.
//
// Lock definitions say which locks an object takes when it is edited: per table, a list of
// (table to lock, its lock columns, the object's columns giving their values). The key text of
// a definition pairs each lock column with the object's value: "COL1=v1,COL2=v2".
#pragma once

#include <string>
#include <vector>

#include "bo/business_object.hpp"

namespace kestrune {

/// Takes the lock of one row. Raises EBOPLock "<table> is currently being used by <user>." when
/// another user or computer holds it, also when that one wrote its lock row between this
/// process's look-up and its own insert. A lock row another process has written but not yet
/// committed is waited for (gBOLockRetryAttempts times gBOLockRetryDelayMS, logged to the
/// framework's log, gBofSync released meanwhile); still uncommitted, it raises EBOPLock
/// "<table> is currently being used by another process.".
void AcquireEntity(const std::string& tableName, const std::string& pkcsv);
/// Gives one take back; the last one deletes the lock row. Nothing when no row records the lock.
/// Raises std::runtime_error "<table> is currently being used by <user>." when another holds it.
void ReleaseEntity(const std::string& tableName, const std::string& pkcsv);
/// True, with the holder, when another user or computer holds the lock; the out-values are
/// emptied first.
bool IsEntityReservedByOther(const std::string& tableName, const std::string& pkcsv,
                             std::string& otherOsUser, std::string& otherComputer);
/// The operating-system user of the process and the workstation's name. Raises
/// std::runtime_error "Cannot retrieve user name." when the system gives no user name.
void getCurrentOsUserAndComputerName(std::string& osUser, std::string& computerName);
/// How many takes of the lock this process holds (FLockCount).
int LockCount(const std::string& tableName, const std::string& pkcsv);

/// One lock that the objects of tableName take: the row of lockTableName whose key pairs the
/// columns of lockFieldsCSV with the values of the object's columns in boFieldsCSV, in order.
struct TRecordLockDefinition {
  std::string tableName;
  std::string lockTableName;
  std::string lockFieldsCSV;
  std::string boFieldsCSV;
};

/// Appends a definition to its table's list (the table name compared in upper case).
/// REQUIRES: done before objects of the table are edited.
void RegisterRecordLockDefinition(const TRecordLockDefinition& definition);
/// Empties the registry.
void ClearRecordLockDefinitions();
/// The table's definitions (any case) in registration order; empty when it has none.
std::vector<TRecordLockDefinition> FindRecordLockDefinitions(const std::string& tableName);
/// The key text of a definition for the object. Raises EBOException "Lock fields count mismatch
/// in lock definition." or "Field not found: "<name>"".
std::string RecordLockKeyText(TBusinessObject& bo, const TRecordLockDefinition& definition);

/// Before an edit (boukUpdate) or a deletion (boukDelete) of the object: takes the locks of its
/// table's definitions unless an earlier edit holds them, and counts the edit. boukInsert
/// leaves out the definitions that lock the object's own table. Nothing for a table without
/// definitions. A lock that cannot be taken gives back those taken before it, then raises.
void AcquirePLockIfNecessary(TBusinessObject& bo, TBOUpdateKind updateKind);
/// After an edit ends: gives back the locks of the table's definitions and resets the count.
void ReleaseRecordPLocks(TBusinessObject& bo);

}  // namespace kestrune
