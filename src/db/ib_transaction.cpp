/*
 * Builds a Firebird transaction parameter block from the text lines in Params, then starts,
 * commits or rolls back the transaction through the connection's attachment. FHandle is the only
 * record of activity: it is non-null from a successful StartTransaction until Commit or Rollback
 * succeeds, and the operations that need an active transaction check it first. Statements prepared
 * per text live in FStatements and are freed before each commit or rollback, so no cached TIBSQL
 * outlives its transaction. The destructor ends a still-active transaction by DefaultAction.
 */
#include "db/ib_transaction.hpp"

#include <stdexcept>
#include <string_view>

#include "db/fb_api.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"

namespace kestrune {

using namespace Firebird;

namespace {

/// Past this many texts in one transaction the cached statements are freed and caching starts
/// again: a long transaction of ever new texts holds no more server resources than that.
constexpr std::size_t kMaxCachedStatements = 64;

// Looks a parameter name up by a linear search of the table. Matching is exact and case-sensitive,
// so "Write" or a stray blank raises std::invalid_argument rather than being skipped.
unsigned char tpbItem(std::string_view line) {
  static constexpr std::pair<std::string_view, unsigned char> kItems[] = {
      {"read", isc_tpb_read},
      {"write", isc_tpb_write},
      {"read_committed", isc_tpb_read_committed},
      {"concurrency", isc_tpb_concurrency},
      {"consistency", isc_tpb_consistency},
      {"rec_version", isc_tpb_rec_version},
      {"no_rec_version", isc_tpb_no_rec_version},
      {"wait", isc_tpb_wait},
      {"nowait", isc_tpb_nowait},
      {"shared", isc_tpb_shared},
      {"protected", isc_tpb_protected},
      {"lock_read", isc_tpb_lock_read},
      {"lock_write", isc_tpb_lock_write}};
  for (const auto& [name, item] : kItems)
    if (name == line) return item;
  throw std::invalid_argument("Unknown transaction parameter: " + std::string(line));
}

}  // namespace

TIBTransaction::TIBTransaction(TIBDatabase& database) : FDatabase(database) {}

TIBTransaction::~TIBTransaction() { EndByDefaultAction(); }

bool TIBTransaction::IsReadOnly() const {
  for (const auto& p : Params)
    if (p.find("write") != std::string::npos) return false;
  return true;
}

void TIBTransaction::StartTransaction() {
  if (InTransaction()) throw std::logic_error("Transaction is active: " + Name);
  IAttachment* att = FDatabase.Handle();
  if (!att) throw std::logic_error("Database not connected: " + FDatabase.DatabaseName);
  // The block is the version byte followed by one item byte per line, e.g. Params {"write",
  // "nowait"} gives version3, isc_tpb_write, isc_tpb_nowait.
  std::string tpb(1, static_cast<char>(isc_tpb_version3));
  for (const auto& p : Params) {
    // A table reservation is written "lock_write=TABLE" and carries the table's name.
    const auto eq = p.find('=');
    // With no '=', substr(0, npos) is the whole line; for "lock_write=T1" it is "lock_write".
    tpb += static_cast<char>(tpbItem(std::string_view(p).substr(0, eq)));
    // A reservation is its item, a length byte and the table name's bytes: "lock_read=T1" appends
    // isc_tpb_lock_read, 2, 'T', '1'. The "shared" or "protected" line after it is an item of its
    // own.
    if (eq != std::string::npos) {
      const std::string table = p.substr(eq + 1);
      tpb += static_cast<char>(table.size());
      tpb += table;
    }
  }
  // FHandle is set only when the call returns, so a start that throws leaves the transaction
  // inactive.
  FHandle = fb::Call([&](ThrowStatusWrapper* st) {
    return att->startTransaction(st, static_cast<unsigned>(tpb.size()),
                                 reinterpret_cast<const unsigned char*>(tpb.data()));
  });
}

void TIBTransaction::Commit() {
  if (!InTransaction()) throw std::logic_error("Transaction is not active: " + Name);
  FreeStatements();
  fb::Call([&](ThrowStatusWrapper* st) { FHandle->commit(st); });
  // FHandle is cleared only after the commit succeeds; when it throws, the transaction still reads
  // as active and can be rolled back.
  FHandle = nullptr;
}

void TIBTransaction::Rollback() {
  if (!InTransaction()) throw std::logic_error("Transaction is not active: " + Name);
  FreeStatements();
  fb::Call([&](ThrowStatusWrapper* st) { FHandle->rollback(st); });
  FHandle = nullptr;
}

void TIBTransaction::CheckInTransaction() {
  if (InTransaction()) return;
  if (!AutoStart) throw std::logic_error("Transaction is not active: " + Name);
  StartTransaction();
}

// Keyed by the exact text. On a hit SetSQL is not called again, so the statement keeps the
// parameter values of its last run until the caller sets them.
TIBSQL& TIBTransaction::CachedStatement(const std::string& sql) {
  if (!InTransaction()) throw std::logic_error("Transaction is not active: " + Name);
  auto it = FStatements.find(sql);
  if (it != FStatements.end()) return *it->second;
  // The whole cache is cleared, not one entry, so a 65th distinct text starts a new cache of one.
  // As with commit or rollback, references handed out earlier stop referring to live statements.
  if (FStatements.size() >= kMaxCachedStatements) FreeStatements();
  auto statement = std::make_unique<TIBSQL>(FDatabase, this);
  statement->SetSQL(sql);
  return *FStatements.emplace(sql, std::move(statement)).first->second;
}

void TIBTransaction::ExecuteImmediate(const std::string& sql) {
  if (!InTransaction()) throw std::logic_error("Transaction is not active: " + Name);
  constexpr unsigned kDialect = 3;
  // Null metadata and buffers: no input parameters and no output row.
  fb::Call([&](ThrowStatusWrapper* st) {
    FDatabase.Handle()->execute(st, FHandle, static_cast<unsigned>(sql.size()), sql.c_str(),
                                kDialect, nullptr, nullptr, nullptr, nullptr);
  });
}

void TIBTransaction::FreeStatements() noexcept { FStatements.clear(); }

void TIBTransaction::EndByDefaultAction() noexcept {
  // Runs even when the transaction is inactive, so the destructor always drops the cache.
  FreeStatements();
  if (!FHandle) return;
  try {
    if (DefaultAction == TTransactionAction::Commit)
      Commit();
    else
      Rollback();
  } catch (...) {
    // The connection is going away; the server rolls back what it could not end.
  }
  // Still set only when Commit or Rollback threw; the client's handle is released without ending
  // the transaction, and FHandle is cleared so InTransaction reads false.
  if (FHandle) {
    FHandle->release();
    FHandle = nullptr;
  }
}

}  // namespace kestrune
