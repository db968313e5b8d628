// The statistics rebuild job in a headless agent on throw-away pw.fdb and pr.fdb: the station's
// rows rebuilt from its invoiced order lines, their products resolved.
#include "exchange/stats_jobs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "common/format_settings.hpp"
#include "common/system_utils.hpp"
#include "db/local_database.hpp"
#include "support/create_table.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/table_decl.hpp"
#include "unit/agent/agent_station.hpp"
#include "unit/agent/short_key.hpp"
#include "upload_station.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

// Builds a quoted SQL date literal for `days` before today, ready to splice into a VALUES list;
// for example, 730 gives the date two years back, matching the MinOdShipDate line the first test
// expects.
std::string daysAgo(int days) { return "'" + FormatIsoDate(Date() - days) + "'"; }

/// A text literal of the fixture's statements.
std::string quoted(std::string text) {
  // Doubles each single quote. `at += 2` steps past both the found quote and the one just
  // inserted, so the loop never finds its own insertion. For example, "SK'4" finds a quote at 2,
  // becomes "SK''4", resumes at 4, finds nothing, and returns "'SK''4'".
  for (size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 2)
    text.insert(at, "'");
  return "'" + text + "'";
}

// Each test gets its own scratch pr.fdb and pw.fdb. The agent is started only when a test calls
// startAgent or run, after the test has seeded its rows.
class RebuildStats : public TAgentStation {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    // A fatal assertion here ends SetUp, so the test body is skipped when the database environment
    // was not sourced.
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    RegisterTableClasses();
    DbFolder = NewScratchFolder("stats");
    PR = std::make_unique<TFbTestDatabase>("pr", DbFolder.string());
    PW = std::make_unique<TFbTestDatabase>("pw", DbFolder.string());
    // The reference seed below gives SKU S1 product P1, class C1 and merchandise department 7.
    // These become the "P1 7" columns of resolved rows. S9 is left unknown, so a line on it stays
    // unresolved.
    PR->Exec(ReferenceDatabaseStatements());
    PW->Exec(ScriptStatements("pw.sql"));
    PR->Exec(
        {"INSERT INTO PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
         "SALESBOCORP) VALUES ('S1', 'P1', 0, 0, 0, 0)",
         "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PSUBCLASSID, PCLASSID, DEPT) VALUES "
         "('P1', 'P1', 'SC', 'C1', 'D')",
         "INSERT INTO PRPCLASS (PCLASSID, MERCHDEPTID, TAXCLASSID) VALUES ('C1', 7, 'T')"});
  }
  void TearDown() override {
    // The agent is stopped before either database is released and the scratch folder removed.
    TAgentStation::TearDown();
    PR.reset();
    PW.reset();
    fs::remove_all(DbFolder);
  }

  /// An invoiced order line of the branch "02" shipped `days` ago (qty 2, price 10, scan 12), its
  /// invoice id as long as the column allows.
  void line(const std::string& id, const std::string& rep, const std::string& sku, int days) {
    // Every line has qty 2 and sell price 10, so a rebuilt row with a single rep totals 20.00. A
    // 60/40 split gives 12.00 and 8.00. Ids and reps go through quoted so a quote in them stays
    // valid SQL.
    PW->Exec(
        {"INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, DISCOUNTTYPEID, "
         "CREATIONBRANCHID, CASHZID, INVOICEID, SHIPDATE, SALESREPEMPLID, SKUID, SELLPRICE, "
         "PKPRICE1) VALUES (" +
         quoted(id) + ", 'O1', 2, 'D', '02', 'Z1', 'I000000001', " + daysAgo(days) + ", " +
         quoted(rep) + ", " + quoted(sku) + ", 10, 12)"});
  }
  /// A statistics row of this station in the rebuild's window, for the line `id` and `rep`
  /// shipped two days ago, with its total and flag (SENDTOCENTRAL; none when empty).
  static std::string statRow(const std::string& id, const std::string& rep, int total,
                             const std::string& flag) {
    // Rows are fixed to cash 0203, branch 02, SKU S1 and a ship date two days back. An empty flag
    // writes NULL, which stats() shows as '-'.
    return "INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, STATBYCASHID, "
           "PRORATASELLLINETOT, INVOICEID, CREATIONBRANCHID, SKUID, SHIPDATE, SENDTOCENTRAL) "
           "VALUES ('" +
           id + "', '" + rep + "', '0203', " + std::to_string(total) + ", 'I1', '02', 'S1', " +
           daysAgo(2) + ", " + (flag.empty() ? "NULL" : "'" + flag + "'") + ")";
  }
  void readShortKey(const std::string& shortKey) {
    // Stores the station's short key in pr.fdb. An empty key is used to exercise the unknown-key
    // path.
    SetStationShortKey(*PR, (DbFolder / "pr.fdb").string(), shortKey);
  }
  void startAgent() {
    // CASH_ID=0203 is the station whose rows the rebuild owns and the STATBYCASHID the expected
    // rows show. The database credentials and port come from the sourced environment.
    WriteFile(Ini(), "TEST_MODE=Y\n" + ServerParams() + "CASH_ID=0203\nQFCLID=CLIENT1\nFB_PORT=" +
                         Env("KESTRUNE_FB_PORT") + "\nPOSPR_LOCAL_DB_FOLDER=" + DbFolder.string() +
                         "\nAGENT_DB_USER=" + Env("ISC_USER") +
                         "\nAGENT_DB_PWD=" + Env("ISC_PASSWORD") + "\n");
    StartForm();
    // The stats jobs are installed on the form only after it has started.
    InstallStatsJobs(*Form);
  }
  void run() {
    startAgent();
    // Starts the agent first, so every row seeded before run() is visible to the job.
    RunJob(Form->RebuildRecentStatsJob());
  }
  bool logged(const std::string& line) const { return Logged(Form->RebuildRecentStatsJob(), line); }
  // Each row becomes "id/rep total product dept cash flag", with '-' for nulls, sorted as text.
  // The apostrophe sorts before digits, so "SK'4" comes before "SK0".
  std::vector<std::string> stats() const {
    return PW->Rows(
        "select orderdetailid || '/' || salesrepemplid || ' ' || cast(proratasellLinetot as "
        "numeric(9,2)) || ' ' || coalesce(productid, '-') || ' ' || coalesce(cast(merchdeptid as "
        "varchar(9)), '-') "
        "|| ' ' || statbycashid || ' ' || coalesce(sendtocentral, '-') from pwstatorderdetail "
        "order by 1");
  }

  fs::path DbFolder;
  std::unique_ptr<TFbTestDatabase> PR, PW;
};

