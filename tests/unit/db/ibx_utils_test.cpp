// The lock-conflict retry, the one-value readers and the parameter helpers.
#include "db/ibx_utils.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/format_settings.hpp"
#include "db/bo_exception.hpp"
#include "db/ib_database.hpp"
#include "db/ib_error.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "support/fb_test_database.hpp"

namespace kestrune {
namespace {

constexpr const char* kConflict = "lock conflict on no wait transaction";

class IbxUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fdb.Exec({"create table RETRY_T (ID integer not null primary key, NAME varchar(20))"});
    db = fdb.Connect();
    trx = &CreateIBTransaction(*db, true, false);
  }
  void TearDown() override { db.reset(); }

  // Rows as another transaction sees them after the call.
  int CommittedRows() { return GetSqlValueInt(*db, "select count(*) from RETRY_T", -1); }

  void Insert(int id) {
    TIBSQL sql(*db, trx);
    sql.SetSQL("insert into RETRY_T (ID) values (?)");
    sql.Param(0) = id;
    sql.ExecQuery();
  }

  test::TFbTestDatabase fdb{"ibx_utils"};
  std::unique_ptr<TIBDatabase> db;
  TIBTransaction* trx = nullptr;
  test::TMemoryLog log;
};

TEST_F(IbxUtilsTest, LockConflictIsRetriedOnceThenCommitted) {
  int runs = 0;
  HandleIbTrx(
      db.get(), *trx,
      [&](std::int64_t&) {
        Insert(++runs);
        if (runs == 1) throw std::runtime_error(kConflict);
      },
      true, "insert 1", &log, 200, 20);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(trx->InTransaction());
  EXPECT_EQ(log.Lines,
            (std::vector<std::string>{
                "Lock exception detected: insert 1: lock conflict on no wait transaction",
                "  Retrying after 200ms wait"}));
  // The failed pass wrote a row before failing and was rolled back; the retry was committed.
  EXPECT_EQ(GetSqlValueInt(*db, "select max(ID) from RETRY_T", -1), 2);
  EXPECT_EQ(CommittedRows(), 1);
}

TEST_F(IbxUtilsTest, RetriesStopAfterTheAttemptsOrOnDeadlock) {
  struct Case {
    std::string message;
    int runs, logLines;
  };
  const Case cases[] = {{"lock time-out on wait transaction", 21, 41},
                        {std::string("deadlock\n-") + kConflict, 1, 0},
                        {"some other failure", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    log.Lines.clear();
    int runs = 0;
    EXPECT_THROW(HandleIbTrx(
                     db.get(), *trx,
                     [&](std::int64_t&) {
                       ++runs;
                       throw std::runtime_error(c.message);
                     },
                     true, "sql", &log, 1, 20),
                 std::runtime_error);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(static_cast<int>(log.Lines.size()), c.logLines);
    EXPECT_FALSE(trx->InTransaction());
  }
}

TEST_F(IbxUtilsTest, FailedPassCommitsWhenNoRowWasAffected) {
  for (std::int64_t affected : {0, 1}) {
    SCOPED_TRACE(affected);
    fdb.Exec({"delete from RETRY_T"});
    EXPECT_THROW(HandleIbTrx(
                     db.get(), *trx,
                     [&](std::int64_t& rows) {
                       Insert(7);
                       rows = affected;
                       throw std::runtime_error("failed");
                     },
                     true, "sql", nullptr, 1, 20),
                 std::runtime_error);
    EXPECT_EQ(CommittedRows(), affected == 0 ? 1 : 0);
  }
}

TEST_F(IbxUtilsTest, ActiveTransactionIsLeftToItsOwner) {
  trx->StartTransaction();
  int runs = 0;
  EXPECT_THROW(HandleIbTrx(
                   db.get(), *trx,
                   [&](std::int64_t&) {
                     ++runs;
                     throw std::runtime_error(kConflict);
                   },
                   false, "sql", nullptr, 1, 20),
               std::runtime_error);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(trx->InTransaction());
  trx->Rollback();
}

TEST_F(IbxUtilsTest, TableReservedByAnotherAttachmentIsRetriedToSuccess) {
  auto other = fdb.Connect();
  TIBTransaction& reserving = other->AddTransaction();
  reserving.Params = {"write", "concurrency", "nowait", "lock_write=RETRY_T", "protected"};
  reserving.StartTransaction();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reserving.Commit();
  });
  int runs = 0;
  HandleIbTrx(
      db.get(), *trx,
      [&](std::int64_t&) {
        ++runs;
        Insert(1);
      },
      true, "insert", &log, 200, 20);
  release.join();
  EXPECT_GT(runs, 1);
  ASSERT_FALSE(log.Lines.empty());
  EXPECT_NE(log.Lines[0].find(kConflict), std::string::npos) << log.Lines[0];
  EXPECT_EQ(CommittedRows(), 1);
}

