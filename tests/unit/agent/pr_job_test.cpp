// The reference-database job end to end in a headless agent: packages on the FTP peer, databases
// on the Firebird server, a folder standing in for the central station's share, the refresh event
// at the fake head office.
#include "agent/pr_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_station.hpp"
#include "common/format_settings.hpp"
#include "common/stored_password.hpp"
#include "db/fb_services.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "exchange/interim_wrapper_core.hpp"
#include "exchange/shell_calls.hpp"
#include "exchange/soap_client.hpp"
#include "platform/fake_service_control.hpp"
#include "platform/guard_service.hpp"
#include "platform/process_control.hpp"
#include "support/create_table.hpp"
#include "support/head_office.hpp"
#include "support/test_env.hpp"
#include "support/zip_builder.hpp"
#include "tables/table_decl.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

/// A reference database's text time, some hours before now.
std::string hoursAgo(double hours) { return FormatIsoDateTime(Now() - hours / 24); }

class POSPRJob : public TAgentStation {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    RegisterTableClasses();
    static std::atomic<int> counter{0};
    Id = std::to_string(getpid()) + "_" + std::to_string(++counter);
    DbFolder = fs::path(Env("KESTRUNE_FB_SCRATCH")) / ("prjob_" + Id);
    Share = Station / "shares" / "CENTRALPC" / "posdb";
    fs::create_directories(DbFolder);
    fs::create_directories(Share);
    chmod(DbFolder.c_str(), 0777);
    SetDefaultDbAdminPassword(Env("ISC_PASSWORD"));
    Services.SetState("FbServer", TServiceState::Running);
    Services.SetState("FbGuardian", TServiceState::Running);
    Services.SetState(kGuardServiceName, TServiceState::Running);
    Services.OnControl([this](const std::string&, int code) { Guard.HandleControl(code); });
    gInterimUrl = Office.interimDocumentUrl();
    gHOServicePwd = "TomLitUnRomanJaune";
    SetHeadOfficeShellCalls(&Calls);
  }
  void TearDown() override {
    SetHeadOfficeShellCalls(nullptr);
    StopQfCorpLogSender(std::chrono::seconds(10));
    DropInterimDocument(gInterimUrl);
    TAgentStation::TearDown();
    for (const char* name : {"pr.fdb", "pr.bak"}) dropIfThere(DbFolder / name);
    fs::remove_all(DbFolder);
  }

  std::unique_ptr<TIBDatabase> login(const fs::path& file) {
    auto db = std::make_unique<TIBDatabase>();
    db->DatabaseName =
        Env("KESTRUNE_FB_HOST") + "/" + Env("KESTRUNE_FB_PORT") + ":" + file.string();
    db->UserName = Env("ISC_USER");
    db->Password = Env("ISC_PASSWORD");
    return db;
  }
  void exec(TIBDatabase& db, const std::vector<std::string>& statements) {
    for (const auto& text : statements) {
      TIBTransaction& t = CreateIBTransaction(db, true, false);
      t.StartTransaction();
      TIBSQL sql(db, &t);
      sql.SetSQL(text);
      sql.ExecQuery();
      t.Commit();
      db.FreeTransaction(t);
    }
  }
  /// A reference database file generated at `generated`, with one stored transfer `transfer`.
  void makeReference(const fs::path& file, const std::string& generated,
                     const std::string& transfer) {
    auto db = login(file);
    db->CreateDatabase();
    std::vector<std::string> statements{
        "CREATE TABLE PRDATABASEINFO (GENERATEDDATETIME TIMESTAMP, COMPANYNAME VARCHAR(100), "
        "LASTPBATCH INTEGER)",
        "INSERT INTO PRDATABASEINFO VALUES ('" + generated + "', 'Kestrune Test', 1)"};
    for (const char* table : {"PRPARAMVALUEBYLEVEL", "PRCASHUNITS", "PRSTOREDTRH", "PRSTOREDTRD",
                              "PRSTOREDTRDS", "PICTURE", "PRCUSTRESS"})
      statements.push_back(CreateTableStatement(*TableClassInfo(table)));
    statements.push_back("INSERT INTO PRSTOREDTRH (TRANSFERID) VALUES ('" + transfer + "')");
    // The branch's central station is another computer.
    statements.push_back(
        "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
        "('BR_CENTRAL_CASHID', 'BRA', '02', '0201')");
    statements.push_back(
        "INSERT INTO PRCASHUNITS (CASHID, BRANCHID, COMPUTERNAME, DBFOLDER, FBPORT) VALUES "
        "('0201', '02', 'CENTRALPC', '/srv/pos/db', 3050)");
    exec(*db, statements);
    db->Close();
  }
  void dropIfThere(const fs::path& file) {
    if (!fs::exists(file)) return;
    try {
      // A backup stays shut down; anything else is online already.
      BringFirebirdDatabaseOnline(LocalServerAdmin(Env("KESTRUNE_FB_PORT")), file.string());
    } catch (const std::exception&) {
    }
    try {
      auto db = login(file);
      db->Open();
      db->DropDatabase();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping " << file << ": " << e.what();
    }
  }
  /// The station's current pr.fdb, locally generated 3 hours ago with transfer "LOCAL".
  void makeLocalDatabase() {
    makeReference(DbFolder / "pr.fdb", hoursAgo(3), "LOCAL");
    std::ofstream(DbFolder / "pr.zip") << "old package";
  }
  /// A package on the server generated at `generated` (its database says `dbGenerated`).
  void publish(const std::string& generated, const std::string& dbGenerated = "",
               const std::string& company = "Kestrune Test", bool withInfoRow = true) {
    const fs::path file = DbFolder / ("package_" + Id + ".fdb");
    makeReference(file, dbGenerated.empty() ? generated : dbGenerated, "FROMHO");
    if (!withInfoRow) {
      auto db = login(file);
      db->Open();
      exec(*db, {"DELETE FROM PRDATABASEINFO"});
      db->Close();
    }
    const std::string database = ReadFile(file);
    fs::remove(file);
    WriteZip(Remote / "pr.zip", {{"pr.fdb", database}});
    fs::permissions(Remote / "pr.zip", fs::perms::all);
    Serve("pospr-manifest.txt",
          "GENERATED_DATE_TIME=" + generated + "\r\nCOMPANY_NAME=" + company + "\r\n");
  }
  /// One run of the job; `prepare` sets the window up first.
  void run(const std::function<void(TfrmMainForm&)>& prepare = {}) {
    WriteFile(Ini(), "TEST_MODE=Y\n" + ServerParams() + "POSPR_FTP_FOLDER=/" + Tag +
                         "\nPOSPR_LOCAL_DB_FOLDER=" + DbFolder.string() +
                         "\nCOMPANY_NAME=Kestrune Test\nCASH_ID=0203\nQFCLID=CLIENT1\nFB_PORT=" +
                         Env("KESTRUNE_FB_PORT") +
                         "\nFB_SERVER_SVC=FbServer\nFB_GUARD_SVC=FbGuardian\nAGENT_DB_USER=" +
                         Env("ISC_USER") + "\nAGENT_DB_PWD=" + Env("ISC_PASSWORD") +
                         "\nFB_ADMIN_PWD=" + Env("ISC_PASSWORD") +
                         "\nSHARES_ROOT=" + (Station / "shares").string() + "\n");
    Form.reset();
    StartForm();
    Form->setServiceControl(&Services);
    if (prepare) prepare(*Form);
    // The other users of the old database are disconnected at once.
    Form->POSPRJob()->setThreadFactory([] {
      auto thread = std::make_shared<TPOSPRJobThread>();
      thread->ShutdownForceAfterSec = 0;
      return thread;
    });
    RunJob(Form->POSPRJob());
  }
  bool logged(const std::string& line) const { return Logged(Form->POSPRJob(), line); }
  std::vector<std::string> errors() const { return ErrorLines(Form->POSPRJob()); }

  /// The generation time and stored transfers of the station's pr.fdb, as the agent reads it.
  std::string localDatabase() {
    auto db = login(DbFolder / "pr.fdb");
    db->Open();
    return FormatIsoDateTime(GetSqlValueDateTime(
               *db, "select generateddatetime from prdatabaseinfo", TDateTime())) +
           " " + GetSqlValueStr(*db, "select list(TRANSFERID, ',') from PRSTOREDTRH", "");
  }

  std::string Id;
  fs::path DbFolder, Share;
  TFakeServiceControl Services;
  TGuardService Guard{Services, "FbGuardian", "FbServer"};
  THeadOffice Office;
  THeadOfficeShellCalls Calls;
};

