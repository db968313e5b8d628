// Looking objects up by key: one object per row whatever the key's kind, every pair of actions,
// the race of two threads registering one row, and keys without columns.
#include <optional>

#include "repo_test_tables.hpp"

namespace kestrune::test {
namespace {

// Wraps the value in a one-element list, so this serves classes whose key has one column.
TBusinessObject* Lookup(const TBOClassInfo& cls, const TPKValue& value, TActionIfNotFound anf,
                        TActionIfFound af) {
  return TBusinessObject::getInstance(initPkValues(cls.PKStructure, {value}), cls, anf, af, "");
}

TEST_F(TRepoTest, AnObjectLoadedByAQueryIsTheOneFoundByItsKey) {
  // The key as a getInstance caller passes it, and as a value bound to the query.
  struct TCase {
    // keySql is the key as an SQL literal for the insert, key is the value a getInstance caller
    // passes, and bound is the value bound to the load query.
    const TBOClassInfo& cls;
    const char* keySql;
    TPKValue key;
    TDbValue bound;
  };
  const TDateTime day = EncodeDate(2024, 3, 5);
  const TDateTime stamp = EncodeDateTime(2024, 3, 5, 14, 7, 9, 123);
  const TCase cases[] = {
      {TBoKey<bftString>::Class(), "'O''Neil'", std::string("O'Neil"), TDbValue("O'Neil")},
      {TBoKey<bftInteger>::Class(), "42", 42, TDbValue(42)},
      {TBoKey<bftFloat>::Class(), "1.5", 1.5, TDbValue(1.5)},
      {TBoKey<bftFloat>::Class(), "100", 100, TDbValue(100.0)},
      {TBoDateKey::Class(), "'2024-03-05'", day, TDbValue(day)},
      {TBoKey<bftDateTime>::Class(), "'2024-03-05 14:07:09.123'", stamp, TDbValue(stamp)},
  };
  // Each case inserts one row and loads it through a query. A lookup by key must then return that
  // same object, not a second copy.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.cls.tableName() + " " + c.keySql);
    const std::string& table = c.cls.tableName();
    Database->Exec({"insert into " + table + " (K) values (" + c.keySql + ")"});
    TBOMap map(false, true);
    map.LoadBySQL(kAlias, "select * from " + table + " where K = ?", {c.bound}, c.cls, true, true,
                  true, false, true);
    ASSERT_EQ(map.count(), 1u);
    EXPECT_EQ(Lookup(c.cls, c.key, anfError, afNothing), map.getItem(0));
    // The table's repository map must hold one object per row, with no extra one added by the
    // lookup.
    EXPECT_EQ(gBORepository.GetBOMap(table, false)->count(), Rows("select K from " + table).size());
  }
}

// oFound is the object registered before the lookup and oNew a newly registered one. oNil is a
// null result with nothing registered, and oRaises is an error that leaves the registration as it
// was.
enum TOutcome { oFound, oNew, oNil, oRaises };

TEST_F(TRepoTest, EveryPairOfActions) {
  // Row 1 exists with NAME "db"; "repo" cases first register it and change NAME in memory.
  struct TCase {
    const char* state;  // "repo": registered, "gone": registered but row deleted, "db", "none"
    TActionIfNotFound anf;
    TActionIfFound af;
    TOutcome outcome;
    const char* text;  // NAME afterwards, or the error message
  };
  const TCase cases[] = {
      {"repo", anfNothing, afNothing, oFound, "mem"},
      {"repo", anfNothing, afUnknown, oFound, "mem"},
      {"repo", anfNothing, afRefreshFromDB, oFound, "db"},
      {"repo", anfNothing, afRefreshFromDbIfExists, oFound, "db"},
      {"repo", anfNothing, afRemove, oNil, ""},
      {"repo", anfNothing, afError, oRaises, "The RPKINT (1) was already present in repository."},
      {"gone", anfNothing, afRefreshFromDB, oRaises, "RPKINT(1) not found in database."},
      // Its row gone, the object asked for empty is empty, as a new one: not what memory held.
      {"gone", anfCreateEmptyIfNotInDB, afRefreshFromDB, oFound, "<uninitialized>"},
      {"gone", anfNothing, afRefreshFromDbIfExists, oFound, "mem"},
      {"db", anfUnknown, afNothing, oNil, ""},
      {"db", anfNothing, afNothing, oNil, ""},
      {"db", anfError, afNothing, oRaises, "RPKINT (1) not found in repository (BoAlias: BO_REPO)"},
      {"db", anfLoadFromDB, afNothing, oNew, "db"},
      {"db", anfCreateEmptyIfNotInDB, afNothing, oNew, "db"},
      {"db", anfNilIfNotInDb, afNothing, oNew, "db"},
      {"db", anfCreateEmpty, afNothing, oNew, "<uninitialized>"},
      {"none", anfLoadFromDB, afNothing, oRaises,
       "Could not load RPKINT (1) from database. Detail: RPKINT(1) not found in database."},
      {"none", anfCreateEmptyIfNotInDB, afNothing, oNew, "<uninitialized>"},
      {"none", anfNilIfNotInDb, afNothing, oNil, ""},
      {"none", anfCreateEmpty, afNothing, oNew, "<uninitialized>"},
  };
  const TBOClassInfo& cls = TBoKey<bftInteger>::Class();
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " anf=" + std::to_string(c.anf) +
                 " af=" + std::to_string(c.af));
    // Each case starts from an empty repository and a table holding at most row 1.
    gBORepository.RemoveAllBOFromMemory();
    const std::string state = c.state;
    Database->Exec({"delete from RPKINT"});
    if (state != "none") Database->Exec({"insert into RPKINT values (1, 'db')"});
    TBusinessObject* registered = nullptr;
    if (state == "repo" || state == "gone") {
      // Registering row 1 and setting NAME in memory lets the result tell a refreshed object
      // ("db") from the held one ("mem").
      registered = Lookup(cls, 1, anfLoadFromDB, afNothing);
      registered->FieldByName("NAME").SetAsString("mem");
      if (state == "gone") Database->Exec({"delete from RPKINT"});
    }