TEST_F(IbxUtilsTest, ClosedDatabaseIsOpenedForTheCallOnly) {
  db->Close();
  for (bool fail : {false, true}) {
    bool connectedInside = false;
    try {
      HandleIbTrx(
          db.get(), *trx,
          [&](std::int64_t&) {
            connectedInside = db->Connected();
            if (fail) throw std::runtime_error("failed");
          },
          true, "sql", nullptr, 1, 20);
    } catch (const std::runtime_error&) {
      EXPECT_TRUE(fail);
    }
    EXPECT_TRUE(connectedInside);
    EXPECT_FALSE(db->Connected());
  }
}

TEST_F(IbxUtilsTest, OneValueReaders) {
  fdb.Exec({"insert into RETRY_T values (1, 'one')", "insert into RETRY_T values (2, 'two')"});
  EXPECT_EQ(GetSqlValueInt(*db, "select ID from RETRY_T where ID = 9", 42), 42);
  EXPECT_EQ(GetSqlValueStr(*db, "select NAME from RETRY_T where ID = ?", {2}, "none"), "two");
  EXPECT_EQ(GetSqlValueStr(*db, "select NAME from RETRY_T where NAME = ?", {"x' or ''='"}, "none"),
            "none");
  EXPECT_EQ(GetSqlValueDateTime(*db, "select timestamp '2001-02-03 04:05:06.007' from rdb$database",
                                TDateTime()),
            EncodeDateTime(2001, 2, 3, 4, 5, 6, 7));
  try {
    GetSqlValueInt(*db, "select ID from RETRY_T where ID = ? or ID = ?", std::vector<TDbValue>{1},
                   0);
    FAIL() << "count mismatch accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expecting 2 params in the query, found 1 in the passed array");
  }
  EXPECT_EQ(db->TransactionCount(), 1u);  // the readers' own transactions are gone
}

TEST_F(IbxUtilsTest, AssignParamsBindsByPositionAndExplainsFailures) {
  trx->StartTransaction();
  TIBSQL sql(*db, trx);
  sql.SetSQL("insert into RETRY_T (ID, NAME) values (?, ?)");
  std::string parsed = "insert into RETRY_T (ID, NAME) values (:ID, :NAME)";
  AssignParamsToIBSQL(sql, {{"ID", 5}, {"NAME", "five"}}, parsed);
  EXPECT_EQ(parsed, "insert into RETRY_T (ID, NAME) values ('5', 'five')");
  sql.ExecQuery();
  EXPECT_EQ(sql.RowsAffected(), 1);

  std::string shown = "insert :ID";
  try {
    AssignParamsToIBSQL(sql, {{"ID", 6}, {"NAME", "six"}, {"EXTRA", "x"}}, shown);
    FAIL() << "third value accepted";
  } catch (const std::exception& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("Error assigning parameter ?3 with value: \"x\" from source parameter "
                        "EXTRA. \r\n",
                        0),
              0u)
        << msg;
    EXPECT_NE(msg.find("\r\n\r\nProblematic statement was: \r\ninsert :ID"), std::string::npos);
  }
  trx->Rollback();
}

TEST(ReplaceNamedParams, QuotesMarkersFollowedByATerminator) {
  std::string sql = "where a = :id and b in (:ID, :ID2) or c = :id";
  ReplaceNamedParams(sql, "id", "5", kNamedParamTerminators);
  EXPECT_EQ(sql, "where a = '5' and b in ('5', :ID2) or c = :id");
}

