// Rows fetched from the head office written without an upload marker.
#include "bo/write_bo_with_clear_op_type.hpp"

#include "bo_test_tables.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"

namespace kestrune::test {
namespace {

using WriteFetchedRow = TBoDatabaseTest;

TEST_F(WriteFetchedRow, MarkedDIsDeleted) {
  Database->Exec({"insert into BOTEST (ID, CODE, OPTYPE) values (1, 'A', 'U')"});
  TBoTest bo(1);
  ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
  bo.OPTYPE_Field().SetAsString("D");
  WriteBOWithClearOpType(&bo, nullptr, true);
  EXPECT_EQ(Value("select count(*) from BOTEST"), "0");
  EXPECT_FALSE(gOpTypeBypass);
}

TEST_F(WriteFetchedRow, MarkedIOrUIsInsertedOrUpdatedWithAnEmptyMarker) {
  Database->Exec({"insert into BOTEST (ID, CODE, NAME) values (3, 'A', 'old')"});
  for (const char* marker : {"I", "U"}) {
    SCOPED_TRACE(marker);
    Database->Exec({"delete from BOTEST where ID = 2"});
    TBoTest fresh(2);
    fresh.CODE_Field().SetAsString("A");
    fresh.OPTYPE_Field().SetAsString(marker);
    WriteBOWithClearOpType(&fresh, nullptr, true);
    EXPECT_EQ(Value("select CODE || '/' || coalesce(trim(OPTYPE), '') from BOTEST where ID = 2"),
              "A/");

    TBoTest existing(3);
    ASSERT_TRUE(existing.ReadFromDB(true, false, false, true));
    existing.NAME_Field().SetAsString(std::string("new ") + marker);
    existing.OPTYPE_Field().SetAsString(marker);
    WriteBOWithClearOpType(&existing, nullptr, true);
    EXPECT_EQ(Value("select NAME || '/' || coalesce(trim(OPTYPE), '') from BOTEST where ID = 3"),
              std::string("new ") + marker + "/");
  }
}

TEST_F(WriteFetchedRow, AConflictIsReportedAndTheSwitchPutBack) {
  Database->Exec({"insert into BOTEST (ID, CODE, NAME) values (4, 'A', 'old')"});
  for (bool before : {false, true}) {
    SCOPED_TRACE(before);
    Database->Exec({"update BOTEST set NAME = 'old' where ID = 4"});
    TBoTest bo(4);
    ASSERT_TRUE(bo.ReadFromDB(true, false, false, true));
    Database->Exec({"update BOTEST set NAME = 'theirs' where ID = 4"});
    bo.NAME_Field().SetAsString("mine");
    bo.OPTYPE_Field().SetAsString("U");
    gOpTypeBypass = before;
    TMemoryLog log;
    try {
      WriteBOWithClearOpType(&bo, &log, true);
      ADD_FAILURE() << "written";
    } catch (const EBOOptLock& e) {
      ASSERT_FALSE(e.formattedReport.empty());
      const std::string message = e.what();
      EXPECT_EQ(message.substr(message.size() - e.formattedReport.size() - 2),
                "\r\n" + e.formattedReport);
    }
    EXPECT_EQ(gOpTypeBypass, before);
    ASSERT_EQ(log.Lines.size(), 1u);
    EXPECT_EQ(log.Lines[0].rfind("WriteBOWithClearOpType - Could not write recently fetched "
                                 "record: " +
                                     bo.BOKey() + ". Detail: ",
                                 0),
              0u)
        << log.Lines[0];
  }
}

TEST_F(WriteFetchedRow, WithoutReraiseTheCallerGoesOn) {
  TBoTest bo(5);  // CODE is required
  bo.OPTYPE_Field().SetAsString("I");
  TMemoryLog log;
  WriteBOWithClearOpType(&bo, &log, false);
  EXPECT_FALSE(gOpTypeBypass);
  EXPECT_EQ(log.Lines.size(), 1u);
  EXPECT_EQ(Value("select count(*) from BOTEST"), "0");
}

TEST_F(WriteFetchedRow, NoObjectNothing) {
  WriteBOWithClearOpType(nullptr, nullptr, true);
  EXPECT_FALSE(gOpTypeBypass);
}

// ---- Clearing the markers of sent rows ----

class ClearSentRows : public TBoDatabaseTest {
 protected:
  /// Row `id` as the upload reads it for a send: with its version, or (withVersion false) by key
  /// alone, so that the clearing compares every column.
  std::unique_ptr<TBoTest> ReadForSend(int id, bool withVersion) {
    auto bo = std::make_unique<TBoTest>(id);
    if (!withVersion) {
      EXPECT_TRUE(bo->ReadFromDB(true, false, false, true));
      return bo;
    }
    auto query = CreateBOIBSQL(
        kAlias, "SELECT T.*, T.RDB$RECORD_VERSION FROM BOTEST T WHERE T.ID = " + std::to_string(id),
        true, false);
    EXPECT_FALSE(query->Eof());
    bo->ReadFromIBSQLRecord(
        *query,
        TBusinessObject::FillListWithIBSQLFieldsPositionsForBoFieldsIndex(TestClass(), *query),
        false, true);
    bo->SetDBStatus(dsExists);
    query->Close();
    return bo;
  }
  static void Insert(int id, const std::string& marker) {
    Database->Exec({"insert into BOTEST (ID, CODE, NAME, AMOUNT, STAMP, NOTES, OPTYPE) values (" +
                    std::to_string(id) + ", 'A', 'name', 12.5, '2024-03-05 07:08:09.1234', " +
                    "'a note', '" + marker + "')"});
  }
  static std::vector<TClearOutcome> Outcomes(const std::vector<TClearResult>& results) {
    std::vector<TClearOutcome> out;
    for (const auto& r : results) out.push_back(r.outcome);
    return out;
  }
};

// A change made while the row was on its way, whatever column it touches, keeps the row and its
// marker; the framework's tolerance of the users' own writes plays no part.
TEST_F(ClearSentRows, AChangedRowKeepsItsMarker) {
  const struct {
    const char* what;
    const char* change;
  } cases[] = {
      {"soft delete", "OPTYPE = 'D'"},    {"blob only", "NOTES = 'another note'"},
      {"one cent", "AMOUNT = 12.51"},     {"timestamp", "STAMP = '2024-03-05 07:08:10.1234'"},
      {"plain column", "NAME = 'other'"}, {"same value written again", "NAME = 'name'"},
  };
  for (bool withVersion : {true, false}) {
    for (const auto& c : cases) {
      // Rewriting a value unchanged is a change only to the row's version.
      if (!withVersion && std::string(c.what) == "same value written again") continue;
      SCOPED_TRACE(std::string(c.what) + (withVersion ? " (version)" : " (every column)"));
      Database->Exec({"delete from BOTEST"});
      Insert(1, "U");
      auto bo = ReadForSend(1, withVersion);
      Database->Exec({std::string("update BOTEST set ") + c.change + " where ID = 1"});
      // A read without the version (a relation filled again) does not hide the change.
      if (withVersion) {
        ASSERT_TRUE(bo->ReadFromDB(true, false, false, true));
      }
      const auto results = ClearMarkersAfterSend(kAlias, {{bo.get(), {}}});
      EXPECT_EQ(Outcomes(results), std::vector{TClearOutcome::Changed});
      EXPECT_EQ(Value("select count(*) from BOTEST where ID = 1 and OPTYPE <> ''"), "1");
      EXPECT_FALSE(bo->OPTYPE_Field().AsString().empty());
      EXPECT_FALSE(gOpTypeBypass);
    }
  }
}

// An unchanged row is cleared with what the send completed in memory, or deleted for "D"; the
// rows of one call share one transaction, and a changed row among them leaves the others whole.
TEST_F(ClearSentRows, UnchangedRowsAreClearedTogether) {
  for (bool withVersion : {true, false}) {
    SCOPED_TRACE(withVersion);
    Database->Exec({"delete from BOTEST"});
    Insert(1, "U");
    Insert(2, "D");
    Insert(3, "I");
    Insert(4, "U");
    auto updated = ReadForSend(1, withVersion);
    auto deleted = ReadForSend(2, withVersion);
    auto changed = ReadForSend(3, withVersion);
    Database->Exec({"update BOTEST set OPTYPE = '' where ID = 4"});
    auto unmarked = ReadForSend(4, withVersion);
    updated->NAME_Field().SetAsString("completed");
    Database->Exec({"update BOTEST set AMOUNT = 12.51 where ID = 3"});
    const auto results = ClearMarkersAfterSend(
        kAlias,
        {{updated.get(), {}}, {changed.get(), {}}, {deleted.get(), {}}, {unmarked.get(), {}}});
    EXPECT_EQ(Outcomes(results),
              (std::vector{TClearOutcome::Cleared, TClearOutcome::Changed, TClearOutcome::Cleared,
                           TClearOutcome::NothingToClear}));
    EXPECT_EQ(Database->Rows("select ID || '/' || NAME || '/' || coalesce(trim(OPTYPE), '') from "
                             "BOTEST order by ID"),
              (std::vector<std::string>{"1/completed/", "3/name/I", "4/name/"}));
    EXPECT_FALSE(IsHotTransactionActive(kAlias, true));
  }
}

// Rows cleared by the same update go to the server many at a time; each still gets its own
// outcome: one changed meanwhile or held by another writer among them leaves the others cleared.
TEST_F(ClearSentRows, ManyRowsClearedAtOnceKeepEachItsOutcome) {
  const int savedAttempts = gBOLockRetryAttempts;
  gBOLockRetryAttempts = 0;
  for (const char* disturbance : {"none", "changed", "locked"}) {
    SCOPED_TRACE(disturbance);
    Database->Exec({"delete from BOTEST"});
    std::vector<std::unique_ptr<TBoTest>> rows;
    // A deleted row in the middle of the page is deleted on its own.
    for (int id = 1; id <= 60; ++id) Insert(id, id == 30 ? "D" : id % 2 ? "U" : "I");
    for (int id = 1; id <= 60; ++id) rows.push_back(ReadForSend(id, true));
    // Two completions that differ: their rows are written apart from the others.
    rows[6]->NAME_Field().SetAsString("completed");
    rows[7]->NAME_Field().SetAsString("completed too");
    auto other = Database->Connect();
    TIBTransaction& holder = CreateIBTransaction(*other, true, false);
    holder.StartTransaction();
    const std::string what = disturbance;
    if (what == "changed") Database->Exec({"update BOTEST set AMOUNT = 12.51 where ID = 45"});
    if (what == "locked") {
      TIBSQL lock(*other, &holder);
      lock.SetSQL("update BOTEST set NAME = NAME where ID = 45");
      lock.ExecQuery();
    }
    std::vector<TClearRequest> requests;
    for (auto& bo : rows) requests.push_back({bo.get(), {}});
    const auto results = ClearMarkersAfterSend(kAlias, requests);
    holder.Rollback();
    ASSERT_EQ(results.size(), rows.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      const bool disturbed = i == 44 && what != "none";
      const TClearOutcome expected = !disturbed          ? TClearOutcome::Cleared
                                     : what == "changed" ? TClearOutcome::Changed
                                                         : TClearOutcome::Failed;
      EXPECT_EQ(results[i].outcome, expected) << "row " << i + 1;
      EXPECT_EQ(rows[i]->OPTYPE_Field().AsString().empty(), !disturbed) << "row " << i + 1;
      // A cleared row's object is finished as after any write: nothing left to write, and a
      // version no read has seen; a row not cleared keeps what it was sent with.
      EXPECT_EQ(rows[i]->HasRecordVersion(), disturbed) << "row " << i + 1;
      if (disturbed) continue;
      EXPECT_FALSE(rows[i]->isModified()) << "row " << i + 1;
      EXPECT_EQ(rows[i]->DBStatus(), i == 29 ? dsNotExists : dsExists) << "row " << i + 1;
    }
    EXPECT_EQ(Value("select count(*) from BOTEST where ID = 30"), "0");
    EXPECT_EQ(Value("select count(*) from BOTEST where OPTYPE <> ''"), what == "none" ? "0" : "1");
    EXPECT_EQ(Database->Rows("select NAME from BOTEST where ID in (7, 8) order by ID"),
              (std::vector<std::string>{"completed", "completed too"}));
  }
  gBOLockRetryAttempts = savedAttempts;
}

// What runs before a row's delete goes with it: a failure there, or a row found changed,
// leaves the row, its marker and its dependents as they were.
TEST_F(ClearSentRows, AFailedDeleteOfDependentsKeepsEverything) {
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails);
    Database->Exec({"delete from BOTEST", "delete from BOPLAIN",
                    "insert into BOPLAIN (ID, NAME) values (7, 'dependent')"});
    Insert(1, "D");
    auto bo = ReadForSend(1, true);
    if (!fails) Database->Exec({"update BOTEST set NAME = 'changed' where ID = 1"});
    const auto dependents = [fails](TBusinessObject&) {
      BoExecSQLNoParams(kAlias, "delete from BOPLAIN where ID = 7", true);
      if (fails) throw std::runtime_error("dependents refused");
    };
    const auto results = ClearMarkersAfterSend(kAlias, {{bo.get(), dependents}});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, fails ? TClearOutcome::Failed : TClearOutcome::Changed);
    EXPECT_EQ(results[0].error != nullptr, fails);
    EXPECT_EQ(Value("select trim(OPTYPE) from BOTEST where ID = 1"), "D");
    EXPECT_EQ(Value("select NAME from BOPLAIN where ID = 7"), "dependent");
    EXPECT_EQ(bo->OPTYPE_Field().AsString(), "D");
  }
}

