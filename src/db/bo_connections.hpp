// Database aliases: each worker thread registers the connections it opened under an alias
// ("BO_PW", "BO_PR", ...) and gets a pair of transactions of its own for them; every read and
// write of the framework resolves its alias to the calling thread's connection and transaction
// at the moment it runs. The registry is guarded by gBofSync.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/date_time.hpp"
#include "db/db_value.hpp"

namespace kestrune {

class ILogInterface;
class TIBDatabase;
class TIBSQL;
class TIBTransaction;

/// Thread ids as the registry keys them (the kernel's thread id, in decimal).
using TThreadId = std::int64_t;
TThreadId CurrentThreadId();
/// The id of the thread that started the program (recorded when the program starts).
TThreadId MainThreadId();

/// The aliases the framework defines. "BO_PR" is the reference database, "BO_PW" the store
/// database; any other text is a valid alias too.
inline constexpr const char* kBOAliasNames[] = {
    "BO_RQ7745",        "BO_STATS",     "BO_RQ7745_STAT", "BO_TORVELINE", "BO_KVLCENTRAL",
    "BO_KVLSATELLITE",  "BO_TVHISTORY", "BO_LOOMBRACE",   "BO_PR",        "BO_PW",
    "BO_TASKSCHEDULER", "BO_KEDRLOCAL", "BO_POLLING"};

/// Retry of statements on lock conflicts: attempts after the first run, and the pause between.
extern int gBOLockRetryAttempts;
extern int gBOLockRetryDelayMS;
/// The log that BoExecSQL's retry writes to (the repository's); none at first.
void SetBOLogInterface(ILogInterface* log);
ILogInterface* GetBOLogInterface();

/// Receives the statements the framework runs, when SQL logging is on.
class IBoLogItf {
 public:
  virtual ~IBoLogItf() = default;
  /// One statement (its text, values bound apart) run on that database between the two times.
  virtual void LogSql(const std::string& databaseName, const std::string& sql, TDateTime startTime,
                      TDateTime endTime) = 0;
};
/// The SQL log (the repository's); none at first.
void SetBoLogItf(IBoLogItf* log);
IBoLogItf* GetBoLogItf();
/// The SQL-log switch; off at first.
void SetLogBOSqlEnabled(bool enabled);
bool LogBOSqlEnabled();
/// Hands the statement to the SQL log with the database name of the alias's connection, when
/// the switch is on and a log is installed. Never raises.
void LogBOSql(const std::string& aAlias, const std::string& aSQL, TDateTime startTime,
              TDateTime endTime) noexcept;

// ---- Connections ----

/// Registers a connection (and an optional separate one for writing) under the alias for a
/// thread (-1: the calling one), and creates the calling thread's transaction pair for the alias
/// unless it has one; aWait makes the update transaction wait on locks. A second registration
/// for the same thread and alias raises EBOException.
void RegisterBOConnection(const std::string& aAlias, TIBDatabase& aPrimaryConnection,
                          TIBDatabase* aUpdateConnection = nullptr, TThreadId aThreadId = -1,
                          bool aWait = false);
/// Removes the alias's registrations that use either connection, and the calling thread's
/// transaction pair with each; the transactions stay with their connection.
void UnregisterBOConnection(const std::string& aAlias, TIBDatabase& aConnection,
                            TIBDatabase* aSecondConnection = nullptr);
/// The calling thread's connection for the alias (for writing or reading); else the main
/// thread's; else the other threads' registrations in turn. None found: EBoDbError
/// "No connection registered for alias: ..." when failIfNotRegistered, else null.
TIBDatabase* GetBOConnection(const std::string& aAlias, bool forUpdate,
                             bool failIfNotRegistered = true);

// ---- Transactions ----

/// A thread's two transactions for an alias; not owned (their connection owns them).
struct TBOIBTransactionPair {
  TIBTransaction* FUpdateTrx = nullptr;
  TIBTransaction* FReadTrx = nullptr;
};

/// The calling thread's update or read transaction for the alias; without a pair, the default
/// transaction of the alias's connection. Raises EBoDbError when there is none or it belongs to
/// another thread.
TIBTransaction& GetBOTransaction(const std::string& aAlias, bool forUpdate);
/// A transaction named aName on aConnection (null: the alias's connection of that purpose),
/// tagged with the calling thread: an existing one of that name unless forceNew, else a new one
/// with the read-only or update parameters.
TIBTransaction& CreateBONamedTransaction(const std::string& aAlias, const std::string& aName,
                                         bool readOnly, TIBDatabase* aConnection = nullptr,
                                         bool forceNew = false, bool aWait = false);
/// Creates "BO_TRX_READ_WRITE_<thread id>" and "BO_TRX_READ_ONLY_<thread id>" and registers
/// them as the calling thread's pair for the alias.
void CreateBOTransactionPair(const std::string& aAlias, bool forceNew, bool aWait);
void RegisterBOTransactionPair(const std::string& aAlias, TIBTransaction& aUpdateTrx,
                               TIBTransaction& aReadTrx);
/// Removes the calling thread's pair for the alias and hands back its transactions.
void UnregisterBOTransactionPair(const std::string& aAlias, TIBTransaction*& aUpdateTrx,
                                 TIBTransaction*& aReadTrx);
/// The calling thread's pair for the alias; null when none and not required (raises when
/// required).
const TBOIBTransactionPair* GetBOTransactionPair(const std::string& aAlias, bool required);
/// The alias, "_" and the thread id (-1: the calling thread). Case-sensitive.
std::string TransactionPairKey(const std::string& aAlias, TThreadId aThreadId = -1);

// ---- Statements ----

/// True when the upper-cased text begins with "INSERT", "DELETE", "UPDATE" or "EXECUTE".
bool IsUpdateStatement(const std::string& aSQL);
/// Runs one statement on the alias under the lock-conflict retry, on the update connection and
/// transaction when forUpdate is set or IsUpdateStatement, else on the read ones, binding
/// aParams by position; answers the rows affected. With raiseIfManyRecordsAffected, more than
/// one row raises EBOMultipleRecordsAffected and the statement is undone: in a transaction the
/// caller holds, back to a savepoint taken before it (EBoDbError when that undo fails: the
/// transaction must then be rolled back), else with the transaction this call started.
std::int64_t BoExecSQL(const std::string& aAlias, const std::string& aSQL, bool forUpdate,
                       const TParams* aParams = nullptr, bool raiseIfManyRecordsAffected = false);
std::int64_t BoExecSQLNoParams(const std::string& aAlias, const std::string& aSQL, bool forUpdate,
                               bool raiseIfManyRecordsAffected = false);

/// A statement on the alias's connection, in aTransaction, else the connection's default
/// transaction, else the calling thread's; run at once when execute is set. Null when execute
/// is set and the text is empty.
std::unique_ptr<TIBSQL> CreateBOIBSQL(const std::string& aAlias, const std::string& aSQL,
                                      bool execute, bool forUpdate,
                                      TIBTransaction* aTransaction = nullptr);
/// The same, always in the calling thread's transaction.
std::unique_ptr<TIBSQL> CreateBOIBSQLForThread(const std::string& aAlias, const std::string& aSQL,
                                               bool execute, bool forUpdate);
/// A query on aConnection (null: the alias's) in aTransaction (null: the calling thread's, for
/// writing when forUpdate or IsUpdateStatement); opened on its first row when open is set.
std::unique_ptr<TIBSQL> CreateBODataset(const std::string& aAlias, const std::string& aSQL,
                                        bool open, bool forUpdate,
                                        TIBDatabase* aConnection = nullptr,
                                        TIBTransaction* aTransaction = nullptr);

/// The first column of a one-row query on the alias in the calling thread's transaction, or
/// aDefault when there is no row. Values bind to the "?" markers in order.
std::string BoGetSqlValueStr(const std::string& aAlias, const std::string& aSQL, bool forUpdate,
                             const std::string& aDefault,
                             const std::vector<TDbValue>& aParams = {});
std::int32_t BoGetSqlValueInt(const std::string& aAlias, const std::string& aSQL, bool forUpdate,
                              std::int32_t aDefault, const std::vector<TDbValue>& aParams = {});
TDateTime BoGetSqlValueDateTime(const std::string& aAlias, const std::string& aSQL, bool forUpdate,
                                TDateTime aDefault, const std::vector<TDbValue>& aParams = {});

// ---- Hot transactions: a job's own transaction around several writes ----

bool IsHotTransactionActive(const std::string& aAlias, bool forUpdate);
/// Connects the alias's connection when needed and starts the calling thread's transaction.
void StartHotTransaction(const std::string& aAlias, bool forUpdate);
/// Raise EBoDbError "Cannot Commit on alias: ..." / "Cannot Rollback on alias: ..." when the
/// thread's transaction is not active.
void CommitHotTransaction(const std::string& aAlias, bool forUpdate);
void RollbackHotTransaction(const std::string& aAlias, bool forUpdate);
/// Starts the thread's transaction unless it is active; `started` tells whether it did.
void StartHotTransactionIfNeeded(bool& started, const std::string& aAlias, bool forUpdate);
/// When started: commits; a failed commit is rolled back first when rollbackOnFailure.
void CommitHotTransactionIfStarted(bool started, const std::string& aAlias, bool forUpdate,
                                   bool rollbackOnFailure);
void RollbackHotTransactionIfStarted(bool started, const std::string& aAlias, bool forUpdate);

}  // namespace kestrune
