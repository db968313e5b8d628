// Deleting a row with the rows of its detail maps.
#include <set>

#include "repo_test_tables.hpp"

namespace kestrune::test {
namespace {

class TRepoDeleteTest : public TRepoTest {
 protected:
  // The head key holds a quote, doubled in the SQL literal and bare in the value given to
  // initPkValues. The head is loaded from the database with its three lines.
  void SetUp() override {
    TRepoTest::SetUp();
    Database->Exec({"insert into RPHEAD (HEADID) values ('H''1')",
                    "insert into RPLINE values (1, 'H''1', null, 'U', 'one')",
                    "insert into RPLINE values (2, 'H''1', null, null, 'two')",
                    "insert into RPLINE values (3, 'H''1', null, 'I', 'three')"});
    Head = static_cast<TBoHead*>(
        TBusinessObject::getInstance(initPkValues(TBoHead::Class().PKStructure, "H'1"),
                                     TBoHead::Class(), anfLoadFromDB, afNothing, ""));
  }
  TBoHead* Head = nullptr;
};

TEST_F(TRepoDeleteTest, ChildrenGoFirstFromTheLastToTheFirst) {
  std::vector<std::string> expected;
  TBOMap& lines = *Head->RPLINE_Map();
  // The expected log runs over the lines map from its last item to its first, then the head.
  for (std::size_t i = lines.count(); i-- > 0;) {
    expected.push_back("LINE " + lines.getItem(i)->FieldByName("LINEID").AsString());
  }
  expected.push_back("HEAD H'1");
  // Taken before the delete, since the line objects leave the repository with it.
  const std::string lineKey = lines.getItem(0)->BOKey();

  Head->DeepPhysicalDeleteRecursivly(false, false, false, true);
  EXPECT_EQ(Rows("select TXT from RPLOG order by SEQ"), expected);
  EXPECT_EQ(Rows("select count(*) from RPLINE")[0], "0");
  EXPECT_EQ(gBORepository.FindBO("RPHEAD", "H'1_RPHEAD_BO_REPO"), nullptr);
  EXPECT_EQ(gBORepository.FindBO("RPLINE", lineKey), nullptr);
  EXPECT_FALSE(IsHotTransactionActive(kAlias, true));
  // Afterwards no hot transaction is left open and the bypass flag is back to false.
  EXPECT_FALSE(gOpTypeBypass);
}

TEST_F(TRepoDeleteTest, AChildThatCannotBeDeletedRollsEverythingBack) {
  Database->Exec({"insert into RPSUB values (1, 2)"});  // line 2 is still needed
  try {
    Head->DeepPhysicalDeleteRecursivly(false, false, false, false);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("FOREIGN KEY"), std::string::npos) << e.what();
  }
  // The failure undoes every delete and every log row, and the head stays registered.
  EXPECT_EQ(Rows("select count(*) from RPLINE")[0], "3");
  EXPECT_EQ(Rows("select count(*) from RPHEAD")[0], "1");
  EXPECT_TRUE(Rows("select TXT from RPLOG").empty());
  EXPECT_FALSE(IsHotTransactionActive(kAlias, true));
  EXPECT_EQ(gBORepository.FindBO("RPHEAD", "H'1_RPHEAD_BO_REPO"), Head);
}

// A deletion inside a transaction that already deleted one of the lines does not meet it again.
TEST_F(TRepoDeleteTest, ADeletionInsideATransactionSkipsTheRowsItDeleted) {
  StartHotTransaction(kAlias, true);
  BoExecSQLNoParams(kAlias, "delete from RPLINE where LINEID = 2", true);
  Head->DeepPhysicalDeleteRecursivly(false, false, false, true);
  CommitHotTransaction(kAlias, true);
  const std::vector<std::string> log = Rows("select TXT from RPLOG order by SEQ");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.front(), "LINE 2");
  // Only the first and last log rows have a fixed place; the other two lines may be logged in
  // either order.
  EXPECT_EQ(std::set<std::string>(log.begin() + 1, log.end() - 1),
            (std::set<std::string>{"LINE 1", "LINE 3"}));
  EXPECT_EQ(log.back(), "HEAD H'1");
  EXPECT_EQ(Rows("select count(*) from RPLINE")[0], "0");
  EXPECT_EQ(Rows("select count(*) from RPHEAD")[0], "0");
}

}  // namespace
}  // namespace kestrune::test
