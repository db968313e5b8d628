// On the real server: the generated scripts create the two databases, and the column check
// finds, reports and adds back what a table lacks.
#include "bo/check_bo_columns.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bo/bo_exceptions.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

// A throw-away database holding the tables of one generated script, with a connection of its own
// that the tests register and run their changes on.
class GeneratedDatabase {
 public:
  // The tables are made on the tests' connection: one made through another attachment would stay
  // in use there and could not be dropped.
  explicit GeneratedDatabase(const std::string& script)
      : owner("schema_" + script), connection(owner.Connect()) {
    for (const std::string& statement : test::ScriptStatements(script)) Execute(statement);
  }

  void Execute(const std::string& text) {
    TIBTransaction& trx = db().AddTransaction();
    trx.Params = {"write", "read_committed", "rec_version", "nowait"};
    trx.StartTransaction();
    {
      TIBSQL sql(db(), &trx);
      sql.SetSQL(text);
      sql.ExecQuery();
    }
    trx.Commit();
    db().FreeTransaction(trx);
  }

  int Count(const std::string& query) {
    TIBTransaction& trx = db().AddTransaction();
    trx.Params = {"read", "read_committed", "rec_version"};
    trx.StartTransaction();
    int n = 0;
    {
      TIBSQL sql(db(), &trx);
      sql.SetSQL(query);
      sql.ExecQuery();
      n = sql.Field(0).AsInteger();
    }
    trx.Commit();
    db().FreeTransaction(trx);
    return n;
  }

  int ColumnCount(const std::string& table, const std::string& column) {
    return Count("select count(*) from rdb$relation_fields where rdb$relation_name = '" + table +
                 "' and rdb$field_name = '" + column + "'");
  }

  TIBDatabase& db() { return *connection; }

 private:
  test::TFbTestDatabase owner;
  std::unique_ptr<TIBDatabase> connection;
};

const char* const kUserTables = "select count(*) from rdb$relations where rdb$system_flag = 0";

TEST(GeneratedScripts, CreateTheReferenceAndStoreDatabases) {
  GeneratedDatabase pr("pr.sql");
  EXPECT_EQ(pr.Count(kUserTables), 180);
  GeneratedDatabase pw("pw.sql");
  EXPECT_EQ(pw.Count(kUserTables), 76);
}

class ColumnCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterBOConnection("BO_PW", pw.db());
    ResetClassVariables();
  }
  void TearDown() override { UnregisterBOConnection("BO_PW", pw.db()); }

  GeneratedDatabase pw{"pw.sql"};
};

TEST_F(ColumnCheck, ReportsBothSidesAndAddsTheMissingColumnBack) {
  pw.Execute("ALTER TABLE PWAGENTSTATUS DROP SUMMARYLINE");
  pw.Execute("ALTER TABLE PWAGENTSTATUS ADD EXTRA1 INTEGER");
  const TBOClassInfo& info = *TableClassInfo("PWAGENTSTATUS");

  const std::string report = CheckBOColumns(info, "", false, "", true);

  EXPECT_EQ(report,
            "The following fields are present in the TBOPWAGENTSTATUS class but not in the "
            "BO_PW.PWAGENTSTATUS table:SUMMARYLINE\r\n"
            "ALTER TABLE PWAGENTSTATUS ADD SUMMARYLINE VARCHAR(100);\r\n"
            "The following fields are present in the BO_PW.PWAGENTSTATUS table but not in the "
            "TBOPWAGENTSTATUS class:EXTRA1");
  EXPECT_EQ(pw.ColumnCount("PWAGENTSTATUS", "SUMMARYLINE"), 1);
  EXPECT_FALSE(info.FindFieldInfo("SUMMARYLINE")->MissingInDatabase());
  // Compared once per process and alias unless asked to raise.
  EXPECT_EQ(CheckBOColumns(info, "", false, "", false), "");
}

TEST_F(ColumnCheck, RaisesOnRequestAndMarksTheMissingColumn) {
  pw.Execute("ALTER TABLE PWSTATIONLOG DROP VERSION");
  const TBOClassInfo& info = *TableClassInfo("PWSTATIONLOG");

  try {
    CheckBOColumns(info, "BO_PW", true, "", false);
    FAIL() << "no exception";
  } catch (const EBOException& e) {
    EXPECT_EQ(std::string(e.what()),
              "The following fields are present in the TBOPWSTATIONLOG class but not in the "
              "BO_PW.PWSTATIONLOG table:VERSION\r\n"
              "ALTER TABLE PWSTATIONLOG ADD VERSION VARCHAR(15);");
  }
  EXPECT_TRUE(info.FindFieldInfo("VERSION")->MissingInDatabase());
  EXPECT_EQ(pw.ColumnCount("PWSTATIONLOG", "VERSION"), 0);
  EXPECT_EQ(getFieldsCSV(info, "BO_PW", false),
            "FIRSTSEENGMT,KEYDATEGMT,LASTSEENGMT,LOGLEVEL,MODULENAME,MSGTYPE,RESCOUNT,RESULTCODE,"
            "TOSEND");
  info.FindFieldInfo("VERSION")->SetMissingInDatabase(false);
}

// Another database behind the alias (a reference database replaced) is compared again after the
// reset: a column it has again is no longer taken for missing.
TEST_F(ColumnCheck, AResetComparesTheAliasAgain) {
  RegisterTableClasses();  // the reset finds the alias's tables among the registered classes
  pw.Execute("ALTER TABLE PWSTATIONLOG DROP VERSION");
  const TBOClassInfo& info = *TableClassInfo("PWSTATIONLOG");
  const std::string without =
      "FIRSTSEENGMT,KEYDATEGMT,LASTSEENGMT,LOGLEVEL,MODULENAME,MSGTYPE,RESCOUNT,RESULTCODE,TOSEND";
  EXPECT_EQ(getFieldsCSV(info, "BO_PW", false), without);
  pw.Execute("ALTER TABLE PWSTATIONLOG ADD VERSION VARCHAR(15)");
  // Compared once per process and alias...
  EXPECT_EQ(getFieldsCSV(info, "BO_PW", false), without);
  EXPECT_TRUE(info.FindFieldInfo("VERSION")->MissingInDatabase());
  // ...until the alias's database changes.
  ResetBOColumnsCheck("BO_PW");
  EXPECT_FALSE(info.FindFieldInfo("VERSION")->MissingInDatabase());
  EXPECT_EQ(getFieldsCSV(info, "BO_PW", false),
            "FIRSTSEENGMT,KEYDATEGMT,LASTSEENGMT,LOGLEVEL,MODULENAME,MSGTYPE,RESCOUNT,RESULTCODE,"
            "TOSEND,VERSION");
}

TEST_F(ColumnCheck, CreatesATableTheDatabaseLacks) {
  pw.Execute("DROP TABLE PWDOWNLOADREQUEST");
  const TBOClassInfo& info = *TableClassInfo("PWDOWNLOADREQUEST");

  const std::string report = CheckBOColumns(info, "", false, "", true);

  EXPECT_EQ(report,
            "The following fields are present in the TBOPWDOWNLOADREQUEST class but not in the "
            "BO_PW.PWDOWNLOADREQUEST table:ENTITYTYPE,ENTITYID,REQUESTED,LASTDOWNLOADDT");
  EXPECT_EQ(pw.ColumnCount("PWDOWNLOADREQUEST", "LASTDOWNLOADDT"), 1);
  EXPECT_FALSE(info.FindFieldInfo("ENTITYTYPE")->MissingInDatabase());
}

}  // namespace
}  // namespace kestrune