    std::optional<std::string> error;
    TBusinessObject* got = nullptr;
    try {
      got = Lookup(cls, 1, c.anf, c.af);
    } catch (const std::exception& e) {
      error = e.what();
    }
    TBusinessObject* held = gBORepository.FindBO("RPKINT", "1_RPKINT_BO_REPO");
    switch (c.outcome) {
      case oRaises:
        // After an error, the repository holds what was registered before, or nothing.
        EXPECT_EQ(error.value_or("<nothing raised>"), c.text);
        EXPECT_EQ(held, registered);
        break;
      case oNil:
        ASSERT_FALSE(error) << *error;
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(held, nullptr);
        break;
      case oFound:
      case oNew: {
        ASSERT_FALSE(error) << *error;
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got, held);
        if (c.outcome == oFound) {
          EXPECT_EQ(got, registered);
        }
        TBOField& name = got->FieldByName("NAME");
        // An uninitialised NAME marks an object created empty instead of read from the row.
        EXPECT_EQ(name.isInitialized() ? name.AsString() : "<uninitialized>", c.text);
        break;
      }
    }
  }
}

TEST_F(TRepoTest, TheFirstThreadToRegisterARowWinsTheRace) {
  Database->Exec({"insert into RPKINT values (7, 'db')"});
  const TBOClassInfo& cls = TBoKey<bftInteger>::Class();
  TBusinessObject* workerGot = nullptr;
  // Armed before the worker starts, so WaitUntilHeld returns once the worker is held while making
  // its copy, until Release.
  gMaker.Arm();
  std::thread worker = Worker([&] { workerGot = Lookup(cls, 7, anfLoadFromDB, afNothing); });
  gMaker.WaitUntilHeld();  // the worker found nothing registered and is making its copy
  // The main thread looks the row up while the worker is held, so both try to register row 7.
  TBusinessObject* mainGot = Lookup(cls, 7, anfLoadFromDB, afNothing);
  gMaker.Release();
  worker.join();
  EXPECT_EQ(workerGot, mainGot);
  // Both threads must end with the same object and the repository with a single copy.
  EXPECT_EQ(gBORepository.GetBOMap("RPKINT", false)->count(), 1u);
}

TEST_F(TRepoTest, ObjectsWithoutKeyColumnsAreNewEachTimeAndStayOutOfTheRepository) {
  const TBOClassInfo& cls = TBoKeyless::Class();
  // An empty key with anfCreateEmpty makes a fresh object on each call, and no map is created for
  // the table.
  TBusinessObject* first = TBusinessObject::getInstance({}, cls, anfCreateEmpty, afNothing, "");
  TBusinessObject* second = TBusinessObject::getInstance({}, cls, anfCreateEmpty, afNothing, "");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(gBORepository.GetBOMap("RPKEYLESS", false), nullptr);
  // With anfNothing and no key there is nothing to find, so the result is null.
  EXPECT_EQ(TBusinessObject::getInstance({}, cls, anfNothing, afNothing, ""), nullptr);
}

}  // namespace
}  // namespace kestrune::test
