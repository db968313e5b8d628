// The "HO to PR" job in a headless agent: rows from the fake head office written into a
// throw-away pr.fdb, bin assignments, and the agent parameters the reference database publishes.
#include "exchange/ho_to_pr_job.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "bo/bo_repository.hpp"
#include "common/stored_password.hpp"
#include "common/text_utils.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "exchange/compact_row_serializer.hpp"
#include "exchange/soap_client.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "support/head_office.hpp"
#include "support/pull_answers.hpp"
#include "tables/table_decl.hpp"
#include "unit/agent/agent_station.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class HoToPrJob : public TAgentStation {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    RegisterTableClasses();
    DbFolder = NewScratchFolder("hotopr");
    PR = std::make_unique<TFbTestDatabase>("pr", DbFolder.string());
    PR->Exec(ReferenceDatabaseStatements(5));
    PR->Exec({"INSERT INTO PRCUSTRENTALLIST (CUSTKEY, FIRST_NAME) VALUES ('K1', 'old')"});
    WriteFile(Exe(), "agent");
    gHOApiUrl = Office.hoApiUrl();
    gHOServicePwd = "TomLitUnRomanJaune";
  }
  void TearDown() override {
    TAgentStation::TearDown();
    // Objects a run left in memory would stand for rows of the next test's database.
    gBORepository.RemoveAllBOFromMemory();
    PR.reset();
    fs::remove_all(DbFolder);
  }

  /// A reference parameter at the global level.
  void publish(const std::string& id, const char* type, const std::string& column,
               const std::string& value) {
    PR->Exec({"INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES ('" + id + "', '" + type + "')"});
    auto db = PR->Connect();
    TIBTransaction& t = CreateIBTransaction(*db, true, false);
    t.StartTransaction();
    TIBSQL sql(*db, &t);
    sql.SetSQL("INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, " + column +
               ") VALUES (?, 'GLO', 'GLO', ?)");
    sql.Param(0) = TDbValue(id);
    sql.Param(1) = TDbValue(value);
    sql.ExecQuery();
    t.Commit();
  }
  /// The head office's tables: name, field list, compact rows, and a table whose line it is
  /// answered to too, asked for or not.
  json table(const std::string& name, const std::string& fields,
             const std::vector<std::string>& rows, const std::string& with = "") {
    json raw = json::array();
    for (const auto& r : rows) raw.push_back({{"raw", r}, {"pbatch", 6}});
    return {{"TableName", name}, {"FieldsCSV", fields}, {"rows", raw}, {"with", with}};
  }
  /// A row of the bin-log table: `product` of branch 02 assigned to `bin` at `made` (an SQL
  /// value) in batch `batch`.
  static std::string binAssignment(const std::string& product, const std::string& bin,
                                   const std::string& made = "CURRENT_TIMESTAMP", int batch = 6) {
    return "INSERT INTO PRUPD_INVBOBRSUMM_LOG (PRODUCTID, BRANCHID, BIN, CDS_, PBATCH_) VALUES ('" +
           product + "', '02', '" + bin + "', " + made + ", " + std::to_string(batch) + ")";
  }
  /// One run; `makeThread` replaces the job's thread.
  void run(const std::string& extra = "", const TJob::TThreadFactory& makeThread = {}) {
    WriteFile(Ini(), "TEST_MODE=Y\n" + ServerParams() + "QFCLID=CLIENT1\nCASH_ID=0203\nFB_PORT=" +
                         Env("KESTRUNE_FB_PORT") + "\nPOSPR_LOCAL_DB_FOLDER=" + DbFolder.string() +
                         "\nAGENT_DB_USER=" + Env("ISC_USER") +
                         "\nAGENT_DB_PWD=" + Env("ISC_PASSWORD") + "\nFTP_MODE=F\n" + extra);
    if (!Form) {
      StartForm();
      InstallHoToPrJob(*Form->HoToPrJob());
    }
    if (makeThread) Form->HoToPrJob()->setThreadFactory(makeThread);
    RunJob(Form->HoToPrJob());
  }
  /// The answers of the next run: the table for every line, and `batch` as the fifth line's
  /// (PRCUSTRENTALLIST) batch number; the other lines are answered the batch they asked from.
  void answerFifthLine(const json& rentals, std::int64_t batch) {
    Office.records("PRTablesUpdate", {{"tables", json::array({rentals})}});
    Office.script("PRTablesUpdate", json::array({json::object(),
                                                 json::object(),
                                                 json::object(),
                                                 json::object(),
                                                 {{"fields", {{"CurrentPbatch", batch}}}}}));
  }
  bool logged(const std::string& line) const { return Logged(Form->HoToPrJob(), line); }
  std::vector<std::string> errors() const { return ErrorLines(Form->HoToPrJob()); }
  std::vector<std::string> asked() const {
    std::vector<std::string> lines;
    for (const json& c : Office.callsOf("PRTablesUpdate")) {
      std::string line;
      for (const json& t : c.at("request").at("PRTableNameRequestArray"))
        line += (line.empty() ? "" : ",") + t.get<std::string>();
      lines.push_back(line);
    }
    return lines;
  }

  fs::path DbFolder;
  std::unique_ptr<TFbTestDatabase> PR;
  THeadOffice Office;
};

