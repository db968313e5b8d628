// The reference database's facts and the station's own rows carried across a replaced pr.fdb,
// on small seeded databases on the Firebird server.
#include "agent/pr_database_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "bo/check_bo_columns.hpp"
#include "common/stored_password.hpp"
#include "db/fb_services.hpp"
#include "db/ib_database.hpp"
#include "db/ib_error.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/local_database.hpp"
#include "job_doubles.hpp"
#include "platform/fake_service_control.hpp"
#include "platform/guard_service.hpp"
#include "support/create_table.hpp"
#include "support/fb_test_database.hpp"
#include "support/test_env.hpp"
#include "tables/table_decl.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

/// The reference tables the facts and the carried rows come from.
std::vector<std::string> referenceTables() {
  std::vector<std::string> statements{
      "CREATE TABLE PRDATABASEINFO (GENERATEDDATETIME TIMESTAMP, COMPANYNAME VARCHAR(100), "
      "LASTPBATCH INTEGER)"};
  for (const char* table : {"PRPARAMVALUEBYLEVEL", "PRCASHUNITS", "PRSTOREDTRH", "PRSTOREDTRD",
                            "PRSTOREDTRDS", "PICTURE", "PRCUSTRESS"})
    statements.push_back(CreateTableStatement(*TableClassInfo(table)));
  return statements;
}

/// Rows of one column of a query on the database, joined by "|" per row.
std::vector<std::string> rowsOf(const TFbTestDatabase& db, const std::string& query) {
  auto conn = db.Connect();
  TIBTransaction& trx = conn->AddTransaction();
  trx.Params = {"read", "read_committed", "rec_version"};
  trx.StartTransaction();
  TIBSQL sql(*conn, &trx);
  sql.SetSQL(query);
  std::vector<std::string> out;
  for (sql.ExecQuery(); !sql.Eof(); sql.Next()) {
    std::string row;
    for (int i = 0; i < sql.FieldCount(); ++i) row += (i ? "|" : "") + sql.Field(i).AsString();
    out.push_back(row);
  }
  return out;
}

class PRDatabaseInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    RegisterTableClasses();
    SetAgentDbUser({Env("ISC_USER"), Env("ISC_PASSWORD")});
    static std::atomic<int> counter{0};
    Folder = fs::path(Env("KESTRUNE_FB_SCRATCH")) /
             ("prinfo_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
    fs::create_directories(Folder);
    // The server's own user creates the database files in it.
    chmod(Folder.c_str(), 0777);
    Services.SetState("FbServer", TServiceState::Running);
    Services.SetState("FbGuardian", TServiceState::Running);
    Services.SetState(kGuardServiceName, TServiceState::Running);
    Services.OnControl([this](const std::string&, int code) { Guard.HandleControl(code); });
    Args.databaseFile = (Folder / "pr.fdb").string();
    Args.fbPort = Env("KESTRUNE_FB_PORT");
    Args.cashId = "0203";
    Args.branchId = "02";
    Args.serverService = "FbServer";
    Args.guardianService = "FbGuardian";
  }
  void TearDown() override {
    PR.reset();
    fs::remove_all(Folder);
  }

  /// A new pr.fdb generated at the time given, for the company "Kestrune Test"; the framework
  /// compares its columns again, as after a refresh.
  void createReference(const std::string& generated) {
    ResetBOColumnsCheck("BO_PR");
    PR.reset();
    PR = std::make_unique<TFbTestDatabase>("pr", Folder.string());
    PR->Exec(referenceTables());
    PR->Exec({"INSERT INTO PRDATABASEINFO VALUES ('" + generated + "', 'Kestrune Test', 7)"});
  }
  bool read(TPRInfoMode mode, TPRCarriedRows* rows = nullptr) {
    return ReadPRDatabaseInfo(Services, &Log, &Clock, kNoNode, Args, mode, rows, Info);
  }

  fs::path Folder;
  TFakeServiceControl Services;
  TGuardService Guard{Services, "FbGuardian", "FbServer"};
  TRecordingLog Log;
  TSteppedClock Clock;
  TPRDatabaseArgs Args;
  TPRDatabaseInfo Info;
  std::unique_ptr<TFbTestDatabase> PR;
};

