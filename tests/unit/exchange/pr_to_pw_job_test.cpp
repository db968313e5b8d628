// The "PR to PW (hrs, stats) Job" in a headless agent on throw-away pw.fdb and pr.fdb: statistics
// into the central store database, time cards into the hours database with the old hours purged,
// purged customers deleted; and the hours database's text from the branch's time-clock settings.
#include "exchange/pr_to_pw_job.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "agent/pr_database_info.hpp"
#include "bo/check_bo_columns.hpp"
#include "common/format_settings.hpp"
#include "common/system_utils.hpp"
#include "db/local_database.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "support/store_databases.hpp"
#include "tables/table_decl.hpp"
#include "unit/agent/agent_station.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

// Returns today's date minus `days` as a quoted ISO literal, ready to splice into an INSERT. A
// negative count gives a later date: daysAgo(-1) is tomorrow, which the hours test uses for a card
// past the copy window.
std::string daysAgo(int days) { return "'" + FormatIsoDate(Date() - days) + "'"; }

// Each test gets a fresh pair of Firebird databases in its own scratch folder. It seeds them with
// SQL, writes the agent's ini in run(), then runs the PR to PW job once or twice on the agent form
// and reads back the job's log nodes and the store rows.
class PrToPw : public TAgentStation {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    // A fatal failure in SetUp ends it, and gtest then skips the test body. Without the Firebird
    // peer's environment every test therefore stops here instead of failing at its first
    // connection.
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    RegisterTableClasses();
    // The column check remembers tables per alias; each test has new databases.
    ResetClassVariables();
    // The same folder is written as POSPR_LOCAL_DB_FOLDER in the ini and as DBFOLDER in the
    // cash-unit row. That is how the job finds this station's pw.fdb both as its local database
    // and as the hours database.
    DbFolder = NewScratchFolder("prtopw");
    // Named "pr" and "pw", the databases live as pr.fdb and pw.fdb in the scratch folder; the log
    // check in the first test builds the path DbFolder / "pw.fdb".
    PR = std::make_unique<TFbTestDatabase>("pr", DbFolder.string());
    PW = std::make_unique<TFbTestDatabase>("pw", DbFolder.string());
    // The reference database is built from the generated statements and the store database from
    // the pw.sql script, so the store tables match what the job expects unless a test alters them.
    PR->Exec(ReferenceDatabaseStatements());
    PW->Exec(ScriptStatements("pw.sql"));
    // The head office's list of statistics to replace: a table of the reference database that
    // no table class declares.
    PR->Exec({"CREATE TABLE PRPOS_SPLIT_REPS_TODEL (BRANCHID VARCHAR(2), TAXCTRLID VARCHAR(12))",
              "INSERT INTO PRSALESBRANCH (BRANCHID, PRICEZONEID, CURRENCYID) VALUES ('02', "
              "'Z', 'CAD')"});
  }
  // The station is torn down first, then both database objects are released, and only then is the
  // folder holding their files removed.
  void TearDown() override {
    TAgentStation::TearDown();
    PR.reset();
    PW.reset();
    fs::remove_all(DbFolder);
  }

  /// The store database of the station `computer` as the reference database names it; this
  /// station's when `computer` is its name.
  std::string storeText(const std::string& computer) const {
    // The same connection text is what the job logs and what run() receives as the central store
    // path. Passing this station's own name makes the job treat its local PW as the central one;
    // passing another name makes it skip the statistics part.
    return StoreDatabaseText(computer, Env("KESTRUNE_FB_PORT"), DbFolder.string());
  }
  /// Makes the station `computer` the one holding the branch's hours database.
  void holdHours(const std::string& computer) {
    // BRINDOKCONFIG holds CR LF separated KEY=VALUE settings. CASHID=0207 points at the
    // PRCASHUNITS row whose computer, folder and port give the hours database. With `computer` set
    // to this station, that path is this station's own pw.fdb, so the hours part runs here.
    PR->Exec(
        {"UPDATE PRSALESBRANCH SET BRINDOKCONFIG = 'MODE=1' || ASCII_CHAR(13) || "
         "ASCII_CHAR(10) || 'CASHID=0207' WHERE BRANCHID = '02'",
         "INSERT INTO PRCASHUNITS (CASHID, BRANCHID, COMPUTERNAME, DBFOLDER, FBPORT) VALUES "
         "('0207', '02', '" +
             computer + "', '" + DbFolder.string() + "', " + Env("KESTRUNE_FB_PORT") + ")"});
  }
  /// Runs the job with the branch's central store database, if any; `makeThread` replaces the
  /// job's thread.
  void run(const std::string& centralPWPath = "", const TJob::TThreadFactory& makeThread = {}) {
    // The ini must exist before StartForm reads it. CASH_ID=0203 places this station in branch 02,
    // the branch SetUp created and holdHours configures. The port and credentials are the same
    // ones the scratch databases were created with.
    WriteFile(Ini(), "TEST_MODE=Y\n" + ServerParams() + "CASH_ID=0203\nQFCLID=CLIENT1\nFB_PORT=" +
                         Env("KESTRUNE_FB_PORT") + "\nPOSPR_LOCAL_DB_FOLDER=" + DbFolder.string() +
                         "\nAGENT_DB_USER=" + Env("ISC_USER") +
                         "\nAGENT_DB_PWD=" + Env("ISC_PASSWORD") + "\n");
    StartForm();
    InstallPrToPwJob(*Form);
    // An empty factory leaves the job's own thread in place; the stopped-copy test passes one that
    // cancels mid-copy. It is set before RunJob so the run uses it.
    if (makeThread) Form->PrHoursToPwJob()->setThreadFactory(makeThread);
    // An empty path stands for a branch without a central store database, so the statistics part
    // does not run on this station.
    Form->centralPWPath = centralPWPath;
    RunJob(Form->PrHoursToPwJob());
  }
  TJob* job() const { return Form->PrHoursToPwJob(); }
  // True when the job's log holds exactly this line; LoggedPart is used elsewhere for a substring.
  bool logged(const std::string& line) const { return Logged(job(), line); }

  // Scratch folder shared by both databases and by the settings written into the ini and the
  // cash-unit row.
  fs::path DbFolder;
  std::unique_ptr<TFbTestDatabase> PR, PW;
};