TEST_F(HoToPrJob, RowsAreUpdatedOrInsertedAndRefusedTablesChangeNothing) {
  Office.records(
      "PRTablesUpdate",
      {{"CurrentPbatch", 0},
       {"tables", json::array({
                      table("PRCUSTRENTALLIST", "CUSTKEY, FIRST_NAME,LAST_NAME",
                            {R"(["K1","new","Doe"])", R"(["K2","Ann",null])", R"(["K3")"}),
                      table("PRDISCOUNTTYPE", "CAPTION_1", {R"(["no key"])"}),
                      table("PRCUSTRESS", "RESSID", {R"(["R9"])"}, "PRDISCOUNTTYPE"),
                  })}});
  // Lines one to five: batch numbers 9 and 7 from two of them, none from the others.
  Office.script("PRTablesUpdate", json::array({{{"fields", {{"CurrentPbatch", 9}}}},
                                               {{"fields", {{"CurrentPbatch", 7}}}}}));
  run();
  EXPECT_EQ(asked(), (std::vector<std::string>{
                         "PRPRICING",
                         "PRDISCOUNTTYPE,PRRULESET,PRRULESETRULES,PRCAMPAIGN,PRCAMPAIGNRULESETS,"
                         "PRBRANCHCAMPAIGNS,PRPROMORULE",
                         "PRPARAMVALUEBYLEVEL", "PREMPLOYEE", "PRCUSTRENTALLIST"}));
  EXPECT_EQ(PR->Rows("select CUSTKEY || ':' || FIRST_NAME || ':' || coalesce(LAST_NAME, '-') "
                     "from PRCUSTRENTALLIST order by CUSTKEY"),
            (std::vector<std::string>{"K1:new:Doe", "K2:Ann:-"}));
  EXPECT_EQ(PR->Rows("select count(*) from PRDISCOUNTTYPE"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(PR->Rows("select lastpbatch from prdatabaseinfo"), (std::vector<std::string>{"7"}));
  // The sneaked table on the second line, the keyless row, the unreadable row.
  EXPECT_TRUE(logged("1 inserted, 1 updated, 3 error(s).")) << ::testing::PrintToString(errors());
  EXPECT_EQ(StatusOf(Form->HoToPrJob(),
                     "Calling HO to get records updates for table(s) "
                     "PRCUSTRENTALLIST with a pbatch >= 5"),
            "1 ins, 1 upd, 1 err.");
  EXPECT_EQ(PR->Rows("select count(*) from PRCUSTRESS"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(logged("Checking for new parameters for the agent..."));
}

// A run asked to stop in the middle of a table (a cancel, or the stall check's kill) stops at the
// next row: the line is rolled back whole, the batch number stays and no parameter is merged, so
// the next run fetches the same changes again.
TEST_F(HoToPrJob, AStoppedRunKeepsItsLineAndBatchForTheNextRun) {
  // Asked to stop once the first row of a table is on its way.
  class TStopsAfterARow final : public THoToPrJobThread {
   public:
    using THoToPrJobThread::THoToPrJobThread;
    TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) override {
      if (msg.rfind("Deserializing data for table ", 0) == 0) FInTable = true;
      return THoToPrJobThread::Log(msg, parentNode, logType);
    }
    void NotifyAlive() override {
      if (FInTable) RequestCancel();
      THoToPrJobThread::NotifyAlive();
    }

   private:
    std::atomic<bool> FInTable{false};
  };
  Office.records("PRTablesUpdate",
                 {{"CurrentPbatch", 9},
                  {"tables", json::array({table("PRCUSTRENTALLIST", "CUSTKEY,FIRST_NAME",
                                                {R"(["K1","new"])", R"(["K2","Ann"])"})})}});
  auto list = std::make_shared<TPrJobList>();
  run("", [list] { return std::make_shared<TStopsAfterARow>(list); });
  EXPECT_TRUE(LoggedPart(Form->HoToPrJob(), "The pull was asked to stop."))
      << AllLines(Form->HoToPrJob());
  EXPECT_EQ(PR->Rows("select CUSTKEY || ':' || FIRST_NAME from PRCUSTRENTALLIST"),
            std::vector<std::string>{"K1:old"});
  EXPECT_EQ(PR->Rows("select lastpbatch from prdatabaseinfo"), std::vector<std::string>{"5"});
  EXPECT_FALSE(logged("Checking for new parameters for the agent..."));
}

// The head office's texts are bounded in the log. An answer of many rows full of line breaks,
// none of which reads: a table's failed rows are logged one by one up to a bound, each row
// clipped, the others counted in one line, so the log takes far less than the answer. A table's
// message, the name of a table not asked for, a field no table has: clipped, with their size.
TEST_F(HoToPrJob, TheHeadOfficesTextsAreBoundedInTheLog) {
  constexpr int kRows = 300;
  const std::string breaks(1000, '\n');
  Office.records("PRTablesUpdate",
                 {{"tables", json::array({table("PRCUSTRENTALLIST", "CUSTKEY,FIRST_NAME",
                                                std::vector<std::string>(kRows, breaks))})}});
  run();
  std::vector<std::string> failed;
  for (const std::string& line : JobLines(Form->HoToPrJob()))
    if (line.starts_with("Could not write PRCUSTRENTALLIST")) failed.push_back(line);
  ASSERT_EQ(failed.size(), static_cast<size_t>(kLoggedRowFailures)) << AllLines(Form->HoToPrJob());
  EXPECT_EQ(failed[0],
            "Could not write PRCUSTRENTALLIST (CUSTKEY=?): The compact row is not a "
            "JSON array: " +
                std::string(100, '\n') + "... (1000 bytes)");
  EXPECT_TRUE(logged(std::to_string(kRows - kLoggedRowFailures) +
                     " more row(s) of PRCUSTRENTALLIST could not be written; the first " +
                     std::to_string(kLoggedRowFailures) + " of the run are logged."))
      << AllLines(Form->HoToPrJob());
  EXPECT_EQ(StatusOf(Form->HoToPrJob(), "Deserializing data for table PRCUSTRENTALLIST"),
            "0 ins, 0 upd, " + std::to_string(kRows) + " err.");
  // Everything the agent logged since it started, against the rows' bytes.
  Form.reset();
  LogFile.reset();
  std::uintmax_t written = 0;
  for (const auto& file : fs::directory_iterator(Station / "logs")) written += file.file_size();
  EXPECT_LT(written, kRows * breaks.size() / 4);

  const std::string big(1 << 20, 'n');
  json rentals = table("PRCUSTRENTALLIST", "CUSTKEY," + big, {R"(["K1","x"])"});
  rentals["Msg"] = big;
  Office.records("PRTablesUpdate",
                 {{"CurrentPbatch", 9},
                  {"tables", json::array({table(big, "CUSTKEY", {}, "PRDISCOUNTTYPE"), rentals})}});
  run();
  const std::string lines = AllLines(Form->HoToPrJob());
  const std::string clipped = std::string(kOutsideTextBytes, 'n') + "... (1048576 bytes)";
  EXPECT_NE(lines.find(", the first " + clipped + ": their 0 row(s) are not written."),
            std::string::npos);
  EXPECT_NE(lines.find("for field: " + clipped + ". BO needs"), std::string::npos);
  for (const std::string& line : JobLines(Form->HoToPrJob()))
    EXPECT_LT(line.size(), kOutsideTextBytes + 300);
}

TEST_F(HoToPrJob, BinAssignmentsJoinTheListOnceTheBranchUsesThem) {
  publish("BININFO", "S", "VALUESTR", "J2");
  PR->Exec(
      {"INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND, BINMAJ) VALUES "
       "('P1', '02', 4, 'A1')",
       binAssignment("P1", "B7"), binAssignment("P2", "C3"),
       binAssignment("P3", "OLD", "CURRENT_TIMESTAMP", 5)});
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  ASSERT_EQ(asked().size(), 6u);
  EXPECT_EQ(asked().back(), kBinLogLine);
  EXPECT_TRUE(logged("Updating 2 binmaj from PRUPD_INVBOBRANCHSUMM_LOG to PRPRODBYBRANCH..."));
  EXPECT_EQ(PR->Rows("select PRODUCTID || ':' || BINMAJ || ':' || ONHAND from PRPRODBYBRANCH "
                     "order by PRODUCTID"),
            (std::vector<std::string>{"P1:B7:4", "P2:C3:0"}));
  // An answer without batch number leaves the database's where it was.
  EXPECT_EQ(PR->Rows("select lastpbatch from prdatabaseinfo"), (std::vector<std::string>{"5"}));
}

// The bin copy of a go-live may take longer than the stall time: it shows life once per product
// and branch it writes, and a stop asked meanwhile (a cancel, or the stall check's kill) rolls
// back every product it wrote; the batch number stays, so the next run copies them again.
TEST_F(HoToPrJob, TheBinCopyShowsLifePerProductAndAStopRollsItBack) {
  // Counts the signs of life of the bin copy; asks to stop at the `stopAt`th (0: never).
  class TCountsBinLife final : public THoToPrJobThread {
   public:
    TCountsBinLife(std::shared_ptr<TPrJobList> list, int stopAt, std::atomic<int>& signs)
        : THoToPrJobThread(std::move(list)), FStopAt(stopAt), FSigns(signs) {}
    TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) override {
      if (msg.starts_with("Updating ")) FInBins = true;
      if (msg.starts_with("Checking for new parameters")) FInBins = false;
      return THoToPrJobThread::Log(msg, parentNode, logType);
    }
    void NotifyAlive() override {
      if (FInBins && ++FSigns == FStopAt) RequestCancel();
      THoToPrJobThread::NotifyAlive();
    }

   private:
    const int FStopAt;
    std::atomic<int>& FSigns;
    std::atomic<bool> FInBins{false};
  };
  publish("BININFO", "S", "VALUESTR", "J2");
  // Five assignments of three products, one of them a row already.
  PR->Exec(
      {"INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND, BINMAJ) VALUES "
       "('P1', '02', 4, 'A1')",
       binAssignment("P1", "B1", "DATEADD(-1 HOUR TO CURRENT_TIMESTAMP)"),
       binAssignment("P1", "B2"), binAssignment("P2", "C1"),
       binAssignment("P3", "D1", "DATEADD(-1 HOUR TO CURRENT_TIMESTAMP)"),
       binAssignment("P3", "D2")});
  Office.records("PRTablesUpdate", {{"CurrentPbatch", 9}});
  const std::string rows =
      "select PRODUCTID || ':' || BINMAJ || ':' || ONHAND from PRPRODBYBRANCH order by 1";
  auto list = std::make_shared<TPrJobList>();
  std::atomic<int> signs{0};
  // Stopped at the second product: the third is not written and the first two are undone.
  run("", [&] { return std::make_shared<TCountsBinLife>(list, 2, signs); });
  EXPECT_EQ(errors(), (std::vector<std::string>{"General error in job \"HO to PR\" : The bin "
                                                "assignments were asked to stop; none is written.",
                                                "Job \"HO to PR\" cancelled."}));
  EXPECT_EQ(signs, 2);
  EXPECT_EQ(PR->Rows(rows), std::vector<std::string>{"P1:A1:4"});
  EXPECT_EQ(PR->Rows("select lastpbatch from prdatabaseinfo"), std::vector<std::string>{"5"});

  signs = 0;
  run("", [&] { return std::make_shared<TCountsBinLife>(list, 0, signs); });
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(signs, 3);
  EXPECT_EQ(PR->Rows(rows), (std::vector<std::string>{"P1:B2:4", "P2:C1:0", "P3:D2:0"}));
  EXPECT_EQ(PR->Rows("select lastpbatch from prdatabaseinfo"), std::vector<std::string>{"9"});
}

TEST_F(HoToPrJob, AColumnOfNoValueKindKeepsWhatTheTableHolds) {
  // The class gives the fingerprint no value kind; the columns after it keep their places.
  PR->Exec(
      {"INSERT INTO PREMPLOYEE (EMPLOYEEID, FIRSTNAME, LASTNAME, ADMINDEPTID, BRANCHID, "
       "EMPSTATUSID, FINGERPRINTSTREAM, DEPT) VALUES ('E1', 'Al', 'Old', 'A', '02', 'AC', "
       "'stored template', 'D0')"});
  Office.records(
      "PRTablesUpdate",
      {{"tables", json::array({table("PREMPLOYEE",
                                     "EMPLOYEEID,FIRSTNAME,LASTNAME,ADMINDEPTID,"
                                     "BRANCHID,EMPSTATUSID,FINGERPRINTSTREAM,DEPT",
                                     {R"(["E1","Al","New","A","02","AC","sent","D1"])",
                                      R"(["E2","Bo","Ray","A","02","AC","sent","D2"])"})})}});
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(PR->Rows("select EMPLOYEEID || ':' || LASTNAME || ':' || DEPT || ':' || "
                     "coalesce(FINGERPRINTSTREAM, '-') from PREMPLOYEE order by EMPLOYEEID"),
            (std::vector<std::string>{"E1:New:D1:stored template", "E2:Ray:D2:-"}));
}

TEST_F(HoToPrJob, TheLatestBinAssignmentWins) {
  publish("BININFO", "S", "VALUESTR", "J2");
  // Stored newest first: applied in the stored order, the product would end on its old bin.
  // P1 and P5 have no row yet, P2 and P6 have one. P5 and P6 are logged with and without a
  // trailing blank, which Firebird takes for one key: one row each, written once, as it came last.
  PR->Exec(
      {"INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND, BINMAJ) VALUES "
       "('P2', '02', 4, 'A1')",
       "INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND, BINMAJ) VALUES "
       "('P6', '02', 5, 'A1')",
       binAssignment("P1", "NEW", "CURRENT_TIMESTAMP", 7),
       binAssignment("P1", "MID", "DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP)", 7),
       binAssignment("P1", "OLD", "DATEADD(-1 DAY TO CURRENT_TIMESTAMP)"),
       binAssignment("P2", "NEW"),
       binAssignment("P2", "OLD", "DATEADD(-1 HOUR TO CURRENT_TIMESTAMP)", 7),
       binAssignment("P5 ", "NEW"),
       binAssignment("P5", "MID", "DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP)"),
       binAssignment("P5 ", "OLD", "DATEADD(-1 HOUR TO CURRENT_TIMESTAMP)"),
       binAssignment("P6", "NEW"),
       binAssignment("P6 ", "OLD", "DATEADD(-1 HOUR TO CURRENT_TIMESTAMP)")});
  Office.records("PRTablesUpdate", {{"CurrentPbatch", 9}});
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(PR->Rows("select PRODUCTID || ':' || BINMAJ || ':' || ONHAND from PRPRODBYBRANCH "
                     "order by PRODUCTID"),
            (std::vector<std::string>{"P1:NEW:0", "P2:NEW:4", "P5 :NEW:0", "P6:NEW:5"}));
  EXPECT_EQ(PR->Rows("select lastpbatch from prdatabaseinfo"), std::vector<std::string>{"9"});
}

// A product's row still in memory from an earlier run while the database no longer holds it (a
// new reference database came in): its bin assignment starts a new row, nothing of the old one.
TEST_F(HoToPrJob, ABinAssignmentForARowGoneFromTheDatabaseStartsANewRow) {
  publish("BININFO", "S", "VALUESTR", "J2");
  const std::string rows =
      "select PRODUCTID || ':' || BINMAJ || ':' || ONHAND || ':' || coalesce(STOCKFLAG, '-') "
      "from PRPRODBYBRANCH";
  PR->Exec(
      {"INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, ONHAND, STOCKFLAG, BINMAJ) VALUES "
       "('P1', '02', 4, 'Y', 'A1')",
       binAssignment("P1", "B7")});
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(PR->Rows(rows), std::vector<std::string>{"P1:B7:4:Y"});

  PR->Exec({"DELETE FROM PRPRODBYBRANCH", "DELETE FROM PRUPD_INVBOBRSUMM_LOG",
            binAssignment("P1", "C3")});
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(PR->Rows(rows), std::vector<std::string>{"P1:C3:0:-"});
}

TEST_F(HoToPrJob, NoBatchNumberKnownFetchesNothing) {
  struct TCase {
    const char* name;
    const char* statement;
    const char* askedBatch;  // nullptr: nothing fetched
  };
  const TCase cases[] = {
      {"no row", "DELETE FROM PRDATABASEINFO", nullptr},
      {"a row without batch", "UPDATE PRDATABASEINFO SET LASTPBATCH = NULL", nullptr},
      {"batch -1", "UPDATE PRDATABASEINFO SET LASTPBATCH = -1", nullptr},
      {"batch 0", "UPDATE PRDATABASEINFO SET LASTPBATCH = 0", "0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    PR->Exec({"DELETE FROM PRDATABASEINFO", "INSERT INTO PRDATABASEINFO (LASTPBATCH) VALUES (5)",
              c.statement});
    const size_t before = Office.callsOf("PRTablesUpdate").size();
    run();
    const json calls = Office.callsOf("PRTablesUpdate");
    if (c.askedBatch == nullptr) {
      EXPECT_EQ(calls.size(), before);
      EXPECT_EQ(errors(), (std::vector<std::string>{"General error in job \"HO to PR\" : No "
                                                    "pbatch known for fetching updates."}));
    } else {
      ASSERT_GT(calls.size(), before);
      EXPECT_EQ(calls[before].at("request").at("PBatch").dump(), c.askedBatch);
      EXPECT_TRUE(errors().empty()) << errors().front();
    }
  }
}

// A head office answering a batch number behind the one it was asked from: the answer is refused
// with its rows and the database keeps its batch, so the next run asks from it again. The other
// lines are answered with the batch they were asked from, which is no change.
TEST_F(HoToPrJob, AnAnswerBehindTheCurrentBatchIsRefusedWhole) {
  struct TCase {
    const char* name;
    std::int64_t answered;
  };
  const TCase cases[] = {{"batch -1", -1}, {"a batch below the current one", 3}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    answerFifthLine(
        table("PRCUSTRENTALLIST", "CUSTKEY,FIRST_NAME", {R"(["K1","new"])", R"(["K2","Ann"])"}),
        c.answered);
    run();
    EXPECT_EQ(
        errors(),
        (std::vector<std::string>{"General error in job \"HO to PR\" : Refused the head office's "
                                  "answer for table(s) PRCUSTRENTALLIST: batch number " +
                                  std::to_string(c.answered) + " where the current batch is 5."}));
    EXPECT_GT(Form->HoToPrJob()->LastErrorCount, 0);
    EXPECT_EQ(PR->Rows("select CUSTKEY || ':' || FIRST_NAME from PRCUSTRENTALLIST"),
              std::vector<std::string>{"K1:old"});
    EXPECT_EQ(PR->Rows("select lastpbatch from prdatabaseinfo"), std::vector<std::string>{"5"});
  }
}

// A head office whose counter went back (its database restored) answers a lower batch number on
// every line and no rows: the number is taken, so the next runs ask from it, and the reset is
// logged as an error and asks for the reference-database job. A lower number from one line while
// another answers at or above the batch asked from, or carries rows, is no number; a negative
// number is refused however it comes.
TEST_F(HoToPrJob, ALowerBatchWithoutRowsIsTheHeadOfficesReset) {
  struct TCase {
    const char* name;
    std::int64_t first;                // the first line's batch number; 0: as the others
    std::int64_t others;               // the other lines'; 0: the batch each asked from
    std::vector<std::string> rentals;  // the fifth line's rows
    const char* stored;
    bool refused;
  };
  const TCase cases[] = {
      {"a negative batch without rows", -2, 0, {}, "5", true},
      {"a lower batch on one line, the others at the batch asked", 3, 0, {}, "5", false},
      {"a lower batch on one line, the others higher with rows",
       3,
       8,
       {R"(["K7","new"])"},
       "8",
       false},
      {"a lower batch on every line without rows", 0, 3, {}, "3", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    PR->Exec({"UPDATE PRDATABASEINFO SET LASTPBATCH = 5"});
    json answer = {
        {"tables", json::array({table("PRCUSTRENTALLIST", "CUSTKEY,FIRST_NAME", c.rentals)})}};
    if (c.others != 0) answer["CurrentPbatch"] = c.others;
    Office.records("PRTablesUpdate", answer);
    Office.script(
        "PRTablesUpdate",
        c.first == 0 ? json::array() : json::array({{{"fields", {{"CurrentPbatch", c.first}}}}}));
    const TDateTime ranFrom = Now();
    run();
    const TDateTime ranTo = Now();
    EXPECT_EQ(PR->Rows("select lastpbatch from prdatabaseinfo"),
              std::vector<std::string>{c.stored});
    if (c.refused) {
      EXPECT_EQ(
          errors(),
          (std::vector<std::string>{"General error in job \"HO to PR\" : Refused the head office's "
                                    "answer for table(s) PRPRICING: batch number " +
                                    std::to_string(c.first) + " where the current batch is 5."}));
    } else if (std::string(c.stored) == "3") {
      // The changes the head office made since its restore, up to 3, are never asked for: the
      // reset is an error, and a new reference database brings the station level with it.
      EXPECT_EQ(errors(), std::vector<std::string>{
                              "The head office's batch number went back from 5 to 3: its changes "
                              "up to that number may be missed, so the reference-database job is "
                              "asked for; its next package brings the station level with the "
                              "head office."});
      const double next = Form->POSPRJob()->NextRunDateTime.Value;
      EXPECT_GE(next, ranFrom.Value + 1 / kSecsPerDay);
      EXPECT_LE(next, ranTo.Value + 3 / kSecsPerDay);
    } else {
      EXPECT_TRUE(errors().empty()) << errors().front();
    }
    if (!c.rentals.empty()) {
      EXPECT_EQ(PR->Rows("select FIRST_NAME from PRCUSTRENTALLIST where CUSTKEY = 'K7'"),
                std::vector<std::string>{"new"});
    }
  }
  // The next run asks from the number taken.
  run();
  const json calls = Office.callsOf("PRTablesUpdate");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().at("request").at("PBatch").dump(), "3");
}

// The results of tables a line did not ask for (a table of another line, one of no class, one
// twice) are set aside together in one line that counts them and their rows, as errors, and names
// the first; the tables asked for are written and the batch number stored. Only a table asked for
// and answered twice (each copy a key query, statements and log lines) refuses the answer whole,
// before anything is written, and the batch number stays.
TEST_F(HoToPrJob, TablesNotAskedForAreSetAsideAndOnlyAnAskedTableTwiceRefusesTheAnswer) {
  const json rentals = table("PRCUSTRENTALLIST", "CUSTKEY,FIRST_NAME", {R"(["K1","new"])"});
  const json discounts = table("PRDISCOUNTTYPE", "DISCOUNTTYPEID,CAPTION_1", {R"(["D1","a"])"});
  const json ress = table("PRCUSTRESS", "RESSID", {R"(["R1"])", R"(["R2"])"}, "PRCUSTRENTALLIST");
  const json noClass = table("NOSUCHTABLE", "X", {R"(["x"])"}, "PRCUSTRENTALLIST");
  const std::string refused =
      "General error in job \"HO to PR\" : Refused the head office's answer for table(s) ";
  const std::string setAside =
      "Set aside %s table result(s) not requested in PRCUSTRENTALLIST, the first PRCUSTRESS: "
      "their %s row(s) are not written.";
  const auto aside = [&](const char* results, const char* rows) {
    std::string line = setAside;
    line.replace(line.find("%s"), 2, results);
    line.replace(line.find("%s"), 2, rows);
    return line;
  };
  const struct {
    const char* name;
    json tables;
    std::string error;
    const char* rental;  // K1's name afterwards
    const char* stored;  // the batch number afterwards
    const char* status;  // the fifth line's counts; null: the run ended before
  } cases[] = {
      {"its table and one more", json::array({rentals, ress}), aside("1", "2"), "new", "9",
       "0 ins, 1 upd, 2 err."},
      {"its table and three more, one twice, one of no class",
       json::array({ress, rentals, noClass, ress}), aside("3", "5"), "new", "9",
       "0 ins, 1 upd, 5 err."},
      {"only a table not asked for", json::array({ress}), aside("1", "2"), "old", "9",
       "0 ins, 0 upd, 2 err."},
      {"one table named, answered twice", json::array({rentals, rentals}),
       refused + "PRCUSTRENTALLIST: table PRCUSTRENTALLIST answered twice.", "old", "5", nullptr},
      {"one table named, answered twice beside one not asked",
       json::array({rentals, ress, rentals}),
       refused + "PRCUSTRENTALLIST: table PRCUSTRENTALLIST answered twice.", "old", "5", nullptr},
      {"seven tables named, one answered twice", json::array({discounts, discounts}),
       refused + "PRDISCOUNTTYPE,PRRULESET,PRRULESETRULES,PRCAMPAIGN,PRCAMPAIGNRULESETS,"
                 "PRBRANCHCAMPAIGNS,PRPROMORULE: table PRDISCOUNTTYPE answered twice.",
       "old", "5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PR->Exec({"UPDATE PRCUSTRENTALLIST SET FIRST_NAME = 'old'",
              "UPDATE PRDATABASEINFO SET LASTPBATCH = 5"});
    Office.records("PRTablesUpdate", {{"CurrentPbatch", 9}, {"tables", c.tables}});
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(PR->Rows("select CUSTKEY || ':' || FIRST_NAME from PRCUSTRENTALLIST"),
              std::vector<std::string>{std::string("K1:") + c.rental});
    EXPECT_EQ(PR->Rows("select count(*) from PRDISCOUNTTYPE"), std::vector<std::string>{"0"});
    EXPECT_EQ(PR->Rows("select count(*) from PRCUSTRESS"), std::vector<std::string>{"0"});
    EXPECT_EQ(PR->Rows("select lastpbatch from prdatabaseinfo"),
              std::vector<std::string>{c.stored});
    if (c.status) {
      EXPECT_EQ(StatusOf(Form->HoToPrJob(),
                         "Calling HO to get records updates for table(s) PRCUSTRENTALLIST with a "
                         "pbatch >= 5"),
                c.status);
    }
  }
}

