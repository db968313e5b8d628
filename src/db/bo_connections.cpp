/*
 * Keeps the process-wide registries of database connections and transactions, keyed by alias and
 * thread, and builds the statement helpers on them. A thread registers its connection under an
 * alias (found without regard to case), and the first registration also creates that thread's pair
 * of named transactions, read-write and read-only, keyed "alias_threadid". The statement helpers
 * find the calling thread's transaction through GetBOTransaction, which checks that the
 * transaction's Tag matches the thread, and they log the SQL when that log is on. Every registry
 * access holds gBofSync, for reading or writing.
 */
#include "db/bo_connections.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <stdexcept>
#include <utility>

#include "db/bo_exception.hpp"
#include "db/bof_sync.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"

namespace kestrune {

// The kernel thread id from the gettid syscall, the same number that keys the registrations.
TThreadId CurrentThreadId() { return static_cast<TThreadId>(::syscall(SYS_gettid)); }

namespace {

// Static initialisation runs on the thread that starts the program.
const TThreadId gMainThreadId = CurrentThreadId();

// Atomics, so the log hooks can be set and read from any thread without gBofSync.
std::atomic<ILogInterface*> gBOLogInterface{nullptr};
std::atomic<IBoLogItf*> gBoLogItf{nullptr};
std::atomic<bool> gLogBOSql{false};

// Case-insensitive equality, one character at a time: "bo" equals "BO", and strings of different
// length never match.
bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

struct TBOConnectionPair {
  int FRegId = 0;
  TIBDatabase* FPrimaryConnection = nullptr;
  TIBDatabase* FUpdateConnection = nullptr;

  // Without an update connection the primary connection serves writes too.
  TIBDatabase* UpdateConnection() const {
    return FUpdateConnection ? FUpdateConnection : FPrimaryConnection;
  }
  // A null pointer never matches, so a null second connection matches nothing.
  bool Uses(const TIBDatabase* c) const {
    return c && (c == FPrimaryConnection || c == UpdateConnection());
  }
  TIBDatabase* Pick(bool forUpdate) const {
    return forUpdate ? UpdateConnection() : FPrimaryConnection;
  }
};

class TBOAliasConnections {
 public:
  explicit TBOAliasConnections(std::string aAlias) : FAlias(std::move(aAlias)) {}

  int IndexOf(const std::string& key) const {
    for (std::size_t i = 0; i < FConnections.size(); ++i)
      if (FConnections[i].first == key) return static_cast<int>(i);
    return -1;
  }

  // The calling thread's registration, else the main thread's, else the round robin.
  TIBDatabase* getHotConnection(bool forUpdate, bool failIfNotRegistered) {
    // The key is the thread id in decimal; thread 4711 looks for "4711".
    int i = IndexOf(std::to_string(CurrentThreadId()));
    if (i < 0) i = IndexOf(std::to_string(gMainThreadId));
    TIBDatabase* c = i >= 0 ? FConnections[static_cast<std::size_t>(i)].second.Pick(forUpdate)
                            : getAnotherConnection(forUpdate, failIfNotRegistered);
    if (!c && failIfNotRegistered)
      throw std::runtime_error("No connections available for " + FAlias);
    return c;
  }

  // Borrows the other threads' registrations in turn, never the main thread's.
  TIBDatabase* getAnotherConnection(bool forUpdate, bool failIfNotRegistered) {
    const std::string mainKey = std::to_string(gMainThreadId);
    for (std::size_t n = 0; n < FConnections.size(); ++n) {
      // Advances the cursor cyclically. With 3 entries, 2 goes to 0 and the starting -1 goes to 0,
      // so each entry is tried once per call.
      FHotConnectionIndex = FHotConnectionIndex + 1 >= static_cast<int>(FConnections.size())
                                ? 0
                                : FHotConnectionIndex + 1;
      const auto& [key, pair] = FConnections[static_cast<std::size_t>(FHotConnectionIndex)];
      // The main thread's registration is never lent out.
      if (key == mainKey) continue;
      if (TIBDatabase* c = pair.Pick(forUpdate)) return c;
    }
    // Reached when nothing is registered or only the main thread is.
    if (failIfNotRegistered) throw std::runtime_error("Connection Pool Empty for " + FAlias);
    return nullptr;
  }