/// A purged customer with two detail rows; another purged 40 days ago, one never in the store.
void purgedCustomers(TFbTestDatabase& pr, TFbTestDatabase& pw) {
  // Only C1 is expected to go. C2's purge is 40 days old and the job leaves it, and C9 has no
  // store row, so neither is counted as a deletion or an error ("1 del, 0 err.").
  pr.Exec({"INSERT INTO PRCUSTDELETED (CUSTID, PURGEDON) VALUES ('C1', " + daysAgo(1) + ")",
           "INSERT INTO PRCUSTDELETED (CUSTID, PURGEDON) VALUES ('C2', " + daysAgo(40) + ")",
           "INSERT INTO PRCUSTDELETED (CUSTID, PURGEDON) VALUES ('C9', " + daysAgo(1) + ")"});
  for (const char* id : {"C1", "C2"})
    pw.Exec({std::string("INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID) "
                         "VALUES ('") +
             id + "', 'A1', 'E', 'R')"});
  // C1's phone number and contact are detail rows that must go with the customer; one test blocks
  // the contact's delete to show the whole customer is then kept.
  pw.Exec({"INSERT INTO PWPHONENUMBER (PHONEID, TELTYPE, CUSTID) VALUES ('P1', 'H', 'C1')",
           "INSERT INTO PWCONTACT (CONTACTID, CUSTID) VALUES ('K1', 'C1')"});
}

// The central path and the hours cash both name OTHERPC, so the statistics and hours parts log
// that they do not apply. Only the customer purge touches PW, and the PR statistic S1 and card T1
// never reach it.
TEST_F(PrToPw, AStationNeitherCentralNorHoldingHoursOnlyPurgesCustomers) {
  purgedCustomers(*PR, *PW);
  holdHours("OTHERPC");
  PR->Exec(
      {"INSERT INTO PRSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, CREATIONBRANCHID) "
       "VALUES ('S1', 'E1', '02')",
       "INSERT INTO PREMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID) VALUES ('T1', " + daysAgo(3) +
           ", '02')"});
  run(storeText("OTHERPC"));
  EXPECT_TRUE(ErrorLines(job()).empty()) << AllLines(job());
  EXPECT_TRUE(
      logged("Local database is NOT the central database. This part of the job (pr->pw "
             "central) doesn't apply here."));
  // The hours message puts this station's local connection string beside the hours station's text,
  // with CR LF breaks inside the sentence.
  EXPECT_TRUE(
      logged("This station PW (" +
             GetLocalConnectionString(Env("KESTRUNE_FB_PORT"), (DbFolder / "pw.fdb").string()) +
             ") \r\nis not the station holding the hours PW (" + storeText("OTHERPC") +
             ").\r\nThe Hours part of the "
             "job does not apply to this station."));
  EXPECT_TRUE(logged("Customer C1 purged sucessfully."));
  EXPECT_EQ(StatusOf(job(), "Checking for CustDeleted to process..."), "1 del, 0 err.");
  // C1 and its phone and contact rows are gone; C2 stays because its purge is too old.
  EXPECT_EQ(PW->Rows("SELECT CUSTID FROM PWCUSTOMER"), std::vector<std::string>{"C2"});
  EXPECT_TRUE(PW->Rows("SELECT PHONEID FROM PWPHONENUMBER UNION ALL SELECT CONTACTID FROM "
                       "PWCONTACT")
                  .empty());
  EXPECT_TRUE(PW->Rows("SELECT ORDERDETAILID FROM PWSTATORDERDETAIL UNION ALL SELECT "
                       "TIMECARDID FROM PWEMPLTIMECARD2")
                  .empty());
}

// PW starts with A'1, A2 and B1 of branch 02. The delete list names A'1 for branch 02 but A2 for
// branch 03, so only A'1 is removed ("1 ... deleted"); the doubled quote makes the id contain an
// apostrophe. B1 exists and is updated to 7/0201, C1 is inserted, D1 fails, and X1 of branch 03 is
// not imported.
TEST_F(PrToPw, TheCentralStationReplacesAndImportsTheBranchStatistics) {
  const std::string stat =
      "INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, CREATIONBRANCHID, "
      "STATBYCASHID, PRORATASELLLINETOT) VALUES ";
  PW->Exec({stat + "('A''1', 'E1', '02', '0203', 1)", stat + "('A2', 'E1', '02', '0203', 1)",
            stat + "('B1', 'E1', '02', '0203', 5)"});
  const std::string prStat =
      "INSERT INTO PRSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, CREATIONBRANCHID, "
      "STATBYCASHID, PRORATASELLLINETOT, INVOICEID) VALUES ";
  // D1 has no cash, which the store's column requires: that row fails alone.
  PR->Exec({"INSERT INTO PRPOS_SPLIT_REPS_TODEL VALUES ('02', 'A''1')",
            "INSERT INTO PRPOS_SPLIT_REPS_TODEL VALUES ('03', 'A2')",
            prStat + "('B1', 'E1', '02', '0201', 7, 'I1')",
            prStat + "('C1', 'E2', '02', '0201', 3, 'I2')",
            prStat + "('D1', 'E3', '02', NULL, 4, 'I4')",
            prStat + "('X1', 'E4', '03', '0301', 9, 'I3')"});
  run(storeText(GetWorkstationName()));
  EXPECT_TRUE(
      logged("Local PW database IS the central PW database. Verifying the presence of "
             "data needing to move from PR to Central PW (stats)..."));
  EXPECT_TRUE(logged("1 pwstatorderdetail deleted successfully before importation from HO."));
  EXPECT_TRUE(
      logged("StatOrderDetail B1 not inserted because it already exists. Attempting "
             "Update..."));
  // D1 is the only failure; its message starts with the fixed heading (rfind at 0 tests a prefix)
  // and carries the failing row's parameter values, INVOICEID among them.
  ASSERT_EQ(ErrorLines(job()).size(), 1u) << AllLines(job());
  EXPECT_EQ(ErrorLines(job()).front().rfind("Could not send PRStatOrderDetail D1 into PW: \r\n", 0),
            0u);
  EXPECT_NE(ErrorLines(job()).front().find("INVOICEID(sqltype:448)=I4"), std::string::npos)
      << ErrorLines(job()).front();
  // An updated row is not counted in this part.
  EXPECT_EQ(StatusOf(job(), job()->JobName), "1 ins, 1 err.");
  EXPECT_EQ(PW->Rows("SELECT ORDERDETAILID || '/' || SALESREPEMPLID || ' ' || "
                     "CAST(PRORATASELLLINETOT AS NUMERIC(9,2)) || ' ' || STATBYCASHID FROM "
                     "PWSTATORDERDETAIL ORDER BY 1"),
            (std::vector<std::string>{"A2/E1 1.00 0203", "B1/E1 7.00 0201", "C1/E2 3.00 0201"}));
}