// Rows a hair apart, written by one transaction (one record version): the clearing's condition
// names its own row to the server's ten-thousandth of a second, so neither a row of the same
// millisecond nor one a millisecond away is touched.
TEST_F(ClearSentRows, AConditionNamesItsRowToTheTenThousandthOfASecond) {
  for (const char* marker : {"U", "D"}) {
    for (bool withVersion : {true, false}) {
      SCOPED_TRACE(std::string(marker) + (withVersion ? " (version)" : " (every column)"));
      Database->Exec(
          {"delete from BOSTAMP",
           std::string("execute block as begin ") +
               "insert into BOSTAMP values ('2024-03-05 07:08:09.1231', 'sent', '" + marker +
               "'); " +
               "insert into BOSTAMP values ('2024-03-05 07:08:09.1234', 'same ms', 'U'); "
               "insert into BOSTAMP values ('2024-03-05 07:08:09.1241', 'next ms', 'D'); "
               "end"});
      auto query =
          CreateBOIBSQL(kAlias,
                        std::string("SELECT T.*") + (withVersion ? ", T.RDB$RECORD_VERSION" : "") +
                            " FROM BOSTAMP T WHERE T.NAME = 'sent'",
                        true, false);
      TBoKeyed sent(StampClass(), query->Field(0).AsDateTime());
      sent.ReadFromIBSQLRecord(
          *query,
          TBusinessObject::FillListWithIBSQLFieldsPositionsForBoFieldsIndex(StampClass(), *query),
          false, true);
      sent.SetDBStatus(dsExists);
      query->Close();
      const auto results = ClearMarkersAfterSend(kAlias, {{&sent, {}}});
      EXPECT_EQ(Outcomes(results), std::vector{TClearOutcome::Cleared});
      std::vector<std::string> expected = {"sent/", "same ms/U", "next ms/D"};
      if (std::string(marker) == "D") expected.erase(expected.begin());
      EXPECT_EQ(Database->Rows("select NAME || '/' || coalesce(trim(OPTYPE), '') from BOSTAMP "
                               "order by STAMP"),
                expected);
    }
  }
}

