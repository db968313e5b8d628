// Whole-table loads into the repository, detail maps of master objects, and collections that
// follow the objects they hold.
#include <chrono>
#include <set>

#include "repo_test_tables.hpp"

namespace kestrune::test {
namespace {

std::set<std::string> Names(TBOMap& map) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < map.count(); ++i) {
    names.insert(map.getItem(i)->FieldByName("NAME").AsString());
  }
  return names;
}

/// The head of that id, read from the database.
TBoHead* ReadHead(const std::string& id) {
  return static_cast<TBoHead*>(
      TBusinessObject::getInstance(initPkValues(TBoHead::Class().PKStructure, id), TBoHead::Class(),
                                   anfLoadFromDB, afNothing, ""));
}

/// The line of that id in memory, or as anf says when none.
TBusinessObject* Line(int id, TActionIfNotFound anf = anfNothing) {
  return TBusinessObject::getInstance(initPkValues(TBoLine::Class().PKStructure, {TPKValue(id)}),
                                      TBoLine::Class(), anf, afNothing, "");
}

void InsertThreeRows(TFbTestDatabase& db) {
  db.Exec({"insert into RPKINT values (1, 'a')", "insert into RPKINT values (2, 'b')",
           "insert into RPKINT values (3, 'c')"});
}

TEST_F(TRepoTest, TwoThreadsLoadingOneTableRunOneQuery) {
  InsertThreeRows(*Database);
  TBOMap* first = nullptr;
  TBOMap* second = nullptr;
  const auto load = [](TBOMap*& map) {
    return Worker([&map] {
      map = &gBORepository.MakeSureAllBoAreLoadedForTable(kAlias, "rpkint", true, "*");
    });
  };
  const int madeBefore = gMaker.MadeCount();
  gMaker.Arm();
  std::thread loader = load(first);
  gMaker.WaitUntilHeld();  // the first thread holds the table's loading flag
  std::thread waiter = load(second);
  // Time for the second thread to reach the flag; both outcomes below hold either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gMaker.Release();
  loader.join();
  waiter.join();
  EXPECT_EQ(gMaker.MadeCount() - madeBefore, 3);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Names(*first), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(first->Loaded());
  EXPECT_EQ(first->SQL(), "select * from RPKINT");
  EXPECT_EQ(first->getItem(0)->UseBofSync(), true);
}

TEST_F(TRepoTest, DroppingATableFromMemoryForcesANewQuery) {
  InsertThreeRows(*Database);
  const int madeBefore = gMaker.MadeCount();
  TBOMap& map = gBORepository.MakeSureAllBoAreLoadedForTable(kAlias, "RPKINT", false, "");
  EXPECT_EQ(map.SQL(), "select K,NAME from RPKINT");
  gBORepository.MakeSureAllBoAreLoadedForTable(kAlias, "RPKINT", false, "");
  EXPECT_EQ(gMaker.MadeCount() - madeBefore, 3);

  gBORepository.RemoveFromMemoryAllBOForTable("rpkint");
  EXPECT_EQ(map.count(), 0u);
  EXPECT_FALSE(map.Loaded());
  gBORepository.MakeSureAllBoAreLoadedForTable(kAlias, "RPKINT", false, "");
  EXPECT_EQ(gMaker.MadeCount() - madeBefore, 6);
  EXPECT_EQ(map.count(), 3u);
}

TEST_F(TRepoTest, AWholeTableLoadKeepsTheObjectsAlreadyRegistered) {
  InsertThreeRows(*Database);
  const TBOClassInfo& cls = TBoKey<bftInteger>::Class();
  TBusinessObject* two = TBusinessObject::getInstance(initPkValues(cls.PKStructure, {TPKValue(2)}),
                                                      cls, anfLoadFromDB, afNothing, "");
  TBOMap& map = gBORepository.MakeSureAllBoAreLoadedForTable(kAlias, "RPKINT", true, "*");
  EXPECT_EQ(map.count(), 3u);
  EXPECT_EQ(map.getItem(map.indexOf("2_RPKINT_BO_REPO")), two);
}

TEST_F(TRepoTest, AWholeTableLoadOfAnUnregisteredClassRaises) {
  try {
    gBORepository.MakeSureAllBoAreLoadedForTable(kAlias, "rpnone", true, "*");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "BO Class TBORPNONE not found or not registered.");
  }
}