// Covers several cases in one run. SK1's two split reps replace its own rep E0. SK2's unknown SKU
// leaves product and department empty and replaces the stale 55. SK3, 730 days back, only sets the
// minimum ship date. SK5's protected row keeps 99 and its unset flag. Of the rows whose lines are
// gone, the flagged SK0 stays and the unflagged SKX goes.
TEST_F(RebuildStats, RowsPerRepAreRebuiltInTheWindowAndProtectedRowsKept) {
  readShortKey("SK");
  line("SK1", "E0", "S1", 3);
  PW->Exec(
      {"INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE) VALUES ('SK1', "
       "'E1', 60)",
       "INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE) VALUES ('SK1', "
       "'E2', 40)"});
  line("SK2", "E3", "S9", 5);
  line("SK3", "E3", "S1", 730);
  line("SK'4", "E'4", "S1", 1);
  line("SK5", "E5", "S1", 2);
  // Kept through the rebuild, and not inserted again; a stale unprotected row is replaced.
  PW->Exec(
      {"INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, STATBYCASHID, "
       "PRORATASELLLINETOT, PROTECTEDFROMPOSREBUILDS, INVOICEID, CREATIONBRANCHID, SKUID, "
       "SHIPDATE) VALUES ('SK5', 'E5', '0203', 99, 'Y', 'I1', '02', 'S1', " +
           daysAgo(2) + ")",
       "INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, STATBYCASHID, "
       "PRORATASELLLINETOT, INVOICEID, CREATIONBRANCHID, SHIPDATE) VALUES ('SK2', 'E3', "
       "'0203', 55, 'I1', '02', " +
           daysAgo(5) + ")"});
  // Rows of lines the store no longer holds: one still to be sent stays, a sent one goes.
  PW->Exec({statRow("SK0", "E0", 66, "Y"), statRow("SKX", "E0", 77, "")});
  run();
  // The streamed message is built only when the assertion fails, so front() is only reached when
  // the list is not empty.
  EXPECT_TRUE(ErrorLines(Form->RebuildRecentStatsJob()).empty())
      << ErrorLines(Form->RebuildRecentStatsJob()).front();
  EXPECT_EQ(stats(),
            (std::vector<std::string>{"SK'4/E'4 20.00 P1 7 0203 Y", "SK0/E0 66.00 P1 7 0203 Y",
                                      "SK1/E1 12.00 P1 7 0203 Y", "SK1/E2 8.00 P1 7 0203 Y",
                                      "SK2/E3 20.00 - - 0203 Y", "SK5/E5 99.00 P1 7 0203 -"}));
  // The four new rows are SK'4, SK1/E1, SK1/E2 and SK2/E3. The kept SK0 and the protected SK5 are
  // not counted.
  EXPECT_TRUE(logged("4 records successfully flagged."));
  EXPECT_TRUE(logged("SKU S9 not found for sale line (orderdetail) SK2."));
  EXPECT_TRUE(logged("MinOdShipDate: " + FormatIsoDate(Date() - 730)));
}

