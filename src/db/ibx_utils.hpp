// Low-level routines over a connection, a transaction and a statement: run work inside a
// transaction with a retry on lock conflicts, read one value, make a transaction with the
// standard parameters, bind a parameter list, and a display copy of a statement.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/date_time.hpp"
#include "db/db_value.hpp"

namespace kestrune {

class ILogInterface;
class TIBDatabase;
class TIBSQL;
class TIBTransaction;

/// The kinds of lock error IsLockConflictError can be asked about (a bit set).
enum TLockErrorKind : unsigned { lekDeadlock = 1, lekLockConflict = 2 };

/// True when the message's lock-error kind is in `kinds`. A message containing "deadlock" is a
/// deadlock whatever else it contains; "lock conflict on no wait transaction" and
/// "lock time-out on wait transaction" are lock conflicts. Case-sensitive.
bool IsLockConflictError(const std::string& message, unsigned kinds);

/// Work run by HandleIbTrx; it may set the number of rows it affected (-1 before it does).
using TIbTrxProc = std::function<void(std::int64_t& rowsAffected)>;

/// Runs proc inside `transaction`. When the transaction was not active, it is started before
/// and committed after each pass; a failed pass is committed instead of rolled back when it
/// affected no row or the transaction is read-only. A lock conflict (not a deadlock) is retried
/// after delayMs, up to `attempts` times, when this routine owns the transaction or
/// retryWhenActive is set; every other failure, and the last conflict, reaches the caller.
/// A database that was not connected is opened for the call and closed afterwards.
void HandleIbTrx(TIBDatabase* database, TIBTransaction& transaction, const TIbTrxProc& proc,
                 bool retryWhenActive, const std::string& sqlText, ILogInterface* log, int delayMs,
                 int attempts);
/// The same on a statement's connection, transaction and text.
void HandleIbTrx(TIBSQL& sql, const TIbTrxProc& proc, int attempts, int delayMs, ILogInterface* log,
                 bool retryWhenActive);

/// A new transaction owned by the database with the standard parameters ("write" or "read",
/// "read_committed", "rec_version", "nowait"), committed when it ends with its connection.
TIBTransaction& CreateIBTransaction(TIBDatabase& database, bool write, bool autoStart);

/// One-row queries answering the first column, or aDefault when there is no row. The
/// transaction is the one given, else the connection's default one, else a read-only one made
/// for the call. Values bind to the "?" markers in order; a count that differs from the
/// statement's markers raises "Expecting N params in the query, found M in the passed array".
std::int32_t GetSqlValueInt(TIBDatabase& conn, const std::string& sql,
                            const std::vector<TDbValue>& params, std::int32_t aDefault,
                            TIBTransaction* transaction = nullptr);
std::int32_t GetSqlValueInt(TIBDatabase& conn, const std::string& sql, std::int32_t aDefault,
                            TIBTransaction* transaction = nullptr);
std::string GetSqlValueStr(TIBDatabase& conn, const std::string& sql,
                           const std::vector<TDbValue>& params, const std::string& aDefault,
                           TIBTransaction* transaction = nullptr);
std::string GetSqlValueStr(TIBDatabase& conn, const std::string& sql, const std::string& aDefault,
                           TIBTransaction* transaction = nullptr);
TDateTime GetSqlValueDateTime(TIBDatabase& conn, const std::string& sql,
                              const std::vector<TDbValue>& params, TDateTime aDefault,
                              TIBTransaction* transaction = nullptr);
TDateTime GetSqlValueDateTime(TIBDatabase& conn, const std::string& sql, TDateTime aDefault,
                              TIBTransaction* transaction = nullptr);

/// Binds entry i of the list to marker i. After each entry, a non-empty parsedSQL (a display
/// copy with ":NAME" markers) gets the entry's value put in (ReplaceNamedParams). A failure to
/// bind is raised with a message naming the parameter, its value and parsedSQL.
void AssignParamsToIBSQL(TIBSQL& sql, const TParams& params, std::string& parsedSQL);

/// The terminators AssignParamsToIBSQL passes: comma, blank, ')', ';', single and double quote.
inline constexpr const char* kNamedParamTerminators = ", );'\"";

/// For each terminator c, every ":" + name + c (case-insensitive) becomes "'" + value + "'" + c.
/// For display only; the result is never run.
void ReplaceNamedParams(std::string& sql, const std::string& name, const std::string& value,
                        const std::string& terminators);

}  // namespace kestrune