// The field list and the rows are bounded by the table's columns before they are split or
// parsed: a longer field list fails the line, a row of more values than its fields fails alone.
TEST_F(HoToPrJob, FieldListsAndRowsAreBoundedByTheTablesColumns) {
  const std::string commas(1 << 20, ',');
  Office.records("PRTablesUpdate",
                 {{"CurrentPbatch", 9},
                  {"tables", json::array({table("PRCUSTRENTALLIST", "CUSTKEY" + commas, {})})}});
  run();
  ASSERT_EQ(errors().size(), 1u) << AllLines(Form->HoToPrJob());
  EXPECT_EQ(errors()[0].rfind("General error in job \"HO to PR\" : The field list of "
                              "PRCUSTRENTALLIST holds 1048577 fields, more than the ",
                              0),
            0u)
      << errors()[0];
  EXPECT_TRUE(errors()[0].ends_with(
      " columns of TBoPRCUSTRENTALLIST. BO needs to be regenerated and a new version of the agent "
      "needs to be provided."))
      << errors()[0];
  EXPECT_EQ(PR->Rows("select lastpbatch from prdatabaseinfo"), std::vector<std::string>{"5"});

  const std::string manyValues = "[\"K2\",\"Ann\"" + Repeated(",\"\"", 1 << 20) + "]";
  Office.records("PRTablesUpdate",
                 {{"CurrentPbatch", 9},
                  {"tables", json::array({table("PRCUSTRENTALLIST", "CUSTKEY,FIRST_NAME",
                                                {R"(["K1","new"])", manyValues})})}});
  run();
  ASSERT_EQ(errors().size(), 1u) << AllLines(Form->HoToPrJob()).substr(0, 2000);
  EXPECT_EQ(errors()[0].rfind("Could not write PRCUSTRENTALLIST (CUSTKEY=?): The compact row "
                              "holds more values than its 2 fields: [\"K2\",\"Ann\",\"\"",
                              0),
            0u)
      << errors()[0].substr(0, 300);
  EXPECT_LT(errors()[0].size(), 300u);
  EXPECT_EQ(PR->Rows("select CUSTKEY || ':' || FIRST_NAME from PRCUSTRENTALLIST"),
            std::vector<std::string>{"K1:new"});
  EXPECT_EQ(PR->Rows("select lastpbatch from prdatabaseinfo"), std::vector<std::string>{"9"});
}