TEST_F(PRDatabaseInfo, FactsAreReadBackWithTheCentralPathAndThePicturesAccount) {
  createReference("2026-12-01 04:30:15");
  PR->Exec(
      {"INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
       "('BR_CENTRAL_CASHID', 'BRA', '02', '0201')",
       "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
       "('BR_CENTRAL_CASHID', 'BRA', '03', '0301')",
       "INSERT INTO PRCASHUNITS (CASHID, BRANCHID, COMPUTERNAME, DBFOLDER, FBPORT, SHORTKEY) "
       "VALUES ('0201', '02', 'POS-CENTRAL', '/srv/pos/db', 3051, 'C1')",
       "INSERT INTO PRCASHUNITS (CASHID, BRANCHID, COMPUTERNAME, DBFOLDER, SHORTKEY) "
       "VALUES ('0203', '02', 'POS-SAT', '/srv/pos/db/', 'S3')",
       "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
       "('IMG_FTP_USER', 'GLO', '', 'pictures')",
       "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
       "('IMG_FTP_PWD', 'GLO', '', '" +
           EncodeStoredPassword("pict'ure pass") + "')",
       "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
       "('IMG_FTP_PASSIVE', 'GLO', '', 'Y')"});
  std::vector<std::string> published;
  Args.publishCentralComputerName = [&](const std::string& name) { published.push_back(name); };
  ASSERT_TRUE(read(TPRInfoMode::ReadInfo)) << Log.Errors().front();
  EXPECT_EQ(published, std::vector<std::string>{"POS-CENTRAL"});
  EXPECT_EQ(FormatIsoDateTime(Info.generatedDateTime), "2026-12-01 04:30:15");
  EXPECT_EQ(Info.companyName, "Kestrune Test");
  EXPECT_EQ(Info.centralStationComputerName, "POS-CENTRAL");
  EXPECT_EQ(Info.centralPWPath, "POS-CENTRAL/3051:/srv/pos/db/pw.fdb");
  EXPECT_EQ(Info.picturesFtpUser, "pictures");
  EXPECT_EQ(Info.picturesFtpPwd, "pict'ure pass");
  EXPECT_EQ(Info.picturesFtpPassive, "Y");
  EXPECT_EQ(CashShortKey(), "S3");
  EXPECT_TRUE(Log.Errors().empty());
  for (const char* line : {"Firebird server is RUNNING. OK.",
                           "Generated Date and Time : Tue, Dec 1, 2026 - 04:30:15 am",
                           "Company Name : Kestrune Test", "Branch Central CashID: 0201",
                           "Branch Central PW Path: POS-CENTRAL/3051:/srv/pos/db/pw.fdb",
                           "Pictures FTP User: pictures"})
    EXPECT_TRUE(Log.Has(line)) << line;
  for (const auto& line : Log.Texts())
    EXPECT_EQ(line.find("pict'ure pass"), std::string::npos) << "password logged: " << line;
}

TEST_F(PRDatabaseInfo, BranchWithoutCentralCashGetsAnEmptyPathAndAnErrorLine) {
  createReference("2026-12-01 04:30:15");
  PR->Exec(
      {"INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
       "('IMG_FTP_PWD', 'GLO', '', 'plain text')"});
  bool published = false;
  Args.publishCentralComputerName = [&](const std::string&) { published = true; };
  EXPECT_TRUE(read(TPRInfoMode::ReadInfo));
  EXPECT_FALSE(published);
  EXPECT_EQ(Info.centralPWPath, "");
  EXPECT_EQ(Info.picturesFtpPwd, "plain text");
  EXPECT_EQ(Log.Errors(), (std::vector<std::string>{"Branch Central CashID: PARAMETER NOT DEFINED "
                                                    "IN CONFIGURATOR (for BRA 02)"}));
}

TEST_F(PRDatabaseInfo, MissingFileIsNoErrorAndUnreachableServerIs) {
  EXPECT_TRUE(read(TPRInfoMode::ReadInfo));
  EXPECT_EQ(Info.generatedDateTime, TDateTime());
  EXPECT_TRUE(Log.Has("The local database file does not exists: " + Args.databaseFile));

  createReference("2026-12-01 04:30:15");
  Args.fbPort = "1";  // nothing listens there
  EXPECT_FALSE(read(TPRInfoMode::ReadInfo));
  ASSERT_EQ(Log.Errors().size(), 1u);
  const std::string error = Log.Errors()[0];
  EXPECT_EQ(error.rfind("Error reading database info: \r\nCould not connect to 127.0.0.1/1:", 0),
            0u)
      << error;
  EXPECT_NE(error.find("Firebird services must be installed and started."), std::string::npos)
      << error;
}