// SK1's flagged row with 55 is rebuilt to 20 and keeps 'Y'. SK2's single 100% split gives E2 the
// whole 20.
TEST_F(RebuildStats, ALineThatCannotBeRebuiltKeepsItsRowsAndTheOthersAreRebuilt) {
  readShortKey("SK");
  line("SK1", "E1", "S1", 3);
  line("SK2", "E2", "S1", 4);
  PW->Exec(
      {"INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE) VALUES ('SK2', "
       "'E2', 100)"});
  // SK1's row still waits to go to the central database.
  PW->Exec(
      {"INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, STATBYCASHID, "
       "PRORATASELLLINETOT, INVOICEID, CREATIONBRANCHID, SHIPDATE, SENDTOCENTRAL) VALUES ('SK1', "
       "'E1', '0203', 55, 'I1', '02', " +
       daysAgo(3) + ", 'Y')"});
  struct TCase {
    const char* name;
    // Holds the SQL that inserts the bad line, its split reps and its existing statistics row.
    std::vector<std::string> badLine;  // a line that cannot be rebuilt, and its rows
    const char* error;                 // how its error line begins
    std::vector<std::string> kept;     // its rows after the rebuild
  };
  const std::string order =
      "INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, DISCOUNTTYPEID, CREATIONBRANCHID, "
      "CASHZID, INVOICEID, SHIPDATE, SALESREPEMPLID, SKUID, SELLPRICE, PKPRICE1) VALUES ";
  const std::string split =
      "INSERT INTO PWODSPLITREP (ORDERDETAILID, EMPLOYEEID, PERCENTAGE) VALUES ";
  // Each case adds one line that cannot be rebuilt, for a missing rep, a missing price or a
  // missing split share. Its old row must come through unchanged while SK1 and SK2 are still
  // rebuilt.
  const TCase cases[] = {
      {"no sales rep",
       {order + "('SK8', 'O1', 2, 'D', '02', 'Z1', 'I1', " + daysAgo(2) + ", NULL, 'S1', 10, 12)",
        statRow("SK8", "E8", 55, "")},
       "Could not rebuild the statistics of order line SK8 (): ",
       {"SK8/E8 55.00 P1 7 0203 -"}},
      {"no sell price",
       {order + "('SK9', 'O1', 2, 'D', '02', 'Z1', 'I1', " + daysAgo(2) + ", 'E9', 'S1', NULL, 12)",
        statRow("SK9", "E9", 44, "Y")},
       "Could not rebuild the statistics of order line SK9 (E9): ",
       {"SK9/E9 44.00 P1 7 0203 Y"}},
      {"a split rep without sell price",
       {order + "('SK7', 'O1', 2, 'D', '02', 'Z1', 'I1', " + daysAgo(2) + ", 'E7', 'S1', NULL, 12)",
        split + "('SK7', 'E6', 50)", statRow("SK7", "E6", 33, "E")},
       "Could not rebuild the statistics of order line SK7 (E6): ",
       {"SK7/E6 33.00 P1 7 0203 E"}},
      // E4's row could be rebuilt, but not without E5's.
      {"one of two split reps without share",
       {order + "('SK6', 'O1', 2, 'D', '02', 'Z1', 'I1', " + daysAgo(2) + ", 'E4', 'S1', 10, 12)",
        split + "('SK6', 'E4', 60)", split + "('SK6', 'E5', NULL)", statRow("SK6", "E5", 11, "Y")},
       "Could not rebuild the statistics of order line SK6 (E5): ",
       {"SK6/E5 11.00 P1 7 0203 Y"}},
  };
  // One agent serves every case, and the job is run again for each one.
  startAgent();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    PW->Exec(c.badLine);
    RunJob(Form->RebuildRecentStatsJob());
    std::vector<std::string> expected{"SK1/E1 20.00 P1 7 0203 Y", "SK2/E2 20.00 P1 7 0203 Y"};
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(stats(), expected);
    // The line's own error, and the rebuild's end reported as a failure.
    const std::vector<std::string> errors = ErrorLines(Form->RebuildRecentStatsJob());
    // The run summary is expected first and the line's own error second. On a mismatch the full
    // log is printed.
    ASSERT_EQ(errors.size(), 2u) << AllLines(Form->RebuildRecentStatsJob());
    // rfind with position 0 only matches at the start, so this is a starts-with check on the error
    // prefix.
    EXPECT_EQ(errors[1].rfind(c.error, 0), 0u) << errors[1];
    EXPECT_NE(errors[0].find("\r\nThe statistics of 1 order line(s) could not be rebuilt"),
              std::string::npos)
        << errors[0];
    // Clears everything but SK1 and SK2 from all three tables, so the next case starts from the
    // two good lines and their rebuilt rows.
    for (const char* table : {"PWORDERDETAIL", "PWODSPLITREP", "PWSTATORDERDETAIL"})
      PW->Exec(
          {std::string("DELETE FROM ") + table + " WHERE ORDERDETAILID NOT IN ('SK1', 'SK2')"});
  }
}

