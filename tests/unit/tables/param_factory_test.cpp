// Parameters resolved by level on a real reference database.
#include "tables/store/param_factory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bo/bo_repository.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

class ParamFactory : public test::TStoreDatabasesTest {
 protected:
  void TearDown() override {
    gPRParamFactory.setContext({});
    TStoreDatabasesTest::TearDown();
  }
  void Param(const std::string& id, const std::string& type) {
    pr().Exec({"INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES ('" + id + "', '" + type + "')"});
  }
  /// A value row: level, level id, then column=value pairs as SQL.
  void Value(const std::string& id, const std::string& level, const std::string& levelId,
             const std::string& columns = "", const std::string& values = "") {
    pr().Exec({"INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID" +
               (columns.empty() ? "" : ", " + columns) + ") VALUES ('" + id + "', '" + level +
               "', '" + levelId + "'" + (values.empty() ? "" : ", " + values) + ")"});
  }
  std::string Text(const std::string& id) { return gPRParamFactory.getParamValue(id, "default"); }
};

TEST_F(ParamFactory, MostSpecificLevelWins) {
  Param("P", "S");
  Value("P", "GLO", "GLO", "VALUESTR", "'global'");
  Value("P", "BRA", "01", "VALUESTR", "'branch'");
  Value("P", "CID", "0101", "VALUESTR", "'cash'");
  struct TCase {
    TPRParamContext context;
    const char* expected;
  };
  const TCase cases[] = {
      {{"BO_PR", "", "0101", "01", "", ""}, "cash"},
      {{"BO_PR", "", "0102", "01", "", ""}, "branch"},  // a cash id without a row falls through
      {{"BO_PR", "", "", "02", "", ""}, "global"},
      {{"", "", "", "", "", ""}, "global"},
      {{"BO_PR", "E1", "", "", "M1", "A1"}, "global"},
  };
  for (const TCase& c : cases) {
    gPRParamFactory.setContext(c.context);
    EXPECT_EQ(Text("P"), c.expected) << c.context.cashid << "/" << c.context.branchid;
  }
}

TEST_F(ParamFactory, ReadMethodMustFitTheDeclaredType) {
  Param("INT_ROWS", "I");
  Value("INT_ROWS", "GLO", "GLO", "VALUEINT", "3");
  Param("INT_NOROWS", "I");
  Param("MEMO", "M");
  Value("MEMO", "GLO", "GLO", "VALUEMEMO", "'long text'");
  Param("TEXT", "S");
  Value("TEXT", "GLO", "GLO", "VALUESTR", "'short'");
  const std::string message = "Invalid parameter read method for value type of ";
  for (const char* id : {"INT_ROWS", "INT_NOROWS", "MEMO"}) {
    try {
      Text(id);
      ADD_FAILURE() << id << " read as text";
    } catch (const EPRParamException& e) {
      EXPECT_EQ(e.what(), message + id);
    }
  }
  EXPECT_EQ(gPRParamFactory.getParamValueMemo("MEMO", "d"), "long text");
  EXPECT_THROW(gPRParamFactory.getParamValueMemo("TEXT", "d"), EPRParamException);

  // A text parameter may be read as a flag or a lookup; the declared type comes back.
  TPrParamValueType type = vtBoolean;
  EXPECT_NE(gPRParamFactory.getParamValue("TEXT", type, true), nullptr);
  EXPECT_EQ(type, vtString);
  type = vtInteger;
  EXPECT_THROW(gPRParamFactory.getParamValue("TEXT", type, true), EPRParamException);
  type = vtInteger;
  EXPECT_NE(gPRParamFactory.getParamValue("TEXT", type, false), nullptr);
  EXPECT_EQ(type, vtString);
}

TEST_F(ParamFactory, UnloadedParameterGivesTheDefault) {
  // Value rows without their PRPARAM row: nothing is found, nothing is checked.
  Value("GHOST", "GLO", "GLO", "VALUESTR", "'ghost'");
  EXPECT_EQ(Text("GHOST"), "default");
  TPrParamValueType type = vtInteger;
  EXPECT_EQ(gPRParamFactory.getParamValue("NOT_LOADED", type, true), nullptr);
  EXPECT_EQ(type, vtInteger);
}

TEST_F(ParamFactory, TextReadOfLookupsAndNulls) {
  Param("L_BOTH", "L");
  Value("L_BOTH", "GLO", "GLO", "LOOKUPELEMID1, LOOKUPELEMID2, VALUESTR", "'A', 'B', 'x'");
  Param("L_ONE", "L");
  Value("L_ONE", "GLO", "GLO", "LOOKUPELEMID1, VALUESTR", "'A', 'x'");
  Param("L_SECOND", "L");
  Value("L_SECOND", "GLO", "GLO", "LOOKUPELEMID2, VALUESTR", "'B', 'x'");
  Param("S_LOOKUP", "S");
  Value("S_LOOKUP", "GLO", "GLO", "LOOKUPELEMID1, VALUESTR", "'A', 'x'");
  Param("S_NULL", "S");
  Value("S_NULL", "GLO", "GLO");
  Param("EMPTY_TYPE", "");
  Value("EMPTY_TYPE", "GLO", "GLO", "VALUESTR", "'e'");
  Param("ODD_TYPE", "Z");
  Value("ODD_TYPE", "GLO", "GLO", "VALUESTR", "'z'");
  Param("QUOTE''S", "S");
  Value("QUOTE''S", "GLO", "GLO", "VALUESTR", "'quoted'");
  const std::pair<const char*, const char*> cases[] = {
      {"L_BOTH", "A,B"}, {"L_ONE", "A"},      {"L_SECOND", "x"}, {"S_LOOKUP", "A"},
      {"S_NULL", ""},    {"EMPTY_TYPE", "e"}, {"ODD_TYPE", "z"}, {"QUOTE'S", "quoted"}};
  for (const auto& [id, expected] : cases) EXPECT_EQ(Text(id), expected) << id;
  EXPECT_EQ(gPRParamFactory.getParamValueMemo("ODD_TYPE", "d"), "");
}

}  // namespace
}  // namespace kestrune
