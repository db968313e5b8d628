// Statement texts and their parameters: the optimistic terms with and without EDS_, null and
// float old values, the change-marker conditions with the bypass on and off.
#include "bo/bo_sql.hpp"

#include <clocale>
#include <functional>

#include "bo_test_tables.hpp"
#include "common/date_time.hpp"

namespace kestrune::test {
namespace {

// A fixed time with zero milliseconds, used as both STAMP and EDS_ in the loaded object.
const TDateTime kStamp = EncodeDateTime(2024, 3, 5, 14, 7, 9, 0);

/// An object of BOTEST as a read of its row leaves it: every column initialized, old = new.
std::unique_ptr<TBoTest> LoadedObject(const std::string& marker, bool withEds) {
  // Key 5. NAME, PERMID_ and PLAINID are cleared, so their old-value terms become "is null" in the
  // update check.
  auto bo = std::make_unique<TBoTest>(5);
  bo->CODE_Field().SetAsString("A");
  bo->NAME_Field().Clear();
  bo->AMOUNT_Field().SetAsFloat(12.5);
  bo->STAMP_Field().SetAsDateTime(kStamp);
  bo->NOTES_Field().SetAsString("long text");
  bo->OPTYPE_Field().SetAsString(marker);
  if (withEds) {
    bo->EDS__Field().SetAsDateTime(kStamp);
  } else {
    bo->EDS__Field().Clear();
  }
  bo->PERMID__Field().Clear();
  bo->PLAINID_Field().Clear();
  // Syncing makes every old value equal its new one, and dsExists marks the object as its row
  // already stored. Only later sets therefore count as modified.
  bo->SyncOldToNew();
  bo->SetDBStatus(dsExists);
  return bo;
}

// Parameter names in order, for comparison with an expected list.
std::vector<std::string> Names(const TParams& params) {
  std::vector<std::string> names;
  for (const TParam& p : params) names.push_back(p.Name);
  return names;
}

using TBoSqlTest = TBoDatabaseTest;

// marker is the opType value the object holds, bypass and strip set the two globals, and optLock
// is passed to GenerateUpdateSQL.
struct TUpdateCase {
  const char* title;
  std::string marker;
  bool withEds;
  bool bypass;
  bool strip;
  bool optLock;
  std::string sql;
  std::vector<std::string> params;
};

TEST_F(TBoSqlTest, UpdateTextsPerMarkerBypassAndEds) {
  // Without EDS_, every checked column enters the condition: AMOUNT as a range, null columns as
  // "is null", the rest as parameters. NOTES and OPTYPE do not appear.
  const std::string allOld =
      "ID = ? and CODE = ? and NAME is null and (AMOUNT between 12.4890 and 12.5110) and "
      "STAMP = ? and EDS_ is null and PERMID_ is null and PLAINID is null";
  const std::string head = "update BOTEST set CODE = ? where ";
  const std::string condI = " and (((opType is null) or (opType <> 'U' and opType <> 'D')))";
  const std::string condU = " and (((opType is null) or (opType <> 'D' and opType <> 'I')))";
  const std::vector<std::string> allParams = {"CODE", "ID_OLD", "CODE_OLD", "STAMP_OLD"};
  const std::vector<TUpdateCase> cases = {
      {"every old value, marker U", "U", false, false, false, true, head + allOld + condU,
       allParams},
      {"marker U, bypass on", "U", false, true, false, true, head + allOld + condU, allParams},
      {"marker I", "I", false, false, false, true, head + allOld + condI, allParams},
      {"marker I, bypass on", "I", false, true, false, true, head + allOld + condI, allParams},
      {"clean marker", "", false, false, false, true, head + allOld + " and ((opType is null))",
       allParams},
      {"clean marker, bypass on", "", false, true, false, true, head + allOld, allParams},
      {"marker D", "D", false, false, false, true, head + allOld, allParams},
      {"marker D, bypass on", "D", false, true, false, true, head + allOld, allParams},
      {"EDS_ replaces the other columns",
       "U",
       true,
       false,
       false,
       true,
       head + "ID = ? and EDS_ = ?" + condU,
       {"CODE", "ID_OLD", "EDS__OLD"}},
      {"EDS_ without milliseconds",
       "U",
       true,
       false,
       true,
       true,
       head + "ID = ? and F_STRIPMSECONDS(EDS_) = ?" + condU,
       {"CODE", "ID_OLD", "EDS__OLD"}},
      {"key only without the check",
       "U",
       true,
       false,
       false,
       false,
       head + "ID = ?" + condU,
       {"CODE", "ID_OLD"}},
  };
  for (const TUpdateCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Both globals are set on every case, so no case inherits the previous case's setting.
    gOpTypeBypass = c.bypass;
    gStripMSecondsInWhere = c.strip;
    auto bo = LoadedObject(c.marker, c.withEds);
    // CODE is the only modified column, so it is the single set term and the first parameter.
    bo->CODE_Field().SetAsString("B");
    TParams params;
    EXPECT_EQ(bo->GenerateUpdateSQL(params, c.optLock), c.sql);
    EXPECT_EQ(Names(params), c.params);
    EXPECT_EQ(params.front().Value, TDbValue("B"));
    // The key's old value 5 follows as ID_OLD.
    EXPECT_EQ(params.at(1).Value, TDbValue(5));
  }
}

TEST_F(TBoSqlTest, NullNewValueIsWrittenAsNullAndSetParametersComeFirst) {
  auto bo = LoadedObject("U", true);
  // The nulled AMOUNT is written as literal NULL with no parameter. NAME's text, quotes included,
  // goes only into a parameter and never into the statement.
  bo->AMOUNT_Field().Clear();
  bo->NAME_Field().SetAsString("x'; drop table BOTEST; --");
  TParams params;
  EXPECT_EQ(bo->GenerateUpdateSQL(params, true),
            "update BOTEST set NAME = ?, AMOUNT = NULL where ID = ? and EDS_ = ? and "
            "(((opType is null) or (opType <> 'D' and opType <> 'I')))");
  EXPECT_EQ(Names(params), (std::vector<std::string>{"NAME", "ID_OLD", "EDS__OLD"}));
  EXPECT_EQ(params[0].Value, TDbValue("x'; drop table BOTEST; --"));
  // The EDS_ check binds the loaded stamp.
  EXPECT_EQ(params[2].Value, TDbValue(kStamp));
}

TEST_F(TBoSqlTest, NothingModifiedGivesNoUpdate) {
  auto bo = LoadedObject("", false);
  TParams params;
  // With nothing modified there is no statement and no parameters.
  EXPECT_EQ(bo->GenerateUpdateSQL(params, true), "");
  EXPECT_TRUE(params.empty());
}

TEST_F(TBoSqlTest, InsertTakesInitializedNonNullFields) {
  TBoTest bo(7);
  bo.CODE_Field().SetAsString("X");
  bo.AMOUNT_Field().SetAsFloat(1.5);
  bo.NAME_Field().Clear();
  TParams params;
  // The never-set fields and the cleared NAME are left out. ID comes from the key 7.
  EXPECT_EQ(bo.GenerateInsertSQL(params), "insert into BOTEST (ID, CODE, AMOUNT) values (?,?,?)");
  EXPECT_EQ(Names(params), (std::vector<std::string>{"ID", "CODE", "AMOUNT"}));
  EXPECT_EQ(params[2].Value, TDbValue(1.5));
}

TEST_F(TBoSqlTest, DeleteAlwaysCarriesTheOptimisticCheck) {
  auto bo = LoadedObject("D", true);
  TParams params;
  // Marker D adds no opType condition. The delete checks EDS_ when it has a value, not every
  // column.
  EXPECT_EQ(bo->GenerateDeleteSQL(params), "delete from BOTEST where ID = ? and EDS_ = ?");
  EXPECT_EQ(Names(params), (std::vector<std::string>{"ID_OLD", "EDS__OLD"}));
}

TEST(BoFloatTerm, BoundsAndLimits) {
  // 12.5 gives bounds 0.011 either side, printed with four decimals. -0.005 gives -0.0160 and
  // 0.0060.
  EXPECT_EQ(FloatWhereTerm("COL", 12.5), "(COL between 12.4890 and 12.5110)");
  EXPECT_EQ(FloatWhereTerm("COL", -0.005), "(COL between -0.0160 and 0.0060)");
  EXPECT_EQ(FloatWhereTerm("COL", 99999999999.0),
            "(COL between 99999999998.9890 and 99999999999.0110)");
  // Both 1e11 and -1e300 give the always-true term (1=1) instead of a range.
  EXPECT_EQ(FloatWhereTerm("COL", 100000000000.0), "(1=1)");
  EXPECT_EQ(FloatWhereTerm("COL", -1e300), "(1=1)");
}

TEST(BoFloatTerm, DecimalCommaLocaleStillWritesPoints) {
  // The numeric locale is saved and then restored before the assertion, so a failure cannot leave
  // the comma locale active for later tests.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  const char* found = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "fr_FR",
                           "de_DE", "nl_NL.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      found = name;
      break;
    }
  }
  // A failed setlocale leaves the locale unchanged, so skipping here needs no restore.
  if (found == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  const std::string term = FloatWhereTerm("COL", 12.5);
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(term, "(COL between 12.4890 and 12.5110)") << "under " << found;
}

TEST(BoOpTypeCondition, PerMarkerAndBypass) {
  struct TCase {
    const char* marker;
    bool bypass;
    const char* condition;
  };
  const TCase cases[] = {
      {"I", false, "((opType is null) or (opType <> 'U' and opType <> 'D'))"},
      {"I", true, "((opType is null) or (opType <> 'U' and opType <> 'D'))"},
      {"U", false, "((opType is null) or (opType <> 'D' and opType <> 'I'))"},
      {"U", true, "((opType is null) or (opType <> 'D' and opType <> 'I'))"},
      {"", false, "(opType is null)"},
      {"", true, ""},
      {"D", false, ""},
      {"D", true, ""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(OpTypeWhereCondition(c.marker, c.bypass), c.condition)
        << "marker '" << c.marker << "' bypass " << c.bypass;
  }
}

TEST_F(TBoSqlTest, SetOpTypeTransitions) {
  struct TCase {
    const char* current;
    const char* wanted;
    bool bypass;
    const char* result;
  };
  const TCase cases[] = {
      {"", "I", false, "I"},  {"", "U", false, "U"},  {"I", "U", false, "I"},
      {"U", "I", false, "U"}, {"I", "D", false, "D"}, {"U", "D", false, "D"},
      {"D", "U", false, "D"}, {"U", "", false, "U"},  {"U", "", true, ""},
      {"D", "", true, ""},
  };
  for (const TCase& c : cases) {
    // The bypass must be set before the object is loaded and setOpType runs, since it decides the
    // empty-marker cases.
    gOpTypeBypass = c.bypass;
    auto bo = LoadedObject(c.current, false);
    bo->setOpType(c.wanted);
    EXPECT_EQ(bo->OPTYPE_Field().AsString(), c.result)
        << "'" << c.current << "' + '" << c.wanted << "' bypass " << c.bypass;
  }
}

}  // namespace
}  // namespace kestrune::test