  std::string FAlias;
  // Starts at -1 so the first advance lands on entry 0.
  int FHotConnectionIndex = -1;
  /// Thread id in decimal and its registration, in registration order.
  std::vector<std::pair<std::string, TBOConnectionPair>> FConnections;
};

// Aliases are looked up without regard to case; an alias keeps its entry for the life of the
// process.
std::vector<std::unique_ptr<TBOAliasConnections>> gBOConnections;
// Keyed by the alias text as passed plus the thread id, so case matters here, unlike in the alias
// lookup.
std::map<std::string, TBOIBTransactionPair> gBOTransactionPairs;
// Only ever increases, so each registration gets a new id.
int gRegistrationCounter = 0;

TBOAliasConnections* findAlias(const std::string& aAlias) {
  for (auto& a : gBOConnections)
    if (sameText(a->FAlias, aAlias)) return a.get();
  return nullptr;
}

std::string threadText() { return std::to_string(CurrentThreadId()); }

// Unregisters the calling thread's pair and discards the returned pointers; the transactions are
// not freed here. It throws when the thread has no pair.
void dropTransactionPair(const std::string& aAlias) {
  TIBTransaction *upd = nullptr, *read = nullptr;
  UnregisterBOTransactionPair(aAlias, upd, read);
}

}  // namespace

TThreadId MainThreadId() { return gMainThreadId; }

// Lock-retry count and delay handed to HandleIbTrx by BoExecSQL.
int gBOLockRetryAttempts = 20;
int gBOLockRetryDelayMS = 200;

void SetBOLogInterface(ILogInterface* log) { gBOLogInterface = log; }
ILogInterface* GetBOLogInterface() { return gBOLogInterface; }

void SetBoLogItf(IBoLogItf* log) { gBoLogItf = log; }
IBoLogItf* GetBoLogItf() { return gBoLogItf; }
void SetLogBOSqlEnabled(bool enabled) { gLogBOSql = enabled; }
bool LogBOSqlEnabled() { return gLogBOSql; }

void LogBOSql(const std::string& aAlias, const std::string& aSQL, TDateTime startTime,
              TDateTime endTime) noexcept {
  // The hook is loaded once, so a concurrent change cannot take effect between the check and the
  // call.
  IBoLogItf* log = gBoLogItf;
  if (!gLogBOSql || !log) return;
  try {
    // Without failing, so an unknown alias logs an empty database name.
    TIBDatabase* c = GetBOConnection(aAlias, false, false);
    log->LogSql(c ? c->DatabaseName : std::string(), aSQL, startTime, endTime);
  } catch (...) {
    // The statement log is a diagnostic: it never turns a statement into a failure.
  }
}

// ---- Connections ----

void RegisterBOConnection(const std::string& aAlias, TIBDatabase& aPrimaryConnection,
                          TIBDatabase* aUpdateConnection, TThreadId aThreadId, bool aWait) {
  // The write lock covers the whole registration, the creation of the transaction pair included.
  TSyncWriteGuard lock(gBofSync);
  TBOAliasConnections* entry = findAlias(aAlias);
  // The first registration for an alias creates its entry.
  if (!entry)
    entry = gBOConnections.emplace_back(std::make_unique<TBOAliasConnections>(aAlias)).get();
  // -1 means the calling thread.
  const std::string key = std::to_string(aThreadId == -1 ? CurrentThreadId() : aThreadId);
  // A thread has at most one registration per alias.
  if (entry->IndexOf(key) >= 0)
    throw EBOException(
        "A connection is already registered for this database type and this Thread Id");
  entry->FConnections.emplace_back(
      key, TBOConnectionPair{++gRegistrationCounter, &aPrimaryConnection, aUpdateConnection});
  try {
    // The pair is created for the calling thread, whichever thread id was registered.
    if (!GetBOTransactionPair(aAlias, false)) CreateBOTransactionPair(aAlias, false, aWait);
  } catch (...) {
    // A failed pair creation removes the registration just appended, so the registry is as it was
    // before the call.
    entry->FConnections.pop_back();
    throw;
  }
}

void UnregisterBOConnection(const std::string& aAlias, TIBDatabase& aConnection,
                            TIBDatabase* aSecondConnection) {
  TSyncWriteGuard lock(gBofSync);
  TBOAliasConnections* entry = findAlias(aAlias);
  if (!entry) return;
  auto& list = entry->FConnections;
  // Walks backwards so an erase never shifts entries not yet visited.
  for (int i = static_cast<int>(list.size()) - 1; i >= 0; --i) {
    const TBOConnectionPair& pair = list[static_cast<std::size_t>(i)].second;
    if (!pair.Uses(&aConnection) && !pair.Uses(aSecondConnection)) continue;
    // When the removed entry is the cursor, the cursor steps back one, so the next advance lands
    // on the entry that takes its place.
    if (i == entry->FHotConnectionIndex) --entry->FHotConnectionIndex;
    list.erase(list.begin() + i);
    // Runs once for each removed registration.
    dropTransactionPair(aAlias);
  }
}

TIBDatabase* GetBOConnection(const std::string& aAlias, bool forUpdate, bool failIfNotRegistered) {
  TSyncReadGuard lock(gBofSync);
  TBOAliasConnections* entry = findAlias(aAlias);
  try {
    // An unknown alias is thrown so it goes through the same handling as a failed lookup.
    if (!entry) throw std::runtime_error("not registered");
    return entry->getHotConnection(forUpdate, failIfNotRegistered);
  } catch (const std::exception&) {
    // Any lookup failure becomes EBoDbError when failing is asked for; otherwise the result is
    // null.
    if (failIfNotRegistered) throw EBoDbError("No connection registered for alias: " + aAlias);
    return nullptr;
  }
}

// ---- Transactions ----

std::string TransactionPairKey(const std::string& aAlias, TThreadId aThreadId) {
  // Example: alias "BO" on thread 4711 gives "BO_4711".
  return aAlias + "_" + std::to_string(aThreadId == -1 ? CurrentThreadId() : aThreadId);
}

const TBOIBTransactionPair* GetBOTransactionPair(const std::string& aAlias, bool required) {
  TSyncReadGuard lock(gBofSync);
  auto it = gBOTransactionPairs.find(TransactionPairKey(aAlias));
  // The pointer stays valid until the key is extracted, since std::map nodes do not move.
  if (it != gBOTransactionPairs.end()) return &it->second;
  if (required)
    throw std::logic_error("No transaction pair registered for alias " + aAlias +
                           " and thread ID " + threadText());
  return nullptr;
}

void RegisterBOTransactionPair(const std::string& aAlias, TIBTransaction& aUpdateTrx,
                               TIBTransaction& aReadTrx) {
  TSyncWriteGuard lock(gBofSync);
  // try_emplace never overwrites an existing pair.
  if (!gBOTransactionPairs.try_emplace(TransactionPairKey(aAlias), &aUpdateTrx, &aReadTrx).second)
    throw std::runtime_error("A transaction pair already exists for threadid: " + threadText() +
                             ", please unregister it first");
}

void UnregisterBOTransactionPair(const std::string& aAlias, TIBTransaction*& aUpdateTrx,
                                 TIBTransaction*& aReadTrx) {
  TSyncWriteGuard lock(gBofSync);
  // extract removes the entry, and the out-parameters get the two pointers; freeing them is left
  // to the caller.
  auto node = gBOTransactionPairs.extract(TransactionPairKey(aAlias));
  if (node.empty())
    throw std::runtime_error("No registered transaction pair was found for threadid: " +
                             threadText());
  aUpdateTrx = node.mapped().FUpdateTrx;
  aReadTrx = node.mapped().FReadTrx;
}

TIBTransaction& GetBOTransaction(const std::string& aAlias, bool forUpdate) {
  TIBTransaction* t = nullptr;
  {
    TSyncReadGuard lock(gBofSync);
    if (const TBOIBTransactionPair* pair = GetBOTransactionPair(aAlias, false))
      t = forUpdate ? pair->FUpdateTrx : pair->FReadTrx;
  }
  // Without a registered pair, the default transaction of the thread's connection is used.
  if (!t)
    if (TIBDatabase* c = GetBOConnection(aAlias, forUpdate, false)) t = c->DefaultTransaction;
  if (!t) throw EBoDbError("No transaction registered to IBX Connection under alias: " + aAlias);
  // Tag holds the id of the thread that created the transaction. A transaction made on thread 4711
  // and used from thread 4712 throws here.
  if (t->Tag != CurrentThreadId())
    throw EBoDbError("Transaction " + t->Name + " has been registered to another thread (" +
                     threadText() + "), please re-register it first");
  return *t;
}

TIBTransaction& CreateBONamedTransaction(const std::string& aAlias, const std::string& aName,
                                         bool readOnly, TIBDatabase* aConnection, bool forceNew,
                                         bool aWait) {
  // A read-write transaction goes on the update connection and a read-only one on the primary.
  TIBDatabase* c = aConnection ? aConnection : GetBOConnection(aAlias, !readOnly, true);
  TSyncWriteGuard lock(gBofSync);
  // Unless forceNew is set, a transaction with the same name on this connection is returned as it
  // is.
  if (!forceNew)
    if (TIBTransaction* t = c->FindTransaction(aName)) return *t;
  TIBTransaction& t = CreateIBTransaction(*c, !readOnly, readOnly);
  t.Name = aName;
  t.Tag = CurrentThreadId();
  if (!readOnly) {
    // Uncommitted writes are never committed on their own when the connection closes.
    t.DefaultAction = TTransactionAction::Rollback;
    if (aWait) t.Params.back() = "wait";
  }
  return t;
}

void CreateBOTransactionPair(const std::string& aAlias, bool forceNew, bool aWait) {
  const std::string id = threadText();
  TSyncWriteGuard lock(gBofSync);
  // A failure frees only what was made here: a transaction found by its name may serve a pair
  // already registered.
  std::vector<TIBTransaction*> made;
  // Whether the name existed is read before the call, so only new transactions are recorded in
  // made.
  const auto create = [&](const std::string& name, bool readOnly) -> TIBTransaction& {
    TIBDatabase* c = GetBOConnection(aAlias, !readOnly, true);
    const bool existed = !forceNew && c->FindTransaction(name);
    TIBTransaction& t = CreateBONamedTransaction(aAlias, name, readOnly, c, forceNew, aWait);
    if (!existed) made.push_back(&t);
    return t;
  };
  try {
    TIBTransaction& upd = create("BO_TRX_READ_WRITE_" + id, false);
    TIBTransaction& read = create("BO_TRX_READ_ONLY_" + id, true);
    RegisterBOTransactionPair(aAlias, upd, read);
  } catch (...) {
    // Frees only the transactions this call created, then rethrows.
    for (TIBTransaction* t : made) t->DefaultDatabase().FreeTransaction(*t);
    throw;
  }
}

// ---- Statements ----

bool IsUpdateStatement(const std::string& aSQL) {
  // Matches the first word as a prefix, without regard to case: "update t set x=1" and "EXECUTE
  // PROCEDURE p" count, "SELECT ..." does not, and leading spaces are not skipped.
  for (const char* word : {"INSERT", "DELETE", "UPDATE", "EXECUTE"}) {
    const std::string w(word);
    if (aSQL.size() >= w.size() && sameText(aSQL.substr(0, w.size()), w)) return true;
  }
  return false;
}

namespace {

constexpr const char* kOneRowSavepoint = "KESTRUNE_ONE_ROW";

void undoManyRows(TIBTransaction& t, std::int64_t rows) {
  try {
    // Rolls back only what followed the savepoint, which is the one statement.
    t.ExecuteImmediate(std::string("ROLLBACK TO SAVEPOINT ") + kOneRowSavepoint);
  } catch (const std::exception& e) {
    throw EBoDbError("A statement that affected " + std::to_string(rows) +
                     " records could not be undone: " + e.what());
  }
}

}  // namespace

std::int64_t BoExecSQL(const std::string& aAlias, const std::string& aSQL, bool forUpdate,
                       const TParams* aParams, bool raiseIfManyRecordsAffected) {
  // A write is either asked for or recognised by the statement's first word.
  const bool update = forUpdate || IsUpdateStatement(aSQL);
  TIBTransaction& t = GetBOTransaction(aAlias, update);
  // Within a running transaction the statement is kept for the next write of the same text.
  std::unique_ptr<TIBSQL> own;
  TIBSQL* sql = nullptr;
  // In a running transaction the cached statement is reused; otherwise a new statement is owned
  // here and freed on return.
  if (t.InTransaction()) {
    sql = &t.CachedStatement(aSQL);
  } else {
    own = CreateBOIBSQL(aAlias, aSQL, false, update, &t);
    sql = own.get();
  }
  // In a transaction the caller holds, a statement that writes more than one row is undone
  // alone: nothing else would undo it before the caller commits.
  const bool undoable = raiseIfManyRecordsAffected && t.InTransaction();
  std::int64_t rows = 0;
  TDateTime started, ended;
  // The body runs inside HandleIbTrx with the lock-retry count and delay and the BO log interface.
  HandleIbTrx(
      *sql,
      [&](std::int64_t& rowsAffected) {
        if (aParams) {
          std::string parsed;
          AssignParamsToIBSQL(*sql, *aParams, parsed);
        }
        started = Now();
        // The savepoint is set just before execution, so undoManyRows removes only this
        // statement's effect.
        if (undoable) t.ExecuteImmediate(std::string("SAVEPOINT ") + kOneRowSavepoint);
        sql->ExecQuery();
        sql->Close();
        ended = Now();
        // The count goes both to HandleIbTrx through rowsAffected and to the caller.
        rows = rowsAffected = sql->RowsAffected();
        // Example: 3 rows affected inside a transaction are rolled back to the savepoint, then
        // EBOMultipleRecordsAffected is thrown. Outside a transaction there is no savepoint, and
        // only the exception is thrown.
        if (raiseIfManyRecordsAffected && rows > 1) {
          if (undoable) undoManyRows(t, rows);
          throw EBOMultipleRecordsAffected("The operation would affect more than 1 record.");
        }
      },
      gBOLockRetryAttempts, gBOLockRetryDelayMS, GetBOLogInterface(), true);
  // Logged only on success; an exception skips this line.
  LogBOSql(aAlias, aSQL, started, ended);
  return rows;
}

std::int64_t BoExecSQLNoParams(const std::string& aAlias, const std::string& aSQL, bool forUpdate,
                               bool raiseIfManyRecordsAffected) {
  return BoExecSQL(aAlias, aSQL, forUpdate, nullptr, raiseIfManyRecordsAffected);
}

std::unique_ptr<TIBSQL> CreateBOIBSQL(const std::string& aAlias, const std::string& aSQL,
                                      bool execute, bool forUpdate, TIBTransaction* aTransaction) {
  TIBDatabase* c = GetBOConnection(aAlias, forUpdate, true);
  // The connection lookup comes first, so an unknown alias throws even when there is nothing to
  // execute. An empty statement with execute set returns null.
  if (execute && aSQL.empty()) return nullptr;
  // The transaction is the one given, else the connection's default, else the thread's own.
  TIBTransaction* t = aTransaction ? aTransaction : c->DefaultTransaction;
  if (!t) t = &GetBOTransaction(aAlias, forUpdate);
  auto sql = std::make_unique<TIBSQL>(*c, t);
  sql->SetSQL(aSQL);
  if (execute) {
    const TDateTime started = Now();
    try {
      sql->ExecQuery();
    } catch (...) {
      // A failed statement is logged too, then rethrown.
      LogBOSql(aAlias, aSQL, started, Now());
      throw;
    }
    LogBOSql(aAlias, aSQL, started, Now());
  }
  return sql;
}

std::unique_ptr<TIBSQL> CreateBOIBSQLForThread(const std::string& aAlias, const std::string& aSQL,
                                               bool execute, bool forUpdate) {
  return CreateBOIBSQL(aAlias, aSQL, execute, forUpdate, &GetBOTransaction(aAlias, forUpdate));
}

std::unique_ptr<TIBSQL> CreateBODataset(const std::string& aAlias, const std::string& aSQL,
                                        bool open, bool forUpdate, TIBDatabase* aConnection,
                                        TIBTransaction* aTransaction) {
  // update chooses only the transaction; the connection follows forUpdate as passed. Example:
  // "INSERT ..." with forUpdate false uses the primary connection with the read-write transaction.
  const bool update = forUpdate || IsUpdateStatement(aSQL);
  TIBDatabase* c = aConnection ? aConnection : GetBOConnection(aAlias, forUpdate, true);
  auto sql =
      std::make_unique<TIBSQL>(*c, aTransaction ? aTransaction : &GetBOTransaction(aAlias, update));
  sql->SetSQL(aSQL);
  if (open) {
    try {
      sql->ExecQuery();
    } catch (const std::exception& e) {
      // Rethrown as a plain runtime_error with the same message, so the original exception type is
      // lost.
      throw std::runtime_error(e.what());  // opening reports a plain failure, as it always has
    }
  }
  return sql;
}

namespace {
template <typename T, typename Reader>
T boGetSqlValue(const std::string& aAlias, const std::string& aSQL, bool forUpdate, T aDefault,
                const std::vector<TDbValue>& aParams, Reader reader) {
  TIBDatabase* c = GetBOConnection(aAlias, forUpdate, true);
  // The reader runs on the thread's transaction for the same forUpdate.
  return reader(*c, aSQL, aParams, aDefault, &GetBOTransaction(aAlias, forUpdate));
}
}  // namespace

std::string BoGetSqlValueStr(const std::string& aAlias, const std::string& aSQL, bool forUpdate,
                             const std::string& aDefault, const std::vector<TDbValue>& aParams) {
  try {
    // The cast picks the one overload of GetSqlValueStr with this signature.
    return boGetSqlValue<std::string>(
        aAlias, aSQL, forUpdate, aDefault, aParams,
        static_cast<std::string (*)(TIBDatabase&, const std::string&, const std::vector<TDbValue>&,
                                    const std::string&, TIBTransaction*)>(&GetSqlValueStr));
  } catch (const std::exception& e) {
    const TDateTime now = Now();
    // The failure is logged as its message followed by the SQL, with no duration.
    LogBOSql(aAlias, std::string(e.what()) + ": " + aSQL, now, now);
    throw;
  }
}

std::int32_t BoGetSqlValueInt(const std::string& aAlias, const std::string& aSQL, bool forUpdate,
                              std::int32_t aDefault, const std::vector<TDbValue>& aParams) {
  return boGetSqlValue<std::int32_t>(
      aAlias, aSQL, forUpdate, aDefault, aParams,
      static_cast<std::int32_t (*)(TIBDatabase&, const std::string&, const std::vector<TDbValue>&,
                                   std::int32_t, TIBTransaction*)>(&GetSqlValueInt));
}

TDateTime BoGetSqlValueDateTime(const std::string& aAlias, const std::string& aSQL, bool forUpdate,
                                TDateTime aDefault, const std::vector<TDbValue>& aParams) {
  return boGetSqlValue<TDateTime>(
      aAlias, aSQL, forUpdate, aDefault, aParams,
      static_cast<TDateTime (*)(TIBDatabase&, const std::string&, const std::vector<TDbValue>&,
                                TDateTime, TIBTransaction*)>(&GetSqlValueDateTime));
}

// ---- Hot transactions ----

bool IsHotTransactionActive(const std::string& aAlias, bool forUpdate) {
  // Throws through GetBOTransaction when the thread has no usable transaction.
  return GetBOTransaction(aAlias, forUpdate).InTransaction();
}

void StartHotTransaction(const std::string& aAlias, bool forUpdate) {
  try {
    TIBDatabase* c = GetBOConnection(aAlias, forUpdate, true);
    // A closed connection is opened before the transaction starts.
    if (!c->Connected()) c->Open();
    GetBOTransaction(aAlias, forUpdate).StartTransaction();
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());  // the hot operation reports a plain failure
  }
}