TEST_F(RebuildStats, AnUnknownShortKeyRebuildsNothing) {
  // With no short key, the job logs the message below and writes no rows, even though a line is in
  // the window.
  readShortKey("");
  line("SK1", "E0", "S1", 3);
  run();
  EXPECT_TRUE(
      logged("Short key unknown. PR job must first be run and shortkey must be set for "
             "cashid 0203 to identify shortkey for filter to identify min date of data "
             "since go-live."));
  EXPECT_TRUE(stats().empty());
}

/// The send job with a second store database on the server as the branch's central one.
class SendStats : public RebuildStats {
 protected:
  void SetUp() override {
    RebuildStats::SetUp();
    // The central database gets the same store schema plus a calendar with one row. The PR
    // calendar has two rows, so the counts differ until a send copies them across.
    Central = std::make_unique<TFbTestDatabase>("central", DbFolder.string());
    Central->Exec(ScriptStatements("pw.sql"));
    Central->Exec({CreateTableStatement(TBasePRSTATSDATES::StaticClassInfo()),
                   "INSERT INTO PRSTATSDATES (TRANSDATE, DOW) VALUES ('2025-12-31', 3)"});
    PR->Exec(
        {"INSERT INTO PRSTATSDATES (TRANSDATE, FISCALYEAR, DOW) VALUES ('2026-01-01', '2026', 5)",
         "INSERT INTO PRSTATSDATES (TRANSDATE, FISCALYEAR, DOW) VALUES ('2026-01-02', '2026', 6)"});
    // The agent starts here, so the send tests seed their rows after startup; the send job reads
    // them when it runs.
    startAgent();
    Form->centralPWPath = Central->ConnectionText();
  }
  void TearDown() override {
    // Stops the agent and the store databases before the central database is released.
    RebuildStats::TearDown();
    Central.reset();
  }

