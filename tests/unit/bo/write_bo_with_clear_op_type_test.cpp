// Rows fetched from the head office written without an upload marker.
#include "bo/write_bo_with_clear_op_type.hpp"

#include "bo_test_tables.hpp"

namespace kestrune::test {
namespace {

using WriteFetchedRow = TBoDatabaseTest;

TEST_F(WriteFetchedRow, MarkedDIsDeleted) {
  Database->Exec({"insert into BOTEST (ID, CODE, OPTYPE) values (1, 'A', 'U')"});
  TBoTest bo(1);
  ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
  bo.OPTYPE_Field().SetAsString("D");
  WriteBOWithClearOpType(&bo, nullptr, true);
  EXPECT_EQ(Value("select count(*) from BOTEST"), "0");
  EXPECT_FALSE(gOpTypeBypass);
}

TEST_F(WriteFetchedRow, MarkedIOrUIsInsertedOrUpdatedWithAnEmptyMarker) {
  Database->Exec({"insert into BOTEST (ID, CODE, NAME) values (3, 'A', 'old')"});
  for (const char* marker : {"I", "U"}) {
    SCOPED_TRACE(marker);
    Database->Exec({"delete from BOTEST where ID = 2"});
    TBoTest fresh(2);
    fresh.CODE_Field().SetAsString("A");
    fresh.OPTYPE_Field().SetAsString(marker);
    WriteBOWithClearOpType(&fresh, nullptr, true);
    EXPECT_EQ(Value("select CODE || '/' || coalesce(trim(OPTYPE), '') from BOTEST where ID = 2"),
              "A/");

    TBoTest existing(3);
    ASSERT_TRUE(existing.ReadFromDB(true, false, false, true));
    existing.NAME_Field().SetAsString(std::string("new ") + marker);
    existing.OPTYPE_Field().SetAsString(marker);
    WriteBOWithClearOpType(&existing, nullptr, true);
    EXPECT_EQ(Value("select NAME || '/' || coalesce(trim(OPTYPE), '') from BOTEST where ID = 3"),
              std::string("new ") + marker + "/");
  }
}

TEST_F(WriteFetchedRow, AConflictIsReportedAndTheSwitchPutBack) {
  Database->Exec({"insert into BOTEST (ID, CODE, NAME) values (4, 'A', 'old')"});
  for (bool before : {false, true}) {
    SCOPED_TRACE(before);
    Database->Exec({"update BOTEST set NAME = 'old' where ID = 4"});
    TBoTest bo(4);
    ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
    Database->Exec({"update BOTEST set NAME = 'theirs' where ID = 4"});
    bo.NAME_Field().SetAsString("mine");
    bo.OPTYPE_Field().SetAsString("U");
    gOpTypeBypass = before;
    TMemoryLog log;
    try {
      WriteBOWithClearOpType(&bo, &log, true);
      ADD_FAILURE() << "written";
    } catch (const EBOOptLock& e) {
      ASSERT_FALSE(e.formattedReport.empty());
      const std::string message = e.what();
      EXPECT_EQ(message.substr(message.size() - e.formattedReport.size() - 2),
                "\r\n" + e.formattedReport);
    }
    EXPECT_EQ(gOpTypeBypass, before);
    ASSERT_EQ(log.Lines.size(), 1u);
    EXPECT_EQ(log.Lines[0].rfind("WriteBOWithClearOpType - Could not write recently fetched "
                                 "record: " +
                                     bo.BOKey() + ". Detail: ",
                                 0),
              0u)
        << log.Lines[0];
  }
}

TEST_F(WriteFetchedRow, WithoutReraiseTheCallerGoesOn) {
  TBoTest bo(5);  // CODE is required
  bo.OPTYPE_Field().SetAsString("I");
  TMemoryLog log;
  WriteBOWithClearOpType(&bo, &log, false);
  EXPECT_FALSE(gOpTypeBypass);
  EXPECT_EQ(log.Lines.size(), 1u);
  EXPECT_EQ(Value("select count(*) from BOTEST"), "0");
}

TEST_F(WriteFetchedRow, NoObjectNothing) {
  WriteBOWithClearOpType(nullptr, nullptr, true);
  EXPECT_FALSE(gOpTypeBypass);
}

}  // namespace
}  // namespace kestrune::test