TEST_F(PRDatabaseInfo, StoppedServerIsRestartedThroughTheGuardFirst) {
  createReference("2026-12-01 04:30:15");
  Services.SetState("FbServer", TServiceState::Stopped);
  EXPECT_TRUE(read(TPRInfoMode::ReadInfo));
  EXPECT_TRUE(Log.Has("Firebird service is NOT running. Starting it..."));
  EXPECT_EQ(Services.QueryServiceState("FbServer"), TServiceState::Running);
  EXPECT_EQ(Services.SentControls().size(), 4u);
}

TEST_F(PRDatabaseInfo, LocalRowsSurviveTheReplacementOfTheDatabase) {
  for (const bool custRessEnabled : {true, false}) {
    SCOPED_TRACE(custRessEnabled ? "customer resources on" : "customer resources off");
    Args.custRessEnabled = custRessEnabled;
    createReference("2026-12-01 04:30:15");
    PR->Exec(
        {"INSERT INTO PRSTOREDTRH (TRANSFERID, FROMBRANCH, TOBRANCH) VALUES ('T1', '02', "
         "'05')",
         "INSERT INTO PRSTOREDTRD (TRANSFERID, SKUID, QSHIPPED) VALUES ('T1', 'S1', 4)",
         "INSERT INTO PRSTOREDTRDS (TRANSFERID, SKUID, SCANORDER, SERIALNUM) VALUES "
         "('T1', 'S1', 1, 'SN-1')",
         "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, TOSEND) VALUES ('P1', 'a.jpg', 'Y')",
         "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, OPTYPE) VALUES ('P2', 'b.jpg', 'U')",
         "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY) VALUES ('P3', 'c.jpg')",
         "INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID, TOSEND) VALUES ('R1', 'X', "
         "'02', 'Y')",
         "INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID, TOSEND) VALUES ('R2', 'X', "
         "'02', 'N')"});
    TPRCarriedRows rows;
    ASSERT_TRUE(read(TPRInfoMode::SaveLocalRows, &rows));
    EXPECT_TRUE(Log.Has("Reading Stored Transfers completed. 1 H, 1 D, 1 DS."));
    EXPECT_TRUE(Log.Has("Reading Pictures to preserve completed. 2 pictures."));
    EXPECT_EQ(rows.custRess.count(), custRessEnabled ? 1u : 0u);

    createReference("2026-12-02 04:30:15");
    ASSERT_TRUE(read(TPRInfoMode::RestoreLocalRows, &rows)) << Log.Errors().front();
    EXPECT_EQ(FormatIsoDateTime(Info.generatedDateTime), "2026-12-02 04:30:15");
    EXPECT_EQ(rowsOf(*PR, "select TRANSFERID, FROMBRANCH, TOBRANCH from PRSTOREDTRH"),
              (std::vector<std::string>{"T1|02|05"}));
    EXPECT_EQ(rowsOf(*PR, "select TRANSFERID, SKUID, QSHIPPED from PRSTOREDTRD"),
              (std::vector<std::string>{"T1|S1|4"}));
    EXPECT_EQ(rowsOf(*PR, "select SERIALNUM from PRSTOREDTRDS"),
              (std::vector<std::string>{"SN-1"}));
    EXPECT_EQ(rowsOf(*PR, "select PICTUREID from PICTURE order by 1"),
              (std::vector<std::string>{"P1", "P2"}));
    EXPECT_EQ(rowsOf(*PR, "select RESSID from PRCUSTRESS"),
              custRessEnabled ? std::vector<std::string>{"R1"} : std::vector<std::string>{});
    EXPECT_TRUE(Log.Has("Stored transfers restored."));
    EXPECT_EQ(Log.Has("No preserved CustRess to restore."), false);
    Log.Lines.clear();
  }
}

