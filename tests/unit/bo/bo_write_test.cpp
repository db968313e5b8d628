// Reading and writing rows on the real server: the write paths, the optimistic-lock conflict and
// its report, validation, the data protector, lazy reads, listeners and master relations.
#include <algorithm>

#include "bo/data_protector.hpp"
#include "bo_test_tables.hpp"

namespace kestrune::test {
namespace {

using TBoWriteTest = TBoDatabaseTest;

// The apostrophe in the name checks that a value holding a quote reaches the row intact, and
// casting AMOUNT times 100 to an integer compares 2.25 as 225, so no float formatting enters the
// expected text.
TEST_F(TBoWriteTest, InsertMarksTheNewRowI) {
  TBoTest bo(1);
  bo.CODE_Field().SetAsString("A");
  bo.NAME_Field().SetAsString("O'Neil");
  bo.AMOUNT_Field().SetAsFloat(2.25);
  bo.WriteToDB();
  EXPECT_EQ(Value("select NAME || '/' || OPTYPE || '/' || cast(AMOUNT * 100 as integer) from "
                  "BOTEST where ID = 1"),
            "O'Neil/I/225");
  EXPECT_EQ(bo.DBStatus(), dsExists);
  EXPECT_FALSE(bo.isModified());
  EXPECT_FALSE(bo.isNewBO());
}

// Only NAME changes after the read, so CODE must still hold the 'A' the insert put there while
// OPTYPE becomes 'U'.
TEST_F(TBoWriteTest, UpdateWritesOnlyTheChangeAndMarksU) {
  Database->Exec({"insert into BOTEST (ID, CODE, NAME, AMOUNT) values (2, 'A', 'old', 12.5)"});
  TBoTest bo(2);
  ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
  bo.NAME_Field().SetAsString("new");
  bo.WriteToDB();
  EXPECT_EQ(Value("select NAME || '/' || OPTYPE || '/' || CODE from BOTEST where ID = 2"),
            "new/U/A");
  EXPECT_FALSE(bo.isModified());
}

// BOTEST carries the OPTYPE marker, so a delete keeps the row and only sets the marker to 'D'; the
// delete flag is cleared afterwards and the object still counts as existing.
TEST_F(TBoWriteTest, DeletionOfAMarkedRowIsASoftDelete) {
  Database->Exec({"insert into BOTEST (ID, CODE, OPTYPE) values (3, 'A', 'U')"});
  TBoTest bo(3);
  ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
  bo.SetDeleteOnNextWriteToDb(true);
  bo.WriteToDB();
  EXPECT_EQ(Value("select OPTYPE from BOTEST where ID = 3"), "D");
  EXPECT_FALSE(bo.DeleteOnNextWriteToDb());
  EXPECT_EQ(bo.DBStatus(), dsExists);
}

// BOPLAIN has no marker, so the same delete removes the row and the object's status turns to
// dsNotExists.
TEST_F(TBoWriteTest, DeletionWithoutMarkerRemovesTheRow) {
  Database->Exec({"insert into BOPLAIN (ID, NAME) values (4, 'x')"});
  TBoPlain bo(4);
  ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
  bo.SetDeleteOnNextWriteToDb(true);
  bo.WriteToDB();
  EXPECT_EQ(Value("select count(*) from BOPLAIN"), "0");
  EXPECT_EQ(bo.DBStatus(), dsNotExists);
}

// Neither object was read or written, and no row has key 99 or 98; both deletes must pass without
// error and leave the one BOPLAIN row and the empty BOTEST as they were.
TEST_F(TBoWriteTest, DeletingAMissingRowExecutesNothing) {
  Database->Exec({"insert into BOPLAIN (ID, NAME) values (1, 'stays')"});
  TBoPlain plain(99);
  plain.SetDeleteOnNextWriteToDb(true);
  EXPECT_NO_THROW(plain.WriteToDB());
  EXPECT_EQ(plain.DBStatus(), dsNotExists);

  TBoTest marked(98);
  marked.CODE_Field().SetAsString("A");
  marked.SetDeleteOnNextWriteToDb(true);
  EXPECT_NO_THROW(marked.WriteToDB());
  EXPECT_EQ(Value("select count(*) from BOPLAIN"), "1");
  EXPECT_EQ(Value("select count(*) from BOTEST"), "0");
}

// Reading and writing back with no change must issue no update, so OPTYPE, inserted without a
// value, is still null afterwards.
TEST_F(TBoWriteTest, NothingToWriteLeavesTheRowAlone) {
  Database->Exec({"insert into BOTEST (ID, CODE) values (5, 'A')"});
  TBoTest bo(5);
  ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
  EXPECT_NO_THROW(bo.WriteToDB());
  EXPECT_EQ(Value("select OPTYPE from BOTEST where ID = 5"), "<null>");
}

// Without the bypass, an empty marker is ignored and 'U' stays; with gOpTypeBypass set the write
// stores it, and trim is needed because CHAR(1) pads the stored value.
TEST_F(TBoWriteTest, BypassLetsAWriteClearTheMarker) {
  Database->Exec({"insert into BOTEST (ID, CODE, OPTYPE) values (6, 'A', 'U')"});
  TBoTest bo(6);
  ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
  bo.setOpType("");
  EXPECT_EQ(bo.OPTYPE_Field().AsString(), "U");
  gOpTypeBypass = true;
  bo.setOpType("");
  bo.WriteToDB();
  EXPECT_EQ(Value("select trim(OPTYPE) from BOTEST where ID = 6"), "");
}

// Another connection changes NAME after the object has read it, so the update's where clause,
// which also checks the values read, matches no row and the write raises EBOOptLock instead of
// overwriting.
TEST_F(TBoWriteTest, ConflictReportMarksTheColumnChangedElsewhereThenTheRetrySucceeds) {
  Database->Exec({"insert into BOTEST (ID, CODE, NAME, AMOUNT) values (7, 'A', 'mine', 1)"});
  TBoTest bo(7);
  ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
  Database->Exec({"update BOTEST set NAME = 'theirs' where ID = 7"});
  bo.AMOUNT_Field().SetAsFloat(2);
  try {
    bo.WriteToDB();
    FAIL() << "no conflict";
  } catch (const EBOOptLock& e) {
    EXPECT_EQ(std::string(e.what()),
              "The record has been modified or deleted since its last reading.\r\nYou can "
              "cancel this record operation or you can skip this warning, then retry and the "
              "changes will be applied.");
    // rfind with position 0 returns 0 only when the text starts with the given prefix; here the
    // SQL must set just the changed AMOUNT and the marker.
    EXPECT_EQ(e.sql.rfind("update BOTEST set AMOUNT = ?, OPTYPE = ? where ID = ? and", 0), 0u);
    const std::string& r = e.formattedReport;
    EXPECT_EQ(r.rfind("Opt Lock detected while writing BO to database: 7_BOTEST_BO_TEST\r\n"
                      "No record affected while executing:\r\n" +
                          e.sql + "\r\nBO marked as MODIFIED (seek for (*) marks below)",
                      0),
              0u);
    EXPECT_NE(r.find("Record is present in the databse.\r\n"), std::string::npos);
    // The report lines up each column's old, new and database values; only NAME differs from what
    // was read, so only it carries the (!) mark.
    EXPECT_NE(r.find("\r\n(!) NAME                       mine                           mine "
                     "                          theirs"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("(!) AMOUNT"), std::string::npos) << r;
    // Exactly two marks are expected: the one in the header line that explains the (*) and (!)
    // marks, and NAME's.
    EXPECT_EQ(std::count(r.begin(), r.end(), '!'), 2) << r;  // the header's and NAME's
    EXPECT_NE(std::find(e.newValuesStr.begin(), e.newValuesStr.end(), "AMOUNT=(*)2"),
              e.newValuesStr.end());
    EXPECT_NE(std::find(e.dbValuesStr.begin(), e.dbValuesStr.end(), "NAME=theirs"),
              e.dbValuesStr.end());
  }
  // The retry succeeds without a new read and keeps the other connection's NAME, since the update
  // sets only AMOUNT and OPTYPE.
  bo.WriteToDB();
  EXPECT_EQ(Value("select NAME || '/' || cast(AMOUNT as integer) || '/' || OPTYPE from BOTEST "
                  "where ID = 7"),
            "theirs/2/U");
}

// WriteToDBRefreshOnOptLock handles the first conflict by refreshing and writing again, so the
// changed CODE lands next to the other connection's NAME.
TEST_F(TBoWriteTest, RefreshOnOptLockRetriesOnce) {
  Database->Exec({"insert into BOTEST (ID, CODE, NAME) values (8, 'A', 'mine')"});
  TBoTest bo(8);
  ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
  Database->Exec({"update BOTEST set NAME = 'theirs' where ID = 8"});
  bo.CODE_Field().SetAsString("B");
  bo.WriteToDBRefreshOnOptLock();
  EXPECT_EQ(Value("select CODE || NAME from BOTEST where ID = 8"), "Btheirs");

  // A second conflict passes on.
  Database->Exec({"delete from BOTEST where ID = 8"});
  bo.CODE_Field().SetAsString("C");
  try {
    // With the row deleted, the refresh finds nothing to retry against, and the conflict reaches
    // the caller with addInfo naming the missing key.
    bo.WriteToDBRefreshOnOptLock(boukUpdate);
    FAIL() << "no conflict";
  } catch (const EBOOptLock& e) {
    EXPECT_EQ(e.addInfo, "8_BOTEST_BO_TEST not found in database.");
  }
}

// CODE is declared NOT NULL and was never set, so validation refuses the insert before any
// statement runs, which the zero row count confirms.
TEST_F(TBoWriteTest, RequiredNullFieldIsRefused) {
  TBoTest bo(9);
  bo.NAME_Field().SetAsString("n");
  try {
    bo.WriteToDB();
    FAIL() << "written";
  } catch (const EBOValidity& e) {
    EXPECT_EQ(std::string(e.what()),
              "The BOTEST 9 will not be inserted because it is invalid.\r\nCODE: Value required");
  }
  EXPECT_EQ(Value("select count(*) from BOTEST"), "0");
}

// A protector that counts how often it is asked and records each field it is handed as
// field@permid; Raise makes every hand-over fail.
class TCountingProtector : public IDataProtector {
 public:
  bool IsTableProtected(const std::string& alias, const std::string& table) override {
    ++Asked;
    return Protect && alias == kAlias && table == "BOTEST";
  }
  void ProtectField(const std::string& field, const std::string&,
                    const std::string& permid) override {
    Handed.push_back(field + "@" + permid);
    if (Raise) throw std::runtime_error("refused");
  }
  bool Protect = true;
  bool Raise = false;
  int Asked = 0;
  std::vector<std::string> Handed;
};

// The protector and the log are process-wide settings, so the test clears both at its end to keep
// them out of later tests.
TEST_F(TBoWriteTest, ProtectorHearsOfEachUpdateOnce) {
  auto protector = std::make_shared<TCountingProtector>();
  SetDataProtector(protector);
  TMemoryLog log;
  SetBOLogInterface(&log);
  TBoTest bo(10);
  bo.CODE_Field().SetAsString("A");
  bo.PERMID__Field().SetAsString("P1");
  bo.WriteToDB();
  // The insert does not consult the protector at all, so Asked stays zero.
  EXPECT_EQ(protector->Asked, 0) << "inserts are not handed over";

  bo.NAME_Field().SetAsString("n");
  bo.WriteToDB();
  EXPECT_EQ(protector->Asked, 1);
  // The marker stays "I" until the upload, so only NAME changed.
  EXPECT_EQ(protector->Handed, (std::vector<std::string>{"NAME@P1"}));

  // A failing protector must not stop the write: the update still stores 'm' and the error text
  // goes to the log.
  protector->Raise = true;
  bo.NAME_Field().SetAsString("m");
  EXPECT_NO_THROW(bo.WriteToDB());
  EXPECT_EQ(protector->Asked, 2);
  EXPECT_EQ(Value("select NAME from BOTEST where ID = 10"), "m");
  EXPECT_EQ(log.Lines,
            (std::vector<std::string>{"An error occured when protecting a field: refused"}));
  SetBOLogInterface(nullptr);
  SetDataProtector(nullptr);
}

// RefreshDbStatus(false) only learns that the row exists; the first read of an unread field then
// loads the row lazily, filling NAME and NOTES while the CODE set before it keeps its new value
// and gets the database's 'A' as its old one.
TEST_F(TBoWriteTest, LazyReadFillsUnreadFieldsAndKeepsChanges) {
  Database->Exec({"insert into BOTEST (ID, CODE, NAME, NOTES) values (11, 'A', 'db', 'text')"});
  TBoTest bo(11);
  bo.RefreshDbStatus(false);
  ASSERT_EQ(bo.DBStatus(), dsExists);
  bo.CODE_Field().SetAsString("B");
  EXPECT_EQ(bo.NAME_Field().AsString(), "db");
  EXPECT_EQ(bo.getStrValue("NOTES"), "text");
  EXPECT_EQ(bo.CODE_Field().AsString(), "B");
  EXPECT_EQ(bo.CODE_Field().getOldAsString(), "A");
}

// Records each change type and can unregister itself from inside the callback, which the object
// must tolerate while it is notifying.
class TRecordingListener : public IBOListener {
 public:
  void OnBORecordChange(TBusinessObject* bo, TBOChangeType type, TBOField*) override {
    Events.push_back(type);
    if (UnregisterOnCall) bo->UnregisterBOListener(this);
  }
  std::vector<TBOChangeType> Events;
  bool UnregisterOnCall = false;
};

// first drops out after its first event; second is registered twice yet must hear each event once;
// the repeated equal value raises no event, and leaving the block frees the object and sends
// ctFree.
TEST_F(TBoWriteTest, ListenersHearChangesAndTheEnd) {
  TRecordingListener first, second;
  first.UnregisterOnCall = true;
  {
    TBoPlain bo(1);
    bo.RegisterBOListener(&first);
    bo.RegisterBOListener(&second);
    bo.RegisterBOListener(&second);
    bo.NAME_Field().SetAsString("a");
    bo.NAME_Field().SetAsString("a");
  }
  EXPECT_EQ(first.Events, (std::vector<TBOChangeType>{ctUpdate}));
  EXPECT_EQ(second.Events, (std::vector<TBOChangeType>{ctUpdate, ctFree}));
}

// A null PLAINID means no master, so no lookup may run; with PLAINID 4 the lookup gets a key whose
// first value is "4" and builds the master, which the test then owns.
TEST_F(TBoWriteTest, MasterRelationNeedsNoQueryForANullKeyAndForgetsAFreedMaster) {
  TBoTest detail(12);
  int lookups = 0;
  auto lookup = [&](const TPrimaryKey& key) -> TBusinessObject* {
    ++lookups;
    return new TBoPlain(std::stoi(key.values.at(0)));
  };
  detail.PLAINID_Field().Clear();
  EXPECT_EQ(detail.PLAINID_BOPLAIN(lookup), nullptr);
  EXPECT_EQ(lookups, 0);

  detail.PLAINID_Field().SetAsInteger(4);
  std::unique_ptr<TBusinessObject> master(detail.PLAINID_BOPLAIN(lookup));
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->BOKey(), "4_BOPLAIN_BO_TEST");
  master.reset();  // the detail must forget it, or its own end would touch freed memory
}

// Only fields set on the source are copied: NAME travels, the target's own CODE stays because the
// source's was never set, and the key stays 14; an object of another class is refused with
// std::logic_error.
TEST_F(TBoWriteTest, AssignCopiesInitializedValuesIntoWritableFields) {
  TBoTest source(13), target(14);
  source.NAME_Field().SetAsString("copied");
  target.CODE_Field().SetAsString("kept");
  target.Assign(&source);
  EXPECT_EQ(target.NAME_Field().AsString(), "copied");
  EXPECT_EQ(target.CODE_Field().AsString(), "kept");
  EXPECT_EQ(target.ID_Field().AsInteger(), 14);
  TBoPlain other(1);
  EXPECT_THROW(target.Assign(&other), std::logic_error);
}

// A key is compared exactly, a float key and a date-time key included: a write names its own row
// among rows a cent or a millisecond apart.
TEST_F(TBoWriteTest, AKeyNamesItsOwnRowAmongNeighbours) {
  // Each case gives a keyed table, its key column, the key of the middle row and three key values
  // that differ by a cent or by a millisecond.
  struct Case {
    const TBOClassInfo* cls;
    const char* table;
    const char* column;
    TPKValue key;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {&PriceClass(), "BOPRICE", "PRICE", 10.0, {"9.99", "10.00", "10.01"}},
      {&StampClass(),
       "BOSTAMP",
       "STAMP",
       EncodeDateTime(2024, 3, 5, 7, 8, 9, 124),
       {"2024-03-05 07:08:09.1230", "2024-03-05 07:08:09.1240", "2024-03-05 07:08:09.1250"}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure inside this loop with the table's name.
    SCOPED_TRACE(c.table);
    // The keys go into the statements as quoted text, which the server converts to NUMERIC or
    // TIMESTAMP.
    for (const std::string& v : c.values)
      Database->Exec({std::string("insert into ") + c.table + " (" + c.column +
                      ", NAME) values ('" + v + "', 'old')"});
    TBoKeyed bo(*c.cls, c.key);
    ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
    bo.NAME_Field().SetAsString("new");
    bo.WriteToDB();
    // Ordered by key, only the middle row may show "new"; a key comparison that rounded would also
    // hit a neighbour or miss the row.
    EXPECT_EQ(Database->Rows(std::string("select NAME from ") + c.table + " order by " + c.column),
              (std::vector<std::string>{"old", "new", "old"}));
  }
}

/// BOTEST as the scratch database declares it.
const TWholeRowTarget kBoTestTable{
    {"ID", "CODE", "NAME", "AMOUNT", "STAMP", "NOTES", "OPTYPE", "EDS_", "PERMID_", "PLAINID"},
    {"ID", "CODE"}};

// A row carried from another database goes in as memory holds it, markers and nulls included:
// over the row of its key, whatever that row holds, or as a new row when none has the key.
TEST_F(TBoWriteTest, AWholeRowGoesOverTheRowOfItsKeyOrInAsANewOne) {
  // The object reads the row with OPTYPE 'D' and a null AMOUNT, then the row is changed under it;
  // the whole-row write must put back exactly what the object holds, ignoring its old values.
  Database->Exec(
      {"insert into BOTEST (ID, CODE, NAME, NOTES, OPTYPE) values (7, 'ST', 'station', 'kept', "
       "'D')"});
  TBoTest bo(7);
  ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
  const std::string row =
      "select CODE || '/' || NAME || '/' || coalesce(cast(AMOUNT as varchar(20)), 'null') || '/' "
      "|| NOTES || '/' || OPTYPE from BOTEST where ID = 7";
  // The other database's row of the key, which the object's old values know nothing of.
  Database->Exec(
      {"update BOTEST set CODE = 'HO', NAME = 'head office', AMOUNT = 5, NOTES = 'theirs', "
       "OPTYPE = null where ID = 7"});
  bo.WriteWholeRow(kBoTestTable);
  EXPECT_EQ(Value(row), "ST/station/null/kept/D");
  EXPECT_EQ(bo.DBStatus(), dsExists);

  // With the row gone, the same call inserts it as a new row with the same contents.
  Database->Exec({"delete from BOTEST"});
  bo.WriteWholeRow(kBoTestTable);
  EXPECT_EQ(Value(row), "ST/station/null/kept/D");
  EXPECT_EQ(Value("select count(*) from BOTEST"), "1");
}

// A whole row takes only what its target table can take: a column the table lacks is left out,
// and so is a NULL of a column it declares NOT NULL, so the row found keeps its value there.
TEST_F(TBoWriteTest, AWholeRowLeavesOutWhatItsTargetCannotTake) {
  // NOTES is removed from the target and NAME is declared NOT NULL, while the object's NAME is
  // null, so both are left out of the write.
  Database->Exec(
      {"insert into BOTEST (ID, CODE, AMOUNT, NOTES, OPTYPE) values (7, 'ST', 3, 'station', "
       "'U')"});
  TBoTest bo(7);
  ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
  const std::string row =
      "select CODE || '/' || coalesce(NAME, '-') || '/' || coalesce(cast(AMOUNT as integer), "
      "'-') || '/' || coalesce(NOTES, '-') || '/' || OPTYPE from BOTEST where ID = 7";
  // A table without NOTES whose NAME must hold a value; the station's NAME is NULL.
  TWholeRowTarget target = kBoTestTable;
  target.columns.erase("NOTES");
  target.notNull.insert("NAME");
  Database->Exec(
      {"update BOTEST set CODE = 'HO', NAME = 'head office', AMOUNT = 5, NOTES = 'theirs', "
       "OPTYPE = null where ID = 7"});
  bo.WriteWholeRow(target);
  // CODE, AMOUNT and OPTYPE come from the object, while NAME and NOTES keep the values the other
  // database wrote.
  EXPECT_EQ(Value(row), "ST/head office/3/theirs/U");

  // As a new row: the column left out takes what the table gives it.
  Database->Exec({"delete from BOTEST"});
  // As a new row, NAME and NOTES get no value and read back as '-'.
  bo.WriteWholeRow(target);
  EXPECT_EQ(Value(row), "ST/-/3/-/U");
}

// In a transaction the caller holds, a write that affects more than its row is undone on the
// spot: the caller's earlier writes stay and its commit stores nothing of it.
TEST_F(TBoWriteTest, AWriteOfMoreThanItsRowInAHeldTransactionIsUndone) {
  // BODUP has no primary key, so one statement can add two rows with ID 1; row 2 is the only one
  // with its key.
  Database->Exec(
      {"execute block as begin insert into BODUP values (1, 'twin', null); "
       "insert into BODUP values (1, 'twin', null); end",
       "insert into BODUP values (2, 'single', null)"});
  TBoKeyed twin(DupClass(), 1);
  TBoKeyed single(DupClass(), 2);
  ASSERT_TRUE(twin.ReadFromDB(true, false, false, true));
  ASSERT_TRUE(single.ReadFromDB(true, false, false, true));
  // The writes of single run inside the held transaction, and the update of twin matches both rows
  // with ID 1, so it raises EBOMultipleRecordsAffected.
  StartHotTransaction(kAlias, true);
  for (const char* name : {"first", "second"}) {
    single.NAME_Field().SetAsString(name);
    single.WriteToDB();
  }
  twin.NAME_Field().SetAsString("one of two");
  EXPECT_THROW(twin.WriteToDB(), EBOMultipleRecordsAffected);
  // After the commit only single's last write is stored, with its 'U' marker, while both twins
  // keep their name and empty marker.
  CommitHotTransaction(kAlias, true);
  EXPECT_EQ(Database->Rows("select NAME || '/' || coalesce(trim(OPTYPE), '') from BODUP "
                           "order by ID"),
            (std::vector<std::string>{"twin/", "twin/", "second/U"}));
}

}  // namespace
}  // namespace kestrune::test
