// A fixture of statements on a throw-away database: tables created once per test, one
// connection and a started write transaction that the statements share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "support/fb_test_database.hpp"

namespace kestrune::test {

class TScratchSqlTest : public ::testing::Test {
 protected:
  /// `name` names the database file; `tables` are run before each test.
  TScratchSqlTest(const std::string& name, std::vector<std::string> tables)
      : fdb(name), FTables(std::move(tables)) {}

  void SetUp() override {
    fdb.Exec(FTables);
    db = fdb.Connect();
    trx = &CreateIBTransaction(*db, true, false);
    trx->StartTransaction();
  }
  void TearDown() override { db.reset(); }

  /// A statement in the shared transaction.
  std::unique_ptr<TIBSQL> Query(const std::string& text) {
    auto sql = std::make_unique<TIBSQL>(*db, trx);
    sql->SetSQL(text);
    return sql;
  }

  TFbTestDatabase fdb;
  std::unique_ptr<TIBDatabase> db;
  TIBTransaction* trx = nullptr;

 private:
  std::vector<std::string> FTables;
};

}  // namespace kestrune::test