TEST(IsLockConflictError, ClassifiesByMessageText) {
  EXPECT_TRUE(IsLockConflictError("lock conflict on no wait transaction", lekLockConflict));
  EXPECT_TRUE(IsLockConflictError("x lock time-out on wait transaction", lekLockConflict));
  EXPECT_FALSE(IsLockConflictError("Lock conflict on no wait transaction", lekLockConflict));
  EXPECT_FALSE(
      IsLockConflictError("deadlock lock conflict on no wait transaction", lekLockConflict));
  EXPECT_TRUE(IsLockConflictError("deadlock", lekDeadlock));
  EXPECT_FALSE(IsLockConflictError("update conflicts", lekDeadlock | lekLockConflict));
}

// A failure that may be gone at the next attempt, by its code or, passed on as a plain error,
// by the server's text; a failure of the row's own content is not one.
TEST(IsPassingDbFailure, TellsPassingFailuresFromTheRowsOwn) {
  const struct {
    std::string text;
    std::vector<long> codes;
    bool passing;
  } cases[] = {
      {"lock conflict on no wait transaction", {335544345}, true},
      {"update conflicts with concurrent update", {}, true},
      {"Unable to complete network request to host \"db\".", {335544721}, true},
      {"I/O error during \"write\" operation for file \"/db/pw.fdb\"", {335544344}, true},
      {"I/O error during \"write\" operation for file \"/db/pw.fdb\"", {}, true},
      {"connection shutdown", {335544856}, true},
      {"arithmetic exception, numeric overflow, or string truncation", {335544321}, false},
      {"validation error for column \"PWMSG\".\"MSGID\", value \"*** null ***\"", {}, false},
      // The server's codes say what failed, whatever the row's value the text echoes.
      {"validation error for column \"PWMSG\".\"SUBJECT\", value \"connection shutdown\"",
       {335544347},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPassingDbFailure(EIBError(c.text, c.codes)), c.passing) << c.text;
    if (c.codes.empty()) {
      EXPECT_EQ(IsPassingDbFailure(std::runtime_error(c.text)), c.passing) << c.text;
    }
  }
  // A failure of the work's own that quotes a received value is not the server's text.
  EXPECT_FALSE(
      IsPassingDbFailure(EConvertError("Unexpected date format: \"connection shutdown\"")));
}

// A failure is the content's only when decided positively: a value that cannot be converted or
// transliterated, a key without a value. A constraint, a column the agent does not fill, a text
// truncated or a number out of range (a column narrower than the agent's description of it), a
// damaged or read-only database, memory, or a text alone say nothing of the content.
TEST(IsContentDbFailure, OnlyWhatTheValuesCaused) {
  const struct {
    std::string text;
    std::vector<long> codes;
    bool content;
  } cases[] = {
      {"arithmetic exception, numeric overflow, or string truncation",
       {335544321, 335544565},
       true},
      {"conversion error from string \"x\"", {335544334}, true},
      {"Malformed string", {335544849}, true},
      {"arithmetic exception, numeric overflow, or string truncation",
       {335544321, 335544914, 335545033},
       false},
      {"arithmetic exception, numeric overflow, or string truncation",
       {335544321, 335544916},
       false},
      {"arithmetic exception, numeric overflow, or string truncation", {335544321}, false},
      {"validation error for column \"PWMSG\".\"X\", value \"*** null ***\"", {335544347}, false},
      {"database file appears corrupt ()", {335544335}, false},
      {"attempted update on read-only database", {335544765}, false},
      {"lock conflict on no wait transaction", {335544345}, false},
      {"conversion error from string \"x\"", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsContentDbFailure(EIBError(c.text, c.codes)), c.content) << c.text;
  }
  EXPECT_TRUE(IsContentDbFailure(EConvertError("'x' is not a valid date and time")));
  EXPECT_TRUE(IsContentDbFailure(EBOInvalidBOKey("Field: VUSERTYPE must contain a value")));
  EXPECT_FALSE(IsContentDbFailure(std::runtime_error("conversion error from string")));
  EXPECT_FALSE(IsContentDbFailure(std::bad_alloc()));
}

}  // namespace
}  // namespace kestrune