TEST_F(POSPRJob, NewerPackageReplacesTheHeldDatabaseAndKeepsTheLocalRows) {
  makeLocalDatabase();
  const std::string remote = hoursAgo(1);
  publish(remote);
  const std::string before = localDatabase();
  auto holder = login(DbFolder / "pr.fdb");
  holder->Open();
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_TRUE(logged("Clean Database Shutdown successful."));
  EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
  EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), remote + "\r\n");
  EXPECT_TRUE(fs::exists(DbFolder / "pr.bak"));
  EXPECT_FALSE(fs::exists(DbFolder / "pr.fdb.new"));
  holder.reset();

  const nlohmann::json events = Office.awaitCalls("WriteToQfCorpLog", 1);
  ASSERT_EQ(events.size(), 1u);
  const nlohmann::json& event = events[0].at("request");
  EXPECT_EQ(event.at("moduleName"), "kestrune.exe");
  EXPECT_EQ(event.at("eventMsg"), "PR database downloaded and updated successfully.");
  EXPECT_EQ(event.at("eventDetail"), Form->exePath().parent_path().string() + "/");
  EXPECT_EQ(event.at("version"), Form->FileVersion);
  EXPECT_EQ(event.at("level"), "info");
  EXPECT_EQ(event.at("resultCode"), 201);
  EXPECT_EQ(event.at("authInfo"), (nlohmann::json{{"qfclientID", "CLIENT1"},
                                                  {"password", "TomLitUnRomanJaune"},
                                                  {"branchid", "02"},
                                                  {"cashid", "0203"}}));
}

