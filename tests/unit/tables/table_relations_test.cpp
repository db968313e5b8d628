// On the real server, over the generated store database: the generated master and detail-map
// accessors reach the rows of their own relation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/check_bo_columns.hpp"
#include "db/bo_connections.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

class TableRelations : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTableClasses();
    ResetClassVariables();
    pw.Exec(test::ScriptStatements("pw.sql"));
    // M2 answers M1; of M1's two recipients, U2 is marked deleted.
    pw.Exec(
        {"INSERT INTO PWMSG (MSGID, SUBJECT) VALUES ('M1', 'stock count')",
         "INSERT INTO PWMSG (MSGID, PARENTMSGID) VALUES ('M2', 'M1')",
         "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, OPTYPE) VALUES ('E', 'U1', 'M1', 'U')",
         "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, OPTYPE) VALUES ('E', 'U2', 'M1', 'D')"});
    connection = pw.Connect();
    RegisterBOConnection("BO_PW", *connection);
  }
  void TearDown() override {
    gBORepository.RemoveAllBOFromMemory();
    UnregisterBOConnection("BO_PW", *connection);
  }

  test::TFbTestDatabase pw{"relations"};
  std::unique_ptr<TIBDatabase> connection;
};

TEST_F(TableRelations, DetailMapsAndMastersOfAMessage) {
  TBoPWMSG* message = TBoPWMSG::getInstance("M1", anfLoadFromDB, afNothing);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->SUBJECT_Field().AsString(), "stock count");

  TBOMap* recipients = message->PWMSGTO_Map();
  ASSERT_NE(recipients, nullptr);
  ASSERT_EQ(recipients->count(), 1u);
  auto* recipient = dynamic_cast<TBoPWMSGTO*>(recipients->getItem(0));
  ASSERT_NE(recipient, nullptr);
  EXPECT_EQ(recipient->VUSERID_Field().AsString(), "U1");
  EXPECT_EQ(recipient->MSGID_PWMSG(anfNothing, afNothing), message);

  // The table's relation to itself, from both ends.
  TBoPWMSG* reply = TBoPWMSG::getInstance("M2", anfLoadFromDB, afNothing);
  EXPECT_EQ(reply->PARENTMSGID_PWMSG(anfNothing, afNothing), message);
  TBOMap* replies = message->PWMSG_Map();
  ASSERT_EQ(replies->count(), 1u);
  EXPECT_EQ(replies->getItem(0), reply);
  EXPECT_EQ(message->PARENTMSGID_PWMSG(anfError, afNothing), nullptr);
  EXPECT_EQ(message->PWMSGLINKS_Map()->count(), 0u);
}

// The typed lookup builds the key from values of each kind; a date key is the date alone.
TEST_F(TableRelations, LookupByTypedKeyValues) {
  pw.Exec(
      {"INSERT INTO PWSTATIONLOG (KEYDATEGMT, MODULENAME, MSGTYPE, RESULTCODE, RESCOUNT) "
       "VALUES ('2024-03-05', 'AGENT', 'START', 7, 3)"});
  TBoPWSTATIONLOG* log = TBoPWSTATIONLOG::getInstance(EncodeDate(2024, 3, 5), "AGENT", "START", 7,
                                                      anfLoadFromDB, afNothing);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->pk().values, (std::vector<std::string>{"03/05/2024", "AGENT", "START", "7"}));
  EXPECT_EQ(log->RESCOUNT_Field().AsInteger(), 3);
  EXPECT_EQ(TBoPWSTATIONLOG::getInstance(EncodeDate(2024, 3, 6), "AGENT", "START", 7,
                                         anfNilIfNotInDb, afNothing),
            nullptr);
}

}  // namespace
}  // namespace kestrune