// A publication that names a key twice or holds an item with a line break is applied once: the
// agent the restart starts finds nothing new in it. A byte-order mark an editor left before the
// first item is no part of its name.
TEST_F(HoToPrJob, PublishedParametersRewriteTheFileOnceAndRestartTheAgent) {
  const std::string storedPwd = EncodeStoredPassword(Env("KESTRUNE_FTP_PASSWORD"));
  publish("KESTRUNE_INI", "M", "VALUEMEMO",
          "\xEF\xBB\xBF"
          "FTP_MODE=P,POS_TO_INTERIM_SEND_FREQUENCY=60\r\n\"FTP_PWD=" +
              storedPwd +
              "\" INI_FTP_PWD=s3cret CASH_ID=0204 WS_HO=http://a WS_HO=http://b "
              "\"NOTE=one\r\ntwo\"");
  run();
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "The published parameter NOTE is refused: its name or value holds a line "
                          "break or a NUL character, which the parameter file cannot hold."});
  EXPECT_TRUE(logged("Changing parameter FTP_MODE from: \"F\" to \"P\""));
  EXPECT_TRUE(logged("Changing parameter POS_TO_INTERIM_SEND_FREQUENCY from: \"\" to \"60\""));
  EXPECT_TRUE(logged("Changing parameter INI_FTP_PWD from: \"**********\" to \"**********\""));
  EXPECT_TRUE(logged("Changing parameter WS_HO from: \"\" to \"http://b\""));
  EXPECT_FALSE(logged("Changing parameter WS_HO from: \"\" to \"http://a\""));
  EXPECT_TRUE(logged("New parameters detected!"));
  EXPECT_TRUE(logged("Waiting Kestrune Guard to restart the agent."));
  const std::string written = ReadFile(Ini());
  EXPECT_NE(written.find("FTP_MODE=P\n"), std::string::npos) << written;
  EXPECT_NE(written.find("POS_TO_INTERIM_SEND_FREQUENCY=60\n"), std::string::npos);
  EXPECT_NE(written.find("WS_HO=http://b\n"), std::string::npos);
  EXPECT_EQ(written.find("two"), std::string::npos);
  // The published cash id is this station's own: the identity file the next start reads agrees.
  EXPECT_NE(written.find("CASH_ID=0204\n"), std::string::npos) << written;
  EXPECT_EQ(ReadFile(Form->params().identityFileName()), "QFCLID=CLIENT1\nCASH_ID=0204\n");
  EXPECT_TRUE(fs::exists(Exe().string() + ".new"));
  EXPECT_TRUE(Form->quitRequested());
  for (const auto& line : JobLines(Form->HoToPrJob()))
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

  // The agent the restart starts: the same publication changes nothing, and asks for nothing.
  fs::remove(Exe().string() + ".new");
  StartForm();
  InstallHoToPrJob(*Form->HoToPrJob());
  RunJob(Form->HoToPrJob());
  EXPECT_TRUE(logged("No parameter change detected for the agent."));
  EXPECT_FALSE(fs::exists(Exe().string() + ".new"));
  EXPECT_FALSE(Form->quitRequested());
}

