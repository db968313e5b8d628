// The reference-database job end to end in a headless agent: packages on the FTP peer, databases
// on the Firebird server, a folder standing in for the central station's share, the refresh event
// at the fake head office, fakeprog standing in for the POS and its sibling programs.
#include "agent/pr_job.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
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
#include "support/agent_process.hpp"
#include "support/create_table.hpp"
#include "support/fake_clock.hpp"
#include "support/fb_test_database.hpp"
#include "support/head_office.hpp"
#include "support/private_firebird.hpp"
#include "support/private_ftp.hpp"
#include "support/test_env.hpp"
#include "support/zip_builder.hpp"
#include "tables/table_decl.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

/// A reference database's text time, some hours before now.
std::string hoursAgo(double hours) { return FormatIsoDateTime(Now() - hours / 24); }

/// The job's thread with a look at each line it logs, to act at that point of the run.
class THookedPRThread : public TPOSPRJobThread {
 public:
  explicit THookedPRThread(std::function<void(TJobThread&, const std::string&)> onLine)
      : FOnLine(std::move(onLine)) {}
  TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) override {
    if (FOnLine) FOnLine(*this, msg);
    return TPOSPRJobThread::Log(msg, parentNode, logType);
  }

 private:
  std::function<void(TJobThread&, const std::string&)> FOnLine;
};

/// The Firebird set-up, which these tests only see asked for, does nothing here.
class TIdleThread : public TJobThread {
 protected:
  void Execute() override {}
};

/// The header page's on-disk structure version of a Firebird 3 database file: a file the server
/// refuses as "unsupported on-disk structure" once it says 13.
void SetOnDiskStructure(std::string& database, unsigned char major) {
  database[18] = static_cast<char>(major);
}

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
    setenv("FAKEPROG_REPORT", (Station / "report.txt").c_str(), 1);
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
  /// A reference database file generated at `generated`, with one stored transfer `transfer`
  /// from branch 02.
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
    statements.push_back("INSERT INTO PRSTOREDTRH (TRANSFERID, FROMBRANCH) VALUES ('" + transfer +
                         "', '02')");
    // The branch's central station is another computer.
    statements.push_back(
        "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
        "('BR_CENTRAL_CASHID', 'BRA', '02', '0201')");
    statements.push_back(
        "INSERT INTO PRCASHUNITS (CASHID, BRANCHID, COMPUTERNAME, DBFOLDER, FBPORT) VALUES "
        "('0201', '02', 'CENTRALPC', '/srv/pos/db', 3050)");
    ExecEach(*db, statements);
    db->Close();
  }
  /// Runs `statements` on the station's pr.fdb.
  void onStation(const std::vector<std::string>& statements) {
    auto db = login(DbFolder / "pr.fdb");
    db->Open();
    ExecEach(*db, statements);
  }
  /// Forgets what the station had: its databases, package, stamp and records.
  void resetStation() {
    for (const char* name : {"pr.fdb", "pr.bak"}) dropIfThere(DbFolder / name);
    for (const char* name : {"pr.zip", "LastPrDownloadCompleted.txt", "pospr-package.fetched"})
      fs::remove(DbFolder / name);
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
  /// by `alter` statements and then by `patch` on the database's bytes.
  void publish(const std::string& generated, const std::string& dbGenerated = "",
               const std::string& company = "Kestrune Test",
               const std::vector<std::string>& alter = {},
               const std::function<void(std::string&)>& patch = {}) {
    const fs::path file = DbFolder / ("package_" + Id + ".fdb");
    makeReference(file, dbGenerated.empty() ? generated : dbGenerated, "FROMHO");
    if (!alter.empty()) {
      auto db = login(file);
      db->Open();
      ExecEach(*db, alter);
      db->Close();
    }
    std::string database = ReadFile(file);
    fs::remove(file);
    if (patch) patch(database);
    PackageBytes = database.size();
    // A package uploaded again is another file on the server, whatever its size.
    const bool again = fs::exists(Remote / "pr.zip");
    const auto before = again ? fs::last_write_time(Remote / "pr.zip") : fs::file_time_type();
    WriteZip(Remote / "pr.zip", {{"pr.fdb", database, PackageMethod}});
    fs::permissions(Remote / "pr.zip", fs::perms::all);
    if (again) fs::last_write_time(Remote / "pr.zip", before + std::chrono::minutes(10));
    Serve("pospr-manifest.txt",
          "GENERATED_DATE_TIME=" + generated + "\r\nCOMPANY_NAME=" + company + "\r\n");
  }
  /// Copies fakeprog into the station as `name` and starts it.
  void launch(const std::string& name) {
    fs::copy_file(FAKEPROG_PATH, Station / name, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(Processes->LaunchProgram(Station / name).Started());
    ASSERT_TRUE(WaitUntil([&] { return starts(name) >= 1; }, std::chrono::seconds(30)));
  }
  bool running(const std::string& name) { return Processes->IsProgramRunning(Station / name); }
  /// How often the program started, by fakeprog's report.
  int starts(const std::string& name) const {
    std::istringstream report(ReadFile(Station / "report.txt"));
    int n = 0;
    for (std::string line; std::getline(report, line);) n += line == name + " started";
    return n;
  }
  /// The programs the station's relaunch marker names.
  std::string relaunchMarker() const { return ReadFile(Station / "pospr-relaunch.pending"); }
  /// One run of the job; `prepare` sets the window up first, `onLine` sees each line it logs.
  void run(const std::function<void(TfrmMainForm&)>& prepare = {},
           const std::function<void(TJobThread&, const std::string&)>& onLine = {}) {
    std::string params =
        "TEST_MODE=Y\n" + ServerParams() + "POSPR_FTP_FOLDER=/" + Tag +
        "\nPOSPR_LOCAL_DB_FOLDER=" + DbFolder.string() +
        "\nCOMPANY_NAME=Kestrune Test\nCASH_ID=0203\nQFCLID=CLIENT1\nFB_PORT=" +
        Env("KESTRUNE_FB_PORT") +
        "\nFB_SERVER_SVC=FbServer\nFB_GUARD_SVC=FbGuardian\nAGENT_DB_USER=" + Env("ISC_USER") +
        "\nAGENT_DB_PWD=" + Env("ISC_PASSWORD") + "\nFB_ADMIN_PWD=" + Env("ISC_PASSWORD") +
        "\nSHARES_ROOT=" + (Station / "shares").string() + "\n" + ExtraParams;
    if (!MissingParam.empty()) {
      const std::size_t line = params.find("\n" + MissingParam + "=") + 1;
      params.erase(line, params.find('\n', line) + 1 - line);
    }
    WriteFile(Ini(), params);
    Form.reset();
    StartForm();
    Form->setServiceControl(&Services);
    if (prepare) prepare(*Form);
    // The other users of the old database are disconnected at once.
    Form->POSPRJob()->setThreadFactory([onLine] {
      auto thread = std::make_shared<THookedPRThread>(onLine);
      thread->ShutdownForceAfterSec = 0;
      return thread;
    });
    Form->FBSetupJob()->setThreadFactory([] { return std::make_shared<TIdleThread>(); });
    // The waits of the run move the station's clock when a test set one.
    if (Clock)
      Form->JobPause = [this](std::chrono::milliseconds d) {
        Clock->advance(d * PauseScale);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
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
  /// Parameter lines the station's file adds, and a parameter it lacks.
  std::string ExtraParams, MissingParam;
  /// The size of the last package's database.
  std::size_t PackageBytes = 0;
  /// How the package holds its database; stored, two databases of one size make packages of one
  /// size.
  uint16_t PackageMethod = kDeflate;
  /// The station's clock, when a test sets one.
  std::unique_ptr<FakeClock> Clock;
  /// How many times its length each pause of a run moves that clock.
  int PauseScale = 1;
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
  // A run killed while it unpacked a package left part of its database.
  fs::create_directories(DbFolder / "pr.fdb.new.unzip");
  WriteFile(DbFolder / "pr.fdb.new.unzip" / "pr.fdb", "part");
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_FALSE(fs::exists(DbFolder / "pr.fdb.new.unzip"));
  EXPECT_TRUE(logged("Remote file is not younger than local file. Nothing more to do."));
  EXPECT_EQ(Form->LogTree().Find(Form->POSPRJob()->LastJobLogNode)->status, "Already up-to-date.");
  EXPECT_EQ(localDatabase(), local + " LOCAL");
  EXPECT_FALSE(fs::exists(DbFolder / "LastPrDownloadCompleted.txt"));
}

// A package larger than the disk can take beside the space Firebird keeps is not downloaded at all:
// the station's fault, which refuses nothing; once it fits, the next run installs it.
TEST_F(POSPRJob, APackageThatCannotFitTheDiskIsNotDownloaded) {
  makeLocalDatabase();
  const std::string remote = hoursAgo(1);
  publish(remote);
  const std::string package = ReadFile(Remote / "pr.zip");
  const auto size = fs::space(DbFolder).capacity;
  std::error_code ec;
  fs::resize_file(Remote / "pr.zip", size, ec);
  if (ec) GTEST_SKIP() << "no sparse file of the disk's size here: " << ec.message();
  {
    const TFileSizeLimit limit(64 << 20);
    for (int attempt = 0; attempt < 2; ++attempt) {
      run();
      ASSERT_FALSE(errors().empty());
      EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "Downloading pr.zip needs " + std::to_string(size) +
                                                   " bytes; " + DbFolder.string() + " has "))
          << errors().front();
      EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "Nothing is downloaded until the disk has room."));
      EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "was refused"));
      EXPECT_FALSE(fs::exists(DbFolder / "pr.zip.part"));
      EXPECT_NE(localDatabase().find(" LOCAL"), std::string::npos);
    }
  }
  WriteFile(Remote / "pr.zip", package);
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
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