// A refresh meets most of the branch's rows in the central database already: each is updated,
// the first ten logged and the others counted in one line.
TEST_F(PrToPw, TheStatisticsAlreadyThereAreLoggedTenARefresh) {
  // Rows B100 to B124 exist in both databases with different cash and total. All 25 meet an
  // existing row and are updated: 10 are logged one by one and the remaining 25 - 10 = 15 are
  // summed up in one line, giving 11 matching lines.
  for (int i = 0; i < 25; ++i) {
    const std::string id = "'B" + std::to_string(100 + i) + "'";
    PW->Exec(
        {"INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, CREATIONBRANCHID, "
         "STATBYCASHID, PRORATASELLLINETOT) VALUES (" +
         id + ", 'E1', '02', '0203', 5)"});
    PR->Exec(
        {"INSERT INTO PRSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, CREATIONBRANCHID, "
         "STATBYCASHID, PRORATASELLLINETOT) VALUES (" +
         id + ", 'E1', '02', '0201', 7)"});
  }
  run(storeText(GetWorkstationName()));
  EXPECT_TRUE(ErrorLines(job()).empty()) << AllLines(job());
  std::vector<std::string> there;
  for (const std::string& line : JobLines(job()))
    if (line.find("already") != std::string::npos) there.push_back(line);
  ASSERT_EQ(there.size(), 11u) << AllLines(job());
  // Ten rows, in the order the reference database gives them.
  const std::set<std::string> first(there.begin(), there.begin() + 10);
  EXPECT_EQ(first.size(), 10u);
  for (const std::string& line : first)
    EXPECT_TRUE(line.starts_with("StatOrderDetail B1") &&
                line.ends_with(" not inserted because it already exists. Attempting Update..."))
        << line;
  EXPECT_EQ(there.back(),
            "15 more row(s) of PWStatOrderDetail were there already; the first 10 are logged.");
  // All 25 rows carry PR's values after the update, whether or not their update was logged.
  EXPECT_EQ(PW->Rows("SELECT COUNT(*) FROM PWSTATORDERDETAIL WHERE STATBYCASHID = '0201' AND "
                     "PRORATASELLLINETOT = 7"),
            std::vector<std::string>{"25"});
}

// PW holds A1/E1, which the delete list marks for replacement by PR's A1/E2, alongside new rows B1
// and B2.
TEST_F(PrToPw, AFailedStatisticsReplacementLeavesTheCentralRowsAndRunsAgain) {
  const std::string stat =
      "INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, CREATIONBRANCHID, "
      "STATBYCASHID, PRORATASELLLINETOT) VALUES ";
  PW->Exec({stat + "('A1', 'E1', '02', '0203', 1)"});
  const std::string prStat =
      "INSERT INTO PRSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, CREATIONBRANCHID, "
      "STATBYCASHID, PRORATASELLLINETOT) VALUES ";
  // The commit trigger below fires only in a transaction that inserted A1. PW still holding just
  // A1/E1 afterwards shows the delete and all three inserts are committed or refused together.
  PR->Exec({"INSERT INTO PRPOS_SPLIT_REPS_TODEL VALUES ('02', 'A1')",
            prStat + "('B1', 'E1', '02', '0201', 2)", prStat + "('B2', 'E1', '02', '0201', 3)",
            prStat + "('A1', 'E2', '02', '0201', 4)"});
  // The store database refuses the commit of a transaction that wrote the last row.
  PW->Exec({"CREATE EXCEPTION COMMIT_REFUSED 'commit refused'",
            "CREATE TRIGGER NOTE_WRITE FOR PWSTATORDERDETAIL AFTER INSERT AS DECLARE X INTEGER; "
            "BEGIN IF (NEW.ORDERDETAILID = 'A1') THEN X = RDB$SET_CONTEXT('USER_TRANSACTION', "
            "'WROTE', '1'); END",
            "CREATE TRIGGER REFUSE_WRITE ON TRANSACTION COMMIT AS BEGIN IF "
            "(RDB$GET_CONTEXT('USER_TRANSACTION', 'WROTE') = '1') THEN EXCEPTION "
            "COMMIT_REFUSED; END"});
  // The next run time is checked against the clock read just before and just after the run.
  // TDateTime counts days, so 600 / kSecsPerDay is ten minutes, with one second of slack either
  // side.
  const TDateTime ranFrom = Now();
  run(storeText(GetWorkstationName()));
  const TDateTime ranTo = Now();
  EXPECT_TRUE(LoggedPart(job(), "commit refused")) << AllLines(job());
  EXPECT_EQ(PW->Rows("SELECT ORDERDETAILID || '/' || SALESREPEMPLID FROM PWSTATORDERDETAIL"),
            std::vector<std::string>{"A1/E1"});
  // The failed run asks for another in ten minutes.
  const TDateTime next = job()->NextRunDateTime;
  const double slack = 1 / kSecsPerDay;
  EXPECT_GE(next.Value, ranFrom.Value + 600 / kSecsPerDay - slack);
  EXPECT_LE(next.Value, ranTo.Value + 600 / kSecsPerDay + slack);

  // With the commit trigger dropped, the same job runs again and completes the replacement;
  // NOTE_WRITE still sets its context variable, but nothing reads it now.
  PW->Exec({"DROP TRIGGER REFUSE_WRITE"});
  RunJob(job());
  EXPECT_TRUE(ErrorLines(job()).empty()) << AllLines(job());
  EXPECT_EQ(PW->Rows("SELECT ORDERDETAILID || '/' || SALESREPEMPLID FROM PWSTATORDERDETAIL "
                     "ORDER BY 1"),
            (std::vector<std::string>{"A1/E2", "B1/E1", "B2/E1"}));
}