TEST_F(POSPRJob, SameGenerationTimeIsAlreadyUpToDate) {
  makeLocalDatabase();
  const std::string local = localDatabase().substr(0, 19);
  publish(local);
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_TRUE(logged("Remote file is not younger than local file. Nothing more to do."));
  EXPECT_EQ(Form->LogTree().Find(Form->POSPRJob()->LastJobLogNode)->status, "Already up-to-date.");
  EXPECT_EQ(localDatabase(), local + " LOCAL");
  EXPECT_FALSE(fs::exists(DbFolder / "LastPrDownloadCompleted.txt"));
}

TEST_F(POSPRJob, CompanyMismatchChangesNothing) {
  makeLocalDatabase();
  publish(hoursAgo(1), "", "Other Company");
  run();
  ASSERT_FALSE(errors().empty());
  EXPECT_NE(errors().back().find("Company name mismatch: \"Other Company\" -vs- \"Kestrune "
                                 "Test\". Please revise the manifest file and qfclient "
                                 "record."),
            std::string::npos)
      << errors().back();
  EXPECT_EQ(ReadFile(DbFolder / "pr.zip"), "old package");
  EXPECT_NE(localDatabase().find(" LOCAL"), std::string::npos);
}

TEST_F(POSPRJob, UnusablePackagesAreRefusedBeforeAnythingIsClosedAndNotFetchedAgain) {
  struct TCase {
    const char* name;
    bool corrupt;
    bool withInfoRow;
  };
  for (const auto& c :
       {TCase{"corrupt package", true, true}, TCase{"no PRDATABASEINFO row", false, false}}) {
    SCOPED_TRACE(c.name);
    makeLocalDatabase();
    const std::string before = localDatabase();
    const std::string remote = hoursAgo(1);
    publish(remote, "", "Kestrune Test", c.withInfoRow);
    if (c.corrupt) {
      std::string broken = ReadFile(Remote / "pr.zip");
      broken.resize(broken.size() / 2);
      std::ofstream(Remote / "pr.zip", std::ios::binary | std::ios::trunc) << broken;
    }
    run();
    EXPECT_FALSE(errors().empty());
    EXPECT_TRUE(LoggedPart(Form->POSPRJob(),
                           "It is not downloaded again until the manifest "
                           "changes."))
        << AllLines(Form->POSPRJob());
    EXPECT_FALSE(logged("Making sure POS is closed"));
    EXPECT_EQ(localDatabase(), before);
    EXPECT_FALSE(fs::exists(DbFolder / "pr.fdb.new"));
    EXPECT_FALSE(fs::exists(DbFolder / "pr.zip"));
    EXPECT_FALSE(fs::exists(DbFolder / "LastPrDownloadCompleted.txt"));

    // The same manifest again: the package is not fetched.
    run();
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(
        logged("The package of this manifest was refused before. Waiting for a new manifest."));
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
    EXPECT_EQ(localDatabase(), before);
    dropIfThere(DbFolder / "pr.fdb");
  }
  // A new manifest brings a package that is installed.
  makeLocalDatabase();
  const std::string newer = hoursAgo(0.5);
  publish(newer);
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(localDatabase(), newer + " FROMHO,LOCAL");
  EXPECT_FALSE(fs::exists(DbFolder / "pospr-manifest.refused"));

  // No refresh was reported for the refused packages: the events go in order.
  const nlohmann::json events = Office.awaitCalls("WriteToQfCorpLog", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("request").at("eventMsg"),
            "PR database downloaded and updated successfully.");
}