// A publication longer than a parameter file may be, or of more items than applying it should
// cost, is the head office's fault: refused whole.
TEST_F(HoToPrJob, APublicationPastItsBoundsIsRefusedWhole) {
  struct TCase {
    const char* name;
    std::size_t bytes;  // at least
    int items;          // at least
    const char* why;
  };
  for (const TCase& c : {TCase{"past 64 KiB", 64 * 1024 + 1, 0, " bytes, more than the 65536 "},
                         TCase{"past 1024 items", 0, 1025, " items, more than the 1024 "}}) {
    SCOPED_TRACE(c.name);
    std::string published = "FTP_MODE=P";
    for (int i = 1; published.size() < c.bytes || i < c.items; ++i)
      published += ",K" + std::to_string(i) + "=1";
    PR->Exec({"DELETE FROM PRPARAMVALUEBYLEVEL WHERE PARAMID = 'KESTRUNE_INI'",
              "DELETE FROM PRPARAM WHERE PARAMID = 'KESTRUNE_INI'"});
    publish("KESTRUNE_INI", "M", "VALUEMEMO", published);
    run();
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors().front().rfind("General error in job \"HO to PR\" : The published "
                                     "KESTRUNE_INI holds ",
                                     0),
              0u)
        << errors().front();
    EXPECT_NE(errors().front().find(c.why), std::string::npos) << errors().front();
    // The file the start wrote back is left as it was.
    EXPECT_NE(ReadFile(Ini()).find("FTP_MODE=F\n"), std::string::npos) << ReadFile(Ini());
    EXPECT_FALSE(Form->quitRequested());
  }
}

}  // namespace
}  // namespace kestrune::test
