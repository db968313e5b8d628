// Record locks on the real server: one holder taking a lock several times, a holder on another
// computer (a second process), two processes racing for the same locks, and a lock row written
// by someone else between the look-up and the insert.
#include "tables/record_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bo/bo_repository.hpp"
#include "bo/check_bo_columns.hpp"
#include "bo/class_registry.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "support/create_table.hpp"
#include "support/fb_test_database.hpp"
#include "tables/generated/framework_tables.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

// Connection alias shared with record_lock_holder, which registers its own connection under the
// same text.
constexpr const char* kAlias = "BO_RQ7745";

/// A record_lock_holder process with its standard input and output as pipes.
class THolderProcess {
 public:
  // Pipe `in` carries this test's lines to the child's stdin, and `out` carries its stdout back.
  // The arguments follow the holder's order: path from RECORD_LOCK_HOLDER, connection text,
  // computer name, table ORDERS, then the keys.
  THolderProcess(const std::string& connection, const std::string& computer,
                 const std::vector<std::string>& keys) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args{RECORD_LOCK_HOLDER, connection, computer, "ORDERS"};
    args.insert(args.end(), keys.begin(), keys.end());
    FPid = fork();
    if (FPid == 0) {
      // The child closes all four pipe ends after dup2. Otherwise its own copy of in[1] would keep
      // its getline from ever seeing end of input.
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // _exit keeps a child whose execv failed from running the test program's exit handlers.
      // Status 127 reaches Wait.
      _exit(127);
    }
    close(in[0]);
    // The parent must drop the child's write end, or ReadLine would never see end of file after
    // the child exits.
    close(out[1]);
    FIn = fdopen(in[1], "w");
    FOut = fdopen(out[0], "r");
  }
  ~THolderProcess() {
    // Closing the streams first gives the child end of input. A child still running, where WNOHANG
    // returns 0, is then killed and reaped.
    if (FIn) fclose(FIn);
    if (FOut) fclose(FOut);
    if (FPid > 0 && waitpid(FPid, nullptr, WNOHANG) == 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  THolderProcess(const THolderProcess&) = delete;
  THolderProcess& operator=(const THolderProcess&) = delete;

  /// The next line the process wrote, without its line end; empty at its end.
  std::string ReadLine() {
    char buffer[1024];
    // Returns "" at end of file or on error. A line of exactly "\n" also becomes "", which the
    // holder never writes.
    if (fgets(buffer, sizeof(buffer), FOut) == nullptr) return "";
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  /// The lines up to (without) the one equal to `last`.
  std::vector<std::string> ReadUntil(const std::string& last) {
    std::vector<std::string> lines;
    // Stops at `last` or at the end of the output, so a holder that dies early returns what it
    // printed instead of blocking.
    for (std::string line = ReadLine(); line != last && !line.empty(); line = ReadLine()) {
      lines.push_back(line);
    }
    return lines;
  }
  void Tell() {
    // The holder waits on getline for one line. Without the flush, the newline stays in this
    // stream's buffer and both processes wait.
    fputs("\n", FIn);
    fflush(FIn);
  }
  /// The exit status after the process ended.
  int Wait() {
    int status = 0;
    waitpid(FPid, &status, 0);
    // Resetting FPid stops the destructor from waiting on a process already reaped.
    FPid = -1;
    // Gives -1 when the child ended on a signal rather than by exiting.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t FPid = -1;
  FILE* FIn = nullptr;
  FILE* FOut = nullptr;
};

/// Commits a pending transaction when the first retry is reported, when asked to.
class TCommitOnRetry : public test::TMemoryLog {
 public:
  TCommitOnRetry(TIBTransaction& pending, bool commit) : FPending(pending), FCommit(commit) {}
  void LogError(const std::string& msg) override {
    TMemoryLog::LogError(msg);
    // Only the first report finds the transaction open. Later reports skip the commit.
    if (FCommit && FPending.InTransaction()) FPending.Commit();
  }

 private:
  TIBTransaction& FPending;
  bool FCommit;
};

class RecordLocks : public ::testing::Test {
 protected:
  // Creates RECORDLOCK from the class info and registers the test's connection under kAlias. It
  // also reads this process's OS user and computer name, which lock rows taken here are compared
  // against.
  void SetUp() override {
    RegisterTableClasses();
    ResetClassVariables();
    db.Exec({test::CreateTableStatement(TBoRECORDLOCK::StaticClassInfo())});
    connection = db.Connect();
    RegisterBOConnection(kAlias, *connection);
    getCurrentOsUserAndComputerName(user, computer);
  }
  void TearDown() override {
    // The log object of a test lives on its stack, so the pointer is cleared before it dangles.
    // The connection is unregistered before the members holding it are destroyed.
    SetBOLogInterface(nullptr);
    gBORepository.RemoveAllBOFromMemory();
    UnregisterBOConnection(kAlias, *connection);
  }
  // Counts every lock row whoever holds it, read through the separate observer connection.
  int LockRows() { return GetSqlValueInt(*observer, "SELECT COUNT(*) FROM RECORDLOCK", 0); }
  /// The user recorded in the lock rows (the other processes run as one user).
  std::string HolderUser() {
    return GetSqlValueStr(*observer, "SELECT FIRST 1 OSUSER FROM RECORDLOCK", "");
  }
  /// The holder's text: "ORDERS is currently being used by <user>.".
  static std::string UsedBy(const std::string& holder) {
    return "ORDERS is currently being used by " + holder + ".";
  }

  test::TFbTestDatabase db{"recordlock"};
  std::unique_ptr<TIBDatabase> connection;
  // Initialised at declaration, which needs db to exist already. db is declared above, so it is
  // built first.
  std::unique_ptr<TIBDatabase> observer = db.Connect();
  std::string user;
  std::string computer;
};

TEST_F(RecordLocks, OneHolderTakesALockSeveralTimes) {
  AcquireEntity("ORDERS", "ORDERID=17");
  AcquireEntity("ORDERS", "ORDERID=17");
  EXPECT_EQ(LockRows(), 1);
  // One row but a count of 2: taking a lock already held adds to the count and writes nothing.
  EXPECT_EQ(LockCount("ORDERS", "ORDERID=17"), 2);
  EXPECT_EQ(GetSqlValueStr(*observer, "SELECT OSUSER || '@' || COMPUTERNAME FROM RECORDLOCK", ""),
            user + "@" + computer);
  std::string otherUser = "x";
  std::string otherComputer = "x";
  EXPECT_FALSE(IsEntityReservedByOther("ORDERS", "ORDERID=17", otherUser, otherComputer));
  // The out values started as "x" and come back empty when nobody else holds the lock.
  EXPECT_EQ(otherUser + otherComputer, "");

  ReleaseEntity("ORDERS", "ORDERID=17");
  // The first release only lowers the count. The row goes with the second.
  EXPECT_EQ(LockRows(), 1);
  ReleaseEntity("ORDERS", "ORDERID=17");
  EXPECT_EQ(LockRows(), 0);
  EXPECT_EQ(LockCount("ORDERS", "ORDERID=17"), 0);
  // Nothing records the lock any more: releasing does nothing, taking it writes it again.
  EXPECT_NO_THROW(ReleaseEntity("ORDERS", "ORDERID=17"));
  AcquireEntity("ORDERS", "ORDERID=17");
  EXPECT_EQ(LockRows(), 1);
}

// A row of this holder left by an earlier run is given back by one release.
TEST_F(RecordLocks, UncountedRowOfThisHolderIsReleased) {
  db.Exec(
      {"INSERT INTO RECORDLOCK (TABLENAME, PKCSV, OSUSER, COMPUTERNAME) VALUES ('ORDERS', "
       "'ORDERID=5', '" +
       user + "', '" + computer + "')"});
  // The row has this user and computer but no count in memory. One release still deletes it.
  ReleaseEntity("ORDERS", "ORDERID=5");
  EXPECT_EQ(LockRows(), 0);
}

// The other holder's row is written before this process's look-up but committed after it: the
// insert fails on the key, and the caller learns who holds the lock once the row is committed.
struct TPendingRowCase {
  // committed says whether the pending row is committed while the lock code retries. message is
  // the lock error expected.
  const char* name;
  bool committed;
  const char* message;
};

class RecordLocksPendingRow : public RecordLocks,
                              public ::testing::WithParamInterface<TPendingRowCase> {};

TEST_P(RecordLocksPendingRow, IsALockNotAKeyViolation) {
  std::unique_ptr<TIBDatabase> other = db.Connect();
  // A second connection writes the row in an open transaction, so this process's insert meets the
  // row before it is committed.
  TIBTransaction& pending = CreateIBTransaction(*other, true, false);
  pending.StartTransaction();
  TIBSQL insert(*other, &pending);
  insert.SetSQL(
      "INSERT INTO RECORDLOCK (TABLENAME, PKCSV, OSUSER, COMPUTERNAME) VALUES ('ORDERS', "
      "'ORDERID=9', 'someone', 'ELSEWHERE')");
  insert.ExecQuery();
  TCommitOnRetry log(pending, GetParam().committed);
  SetBOLogInterface(&log);
  // Two attempts 10 ms apart keep the retry path short. The first retry reported is what commits
  // the row in the committed case.
  gBOLockRetryAttempts = 2;
  gBOLockRetryDelayMS = 10;

  try {
    AcquireEntity("ORDERS", "ORDERID=9");
    FAIL() << "the lock was taken";
  } catch (const EBOPLock& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
  EXPECT_FALSE(log.Lines.empty());
  // The failed acquisition leaves no count behind.
  EXPECT_EQ(LockCount("ORDERS", "ORDERID=9"), 0);
  // In the never-committed case the transaction is still open and is rolled back before the next
  // test.
  if (pending.InTransaction()) pending.Rollback();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordLocksPendingRow,
    ::testing::Values(TPendingRowCase{"CommittedWhileWaiting", true,
                                      "ORDERS is currently being used by someone."},
                      TPendingRowCase{"NeverCommitted", false,
                                      "ORDERS is currently being used by another process."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordLocks, ReservedByOtherNamesTheHolder) {
  db.Exec(
      {"INSERT INTO RECORDLOCK (TABLENAME, PKCSV, OSUSER, COMPUTERNAME) VALUES ('ORDERS', "
       "'ORDERID=9', 'someone', 'ELSEWHERE')"});
  std::string otherUser;
  std::string otherComputer;
  // A committed row of another user and computer is reported, with both names copied out.
  EXPECT_TRUE(IsEntityReservedByOther("ORDERS", "ORDERID=9", otherUser, otherComputer));
  EXPECT_EQ(otherUser, "someone");
  EXPECT_EQ(otherComputer, "ELSEWHERE");
}

TEST_F(RecordLocks, HolderOnAnotherComputer) {
  THolderProcess holder(db.ConnectionText(), "LOCKHOST-A", {"ORDERID=1"});
  const std::string ready = holder.ReadLine();
  // The holder prints NOHOST when it cannot take a computer name of its own. The test is then
  // skipped, not failed.
  if (ready == "NOHOST") GTEST_SKIP() << "no UTS namespace for a second computer name";
  ASSERT_EQ(ready, "READY");
  holder.Tell();
  ASSERT_EQ(holder.ReadUntil("DONE"), std::vector<std::string>{"ACQUIRED ORDERID=1"});
  // The user is read from the lock row rather than assumed, since the holder writes its own OS
  // user.
  const std::string holderUser = HolderUser();

  try {
    AcquireEntity("ORDERS", "ORDERID=1");
    FAIL() << "the lock was taken";
  } catch (const EBOPLock& e) {
    EXPECT_EQ(e.what(), UsedBy(holderUser));
  }
  std::string otherUser;
  std::string otherComputer;
  EXPECT_TRUE(IsEntityReservedByOther("ORDERS", "ORDERID=1", otherUser, otherComputer));
  EXPECT_EQ(otherComputer, "LOCKHOST-A");
  try {
    ReleaseEntity("ORDERS", "ORDERID=1");
    FAIL() << "another computer's lock was released";
  } catch (const EBOPLock&) {
    FAIL() << "releasing raises a plain error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), UsedBy(holderUser));
  }
  // The refused release left the other computer's row in place.
  EXPECT_EQ(LockRows(), 1);

  // The second line tells the holder to release. RELEASED and exit code 0 follow, after which the
  // row is gone and this process can take the lock.
  holder.Tell();
  EXPECT_EQ(holder.ReadLine(), "RELEASED");
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(LockRows(), 0);
  AcquireEntity("ORDERS", "ORDERID=1");
  EXPECT_EQ(LockCount("ORDERS", "ORDERID=1"), 1);
}

TEST_F(RecordLocks, TwoProcessesRacingForTheSameLocks) {
  std::vector<std::string> keys;
  // Both holders get the same 25 keys and start at once, so each key is contested.
  for (int i = 1; i <= 25; ++i) keys.push_back("ORDERID=" + std::to_string(i));
  THolderProcess a(db.ConnectionText(), "LOCKHOST-A", keys);
  THolderProcess b(db.ConnectionText(), "LOCKHOST-B", keys);
  const std::string readyA = a.ReadLine();
  const std::string readyB = b.ReadLine();
  // Only the first holder's answer is checked for NOHOST. The second runs the same program on the
  // same system, and any other answer fails at 615.
  if (readyA == "NOHOST") GTEST_SKIP() << "no UTS namespace for a second computer name";
  ASSERT_EQ(readyA, "READY");
  ASSERT_EQ(readyB, "READY");
  a.Tell();
  b.Tell();

  std::map<std::string, std::vector<std::string>> outcomes;
  std::vector<std::string> lines = a.ReadUntil("DONE");
  for (const std::string& line : b.ReadUntil("DONE")) lines.push_back(line);
  const std::string holderUser = HolderUser();
  for (const std::string& line : lines) {
    const std::size_t space = line.find(' ');
    // For "ACQUIRED ORDERID=3" there is no second space. end is npos, and substr then takes the
    // rest of the line as the key.
    const std::size_t end = line.find(' ', space + 1);
    outcomes[line.substr(space + 1, end - space - 1)].push_back(line.substr(0, space));
    if (line.rfind("PLOCK", 0) == 0) {
      // In a PLOCK line, the text after the key must name the lock's holder.
      EXPECT_EQ(line.substr(end + 1), UsedBy(holderUser));
    }
  }
  // Every key appears, so no holder stopped early or lost a line.
  ASSERT_EQ(outcomes.size(), keys.size());
  for (const auto& [key, results] : outcomes) {
    std::vector<std::string> sorted = results;
    std::sort(sorted.begin(), sorted.end());
    // Each key has exactly one ACQUIRED and one PLOCK, across both holders. An ERROR or a double
    // acquisition fails here.
    EXPECT_EQ(sorted, (std::vector<std::string>{"ACQUIRED", "PLOCK"})) << key;
  }
  // One row per key: 25 rows, split in some way between the two holders.
  EXPECT_EQ(LockRows(), 25);

  a.Tell();
  b.Tell();
  EXPECT_EQ(a.ReadLine(), "RELEASED");
  EXPECT_EQ(b.ReadLine(), "RELEASED");
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_EQ(LockRows(), 0);
}

/// An order object (not in any database) whose edits take lock definitions' locks.
class RecordLockDefinitions : public RecordLocks {
 protected:
  // Builds a TBOPWORDER object with key O1 on alias BO_PW and sets CUSTID to C7, so that both key
  // fields have values for the lock texts.
  void SetUp() override {
    RecordLocks::SetUp();
    const TBOClassInfo* cls = FindBOClassByName("TBOPWORDER");
    ASSERT_NE(cls, nullptr);
    order = cls->Create(initPkValues(cls->PKStructure, "O1"), "BO_PW");
    order->FieldByName("CUSTID").SetAsString("C7");
  }
  void TearDown() override {
    // Definitions are kept in a global registry, so they are cleared. The object goes before the
    // base TearDown empties the repository and unregisters the connection.
    ClearRecordLockDefinitions();
    order.reset();
    RecordLocks::TearDown();
  }
  std::vector<std::string> LockKeys() {
    std::vector<std::string> keys;
    // A read-committed read transaction of its own on the observer sees only the rows the lock
    // code has committed. It returns them as TABLE:PKCSV in sorted order.
    TIBTransaction& trx = observer->AddTransaction();
    trx.Params = {"read", "read_committed", "rec_version"};
    trx.StartTransaction();
    TIBSQL sql(*observer, &trx);
    sql.SetSQL("SELECT TABLENAME || ':' || PKCSV FROM RECORDLOCK ORDER BY 1");
    for (sql.ExecQuery(); !sql.Eof(); sql.Next()) keys.push_back(sql.Field(0).AsString());
    sql.Close();
    trx.Commit();
    return keys;
  }
  std::unique_ptr<TBusinessObject> order;
};

TEST_F(RecordLockDefinitions, EditsTakeTheLocksOnceAndTheEndGivesThemBack) {
  // The third item gives the names in the key text and the fourth the object fields their values
  // come from. The object name matches regardless of case ("pworder", "PWorder"), and the space
  // after the comma in the third item is dropped in the key text.
  RegisterRecordLockDefinition({"pworder", "ORDERS", "ORDERID", "ORDERID"});
  RegisterRecordLockDefinition({"PWORDER", "CUSTOMERS", "CUSTID, ORDERID", "CUSTID,ORDERID"});
  EXPECT_EQ(RecordLockKeyText(*order, FindRecordLockDefinitions("PWorder")[1]),
            "CUSTID=C7,ORDERID=O1");

  AcquirePLockIfNecessary(*order, boukUpdate);
  AcquirePLockIfNecessary(*order, boukDelete);  // already held: only counted
  // The second edit only raises the edit count. At 689 the ORDERS lock count of 1 shows no second
  // acquisition.
  EXPECT_EQ(order->LockAcquiredEditCount(), 2);
  EXPECT_EQ(LockKeys(),
            (std::vector<std::string>{"CUSTOMERS:CUSTID=C7,ORDERID=O1", "ORDERS:ORDERID=O1"}));
  EXPECT_EQ(LockCount("ORDERS", "ORDERID=O1"), 1);

  ReleaseRecordPLocks(*order);
  // Release gives back every lock of the object and sets the edit count to 0.
  EXPECT_EQ(order->LockAcquiredEditCount(), 0);
  EXPECT_EQ(LockKeys(), std::vector<std::string>{});
}

TEST_F(RecordLockDefinitions, AnInsertLeavesOutTheLockOfItsOwnTable) {
  // The definition whose lock table names the object's own table, written in another case, is
  // skipped for an insert. Only the CUSTOMERS lock is taken.
  RegisterRecordLockDefinition({"PWORDER", "pworder", "ORDERID", "ORDERID"});
  RegisterRecordLockDefinition({"PWORDER", "CUSTOMERS", "CUSTID", "CUSTID"});
  AcquirePLockIfNecessary(*order, boukInsert);
  EXPECT_EQ(LockKeys(), std::vector<std::string>{"CUSTOMERS:CUSTID=C7"});
  ReleaseRecordPLocks(*order);
  EXPECT_EQ(LockKeys(), std::vector<std::string>{});
}

TEST_F(RecordLockDefinitions, ATableWithoutDefinitionsTakesNothing) {
  order->SetLockAcquiredEditCount(3);
  AcquirePLockIfNecessary(*order, boukUpdate);
  ReleaseRecordPLocks(*order);
  // With no definitions, neither call touches the edit count, and no row is written.
  EXPECT_EQ(order->LockAcquiredEditCount(), 3);
  EXPECT_EQ(LockRows(), 0);
}

TEST_F(RecordLockDefinitions, BadDefinitionsAreRefused) {
  struct Case {
    TRecordLockDefinition definition;
    std::string message;
  };
  // The third and fourth items must hold the same number of names. A fourth item naming no field
  // of the object raises.
  const Case cases[] = {
      {{"PWORDER", "ORDERS", "ORDERID,LINE", "ORDERID"},
       "Lock fields count mismatch in lock definition."},
      {{"PWORDER", "ORDERS", "ORDERID", "NOSUCHCOLUMN"}, "Field not found: \"NOSUCHCOLUMN\""},
  };
  for (const Case& c : cases) {
    ClearRecordLockDefinitions();
    RegisterRecordLockDefinition(c.definition);
    try {
      AcquirePLockIfNecessary(*order, boukUpdate);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const EBOException& e) {
      // rfind with 0 checks only that the message starts with the expected text.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    EXPECT_EQ(order->LockAcquiredEditCount(), 0);
    EXPECT_EQ(LockRows(), 0);
  }
}

// The second lock is someone else's: the edit does not start and keeps nothing locked.
TEST_F(RecordLockDefinitions, ALockHeldElsewhereGivesBackTheOnesTakenBeforeIt) {
  db.Exec(
      {"INSERT INTO RECORDLOCK (TABLENAME, PKCSV, OSUSER, COMPUTERNAME) VALUES ('CUSTOMERS', "
       "'CUSTID=C7', 'someone', 'ELSEWHERE')"});
  RegisterRecordLockDefinition({"PWORDER", "ORDERS", "ORDERID", "ORDERID"});
  RegisterRecordLockDefinition({"PWORDER", "CUSTOMERS", "CUSTID", "CUSTID"});
  // ORDERS is taken first. The CUSTOMERS lock held elsewhere then makes the edit raise EBOPLock.
  EXPECT_THROW(AcquirePLockIfNecessary(*order, boukUpdate), EBOPLock);
  EXPECT_EQ(order->LockAcquiredEditCount(), 0);
  // Only the foreign row remains: the ORDERS lock taken before the failure was released and its
  // count returned to 0.
  EXPECT_EQ(LockKeys(), std::vector<std::string>{"CUSTOMERS:CUSTID=C7"});
  EXPECT_EQ(LockCount("ORDERS", "ORDERID=O1"), 0);
}

}  // namespace
}  // namespace kestrune
