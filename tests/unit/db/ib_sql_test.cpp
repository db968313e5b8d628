// Every column type the schema uses travels through parameters and back unchanged, and a value
// read finds its row again when bound as "= ?".
#include "db/ib_sql.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/ib_database.hpp"
#include "db/ib_error.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "support/scratch_sql.hpp"

namespace kestrune {
namespace {

class IBSQLTest : public test::TScratchSqlTest {
 protected:
  IBSQLTest()
      : TScratchSqlTest("ib_sql",
                        {"create table ALLTYPES (ID integer not null primary key, C char(10), "
                         "V varchar(40), SI smallint, I integer, BI bigint, N2 numeric(15,2), "
                         "N9 numeric(15,9), DP double precision, D date, TS timestamp, "
                         "TB blob sub_type 1, BB blob sub_type 0)"}) {}
};

TEST_F(IBSQLTest, EveryColumnTypeRoundTrips) {
  const TDateTime ts = EncodeDateTime(2024, 2, 29, 13, 45, 56, 789);
  const std::string longText(70000, 'x');
  TBytes bytes;
  for (int i = 0; i < 512; ++i) bytes.push_back(static_cast<std::uint8_t>(i));

  TIBSQL ins(*db, trx);
  ins.SetSQL("insert into ALLTYPES values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const TDbValue values[] = {1,      "abc",
                             "été",  -12,
                             123456, std::int64_t{9007199254740993},
                             123.45, 0.123456789,
                             2.5e-7, EncodeDate(1899, 12, 30),
                             ts,     longText + "é",
                             bytes};
  for (int i = 0; i < 13; ++i) ins.Param(i) = values[i];
  ins.ExecQuery();
  EXPECT_EQ(ins.RowsAffected(), 1);
  TIBSQL nulls(*db, trx);
  nulls.SetSQL("insert into ALLTYPES (ID) values (?)");
  nulls.Param(0) = 2;
  nulls.ExecQuery();

  TIBSQL sel(*db, trx);
  sel.SetSQL("select * from ALLTYPES order by ID");
  sel.ExecQuery();
  ASSERT_FALSE(sel.Eof());
  EXPECT_EQ(sel.FieldByName("c").AsString(), "abc");
  EXPECT_EQ(sel.FieldByName("C").AsValue(), TDbValue("abc"));
  EXPECT_EQ(sel.FieldByName("V").AsString(), "été");
  EXPECT_EQ(sel.FieldByName("SI").AsInteger(), -12);
  EXPECT_EQ(sel.FieldByName("I").AsValue(), TDbValue(123456));
  EXPECT_EQ(sel.FieldByName("BI").AsInt64(), 9007199254740993);
  EXPECT_EQ(sel.FieldByName("N2").AsDouble(), 123.45);
  EXPECT_EQ(sel.FieldByName("N2").AsString(), "123.45");
  EXPECT_EQ(sel.FieldByName("N2").AsInteger(), 123);
  EXPECT_EQ(sel.FieldByName("N9").AsDouble(), 0.123456789);
  EXPECT_EQ(sel.FieldByName("N9").AsString(), "0.123456789");
  EXPECT_EQ(sel.FieldByName("DP").AsDouble(), 2.5e-7);
  EXPECT_EQ(sel.FieldByName("D").AsDateTime(), EncodeDate(1899, 12, 30));
  EXPECT_EQ(sel.FieldByName("TS").AsDateTime(), ts);
  EXPECT_EQ(sel.FieldByName("TS").AsString(), "2024-02-29 13:45:56.789");
  EXPECT_EQ(sel.FieldByName("TB").AsString(), longText + "é");
  EXPECT_EQ(sel.FieldByName("TB").AsValue().Kind(), TDbValueKind::String);
  EXPECT_EQ(sel.FieldByName("BB").AsBytes(), bytes);
  EXPECT_EQ(sel.FieldByName("BB").AsValue(), TDbValue(bytes));
  const TDbValue readTs = sel.FieldByName("TS").AsValue();
  const TDbValue readN2 = sel.FieldByName("N2").AsValue();
  const TDbValue readN9 = sel.FieldByName("N9").AsValue();
  const TDbValue readC = sel.FieldByName("C").AsValue();

  sel.Next();
  ASSERT_FALSE(sel.Eof());
  for (int i = 1; i < sel.FieldCount(); ++i) {
    SCOPED_TRACE(sel.Field(i).Name());
    EXPECT_TRUE(sel.Field(i).IsNull());
    EXPECT_TRUE(sel.Field(i).AsValue().IsNull());
    EXPECT_EQ(sel.Field(i).AsString(), "");
  }
  EXPECT_EQ(sel.FieldByName("N2").AsDouble(), 0.0);
  sel.Next();
  EXPECT_TRUE(sel.Eof());
  sel.Close();

  // Values read come back as equal parameters: the timestamp keeps its milliseconds.
  TIBSQL find(*db, trx);
  find.SetSQL("select ID from ALLTYPES where TS = ? and N2 = ? and N9 = ? and C = ?");
  find.Param(0) = readTs;
  find.Param(1) = readN2;
  find.Param(2) = readN9;
  find.Param(3) = readC;
  find.ExecQuery();
  ASSERT_FALSE(find.Eof());
  EXPECT_EQ(find.Field(0).AsInteger(), 1);

  // Text binds to numbers and dates as it does in SQL; null binds to any marker.
  find.Param(0) = "2024-02-29 13:45:56.789";
  find.Param(1) = "123.45";
  find.Param(2) = TDbValue::Null();
  find.ExecQuery();
  EXPECT_TRUE(find.Eof());
  find.SetSQL("select count(*) from ALLTYPES where N2 = ? or N9 is not distinct from ?");
  find.Param(0) = "123.45";
  find.Param(1) = TDbValue::Null();
  find.ExecQuery();
  EXPECT_EQ(find.Field(0).AsInteger(), 2);
}

TEST_F(IBSQLTest, UpdateReportsRowsAffected) {
  fdb.Exec({"insert into ALLTYPES (ID, I) values (1, 1)",
            "insert into ALLTYPES (ID, I) values (2, 1)",
            "insert into ALLTYPES (ID, I) values (3, 2)"});
  auto upd = Query("update ALLTYPES set V = ? where I = ?");
  upd->Param(0) = "x";
  upd->Param(1) = 1;
  upd->ExecQuery();
  EXPECT_EQ(upd->RowsAffected(), 2);
  EXPECT_TRUE(upd->Eof());
}

// A transaction keeps one prepared statement per text while it lasts and frees them when it ends.
TEST_F(IBSQLTest, ATransactionKeepsItsStatementsUntilItEnds) {
  fdb.Exec(
      {"insert into ALLTYPES (ID, I) values (1, 1)", "insert into ALLTYPES (ID, I) values (2, 1)"});
  const std::string text = "update ALLTYPES set I = ? where ID = ?";
  TIBSQL& first = trx->CachedStatement(text);
  for (int id : {1, 2}) {
    TIBSQL& upd = trx->CachedStatement(text);
    EXPECT_EQ(&upd, &first);
    upd.Param(0) = 10 + id;
    upd.Param(1) = id;
    upd.ExecQuery();
    EXPECT_EQ(upd.RowsAffected(), 1);
  }
  EXPECT_TRUE(first.Prepared());
  trx->Commit();
  EXPECT_THROW(trx->CachedStatement(text), std::logic_error);
  trx->StartTransaction();
  EXPECT_FALSE(trx->CachedStatement(text).Prepared());
  EXPECT_EQ(fdb.Rows("select I from ALLTYPES order by ID"), (std::vector<std::string>{"11", "12"}));
}

TEST_F(IBSQLTest, ServerErrorKeepsStatusTextAndCodes) {
  fdb.Exec({"insert into ALLTYPES (ID) values (1)"});
  auto ins = Query("insert into ALLTYPES (ID) values (?)");
  ins->Param(0) = 1;
  try {
    ins->ExecQuery();
    FAIL() << "duplicate key accepted";
  } catch (const EIBError& e) {
    EXPECT_TRUE(e.HasErrorCode(335544665)) << e.what();  // unique key violation
    EXPECT_NE(std::string(e.what()).find("violation of PRIMARY or UNIQUE KEY constraint"),
              std::string::npos);
    EXPECT_NE(std::string(e.what()).find("ALLTYPES"), std::string::npos) << e.what();
  }
}

TEST_F(IBSQLTest, ParameterPositionOutOfRangeRaises) {
  auto sql = Query("select ID from ALLTYPES where ID = ?");
  EXPECT_EQ(sql->ParamCount(), 1);
  EXPECT_THROW(sql->Param(1), std::out_of_range);
}

TEST_F(IBSQLTest, TextTooLongForItsColumnIsRefusedNotCut) {
  // 65536 + 5 bytes: a length kept in 16 bits would read 5 and store "yyyyy".
  for (const std::size_t size : {std::size_t{41}, std::size_t{40000}, std::size_t{65541}}) {
    SCOPED_TRACE(size);
    auto ins = Query("insert into ALLTYPES (ID, V) values (1, ?)");
    ins->Param(0) = std::string(size, 'y');
    EXPECT_ANY_THROW(ins->ExecQuery());
    auto count = Query("select count(*) from ALLTYPES");
    count->ExecQuery();
    EXPECT_EQ(count->Field(0).AsInteger(), 0);
  }
}

}  // namespace
}  // namespace kestrune