  /// `count` rows flagged for sending, R1 to R<count>, with their number as their total.
  void flagged(int count) {
    // One EXECUTE BLOCK inserts rows R1 to R<count>, each with total I, for example R3 with 3. All
    // are flagged 'Y' for cash 0203.
    PW->Exec({"EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(count) +
              ") DO BEGIN INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, "
              "STATBYCASHID, PRORATASELLLINETOT, SENDTOCENTRAL) VALUES ('R' || :I, 'E1', '0203', "
              ":I, 'Y'); I = I + 1; END END"});
  }
  /// Runs the send job, noting when the run began and ended.
  void send() {
    // The run is bracketed by two clock readings, since the next run is scheduled at some moment
    // between them.
    ranFrom = Now();
    RunJob(Form->SendStatsJob());
    ranTo = Now();
  }
  /// Whether the next run asked for lies `seconds` after a moment of the last run: the request is
  /// made during the run, so a slow run on a loaded machine must not move the expected time.
  testing::AssertionResult nextRunIn(double seconds) const {
    const TDateTime next = Form->SendStatsJob()->NextRunDateTime;
    // One second expressed in days. For seconds=60 and a run from 10:00:00 to 10:00:03, any next
    // run from 10:00:59 to 10:01:04 passes.
    const double slack = 1 / kSecsPerDay;
    if (next >= ranFrom + seconds / kSecsPerDay - slack &&
        next <= ranTo + seconds / kSecsPerDay + slack)
      return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "next run " << (next - ranFrom) * kSecsPerDay << " s after the run began, "
           << (next - ranTo) * kSecsPerDay << " s after it ended";
  }
  std::string StatusOfJob() const {
    const TNodeInfo* info = Form->LogTree().Find(Form->SendStatsJob()->LastJobLogNode);
    // Returns an empty status when the job's last log node is not in the tree.
    return info ? info->status : "";
  }
  std::string count(TFbTestDatabase& db, const std::string& query) const {
    // The query is expected to return at least one row; only the first is used.
    return db.Rows(query).front();
  }
  bool sent(const std::string& line) const { return Logged(Form->SendStatsJob(), line); }

  std::unique_ptr<TFbTestDatabase> Central;
  TDateTime ranFrom, ranTo;
};

// The test expects batches of 500. With 501 flagged rows, the first run sends 500, leaves one
// flagged, and asks for a run in 60 s. The second sends the last row and falls back to 1800 s.
TEST_F(SendStats, AFullBatchBringsTheNextRunForward) {
  flagged(501);
  send();
  EXPECT_TRUE(nextRunIn(60));
  EXPECT_TRUE(ErrorLines(Form->SendStatsJob()).empty()) << AllLines(Form->SendStatsJob());
  EXPECT_EQ(count(*Central, "select count(*) from pwstatorderdetail"), "500");
  EXPECT_EQ(count(*PW, "select count(*) from pwstatorderdetail where sendtocentral = 'Y'"), "1");
  EXPECT_TRUE(sent("500 inserted, 0 updated, 0 error(s)."));
  send();
  EXPECT_TRUE(nextRunIn(1800));
  EXPECT_EQ(count(*Central, "select count(*) from pwstatorderdetail"), "501");
  EXPECT_EQ(count(*PW, "select count(*) from pwstatorderdetail where sendtocentral is null"),
            "501");
  EXPECT_TRUE(sent("1 inserted, 0 updated, 0 error(s)."));
}

