// Parameters resolved by level on a real reference database.
#include "tables/store/param_factory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bo/bo_repository.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

// Fixture on a store database: Param and Value write rows through pr(), and reads and writes go
// through the global gPRParamFactory, whose context is shared by every test in the process.
class ParamFactory : public test::TStoreDatabasesTest {
 protected:
  void TearDown() override {
    // The factory is global, so the context is emptied here. Otherwise ids set by one test would
    // steer the level look-ups of the next.
    gPRParamFactory.setContext({});
    TStoreDatabasesTest::TearDown();
  }
  // The SQL is built by concatenation, so an id holding a quote must be passed already doubled, as
  // QUOTE''S is below.
  void Param(const std::string& id, const std::string& type) {
    pr().Exec({"INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES ('" + id + "', '" + type + "')"});
  }
  /// A value row: level, level id, then column=value pairs as SQL.
  void Value(const std::string& id, const std::string& level, const std::string& levelId,
             const std::string& columns = "", const std::string& values = "") {
    // The column and value lists are appended only when non-empty. Value("P", "BRA", "01",
    // "VALUESTR", "'branch'") gives (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES ('P', 'BRA',
    // '01', 'branch'). With both empty, only the three key columns are set and every value column
    // stays null, as S_NULL needs.
    pr().Exec({"INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID" +
               (columns.empty() ? "" : ", " + columns) + ") VALUES ('" + id + "', '" + level +
               "', '" + levelId + "'" + (values.empty() ? "" : ", " + values) + ")"});
  }
  // Text read with "default" as the fallback, so a "default" result means no value was found.
  std::string Text(const std::string& id) { return gPRParamFactory.getParamValue(id, "default"); }
};

// One parameter has rows at the global, branch and cash levels. Each context picks the most
// specific level that has both an id in the context and a row for that id.
TEST_F(ParamFactory, MostSpecificLevelWins) {
  Param("P", "S");
  Value("P", "GLO", "GLO", "VALUESTR", "'global'");
  Value("P", "BRA", "01", "VALUESTR", "'branch'");
  Value("P", "CID", "0101", "VALUESTR", "'cash'");
  struct TCase {
    TPRParamContext context;
    const char* expected;
  };
  // Cash 0101 has a row, so "cash". Cash 0102 has none, so branch 01 answers. Branch 02 has no
  // row, so only GLO matches. The last case sets only the other ids, none of which has a row, so
  // it also gets "global".
  const TCase cases[] = {
      {{"BO_PR", "", "0101", "01", "", ""}, "cash"},
      {{"BO_PR", "", "0102", "01", "", ""}, "branch"},  // a cash id without a row falls through
      {{"BO_PR", "", "", "02", "", ""}, "global"},
      {{"", "", "", "", "", ""}, "global"},
      {{"BO_PR", "E1", "", "", "M1", "A1"}, "global"},
  };
  for (const TCase& c : cases) {
    gPRParamFactory.setContext(c.context);
    // The cash and branch ids are streamed so that a failing case can be told apart from the
    // others.
    EXPECT_EQ(Text("P"), c.expected) << c.context.cashid << "/" << c.context.branchid;
  }
  // A saved context comes back with its ids; the alias in force stays.
  gPRParamFactory.setContext({"BO_PR", "", "0101", "01", "", ""});
  gPRParamFactory.saveContext();
  gPRParamFactory.setContext({"", "E1", "", "02", "", ""});
  gPRParamFactory.restoreContext();
  EXPECT_EQ(Text("P"), "cash");
  // After the restore the alias is "", the value from the context set at 60, not the "BO_PR" that
  // was saved.
  EXPECT_EQ(gPRParamFactory.context().boAlias, "");
}

// The declared VALUETYPE in PRPARAM decides the check, not the value row. INT_NOROWS has no value
// row and still raises, and the message ends with the parameter id.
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
  // A memo read succeeds only for type M. Reading a text parameter as memo raises.
  EXPECT_EQ(gPRParamFactory.getParamValueMemo("MEMO", "d"), "long text");
  EXPECT_THROW(gPRParamFactory.getParamValueMemo("TEXT", "d"), EPRParamException);

  // A text parameter may be read as a flag or a lookup; the declared type comes back.
  TPrParamValueType type = vtBoolean;
  // The type argument is both in and out. A boolean request on an S parameter is accepted and
  // comes back rewritten to vtString.
  EXPECT_NE(gPRParamFactory.getParamValue("TEXT", type, true), nullptr);
  EXPECT_EQ(type, vtString);
  type = vtInteger;
  // With the third argument true, an integer request on a text parameter raises. With false at 93,
  // the same request returns a value and reports the declared type.
  EXPECT_THROW(gPRParamFactory.getParamValue("TEXT", type, true), EPRParamException);
  type = vtInteger;
  EXPECT_NE(gPRParamFactory.getParamValue("TEXT", type, false), nullptr);
  EXPECT_EQ(type, vtString);
}