// A package that cannot take the place of the database in place, or is not newer, closes nothing
// and installs nothing; the same file on the server is not fetched again, a refused one keeps the
// job's status "ERR"; the real package, uploaded under the same manifest, is installed once.
TEST_F(POSPRJob, BadPackagesCloseNothingAndTheRealOneIsInstalledOnceOnTheServer) {
  struct TCase {
    const char* name;
    std::vector<std::string> alter;
    bool cutShort;
    bool previousDatabase;  // the station's own database under the new manifest
    const char* why;        // the refusal's reason; empty: not newer
  };
  for (const auto& c : {
           TCase{"a zip cut short", {}, true, false, "could not be unpacked"},
           TCase{"no PRDATABASEINFO row",
                 {"DELETE FROM PRDATABASEINFO"},
                 false,
                 false,
                 "no PRDATABASEINFO row"},
           TCase{"no generation time",
                 {"UPDATE PRDATABASEINFO SET GENERATEDDATETIME = NULL"},
                 false,
                 false,
                 "no generation time"},
           TCase{"a carried table missing, the station having none of its rows",
                 {"DROP TABLE PRSTOREDTRD"},
                 false,
                 false,
                 "no table PRSTOREDTRD"},
           TCase{"a column the station's pictures are chosen by missing",
                 {"ALTER TABLE PICTURE DROP TOSEND"},
                 false,
                 false,
                 "PICTURE has no column TOSEND"},
           TCase{"a column of the station's transfers missing",
                 {"ALTER TABLE PRSTOREDTRH DROP FROMBRANCH"},
                 false,
                 false,
                 "PRSTOREDTRH has no column FROMBRANCH"},
           TCase{"facts unreadable",
                 {"DROP TABLE PRCASHUNITS"},
                 false,
                 false,
                 "no table PRCASHUNITS"},
           TCase{"the previous database under a new manifest", {}, false, true, ""},
       }) {
    SCOPED_TRACE(c.name);
    resetStation();
    makeLocalDatabase();
    const std::string before = localDatabase();
    const std::string remote = hoursAgo(1);
    publish(remote, c.previousDatabase ? before.substr(0, 19) : "", "Kestrune Test", c.alter);
    if (c.cutShort) {
      // The upload is still running on the server.
      std::string part = ReadFile(Remote / "pr.zip");
      part.resize(part.size() / 2);
      std::ofstream(Remote / "pr.zip", std::ios::binary | std::ios::trunc) << part;
    }
    const std::string why = c.why;
    run();
    EXPECT_EQ(errors().empty(), why.empty()) << AllLines(Form->POSPRJob());
    EXPECT_TRUE(LoggedPart(Form->POSPRJob(), why.empty() ? "It is not installed." : why))
        << AllLines(Form->POSPRJob());
    EXPECT_FALSE(logged("Making sure POS is closed"));
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Success."));
    EXPECT_EQ(localDatabase(), before);
    EXPECT_FALSE(fs::exists(DbFolder / "pr.fdb.new"));
    EXPECT_FALSE(fs::exists(DbFolder / "LastPrDownloadCompleted.txt"));

    // The same file on the server: not fetched; a refusal is told again, as an error.
    run();
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
    EXPECT_EQ(errors().empty(), why.empty()) << AllLines(Form->POSPRJob());
    if (!why.empty()) {
      EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "The package on the server was refused before: "))
          << AllLines(Form->POSPRJob());
    }
    EXPECT_EQ(localDatabase(), before);

    // The real package reaches the server under the same manifest: installed, once.
    publish(remote);
    run();
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
    EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), remote + "\r\n");
    run();
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(logged("Remote file is not younger than local file. Nothing more to do."));
    EXPECT_FALSE(logged("Making sure POS is closed"));
  }
  // Only the real packages were reported to the head office.
  const nlohmann::json events = Office.awaitCalls("WriteToQfCorpLog", 8);
  EXPECT_EQ(events.size(), 8u);
}

// A failure of the station itself (a stop request, its disk, its Firebird's on-disk structure)
// refuses nothing: the package fetched whole is used again at the next run, not fetched again (a
// kept copy damaged on the station's disk is fetched again); the Firebird set-up is asked for once
// for the same package, which waits for the station's Firebird to change before it is unpacked
// again.
TEST_F(POSPRJob, FailuresThatAreNotThePackagesRefuseNothing) {
  // The station's Firebird, as the set-up would change it.
  const auto installFirebird = [&](const char* version) {
    fs::create_directories(Station / "firebird" / version);
    WriteFile(Station / "firebird" / version / "firebird.conf", "");
  };
  installFirebird("3.0");
  ExtraParams = "FB_INSTALL_ROOT=" + (Station / "firebird").string() + "\n";
  struct TCase {
    const char* name;
    const char* at;  // the line at which the fault strikes
    const char* fault;
  };
  for (const auto& c :
       {TCase{"a stop before an entry is extracted", "Decompressing ", "stop"},
        TCase{"a write error", "Decompressing ", "disk"},
        TCase{"an on-disk structure the station's server does not support", "", "ods"}}) {
    SCOPED_TRACE(c.name);
    resetStation();
    makeLocalDatabase();
    const std::string before = localDatabase();
    const std::string remote = hoursAgo(1);
    const std::string fault = c.fault;
    publish(remote, "", "Kestrune Test", {}, [&](std::string& db) {
      if (fault == "ods") SetOnDiskStructure(db, 13);
    });
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedSignal = signal(SIGXFSZ, SIG_IGN);
    const std::string at = c.at;
    const std::size_t room = PackageBytes / 2;
    ASSERT_GT(room, std::size_t{256 * 1024}) << "the package's database fits the room";
    run({}, [&](TJobThread& thread, const std::string& line) {
      if (at.empty() || line.rfind(at, 0) != 0) return;
      if (fault == "stop") thread.RequestCancel();
      // The disk fills up: the database cannot be written whole.
      rlimit full = saved;
      full.rlim_cur = room;
      if (fault == "disk") setrlimit(RLIMIT_FSIZE, &full);
    });
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);
    EXPECT_FALSE(errors().empty()) << AllLines(Form->POSPRJob());
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "cannot be used")) << AllLines(Form->POSPRJob());
    const auto& queue = Form->JobQueue();
    const bool setUpAsked =
        std::find(queue.begin(), queue.end(), Form->FBSetupJob()) != queue.end();
    EXPECT_EQ(setUpAsked, fault == "ods");
    EXPECT_FALSE(logged("Making sure POS is closed"));
    EXPECT_EQ(localDatabase(), before);

    // The next run uses the package fetched whole, without fetching it again.
    if (fault == "stop") {
      std::fstream kept(DbFolder / "pr.zip", std::ios::in | std::ios::out | std::ios::binary);
      kept.seekp(static_cast<std::streamoff>(fs::file_size(DbFolder / "pr.zip") / 2));
      kept << std::string(64, '\xff');
    }
    run();
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""))
        << AllLines(Form->POSPRJob());
    const auto setUpAskedAgain = [&] {
      const auto& again = Form->JobQueue();
      return std::find(again.begin(), again.end(), Form->FBSetupJob()) != again.end();
    };
    if (fault == "ods") {
      // The station's Firebird is the same: nothing is unpacked, the run says why.
      EXPECT_FALSE(errors().empty());
      EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "once the station's Firebird changes"))
          << AllLines(Form->POSPRJob());
      EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Decompressing "));
      EXPECT_FALSE(setUpAskedAgain());

      // Another Firebird: the kept package is unpacked again; the set-up is not asked again.
      installFirebird("4.0");
      run();
      EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
      EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "Decompressing ")) << AllLines(Form->POSPRJob());
      EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "asked for this package before"));
      EXPECT_FALSE(setUpAskedAgain());
      EXPECT_EQ(localDatabase(), before);
      fs::remove_all(Station / "firebird" / "4.0");
    } else if (fault == "disk") {
      EXPECT_TRUE(errors().empty()) << errors().front();
      EXPECT_TRUE(
          logged("The local pr.zip is the package on the server, fetched whole before. It "
                 "is not downloaded again."))
          << AllLines(Form->POSPRJob());
      EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
    } else {
      // The kept copy damaged on the station's disk (its size unchanged) refuses nothing: the
      // server's file is fetched again and installed.
      EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "The pr.zip kept here could not be unpacked."))
          << AllLines(Form->POSPRJob());
      EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "cannot be used"));
      run();
      EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
      EXPECT_TRUE(errors().empty()) << errors().front();
      EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
    }
  }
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

/// A loopback port that was free a moment ago.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

/// A server of the test's own in place of the suite's while it lives, which the test may stop.
struct TOwnServer {
  explicit TOwnServer(const fs::path& root) : firebird(root, freePort()) {
    firebird.Start();
    setenv("KESTRUNE_FB_PORT", std::to_string(firebird.Port()).c_str(), 1);
  }
  ~TOwnServer() { setenv("KESTRUNE_FB_PORT", sharedPort.c_str(), 1); }
  const std::string sharedPort = Env("KESTRUNE_FB_PORT");
  TPrivateFirebird firebird;
};