TEST_F(SendStats, RowsThatAlwaysFailDoNotStarveTheOthers) {
  // Batches of five rows: a full batch of rows the central database refuses, stored before three
  // it takes.
  InstallStatsJobs(*Form, 5);
  Central->Exec(
      {"ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT NOBAD CHECK (ORDERDETAILID NOT "
       "STARTING WITH 'BAD')"});
  PW->Exec(
      {"EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= 5) DO BEGIN INSERT INTO "
       "PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, STATBYCASHID, PRORATASELLLINETOT, "
       "SENDTOCENTRAL) VALUES ('BAD' || :I, 'E1', '0203', :I, 'Y'); I = I + 1; END END"});
  flagged(3);
  struct TStep {
    const char* status;
    double nextRun;
    const char* waiting;  // the rows still flagged, by SENDTOCENTRAL
  };
  // Run one refuses all five and marks them 'E'. Run two sends R1 to R3 and retries two E rows,
  // which fail again. Run three has only the five E rows, all failing, so no early rerun.
  const TStep steps[] = {
      // The refused rows go after the others from then on; the batch moved them, so it goes on.
      {"0 ins, 0 upd, 5 err.", 60, "E 5 | Y 3"},
      {"3 ins, 0 upd, 2 err.", 60, "E 5"},
      // Nothing but rows that failed before, failing again: no run before its time.
      {"0 ins, 0 upd, 5 err.", 1800, "E 5"},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.status);
    send();
    EXPECT_EQ(StatusOfJob(), step.status);
    EXPECT_TRUE(nextRunIn(step.nextRun));
    const std::vector<std::string> waiting = PW->Rows(
        "select list(flag || ' ' || n, ' | ') from (select sendtocentral flag, count(*) "
        "n from pwstatorderdetail where sendtocentral is not null group by 1 order by 1)");
    EXPECT_EQ(waiting, std::vector<std::string>{step.waiting});
  }
  // Only the three R rows reach the central database; every BAD row is refused by the check.
  EXPECT_EQ(Central->Rows("select orderdetailid from pwstatorderdetail order by 1"),
            (std::vector<std::string>{"R1", "R2", "R3"}));
}

// Central already holds R2 under another cash and total, so R2 is updated and R1 inserted. The
// calendar differs (one central row against two), so the central copy is replaced by PR's two rows
// and the 2025 row disappears.
TEST_F(SendStats, AnExistingKeyIsUpdatedAndTheCalendarCopiedWhenTheCountsDiffer) {
  flagged(2);
  Central->Exec(
      {"INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, STATBYCASHID, "
       "PRORATASELLLINETOT) VALUES ('R2', 'E1', '0299', 99)"});
  send();
  EXPECT_EQ(StatusOfJob(), "1 ins, 1 upd, 0 err.");
  EXPECT_EQ(Central->Rows("select orderdetailid || ' ' || statbycashid || ' ' || "
                          "cast(proratasellLinetot as integer) from pwstatorderdetail order by 1"),
            (std::vector<std::string>{"R1 0203 1", "R2 0203 2"}));
  EXPECT_TRUE(sent("StatsDates table rebuilt on central PW. 2 records inserted successfully."));
  EXPECT_EQ(Central->Rows("select transdate || ' ' || fiscalyear || ' ' || dow from prstatsdates "
                          "order by 1"),
            (std::vector<std::string>{"2026-01-01 2026 5", "2026-01-02 2026 6"}));
  // Equal counts leave the central calendar alone.
  Central->Exec({"UPDATE PRSTATSDATES SET DOW = 0"});
  send();
  EXPECT_FALSE(LoggedPart(Form->SendStatsJob(), "StatsDates table rebuilt"));
  EXPECT_EQ(count(*Central, "select sum(dow) from prstatsdates"), "0");
}

// A row the central database refuses by another unique key than its key was never taken there:
// it is a failure, and keeps its flag (as failed) for the next runs.
TEST_F(SendStats, ARowRefusedByAnotherUniqueKeyIsNotTakenAsSent) {
  // X1 takes invoice I1 first, so R1's insert breaks the unique invoice constraint even though its
  // own key is free.
  Central->Exec({"ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT ONEINVOICE UNIQUE (INVOICEID)",
                 "INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, STATBYCASHID, "
                 "PRORATASELLLINETOT, INVOICEID) VALUES ('X1', 'E1', '0299', 9, 'I1')"});
  PW->Exec(
      {"INSERT INTO PWSTATORDERDETAIL (ORDERDETAILID, SALESREPEMPLID, STATBYCASHID, "
       "PRORATASELLLINETOT, INVOICEID, SENDTOCENTRAL) VALUES ('R1', 'E1', '0203', 1, 'I1', "
       "'Y')"});
  send();
  EXPECT_EQ(StatusOfJob(), "0 ins, 0 upd, 1 err.");
  const auto errors = ErrorLines(Form->SendStatsJob());
  ASSERT_EQ(errors.size(), 1u) << AllLines(Form->SendStatsJob());
  EXPECT_EQ(errors[0].rfind("Could not send StatOrderDetail R1, E1 into remote PW: \r\nError at "
                            "insert: ",
                            0),
            0u)
      << errors[0];
  // The refused row stays in the store with its flag changed from 'Y' to 'E'.
  EXPECT_EQ(PW->Rows("select orderdetailid || ' ' || sendtocentral from pwstatorderdetail"),
            std::vector<std::string>{"R1 E"});
  EXPECT_EQ(Central->Rows("select orderdetailid from pwstatorderdetail"),
            std::vector<std::string>{"X1"});
}

