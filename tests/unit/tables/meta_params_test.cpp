// The active value of a rule's parameter on the real server, over the framework's own tables.
#include "tables/meta_params.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "bo/bo_repository.hpp"
#include "bo/check_bo_columns.hpp"
#include "db/bo_connections.hpp"
#include "support/create_table.hpp"
#include "support/fb_test_database.hpp"
#include "tables/generated/framework_tables.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

// This is the alias the test connection is registered under for loading the rule tables.
constexpr const char* kAlias = "BO_TORVELINE";

class MetaParams : public ::testing::Test {
 protected:
  void SetUp() override {
    // Classes are registered and class variables reset before the tables are made from their class
    // infos.
    RegisterTableClasses();
    ResetClassVariables();
    db.Exec({test::CreateTableStatement(TBoBORULE::StaticClassInfo()),
             test::CreateTableStatement(TBoBOPARAM::StaticClassInfo()),
             test::CreateTableStatement(TBoBOPARAMVALUE::StaticClassInfo())});
    // Parameter 7 is active in subset 2; parameter 8 in subset 5, which has no value row.
    db.Exec({"INSERT INTO BORULE (BORULEID, TITLE, BOPROCESSID) VALUES (1, 'pricing', 1)",
             "INSERT INTO BOPARAM (BORULEID, BOPARAMID, PARAMNAME, ACTIVESUBSET) "
             "VALUES (1, 7, 'ROUNDING', 2)",
             "INSERT INTO BOPARAM (BORULEID, BOPARAMID, PARAMNAME, ACTIVESUBSET) "
             "VALUES (1, 8, 'MARGIN', 5)",
             "INSERT INTO BOPARAMVALUE (BORULEID, BOPARAMID, BOSUBSETID, VALUETYPE, PARAMVALUE) "
             "VALUES (1, 7, 1, 'F', '0.05')",
             "INSERT INTO BOPARAMVALUE (BORULEID, BOPARAMID, BOSUBSETID, VALUETYPE, PARAMVALUE) "
             "VALUES (1, 7, 2, 'F', '0.10')",
             "INSERT INTO BOPARAMVALUE (BORULEID, BOPARAMID, BOSUBSETID, VALUETYPE, PARAMVALUE) "
             "VALUES (1, 8, 1, 'F', '0.30')"});
    // The connection is opened and registered only after the tables and rows exist, so loads
    // through the alias find them.
    connection = db.Connect();
    RegisterBOConnection(kAlias, *connection);
  }
  void TearDown() override {
    // Memory is emptied before the alias is unregistered, so no object loaded in this test stays
    // in memory for the next one.
    gBORepository.RemoveAllBOFromMemory();
    UnregisterBOConnection(kAlias, *connection);
  }

  test::TFbTestDatabase db{"metaparams"};
  // The fixture holds the connection so that TearDown can unregister the same object.
  std::unique_ptr<TIBDatabase> connection;
};

TEST_F(MetaParams, ActiveValueOfARulesParameter) {
  TBoBORULE* rule = TBoBORULE::getInstance(1, anfLoadFromDB, afNothing);
  ASSERT_NE(rule, nullptr);
  // Parameter 7's active subset is 2, so the subset-2 row '0.10' is picked, not subset 1's '0.05'.
  TBoBOPARAMVALUE* active = GetActiveBoParamValue(*rule, 7);
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->BOSUBSETID_Field().AsInteger(), 2);
  EXPECT_EQ(GetActiveParamValue(*rule, 7), "0.10");
}

TEST_F(MetaParams, MissingRowsGiveNone) {
  TBoBORULE* rule = TBoBORULE::getInstance(1, anfLoadFromDB, afNothing);
  // The active subset has no value row; parameter 9 does not exist.
  EXPECT_EQ(GetActiveBoParamValue(*rule, 8), nullptr);
  EXPECT_EQ(GetActiveParamValue(*rule, 8), "");
  EXPECT_EQ(GetActiveBoParamValue(*rule, 9), nullptr);
  EXPECT_EQ(GetActiveParamValue(*rule, 9), "");
  // A null rule gives null too.
  EXPECT_EQ(GetActiveBoParamValue(nullptr), nullptr);
}

}  // namespace
}  // namespace kestrune
