// Values of a real Firebird row reach fields and keys as the framework reads them, and a key
// made from a row finds that row again.
#include <gtest/gtest.h>

#include "bo/bo_field.hpp"
#include "bo/primary_key.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "fake_owner.hpp"
#include "support/fb_test_database.hpp"

namespace kestrune::test {
namespace {

class BOFieldDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fdb.Exec(
        {"create table PWSTAMPED (STAMP timestamp not null primary key, C char(10), "
         "N numeric(15,2), BB blob sub_type 0)",
         "insert into PWSTAMPED values ('2024-03-05 14:07:09.1000', 'ab', 1.50, x'0AFF')",
         "insert into PWSTAMPED values ('2024-03-05 14:07:09.2000', null, null, null)"});
    db = fdb.Connect();
    trx = &CreateIBTransaction(*db, false, true);
  }
  void TearDown() override { db.reset(); }

  std::unique_ptr<TIBSQL> Query(const std::string& text, const TParams& params = {}) {
    auto sql = std::make_unique<TIBSQL>(*db, trx);
    sql->SetSQL(text);
    for (std::size_t i = 0; i < params.size(); ++i)
      sql->Param(static_cast<int>(i)) = params[i].Value;
    sql->ExecQuery();
    return sql;
  }

  TFbTestDatabase fdb{"bo_field"};
  std::unique_ptr<TIBDatabase> db;
  TIBTransaction* trx = nullptr;
};

TEST_F(BOFieldDbTest, RowValuesIntoFields) {
  auto row = Query("select C, N, BB from PWSTAMPED order by STAMP");
  TFakeOwner owner;
  TBOStringField c(kCode, &owner);
  TBOFloatField n(kAmount, &owner);
  TBOBlobField bb(kData, &owner);
  const std::pair<TBOField*, int> columns[] = {{&c, 0}, {&n, 1}, {&bb, 2}};
  for (auto [field, i] : columns) field->AssignFromTIBXSQLVAR(row->Field(i));
  EXPECT_EQ(c.AsString(), "ab");
  EXPECT_EQ(n.AsFloat(), 1.5);
  EXPECT_EQ(bb.AsString(), "0AFF");
  row->Next();
  for (auto [field, i] : columns) {
    field->AssignFromTIBXSQLVAR(row->Field(i));
    EXPECT_TRUE(field->isNull()) << field->FieldName();
  }
}

// Two rows that differ only in milliseconds are two keys, equal to the keys of the typed values,
// and each bound key reads back its own row.
TEST_F(BOFieldDbTest, KeysFromRowsFindTheirRows) {
  TPrimaryKey structure;
  SetPKLength(structure, 1);
  structure.fieldNames[0] = "STAMP";
  structure.fieldtypes[0] = bftDateTime;

  std::vector<TPrimaryKey> keys;
  for (auto rows = Query("select STAMP from PWSTAMPED order by STAMP"); !rows->Eof(); rows->Next())
    keys.push_back(initPkValues(structure, {rows->Field(0).AsValue()}));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], initPkValues(structure, {EncodeDateTime(2024, 3, 5, 14, 7, 9, 100)}));
  EXPECT_NE(getBOKeyFromPK("PWSTAMPED", keys[0], "BO_PW"),
            getBOKeyFromPK("PWSTAMPED", keys[1], "BO_PW"));

  for (const TPrimaryKey& key : keys) {
    TParams params;
    auto row =
        Query("select STAMP from PWSTAMPED where " + PKWhereClauseParams(key, params), params);
    ASSERT_FALSE(row->Eof()) << key.values[0];
    EXPECT_EQ(initPkValues(structure, {row->Field(0).AsValue()}), key);
    row->Next();
    EXPECT_TRUE(row->Eof());
  }
}

}  // namespace
}  // namespace kestrune::test
