// Collections that tell their listeners, copies of the repository's collections, whole groups of
// tables loaded at once, objects read again once they are older than a threshold, and the
// statement log.
#include <set>

#include "common/utils.hpp"
#include "repo_test_tables.hpp"

namespace kestrune::test {
namespace {

const TBOClassInfo& IntClass() { return TBoKey<bftInteger>::Class(); }

TPrimaryKey IntKey(int k) { return initPkValues(IntClass().PKStructure, {TPKValue(k)}); }

/// Records what a map tells, reading each object's key at that moment (so a freed object would
/// show under the address sanitizer).
class TRecordingMapListener : public IBOMapListener {
 public:
  void OnBOMapLoaded(TBOMap& map) override { Heard.push_back("loaded " + Count(map)); }
  void OnBOAdded(TBOMap&, TBusinessObject* bo) override { Heard.push_back("added " + bo->BOKey()); }
  void OnBORemoved(TBOMap&, TBusinessObject* bo) override {
    Heard.push_back("removed " + bo->BOKey());
  }
  void OnBOMapCleared(TBOMap& map) override { Heard.push_back("cleared " + Count(map)); }
  void OnBOMapDestroyed(TBOMap&) override { Heard.push_back("destroyed"); }
  std::vector<std::string> Heard;

 private:
  static std::string Count(TBOMap& map) { return std::to_string(map.count()); }
};

// Each expected event appears once, so the second registration of the same listener adds no second
// entry, and an unregistered listener hears nothing.
TEST_F(TRepoTest, MapListenersHearAddsRemovalsClearsLoadsAndTheEnd) {
  Database->Exec({"insert into RPKINT values (1, 'a')", "insert into RPKINT values (2, 'b')"});
  TRecordingMapListener listener;
  TRecordingMapListener dropped;
  {
    TBOMap map(true, true);
    map.RegisterBoMapListener(&listener);
    map.RegisterBoMapListener(&listener);  // once only
    map.RegisterBoMapListener(&dropped);
    map.UnregisterBoMapListener(&dropped);
    map.AddBO(IntClass().Create(IntKey(7), kAlias).release(), true);
    // Keys here are spelled value, table and alias joined by underscores, as in 7_RPKINT_BO_REPO
    // for IntKey(7) on kAlias.
    map.RemoveBO("7_RPKINT_BO_REPO", true);
    map.AddBO(IntClass().Create(IntKey(8), kAlias).release(), true);
    // Count reads the map when told, so a clear reports "cleared 0": the listener is told after
    // the map is already empty.
    map.Clear();
    // A load tells once, at its end, not per row.
    map.LoadBySQL(kAlias, "select * from RPKINT", {}, IntClass(), true, false, false, false, true);
  }
  // "destroyed" comes last because the map's destructor runs at the closing brace, after the
  // load's "loaded 2".
  EXPECT_EQ(listener.Heard, (std::vector<std::string>{
                                "added 7_RPKINT_BO_REPO", "removed 7_RPKINT_BO_REPO",
                                "added 8_RPKINT_BO_REPO", "cleared 0", "loaded 2", "destroyed"}));
  EXPECT_TRUE(dropped.Heard.empty());
}

TEST_F(TRepoTest, ACopyOfATableHoldsTheRepositorysObjectsWithoutOwningThem) {
  Database->Exec({"insert into RPKINT values (1, 'a')", "insert into RPKINT values (2, 'b')"});
  TBOMap& table = gBORepository.MakeSureAllBoAreLoadedForTable(kAlias, "RPKINT", true, "*");
  {
    // The lower-case name finds the same collection that was loaded as RPKINT, and false asks for
    // no collection to be made when none exists.
    std::unique_ptr<TBOMap> copy = gBORepository.CreateCopyOfBoMap("rpkint", false);
    EXPECT_FALSE(copy->OwnsObjects());
    ASSERT_EQ(copy->count(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(copy->getItem(i), table.getItem(i));
    // Clearing a copy that owns nothing leaves the repository's two objects alive, which the count
    // after the block checks.
    copy->Clear();
  }
  EXPECT_EQ(table.count(), 2u);
  // An unknown table with false gives an empty copy and registers no collection; with true a
  // collection exists afterwards.
  EXPECT_EQ(gBORepository.CreateCopyOfBoMap("RPNEVER", false)->count(), 0u);
  EXPECT_EQ(gBORepository.GetBOMap("RPNEVER", false), nullptr);
  EXPECT_EQ(gBORepository.CreateCopyOfBoMap("RPNEVER", true)->count(), 0u);
  EXPECT_NE(gBORepository.GetBOMap("RPNEVER", false), nullptr);
}

TEST_F(TRepoTest, APrefetchedGroupIsLoadedAndLinkedInMemory) {
  Database->Exec({"insert into RPHEAD (HEADID) values ('H1')",
                  "insert into RPLINE values (1, 'H1', null, null, 'one')",
                  "insert into RPLINE values (2, 'H1', null, 'D', 'two')"});
  // Spaces around the names and lower case are accepted, and each table gets the whole-table
  // statement checked below.
  gBORepository.PrefetchGroupOfTables(kAlias, " rphead , rpline");
  EXPECT_EQ(gBORepository.GetBOMap("RPHEAD", false)->SQL(), "select * from RPHEAD");
  EXPECT_EQ(gBORepository.GetBOMap("RPLINE", false)->SQL(), "select * from RPLINE");
  // Three objects: one head and its two lines, including the one marked "D".
  EXPECT_EQ(gBORepository.ComputeTotalBOCount(), 3u);
  // Linked in memory: a query would have left out the line marked "D".
  auto* head = static_cast<TBoHead*>(gBORepository.FindBO("RPHEAD", "H1_RPHEAD_BO_REPO"));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->RPLINE_Map()->count(), 2u);
}

/// Invalidation settings are the process's: every test leaves them off.
class TStaleTest : public TRepoTest {
 protected:
  // The thresholds live in the process-wide gBORepository, so they are switched off before the
  // base class empties the repository, or later tests would inherit them.
  void TearDown() override {
    gBORepository.DisableGlobalInvalidation();
    gBORepository.DisableInvalidation(nullptr);
    TRepoTest::TearDown();
  }
  /// The NAME of row 1 as a look-up by key without any refresh answers it.
  std::string LookedUpName() {
    // With no threshold, a key already in memory is answered from memory, so a later update in the
    // database stays unseen until the object counts as stale.
    return TBusinessObject::getInstance(IntKey(1), IntClass(), anfLoadFromDB, afNothing, "")
        ->FieldByName("NAME")
        .AsString();
  }
};

// Thresholds are in milliseconds: 3,600,000 ms is one hour.
constexpr std::uint32_t kHour = 3'600'000;

// A threshold of 0 makes every object stale at once; an hour keeps it fresh for the test.
TEST_F(TStaleTest, AStaleObjectIsReadAgainWhenLookedUp) {
  Database->Exec({"insert into RPKINT values (1, 'v1')"});
  EXPECT_EQ(LookedUpName(), "v1");
  // reread tells whether the look-up after this step's update must show the new value.
  struct Step {
    const char* name;
    std::function<void()> settings;
    bool reread;
  };
  const Step steps[] = {
      {"invalidation off", [] {}, false},
      {"class threshold not reached", [] { gBORepository.EnableInvalidation(&IntClass(), kHour); },
       false},
      {"class threshold reached", [] { gBORepository.EnableInvalidation(&IntClass(), 0); }, true},
      {"the class's own threshold wins over the global one",
       [] {
         // A class threshold of an hour beats a global threshold of 0, so no re-read here.
         gBORepository.EnableGlobalInvalidation(0);
         gBORepository.EnableInvalidation(&IntClass(), kHour);
       },
       false},
      {"global threshold reached",
       [] {
         // Removing the class's own threshold lets the global one apply again.
         gBORepository.DisableInvalidation(&IntClass());
         gBORepository.EnableGlobalInvalidation(0);
       },
       true},
      {"global rule off", [] { gBORepository.DisableGlobalInvalidation(); }, false},
  };
  std::string expected = "v1";
  int version = 1;
  // Trace: each step writes the next version, v2 to v7; expected goes v1, v1, v4, v4, v6, v6,
  // moving only on the two steps whose threshold is 0.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.settings();
    const std::string next = "v" + std::to_string(++version);
    Database->Exec({"update RPKINT set NAME = '" + next + "' where K = 1"});
    if (step.reread) expected = next;
    EXPECT_EQ(LookedUpName(), expected);
  }
}

TEST_F(TStaleTest, InvalidationSettingsAnswerAndRefuseANullClass) {
  std::uint32_t threshold = 7;
  // With nothing enabled the answer is false; after that the threshold is written back, first the
  // global 500, then the class's own 20.
  EXPECT_FALSE(gBORepository.IsInvalidationEnabled(&IntClass(), threshold));
  gBORepository.EnableGlobalInvalidation(500);
  EXPECT_TRUE(gBORepository.IsInvalidationEnabled(&IntClass(), threshold));
  EXPECT_EQ(threshold, 500u);
  gBORepository.EnableInvalidation(&IntClass(), 20);
  EXPECT_TRUE(gBORepository.IsInvalidationEnabled(&IntClass(), threshold));
  EXPECT_EQ(threshold, 20u);
  // Returns the nil-variable error's text, or "nothing raised" when the call returns normally.
  const auto message = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const EVariableNilException& e) {
      return std::string(e.what());
    }
    return std::string("nothing raised");
  };
  // EnableInvalidation reports its nil class under the name SetInvalidation.
  EXPECT_EQ(message([] { gBORepository.EnableInvalidation(nullptr, 1); }),
            "Variable aClass cannot be nil in call to SetInvalidation");
  EXPECT_EQ(message([&] { gBORepository.IsInvalidationEnabled(nullptr, threshold); }),
            "Variable aClass cannot be nil in call to IsInvalidationEnabled");
}

