// A test with a throw-away reference database (pr.fdb) and store database (pw.fdb) made from the
// generated CREATE TABLE scripts, registered for the test's thread under "BO_PR" and "BO_PW" as
// the agent's jobs register theirs. Every object left in the repository is freed at the end.
// Header only: a test that uses it links kestrune_tables.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "bo/bo_repository.hpp"
#include "bo/business_object.hpp"
#include "bo/check_bo_columns.hpp"
#include "db/bo_connections.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "tables/table_decl.hpp"

namespace kestrune::test {

class TStoreDatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTableClasses();
    // The column check remembers tables per alias; each test has new databases.
    ResetClassVariables();
    // As the agent runs: scratch databases have no F_STRIPMSECONDS function.
    gStripMSecondsInWhere = false;
    FPr.Exec(ScriptStatements("pr.sql"));
    FPw.Exec(ScriptStatements("pw.sql"));
    FPrConnection = FPr.Connect();
    FPwConnection = FPw.Connect();
    RegisterBOConnection("BO_PR", *FPrConnection);
    RegisterBOConnection("BO_PW", *FPwConnection);
  }
  void TearDown() override {
    gBORepository.RemoveAllBOFromMemory();
    UnregisterBOConnection("BO_PR", *FPrConnection);
    UnregisterBOConnection("BO_PW", *FPwConnection);
    FPrConnection.reset();
    FPwConnection.reset();
  }

  TFbTestDatabase& pr() { return FPr; }
  TFbTestDatabase& pw() { return FPw; }

 private:
  TFbTestDatabase FPr{"pr"};
  TFbTestDatabase FPw{"pw"};
  std::unique_ptr<TIBDatabase> FPrConnection;
  std::unique_ptr<TIBDatabase> FPwConnection;
};

}  // namespace kestrune::test
