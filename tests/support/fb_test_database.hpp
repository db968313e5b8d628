// Throw-away databases on the Firebird server of the test environment (KESTRUNE_FB_HOST,
// KESTRUNE_FB_PORT, KESTRUNE_FB_SCRATCH, ISC_USER, ISC_PASSWORD): created for a test, dropped
// after it. The tables of a generated script (pr.sql, pw.sql) are built once per server and
// script, in a template database; a new database whose first statements are the whole script
// starts as a copy of that closed file instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/log_interface.hpp"
#include "db/ib_database.hpp"

namespace kestrune::test {

/// A new folder of the test's own in the server's scratch folder (KESTRUNE_FB_SCRATCH), open to
/// the server's account, named after `prefix`; the caller removes it.
std::filesystem::path NewScratchFolder(const std::string& prefix);

/// Runs each statement on `db` in its own committed transaction (table set-up).
void ExecEach(TIBDatabase& db, std::span<const std::string> statements);

class TFbTestDatabase {
 public:
  /// Creates a database; `name` becomes part of its file name in the scratch folder, or, when
  /// `folder` is given, the file is exactly `folder`/`name`.fdb.
  explicit TFbTestDatabase(const std::string& name, const std::string& folder = "");
  /// Drops the database; every other connection to it must be closed by then.
  ~TFbTestDatabase();

  /// A new, open connection to the database.
  std::unique_ptr<TIBDatabase> Connect() const;
  /// Runs each statement in its own committed transaction (table set-up); attaches again after
  /// a Detach. On a database nothing was done with yet, statements that begin with a whole
  /// generated script take that script's template in their place.
  void Exec(const std::vector<std::string>& statements);
  /// Lets go of the creator's attachment, so the code under test may shut the database down or
  /// replace its file; the drop at the end attaches again.
  void Detach() {
    FUntouched = false;
    FOwner.Close();
  }
  /// The first column of every row of a query, read on a connection of its own; a null reads
  /// "<null>".
  std::vector<std::string> Rows(const std::string& query) const;
  const std::string& ConnectionText() const { return FOwner.DatabaseName; }

 private:
  /// How many of `statements` a copy of a script's template stands for (0: none fits).
  std::size_t startFromTemplate(const std::vector<std::string>& statements);

  TIBDatabase FOwner;
  std::string FFile;
  /// Nothing but its creation happened: its file may still be replaced by a template's copy.
  mutable std::atomic<bool> FUntouched{true};
};

/// Collects the lines written to it.
class TMemoryLog : public ILogInterface {
 public:
  void LogDirect(const std::string& msg) override { Lines.push_back(msg); }
  void LogTrace(const std::string& msg) override { Lines.push_back(msg); }
  void LogError(const std::string& msg) override { Lines.push_back(msg); }
  void Indent(int) override {}
  void Unindent(int) override {}
  std::vector<std::string> Lines;
};

}  // namespace kestrune::test