TEST_F(PRDatabaseInfo, LinesWithoutTheirHeaderAreNotRestored) {
  createReference("2026-12-01 04:30:15");
  PR->Exec({"INSERT INTO PRSTOREDTRD (TRANSFERID, SKUID, QSHIPPED) VALUES ('T9', 'S9', 1)"});
  TPRCarriedRows rows;
  ASSERT_TRUE(read(TPRInfoMode::SaveLocalRows, &rows));
  EXPECT_EQ(rows.storedTransferLines.count(), 1u);
  createReference("2026-12-02 04:30:15");
  ASSERT_TRUE(read(TPRInfoMode::RestoreLocalRows, &rows));
  EXPECT_TRUE(Log.Has("No stored transfers headers to restore."));
  EXPECT_TRUE(Log.Has("No preserved pictures to restore."));
  EXPECT_TRUE(rowsOf(*PR, "select TRANSFERID from PRSTOREDTRD").empty());
}

// A group the new database cannot take whole, or whose restore is asked to stop, is kept nowhere
// in it: the caller learns why and keeps the old database.
TEST_F(PRDatabaseInfo, AGroupCutShortIsRolledBack) {
  struct TCase {
    const char* name;
    bool cancel;
    bool refused;
    const char* error;
  };
  for (const TCase& c : {TCase{"a table missing", false, true,
                               "Error restoring transfers: 1 row(s) could not be written."},
                         TCase{"asked to stop", true, false,
                               "Error restoring transfers: The restore was asked to stop."}}) {
    SCOPED_TRACE(c.name);
    createReference("2026-12-01 04:30:15");
    PR->Exec({"INSERT INTO PRSTOREDTRH (TRANSFERID) VALUES ('T1')",
              "INSERT INTO PRSTOREDTRD (TRANSFERID, SKUID, QSHIPPED) VALUES ('T1', 'S1', 4)",
              "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, TOSEND) VALUES ('P1', 'a.jpg', 'Y')"});
    TPRCarriedRows rows;
    ASSERT_TRUE(read(TPRInfoMode::SaveLocalRows, &rows));
    EXPECT_FALSE(Info.rowsRefused);

    createReference("2026-12-02 04:30:15");
    if (!c.cancel) PR->Exec({"DROP TABLE PRSTOREDTRD"});
    if (c.cancel) Clock.RequestCancel();
    EXPECT_FALSE(read(TPRInfoMode::RestoreLocalRows, &rows));
    EXPECT_EQ(Info.rowsRefused, c.refused);
    EXPECT_TRUE(rowsOf(*PR, "select TRANSFERID from PRSTOREDTRH").empty());
    EXPECT_TRUE(rowsOf(*PR, "select PICTUREID from PICTURE").empty());
    EXPECT_NE(Log.Errors().back().find(c.error), std::string::npos) << Log.Errors().back();
  }
}

// Where the new database cannot take a carried row whole (a value in a column it lacks, no value
// in a column it requires of a new row), a change still to send refuses its group, which is rolled
// back; a row already sent goes in without the value its table lost, or is left out with a line.
TEST_F(PRDatabaseInfo, ARowTheNewDatabaseCannotTakeWholeRefusesItsGroupOnlyWithAPendingChange) {
  struct TCase {
    const char* name;
    const char* marker;  // P1's OPTYPE
    const char* angle;   // P1's VIEWANGLE
    const char* fresh;   // on the new database
    const char* line;    // what is said of P1
    const char* kept;    // the pictures of the new database
  };
  const char* dropped = "ALTER TABLE PICTURE DROP VIEWANGLE";
  const char* required = "ALTER TABLE PICTURE ALTER COLUMN VIEWANGLE SET NOT NULL";
  for (const TCase& c : {
           TCase{"a value still to send in a dropped column", "U", "'side'", dropped,
                 "The station's row PICTUREID = P1 of PICTURE holds a value in VIEWANGLE, a "
                 "column the new database does not have.",
                 ""},
           TCase{"a sent value in a dropped column", "", "'side'", dropped, nullptr, "P1,P2"},
           TCase{"no value still to send in a required column", "U", "NULL", required,
                 "The station's row PICTUREID = P1 of PICTURE has no value in VIEWANGLE, which "
                 "the new database requires.",
                 ""},
           TCase{"no sent value in a required column", "", "NULL", required,
                 "The station's row PICTUREID = P1 of PICTURE, already sent, is left out: the new "
                 "database requires a value in VIEWANGLE, which it has not.",
                 "P2"},
       }) {
    SCOPED_TRACE(c.name);
    createReference("2026-12-01 04:30:15");
    const bool toDrop = std::string(c.fresh) == dropped;
    PR->Exec({std::string("INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, VIEWANGLE, OPTYPE) "
                          "VALUES ('P1', 'a.jpg', ") +
                  c.angle + ", '" + c.marker + "')",
              std::string("INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, VIEWANGLE, OPTYPE) "
                          "VALUES ('P2', 'b.jpg', ") +
                  (toDrop ? "NULL" : "'front'") + ", 'I')"});
    TPRCarriedRows rows;
    ASSERT_TRUE(read(TPRInfoMode::SaveLocalRows, &rows));

    createReference("2026-12-02 04:30:15");
    PR->Exec({c.fresh});
    const bool refused = *c.kept == '\0';
    EXPECT_EQ(read(TPRInfoMode::RestoreLocalRows, &rows), !refused);
    EXPECT_EQ(Info.rowsRefused, refused);
    if (c.line) {
      EXPECT_TRUE(Log.Has(c.line)) << c.line;
    }
    const std::vector<std::string> kept =
        rowsOf(*PR, "select list(PICTUREID, ',') from (select PICTUREID from PICTURE order by 1)");
    EXPECT_EQ(kept.empty() ? "" : kept.front(), c.kept);
    Log.Lines.clear();
  }
}

