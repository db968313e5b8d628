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
  /// A package on the server generated at `generated` (its database says `dbGenerated`), changed
  /// by `alter` statements.
  void publish(const std::string& generated, const std::string& dbGenerated = "",
               const std::string& company = "Kestrune Test",
               const std::vector<std::string>& alter = {}) {
    const fs::path file = DbFolder / ("package_" + Id + ".fdb");
    makeReference(file, dbGenerated.empty() ? generated : dbGenerated, "FROMHO");
    if (!alter.empty()) {
      auto db = login(file);
      db->Open();
      exec(*db, alter);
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

TEST_F(POSPRJob, UnusablePackagesAreRefusedAndNotFetchedAgain) {
  struct TCase {
    const char* name;
    bool corrupt;
    std::vector<std::string> alter;
    bool closesPrograms;  // refused only once the station's rows meet the new database
  };
  for (const auto& c :
       {TCase{"corrupt package", true, {}, false},
        TCase{"no PRDATABASEINFO row", false, {"DELETE FROM PRDATABASEINFO"}, false},
        TCase{"no table for the station's transfers", false, {"DROP TABLE PRSTOREDTRH"}, true}}) {
    SCOPED_TRACE(c.name);
    makeLocalDatabase();
    const std::string before = localDatabase();
    const std::string remote = hoursAgo(1);
    publish(remote, "", "Kestrune Test", c.alter);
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
    EXPECT_EQ(logged("Making sure POS is closed"), c.closesPrograms);
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Success."));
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

// The stamp and the next run's comparison hold the manifest's time, whatever the database of the
// package says: one package is installed once, here and on a satellite.
TEST_F(POSPRJob, APackageIsInstalledOnceWhateverItsDatabaseSays) {
  const auto satellite = [](TfrmMainForm& f) {
    f.centralPWPath = "CENTRALPC/3050:/srv/pos/db/pw.fdb";
    f.centralStationComputerName = "CENTRALPC";
    f.PrShareNameParamValue = "posdb";
  };
  for (const int offset : {+1, -1}) {
    SCOPED_TRACE(offset > 0 ? "database a second after its manifest"
                            : "database a second before its manifest");
    makeLocalDatabase();
    const TDateTime remoteTime = Now() - 1.0 / 24;
    const std::string remote = FormatIsoDateTime(remoteTime);
    const std::string generated = FormatIsoDateTime(remoteTime + offset / kSecsPerDay);
    publish(remote, generated);
    run();
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(logged("Warning: the database of the package was generated " + generated +
                       ", its manifest says " + remote + ". It is installed."))
        << AllLines(Form->POSPRJob());
    EXPECT_EQ(localDatabase(), generated + " FROMHO,LOCAL");
    EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), remote + "\r\n");

    // The same manifest again: nothing is fetched or closed.
    run();
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(logged("Remote file is not younger than local file. Nothing more to do."));
    EXPECT_FALSE(logged("Making sure POS is closed"));

    // A satellite of this station takes the package from its share once.
    fs::remove_all(Share);
    fs::create_directories(Share);
    fs::copy_file(DbFolder / "pr.zip", Share / "pr.zip");
    fs::copy_file(DbFolder / "LastPrDownloadCompleted.txt", Share / "LastPrDownloadCompleted.txt");
    fs::remove(Remote / "pr.zip");
    fs::remove(DbFolder / "LastPrDownloadCompleted.txt");
    for (const char* name : {"pr.fdb", "pr.bak"}) dropIfThere(DbFolder / name);
    makeLocalDatabase();
    std::ofstream(DbFolder / "pw.fdb") << "";
    run(satellite);
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(logged("File pr.zip copied from central successfully!"));
    EXPECT_EQ(localDatabase(), generated + " FROMHO,LOCAL");
    run(satellite);
    EXPECT_TRUE(logged("Remote file is not younger than local file. Nothing more to do."));
    EXPECT_FALSE(logged("Making sure POS is closed"));
    fs::remove(DbFolder / "pw.fdb");
    fs::remove(DbFolder / "LastPrDownloadCompleted.txt");
    for (const char* name : {"pr.fdb", "pr.bak"}) dropIfThere(DbFolder / name);
  }
}

// A replacement cut at any point after the station's rows went into the new database (the agent
// killed, a power cut) is completed by the next run: one database holding them ends in place.
TEST_F(POSPRJob, ACutReplacementIsCompletedByTheNextRun) {
  struct TCase {
    const char* name;
    const char* inPlace;  // the database at pr.fdb: "old" (shut down), "new" or none
    bool freshLeft;       // the new database still under its unpacked name
    const char* line;
    bool installsAgain;
  };
  for (const auto& c : {
           TCase{"cut between the two renames", "", true, "The new POSPR database is in place.",
                 false},
           TCase{"cut once the old one was shut down", "old", true,
                 "The POSPR database in place is kept.", true},
           TCase{"cut before the stamp", "new", false, "The new POSPR database is in place.",
                 false},
       }) {
    SCOPED_TRACE(c.name);
    const std::string remote = hoursAgo(1);
    publish(remote);
    fs::copy_file(Remote / "pr.zip", DbFolder / "pr.zip", fs::copy_options::overwrite_existing);
    // The old database, and the new one holding the station's transfer as the cut run left them.
    const std::string inPlace = c.inPlace;
    const fs::path old = inPlace == "old" ? DbFolder / "pr.fdb" : DbFolder / "pr.bak";
    makeReference(old, hoursAgo(3), "LOCAL");
    ShutdownFirebirdDatabase(
        LocalServerAdmin(Env("KESTRUNE_FB_PORT")), old.string(), [](const std::string&) {}, 0);
    const fs::path fresh = c.freshLeft ? DbFolder / "pr.fdb.new" : DbFolder / "pr.fdb";
    makeReference(fresh, remote, "FROMHO");
    {
      auto db = login(fresh);
      db->Open();
      exec(*db, {"INSERT INTO PRSTOREDTRH (TRANSFERID) VALUES ('LOCAL')"});
      db->Close();
    }
    std::ofstream(DbFolder / "pospr-replacement.pending") << remote << "\r\n";

    run();
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(
        logged("A replacement of the POSPR database was cut before its end. Completing "
               "it..."));
    EXPECT_TRUE(logged(c.line)) << AllLines(Form->POSPRJob());
    EXPECT_EQ(logged("Making sure POS is closed"), c.installsAgain);
    EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
    EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), remote + "\r\n");
    EXPECT_FALSE(fs::exists(DbFolder / "pospr-replacement.pending"));
    EXPECT_FALSE(fs::exists(DbFolder / "pr.fdb.new"));

    fs::remove(DbFolder / "LastPrDownloadCompleted.txt");
    for (const char* name : {"pr.fdb", "pr.bak"}) dropIfThere(DbFolder / name);
  }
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
