// One reference database per test program, made from the generated script and registered as
// "BO_PR" for each test; the rows a test seeds are deleted after it and the repository emptied.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bo/bo_repository.hpp"
#include "bo/check_bo_columns.hpp"
#include "db/bo_connections.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "tables/table_decl.hpp"

namespace kestrune::test {

class TCataloguePrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new TFbTestDatabase("catalogue_pr");
    database->Exec(ScriptStatements("pr.sql"));
  }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  void SetUp() override {
    RegisterTableClasses();
    ResetClassVariables();
    connection = database->Connect();
    RegisterBOConnection("BO_PR", *connection);
  }
  void TearDown() override {
    gBORepository.RemoveAllBOFromMemory();
    UnregisterBOConnection("BO_PR", *connection);
    connection.reset();
    for (const char* table :
         {"PRSALESBRANCH", "PRPRODUCT", "PRSKU", "PRSKUBYBRANCH", "PRKIT", "PRBIN", "PRBINSKU",
          "PRPRODBYBRANCH", "PRSCARACTVALUE", "PRPRICING", "PRPRICELIST", "PRPRICELISTDETAIL",
          "PRCUSTRESS", "PRCUSTSHIPTO_AGR_PO", "PRPMERCHDEPT", "PRPCLASS", "PRPSUBCLASS"}) {
      database->Exec({std::string("DELETE FROM ") + table});
    }
  }
  void Exec(const std::vector<std::string>& statements) { database->Exec(statements); }
  std::vector<std::string> Rows(const std::string& query) { return database->Rows(query); }

  static inline TFbTestDatabase* database = nullptr;
  std::unique_ptr<TIBDatabase> connection;
};

}  // namespace kestrune::test