// A refresh cut at any point of the replacement (the agent killed, a power cut, the server not
// yet up at boot) is completed by the next run: the database in place is online before the
// journal goes, one database holding the station's rows ends in place, and the programs the cut
// run had closed run again. The package that went in is recorded installed.
TEST_F(POSPRJob, ACutRefreshIsCompletedAndItsProgramsStartedAgain) {
  // Off hours: the programs started again are closed without asking when the package goes in.
  Clock = std::make_unique<FakeClock>(TodayAt(2));
  // A server of the test's own, which the cut may leave down.
  TOwnServer server(DbFolder / "server");
  ASSERT_FALSE(HasFatalFailure());
  TPrivateFirebird& firebird = server.firebird;

  struct TCase {
    const char* name;
    const char* old;    // where the old database is: "pr.fdb" or "pr.bak" (shut down), or none
    const char* fresh;  // where the new one is: "pr.fdb.new" or "pr.fdb", or none
    const char* journal;
    const char* server;  // "up", "started by the guard" or "down until the next run"
    const char* line;
    // What the cut run recorded: the package fetched, or the new one not put in place (written
    // before the journal says "put back").
    TFetchOutcome recorded = TFetchOutcome::Fetched;
    // The new database's pages never reached the disk: the server takes it for no database.
    bool freshDamaged = false;
  };
  const std::string remote = hoursAgo(1);
  for (const auto& c : {
           TCase{"the server down until the next run, the old database shut down", "pr.fdb",
                 "pr.fdb.new", "time", "down until the next run",
                 "The POSPR database in place is kept."},
           TCase{"the server down at start, started by the guard", "pr.fdb", "pr.fdb.new", "time",
                 "started by the guard", "The POSPR database in place is kept."},
           TCase{"cut between the two renames", "pr.bak", "pr.fdb.new", "time", "up",
                 "The new POSPR database is in place."},
           TCase{"cut after the new one was recorded not put in place, before the put-back",
                 "pr.bak", "pr.fdb.new", "time", "up", "The new POSPR database is in place.",
                 TFetchOutcome::CopyFailed},
           TCase{"cut before the stamp", "pr.bak", "pr.fdb", "time", "up",
                 "The new POSPR database is in place."},
           TCase{"the new database lost", "pr.bak", "", "time", "up",
                 "Previous POSPR database put back: "},
           TCase{"cut while the old one was put back", "pr.fdb", "", "put back", "up",
                 "Previous POSPR database put back: "},
           TCase{"cut while the old one was put back, the new one that could not go in kept",
                 "pr.bak", "pr.fdb.new", "put back", "up", "Previous POSPR database put back: "},
           TCase{"a power cut that kept the new one's pages from the disk", "pr.bak", "pr.fdb",
                 "time", "up", "Previous POSPR database put back: ", TFetchOutcome::Installed,
                 true},
       }) {
    SCOPED_TRACE(c.name);
    resetStation();
    publish(remote);
    // The cut run had fetched the package whole.
    fs::copy_file(Remote / "pr.zip", DbFolder / "pr.zip", fs::copy_options::overwrite_existing);
    struct stat zip {};
    ASSERT_EQ(stat((Remote / "pr.zip").c_str(), &zip), 0);
    const fs::path record = DbFolder / "pospr-package.fetched";
    TFetchRecordFile(record).Write(
        {{ReadFile(Remote / "pospr-manifest.txt"), {zip.st_size, zip.st_mtime}},
         c.recorded,
         c.recorded == TFetchOutcome::CopyFailed ? "the new database could not be put in place."
                                                 : ""});
    const std::string old = c.old, fresh = c.fresh, journal = c.journal, server = c.server;
    makeReference(DbFolder / old, hoursAgo(3), "LOCAL");
    ShutdownFirebirdDatabase(
        LocalServerAdmin(Env("KESTRUNE_FB_PORT")), (DbFolder / old).string(),
        [](const std::string&) {}, 0);
    if (c.freshDamaged) {
      std::ofstream(DbFolder / fresh) << std::string(64 * 1024, 'x');
    } else if (!fresh.empty()) {
      // The new database already holds the station's transfer.
      makeReference(DbFolder / fresh, remote, "FROMHO");
      auto db = login(DbFolder / fresh);
      db->Open();
      ExecEach(*db,
               std::vector<std::string>{"INSERT INTO PRSTOREDTRH (TRANSFERID) VALUES ('LOCAL')"});
      db->Close();
    }
    WriteFile(DbFolder / "pospr-replacement.pending",
              (journal == "time" ? remote : std::string("put back")) + "\r\n");
    // The cut run had closed the POS and a sibling program.
    for (const char* name : {"pos", "POSBrindok"})
      fs::copy_file(FAKEPROG_PATH, Station / name, fs::copy_options::overwrite_existing);
    WriteFile(Station / "pospr-relaunch.pending", "pos\nPOSBrindok\n");

    if (server != "up") firebird.Stop();
    if (server == "started by the guard") {
      Services.SetState("FbServer", TServiceState::Stopped);
      Services.OnControl([&](const std::string&, int code) {
        Guard.HandleControl(code);
        if (code == 154) firebird.Start();
      });
    }
    run();
    if (server == "down until the next run") {
      // Nothing moves, nothing starts, nothing is forgotten until the database is online.
      EXPECT_FALSE(errors().empty());
      for (const char* kept : {"pospr-replacement.pending", "pr.fdb", "pr.fdb.new"})
        EXPECT_TRUE(fs::exists(DbFolder / kept)) << kept;
      EXPECT_FALSE(running("pos"));
      EXPECT_EQ(relaunchMarker(), "pos\nPOSBrindok\n");
      ASSERT_NO_FATAL_FAILURE(firebird.Start());
      run();
    }
    Services.OnControl([this](const std::string&, int code) { Guard.HandleControl(code); });
    if (c.freshDamaged) {
      // Set aside, not removed; the package kept here goes in again.
      ASSERT_EQ(errors().size(), 1u) << AllLines(Form->POSPRJob());
      EXPECT_NE(errors()[0].find("is no database the server can open"), std::string::npos)
          << errors()[0];
    } else {
      EXPECT_TRUE(errors().empty()) << errors().front();
    }
    EXPECT_TRUE(
        logged("A replacement of the POSPR database was cut before its end. Completing it..."));
    EXPECT_TRUE(LoggedPart(Form->POSPRJob(), c.line)) << AllLines(Form->POSPRJob());
    EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
    EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), remote + "\r\n");
    for (const char* gone : {"pospr-replacement.pending", "pr.fdb.new"})
      EXPECT_FALSE(fs::exists(DbFolder / gone)) << gone;
    // The package that went in is recorded installed and not unpacked again; one that did not is
    // installed from the file kept here.
    EXPECT_TRUE(ReadFile(record).starts_with("OUTCOME=installed")) << ReadFile(record);
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
    EXPECT_EQ(LoggedPart(Form->POSPRJob(), "Decompressing "),
              std::string(c.line) != "The new POSPR database is in place.");
    EXPECT_TRUE(running("pos"));
    EXPECT_TRUE(running("POSBrindok"));
    EXPECT_FALSE(fs::exists(Station / "pospr-relaunch.pending"));
    Processes->KillAll();
  }
  resetStation();
}

// A required parameter missing stops the run only once a replacement a cut left half-done is
// completed: the program it closed starts on the new database, never on one left shut down.
TEST_F(POSPRJob, ACutReplacementIsCompletedWhileARequiredParameterIsMissing) {
  const std::string remote = hoursAgo(1);
  makeReference(DbFolder / "pr.bak", hoursAgo(3), "LOCAL");
  ShutdownFirebirdDatabase(
      LocalServerAdmin(Env("KESTRUNE_FB_PORT")), (DbFolder / "pr.bak").string(),
      [](const std::string&) {}, 0);
  makeReference(DbFolder / "pr.fdb.new", remote, "FROMHO");
  WriteFile(DbFolder / "pospr-replacement.pending", remote + "\r\n");
  fs::copy_file(FAKEPROG_PATH, Station / "pos");
  WriteFile(Station / "pospr-relaunch.pending", "pos\n");
  MissingParam = "FTP_HOST";
  run();
  ASSERT_FALSE(errors().empty());
  EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "FTP_HOST must contain a value"))
      << AllLines(Form->POSPRJob());
  EXPECT_TRUE(
      logged("A replacement of the POSPR database was cut before its end. Completing it..."));
  EXPECT_FALSE(fs::exists(DbFolder / "pospr-replacement.pending"));
  EXPECT_EQ(localDatabase(), remote + " FROMHO");
  EXPECT_TRUE(WaitUntil([&] { return starts("pos") == 1; }, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(Station / "pospr-relaunch.pending"));
}