void CommitHotTransaction(const std::string& aAlias, bool forUpdate) {
  TIBTransaction& t = GetBOTransaction(aAlias, forUpdate);
  // Committing with no running transaction is an error, not a no-op.
  if (!t.InTransaction())
    throw EBoDbError("Cannot Commit on alias: " + aAlias +
                     " - Hot connection not currently in transaction.");
  t.Commit();
}

void RollbackHotTransaction(const std::string& aAlias, bool forUpdate) {
  TIBTransaction& t = GetBOTransaction(aAlias, forUpdate);
  if (!t.InTransaction())
    throw EBoDbError("Cannot Rollback on alias: " + aAlias +
                     " - Hot connection not currently in transaction.");
  t.Rollback();
}

void StartHotTransactionIfNeeded(bool& started, const std::string& aAlias, bool forUpdate) {
  // started is true only when this call began the transaction. An outer caller that already
  // started one keeps the commit, so nested calls leave it alone.
  started = !IsHotTransactionActive(aAlias, forUpdate);
  if (started) StartHotTransaction(aAlias, forUpdate);
}

void CommitHotTransactionIfStarted(bool started, const std::string& aAlias, bool forUpdate,
                                   bool rollbackOnFailure) {
  if (!started) return;
  try {
    CommitHotTransaction(aAlias, forUpdate);
  } catch (...) {
    // When the rollback itself throws, its exception propagates instead of the commit's.
    if (rollbackOnFailure) RollbackHotTransactionIfStarted(started, aAlias, forUpdate);
    throw;
  }
}

void RollbackHotTransactionIfStarted(bool started, const std::string& aAlias, bool forUpdate) {
  if (started) RollbackHotTransaction(aAlias, forUpdate);
}

}  // namespace kestrune