// C3 has only a phone row and is purged. C1's contact delete raises, and C1 stays with its phone
// P1 too, though that delete alone would have worked: each customer is purged whole or not at all.
// Hence "1 del, 1 err.".
TEST_F(PrToPw, ACustomerThatCannotBePurgedWholeIsKeptWhole) {
  purgedCustomers(*PR, *PW);
  PR->Exec({"INSERT INTO PRCUSTDELETED (CUSTID, PURGEDON) VALUES ('C3', " + daysAgo(1) + ")"});
  PW->Exec(
      {"INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID) VALUES "
       "('C3', 'A1', 'E', 'R')",
       "INSERT INTO PWPHONENUMBER (PHONEID, TELTYPE, CUSTID) VALUES ('P3', 'H', 'C3')",
       // C1's contact cannot be deleted; its phone number could.
       "CREATE EXCEPTION KEEP_CONTACT 'contact kept'",
       "CREATE TRIGGER KEEP_CONTACT FOR PWCONTACT BEFORE DELETE AS BEGIN EXCEPTION "
       "KEEP_CONTACT; END"});
  run();
  EXPECT_EQ(StatusOf(job(), "Checking for CustDeleted to process..."), "1 del, 1 err.");
  ASSERT_EQ(ErrorLines(job()).size(), 1u) << AllLines(job());
  EXPECT_EQ(ErrorLines(job()).front().rfind("Could not purge customer C1: ", 0), 0u);
  EXPECT_EQ(PW->Rows("SELECT CUSTID FROM PWCUSTOMER ORDER BY 1"),
            (std::vector<std::string>{"C1", "C2"}));
  EXPECT_EQ(PW->Rows("SELECT PHONEID FROM PWPHONENUMBER UNION ALL SELECT CONTACTID FROM "
                     "PWCONTACT ORDER BY 1"),
            (std::vector<std::string>{"K1", "P1"}));
}

// A row the purge reaches twice (a warranty of the customer, and of a line of the customer's
// repair): deleted by the first way, it is not met again by the second.
TEST_F(PrToPw, ARowReachedTwiceIsPurgedOnce) {
  PR->Exec({"INSERT INTO PRCUSTDELETED (CUSTID, PURGEDON) VALUES ('C4', " + daysAgo(1) + ")"});
  PW->Exec(
      {"INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID) VALUES "
       "('C4', 'A1', 'E', 'R')",
       "INSERT INTO PWREPAIRHEADER (REPAIRHEADERID, CUSTID, BRANCHID, SERIALNUM) VALUES "
       "('R4', 'C4', '02', 'S4')",
       "INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, DISCOUNTTYPEID, "
       "CREATIONBRANCHID, CASHZID, REPAIRHEADERID) VALUES ('OD4', 'O4', 1, 'N', '02', "
       "'Z4', 'R4')",
       "INSERT INTO PWEXTWARR (EXTWARRID, CUSTID, WARRODID) VALUES ('W4', 'C4', 'OD4')"});
  run();
  EXPECT_TRUE(ErrorLines(job()).empty()) << AllLines(job());
  EXPECT_EQ(StatusOf(job(), "Checking for CustDeleted to process..."), "1 del, 0 err.");
  EXPECT_TRUE(PW->Rows("SELECT CUSTID FROM PWCUSTOMER UNION ALL SELECT REPAIRHEADERID FROM "
                       "PWREPAIRHEADER UNION ALL SELECT ORDERDETAILID FROM PWORDERDETAIL UNION "
                       "ALL SELECT EXTWARRID FROM PWEXTWARR")
                  .empty());
}

TEST_F(PrToPw, StatisticsOfDifferentStructureStopTheJob) {
  purgedCustomers(*PR, *PW);
  // Dropping SHIFTID from PR's statistics table makes the two table structures differ.
  PR->Exec({"ALTER TABLE PRSTATORDERDETAIL DROP SHIFTID"});
  run(storeText(GetWorkstationName()));
  ASSERT_EQ(ErrorLines(job()).size(), 1u) << AllLines(job());
  const std::string error = ErrorLines(job()).front();
  const std::string head =
      "General error in job \"PR to PW (hrs, stats) Job\" : PR and PW structure for "
      "StatOrderDetail don't match: \r\nPR: ";
  // The general error names the job and then lists PR's columns and PW's columns, split at
  // "\r\nPW: ". SHIFTID must appear only in the PW half.
  ASSERT_EQ(error.rfind(head, 0), 0u) << error;
  const auto pw = error.find("\r\nPW: ");
  ASSERT_NE(pw, std::string::npos);
  EXPECT_EQ(error.substr(head.size(), pw - head.size()).find("SHIFTID"), std::string::npos);
  EXPECT_NE(error.find("SHIFTID", pw), std::string::npos);
  // The later parts do not run.
  EXPECT_EQ(PW->Rows("SELECT CUSTID FROM PWCUSTOMER ORDER BY 1"),
            (std::vector<std::string>{"C1", "C2"}));
}