// The database shut down under the restore (as when the server fails) makes every row fail: no
// fault of the rows, so nothing is refused.
TEST_F(PRDatabaseInfo, AServerFailureUnderTheRestoreRefusesNothing) {
  createReference("2026-12-01 04:30:15");
  PR->Exec({"INSERT INTO PRSTOREDTRH (TRANSFERID) VALUES ('T1')",
            "INSERT INTO PRSTOREDTRH (TRANSFERID) VALUES ('T2')"});
  TPRCarriedRows rows;
  ASSERT_TRUE(read(TPRInfoMode::SaveLocalRows, &rows));
  createReference("2026-12-02 04:30:15");
  PR->Detach();
  SetDefaultDbAdminPassword(Env("ISC_PASSWORD"));
  const TFbServerAdmin server = LocalServerAdmin(Env("KESTRUNE_FB_PORT"));
  // Asked before each row, once the group's transaction runs.
  class TShutDownAtFirstRow final : public ICancellableIntf {
   public:
    explicit TShutDownAtFirstRow(std::function<void()> act) : FAct(std::move(act)) {}
    bool cancelRequested() const override {
      if (FAct) std::exchange(FAct, nullptr)();
      return false;
    }
    void RequestCancel() override {}
    bool SleepFor(std::chrono::milliseconds) const override { return true; }

   private:
    mutable std::function<void()> FAct;
  } shutDown([&] {
    ShutdownFirebirdDatabase(
        server, Args.databaseFile, [](const std::string&) {}, 0);
  });
  EXPECT_FALSE(ReadPRDatabaseInfo(Services, &Log, &shutDown, kNoNode, Args,
                                  TPRInfoMode::RestoreLocalRows, &rows, Info));
  EXPECT_FALSE(Info.rowsRefused) << Log.Errors().back();
  BringFirebirdDatabaseOnline(server, Args.databaseFile);
  EXPECT_TRUE(rowsOf(*PR, "select TRANSFERID from PRSTOREDTRH").empty());
}

