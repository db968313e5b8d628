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
  TSyncWriteGuard guard(gBofSync);
  std::string osUser;
  std::string computer;
  getCurrentOsUserAndComputerName(osUser, computer);
  TBoRECORDLOCK* lock = nullptr;
  try {
    lock = TBoRECORDLOCK::getInstance(tableName, pkcsv, anfLoadFromDB, afRefreshFromDB);
  } catch (const EBONotFoundInDB&) {
    return;
  }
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
  lock->SetDBStatus(dsNotExists);
}

bool IsEntityReservedByOther(const std::string& tableName, const std::string& pkcsv,
                             std::string& otherOsUser, std::string& otherComputer) {
  TSyncWriteGuard guard(gBofSync);
  otherOsUser.clear();
  otherComputer.clear();
  TBoRECORDLOCK& lock = LookUp(tableName, pkcsv);
  std::string osUser;
  std::string computer;
  getCurrentOsUserAndComputerName(osUser, computer);
  if (lock.DBStatus() != dsExists || HeldBy(lock, osUser, computer)) return false;
  otherComputer = lock.COMPUTERNAME_Field().AsString();
  otherOsUser = lock.OSUSER_Field().AsString();
  return true;
}

int LockCount(const std::string& tableName, const std::string& pkcsv) {
  TSyncWriteGuard guard(gBofSync);
  const TPrimaryKey key = initPkValues(TBoRECORDLOCK::StaticClassInfo().PKStructure,
                                       std::vector<TPKValue>{tableName, pkcsv});
  const auto found = LockCounts().find(
      getBOKeyFromPK("RECORDLOCK", key, TBoRECORDLOCK::StaticClassInfo().defaultBOAlias()));
  return found == LockCounts().end() ? 0 : found->second;
}

}  // namespace kestrune
