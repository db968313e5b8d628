/*
 * Runs database work inside a transaction with retries on lock conflicts, reads a single value
 * from a query, and binds parameter lists while keeping a display copy of the statement.
 * HandleIbTrx is the core: the one-value readers go through InternalGetSqlValue, which picks or
 * makes a transaction, runs the query inside HandleIbTrx and frees a transaction it made. Lock
 * conflicts are recognised only from the exception's message text by IsLockConflictError.
 * AssignParamsToIBSQL binds by position and updates a named-marker copy through
 * ReplaceNamedParams.
 */
#include "db/ibx_utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/log_interface.hpp"
#include "db/ib_database.hpp"
#include "db/ib_error.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"

namespace kestrune {

namespace {

// Retries of the one-value readers; the same values as the framework's.
constexpr int kReadAttempts = 20;
constexpr int kReadDelayMs = 200;

// Ends a failed pass of a transaction HandleIbTrx started; a failure here would hide the
// pass's own error, so it is dropped.
void endFailedPass(TIBTransaction& t, std::int64_t rowsAffected) noexcept {
  if (!t.InTransaction()) return;
  try {
    // rowsAffected still -1 (proc never set it) on a write transaction rolls back; 0 commits, as
    // does any count on a read-only one.
    if (rowsAffected == 0 || t.IsReadOnly())
      t.Commit();
    else
      t.Rollback();
  } catch (const std::exception&) {
    // A commit that failed leaves the handle set, so a rollback is still tried.
    try {
      if (t.InTransaction()) t.Rollback();
    } catch (const std::exception&) {
    }
  }
}

using TColumnProc = std::function<void(const TIBXSQLVAR&)>;

void InternalGetSqlValue(TIBDatabase& conn, const std::string& sqlText, TIBTransaction* transaction,
                         const std::vector<TDbValue>& params, const TColumnProc& onFirstColumn) {
  // own is set only for a transaction made here, and only that one is freed at the end.
  TIBTransaction* own = nullptr;
  TIBTransaction* t = transaction ? transaction : conn.DefaultTransaction;
  // A read transaction without AutoStart: HandleIbTrx finds it inactive, so it starts and commits
  // it on each pass and may retry conflicts.
  if (!t) t = own = &CreateIBTransaction(conn, false, false);
  try {
    TIBSQL sql(conn, t);
    sql.SetSQL(sqlText);
    HandleIbTrx(
        &conn, *t,
        [&](std::int64_t&) {
          const int count = sql.ParamCount();
          // Zero markers skip the check: three values against none bind nothing, while three
          // values against two markers raise.
          if (count > 0 && static_cast<std::size_t>(count) != params.size())
            throw std::runtime_error(
                fmt::format("Expecting {} params in the query, found {} in the passed array", count,
                            params.size()));
          for (std::size_t i = 0; i < params.size() && i < static_cast<std::size_t>(count); ++i)
            sql.Param(static_cast<int>(i)) = params[i];
          try {
            sql.ExecQuery();
            // Only the first column of the first row is read; with no row the caller's result
            // keeps aDefault.
            if (!sql.Eof()) onFirstColumn(sql.Field(0));
          } catch (...) {
            // The cursor is closed before the error leaves, so a retried pass runs ExecQuery on a
            // closed statement.
            sql.Close();
            throw;
          }
          sql.Close();
        },
        true, sqlText, nullptr, kReadDelayMs, kReadAttempts);
  } catch (...) {
    if (own) conn.FreeTransaction(*own);
    throw;
  }
  if (own) conn.FreeTransaction(*own);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

bool IsLockConflictError(const std::string& message, unsigned kinds) {
  // Checked first, so a message naming both a deadlock and a lock conflict counts only as a
  // deadlock.
  if (message.find("deadlock") != std::string::npos) return (kinds & lekDeadlock) != 0;
  if (message.find("lock conflict on no wait transaction") != std::string::npos ||
      message.find("lock time-out on wait transaction") != std::string::npos)
    return (kinds & lekLockConflict) != 0;
  return false;
}

void HandleIbTrx(TIBDatabase* database, TIBTransaction& transaction, const TIbTrxProc& proc,
                 bool retryWhenActive, const std::string& sqlText, ILogInterface* log, int delayMs,
                 int attempts) {
  if (!proc) throw std::invalid_argument("Variable proc cannot be nil in call to HandleIbTrx");
  // A null database skips connecting; the transaction must then already be usable.
  const bool needConnect = database && !database->Connected();
  const bool needStart = !transaction.InTransaction();
  if (needConnect) database->Open();
  try {
    // With attempts 20 a conflict is retried after passes 1 to 20 and raised on pass 21. A
    // maxAttempts of 0 raises the first conflict, since pass 1 > 0.
    const int maxAttempts = needStart || retryWhenActive ? attempts : 0;
    // Not reset between passes, so a count set by a failed pass is still there when the next one
    // fails.
    std::int64_t rowsAffected = -1;
    for (int pass = 1;; ++pass) {
      if (needStart) transaction.StartTransaction();
      try {
        proc(rowsAffected);
        if (needStart) transaction.Commit();
        break;
      } catch (const std::exception& e) {
        // The failed pass is ended before the retry decision, so the next pass's StartTransaction
        // finds the transaction inactive.
        if (needStart) endFailedPass(transaction, rowsAffected);
        if (!IsLockConflictError(e.what(), lekLockConflict)) throw;
        if (log) log->LogError(fmt::format("Lock exception detected: {}: {}", sqlText, e.what()));
        if (pass > maxAttempts) throw;
        if (log) log->LogError(fmt::format("  Retrying after {}ms wait", delayMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      }
    }
  } catch (...) {
    // The connection opened here is closed on every exit, failure included.
    if (needConnect) database->Close();
    throw;
  }
  if (needConnect) database->Close();
}

void HandleIbTrx(TIBSQL& sql, const TIbTrxProc& proc, int attempts, int delayMs, ILogInterface* log,
                 bool retryWhenActive) {
  // RunTransaction raises when the statement has no transaction and the connection no default.
  HandleIbTrx(&sql.Database(), sql.RunTransaction(), proc, retryWhenActive, sql.SQL(), log, delayMs,
              attempts);
}

TIBTransaction& CreateIBTransaction(TIBDatabase& database, bool write, bool autoStart) {
  TIBTransaction& t = database.AddTransaction();
  t.Params = {write ? "write" : "read", "read_committed", "rec_version", "nowait"};
  t.AutoStart = autoStart;
  // A transaction still active when its connection closes is committed, not rolled back.
  t.DefaultAction = TTransactionAction::Commit;
  return t;
}

std::int32_t GetSqlValueInt(TIBDatabase& conn, const std::string& sql,
                            const std::vector<TDbValue>& params, std::int32_t aDefault,
                            TIBTransaction* transaction) {
  std::int32_t result = aDefault;
  InternalGetSqlValue(conn, sql, transaction, params,
                      [&](const TIBXSQLVAR& f) { result = f.AsInteger(); });
  return result;
}

std::int32_t GetSqlValueInt(TIBDatabase& conn, const std::string& sql, std::int32_t aDefault,
                            TIBTransaction* transaction) {
  return GetSqlValueInt(conn, sql, {}, aDefault, transaction);
}

std::string GetSqlValueStr(TIBDatabase& conn, const std::string& sql,
                           const std::vector<TDbValue>& params, const std::string& aDefault,
                           TIBTransaction* transaction) {
  std::string result = aDefault;
  InternalGetSqlValue(conn, sql, transaction, params,
                      [&](const TIBXSQLVAR& f) { result = f.AsString(); });
  return result;
}

std::string GetSqlValueStr(TIBDatabase& conn, const std::string& sql, const std::string& aDefault,
                           TIBTransaction* transaction) {
  return GetSqlValueStr(conn, sql, {}, aDefault, transaction);
}

TDateTime GetSqlValueDateTime(TIBDatabase& conn, const std::string& sql,
                              const std::vector<TDbValue>& params, TDateTime aDefault,
                              TIBTransaction* transaction) {
  TDateTime result = aDefault;
  InternalGetSqlValue(conn, sql, transaction, params,
                      [&](const TIBXSQLVAR& f) { result = f.AsDateTime(); });
  return result;
}

TDateTime GetSqlValueDateTime(TIBDatabase& conn, const std::string& sql, TDateTime aDefault,
                              TIBTransaction* transaction) {
  return GetSqlValueDateTime(conn, sql, {}, aDefault, transaction);
}

void AssignParamsToIBSQL(TIBSQL& sql, const TParams& params, std::string& parsedSQL) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const TParam& p = params[i];
    try {
      // Param raises std::out_of_range for a position the statement lacks, so more entries than
      // markers fail here with the full message.
      sql.Param(static_cast<int>(i)) = p.Value;
    } catch (const std::exception& e) {
      const std::string msg = fmt::format(
          "Error assigning parameter ?{} with value: \"{}\" from source parameter {}. \r\n{}"
          "\r\n\r\nProblematic statement was: \r\n{}",
          i + 1, p.Value.ToText(), p.Name, e.what(), parsedSQL);
      // An EIBError is raised again as an EIBError carrying its error codes, so callers can still
      // test them.
      if (const auto* ib = dynamic_cast<const EIBError*>(&e)) throw EIBError(msg, ib->ErrorCodes());
      throw std::runtime_error(msg);
    }
    if (!parsedSQL.empty())
      ReplaceNamedParams(parsedSQL, p.Name, p.Value.ToText(), kNamedParamTerminators);
  }
}

void ReplaceNamedParams(std::string& sql, const std::string& name, const std::string& value,
                        const std::string& terminators) {
  const std::string quoted = "'" + value + "'";
  for (char c : terminators) {
    // The marker includes the terminator: name "id" and ',' give ":ID,".
    const std::string marker = upper(":" + name + c);
    // Recomputed for each terminator because earlier replacements changed sql.
    std::string upperSql = upper(sql);
    for (std::size_t pos = upperSql.find(marker); pos != std::string::npos;
         pos = upperSql.find(marker, pos)) {
      // All but the terminator is replaced: in "id = :id)" with value 5, ":id" becomes "'5'" and
      // ")" stays.
      sql.replace(pos, marker.size() - 1, quoted);
      // The uppercase copy gets the same edit so its positions stay aligned with sql.
      upperSql.replace(pos, marker.size() - 1, quoted);
      // The search resumes past the inserted value and the kept terminator.
      pos += quoted.size() + 1;
    }
  }
}

}  // namespace kestrune