// A station whose database lacks a carried table (or a column its rows are chosen by) has no such
// rows to carry, and one that lacks a fact table still gives the others: the refresh goes on to
// fetch a package that holds them.
TEST_F(PRDatabaseInfo, WhatTheDatabaseInPlaceLacksHoldsNothingToCarry) {
  struct TCase {
    const char* name;
    std::string alter;
    const char* counts;  // headers, lines, details, pictures
    const char* error;   // the error line, if any
  };
  for (const auto& c : {
           TCase{"no table of transfer lines", "DROP TABLE PRSTOREDTRD", "1 0 1 1", ""},
           TCase{"pictures without the column they are chosen by",
                 "ALTER TABLE PICTURE DROP TOSEND", "1 1 1 0", ""},
           TCase{"no cash units", "DROP TABLE PRCASHUNITS", "1 1 1 1",
                 "The database has no table PRCASHUNITS with the columns its facts are read "
                 "from."},
       }) {
    SCOPED_TRACE(c.name);
    createReference("2026-12-01 04:30:15");
    PR->Exec({"INSERT INTO PRSTOREDTRH (TRANSFERID) VALUES ('T1')",
              "INSERT INTO PRSTOREDTRD (TRANSFERID, SKUID, QSHIPPED) VALUES ('T1', 'S1', 4)",
              "INSERT INTO PRSTOREDTRDS (TRANSFERID, SKUID, SCANORDER, SERIALNUM) VALUES "
              "('T1', 'S1', 1, 'SN-1')",
              "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, TOSEND) VALUES ('P1', 'a.jpg', 'Y')",
              c.alter});
    Log.Lines.clear();
    TPRCarriedRows rows;
    ASSERT_TRUE(read(TPRInfoMode::SaveLocalRows, &rows)) << Log.Errors().back();
    EXPECT_TRUE(Info.factsRead);
    EXPECT_EQ(FormatIsoDateTime(Info.generatedDateTime), "2026-12-01 04:30:15");
    EXPECT_EQ(std::to_string(rows.storedTransferHeaders.count()) + " " +
                  std::to_string(rows.storedTransferLines.count()) + " " +
                  std::to_string(rows.storedTransferLineDetails.count()) + " " +
                  std::to_string(rows.pictures.count()),
              c.counts);
    const std::string error = c.error;
    std::vector<std::string> errors;
    for (const auto& e : Log.Errors())
      if (e.find("PARAMETER NOT DEFINED") == std::string::npos) errors.push_back(e);
    EXPECT_EQ(errors, error.empty() ? std::vector<std::string>{} : std::vector<std::string>{error});
  }
}

// Customer resources that cannot be read stop the read like the other carried rows: they would
// be lost with the old database.
TEST_F(PRDatabaseInfo, UnreadableCustomerResourcesAreAnError) {
  createReference("2026-12-01 04:30:15");
  // A TOSEND no text compares with.
  PR->Exec({"DROP TABLE PRCUSTRESS",
            "CREATE TABLE PRCUSTRESS (RESSID VARCHAR(20) NOT NULL PRIMARY KEY, TOSEND INTEGER)",
            "INSERT INTO PRCUSTRESS (RESSID, TOSEND) VALUES ('R1', 1)"});
  for (const bool custRessEnabled : {false, true}) {
    SCOPED_TRACE(custRessEnabled ? "customer resources on" : "customer resources off");
    Args.custRessEnabled = custRessEnabled;
    Log.Lines.clear();
    TPRCarriedRows rows;
    EXPECT_EQ(read(TPRInfoMode::SaveLocalRows, &rows), !custRessEnabled);
    EXPECT_TRUE(Info.factsRead);
    EXPECT_EQ(Log.Errors().size(), custRessEnabled ? 2u : 1u);  // and the central cash's line
  }
}

