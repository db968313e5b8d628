// Aliases resolved per thread: own registrations, the main thread's, the round robin, the
// thread's named transactions, and BoExecSQL's routing and at-most-one-row check.
#include "db/bo_connections.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "db/bo_exception.hpp"
#include "db/ib_database.hpp"
#include "db/ib_error.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "support/fb_test_database.hpp"

namespace kestrune {
namespace {

// Registers a connection for the calling thread for the scope.
class TRegistration {
 public:
  TRegistration(const std::string& alias, TIBDatabase& db) : FAlias(alias), FDb(db) {
    RegisterBOConnection(alias, db);
  }
  ~TRegistration() { UnregisterBOConnection(FAlias, FDb); }

 private:
  std::string FAlias;
  TIBDatabase& FDb;
};

template <typename F>
void onThread(F f) {
  std::thread(f).join();
}

class BOConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fdb.Exec({"create table T (ID integer not null primary key, GRP integer, NAME varchar(20))",
              "insert into T values (1, 1, 'a')", "insert into T values (2, 1, 'b')"});
  }
  test::TFbTestDatabase fdb{"bo_connections"};
};

TEST_F(BOConnectionsTest, EachRegisteredThreadGetsItsOwnNamedTransactions) {
  std::barrier allRegistered(3);
  std::vector<std::thread> threads;
  for (int n = 0; n < 3; ++n)
    threads.emplace_back([&, n] {
      auto db = fdb.Connect();
      TRegistration reg("BO_PW", *db);
      allRegistered.arrive_and_wait();
      const std::string id = std::to_string(CurrentThreadId());
      EXPECT_EQ(GetBOConnection("BO_PW", true), db.get());
      EXPECT_EQ(GetBOConnection("bo_pw", false), db.get());
      TIBTransaction& upd = GetBOTransaction("BO_PW", true);
      TIBTransaction& read = GetBOTransaction("BO_PW", false);
      EXPECT_EQ(upd.Name, "BO_TRX_READ_WRITE_" + id);
      EXPECT_EQ(read.Name, "BO_TRX_READ_ONLY_" + id);
      EXPECT_EQ(upd.Tag, CurrentThreadId());
      EXPECT_EQ(&upd.DefaultDatabase(), db.get());
      EXPECT_EQ(upd.Params,
                (std::vector<std::string>{"write", "read_committed", "rec_version", "nowait"}));
      EXPECT_FALSE(upd.AutoStart);
      EXPECT_EQ(read.Params,
                (std::vector<std::string>{"read", "read_committed", "rec_version", "nowait"}));
      EXPECT_TRUE(read.AutoStart);
      const TParams params{{"ID", 10 + n}, {"NAME", "t" + std::to_string(n)}};
      EXPECT_EQ(BoExecSQL("BO_PW", "INSERT INTO T (ID, NAME) VALUES (?, ?)", false, &params), 1);
      EXPECT_EQ(BoGetSqlValueStr("BO_PW", "select NAME from T where ID = ?", false, "", {10 + n}),
                "t" + std::to_string(n));
      // The transaction-pair key keeps the alias's case.
      EXPECT_THROW(GetBOTransaction("bo_pw", true), EBoDbError);
      allRegistered.arrive_and_wait();
    });
  for (auto& t : threads) t.join();
}

TEST_F(BOConnectionsTest, UnregisteredThreadFallsBackToMainThenRoundRobin) {
  auto mainDb = fdb.Connect();
  {
    TRegistration reg("BO_PW", *mainDb);
    onThread([&] {
      EXPECT_EQ(GetBOConnection("BO_PW", false), mainDb.get());
      try {
        GetBOTransaction("BO_PW", true);
        ADD_FAILURE() << "borrowed a transaction";
      } catch (const EBoDbError& e) {
        EXPECT_STREQ(e.what(), "No transaction registered to IBX Connection under alias: BO_PW");
      }
    });
  }
  // Without the main thread's registration the other threads' are borrowed in turn.
  auto a = fdb.Connect(), b = fdb.Connect();
  std::barrier registered(3), done(3);
  auto worker = [&](TIBDatabase& db) {
    TRegistration reg("BO_PW", db);
    registered.arrive_and_wait();
    done.arrive_and_wait();
  };
  std::thread ta(worker, std::ref(*a)), tb(worker, std::ref(*b));
  registered.arrive_and_wait();
  onThread([&] {
    TIBDatabase* first = GetBOConnection("BO_PW", false);
    TIBDatabase* second = GetBOConnection("BO_PW", false);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first == a.get() || first == b.get());
    EXPECT_TRUE(second == a.get() || second == b.get());
    EXPECT_EQ(GetBOConnection("BO_PW", false), first);
  });
  done.arrive_and_wait();
  ta.join();
  tb.join();
  try {
    GetBOConnection("BO_PW", false);
    ADD_FAILURE() << "no registration left, yet a connection";
  } catch (const EBoDbError& e) {
    EXPECT_STREQ(e.what(), "No connection registered for alias: BO_PW");
  }
  EXPECT_EQ(GetBOConnection("BO_PW", false, false), nullptr);
}