// Only the hours part runs here, since no central path is given. The pivot is yesterday, so T3,
// dated tomorrow, is not copied.
TEST_F(PrToPw, TheHoursStationTakesTheUnchangedCardsOfTheWindowAndPurgesOldHours) {
  holdHours(GetWorkstationName());
  // T1 brings a detail and a task row, T4 brings a detail replacing PW's T4/9, and T2 is skipped
  // because PW's copy waits for upload. The status "5 ins" matches the five rows PW gains from PR:
  // cards T1 and T4, details T1/1 and T4/1, and task T1/1.
  const std::string card =
      "INSERT INTO PREMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID, TOTHRS) VALUES ";
  PR->Exec(
      {card + "('T1', " + daysAgo(10) + ", '02', 8)", card + "('T2', " + daysAgo(10) + ", '02', 8)",
       card + "('T3', " + daysAgo(-1) + ", '02', 8)", card + "('T4', " + daysAgo(5) + ", '02', 6)",
       "INSERT INTO PRTIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME) VALUES ('T1', '1', "
       "CURRENT_TIMESTAMP)",
       "INSERT INTO PRTIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME) VALUES ('T4', '1', "
       "CURRENT_TIMESTAMP)",
       "INSERT INTO PRTIMECARDTASKSCHEDULE (TIMECARDID, SEQKEY, EMPLYTASKS) VALUES ('T1', "
       "'1', 'A')"});
  const std::string pwCard =
      "INSERT INTO PWEMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID, TOTHRS, OPTYPE) VALUES ";
  // T2 waits for its upload; T4 is unchanged; H1 to H4 lie outside the window, around the
  // purge limits of this branch (730 days) and the others (90 days).
  PW->Exec({pwCard + "('T2', " + daysAgo(10) + ", '02', 5, 'U')",
            pwCard + "('T4', " + daysAgo(5) + ", '02', 1, null)",
            pwCard + "('H1', " + daysAgo(731) + ", '02', 1, null)",
            pwCard + "('H2', " + daysAgo(729) + ", '02', 1, 'U')",
            pwCard + "('H3', " + daysAgo(91) + ", '05', 1, null)",
            pwCard + "('H4', " + daysAgo(89) + ", '05', 1, null)",
            "INSERT INTO PWTIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME) VALUES ('T4', '9', "
            "CURRENT_TIMESTAMP)",
            "INSERT INTO PWTIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME) VALUES ('H1', '1', "
            "CURRENT_TIMESTAMP)",
            "INSERT INTO PWTIMECARDTASKSCHEDULE (TIMECARDID, SEQKEY, EMPLYTASKS) VALUES ('H3', "
            "'1', 'A')"});
  run();
  EXPECT_TRUE(ErrorLines(job()).empty()) << AllLines(job());
  EXPECT_TRUE(
      logged("Max Pivot Date is " + FormatDateTime("yyyy-mm-dd hh:nn:ss", Date() - 1) + "."));
  EXPECT_TRUE(
      logged("Time card T2 not inserted because it already exists (probably a optype set)"));
  // This store's branch keeps 730 days of hours, so H1 at 731 days goes with its detail and H2 at
  // 729 stays. Branch 05 keeps 90 days, so H3 at 91 goes with its task row and H4 at 89 stays.
  EXPECT_TRUE(logged("Purging old hours data from THIS store (before " +
                     FormatDateTime("mmm dd, yyyy", Date() - 730) + "):"));
  EXPECT_EQ(StatusOf(job(), job()->JobName), "5 ins, 0 err.");
  EXPECT_EQ(
      PW->Rows("SELECT TRIM(TIMECARDID) || ' ' || CAST(TOTHRS AS NUMERIC(9,2)) || ' ' || "
               "COALESCE(OPTYPE, '-') FROM PWEMPLTIMECARD2 ORDER BY 1"),
      (std::vector<std::string>{"H2 1.00 U", "H4 1.00 -", "T1 8.00 -", "T2 5.00 U", "T4 6.00 -"}));
  EXPECT_EQ(PW->Rows("SELECT TRIM(TIMECARDID) || '/' || TRIM(SEQKEY) FROM PWTIMECARDDETAILS2 "
                     "ORDER BY 1"),
            (std::vector<std::string>{"T1/1", "T4/1"}));
  EXPECT_EQ(PW->Rows("SELECT TRIM(TIMECARDID) || '/' || TRIM(SEQKEY) FROM "
                     "PWTIMECARDTASKSCHEDULE ORDER BY 1"),
            (std::vector<std::string>{"T1/1"}));
}

// Every card here is past its purge limit. What decides is the OPTYPE of the card or of any of its
// rows, where NULL and the empty string both count as unmarked.
TEST_F(PrToPw, APurgeKeepsEveryRowMarkedForUpload) {
  holdHours(GetWorkstationName());
  // All past the purge limits: other stores' cards after 90 days, this store's after 730.
  const std::string card =
      "INSERT INTO PWEMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID, TOTHRS, OPTYPE) VALUES ";
  const std::string detail =
      "INSERT INTO PWTIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME, OPTYPE) VALUES ";
  const std::string task =
      "INSERT INTO PWTIMECARDTASKSCHEDULE (TIMECARDID, SEQKEY, EMPLYTASKS, OPTYPE) VALUES ";
  // K1's card is marked. K2's card is unmarked but detail K2/1 is marked, so K2/1 and the card
  // stay while K2/2 goes. K3's card is empty-marked but its task carries 'I'. G1 and all its rows
  // are unmarked, so everything of G1 is purged.
  PW->Exec({card + "('K1', " + daysAgo(91) + ", '05', 1, 'U')",
            card + "('K2', " + daysAgo(731) + ", '02', 1, NULL)",
            detail + "('K2', '1', CURRENT_TIMESTAMP, 'U')",
            detail + "('K2', '2', CURRENT_TIMESTAMP, NULL)",
            card + "('K3', " + daysAgo(91) + ", '05', 1, '')", task + "('K3', '1', 'A', 'I')",
            card + "('G1', " + daysAgo(91) + ", '05', 1, NULL)",
            detail + "('G1', '1', CURRENT_TIMESTAMP, '')", task + "('G1', '1', 'A', NULL)"});
  run();
  EXPECT_TRUE(ErrorLines(job()).empty()) << AllLines(job());
  // A marked card stays, and so does an unmarked one whose rows are not all gone.
  EXPECT_EQ(PW->Rows("SELECT TRIM(TIMECARDID) FROM PWEMPLTIMECARD2 ORDER BY 1"),
            (std::vector<std::string>{"K1", "K2", "K3"}));
  EXPECT_EQ(PW->Rows("SELECT TRIM(TIMECARDID) || '/' || TRIM(SEQKEY) FROM PWTIMECARDDETAILS2 "
                     "UNION ALL SELECT 'task ' || TRIM(TIMECARDID) || '/' || TRIM(SEQKEY) FROM "
                     "PWTIMECARDTASKSCHEDULE ORDER BY 1"),
            (std::vector<std::string>{"K2/1", "task K3/1"}));
}