TEST_F(TRepoTest, DetailMapsLeaveOutRowsMarkedDeletedAndFollowTheirChildren) {
  Database->Exec({"insert into RPHEAD (HEADID) values ('H''1')",
                  "insert into RPHEAD (HEADID) values ('H2')",
                  "insert into RPLINE values (1, 'H''1', null, null, 'clean')",
                  "insert into RPLINE values (2, 'H''1', null, 'D', 'deleted')",
                  "insert into RPLINE values (3, 'H''1', null, 'U', 'updated')",
                  "insert into RPLINE values (4, 'H2', null, null, 'other')"});
  TBoHead* head = ReadHead("H'1");
  TBOMap& lines = *head->RPLINE_Map();
  EXPECT_EQ(Names(lines), (std::set<std::string>{"clean", "updated"}));
  EXPECT_EQ(lines.MasterBo(), head);
  EXPECT_EQ(lines.getItem(0), gBORepository.FindBO("RPLINE", lines.getItem(0)->BOKey()));
  EXPECT_EQ(head->RPLINE_Map(), &lines);

  gBORepository.RemoveFromMemoryAllBOForTable("RPLINE");
  EXPECT_EQ(lines.count(), 0u);
  EXPECT_EQ(Names(*head->RPLINE_Map(true)), (std::set<std::string>{"clean", "updated"}));
}

TEST_F(TRepoTest, ADetailMapIsReadAgainWhenAMemberIsFreedKeepingWhatOnlyMemoryHolds) {
  Database->Exec({"insert into RPHEAD (HEADID) values ('H1')",
                  "insert into RPHEAD (HEADID) values ('H2')",
                  "insert into RPLINE values (1, 'H1', null, null, 'one')",
                  "insert into RPLINE values (2, 'H1', null, null, 'two')",
                  "insert into RPLINE values (3, 'H2', null, null, 'moved')"});
  TBoHead* head = ReadHead("H1");
  TBOMap& lines = *head->RPLINE_Map();
  // Memory ahead of the database: a value changed, a row not stored, a row moved to this head.
  Line(1)->FieldByName("NAME").SetAsString("one changed");
  TBusinessObject* fresh = Line(9, anfCreateEmptyIfNotInDB);
  fresh->FieldByName("HEADID").SetAsString("H1");
  fresh->FieldByName("NAME").SetAsString("new");
  lines.AddBO(fresh, true);
  TBusinessObject* moved = Line(3, anfLoadFromDB);
  moved->FieldByName("HEADID").SetAsString("H1");
  lines.AddBO(moved, true);
  lines.SetisReadOnly(true);
  const std::set<std::string> held = {"one changed", "two", "new", "moved"};

  // Not read again while none of its members is freed.
  Database->Exec({"insert into RPLINE values (4, 'H1', null, null, 'late')"});
  EXPECT_EQ(Names(*head->RPLINE_Map()), held);

  gBORepository.RemoveBO(Line(2));
  EXPECT_EQ(Names(lines), (std::set<std::string>{"one changed", "new", "moved"}));
  EXPECT_EQ(head->RPLINE_Map(), &lines);
  std::set<std::string> again = held;
  again.insert("late");
  EXPECT_EQ(Names(lines), again);
  EXPECT_TRUE(Line(1)->isModified());
  EXPECT_EQ(fresh->DBStatus(), dsNotExists);
  EXPECT_TRUE(lines.isReadOnly());
  for (std::size_t i = 0; i < lines.count(); ++i) EXPECT_TRUE(lines.getItem(i)->isReadOnly());
  // Read once, the map is not read again; nothing was written.
  Database->Exec({"insert into RPLINE values (5, 'H1', null, null, 'later')"});
  EXPECT_EQ(Names(*head->RPLINE_Map()), again);
  EXPECT_EQ(Rows("select HEADID || ':' || NAME from RPLINE order by LINEID"),
            (std::vector<std::string>{"H1:one", "H1:two", "H2:moved", "H1:late", "H1:later"}));

  // A read that fails still lists what only memory holds.
  gBORepository.RemoveBO(Line(4));
  UnregisterBOConnection(kAlias, *Connection);
  EXPECT_THROW(head->RPLINE_Map(), std::runtime_error);
  RegisterBOConnection(kAlias, *Connection);
  EXPECT_EQ(Names(lines), (std::set<std::string>{"one changed", "new", "moved"}));
  EXPECT_TRUE(lines.isReadOnly());
  // Short of its stored rows, the map is read again at its next read.
  EXPECT_EQ(Names(*head->RPLINE_Map()),
            (std::set<std::string>{"one changed", "two", "new", "moved", "late", "later"}));
}