TEST_F(BOConnectionsTest, SecondRegistrationOnAThreadRaises) {
  auto db = fdb.Connect();
  TRegistration reg("BO_DB_TEST", *db);
  try {
    RegisterBOConnection("bo_db_test", *db);
    FAIL() << "registered twice";
  } catch (const EBOException& e) {
    EXPECT_STREQ(e.what(),
                 "A connection is already registered for this database type and this Thread Id");
  }
}

TEST_F(BOConnectionsTest, ManyRowsCheckRaisesAndRollsBack) {
  auto db = fdb.Connect();
  TRegistration reg("BO_DB_TEST", *db);
  const TParams params{{"NAME", "z"}, {"GRP", 1}};
  try {
    BoExecSQL("BO_DB_TEST", "update T set NAME = ? where GRP = ?", false, &params, true);
    FAIL() << "two rows updated";
  } catch (const EBOMultipleRecordsAffected& e) {
    EXPECT_STREQ(e.what(), "The operation would affect more than 1 record.");
  }
  EXPECT_FALSE(GetBOTransaction("BO_DB_TEST", true).InTransaction());
  EXPECT_EQ(BoGetSqlValueInt("BO_DB_TEST", "select count(*) from T where NAME = 'z'", false, -1),
            0);
  EXPECT_EQ(BoExecSQL("BO_DB_TEST", "update T set NAME = ? where GRP = ?", false, &params), 2);
}

TEST_F(BOConnectionsTest, StatementWithLeadingBlanksRunsOnTheReadTransaction) {
  auto db = fdb.Connect();
  TRegistration reg("BO_DB_TEST", *db);
  try {
    BoExecSQLNoParams("BO_DB_TEST", "  UPDATE T set NAME = 'q'", false);
    FAIL() << "written through the read-only transaction";
  } catch (const EIBError& e) {
    EXPECT_NE(std::string(e.what()).find("read-only transaction"), std::string::npos) << e.what();
  }
  EXPECT_EQ(BoExecSQLNoParams("BO_DB_TEST", "UPDATE T set NAME = 'q'", false), 2);
}

TEST_F(BOConnectionsTest, HotTransactionGroupsWrites) {
  auto db = fdb.Connect();
  TRegistration reg("BO_DB_TEST", *db);
  try {
    CommitHotTransaction("BO_DB_TEST", true);
    FAIL() << "committed without a transaction";
  } catch (const EBoDbError& e) {
    EXPECT_STREQ(
        e.what(),
        "Cannot Commit on alias: BO_DB_TEST - Hot connection not currently in transaction.");
  }
  bool started = false;
  StartHotTransactionIfNeeded(started, "BO_DB_TEST", true);
  EXPECT_TRUE(started);
  EXPECT_TRUE(IsHotTransactionActive("BO_DB_TEST", true));
  BoExecSQLNoParams("BO_DB_TEST", "delete from T", true);
  EXPECT_TRUE(IsHotTransactionActive("BO_DB_TEST", true));  // the retry left it to its owner
  RollbackHotTransactionIfStarted(started, "BO_DB_TEST", true);
  EXPECT_EQ(BoGetSqlValueInt("BO_DB_TEST", "select count(*) from T", false, -1), 2);
}

TEST_F(BOConnectionsTest, AFailedPairCreationKeepsTheTransactionsItFound) {
  auto db = fdb.Connect();
  TRegistration reg("BO_DB_TEST", *db);
  const std::size_t count = db->TransactionCount();
  // The thread's named transactions exist already and serve its registered pair.
  EXPECT_THROW(CreateBOTransactionPair("BO_DB_TEST", false, false), std::runtime_error);
  EXPECT_EQ(db->TransactionCount(), count);
  EXPECT_EQ(GetBOTransaction("BO_DB_TEST", true).Name,
            "BO_TRX_READ_WRITE_" + std::to_string(CurrentThreadId()));
  // A forced new pair made and refused is freed.
  EXPECT_THROW(CreateBOTransactionPair("BO_DB_TEST", true, false), std::runtime_error);
  EXPECT_EQ(db->TransactionCount(), count);
}

}  // namespace
}  // namespace kestrune