TEST_F(SendStats, TheCentralStationSendsNothingAfterRefreshingTheCalendar) {
  flagged(2);
  // Points the central path at this station's own pw.fdb by workstation name and port, making this
  // station the central one.
  Form->centralPWPath =
      GetWorkstationName() + "/" + Env("KESTRUNE_FB_PORT") + ":" + (DbFolder / "pw.fdb").string();
  send();
  EXPECT_TRUE(ErrorLines(Form->SendStatsJob()).empty()) << AllLines(Form->SendStatsJob());
  EXPECT_TRUE(sent("Local database is the central database - no data to send."));
  // The calendar is still copied into the local store, but the flagged rows stay 'Y' and nothing
  // reaches the other database.
  EXPECT_EQ(count(*PW, "select count(*) from prstatsdates"), "2");
  EXPECT_EQ(count(*Central, "select count(*) from pwstatorderdetail"), "0");
  EXPECT_EQ(count(*PW, "select count(*) from pwstatorderdetail where sendtocentral = 'Y'"), "2");
  EXPECT_TRUE(sent("0 inserted, 0 updated, 0 error(s)."));
}

/// A database that refuses its commit in the first run; what the central database holds then,
/// and the counts of the next run.
struct TRefusedCommit {
  // "central" makes the central database refuse; any other value makes the store refuse.
  const char* database;
  // The row count central should hold after the failed run, as text.
  const char* centralRows;
  const char* nextStatus;
};
// Prints only the database name, so gtest output stays short.
void PrintTo(const TRefusedCommit& c, std::ostream* os) { *os << c.database; }

class RefusedCommit : public SendStats, public ::testing::WithParamInterface<TRefusedCommit> {};

TEST_P(RefusedCommit, LosesAndDuplicatesNothingOnTheNextRun) {
  const TRefusedCommit& c = GetParam();
  // Any name other than "central" selects the store database.
  TFbTestDatabase& refusing = std::string(c.database) == "central" ? *Central : *PW;
  flagged(3);
  // The database refuses to commit a transaction that wrote a statistics row.
  refusing.Exec({"CREATE EXCEPTION COMMIT_REFUSED 'commit refused'",
                 "CREATE TRIGGER NOTE_WRITE FOR PWSTATORDERDETAIL AFTER INSERT OR UPDATE AS "
                 "DECLARE X INTEGER; BEGIN X = RDB$SET_CONTEXT('USER_TRANSACTION', 'WROTE', '1'); "
                 "END",
                 "CREATE TRIGGER REFUSE_WRITE ON TRANSACTION COMMIT AS BEGIN IF "
                 "(RDB$GET_CONTEXT('USER_TRANSACTION', 'WROTE') = '1') THEN EXCEPTION "
                 "COMMIT_REFUSED; END"});
  send();
  EXPECT_TRUE(LoggedPart(Form->SendStatsJob(), "commit refused")) << AllLines(Form->SendStatsJob());
  // The failed run still ends with its counts.
  EXPECT_TRUE(sent("3 inserted, 0 updated, 0 error(s).")) << AllLines(Form->SendStatsJob());
  EXPECT_EQ(StatusOfJob(), "3 ins, 0 upd, 0 err.");
  // When central refuses, it keeps none of the three rows. When the store refuses, central keeps
  // all three, but the store's flags are never cleared.
  EXPECT_EQ(count(*Central, "select count(*) from pwstatorderdetail"), c.centralRows);
  EXPECT_EQ(count(*PW, "select count(*) from pwstatorderdetail where sendtocentral = 'Y'"), "3");

  // Only the commit trigger is dropped. NOTE_WRITE still marks transactions, but nothing reads the
  // mark any more.
  refusing.Exec({"DROP TRIGGER REFUSE_WRITE"});
  send();
  EXPECT_TRUE(ErrorLines(Form->SendStatsJob()).empty()) << AllLines(Form->SendStatsJob());
  // After a store-side refusal the rows already exist centrally, so the retry updates all three
  // instead of duplicating them.
  EXPECT_EQ(StatusOfJob(), c.nextStatus);
  EXPECT_EQ(Central->Rows("select orderdetailid || ' ' || cast(proratasellLinetot as integer) "
                          "from pwstatorderdetail order by 1"),
            (std::vector<std::string>{"R1 1", "R2 2", "R3 3"}));
  EXPECT_EQ(count(*PW, "select count(*) from pwstatorderdetail where sendtocentral is null"), "3");
}

