// Hand-written table classes over a scratch database: BOTEST has every column kind, the change
// marker OPTYPE, the audit columns EDS_ and PERMID_ and a master relation to BOPLAIN; BOPLAIN has
// neither marker nor audit column; BOSTAMP, BOPRICE and BODUP are keyed by a time stamp, a price
// and a key that is not unique.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bo/business_object.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "support/bo_test_class.hpp"
#include "support/fb_test_database.hpp"

namespace kestrune::test {

inline constexpr const char* kAlias = "BO_TEST";

using TColumn = TTestColumn;

/// A class description on the test alias with one key column.
inline std::unique_ptr<TBOClassInfo> MakeClass(const std::string& table,
                                               const std::vector<TColumn>& columns,
                                               const std::string& keyColumn) {
  return MakeTestClass(kAlias, table, columns, {keyColumn});
}

inline const std::vector<TColumn>& PlainColumns() {
  static const std::vector<TColumn> columns = {{"ID", bftInteger, "INTEGER NOT NULL", 0},
                                               {"NAME", bftString, "VARCHAR(30)", 30}};
  return columns;
}

inline const std::vector<TColumn>& TestColumns() {
  static const std::vector<TColumn> columns = {
      {"ID", bftInteger, "INTEGER NOT NULL", 0},
      {"CODE", bftString, "VARCHAR(10) NOT NULL", 10},
      {"NAME", bftString, "VARCHAR(30)", 30},
      {"AMOUNT", bftFloat, "DOUBLE PRECISION", 0},
      {"STAMP", bftDateTime, "TIMESTAMP", 0},
      {"NOTES", bftString, "BLOB SUB_TYPE TEXT SEGMENT SIZE 80", 8},
      {"OPTYPE", bftString, "CHAR(1)", 1},
      {"EDS_", bftDateTime, "TIMESTAMP", 0},
      {"PERMID_", bftString, "VARCHAR(14)", 14},
      {"PLAINID", bftInteger, "INTEGER", 0}};
  return columns;
}

inline const TBOClassInfo& PlainClass() {
  static const auto cls = MakeClass("BOPLAIN", PlainColumns(), "ID");
  return *cls;
}

inline const TBOClassInfo& TestClass() {
  static const auto cls = [] {
    auto c = MakeClass("BOTEST", TestColumns(), "ID");
    AddAggregatedBOInfo("PLAINID_BOPLAIN", "PLAINID", "BOPLAIN", &c->AggregatedBoInfos);
    return c;
  }();
  return *cls;
}

/// Tables of one key column where rows differ by a hair: BOSTAMP by a time stamp, BOPRICE by a
/// price; BODUP has no primary key, so two of its rows can share one. Each has NAME and OPTYPE.
inline std::unique_ptr<TBOClassInfo> MakeKeyedClass(const std::string& table, const TColumn& key) {
  return MakeClass(
      table, {key, {"NAME", bftString, "VARCHAR(30)", 30}, {"OPTYPE", bftString, "CHAR(1)", 1}},
      key.name);
}

inline const TBOClassInfo& StampClass() {
  static const auto cls = MakeKeyedClass("BOSTAMP", {"STAMP", bftDateTime, "TIMESTAMP NOT NULL"});
  return *cls;
}

inline const TBOClassInfo& PriceClass() {
  static const auto cls = MakeKeyedClass("BOPRICE", {"PRICE", bftFloat, "NUMERIC(15, 2) NOT NULL"});
  return *cls;
}

inline const TBOClassInfo& DupClass() {
  static const auto cls = MakeKeyedClass("BODUP", {"ID", bftInteger, "INTEGER NOT NULL"});
  return *cls;
}

inline TPrimaryKey KeyOf(const TBOClassInfo& cls, int id) {
  return initPkValues(cls.PKStructure, {TPKValue(id)});
}

class TBoPlain : public TBusinessObject {
 public:
  explicit TBoPlain(int id) : TBusinessObject(PlainClass(), KeyOf(PlainClass(), id), kAlias) {}
  TBOStringField& NAME_Field() { return static_cast<TBOStringField&>(Field(1)); }
};

/// A row of BOSTAMP, BOPRICE or BODUP.
class TBoKeyed : public TBusinessObject {
 public:
  TBoKeyed(const TBOClassInfo& cls, const TPKValue& key)
      : TBusinessObject(cls, initPkValues(cls.PKStructure, {key}), kAlias) {}
  TBOStringField& NAME_Field() { return static_cast<TBOStringField&>(Field(1)); }
  TBOStringField& OPTYPE_Field() { return static_cast<TBOStringField&>(Field(2)); }
};

class TBoTest : public TBusinessObject {
 public:
  explicit TBoTest(int id) : TBusinessObject(TestClass(), KeyOf(TestClass(), id), kAlias) {}
  TBOIntegerField& ID_Field() { return static_cast<TBOIntegerField&>(Field(0)); }
  TBOStringField& CODE_Field() { return static_cast<TBOStringField&>(Field(1)); }
  TBOStringField& NAME_Field() { return static_cast<TBOStringField&>(Field(2)); }
  TBOFloatField& AMOUNT_Field() { return static_cast<TBOFloatField&>(Field(3)); }
  TBODateTimeField& STAMP_Field() { return static_cast<TBODateTimeField&>(Field(4)); }
  TBOStringField& NOTES_Field() { return static_cast<TBOStringField&>(Field(5)); }
  TBOStringField& OPTYPE_Field() { return static_cast<TBOStringField&>(Field(6)); }
  TBODateTimeField& EDS__Field() { return static_cast<TBODateTimeField&>(Field(7)); }
  TBOStringField& PERMID__Field() { return static_cast<TBOStringField&>(Field(8)); }
  TBOIntegerField& PLAINID_Field() { return static_cast<TBOIntegerField&>(Field(9)); }