// Without its PRPARAM row a parameter counts as not loaded. The text read gives the default, and
// the typed read gives nullptr and leaves the caller's type as it was.
TEST_F(ParamFactory, UnloadedParameterGivesTheDefault) {
  // Value rows without their PRPARAM row: nothing is found, nothing is checked.
  Value("GHOST", "GLO", "GLO", "VALUESTR", "'ghost'");
  EXPECT_EQ(Text("GHOST"), "default");
  TPrParamValueType type = vtInteger;
  EXPECT_EQ(gPRParamFactory.getParamValue("NOT_LOADED", type, true), nullptr);
  EXPECT_EQ(type, vtInteger);
}

// Text reads by declared type. A lookup joins both element ids with a comma. A lookup with only
// the second id falls back to VALUESTR. An S parameter with a first lookup id reads that id. An
// all-null row reads "". An empty or unknown type reads VALUESTR. The doubled quote in SQL stores
// the id QUOTE'S.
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
  // A memo read of an unknown type returns "" rather than raising, unlike the TEXT case above.
  EXPECT_EQ(gPRParamFactory.getParamValueMemo("ODD_TYPE", "d"), "");
}

TEST_F(ParamFactory, TypedReads) {
  Param("INT", "I");
  Value("INT", "GLO", "GLO", "VALUEINT", "42");
  Param("FLOAT", "F");
  Value("FLOAT", "GLO", "GLO", "VALUEFLOAT", "2.5");
  Param("DATE", "D");
  Value("DATE", "GLO", "GLO", "VALUEDATE", "'2026-03-10 12:00:00'");
  Param("YES", "B");
  Value("YES", "GLO", "GLO", "VALUESTR", "'Y'");
  Param("NO", "B");
  Value("NO", "GLO", "GLO", "VALUESTR", "'N'");
  Param("FLAG_AS_TEXT", "S");
  Value("FLAG_AS_TEXT", "GLO", "GLO", "VALUESTR", "'Y'");
  Param("NO_ROW", "I");
  EXPECT_EQ(gPRParamFactory.getParamValueInt("INT", -1), 42);
  // The default comes back both for a loaded parameter with no value row and for one that is not
  // loaded at all.
  EXPECT_EQ(gPRParamFactory.getParamValueInt("NO_ROW", -1), -1);
  EXPECT_EQ(gPRParamFactory.getParamValueInt("MISSING", -1), -1);
  EXPECT_EQ(gPRParamFactory.getParamValueFloat("FLOAT", -1), 2.5);
  // The stored 12:00 shows up as the .5 fraction of the day value.
  EXPECT_EQ(gPRParamFactory.getParamValueDateTime("DATE", TDateTime(0)).Value, 46091.5);
  EXPECT_TRUE(gPRParamFactory.getParamValueBool("YES", false));
  EXPECT_FALSE(gPRParamFactory.getParamValueBool("NO", true));
  // A boolean read accepts a text parameter and treats its 'Y' as true.
  EXPECT_TRUE(gPRParamFactory.getParamValueBool("FLAG_AS_TEXT", false));
  // A typed read of a parameter of another type raises, as the text read does.
  EXPECT_THROW(gPRParamFactory.getParamValueInt("FLOAT", 0), EPRParamException);
  EXPECT_THROW(gPRParamFactory.getParamValueFloat("INT", 0), EPRParamException);
  EXPECT_THROW(gPRParamFactory.getParamValueDateTime("INT", TDateTime(0)), EPRParamException);
  EXPECT_THROW(gPRParamFactory.getParamValueBool("INT", false), EPRParamException);
}