// The server failing while the station's rows are written into the new database refuses
// nothing; the programs are not closed again for the same package before a long wait, which a
// new package on the server or a clock set back ends at once. The Firebird set-up is asked once.
// The new database, which may have filled the disk, is gone before the record is written.
TEST_F(POSPRJob, AServerFailureAfterTheCloseRefusesNothingAndClosesNothingAgainSoon) {
  TOwnServer server(DbFolder / "server");
  ASSERT_FALSE(HasFatalFailure());
  const fs::path record = DbFolder / "pospr-package.fetched";
  struct TCase {
    const char* name;
    std::function<void()> endWait;
  };
  const std::string remote = hoursAgo(1);
  for (const auto& c : {
           TCase{"the wait over",
                 [&] {
                   fs::last_write_time(record, fs::last_write_time(record) - std::chrono::hours(7));
                 }},
           TCase{"the clock set back",
                 [&] {
                   fs::last_write_time(record, fs::last_write_time(record) + std::chrono::hours(1));
                 }},
           TCase{"a new package on the server", [&] { publish(remote); }},
       }) {
    SCOPED_TRACE(c.name);
    resetStation();
    makeLocalDatabase();
    const std::string before = localDatabase();
    publish(remote);
    bool stopped = false;
    bool freshAtRecord = true;
    run({}, [&](TJobThread&, const std::string& line) {
      if (line.rfind("The new POSPR database could not be used here: ", 0) == 0)
        freshAtRecord = fs::exists(DbFolder / "pr.fdb.new");
      if (stopped || line.rfind("Restoring ", 0) != 0) return;
      stopped = true;
      server.firebird.Stop();
    });
    ASSERT_TRUE(stopped) << AllLines(Form->POSPRJob());
    EXPECT_FALSE(freshAtRecord);
    ASSERT_NO_FATAL_FAILURE(server.firebird.Start());
    EXPECT_TRUE(logged("Making sure POS is closed"));
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "cannot be used")) << AllLines(Form->POSPRJob());
    const auto setUpAsked = [&] {
      const auto& queue = Form->JobQueue();
      return std::find(queue.begin(), queue.end(), Form->FBSetupJob()) != queue.end();
    };
    EXPECT_TRUE(setUpAsked());
    EXPECT_EQ(localDatabase(), before);

    // The next runs wait, with an error, without fetching or closing anything.
    run();
    EXPECT_FALSE(errors().empty());
    EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "It is tried again in "))
        << AllLines(Form->POSPRJob());
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
    EXPECT_FALSE(logged("Making sure POS is closed"));
    EXPECT_FALSE(setUpAsked());

    c.endWait();
    run();
    EXPECT_TRUE(errors().empty()) << AllLines(Form->POSPRJob());
    EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
  }
  resetStation();
}

// A replacement that cannot begin keeps the station on the database in place: one that cannot be
// set aside (a folder holds its backup's name), a new database whose journal cannot be written (a
// folder holds the name it is written under). The programs are not closed again for the same
// package before the long wait, and the new database does not stay behind.
TEST_F(POSPRJob, AReplacementThatCannotBeginClosesNothingAgainSoon) {
  struct TCase {
    const char* blocker;
    const char* why;       // logged
    const char* recorded;  // in the record
  };
  for (const auto& c :
       {TCase{"pr.bak", "could not be renamed", "could not be set aside"},
        TCase{"pospr-replacement.pending.tmp", "Cannot create file", "could not be made ready"}}) {
    SCOPED_TRACE(c.blocker);
    resetStation();
    makeLocalDatabase();
    const std::string before = localDatabase();
    const std::string remote = hoursAgo(1);
    publish(remote);
    const fs::path blocker = DbFolder / c.blocker;
    fs::create_directories(blocker);
    std::ofstream(blocker / "keep") << "x";
    run();
    EXPECT_TRUE(logged("Making sure POS is closed"));
    EXPECT_TRUE(LoggedPart(Form->POSPRJob(), c.why)) << AllLines(Form->POSPRJob());
    EXPECT_NE(ReadFile(DbFolder / "pospr-package.fetched").find(c.recorded), std::string::npos);
    EXPECT_EQ(localDatabase(), before);
    EXPECT_FALSE(fs::exists(DbFolder / "pr.fdb.new"));

    run();
    EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "It is tried again in "))
        << AllLines(Form->POSPRJob());
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
    EXPECT_FALSE(logged("Making sure POS is closed"));

    fs::remove_all(blocker);
    const fs::path record = DbFolder / "pospr-package.fetched";
    fs::last_write_time(record, fs::last_write_time(record) - std::chrono::hours(7));
    run();
    EXPECT_TRUE(errors().empty()) << AllLines(Form->POSPRJob());
    EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
  }
  resetStation();
}

// A database in place left shut down by a cut that kept no journal is brought online and its
// rows are carried into the next package; a file the server takes for no database is kept aside,
// under a name with its time that no refresh removes, and the package takes its place.
TEST_F(POSPRJob, ADatabaseLeftShutDownIsBroughtOnlineAndOneThatIsNoDatabaseSetAside) {
  const std::string damaged(64 * 1024, 'x');
  for (const bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "no database" : "a database left shut down");
    resetStation();
    makeLocalDatabase();
    const std::string remote = hoursAgo(1);
    publish(remote);
    const fs::path db = DbFolder / "pr.fdb";
    if (corrupt) {
      dropIfThere(db);
      std::ofstream(db) << damaged;
    } else {
      ShutdownFirebirdDatabase(
          LocalServerAdmin(Env("KESTRUNE_FB_PORT")), db.string(), [](const std::string&) {}, 0);
    }
    run();
    EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), remote + "\r\n");
    if (corrupt) {
      EXPECT_EQ(localDatabase(), remote + " FROMHO");
      // The read that failed, then what became of the file.
      ASSERT_EQ(errors().size(), 2u) << AllLines(Form->POSPRJob());
      EXPECT_NE(errors()[0].find("is not a valid database"), std::string::npos) << errors()[0];
      EXPECT_NE(errors()[1].find("is no database the server can open"), std::string::npos)
          << errors()[1];
      std::vector<fs::path> aside;
      for (const auto& entry : fs::directory_iterator(DbFolder))
        if (entry.path().filename().string().starts_with("pr.fdb.damaged-"))
          aside.push_back(entry.path());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(aside[0].filename().string().size(), std::string("pr.fdb.damaged-").size() + 17)
          << aside[0];
      EXPECT_TRUE(ReadFile(aside[0]) == damaged);
      EXPECT_NE(errors()[1].find(aside[0].string()), std::string::npos) << errors()[1];
      // The next refresh leaves it where it is.
      run();
      EXPECT_TRUE(fs::exists(aside[0]));
    } else {
      EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
    }
  }
}

// The programs a refresh closes are named before they close and run again after it; a program
// that did not run is not started.
TEST_F(POSPRJob, TheProgramsARefreshClosesRunAgainAfterIt) {
  Clock = std::make_unique<FakeClock>(TodayAt(2));
  makeLocalDatabase();
  const std::string remote = hoursAgo(1);
  publish(remote);
  for (const char* name : {"pos", "POSBrindok"}) ASSERT_NO_FATAL_FAILURE(launch(name));
  fs::copy_file(FAKEPROG_PATH, Station / "Sorvane");
  std::string named;
  run({}, [&](TJobThread&, const std::string& line) {
    if (line.rfind("Rename the actual database as a backup", 0) == 0) named = relaunchMarker();
  });
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(named, "pos\nPOSBrindok\n");
  EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
  // A started program reports itself a moment later.
  for (const char* name : {"pos", "POSBrindok"}) {
    EXPECT_TRUE(WaitUntil([&] { return starts(name) == 2; }, std::chrono::seconds(30))) << name;
    EXPECT_TRUE(running(name)) << name;
  }
  EXPECT_FALSE(running("Sorvane"));
  EXPECT_FALSE(fs::exists(Station / "pospr-relaunch.pending"));
}

TEST_F(POSPRJob, SatelliteCopiesFromTheCentralShareOnlyWhenItsStampMatches) {
  const auto satellite = [](TfrmMainForm& f) {
    f.centralPWPath = "CENTRALPC/3050:/srv/pos/db/pw.fdb";
    f.centralStationComputerName = "CENTRALPC";
    f.PrShareNameParamValue = "posdb";
  };
  struct TCase {
    const char* name;
    double remoteHoursAgo;
    const char* stamp;  // "match", "older", "long" (a match, then more than a stamp holds), "none"
    const char* share;  // the share's pr.zip: "the server's", "replaced since" or "none"
    const char* outcome;  // "copied", "waits" or "downloaded"
  };
  for (const auto& c :
       {TCase{"stamp matches", 0.5, "match", "the server's", "copied"},
        TCase{"stamp older, within the wait", 0.5, "older", "the server's", "waits"},
        TCase{"stamp older, wait over", 2.0, "older", "the server's", "downloaded"},
        TCase{"no stamp, within the wait", 0.5, "none", "the server's", "downloaded"},
        TCase{"stamp longer than a stamp, within the wait", 0.5, "long", "the server's",
              "downloaded"},
        TCase{"stamp matches, share without package", 0.5, "match", "none", "downloaded"},
        // Head office replaced the package under the same manifest; the central station has not
        // fetched the new one yet.
        TCase{"stamp matches, the share's package replaced on the server", 0.5, "match",
              "replaced since", "waits"}}) {
    SCOPED_TRACE(c.name);
    resetStation();
    makeLocalDatabase();
    std::ofstream(DbFolder / "pw.fdb") << "";
    const std::string remote = hoursAgo(c.remoteHoursAgo);
    const std::string share = c.share;
    fs::remove_all(Share);
    fs::create_directories(Share);
    if (share == "replaced since") {
      publish(remote, "", "Kestrune Test", {"CREATE TABLE CORRECTED (X INTEGER)"});
      fs::copy_file(Remote / "pr.zip", Share / "pr.zip");
    }
    publish(remote);
    if (share == "the server's") fs::copy_file(Remote / "pr.zip", Share / "pr.zip");
    if (share == "replaced since") {
      ASSERT_NE(fs::file_size(Share / "pr.zip"), fs::file_size(Remote / "pr.zip"));
    }
    const std::string stamp = c.stamp;
    if (stamp != "none")
      std::ofstream(Share / "LastPrDownloadCompleted.txt")
          << (stamp == "older" ? hoursAgo(30) : remote) << "\r\n"
          << (stamp == "long" ? std::string(1 << 20, 'x') : "");
    const std::string outcome = c.outcome;
    // What reaches the station shows where the package came from.
    if (outcome == "copied") fs::remove(Remote / "pr.zip");
    run(satellite);
    if (outcome == "waits") {
      EXPECT_TRUE(logged(
          "File pr.zip on central is NOT ready yet to be copied. Will check again on next cycle."));
      EXPECT_NE(localDatabase().find(" LOCAL"), std::string::npos);
      // Nothing is taken for the server's file.
      EXPECT_FALSE(fs::exists(DbFolder / "pr.zip"));
      EXPECT_FALSE(fs::exists(DbFolder / "pospr-package.fetched"));
    }
    if (share == "replaced since") {
      // The central station fetched the server's file: the next run copies it.
      fs::copy_file(Remote / "pr.zip", Share / "pr.zip", fs::copy_options::overwrite_existing);
      run(satellite);
      EXPECT_TRUE(logged("File pr.zip copied from central successfully!"));
      EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
    }
    if (outcome != "waits") {
      EXPECT_TRUE(errors().empty()) << errors().front();
      EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
      EXPECT_EQ(logged("File pr.zip copied from central successfully!"), outcome == "copied");
      EXPECT_EQ(LoggedPart(Form->POSPRJob(), "larger than the 24 bytes it may hold"),
                stamp == "long");
    }
    fs::remove(DbFolder / "LastPrDownloadCompleted.txt");
    for (const char* name : {"pr.fdb", "pr.bak"}) dropIfThere(DbFolder / name);
  }
}

