// A transaction on one connection, with the parameter lines of its parameter block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Firebird {
class ITransaction;
}

namespace kestrune {

class TIBDatabase;
class TIBSQL;

/// How a transaction that is still active ends when its connection closes or it is freed.
enum class TTransactionAction { Commit, Rollback };

class TIBTransaction {
 public:
  /// Made through TIBDatabase::AddTransaction, which owns it.
  explicit TIBTransaction(TIBDatabase& database);
  /// Ends an active transaction by DefaultAction.
  ~TIBTransaction();
  TIBTransaction(const TIBTransaction&) = delete;
  TIBTransaction& operator=(const TIBTransaction&) = delete;

  /// A name to find the transaction by among its connection's transactions.
  std::string Name;
  /// The id of the thread the transaction belongs to.
  std::int64_t Tag = 0;
  /// Parameter lines: "read" or "write", "read_committed", "concurrency", "consistency",
  /// "rec_version", "no_rec_version", "wait", "nowait", and table reservations
  /// "lock_read=TABLE" or "lock_write=TABLE" followed by "shared" or "protected".
  std::vector<std::string> Params;
  /// Whether a statement run outside the transaction starts it.
  bool AutoStart = false;
  /// How an active transaction ends when its connection closes.
  TTransactionAction DefaultAction = TTransactionAction::Rollback;

  /// The connection that owns the transaction.
  TIBDatabase& DefaultDatabase() const { return FDatabase; }
  bool InTransaction() const { return FHandle != nullptr; }
  /// True when the parameter lines do not contain "write".
  bool IsReadOnly() const;

  void StartTransaction();
  void Commit();
  void Rollback();
  /// Starts the transaction when AutoStart is set; raises when it stays inactive.
  void CheckInTransaction();
  /// The client's handle; null when not active.
  Firebird::ITransaction* Handle() const { return FHandle; }
  /// The statement of this text, prepared once while the transaction lasts: a run of the same
  /// write (a page of sent rows cleared) then costs no prepare a row. Freed when the transaction
  /// ends; raises when it is not active.
  TIBSQL& CachedStatement(const std::string& sql);
  /// Runs a statement without parameters or result (a savepoint's) in one round trip, without
  /// preparing it; raises when the transaction is not active.
  void ExecuteImmediate(const std::string& sql);

 private:
  /// Applies DefaultAction to an active transaction; errors are dropped (the connection goes).
  void EndByDefaultAction() noexcept;
  void FreeStatements() noexcept;
  friend class TIBDatabase;

  TIBDatabase& FDatabase;
  Firebird::ITransaction* FHandle = nullptr;
  std::unordered_map<std::string, std::unique_ptr<TIBSQL>> FStatements;
};

}  // namespace kestrune