// An operator's cancel or the station's shutdown while the cards are copied: the window keeps the
// cards it had, details included, and another run is asked for.
TEST_F(PrToPw, AStoppedHoursCopyKeepsEveryCardAndRunsAgain) {
  // Asked to stop once the first card of the copy is in.
  class TStopsAfterACard final : public TPrHoursToPwJobThread {
   public:
    // Notes when the card copy starts, so the cancel below waits for the first status update after
    // that log line rather than firing in an earlier part.
    TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) override {
      if (msg == "Copying EmplTimeCard2 records...") FCopying = true;
      return TPrHoursToPwJobThread::Log(msg, parentNode, logType);
    }
    void UpdateLogNodeStatus(TLogNode node, const std::string& msg, const std::string& status,
                             int pct) override {
      // The cancel is requested before the base class records the status.
      if (FCopying) RequestCancel();
      TPrHoursToPwJobThread::UpdateLogNodeStatus(node, msg, status, pct);
    }

   private:
    bool FCopying = false;
  };
  holdHours(GetWorkstationName());
  // Cards T1 and T2 of the window with one detail each, in the reference database and, with
  // other values, in the hours database.
  const auto addCards = [](TFbTestDatabase& db, const std::string& prefix, int hours,
                           const std::string& seqKey) {
    // Each card gets one detail, so the check below sees both the card and its detail rows and can
    // tell PR's version (8 hours, seqkey 1) from PW's (1 hour, seqkey 9).
    for (const std::string id : {"T1", "T2"})
      db.Exec({"INSERT INTO " + prefix +
                   "EMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID, TOTHRS) VALUES ('" + id +
                   "', " + daysAgo(10) + ", '02', " + std::to_string(hours) + ")",
               "INSERT INTO " + prefix +
                   "TIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME) VALUES ('" + id + "', '" +
                   seqKey + "', CURRENT_TIMESTAMP)"});
  };
  addCards(*PR, "PR", 8, "1");
  addCards(*PW, "PW", 1, "9");
  const auto cards = [&] {
    return PW->Rows(
        "SELECT TRIM(TIMECARDID) || ' ' || CAST(TOTHRS AS NUMERIC(9,2)) FROM PWEMPLTIMECARD2 "
        "UNION ALL SELECT TRIM(TIMECARDID) || '/' || TRIM(SEQKEY) FROM PWTIMECARDDETAILS2 ORDER "
        "BY 1");
  };
  const TDateTime ranFrom = Now();
  // No central path, so only the hours part runs; the factory hands the job the stopping thread.
  run("", [] { return std::make_shared<TStopsAfterACard>(); });
  const TDateTime ranTo = Now();
  EXPECT_TRUE(LoggedPart(job(), "Stopped before the hours were copied; nothing changed."))
      << AllLines(job());
  EXPECT_TRUE(logged("Rollback (PW) completed.")) << AllLines(job());
  // PW still shows its own cards and details, so the part of the copy already done was rolled
  // back.
  EXPECT_EQ(cards(), (std::vector<std::string>{"T1 1.00", "T1/9", "T2 1.00", "T2/9"}));
  const TDateTime next = job()->NextRunDateTime;
  const double slack = 1 / kSecsPerDay;
  EXPECT_GE(next.Value, ranFrom.Value + 600 / kSecsPerDay - slack);
  EXPECT_LE(next.Value, ranTo.Value + 600 / kSecsPerDay + slack);

  // The second run, with the job installed again, runs to completion and leaves PR's cards and
  // details in place of PW's.
  InstallPrToPwJob(*Form);
  RunJob(job());
  EXPECT_TRUE(ErrorLines(job()).empty()) << AllLines(job());
  EXPECT_EQ(cards(), (std::vector<std::string>{"T1 8.00", "T1/1", "T2 8.00", "T2/1"}));
}