TEST_F(POSPRJob, GenerationTimeASecondOffTheManifestIsInstalledWithAWarning) {
  makeLocalDatabase();
  const TDateTime remoteTime = Now() - 1.0 / 24;
  const std::string remote = FormatIsoDateTime(remoteTime);
  const std::string generated = FormatIsoDateTime(remoteTime + 1 / kSecsPerDay);
  publish(remote, generated);
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_TRUE(logged("Warning: the database of the package was generated " + generated +
                     ", its manifest says " + remote + ". It is installed."))
      << AllLines(Form->POSPRJob());
  EXPECT_EQ(localDatabase(), generated + " FROMHO,LOCAL");
  EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), generated + "\r\n");

  // The same manifest again: nothing is fetched or closed.
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_TRUE(logged("Remote file is not younger than local file. Nothing more to do."));
  EXPECT_FALSE(logged("Making sure POS is closed"));
}

TEST_F(POSPRJob, SatelliteCopiesFromTheCentralShareOnlyWhenItsStampMatches) {
  struct TCase {
    const char* name;
    double remoteHoursAgo;
    const char* stamp;  // "match", "older" or "none"
    bool shareHasPackage;
    const char* outcome;  // "copied", "waits" or "downloaded"
  };
  for (const auto& c :
       {TCase{"stamp matches", 0.5, "match", true, "copied"},
        TCase{"stamp older, within the wait", 0.5, "older", true, "waits"},
        TCase{"stamp older, wait over", 2.0, "older", true, "downloaded"},
        TCase{"no stamp, within the wait", 0.5, "none", true, "downloaded"},
        TCase{"stamp matches, share without package", 0.5, "match", false, "downloaded"}}) {
    SCOPED_TRACE(c.name);
    makeLocalDatabase();
    std::ofstream(DbFolder / "pw.fdb") << "";
    const std::string remote = hoursAgo(c.remoteHoursAgo);
    publish(remote);
    fs::remove_all(Share);
    fs::create_directories(Share);
    if (c.shareHasPackage) fs::copy_file(Remote / "pr.zip", Share / "pr.zip");
    if (std::string(c.stamp) != "none")
      std::ofstream(Share / "LastPrDownloadCompleted.txt")
          << (std::string(c.stamp) == "match" ? remote : hoursAgo(30)) << "\r\n";
    const std::string outcome = c.outcome;
    // What reaches the station shows where the package came from.
    if (outcome == "copied") fs::remove(Remote / "pr.zip");
    run([](TfrmMainForm& f) {
      f.centralPWPath = "CENTRALPC/3050:/srv/pos/db/pw.fdb";
      f.centralStationComputerName = "CENTRALPC";
      f.PrShareNameParamValue = "posdb";
    });
    if (outcome == "waits") {
      EXPECT_TRUE(logged(
          "File pr.zip on central is NOT ready yet to be copied. Will check again on next cycle."));
      EXPECT_NE(localDatabase().find(" LOCAL"), std::string::npos);
    } else {
      EXPECT_TRUE(errors().empty()) << errors().front();
      EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
      EXPECT_EQ(logged("File pr.zip copied from central successfully!"), outcome == "copied");
    }
    fs::remove(DbFolder / "LastPrDownloadCompleted.txt");
    for (const char* name : {"pr.fdb", "pr.bak"}) dropIfThere(DbFolder / name);
  }
}

}  // namespace
}  // namespace kestrune::test