// Read again after a freed member, a row changed in memory keeps its old value: a change another
// program stored meanwhile makes its write a conflict instead of being written over. The
// conflict report's own read then takes the stored row as the old values.
TEST_F(TRepoTest, AChangeInMemoryKeepsItsOldValueWhenItsMapIsReadAgain) {
  Database->Exec({"insert into RPHEAD (HEADID) values ('H1')",
                  "insert into RPLINE values (1, 'H1', null, null, 'one')",
                  "insert into RPLINE values (2, 'H1', null, null, 'two')"});
  TBoHead* head = ReadHead("H1");
  head->RPLINE_Map();
  TBOField& name = Line(1)->FieldByName("NAME");
  name.SetAsString("mine");
  Database->Exec({"update RPLINE set NAME = 'theirs' where LINEID = 1"});
  gBORepository.RemoveBO(Line(2));
  EXPECT_EQ(Names(*head->RPLINE_Map()), (std::set<std::string>{"mine", "two"}));
  EXPECT_EQ(name.AsString(), "mine");
  EXPECT_EQ(name.getOldAsString(), "one");

  EXPECT_THROW(Line(1)->WriteToDB(), EBOOptLock);
  EXPECT_EQ(Rows("select NAME from RPLINE where LINEID = 1"), std::vector<std::string>{"theirs"});
  EXPECT_EQ(name.AsString(), "mine");
  EXPECT_EQ(name.getOldAsString(), "theirs");
}

// Inside the thread's update transaction a detail map holds the rows as that transaction left
// them; once the transaction is undone, its next read holds the stored ones.
TEST_F(TRepoTest, ADetailMapReadInsideAnUpdateTransactionSeesItsWrites) {
  Database->Exec({"insert into RPHEAD (HEADID) values ('H1')",
                  "insert into RPLINE values (1, 'H1', null, null, 'one')",
                  "insert into RPLINE values (2, 'H1', null, null, 'two')"});
  TBoHead* head = ReadHead("H1");
  StartHotTransaction(kAlias, true);
  BoExecSQLNoParams(kAlias, "delete from RPLINE where LINEID = 2", true);
  BoExecSQLNoParams(kAlias, "insert into RPLINE values (3, 'H1', null, null, 'three')", true);
  EXPECT_EQ(Names(*head->RPLINE_Map()), (std::set<std::string>{"one", "three"}));
  RollbackHotTransaction(kAlias, true);
  EXPECT_EQ(Names(*head->RPLINE_Map()), (std::set<std::string>{"one", "two"}));
}

TEST_F(TRepoTest, ARowDeletedInMemoryIsNotKeptWhenTheMapIsReadAgain) {
  Database->Exec({"insert into RPHEAD (HEADID) values ('H1')",
                  "insert into RPLINE values (1, 'H1', null, null, 'one')",
                  "insert into RPLINE values (2, 'H1', null, null, 'two')",
                  "insert into RPLINE values (3, 'H1', null, null, 'three')"});
  TBoHead* head = ReadHead("H1");
  TBOMap& lines = *head->RPLINE_Map();
  // Deleted and left in memory, the row is gone from the database: a read again drops it.
  Line(2)->DeepPhysicalDeleteRecursivly(false, true, true, false);
  ASSERT_EQ(Line(2)->DBStatus(), dsNotExists);
  gBORepository.RemoveBO(Line(3));
  EXPECT_EQ(Names(*head->RPLINE_Map()), (std::set<std::string>{"one", "three"}));
  EXPECT_EQ(head->RPLINE_Map(), &lines);

  // A read the caller asks for gives the database's values, not the ones changed in memory.
  Line(1)->FieldByName("NAME").SetAsString("one changed");
  EXPECT_EQ(Names(*head->RPLINE_Map(true)), (std::set<std::string>{"one", "three"}));
  EXPECT_FALSE(Line(1)->isModified());
}

TEST_F(TRepoTest, ANullMasterValueMatchesNullDetailValues) {
  Database->Exec({"insert into RPHEAD (HEADID) values ('H3')",
                  "insert into RPLINE values (5, null, null, null, 'no group')",
                  "insert into RPLINE values (6, null, 'G', null, 'group G')"});
  TBoHead* head = ReadHead("H3");
  EXPECT_EQ(Names(*head->LinesOfGroup()), (std::set<std::string>{"no group"}));
  head->FieldByName("GRP").SetAsString("G");
  EXPECT_EQ(Names(*head->LinesOfGroup()), (std::set<std::string>{"group G"}));
}