// The station's own rows go into the new database whole, markers included, also where the package
// holds their key: a picture changed here ('U'), deleted here ('D') or whose file still waits
// (TOSEND 'Y') keeps the station's version, and so does a stored transfer.
// Only a row with a pending change goes over the package's: one the head office already has (its
// marker cleared to blank) is left as the package holds it, or lacks it. A row inserted names its
// NULLs, so the package's defaults fill none of them, but for a column the package declares NOT
// NULL, which its default fills.
// Each carried row by its markers, where the package holds its key and where it lacks it: over
// the package's row only with a pending change, and in whole where the package lacks the key,
// whatever its markers (a sent picture of a repair order, which the package does not carry).
TEST_F(POSPRJob, TheStationsRowsGoInWholeOverTheKeysThePackageHoldsOnlyWithAPendingChange) {
  struct TCase {
    const char* key;
    const char* station;   // the station's columns after the key, as inserted
    bool inPackage;        // the package holds the key, unmarked
    const char* expected;  // ENTITYTYPE|FILENAMEONLY|OPTYPE|TOSEND in the new database, "-" null
  };
  const TCase cases[] = {
      {"HU", "'PRODUCT', 'changed.jpg', 'U', 'N'", true, "PRODUCT|changed.jpg|U|N"},
      {"LU", "'PRODUCT', 'changed.jpg', 'U', 'N'", false, "PRODUCT|changed.jpg|U|N"},
      {"HD", "'PRODUCT', 'deleted.jpg', 'D', NULL", true, "PRODUCT|deleted.jpg|D|-"},
      {"LD", "'PRODUCT', 'deleted.jpg', 'D', NULL", false, "PRODUCT|deleted.jpg|D|-"},
      {"HI", "'PRODUCT', 'new.jpg', 'I', NULL", true, "PRODUCT|new.jpg|I|-"},
      {"LI", "'PRODUCT', 'new.jpg', 'I', NULL", false, "PRODUCT|new.jpg|I|-"},
      {"HY", "'PRODUCT', 'waiting.jpg', NULL, 'Y'", true, "PRODUCT|waiting.jpg|-|Y"},
      {"LY", "'PRODUCT', 'waiting.jpg', NULL, 'Y'", false, "PRODUCT|waiting.jpg|-|Y"},
      {"HS", "'PRODUCT', 'sent.jpg', '', NULL", true, "PRODUCT|office.jpg|-|N"},
      {"LS", "'PRODUCT', 'sent.jpg', '', NULL", false, "PRODUCT|sent.jpg| |-"},
      {"HB", "'PRODUCT', 'sent.jpg', ' ', 'N'", true, "PRODUCT|office.jpg|-|N"},
      {"LB", "'PRODUCT', 'sent.jpg', ' ', 'N'", false, "PRODUCT|sent.jpg| |N"},
      {"LR", "'REPAIR', 'repair.jpg', '', NULL", false, "REPAIR|repair.jpg| |-"},
      // A size every picture of the package has; the station's new picture has none.
      {"LN", "'PRODUCT', 'sized.jpg', 'I', NULL", false, "PRODUCT|sized.jpg|I|-"},
  };
  makeLocalDatabase();
  std::vector<std::string> station{
      "UPDATE PRSTOREDTRH SET FROMBRANCH = '02', TOBRANCH = '05' WHERE TRANSFERID = 'LOCAL'"};
  // The head office's rows of the same keys, unmarked.
  std::vector<std::string> package{
      "INSERT INTO PRSTOREDTRH (TRANSFERID, FROMBRANCH, TOBRANCH) VALUES ('LOCAL', '09', '09')"};
  // A schema that marks every new picture to send unless the insert says otherwise.
  package.push_back("ALTER TABLE PICTURE ALTER COLUMN TOSEND SET DEFAULT 'Y'");
  package.push_back("ALTER TABLE PICTURE ALTER COLUMN SIZECODE SET DEFAULT 'M'");
  package.push_back("ALTER TABLE PICTURE ALTER COLUMN SIZECODE SET NOT NULL");
  for (const TCase& c : cases) {
    station.push_back(std::string("INSERT INTO PICTURE (PICTUREID, ENTITYTYPE, FILENAMEONLY, "
                                  "OPTYPE, TOSEND) VALUES ('") +
                      c.key + "', " + c.station + ")");
    if (c.inPackage)
      package.push_back(std::string("INSERT INTO PICTURE (PICTUREID, ENTITYTYPE, FILENAMEONLY, "
                                    "OPTYPE, TOSEND, SIZECODE) VALUES ('") +
                        c.key + "', 'PRODUCT', 'office.jpg', NULL, 'N', 'L')");
  }
  station.push_back("UPDATE PICTURE SET SIZECODE = 'S' WHERE PICTUREID <> 'LN'");
  {
    auto db = login(DbFolder / "pr.fdb");
    db->Open();
    ExecEach(*db, station);
  }
  const std::string remote = hoursAgo(1);
  publish(remote, "", "Kestrune Test", package);
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), remote + "\r\n");
  EXPECT_TRUE(LoggedPart(Form->POSPRJob(),
                         "2 row(s) without a pending change were left as the package holds them."))
      << AllLines(Form->POSPRJob());
  auto db = login(DbFolder / "pr.fdb");
  db->Open();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetSqlValueStr(*db,
                             std::string("select ENTITYTYPE || '|' || FILENAMEONLY || '|' || "
                                         "iif(OPTYPE is null, '-', OPTYPE) || '|' || iif(TOSEND "
                                         "is null, '-', TOSEND) from PICTURE where PICTUREID = '") +
                                 c.key + "'",
                             ""),
              c.expected);
  }
  EXPECT_EQ(GetSqlValueStr(*db,
                           "select FROMBRANCH || TOBRANCH from PRSTOREDTRH where TRANSFERID = "
                           "'LOCAL'",
                           ""),
            "0205");
  EXPECT_EQ(GetSqlValueStr(*db, "select SIZECODE from PICTURE where PICTUREID = 'LN'", ""), "M");
  EXPECT_EQ(GetSqlValueStr(*db, "select SIZECODE from PICTURE where PICTUREID = 'HS'", ""), "L");
}

// A NULL of the station's row in a column the package declares NOT NULL: over the package's row
// of its key the package's value stays; in a new row a default fills it (the column's or its
// domain's). Without a default, a row already sent is left out with a line, and a change still to
// send refuses the package before anything is closed, naming the table, key and column, once for
// the package: the next package is checked again, and goes in once the change was sent.
TEST_F(POSPRJob, ANullThePackageCannotTakeIsFoundBeforeAnythingIsClosed) {
  makeLocalDatabase();
  onStation(
      {"INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, OPTYPE) VALUES ('HU', 'mine.jpg', "
       "'U')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, DESC_1, OPTYPE) VALUES ('LA', "
       "'angle.jpg', 'described', 'I')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, OPTYPE) VALUES ('LS', 'sent.jpg', "
       "'')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, OPTYPE) VALUES ('LP', 'pending.jpg', "
       "'I')"});
  // DESC_1 must hold a value and has no default; VIEWANGLE has its domain's.
  const std::vector<std::string> package{
      "CREATE DOMAIN D_ANGLE AS VARCHAR(10) DEFAULT 'front' NOT NULL",
      "ALTER TABLE PICTURE ALTER COLUMN VIEWANGLE TYPE D_ANGLE",
      "ALTER TABLE PICTURE ALTER COLUMN DESC_1 SET NOT NULL",
      "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, DESC_1, VIEWANGLE) VALUES ('HU', "
      "'office.jpg', 'theirs', 'side')"};
  const char* why =
      "its table PICTURE requires a value in column DESC_1, which is NULL in the station's row "
      "PICTUREID = LP "
      "with a pending change of the database in place.";
  std::string remote = hoursAgo(2);
  publish(remote, "", "Kestrune Test", package);
  for (int attempt = 0; attempt < 2; ++attempt) {
    run();
    EXPECT_TRUE(LoggedPart(Form->POSPRJob(), attempt == 0 ? std::string("cannot be used: ") + why
                                                          : std::string("refused before: ") + why))
        << AllLines(Form->POSPRJob());
    EXPECT_FALSE(logged("Making sure POS is closed"));
    EXPECT_EQ(localDatabase().find(remote), std::string::npos);
  }
  // A new package: checked again, refused again, nothing closed.
  remote = hoursAgo(1.5);
  publish(remote, "", "Kestrune Test", package);
  run();
  EXPECT_TRUE(LoggedPart(Form->POSPRJob(), std::string("cannot be used: ") + why))
      << AllLines(Form->POSPRJob());
  EXPECT_FALSE(logged("Making sure POS is closed"));

  // The change was sent: the next package goes in without that row.
  onStation({"UPDATE PICTURE SET OPTYPE = '' WHERE PICTUREID = 'LP'"});
  remote = hoursAgo(1);
  publish(remote, "", "Kestrune Test", package);
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
  for (const char* key : {"LS", "LP"})
    EXPECT_TRUE(logged(std::string("The station's row PICTUREID = ") + key +
                       " of PICTURE, already sent, is left out: the new database requires a value "
                       "in DESC_1, which it has not."))
        << AllLines(Form->POSPRJob());
  auto db = login(DbFolder / "pr.fdb");
  db->Open();
  EXPECT_EQ(GetSqlValueStr(*db,
                           "select list(PICTUREID || '|' || FILENAMEONLY || '|' || DESC_1 || '|' "
                           "|| VIEWANGLE, ',') from (select * from PICTURE order by PICTUREID)",
                           ""),
            "HU|mine.jpg|theirs|side,LA|angle.jpg|described|front");
}

