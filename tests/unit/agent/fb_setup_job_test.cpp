// The Firebird set-up job in a headless agent against the Firebird server: the agent's database
// user, and the legacy database's checks before an upgrade, asking the fake head office through
// the agent's registered head-office calls. Its pauses move the program's clock.
#include "agent/fb_setup_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "agent_station.hpp"
#include "db/ib_database.hpp"
#include "db/ibx_utils.hpp"
#include "exchange/shell_calls.hpp"
#include "exchange/soap_client.hpp"
#include "platform/fake_service_control.hpp"
#include "platform/guard_service.hpp"
#include "support/fake_clock.hpp"
#include "support/fb_test_database.hpp"
#include "support/head_office.hpp"
#include "support/test_env.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;

class FBSetupJob : public TAgentStation {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(getpid()) + "_" + std::to_string(++counter);
    DbFolder = fs::path(Env("KESTRUNE_FB_SCRATCH")) / ("fbsetup_" + id);
    fs::create_directories(DbFolder);
    chmod(DbFolder.c_str(), 0777);
    UserName = "KST_" + id;
    PR = std::make_unique<TFbTestDatabase>("pr", DbFolder.string());
    WriteFile(Station / "FreeUDFLib.so", "udf");
    instance("3.0");
    Services.SetState("FbServer", TServiceState::Running);
    Services.SetState("FbGuardian", TServiceState::Running);
    Services.SetState(kGuardServiceName, TServiceState::Running);
    Services.OnControl([this](const std::string&, int code) { Guard.HandleControl(code); });
    gHOApiUrl = Office.hoApiUrl();
    gHOServicePwd = "TomLitUnRomanJaune";
    SetHeadOfficeShellCalls(&Calls);
  }
  void TearDown() override {
    SetHeadOfficeShellCalls(nullptr);
    TAgentStation::TearDown();
    try {
      PR->Exec({"DROP USER " + UserName});
    } catch (const std::exception&) {
      // Not every case creates the user.
    }
    PR.reset();
    fs::remove_all(DbFolder);
  }
  /// A Firebird install root holding one instance folder of that version.
  void instance(const std::string& version) {
    fs::remove_all(Station / "fbroot");
    fs::create_directories(Station / "fbroot" / version);
    WriteFile(Station / "fbroot" / version / "firebird.conf", "");
  }
  /// One run of the job; its pauses move the station's clock instead of waiting.
  void run(const std::string& extra = "") {
    WriteFile(Ini(), "TEST_MODE=Y\n" + ServerParams() + "QFCLID=CLIENT1\nCASH_ID=0203\nFB_PORT=" +
                         Env("KESTRUNE_FB_PORT") + "\nPOSPR_LOCAL_DB_FOLDER=" + DbFolder.string() +
                         "\nFB_SERVER_SVC=FbServer\nFB_GUARD_SVC=FbGuardian\nAGENT_DB_USER=" +
                         UserName + "\nAGENT_DB_PWD=kst'pw1\nFB_ADMIN_PWD=" + Env("ISC_PASSWORD") +
                         "\nFB_INSTALL_ROOT=" + (Station / "fbroot").string() + "\n" + extra);
    Form.reset();
    StartForm();
    Form->setServiceControl(&Services);
    Paused = std::chrono::milliseconds(0);
    Form->JobPause = [this](std::chrono::milliseconds d) {
      Clock.advance(d);
      Paused += d;
    };
    RunJob(Form->FBSetupJob());
  }
  bool logged(const std::string& line) const { return Logged(Form->FBSetupJob(), line); }
  std::vector<std::string> errors() const { return ErrorLines(Form->FBSetupJob()); }
  int usersNamed() {
    auto db = PR->Connect();
    return GetSqlValueInt(*db, "select count(*) from sec$users where sec$user_name = ?", {UserName},
                          0);
  }

  FakeClock Clock{TodayAt(10)};
  std::chrono::milliseconds Paused{0};
  fs::path DbFolder;
  std::string UserName;
  std::unique_ptr<TFbTestDatabase> PR;
  TFakeServiceControl Services;
  TGuardService Guard{Services, "FbGuardian", "FbServer"};
  THeadOffice Office;
  THeadOfficeShellCalls Calls;
};

TEST_F(FBSetupJob, CreatesTheAgentsUserOnceAndConnectsAsIt) {
  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  const std::string instanceFolder = (Station / "fbroot" / "3.0").string() + "/";
  for (const std::string& line : std::vector<std::string>{
           "Firebird services are running.",
           "Firebird 2.5 already installed (" + instanceFolder + ")",
           "Database user " + UserName + " created.", "Connected as " + UserName + " successfully.",
           "Firebird Setup is OK."})
    EXPECT_TRUE(logged(line)) << line;
  EXPECT_EQ(usersNamed(), 1);
  EXPECT_TRUE(fs::exists(instanceFolder + "UDF/FreeUDFLib.so"));
  // The minute of waiting and the pause after the first attempt, on the job's clock only.
  EXPECT_EQ(Paused, std::chrono::milliseconds(61000));

  run();
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_TRUE(logged("Database user " + UserName + " already exists."));
  EXPECT_FALSE(logged("Database user " + UserName + " created."));
  EXPECT_TRUE(logged("Firebird Setup is OK."));
  EXPECT_EQ(usersNamed(), 1);
}