// A row of the reference database that the station's database refuses on its own is logged and
// the copy goes on; the row it was to replace is kept as it was, columns the reference database
// lacks included, and a row the clean-up kept stays as it is.
TEST_F(PrToPw, ARowThatCannotBeCopiedKeepsTheRowItWasToReplace) {
  // PW's A1 carries SENDTOCENTRAL, a column PR's row lacks. Both A1 and A2 are on the delete list,
  // so the clean-up removes them before the import.
  holdHours(GetWorkstationName());
  // This station is the central one and holds the hours: both parts run.
  PR->Exec({"INSERT INTO PRPOS_SPLIT_REPS_TODEL VALUES ('02', 'A1')",
            "INSERT INTO PRPOS_SPLIT_REPS_TODEL VALUES ('02', 'A2')",
            // A1 has no cash, which the store's column requires.
            "INSERT INTO PRSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, CREATIONBRANCHID, "
            "STATBYCASHID, PRORATASELLLINETOT) VALUES ('A1', 'E1', '02', NULL, 6)",
            "INSERT INTO PRSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, CREATIONBRANCHID, "
            "STATBYCASHID, PRORATASELLLINETOT) VALUES ('A2', 'E1', '02', '0201', 7)"});
  PW->Exec(
      {"INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, CREATIONBRANCHID, "
       "STATBYCASHID, PRORATASELLLINETOT, SENDTOCENTRAL) VALUES ('A1', 'E1', '02', '0203', "
       "1, 'E')",
       "INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, CREATIONBRANCHID, "
       "STATBYCASHID, PRORATASELLLINETOT) VALUES ('A2', 'E1', '02', '0203', 1)"});
  // The cards of T1 and T3 (30 hours) and T2's detail (task BAD) cannot go in the hours
  // database. T1 and T2 are unchanged there; T3 waits for its upload.
  PW->Exec(
      {"ALTER TABLE PWEMPLTIMECARD2 ADD CONSTRAINT DAY_HOURS CHECK (TOTHRS <= 24)",
       "ALTER TABLE PWTIMECARDDETAILS2 ADD CONSTRAINT KNOWN_TASK CHECK (EMPLYTASKS <> 'BAD')"});
  // T1 and T3 carry 30 hours, which breaks DAY_HOURS; T2's detail carries task BAD, which breaks
  // KNOWN_TASK. Each failure stays with its own row: the other rows of the same card still go in.
  for (const std::string id : {"T1", "T2", "T3"})
    PR->Exec({"INSERT INTO PREMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID, TOTHRS) VALUES ('" +
                  id + "', " + daysAgo(10) + ", '02', " + (id == "T2" ? "8" : "30") + ")",
              "INSERT INTO PRTIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME, EMPLYTASKS) VALUES "
              "('" +
                  id + "', '1', CURRENT_TIMESTAMP, '" + (id == "T2" ? "BAD" : "REF") + "')"});
  // T1 and T2 get an empty OPTYPE, which reads back as one blank in the check below ("[ ]"); T3
  // gets 'U'. All three are marked reviewed, so a replaced card shows '-' there.
  for (const std::string id : {"T1", "T2", "T3"})
    PW->Exec(
        {"INSERT INTO PWEMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID, TOTHRS, HOREVIEW, "
         "OPTYPE) VALUES ('" +
         id + "', " + daysAgo(10) + ", '02', 1, 'Y', '" + (id == "T3" ? "U" : "") + "')"});
  PW->Exec(
      {"INSERT INTO PWTIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME, EMPLYTASKS, REVIEW_BY) "
       "VALUES ('T2', '1', CURRENT_TIMESTAMP, 'OLD', 'BOSS')"});
  run(storeText(GetWorkstationName()));
  std::vector<std::string> errors;
  for (const std::string& line : ErrorLines(job()))
    errors.push_back(line.substr(0, line.find('\r')));
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors,
            (std::vector<std::string>{"Could not send EmplTimeCard2 T1 into remote PW: ",
                                      "Could not send EmplTimeCard2 T3 into remote PW: ",
                                      "Could not send PRStatOrderDetail A1 into PW: ",
                                      "Could not send TimeCardDetails2 T2 into remote PW: "}))
      << AllLines(job());
  // A1 is back exactly as it was, SENDTOCENTRAL included, while A2 carries PR's values.
  EXPECT_EQ(PW->Rows("SELECT ORDERDETAILID || '/' || SALESREPEMPLID || ' ' || "
                     "CAST(PRORATASELLLINETOT AS NUMERIC(9,2)) || ' ' || STATBYCASHID || ' ' || "
                     "COALESCE(SENDTOCENTRAL, '-') FROM PWSTATORDERDETAIL ORDER BY 1"),
            (std::vector<std::string>{"A1/E1 1.00 0203 E", "A2/E1 7.00 0201 -"}));
  // T2 is the one card replaced; T1 and T3 keep their old values because their inserts failed. T3,
  // though marked for upload, still logs an error because the check constraint refuses it.
  EXPECT_EQ(PW->Rows("SELECT TRIM(TIMECARDID) || ' ' || CAST(TOTHRS AS NUMERIC(9,2)) || ' ' || "
                     "COALESCE(HOREVIEW, '-') || ' ' || COALESCE('[' || OPTYPE || ']', '-') FROM "
                     "PWEMPLTIMECARD2 ORDER BY 1"),
            (std::vector<std::string>{"T1 1.00 Y [ ]", "T2 8.00 - -", "T3 1.00 Y [U]"}));
  // T1's and T3's details come from PR though their cards failed. T2's refused detail leaves the
  // old OLD/BOSS row in place.
  EXPECT_EQ(PW->Rows("SELECT TRIM(TIMECARDID) || '/' || TRIM(SEQKEY) || ' ' || EMPLYTASKS || ' ' "
                     "|| COALESCE(REVIEW_BY, '-') FROM PWTIMECARDDETAILS2 ORDER BY 1"),
            (std::vector<std::string>{"T1/1 REF -", "T2/1 OLD BOSS", "T3/1 REF -"}));
}

// A card refused by another unique key of the hours database (one card an employee a day) is no
// card already there: it is logged as a failure and the card the clean-up deleted comes back.
TEST_F(PrToPw, ACardRefusedByAnotherUniqueKeyKeepsTheCardItWasToReplace) {
  holdHours(GetWorkstationName());
  // PW's T9 already holds E2's card for that day, so PR's T1 for E2 on the same date breaks
  // ONECARDADAY, not the primary key.
  PW->Exec({"ALTER TABLE PWEMPLTIMECARD2 ADD CONSTRAINT ONECARDADAY UNIQUE (EMPLYID, SCHEDDATE)",
            "INSERT INTO PWEMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID, TOTHRS, EMPLYID) "
            "VALUES ('T1', " +
                daysAgo(10) + ", '02', 1, 'E1')",
            "INSERT INTO PWEMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID, TOTHRS, EMPLYID, "
            "OPTYPE) VALUES ('T9', " +
                daysAgo(10) + ", '02', 2, 'E2', 'U')"});
  PR->Exec(
      {"INSERT INTO PREMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID, TOTHRS, EMPLYID) "
       "VALUES ('T1', " +
       daysAgo(10) + ", '02', 8, 'E2')"});
  run();
  std::vector<std::string> errors;
  for (const std::string& line : ErrorLines(job()))
    errors.push_back(line.substr(0, line.find('\r')));
  EXPECT_EQ(errors, std::vector<std::string>{"Could not send EmplTimeCard2 T1 into remote PW: "})
      << AllLines(job());
  EXPECT_FALSE(LoggedPart(job(), "not inserted because it already exists"));
  // The clean-up had removed PW's own T1 (E1, 1 hour) to make room; with the insert refused, that
  // card is back, and the marked T9 is untouched.
  EXPECT_EQ(PW->Rows("SELECT TRIM(TIMECARDID) || ' ' || CAST(TOTHRS AS NUMERIC(9,2)) || ' ' || "
                     "EMPLYID || ' ' || COALESCE(OPTYPE, '-') FROM PWEMPLTIMECARD2 ORDER BY 1"),
            (std::vector<std::string>{"T1 1.00 E1 -", "T9 2.00 E2 U"}));
}