// A picture already sent whose insert the package's database refuses (its description longer
// than the package's column) is left out with a line, and the package goes in with the station's
// other rows; the same picture with a change still to send refuses the package, whose database
// would lose that change.
TEST_F(POSPRJob, ASentRowThePackageRefusesIsLeftOutAndAPendingOneRefusesThePackage) {
  struct TCase {
    const char* marker;  // the long picture's OPTYPE
    const char* line;    // what the run says of it
    bool installed;
  };
  for (const TCase& c : {
           TCase{"",
                 "The station's row PICTUREID = LL of PICTURE, already sent, is left out: ", true},
           TCase{"I",
                 "cannot be used: its database cannot take the station's own rows of the "
                 "database in place.",
                 false},
       }) {
    SCOPED_TRACE(std::string("OPTYPE '") + c.marker + "'");
    resetStation();
    makeLocalDatabase();
    onStation({std::string("INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, DESC_1, OPTYPE) VALUES "
                           "('LL', 'long.jpg', 'a long description', '") +
                   c.marker + "')",
               "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, DESC_1, OPTYPE) VALUES ('LF', "
               "'fits.jpg', 'short', '')"});
    const std::string before = localDatabase();
    const std::string remote = hoursAgo(1);
    publish(remote, "", "Kestrune Test",
            {"ALTER TABLE PICTURE DROP DESC_1", "ALTER TABLE PICTURE ADD DESC_1 VARCHAR(5)"});
    run();
    EXPECT_EQ(errors().empty(), c.installed) << AllLines(Form->POSPRJob());
    EXPECT_TRUE(LoggedPart(Form->POSPRJob(), c.line)) << AllLines(Form->POSPRJob());
    EXPECT_EQ(localDatabase(), c.installed ? remote + " FROMHO,LOCAL" : before);
    if (!c.installed) continue;
    auto db = login(DbFolder / "pr.fdb");
    db->Open();
    EXPECT_EQ(GetSqlValueStr(*db, "select list(PICTUREID || '|' || DESC_1, ',') from PICTURE", ""),
              "LF|short");
  }
  resetStation();
}

// A column the package dropped is needed only for a value of a change still to send: a station
// without such a value (a NULL, a row already sent) takes the package, its rows written with the
// columns the package has; a change still to send holding a value there refuses it before anything
// is closed.
TEST_F(POSPRJob, OnlyAValueStillToSendNeedsItsColumnInThePackage) {
  const std::vector<std::string> package{"ALTER TABLE PRSTOREDTRH DROP TOBRANCH",
                                         "ALTER TABLE PICTURE DROP VIEWANGLE"};
  makeLocalDatabase();
  onStation(
      {"INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, VIEWANGLE, OPTYPE) VALUES ('LS', "
       "'sent.jpg', 'front', '')",
       "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, OPTYPE) VALUES ('LU', 'mine.jpg', "
       "'U')"});
  std::string remote = hoursAgo(2);
  publish(remote, "", "Kestrune Test", package);
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
  {
    auto db = login(DbFolder / "pr.fdb");
    db->Open();
    EXPECT_EQ(GetSqlValueStr(*db,
                             "select list(PICTUREID || '|' || FILENAMEONLY, ',') from (select * "
                             "from PICTURE order by PICTUREID)",
                             ""),
              "LS|sent.jpg,LU|mine.jpg");
  }

  // A picture still to send with a value in the dropped column, in the database now in place.
  onStation({"ALTER TABLE PICTURE ADD VIEWANGLE VARCHAR(10)",
             "INSERT INTO PICTURE (PICTUREID, FILENAMEONLY, VIEWANGLE, TOSEND) VALUES ('LY', "
             "'waiting.jpg', 'side', 'Y')"});
  const std::string before = localDatabase();
  remote = hoursAgo(1);
  publish(remote, "", "Kestrune Test", package);
  run();
  EXPECT_TRUE(LoggedPart(Form->POSPRJob(),
                         "its table PICTURE has no column VIEWANGLE for a value in the station's "
                         "row PICTUREID = LY with a pending change of the database in place."))
      << AllLines(Form->POSPRJob());
  EXPECT_FALSE(logged("Making sure POS is closed"));
  EXPECT_EQ(localDatabase(), before);
}

// In business hours the POS is closed for the package and a sibling program stays open: the
// package is recorded, so the next runs do not ask to close the POS again before the long wait.
// The new database, which may have filled the disk, is gone before the record is written.
TEST_F(POSPRJob, AProgramThatStaysOpenAfterTheCloseClosesNothingAgainSoon) {
  Clock = std::make_unique<FakeClock>(TodayAt(10));
  // Each one-second pause of a close moves the clock a minute: the five minutes the user is given
  // pass in five looks at the processes, not three hundred.
  PauseScale = 60;
  makeLocalDatabase();
  const std::string before = localDatabase();
  publish(hoursAgo(1));
  for (const char* name : {"pos", "POSBrindok"}) ASSERT_NO_FATAL_FAILURE(launch(name));
  // The clerk closes the POS when asked; nobody closes the sibling program.
  const auto clerk = [&](TJobThread&, const std::string& line) {
    if (line.rfind("Business Hours -> Showing a message on the station to ask to close the POS", 0))
      return;
    for (const auto& p : Processes->Snapshot())
      if (p.ExePath.filename() == "pos") Processes->TerminateProcess(p.Pid);
  };
  run({}, clerk);
  EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "Could not close the Brindok."))
      << AllLines(Form->POSPRJob());
  EXPECT_EQ(localDatabase(), before);
  EXPECT_TRUE(WaitUntil([&] { return starts("pos") == 2; }, std::chrono::seconds(30)))
      << "started again";
  EXPECT_NE(ReadFile(DbFolder / "pospr-package.fetched").find("could not be closed"),
            std::string::npos);

  run();
  EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "It is tried again in ")) << AllLines(Form->POSPRJob());
  EXPECT_FALSE(logged("Making sure POS is closed"));
  EXPECT_EQ(starts("pos"), 2);

  // The wait over, the same again, the record failing as on a full disk.
  const fs::path record = DbFolder / "pospr-package.fetched";
  fs::last_write_time(record, fs::last_write_time(record) - std::chrono::hours(7));
  fs::create_directories(DbFolder / "pospr-package.fetched.tmp");
  bool recordFailed = false;
  bool freshAtRecord = true;
  run({}, [&](TJobThread& thread, const std::string& line) {
    clerk(thread, line);
    if (line.find("pospr-package.fetched.tmp") == std::string::npos) return;
    recordFailed = true;
    freshAtRecord = fs::exists(DbFolder / "pr.fdb.new");
  });
  EXPECT_TRUE(recordFailed) << AllLines(Form->POSPRJob());
  EXPECT_FALSE(freshAtRecord);
}

// A run cut after it closed the programs and before the replacement began left no journal: the
// next run whose package is not kept here fetched whole (here a pr.zip without a record) starts
// them again before the server is asked anything (a silent server would hold them for minutes), and
// installs the package. So also after a cut right after an install, the package kept and recorded
// installed (or, later, not newer): nothing of it is left to install.
TEST_F(POSPRJob, ACutBeforeTheJournalStartsTheProgramsBeforeAnyDownload) {
  Clock = std::make_unique<FakeClock>(TodayAt(2));
  struct TCase {
    const char* name;
    std::optional<TFetchOutcome> recorded;  // none: a pr.zip without a record
  };
  for (const auto& c : {TCase{"a package not kept", std::nullopt},
                        TCase{"the package installed", TFetchOutcome::Installed},
                        TCase{"the package not newer", TFetchOutcome::NotNewer}}) {
    SCOPED_TRACE(c.name);
    resetStation();
    Processes->KillAll();
    makeLocalDatabase();
    const std::string remote = hoursAgo(1);
    publish(remote);
    if (c.recorded) {
      run();
      ASSERT_TRUE(errors().empty()) << errors().front();
      const fs::path record = DbFolder / "pospr-package.fetched";
      auto installed = TFetchRecordFile(record).Read();
      ASSERT_TRUE(installed && installed->outcome == TFetchOutcome::Installed);
      installed->outcome = *c.recorded;
      TFetchRecordFile(record).Write(*installed);
    }
    fs::copy_file(FAKEPROG_PATH, Station / "pos", fs::copy_options::overwrite_existing);
    WriteFile(Station / "pospr-relaunch.pending", "pos\n");
    bool runningAtCheck = false;
    run({}, [&](TJobThread&, const std::string& line) {
      if (line == "Check for new POSPR database.")
        runningAtCheck = WaitUntil([&] { return running("pos"); }, std::chrono::seconds(30));
    });
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(runningAtCheck) << AllLines(Form->POSPRJob());
    EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
    EXPECT_TRUE(running("pos"));
    EXPECT_FALSE(fs::exists(Station / "pospr-relaunch.pending"));
  }
  Processes->KillAll();
  resetStation();
}