// Where a condition still names two rows (a table without a unique key), the statement that
// wrote both is undone, batched or alone, and those rows are reported failed with their markers;
// the other rows of the call are cleared.
TEST_F(ClearSentRows, AStatementThatWritesMoreRowsThanItNamesIsUndone) {
  for (const char* marker : {"U", "D"}) {
    SCOPED_TRACE(marker);
    Database->Exec({"delete from BODUP", "delete from BOTEST",
                    std::string("execute block as begin ") +
                        "insert into BODUP values (1, 'twin', '" + marker + "'); " +
                        "insert into BODUP values (1, 'twin', '" + marker + "'); end"});
    Insert(1, "U");
    auto other = ReadForSend(1, true);
    auto query =
        CreateBOIBSQL(kAlias, "SELECT T.*, T.RDB$RECORD_VERSION FROM BODUP T ROWS 1", true, false);
    TBoKeyed twin(DupClass(), 1);
    twin.ReadFromIBSQLRecord(
        *query,
        TBusinessObject::FillListWithIBSQLFieldsPositionsForBoFieldsIndex(DupClass(), *query),
        false, true);
    twin.SetDBStatus(dsExists);
    query->Close();
    const auto results = ClearMarkersAfterSend(kAlias, {{&twin, {}}, {other.get(), {}}});
    EXPECT_EQ(Outcomes(results), (std::vector{TClearOutcome::Failed, TClearOutcome::Cleared}));
    EXPECT_THROW(std::rethrow_exception(results[0].error), EBOMultipleRecordsAffected);
    EXPECT_EQ(Database->Rows("select trim(OPTYPE) from BODUP"),
              (std::vector<std::string>{marker, marker}));
    EXPECT_EQ(twin.OPTYPE_Field().AsString(), marker);
    EXPECT_EQ(Value("select coalesce(trim(OPTYPE), '') from BOTEST where ID = 1"), "");
  }
}