// A detail or task-schedule row the station changed goes to the head office without its card:
// until it has, the reference database's copy does not replace it.
TEST_F(PrToPw, TheHoursPartKeepsDetailRowsMarkedForUpload) {
  // The card itself is unmarked and the same in both databases; only detail 1 and task 1 are
  // marked 'U' in PW.
  holdHours(GetWorkstationName());
  PR->Exec({"INSERT INTO PREMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID, TOTHRS) VALUES ('T4', " +
                daysAgo(5) + ", '02', 6)",
            "INSERT INTO PRTIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME, EMPLYTASKS) VALUES "
            "('T4', '1', CURRENT_TIMESTAMP, 'REF')",
            "INSERT INTO PRTIMECARDTASKSCHEDULE (TIMECARDID, SEQKEY, EMPLYTASKS) VALUES ('T4', "
            "'1', 'REF')"});
  PW->Exec({"INSERT INTO PWEMPLTIMECARD2 (TIMECARDID, SCHEDDATE, BRANCHID, TOTHRS) VALUES ('T4', " +
                daysAgo(5) + ", '02', 6)",
            "INSERT INTO PWTIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME, EMPLYTASKS, OPTYPE) "
            "VALUES ('T4', '1', CURRENT_TIMESTAMP, 'OWN', 'U')",
            "INSERT INTO PWTIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME, EMPLYTASKS) VALUES "
            "('T4', '2', CURRENT_TIMESTAMP, 'OLD')",
            "INSERT INTO PWTIMECARDTASKSCHEDULE (TIMECARDID, SEQKEY, EMPLYTASKS, OPTYPE) VALUES "
            "('T4', '1', 'OWN', 'U')"});
  run();
  EXPECT_TRUE(ErrorLines(job()).empty()) << AllLines(job());
  // Detail 1 keeps the station's OWN value rather than PR's REF, with no error logged, while the
  // unmarked detail 2 that PR lacks is gone.
  EXPECT_EQ(PW->Rows("SELECT TRIM(SEQKEY) || ' ' || EMPLYTASKS || ' ' || COALESCE(OPTYPE, '-') "
                     "FROM PWTIMECARDDETAILS2 ORDER BY 1"),
            std::vector<std::string>{"1 OWN U"});
  EXPECT_EQ(PW->Rows("SELECT TRIM(SEQKEY) || ' ' || EMPLYTASKS || ' ' || COALESCE(OPTYPE, '-') "
                     "FROM PWTIMECARDTASKSCHEDULE ORDER BY 1"),
            std::vector<std::string>{"1 OWN U"});
}

class HoursDatabasePath : public TStoreDatabasesTest {};

// The cash id's first two characters pick the branch. The branch's CASHID setting is looked up in
// PRCASHUNITS, giving "computer/port:folder/pw.fdb", with the port part dropped when FBPORT is
// null.
TEST_F(HoursDatabasePath, ComesFromTheBranchTimeClockSettings) {
  pr().Exec(
      {"INSERT INTO PRSALESBRANCH (BRANCHID, PRICEZONEID, CURRENCYID) VALUES ('02', 'Z', "
       "'CAD')",
       "INSERT INTO PRCASHUNITS (CASHID, BRANCHID, COMPUTERNAME, DBFOLDER, FBPORT) VALUES "
       "('0207', '02', 'POS7', '/db', 3051)",
       "INSERT INTO PRCASHUNITS (CASHID, BRANCHID, COMPUTERNAME, DBFOLDER) VALUES ('0208', "
       "'02', 'POS8', '/db/')",
       "INSERT INTO PRCASHUNITS (CASHID, BRANCHID, COMPUTERNAME, DBFOLDER) VALUES ('0209', "
       "'02', '', '/db')"});
  struct TCase {
    std::string settings, expected;
  };
  // POS8's folder ends in a slash, yet there is one slash before pw.fdb, and its
  // SERVER_DB_FOLDER_PATH is ignored because the cash row exists. Cash 0209 has an empty computer
  // name and gives no path. "207" matches no row, so the folder setting is used.
  const TCase cases[] = {
      {"CASHID=0207", "POS7/3051:/db/pw.fdb"},
      {"MODE=1\nCASHID=0208\nSERVER_DB_FOLDER_PATH=/srv", "POS8:/db/pw.fdb"},
      // A cash without its row: the folder, else no hours station.
      {"CASHID=0205\nSERVER_DB_FOLDER_PATH=/srv", "/srv/pw.fdb"},
      {"CASHID=0205", ""},
      {"CASHID=0209", ""},
      {"CASHID=207\nSERVER_DB_FOLDER_PATH=/srv/", "/srv/pw.fdb"},
      {"", ""},
  };
  for (const TCase& c : cases) {
    std::string text = c.settings;
    // Each newline becomes SQL that concatenates CR LF, the separator holdHours also stores; the
    // inserted text has no '\n', so the search goes on from the same position.
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos;)
      text.replace(at, 1, "' || ASCII_CHAR(13) || ASCII_CHAR(10) || '");
    pr().Exec({"UPDATE PRSALESBRANCH SET BRINDOKCONFIG = '" + text + "'"});
    // Each lookup runs in a hot BO_PR transaction started after the settings are written and
    // committed before the next case writes new ones.
    StartHotTransaction("BO_PR", true);
    EXPECT_EQ(GetHoursDatabasePath("0203"), c.expected) << c.settings;
    CommitHotTransaction("BO_PR", true);
  }
  StartHotTransaction("BO_PR", true);
  // Branch 05 has no PRSALESBRANCH row, so its cash gives no path rather than an error.
  EXPECT_EQ(GetHoursDatabasePath("0503"), "");
  try {
    // A one-character cash id cannot name a two-character branch, and the lookup throws instead of
    // returning an empty path.
    GetHoursDatabasePath("5");
    ADD_FAILURE() << "a one-character cash id is refused";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid BranchId: 5");
  }
  CommitHotTransaction("BO_PR", true);
}

}  // namespace
}  // namespace kestrune::test