TEST_F(TStaleTest, InvalidatingATableMarksItsObjectsNeverRead) {
  Database->Exec({"insert into RPKINT values (1, 'a')", "insert into RPKINT values (2, 'b')"});
  TBOMap& table = gBORepository.MakeSureAllBoAreLoadedForTable(kAlias, "RPKINT", true, "*");
  // A load stamps the read time; invalidation sets it back to 0, which counts as never read and so
  // stale under any threshold.
  EXPECT_NE(table.getItem(0)->LastReadTickMS(), 0u);
  gBORepository.InvalidateAllBOInMemoryForTable("rpkint");
  for (std::size_t i = 0; i < table.count(); ++i) EXPECT_EQ(table.getItem(i)->LastReadTickMS(), 0u);
  // A table with no collection in memory is passed over without an error.
  gBORepository.InvalidateAllBOInMemoryForTable("RPNEVER");  // no collection: nothing
}

TEST_F(TStaleTest, AStaleDetailMapIsLoadedAgain) {
  Database->Exec({"insert into RPHEAD (HEADID) values ('H1')",
                  "insert into RPLINE values (1, 'H1', null, null, 'one')"});
  auto* head = static_cast<TBoHead*>(
      TBusinessObject::getInstance(initPkValues(TBoHead::Class().PKStructure, "H1"),
                                   TBoHead::Class(), anfLoadFromDB, afNothing, ""));
  EXPECT_EQ(head->RPLINE_Map()->count(), 1u);
  Database->Exec({"insert into RPLINE values (2, 'H1', null, null, 'two')"});
  // The detail map is not read again on its own, so the row inserted since is missing.
  EXPECT_EQ(head->RPLINE_Map()->count(), 1u);
  gBORepository.EnableInvalidation(&TBoLine::Class(), 0);
  // A threshold of 0 on the line class makes the map stale, and the next access reads both rows.
  EXPECT_EQ(head->RPLINE_Map()->count(), 2u);
}