// A run cut after the clerk closed the POS for the package, before the replacement began, kept
// the package it used: the next run goes on to install it without starting the POS first, so the
// clerk is asked once, and the POS runs again after it. So whatever the record said of the kept
// package (fetched, or a failed copy whose wait is over).
TEST_F(POSPRJob, ACutPastTheCloseWithThePackageKeptAsksTheClerkOnce) {
  Clock = std::make_unique<FakeClock>(TodayAt(10));
  for (const TFetchOutcome recorded : {TFetchOutcome::Fetched, TFetchOutcome::CopyFailed}) {
    SCOPED_TRACE(recorded == TFetchOutcome::Fetched ? "fetched" : "a failed copy");
    resetStation();
    Processes->KillAll();
    fs::remove(Station / "report.txt");
    makeLocalDatabase();
    const std::string remote = hoursAgo(1);
    publish(remote);
    ASSERT_NO_FATAL_FAILURE(launch("pos"));
    int asked = 0;
    const auto clerk = [&](const std::string& line) {
      if (line.rfind("Business Hours -> Showing a message on the station to ask to close the POS",
                     0))
        return;
      ++asked;
      for (const auto& p : Processes->Snapshot())
        if (p.ExePath.filename() == "pos") Processes->TerminateProcess(p.Pid);
    };
    // The cut: the POS stays closed, its marker stays as the run wrote it.
    const fs::path marker = Station / "pospr-relaunch.pending";
    const fs::path aside = Station / "marker.aside";
    run({}, [&](TJobThread& thread, const std::string& line) {
      clerk(line);
      if (line.rfind("Restoring ", 0) != 0) return;
      fs::rename(marker, aside);
      thread.RequestCancel();
    });
    ASSERT_TRUE(fs::exists(aside)) << AllLines(Form->POSPRJob());
    fs::rename(aside, marker);
    ASSERT_EQ(asked, 1);
    ASSERT_FALSE(running("pos"));
    if (recorded != TFetchOutcome::Fetched) {
      const fs::path record = DbFolder / "pospr-package.fetched";
      auto fetched = TFetchRecordFile(record).Read();
      ASSERT_TRUE(fetched);
      fetched->outcome = recorded;
      TFetchRecordFile(record).Write(*fetched);
      fs::last_write_time(record, fs::last_write_time(record) - std::chrono::hours(7));
    }

    run({}, [&](TJobThread&, const std::string& line) { clerk(line); });
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
    EXPECT_EQ(asked, 1) << AllLines(Form->POSPRJob());
    EXPECT_EQ(localDatabase(), remote + " FROMHO,LOCAL");
    EXPECT_TRUE(WaitUntil([&] { return starts("pos") == 2; }, std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(marker));
  }
}

// A package refused for what the database in place holds (a column of the station's rows, rows
// it cannot take) is refused only while that database is there: once it is gone (removed to
// force a fresh install), the package is checked again and installed. So also for a refusal as an
// earlier version recorded it, without naming the database in place, unless it names a column the
// package's rows are chosen by, which no database in place makes: that refusal stays.
TEST_F(POSPRJob, ARefusalForTheDatabaseInPlaceHoldsOnlyWhileItIsThere) {
  struct TCase {
    const char* name;
    std::vector<std::string> alter;
    const char* why;
    /// The refusal as an earlier version recorded it, in place of this one's; none when null.
    const char* recorded = nullptr;
    bool checkedAgain = true;
  };
  const std::vector<std::string> noColumn{"ALTER TABLE PRSTOREDTRH DROP FROMBRANCH"};
  const std::vector<std::string> noRows{
      "ALTER TABLE PRSTOREDTRH ADD CONSTRAINT NOT_LOCAL CHECK (TRANSFERID <> 'LOCAL')"};
  const char* columnWhy =
      "its table PRSTOREDTRH has no column FROMBRANCH for a value in the station's row TRANSFERID "
      "= LOCAL with a pending change of the database in place.";
  const char* rowsWhy = "its database cannot take the station's own rows of the database in place.";
  for (const auto& c : {
           TCase{"a column of the station's transfers", noColumn, columnWhy},
           TCase{"the station's rows", noRows, rowsWhy},
           TCase{"a column, as recorded before", noColumn, columnWhy,
                 "its table PRSTOREDTRH has no column FROMBRANCH for the station's rows."},
           TCase{"the rows, as recorded before", noRows, rowsWhy,
                 "its database cannot take the station's own rows."},
           TCase{"a column the rows are chosen by, as recorded before", noColumn, columnWhy,
                 "its table PICTURE has no column TOSEND for the station's rows.", false},
       }) {
    SCOPED_TRACE(c.name);
    resetStation();
    makeLocalDatabase();
    const std::string remote = hoursAgo(1);
    publish(remote, "", "Kestrune Test", c.alter);
    for (int attempt = 0; attempt < (c.recorded ? 1 : 2); ++attempt) {
      run();
      EXPECT_FALSE(errors().empty());
      EXPECT_TRUE(LoggedPart(Form->POSPRJob(), c.why)) << AllLines(Form->POSPRJob());
      EXPECT_NE(localDatabase().find(" LOCAL"), std::string::npos);
    }
    if (c.recorded) {
      const fs::path record = DbFolder / "pospr-package.fetched";
      auto refused = TFetchRecordFile(record).Read();
      ASSERT_TRUE(refused && refused->outcome == TFetchOutcome::Refused);
      refused->detail = c.recorded;
      TFetchRecordFile(record).Write(*refused);
    }
    dropIfThere(DbFolder / "pr.fdb");
    run();
    if (!c.checkedAgain) {
      EXPECT_TRUE(LoggedPart(Form->POSPRJob(), std::string("The package on the server was "
                                                           "refused before: ") +
                                                   c.recorded))
          << AllLines(Form->POSPRJob());
      EXPECT_FALSE(fs::exists(DbFolder / "pr.fdb"));
      continue;
    }
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_TRUE(LoggedPart(Form->POSPRJob(),
                           "The package on the server was refused for the database in place, "
                           "which is gone: "))
        << AllLines(Form->POSPRJob());
    EXPECT_EQ(localDatabase(), remote + " FROMHO");
  }
  resetStation();
}

// A refusal an earlier version recorded for a column the package lacks (whatever the station's
// rows held there) does not hold, even with the database in place there: the package is checked
// again by what the rows hold, and goes in when none holds a value there. A refusal for a value of
// a change still to send there, for a column the rows are chosen by, or for rows the package
// cannot take, holds.
TEST_F(POSPRJob, AnEarlierRefusalForAColumnThePackageLacksIsCheckedAgain) {
  struct TCase {
    const char* recorded;
    bool checkedAgain;
  };
  for (const TCase& c : {
           TCase{"its table PRSTOREDTRH has no column TOBRANCH for the station's rows of the "
                 "database in place.",
                 true},
           TCase{"its table PRSTOREDTRH has no column TOBRANCH for the station's rows.", true},
           TCase{"its table PRSTOREDTRH has no column TOBRANCH for a value in the station's row "
                 "TRANSFERID = LOCAL with a pending change of the database in place.",
                 false},
           TCase{"its table PICTURE has no column TOSEND for the station's rows.", false},
           TCase{"its database cannot take the station's own rows of the database in place.",
                 false},
       }) {
    SCOPED_TRACE(c.recorded);
    resetStation();
    // The station's transfer LOCAL holds no TOBRANCH.
    makeLocalDatabase();
    const std::string before = localDatabase();
    const std::string remote = hoursAgo(1);
    publish(remote, "", "Kestrune Test", {"ALTER TABLE PRSTOREDTRH DROP TOBRANCH"});
    struct stat zip {};
    ASSERT_EQ(stat((Remote / "pr.zip").c_str(), &zip), 0);
    TFetchRecordFile(DbFolder / "pospr-package.fetched")
        .Write({{ReadFile(Remote / "pospr-manifest.txt"), {zip.st_size, zip.st_mtime}},
                TFetchOutcome::Refused,
                c.recorded});
    run();
    const std::string line =
        c.checkedAgain ? std::string(
                             "The package on the server was refused before for a column "
                             "it lacks, whatever the station's rows hold there: ") +
                             c.recorded + " It is checked again."
                       : std::string("The package on the server was refused before: ") + c.recorded;
    EXPECT_TRUE(LoggedPart(Form->POSPRJob(), line)) << AllLines(Form->POSPRJob());
    EXPECT_EQ(errors().empty(), c.checkedAgain) << AllLines(Form->POSPRJob());
    EXPECT_EQ(logged("Making sure POS is closed"), c.checkedAgain);
    EXPECT_EQ(localDatabase(), c.checkedAgain ? remote + " FROMHO,LOCAL" : before);
  }
  resetStation();
}

// A run cut between two closes left the POS closed for the package it kept; a sibling program
// that then stays open is recorded at the next run, so the POS it starts again is not closed again
// for this package before the long wait.
TEST_F(POSPRJob, AProgramThatStaysOpenAfterACutCloseClosesNothingAgainSoon) {
  Clock = std::make_unique<FakeClock>(TodayAt(10));
  // As above: the close's five minutes pass in five looks at the processes.
  PauseScale = 60;
  makeLocalDatabase();
  publish(hoursAgo(1));
  ASSERT_NO_FATAL_FAILURE(launch("pos"));
  const auto clerk = [&](TJobThread&, const std::string& line) {
    if (line.rfind("Business Hours -> Showing a message on the station to ask to close the POS", 0))
      return;
    for (const auto& p : Processes->Snapshot())
      if (p.ExePath.filename() == "pos") Processes->TerminateProcess(p.Pid);
  };
  const fs::path marker = Station / "pospr-relaunch.pending";
  const fs::path aside = Station / "marker.aside";
  run({}, [&](TJobThread& thread, const std::string& line) {
    clerk(thread, line);
    if (line.rfind("Restoring ", 0) != 0) return;
    fs::rename(marker, aside);
    thread.RequestCancel();
  });
  ASSERT_TRUE(fs::exists(aside)) << AllLines(Form->POSPRJob());
  fs::rename(aside, marker);
  ASSERT_FALSE(running("pos"));

  // Nobody closes the sibling program, which runs now.
  ASSERT_NO_FATAL_FAILURE(launch("POSBrindok"));
  run({}, clerk);
  EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "Could not close the Brindok."))
      << AllLines(Form->POSPRJob());
  EXPECT_NE(ReadFile(DbFolder / "pospr-package.fetched").find("could not be closed"),
            std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return starts("pos") == 2; }, std::chrono::seconds(30)));

  run();
  EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "It is tried again in ")) << AllLines(Form->POSPRJob());
  EXPECT_FALSE(logged("Making sure POS is closed"));
}

