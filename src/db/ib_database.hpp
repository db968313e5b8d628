// A connection to one Firebird database, owning the transactions made on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/ib_transaction.hpp"

namespace Firebird {
class IAttachment;
}

namespace kestrune {

/// Seconds a connection to a Firebird server (a database or its services manager) may take.
inline constexpr int kConnectTimeoutSec = 30;

class TIBDatabase {
 public:
  TIBDatabase() = default;
  /// Closes the connection and frees its transactions.
  ~TIBDatabase();
  TIBDatabase(const TIBDatabase&) = delete;
  TIBDatabase& operator=(const TIBDatabase&) = delete;

  /// Connection text: "host/port:path", "host:path", or a plain path for the embedded engine.
  std::string DatabaseName;
  std::string UserName;
  /// Never part of a message or a log line.
  std::string Password;
  int SQLDialect = 3;
  /// The connection's character set; text travels in it.
  std::string CharSet = "UTF8";
  /// Seconds the server may take to take the connection (a silent host, a server that does not
  /// answer): opening raises instead of holding its job until the stall kill.
  int ConnectTimeoutSec = kConnectTimeoutSec;
  /// The transaction statements use when they are given none; not owned; none at first.
  TIBTransaction* DefaultTransaction = nullptr;

  void Open();
  /// Ends active transactions by their DefaultAction, then detaches. Nothing when not connected.
  void Close();
  bool Connected() const { return FAttachment != nullptr; }
  /// Creates the database file named by DatabaseName and stays connected to it.
  void CreateDatabase();
  /// Drops the connected database; the connection is closed afterwards.
  void DropDatabase();

  /// A new transaction owned by this connection.
  TIBTransaction& AddTransaction();
  /// Frees a transaction of this connection, ending it by its DefaultAction when active.
  void FreeTransaction(TIBTransaction& transaction);
  /// The first transaction with that name; null when none.
  TIBTransaction* FindTransaction(const std::string& name) const;
  std::size_t TransactionCount() const { return FTransactions.size(); }

  /// The client's handle; null when not connected.
  Firebird::IAttachment* Handle() const { return FAttachment; }

 private:
  void Attach(bool create);

  Firebird::IAttachment* FAttachment = nullptr;
  std::vector<std::unique_ptr<TIBTransaction>> FTransactions;
};

}  // namespace kestrune
