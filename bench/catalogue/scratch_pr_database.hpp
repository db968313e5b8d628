// A scratch reference database for the catalogue benchmarks on the Firebird server of the test
// environment (KESTRUNE_FB_HOST, KESTRUNE_FB_PORT, KESTRUNE_FB_SCRATCH, ISC_USER, ISC_PASSWORD):
// some tables of the generated script, filled by the benchmark, then registered as "BO_PR".
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bo/bo_repository.hpp"
#include "bo/check_bo_columns.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {

class TScratchPrDatabase {
 public:
  /// Creates `name`_<pid>.fdb with the tables of the generated script named in `tables`.
  TScratchPrDatabase(const std::string& name, const std::set<std::string>& tables) {
    FOwner.DatabaseName = Env("KESTRUNE_FB_HOST") + "/" + Env("KESTRUNE_FB_PORT") + ":" +
                          Env("KESTRUNE_FB_SCRATCH") + "/" + name + "_" + std::to_string(getpid()) +
                          ".fdb";
    FOwner.UserName = Env("ISC_USER");
    FOwner.Password = Env("ISC_PASSWORD");
    FOwner.CreateDatabase();
    std::ifstream script(std::string(KESTRUNE_SQL_DIR) + "/pr.sql");
    for (std::string line; std::getline(script, line);) {
      if (line.find("CREATE TABLE ") == std::string::npos) continue;
      const std::string table = line.substr(13, line.find(' ', 13) - 13);
      if (tables.count(table) > 0) Run(line.substr(0, line.rfind(';')), {});
    }
  }
  ~TScratchPrDatabase() {
    gBORepository.RemoveAllBOFromMemory();
    UnregisterBOConnection("BO_PR", FOwner);
    FOwner.DropDatabase();
  }
  TScratchPrDatabase(const TScratchPrDatabase&) = delete;
  TScratchPrDatabase& operator=(const TScratchPrDatabase&) = delete;

  /// Registers the table classes and the database as "BO_PR", once the rows are in.
  void Register() {
    RegisterTableClasses();
    ResetClassVariables();
    RegisterBOConnection("BO_PR", FOwner);
  }
  TIBDatabase& Db() { return FOwner; }

  /// Runs the statement once per row of parameters (once without any), in one transaction.
  void Run(const std::string& text, const std::vector<std::vector<TDbValue>>& rows) {
    TIBTransaction& trx = FOwner.AddTransaction();
    trx.Params = {"write", "read_committed", "rec_version", "nowait"};
    trx.StartTransaction();
    {
      TIBSQL sql(FOwner, &trx);
      sql.SetSQL(text);
      if (rows.empty()) sql.ExecQuery();
      for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) sql.Param(static_cast<int>(i)) = row[i];
        sql.ExecQuery();
      }
    }
    trx.Commit();
    FOwner.FreeTransaction(trx);
  }

  /// Runs `read` in a read transaction of its own.
  template <typename TRead>
  void Read(TRead&& read) {
    TIBTransaction& trx = FOwner.AddTransaction();
    trx.Params = {"read", "read_committed", "rec_version", "nowait"};
    trx.StartTransaction();
    read(trx);
    trx.Commit();
    FOwner.FreeTransaction(trx);
  }

 private:
  static std::string Env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set");
    return v;
  }

  TIBDatabase FOwner;
};

}  // namespace kestrune