TEST_F(TRepoTest, LinkingTablesInMemoryFillsDetailMapsWithoutAQuery) {
  Database->Exec({"insert into RPHEAD (HEADID) values ('H1')",
                  "insert into RPHEAD (HEADID) values ('H2')",
                  "insert into RPLINE values (1, 'H1', null, null, 'one')",
                  "insert into RPLINE values (2, 'H1', null, 'D', 'two')",
                  "insert into RPLINE values (3, 'H2', null, null, 'three')",
                  "insert into RPLINE values (4, null, null, null, 'orphan')"});
  gBORepository.MakeSureAllBoAreLoadedForTable(kAlias, "RPHEAD", true, "*");
  gBORepository.MakeSureAllBoAreLoadedForTable(kAlias, "RPLINE", true, "*");
  gBORepository.ResolveLinksBetweenTables(" rphead, RPLINE ");
  const auto lines = [](const char* headKey) {
    return Names(*static_cast<TBoHead*>(gBORepository.FindBO("RPHEAD", headKey))->RPLINE_Map());
  };
  // A query would have left out the line marked "D".
  EXPECT_EQ(lines("H1_RPHEAD_BO_REPO"), (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(lines("H2_RPHEAD_BO_REPO"), (std::set<std::string>{"three"}));
}

TEST_F(TRepoTest, AMapReleasesWhatItDoesNotOwnAndFreesWhatItOwns) {
  const TBOClassInfo& cls = TBoKey<bftInteger>::Class();
  TBOMap observer(false, true);
  {
    TBOMap owner(true, true);
    auto* bo = cls.Create(initPkValues(cls.PKStructure, {TPKValue(9)}), kAlias).release();
    EXPECT_TRUE(owner.AddBO(bo, true));
    EXPECT_FALSE(owner.AddBO(bo, true));
    EXPECT_TRUE(observer.AddBO(bo, false));
    EXPECT_EQ(owner.count(), 1u);
    owner.SetisReadOnly(true);
    EXPECT_THROW(owner.RemoveBO(bo->BOKey(), true), EBOReadOnly);
    owner.SetisReadOnly(false);
  }
  EXPECT_EQ(observer.count(), 0u);
}

/// RPKSTR rows whose objects refuse every change while Refuse is set.
class TBoRefusing : public TBusinessObject {
 public:
  TBoRefusing(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBusinessObject(Class(), aPK, aBOAlias) {}
  static const TBOClassInfo& Class() {
    static const auto cls = MakeClass<TBoRefusing>(
        "RPKSTR", {{"K", bftString, "VARCHAR(20)"}, {"NAME", bftString, "VARCHAR(20)"}}, {"K"});
    return *cls;
  }
  void NotifyBoFieldWriteAttempt(TBOField&) override {
    if (Refuse) throw EBOValidity("refused");
  }
  bool Refuse = false;
};

TEST_F(TRepoTest, AFailedMergeLeavesTheRepositoryItsObjects) {
  Database->Exec({"insert into RPKSTR values ('a', 'a')", "insert into RPKSTR values ('b', 'b')",
                  "insert into RPKSTR values ('c', 'c')"});
  const TBOClassInfo& cls = TBoRefusing::Class();
  auto* held = static_cast<TBoRefusing*>(TBusinessObject::getInstance(
      initPkValues(cls.PKStructure, "b"), cls, anfLoadFromDB, afNothing, ""));
  held->Refuse = true;
  Database->Exec({"update RPKSTR set NAME = 'b2' where K = 'b'"});
  {
    TBOMap rows(true, false);
    rows.LoadBySQL(kAlias, "select * from RPKSTR order by K", {}, cls, true, false, false, false,
                   true);
    // From the last row: "c" joins the repository, then "b" refuses the new values.
    EXPECT_THROW(rows.MergeIntoRepository(false), EBOValidity);
  }
  TBusinessObject* c = gBORepository.FindBO("RPKSTR", "c_RPKSTR_BO_REPO");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->FieldByName("NAME").AsString(), "c");
  EXPECT_EQ(gBORepository.FindBO("RPKSTR", "b_RPKSTR_BO_REPO"), held);
  EXPECT_EQ(gBORepository.FindBO("RPKSTR", "a_RPKSTR_BO_REPO"), nullptr);
  held->Refuse = false;
}

}  // namespace
}  // namespace kestrune::test