  /// The generated n:1 accessor's shape, with the master looked up by the test.
  template <typename TLookup>
  TBusinessObject* PLAINID_BOPLAIN(TLookup&& lookup) {
    return ResolveMaster(0, PlainClass(), lookup);
  }
};

/// One scratch database per fixture holding both tables, registered under kAlias for the test's
/// thread; every test starts with empty tables and the process switches as the agent sets them.
class TBoDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Database = new TFbTestDatabase("bobase");
    Database->Exec(
        {"CREATE TABLE BOPLAIN (ID INTEGER NOT NULL, NAME VARCHAR(30), CONSTRAINT PKBOPLAIN "
         "PRIMARY KEY (ID))",
         "CREATE TABLE BOTEST (ID INTEGER NOT NULL, CODE VARCHAR(10) NOT NULL, NAME VARCHAR(30), "
         "AMOUNT DOUBLE PRECISION, STAMP TIMESTAMP, NOTES BLOB SUB_TYPE TEXT SEGMENT SIZE 80, "
         "OPTYPE CHAR(1), EDS_ TIMESTAMP, PERMID_ VARCHAR(14), PLAINID INTEGER, "
         "CONSTRAINT PKBOTEST PRIMARY KEY (ID))",
         "CREATE TABLE BOSTAMP (STAMP TIMESTAMP NOT NULL, NAME VARCHAR(30), OPTYPE CHAR(1), "
         "CONSTRAINT PKBOSTAMP PRIMARY KEY (STAMP))",
         "CREATE TABLE BOPRICE (PRICE NUMERIC(15, 2) NOT NULL, NAME VARCHAR(30), OPTYPE CHAR(1), "
         "CONSTRAINT PKBOPRICE PRIMARY KEY (PRICE))",
         "CREATE TABLE BODUP (ID INTEGER NOT NULL, NAME VARCHAR(30), OPTYPE CHAR(1))"});
  }
  static void TearDownTestSuite() {
    delete Database;
    Database = nullptr;
  }
  void SetUp() override {
    Database->Exec({"DELETE FROM BOTEST", "DELETE FROM BOPLAIN", "DELETE FROM BOSTAMP",
                    "DELETE FROM BOPRICE", "DELETE FROM BODUP"});
    Connection = Database->Connect();
    RegisterBOConnection(kAlias, *Connection);
    gOpTypeBypass = false;
    gStripMSecondsInWhere = false;
  }
  void TearDown() override {
    UnregisterBOConnection(kAlias, *Connection);
    Connection.reset();
    gOpTypeBypass = false;
  }

  /// The first column of a one-row query, read on a connection of its own ("<none>": no row).
  static std::string Value(const std::string& query) {
    const auto rows = Database->Rows(query);
    return rows.empty() ? "<none>" : rows.front();
  }

  static TFbTestDatabase* Database;
  std::unique_ptr<TIBDatabase> Connection;
};

inline TFbTestDatabase* TBoDatabaseTest::Database = nullptr;

}  // namespace kestrune::test