// The database name becomes the test's suffix, for example RefusedCommit/...central.
INSTANTIATE_TEST_SUITE_P(Databases, RefusedCommit,
                         ::testing::Values(TRefusedCommit{"central", "0", "3 ins, 0 upd, 0 err."},
                                           TRefusedCommit{"store", "3", "0 ins, 3 upd, 0 err."}),
                         [](const auto& info) { return std::string(info.param.database); });

/// The upload run's first build of the statistics table.
class FirstStatsBuild : public TUploadStation {
 protected:
  void SetUp() override {
    TUploadStation::SetUp();
    // Seeds the database-info row and short key SK the upload run reads, plus one line shipped
    // today, which falls in any window.
    Pr->Exec(
        {"CREATE TABLE PRDATABASEINFO (GENERATEDDATETIME TIMESTAMP, COMPANYNAME "
         "VARCHAR(100), LASTPBATCH INTEGER)",
         "INSERT INTO PRDATABASEINFO VALUES (CURRENT_TIMESTAMP, 'Kestrune Test', 1)"});
    SetStationShortKey(*Pr, (DbFolder / "pr.fdb").string(), "SK");
    Pw->Exec(
        {"INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, DISCOUNTTYPEID, "
         "CREATIONBRANCHID, CASHZID, INVOICEID, SHIPDATE, SALESREPEMPLID, SKUID, SELLPRICE, "
         "PKPRICE1) VALUES ('SK1', 'O1', 2, 'D', '02', 'Z1', 'I1', CURRENT_DATE, 'E1', 'S1', 10, "
         "12)"});
  }
  static constexpr const char* kLine =
      "No stats records found. Building stats table for the first time...";
};

// The first run finds the statistics table empty, builds SK1 flagged 'Y' and logs kLine. The
// second finds the row and skips the first build.
TEST_F(FirstStatsBuild, AnEmptyTableIsBuiltOnce) {
  Run();
  EXPECT_EQ(PwRows("select orderdetailid || ' ' || sendtocentral from pwstatorderdetail"),
            std::vector<std::string>{"SK1 Y"});
  EXPECT_EQ(StatusOf(Job(), kLine), "Success");
  EXPECT_TRUE(Logged(Job(), "1 records successfully flagged."));
  Run();
  EXPECT_FALSE(Logged(Job(), kLine));
}

TEST_F(FirstStatsBuild, AFailedBuildIsLoggedAndTheRunGoesOn) {
  // The check on QTY makes the table refuse the row built from the line, whose quantity is 2.
  Pw->Exec({"ALTER TABLE PWSTATORDERDETAIL ADD CONSTRAINT NOSTATS CHECK (QTY < 0)"});
  Run();
  bool logged = false;
  // Passes when any error line starts with the first-build prefix, whatever follows it.
  for (const auto& line : ErrorLines(Job()))
    logged = logged || line.rfind("Error rebuilding stats for the first time: ", 0) == 0;
  EXPECT_TRUE(logged) << AllLines(Job());
  // The upload run goes on past the failed build, but the poll status is still marked ERR.
  EXPECT_TRUE(Logged(Job(), "PWStationLog processing completed."));
  EXPECT_EQ(PwValue("SELECT STATUSCODE FROM PWAGENTSTATUS WHERE AGENTSTATUSID = 'KS_STAT_POLL'"),
            "ERR");
}

}  // namespace
}  // namespace kestrune::test