/// Keeps what the statement log is handed.
class TRecordingSqlLog : public IBoLogItf {
 public:
  struct TEntry {
    std::string database, sql;
    TDateTime start, end;
  };
  void LogSql(const std::string& databaseName, const std::string& sql, TDateTime startTime,
              TDateTime endTime) override {
    Entries.push_back({databaseName, sql, startTime, endTime});
  }
  std::vector<TEntry> Entries;
};

class TSqlLogTest : public TRepoTest {
 protected:
  void SetUp() override {
    TRepoTest::SetUp();
    // The log interface is global; TearDown detaches it and turns the switch off so later tests do
    // not write into this fixture's freed Log.
    SetBoLogItf(&Log);
  }
  void TearDown() override {
    SetBoLogItf(nullptr);
    SetLogBOSqlEnabled(false);
    TRepoTest::TearDown();
  }
  TRecordingSqlLog Log;
};

TEST_F(TSqlLogTest, StatementsReachTheLogOnlyWhileTheSwitchIsOn) {
  Database->Exec({"insert into RPKINT values (1, 'a')"});
  const TParams params{{"NAME", std::string("b")}, {"K", std::int64_t{1}}};
  const std::string update = "update RPKINT set NAME = ? where K = ?";
  // The log is attached but the switch is off, so this update records nothing.
  BoExecSQL(kAlias, update, true, &params);
  EXPECT_TRUE(Log.Entries.empty());

  SetLogBOSqlEnabled(true);
  BoExecSQL(kAlias, update, true, &params);
  TBOMap map(true, true);
  map.LoadBySQL(kAlias, "select * from RPKINT", {}, IntClass(), true, false, false, false, true);
  // A failing one-value read still reaches the log.
  EXPECT_THROW(BoGetSqlValueStr(kAlias, "select NOSUCH from RPKINT", false, ""), std::exception);

  // Three entries: the update, the load's select and the failed read; the load logs its statement
  // once, not per row.
  ASSERT_EQ(Log.Entries.size(), 3u);
  EXPECT_EQ(Log.Entries[0].sql, update);
  EXPECT_EQ(Log.Entries[1].sql, "select * from RPKINT");
  for (const auto& entry : Log.Entries) {
    EXPECT_EQ(entry.database, Connection->DatabaseName);
    EXPECT_LE(entry.start.Value, entry.end.Value);
  }
  // A failed one-value read is reported as the error's message and the statement.
  EXPECT_TRUE(Log.Entries[2].sql.ends_with(": select NOSUCH from RPKINT")) << Log.Entries[2].sql;
  // Something, the error's message, precedes ": select ...", so the entry is longer than that
  // suffix alone.
  EXPECT_GT(Log.Entries[2].sql.size(), std::string(": select NOSUCH from RPKINT").size());
}

}  // namespace
}  // namespace kestrune::test