/// A row whose end of write raises once its statement ran.
class TBoFailingEnd : public TBoTest {
 public:
  using TBoTest::TBoTest;
  void AfterWriteToDB(TBOUpdateKind) override { throw std::runtime_error("end of write failed"); }
};

// A write that cannot be undone (its savepoint gone, or its row written before its end failed)
// leaves the transaction holding what the results would deny: the whole clearing is rolled back
// and no row is reported cleared; in a transaction the caller holds, the failure is raised.
TEST_F(ClearSentRows, AWriteThatCannotBeUndoneRollsTheWholeClearingBack) {
  const std::function<void(TBusinessObject&)> releaseThenFail = [](TBusinessObject&) {
    BoExecSQLNoParams(kAlias, "delete from BOPLAIN where ID = 7", true);
    BoExecSQLNoParams(kAlias, "RELEASE SAVEPOINT KESTRUNE_CLEAR_ROW", true);
    throw std::runtime_error("dependents refused");
  };
  for (bool held : {false, true}) {
    for (bool savepointGone : {true, false}) {
      SCOPED_TRACE(std::string(savepointGone ? "savepoint gone" : "end of write failed") +
                   (held ? ", held transaction" : ""));
      Database->Exec({"delete from BOTEST", "delete from BOPLAIN",
                      "insert into BOPLAIN (ID, NAME) values (7, 'dependent')"});
      Insert(1, "U");
      Insert(2, savepointGone ? "D" : "U");
      auto cleared = ReadForSend(1, true);
      std::unique_ptr<TBoTest> culprit =
          savepointGone ? ReadForSend(2, true) : std::make_unique<TBoFailingEnd>(2);
      if (!savepointGone) {
        auto query = CreateBOIBSQL(
            kAlias, "SELECT T.*, T.RDB$RECORD_VERSION FROM BOTEST T WHERE T.ID = 2", true, false);
        culprit->ReadFromIBSQLRecord(
            *query,
            TBusinessObject::FillListWithIBSQLFieldsPositionsForBoFieldsIndex(TestClass(), *query),
            false, true);
        culprit->SetDBStatus(dsExists);
      }
      const std::vector<TClearRequest> requests = {
          {culprit.get(), savepointGone ? releaseThenFail : nullptr}, {cleared.get(), {}}};
      if (held) {
        StartHotTransaction(kAlias, true);
        EXPECT_ANY_THROW(ClearMarkersAfterSend(kAlias, requests));
        RollbackHotTransaction(kAlias, true);
      } else {
        const auto results = ClearMarkersAfterSend(kAlias, requests);
        EXPECT_EQ(Outcomes(results), (std::vector{TClearOutcome::Failed, TClearOutcome::Failed}));
        EXPECT_FALSE(IsHotTransactionActive(kAlias, true));
      }
      EXPECT_EQ(Database->Rows("select trim(OPTYPE) from BOTEST order by ID"),
                (std::vector<std::string>{"U", savepointGone ? "D" : "U"}));
      EXPECT_EQ(Value("select NAME from BOPLAIN where ID = 7"), "dependent");
      EXPECT_EQ(cleared->OPTYPE_Field().AsString(), "U");
      EXPECT_EQ(culprit->OPTYPE_Field().AsString(), savepointGone ? "D" : "U");
    }
  }
}

}  // namespace
}  // namespace kestrune::test