class LegacyDatabase : public FBSetupJob {
 protected:
  void SetUp() override {
    FBSetupJob::SetUp();
    instance("2.1");
    Legacy = std::make_unique<TFbTestDatabase>("rq7745", DbFolder.string());
    Legacy->Exec({"CREATE TABLE ORDERDETAIL (TAXCTRLID INTEGER)",
                  "INSERT INTO ORDERDETAIL VALUES (41)", "INSERT INTO ORDERDETAIL VALUES (42)"});
    LegacyFile = (DbFolder / "rq7745.fdb").string();
    // The set-up program: starts and ends at once.
    WriteFile(Station / "fbsetup64", "#!/bin/sh\nexit 0\n");
    fs::permissions(Station / "fbsetup64", fs::perms::owner_all);
  }
  void TearDown() override {
    // Given its name back so the server can drop it.
    if (fs::exists(DbFolder / "rq7745.pre")) fs::rename(DbFolder / "rq7745.pre", LegacyFile);
    Legacy.reset();
    FBSetupJob::TearDown();
  }
  /// What the fake head office answers about the branch: its Z reports (cash, id, status).
  void answer(const std::vector<std::array<const char*, 3>>& cashZ) {
    json list = json::array();
    for (const auto& [cash, id, status] : cashZ)
      list.push_back({{"CashUnit", cash}, {"CashZId", id}, {"ZStat", status}});
    Office.records("GetDeploymentBranchInformation",
                   {{"MaxTaxlCtrlID", "42"}, {"LatestCashzList", list}});
  }
  void runWithLegacy(const std::string& extra = "") {
    run("RQ7745_SERVER_NAME=" + Env("KESTRUNE_FB_HOST") + "/" + Env("KESTRUNE_FB_PORT") + ":" +
        LegacyFile + "\n" + extra);
  }
  std::unique_ptr<TFbTestDatabase> Legacy;
  std::string LegacyFile;
};

TEST_F(LegacyDatabase, ClosedCashDaysLetTheUpgradeRenameTheLegacyFile) {
  answer({{"0201", "Z7", "X"}, {"0203", "Z8", "X"}});
  runWithLegacy();
  const json asked = Office.callsOf("GetDeploymentBranchInformation").at(0).at("request");
  EXPECT_EQ(asked.at("AuthInfo").at("qfclientId"), "CLIENT1");
  EXPECT_EQ(asked.at("BranchId"), "02");
  EXPECT_EQ(asked.at("ReturnMaxTaxCtrlID"), true);
  EXPECT_EQ(asked.at("GetAllPOSGens"), false);
  for (const std::string& line : std::vector<std::string>{
           "RQ7745 database file found locally (" + LegacyFile + ").",
           std::string("Polling verification: Branch 02 max taxctrlid locally: \"42\"."),
           std::string("Cash ID: 0203 - CashZ Z8 Status: X"),
           std::string("All Z are closed and polling completed. We have clearence to uninstall "
                       "Firebird 1.5 and renaming the database."),
           "RQ7745 file renamed successfully to " + (DbFolder / "rq7745.pre").string(),
           "Running " + (Station / "fbsetup64").string() + "..."})
    EXPECT_TRUE(logged(line)) << line;
  EXPECT_EQ(StatusOf(Form->FBSetupJob(), "Running " + (Station / "fbsetup64").string() + "..."),
            "Launched");
  EXPECT_TRUE(fs::exists(DbFolder / "rq7745.pre"));
  EXPECT_EQ(Services.SentControls().front().second, kGuardCloseFirebirdGuardian);
}

TEST_F(LegacyDatabase, AnOpenCashDayStopsTheUpgradeAndLeavesTheFileAlone) {
  answer({{"0201", "Z7", "X"}, {"0203", "Z8", ""}});
  runWithLegacy();
  EXPECT_TRUE(
      logged("Some Z are NOT closed. We will not uninstall Firebird 1.5 and rename the "
             "database yet, until it's done."));
  EXPECT_TRUE(logged(
      "Firebird 2.5 cannot be installed right now since some other prerequisite are not met."));
  EXPECT_FALSE(logged("Running " + (Station / "fbsetup64").string() + "..."));
  EXPECT_TRUE(fs::exists(LegacyFile));
  EXPECT_TRUE(Services.SentControls().empty());
}

TEST_F(LegacyDatabase, ARefusalAtHeadOfficeEndsTheRunWithItsMessage) {
  Office.script("GetDeploymentBranchInformation",
                json::array({{{"code", 405}, {"message", "Branch unknown"}}}));
  runWithLegacy();
  const std::vector<std::string> lines = errors();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(
               "Deployment Branch Information: Error occured at HO server side:\r\nBranch "
               "unknown") != std::string::npos;
  })) << (lines.empty() ? "" : lines.front());
  EXPECT_FALSE(logged("HO call successful. Analysing results..."));
  EXPECT_TRUE(fs::exists(LegacyFile));
  EXPECT_TRUE(Services.SentControls().empty());
}

TEST_F(LegacyDatabase, WithoutRenamePermissionTheFileKeepsItsName) {
  answer({{"0203", "Z8", "X"}});
  runWithLegacy("ALLOW_RENAME_LOCAL_RQ7745=N\n");
  EXPECT_TRUE(logged(
      "RQ7745 file will not be renamed since parameter ALLOW_RENAME_LOCAL_RQ7745 is not Y."));
  EXPECT_TRUE(fs::exists(LegacyFile));
  EXPECT_TRUE(logged("Running " + (Station / "fbsetup64").string() + "..."));
}

}  // namespace
}  // namespace kestrune::test