// A package's database is checked for everything the station reads from it before it may take
// the place of the database in place; what is not the package's fault raises.
TEST_F(PRDatabaseInfo, APackageMustHoldWhatTheStationReadsFromIt) {
  struct TCase {
    const char* name;
    std::vector<std::string> package;  // statements on the package's database
    std::vector<std::string> inPlace;  // on the database in place, whose rows are carried
    bool custRessEnabled;
    const char* fault;  // empty: fit to be installed
  };
  createReference("2026-12-01 04:30:15");
  for (const auto& c : {
           TCase{"whole", {}, {}, true, ""},
           TCase{"no generation time",
                 {"UPDATE PRDATABASEINFO SET GENERATEDDATETIME = NULL"},
                 {},
                 false,
                 "its PRDATABASEINFO row has no generation time."},
           TCase{"no PRDATABASEINFO row",
                 {"DELETE FROM PRDATABASEINFO"},
                 {},
                 false,
                 "its database has no PRDATABASEINFO row."},
           TCase{"no parameters",
                 {"DROP TABLE PRPARAMVALUEBYLEVEL"},
                 {},
                 false,
                 "its database has no table PRPARAMVALUEBYLEVEL with the columns the station's "
                 "facts are read from."},
           TCase{"no transfer line details",
                 {"DROP TABLE PRSTOREDTRDS"},
                 {},
                 false,
                 "its database has no table PRSTOREDTRDS for the station's rows."},
           TCase{"pictures without the marker they are chosen by",
                 {"ALTER TABLE PICTURE DROP OPTYPE"},
                 {},
                 false,
                 "its table PICTURE has no column OPTYPE for the station's rows."},
           TCase{"no customer resources, not exchanged", {"DROP TABLE PRCUSTRESS"}, {}, false, ""},
           TCase{"no customer resources, exchanged",
                 {"DROP TABLE PRCUSTRESS"},
                 {},
                 true,
                 "its database has no table PRCUSTRESS for the station's rows."},
           TCase{"a transfer column the station holds a value in",
                 {"ALTER TABLE PRSTOREDTRH DROP TOBRANCH"},
                 {"INSERT INTO PRSTOREDTRH (TRANSFERID, TOBRANCH) VALUES ('T1', '05')"},
                 false,
                 "its table PRSTOREDTRH has no column TOBRANCH for a value in the station's row "
                 "TRANSFERID = T1 with a pending change of the database in place."},
           TCase{"a transfer column the station's transfer holds no value in",
                 {"ALTER TABLE PRSTOREDTRH DROP TOBRANCH"},
                 {"INSERT INTO PRSTOREDTRH (TRANSFERID) VALUES ('T1')"},
                 false,
                 ""},
           TCase{"a transfer column, the station having no transfer",
                 {"ALTER TABLE PRSTOREDTRH DROP TOBRANCH"},
                 {},
                 false,
                 ""},
           TCase{"a picture column a sent picture holds a value in",
                 {"ALTER TABLE PICTURE DROP VIEWANGLE"},
                 {"INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, VIEWANGLE, OPTYPE) VALUES ('P1', "
                  "'a.jpg', 'front', '')"},
                 false,
                 ""},
       }) {
    SCOPED_TRACE(c.name);
    if (!c.inPlace.empty()) PR->Exec(c.inPlace);
    TPRCarriedRows rows;
    ASSERT_TRUE(read(TPRInfoMode::SaveLocalRows, &rows));
    TPRDatabaseInfo facts;
    std::string fault;
    {
      TFbTestDatabase package("package", Folder.string());
      package.Exec(referenceTables());
      package.Exec(
          {"INSERT INTO PRDATABASEINFO VALUES ('2026-12-02 04:30:15', 'Kestrune Test', 8)"});
      if (!c.package.empty()) package.Exec(c.package);
      package.Detach();
      TPRDatabaseArgs args = Args;
      args.databaseFile = (Folder / "package.fdb").string();
      args.custRessEnabled = c.custRessEnabled;
      fault = PRPackageFault(args, &rows, facts);
    }
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(facts.factsRead, fault.empty());
    if (fault.empty()) {
      EXPECT_EQ(FormatIsoDateTime(facts.generatedDateTime), "2026-12-02 04:30:15");
    }
    if (!c.inPlace.empty()) createReference("2026-12-01 04:30:15");
  }

  // A file that is no database is the package's fault; an on-disk structure the server does not
  // support is the station's.
  TPRDatabaseArgs args = Args;
  args.databaseFile = (Folder / "garbage.fdb").string();
  std::ofstream(args.databaseFile) << std::string(64 * 1024, 'x');
  MakeAccessibleToServer(args.databaseFile);
  TPRDatabaseInfo facts;
  EXPECT_EQ(PRPackageFault(args, nullptr, facts).rfind("its database does not open: ", 0), 0u);

  std::string database;
  {
    TFbTestDatabase newer("newer", Folder.string());
    newer.Exec(referenceTables());
    newer.Detach();
    std::ifstream in(Folder / "newer.fdb", std::ios::binary);
    database.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  database[18] = 13;  // the header page's on-disk structure version
  args.databaseFile = (Folder / "ods13.fdb").string();
  std::ofstream(args.databaseFile, std::ios::binary) << database;
  MakeAccessibleToServer(args.databaseFile);
  try {
    PRPackageFault(args, nullptr, facts);
    ADD_FAILURE() << "opened";
  } catch (const EIBError& e) {
    EXPECT_TRUE(IsUnsupportedOnDiskStructure(e)) << e.what();
  }
}

}  // namespace
}  // namespace kestrune::test