// W is admitted at GLO and BRA, and T only at GLO. DESC_1 is the name quoted in the error messages
// below.
TEST_F(ParamFactory, WritesGoToTheAdmittedLevel) {
  pr().Exec({"INSERT INTO PRPARAM (PARAMID, VALUETYPE, DESC_1) VALUES ('W', 'I', 'Rows')",
             "INSERT INTO PRPARAMADMISLEVEL (PARAMID, LEVELCODE) VALUES ('W', 'GLO')",
             "INSERT INTO PRPARAMADMISLEVEL (PARAMID, LEVELCODE) VALUES ('W', 'BRA')",
             "INSERT INTO PRPARAM (PARAMID, VALUETYPE, DESC_1) VALUES ('T', 'S', 'Name')",
             "INSERT INTO PRPARAMADMISLEVEL (PARAMID, LEVELCODE) VALUES ('T', 'GLO')"});
  // Renders each value row as LEVEL/LEVELID/VALUEINT/VALUESTR/LOOKUP1/LOOKUP2, with nulls as empty
  // and rows sorted by level code. The integer 7 at branch 01 gives "BRA/01/7///".
  const auto rows = [this](const std::string& id) {
    return pr().Rows(
        "SELECT LEVELCODE || '/' || LEVELID || '/' || COALESCE(CAST(VALUEINT AS VARCHAR(11)), '') "
        "|| '/' || "
        "COALESCE(VALUESTR, '') || '/' || COALESCE(LOOKUPELEMID1, '') || '/' || "
        "COALESCE(LOOKUPELEMID2, '') FROM PRPARAMVALUEBYLEVEL WHERE PARAMID = '" +
        id + "' ORDER BY LEVELCODE");
  };
  // Without a level: the most specific admitted level the context has an id for.
  gPRParamFactory.setContext({"BO_PR", "", "0101", "", "", ""});
  // The context has only a cash id, and CID is not admitted for W. BRA has no id in this context,
  // so the write falls to GLO.
  gPRParamFactory.setParamValue("W", std::int32_t{5});
  gPRParamFactory.setContext({"BO_PR", "", "0101", "01", "", ""});
  // Now branch 01 is in the context, so this write creates the BRA/01 row.
  gPRParamFactory.setParamValue("W", std::int32_t{7});
  // An explicit level overrides the choice. The check below shows a single GLO row, so the 9
  // replaced the 5.
  gPRParamFactory.setParamValue("W", std::int32_t{9}, lcGlobal);
  EXPECT_EQ(rows("W"), (std::vector<std::string>{"BRA/01/7///", "GLO/GLO/9///"}));
  // The branch row outranks the global one when reading, hence 7 rather than 9.
  EXPECT_EQ(gPRParamFactory.getParamValueInt("W", 0), 7);
  // A flag and a lookup may go to a text parameter, as they may be read from one. Each write
  // leaves its value alone in the row: what an earlier write of another type stored is cleared.
  struct TWrite {
    const char* name;
    std::function<void()> write;
    const char* read;
    const char* stored;
  };
  // Flags are stored as Y or N in VALUESTR. A lookup with an empty second id stores it as empty,
  // and it reads back as just "A".
  const TWrite writes[] = {
      {"flag", [] { gPRParamFactory.setParamValue("T", true); }, "Y", "GLO/GLO//Y//"},
      {"lookup after a flag",
       [] { gPRParamFactory.setParamValue("T", std::string("A"), std::string("B")); }, "A,B",
       "GLO/GLO///A/B"},
      {"text after a lookup", [] { gPRParamFactory.setParamValue("T", std::string("plain")); },
       "plain", "GLO/GLO//plain//"},
      {"lookup after a text",
       [] { gPRParamFactory.setParamValue("T", std::string("A"), std::string("")); }, "A",
       "GLO/GLO///A/"},
      {"flag after a lookup", [] { gPRParamFactory.setParamValue("T", false); }, "N",
       "GLO/GLO//N//"},
  };
  for (const TWrite& w : writes) {
    SCOPED_TRACE(w.name);
    w.write();
    EXPECT_EQ(gPRParamFactory.getParamValue("T", ""), w.read);
    // Exactly one row for T after each write, so every write replaces the row rather than adding
    // one.
    EXPECT_EQ(rows("T"), std::vector<std::string>{w.stored});
  }

  // admis tells which exception the case must raise: an admission error or a type mismatch.
  struct TCase {
    const char* name;
    std::function<void()> write;
    std::string message;
    bool admis;
  };
  // Admission messages carry the level code in parentheses. Type messages give the declared type
  // and the written value's type: std::string is S, double is F, std::int32_t is I.
  const TCase cases[] = {
      {"level not admitted", [] { gPRParamFactory.setParamValue("W", std::int32_t{1}, lcCashId); },
       "A value for parameter \"Rows\" cannot be assigned at the desired level (CID).", true},
      {"no id for the level",
       [] { gPRParamFactory.setParamValue("W", std::int32_t{1}, lcEmployee); },
       "A value for parameter \"Rows\" cannot be assigned at the desired level (EMP).", true},
      {"text into an integer", [] { gPRParamFactory.setParamValue("W", std::string("x")); },
       "Value for parameter \"Rows\" is expected to be of type \"I\", not \"S\".", false},
      {"float into an integer", [] { gPRParamFactory.setParamValue("W", 1.5); },
       "Value for parameter \"Rows\" is expected to be of type \"I\", not \"F\".", false},
      {"integer into a text", [] { gPRParamFactory.setParamValue("T", std::int32_t{1}); },
       "Value for parameter \"Name\" is expected to be of type \"S\", not \"I\".", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A write that returns counts as a failure. Any exception other than the two caught here
    // escapes and fails the test.
    try {
      c.write();
      ADD_FAILURE() << "written";
    } catch (const EPRParamAdmisException& e) {
      EXPECT_TRUE(c.admis);
      EXPECT_EQ(e.what(), c.message);
    } catch (const EPRParamTypeMismatchException& e) {
      EXPECT_FALSE(c.admis);
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Nothing of the refused writes reached the database.
  EXPECT_EQ(rows("W"), (std::vector<std::string>{"BRA/01/7///", "GLO/GLO/9///"}));
}

}  // namespace
}  // namespace kestrune