// A stamp that could not be written is written at the next run, also when the package's database
// is a second older than its manifest. A manifest uploaded after its package: the station that
// installed the package under the previous manifest brings its record and stamp to the new one
// once it is up, so satellites take the package from it and a file replaced later under that
// manifest is noticed.
TEST_F(POSPRJob, TheRecordAndTheStampFollowTheManifestOfTheInstalledPackage) {
  makeLocalDatabase();
  const TDateTime firstTime = Now() - 2.0 / 24;
  const std::string first = FormatIsoDateTime(firstTime);
  publish(first, FormatIsoDateTime(firstTime - 1 / kSecsPerDay));
  // The stamp cannot be written.
  fs::create_directories(DbFolder / "LastPrDownloadCompleted.txt.tmp");
  run();
  EXPECT_EQ(localDatabase().substr(20), "FROMHO,LOCAL");
  EXPECT_FALSE(errors().empty());
  EXPECT_FALSE(fs::exists(DbFolder / "LastPrDownloadCompleted.txt"));
  fs::remove_all(DbFolder / "LastPrDownloadCompleted.txt.tmp");
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_TRUE(logged("Remote file is not younger than local file. Nothing more to do."));
  EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), first + "\r\n");

  // The next package reaches the server before its manifest: installed under the previous one.
  const std::string next = hoursAgo(1);
  publish(next);
  Serve("pospr-manifest.txt",
        "GENERATED_DATE_TIME=" + first + "\r\nCOMPANY_NAME=Kestrune Test\r\n");
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(localDatabase(), next + " FROMHO,LOCAL");
  EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), first + "\r\n");

  // Its manifest comes up.
  Serve("pospr-manifest.txt", "GENERATED_DATE_TIME=" + next + "\r\nCOMPANY_NAME=Kestrune Test\r\n");
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_TRUE(logged("Remote file is not younger than local file. Nothing more to do."));
  EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
  EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), next + "\r\n");
  EXPECT_NE(ReadFile(DbFolder / "pospr-package.fetched").find("GENERATED_DATE_TIME=" + next),
            std::string::npos);
  run();
  EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Writing LastPrDownloadCompleted.txt"));

  // A file replaced on the server under that manifest is another package.
  publish(next);
  run();
  EXPECT_TRUE(logged("The server's pr.zip changed under the same manifest."))
      << AllLines(Form->POSPRJob());
  EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
}

// A manifest put up before its package offers the file installed with a later time: the file kept
// here is checked, not fetched again, and the stamp keeps the installed manifest's time until the
// package is up.
TEST_F(POSPRJob, AManifestBeforeItsPackageMovesNoStamp) {
  makeLocalDatabase();
  const std::string first = hoursAgo(2);
  publish(first);
  run();
  EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), first + "\r\n");
  const std::string next = hoursAgo(1);
  Serve("pospr-manifest.txt", "GENERATED_DATE_TIME=" + next + "\r\nCOMPANY_NAME=Kestrune Test\r\n");
  run();
  EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "It is not installed.")) << AllLines(Form->POSPRJob());
  // The server's file is the one kept here: it is not fetched again.
  EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
  EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), first + "\r\n");
  publish(next);
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(localDatabase(), next + " FROMHO,LOCAL");
  EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), next + "\r\n");
}

// Without a database in place (removed, or set aside as no database) nothing is up to date or
// newer than it: the package kept here is installed without a download, also the one recorded as
// installed or as not newer than the database that was there.
TEST_F(POSPRJob, WithoutADatabaseInPlaceTheKeptPackageIsInstalled) {
  struct TCase {
    const char* name;
    bool notNewer;  // the package's database is the one in place
    bool corrupt;   // a file that is no database takes its place
  };
  for (const auto& c : {TCase{"installed, then removed", false, false},
                        TCase{"installed, then no database", false, true},
                        TCase{"not newer, then removed", true, false}}) {
    SCOPED_TRACE(c.name);
    resetStation();
    makeLocalDatabase();
    const std::string remote = hoursAgo(1);
    const std::string generated = c.notNewer ? localDatabase().substr(0, 19) : remote;
    publish(remote, generated);
    run();
    ASSERT_TRUE(LoggedPart(Form->POSPRJob(), c.notNewer ? "It is not installed." : "Success."))
        << AllLines(Form->POSPRJob());
    const fs::path db = DbFolder / "pr.fdb";
    dropIfThere(db);
    if (c.corrupt) std::ofstream(db) << std::string(64 * 1024, 'x');
    run();
    EXPECT_EQ(errors().empty(), !c.corrupt) << AllLines(Form->POSPRJob());
    EXPECT_TRUE(
        logged("The local pr.zip is the package on the server, fetched whole before. It "
               "is not downloaded again."))
        << AllLines(Form->POSPRJob());
    EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
    EXPECT_EQ(localDatabase(), generated + " FROMHO");
    EXPECT_TRUE(ReadFile(DbFolder / "pospr-package.fetched").starts_with("OUTCOME=installed"));
  }
}

// A package replaced on the server under the same manifest, fetched whole and stopped before it
// went in, is not taken for the one installed: the next run installs it from the file kept here.
TEST_F(POSPRJob, AFileReplacedUnderTheSameManifestIsInstalledAfterAStop) {
  makeLocalDatabase();
  const std::string first = hoursAgo(2);
  publish(first);
  run();
  ASSERT_EQ(localDatabase(), first + " FROMHO,LOCAL");
  const fs::path record = DbFolder / "pospr-package.fetched";
  const std::string corrected = hoursAgo(1);
  publish(first, corrected);
  run({}, [&](TJobThread& thread, const std::string& line) {
    if (line.rfind("Decompressing ", 0) == 0) thread.RequestCancel();
  });
  EXPECT_TRUE(ReadFile(record).starts_with("OUTCOME=fetched")) << ReadFile(record);
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_FALSE(logged("Remote file is not younger than local file. Nothing more to do."));
  EXPECT_FALSE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\""));
  EXPECT_EQ(localDatabase(), corrected + " FROMHO,LOCAL");
  EXPECT_TRUE(ReadFile(record).starts_with("OUTCOME=installed")) << ReadFile(record);
}

// A server that gives no file times: under a new manifest, a package of the size of the one
// installed and kept here is another package, fetched and installed.
TEST_F(POSPRJob, WithoutFileTimesASizeAloneIsNoPackageUnderAnotherManifest) {
  TPrivateFtp server(Env("KESTRUNE_FTP_ROOT"), freePort(), {"FTP_NO_MDTM=1"});
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const auto noTimes = [&](TfrmMainForm& f) {
    f.params().setValue("FTP_PORT", std::to_string(server.Port()));
  };
  makeLocalDatabase();
  PackageMethod = kStored;
  const std::string first = hoursAgo(2);
  publish(first);
  const auto firstSize = fs::file_size(Remote / "pr.zip");
  run(noTimes);
  ASSERT_EQ(localDatabase(), first + " FROMHO,LOCAL") << AllLines(Form->POSPRJob());
  ASSERT_NE(ReadFile(DbFolder / "pospr-package.fetched").find("\nMODIFIED=-1\n"), std::string::npos)
      << ReadFile(DbFolder / "pospr-package.fetched");
  const std::string next = hoursAgo(1);
  publish(next);
  ASSERT_EQ(fs::file_size(Remote / "pr.zip"), firstSize);
  run(noTimes);
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_TRUE(LoggedPart(Form->POSPRJob(), "Downloading \"pr.zip\"")) << AllLines(Form->POSPRJob());
  EXPECT_EQ(localDatabase(), next + " FROMHO,LOCAL");
}

}  // namespace
}  // namespace kestrune::test
