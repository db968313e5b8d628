// Row locks shared by processes and machines: a lock is a row of RECORDLOCK naming the locked
// table, the locked row's key ("COL=value" pairs joined by ",") and the operating-system user and
// computer holding it. One holder (user and computer) may take a lock several times; the process
// counts its takes and the row goes with the last release.
//
// Locking: each operation runs under the write side of gBofSync, so the threads of one process
// take and count a lock one at a time.
#pragma once

#include <string>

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

}  // namespace kestrune
