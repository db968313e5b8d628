// The Firebird set-up job in a headless agent against the Firebird server: the agent's database
// user, and the legacy database's checks before an upgrade. Its pauses move the program's clock.
#include "agent/fb_setup_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "db/ib_database.hpp"
#include "db/ibx_utils.hpp"
#include "job_runner.hpp"
#include "platform/fake_service_control.hpp"
#include "platform/guard_service.hpp"
#include "support/fb_test_database.hpp"
#include "support/test_env.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

/// How far the job's pauses have moved the program's clock.
std::atomic<std::int64_t> gPausedMs{0};

class TFastFBSetup final : public TFBSetupJobThread {
 public:
  bool SleepFor(std::chrono::milliseconds duration) const override {
    gPausedMs += duration.count();
    return !cancelRequested();
  }
};

class THeadOffice final : public IDeploymentBranchInformation {
 public:
  std::optional<TDeploymentBranchInformation> GetDeploymentBranchInformation(
      const std::string& clientId, const std::string& branchId, bool, bool) override {
    Asked = clientId + "/" + branchId;
    return Answer;
  }
  std::optional<TDeploymentBranchInformation> Answer;
  std::string Asked;
};

class FBSetupJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(getpid()) + "_" + std::to_string(++counter);
    Station = fs::temp_directory_path() / ("kestrune_fbsetup_" + id);
    DbFolder = fs::path(Env("KESTRUNE_FB_SCRATCH")) / ("fbsetup_" + id);
    fs::create_directories(Station);
    fs::create_directories(DbFolder);
    chmod(DbFolder.c_str(), 0777);
    UserName = "KST_" + id;
    PR = std::make_unique<TFbTestDatabase>("pr", DbFolder.string());
    std::ofstream(Station / "FreeUDFLib.so") << "udf";
    instance("3.0");
    gPausedMs = 0;
    const auto start = std::chrono::system_clock::now();
    SetClock([start] {
      return start + std::chrono::milliseconds(gPausedMs.load()) +
             (std::chrono::system_clock::now() - start);
    });
    Services.SetState("FbServer", TServiceState::Running);
    Services.SetState("FbGuardian", TServiceState::Running);
    Services.SetState(kGuardServiceName, TServiceState::Running);
    Services.OnControl([this](const std::string&, int code) { Guard.HandleControl(code); });
    SetDeploymentBranchInformation(&HeadOffice);
  }
  void TearDown() override {
    SetDeploymentBranchInformation(nullptr);
    SetClock({});
    try {
      PR->Exec({"DROP USER " + UserName});
    } catch (const std::exception&) {
      // Not every case creates the user.
    }
    PR.reset();
    fs::remove_all(Station);
    fs::remove_all(DbFolder);
  }
  /// A Firebird install root holding one instance folder of that version.
  void instance(const std::string& version) {
    fs::remove_all(Station / "fbroot");
    fs::create_directories(Station / "fbroot" / version);
    std::ofstream(Station / "fbroot" / version / "firebird.conf") << "";
  }
  TJobRunLog run(const std::string& extra = "") {
    const std::string ini =
        "FTP_HOST=127.0.0.1\nFTP_USER=nobody\nFTP_PWD=none\nQFCLID=CLIENT1\nCASH_ID=0203\n"
        "FB_PORT=" +
        Env("KESTRUNE_FB_PORT") + "\nPOSPR_LOCAL_DB_FOLDER=" + DbFolder.string() +
        "\nFB_SERVER_SVC=FbServer\nFB_GUARD_SVC=FbGuardian\nAGENT_DB_USER=" + UserName +
        "\nAGENT_DB_PWD=kst'pw1\nFB_ADMIN_PWD=" + Env("ISC_PASSWORD") +
        "\nFB_INSTALL_ROOT=" + (Station / "fbroot").string() + "\n" + extra;
    return RunJob(
        Station, ini, [](TfrmMainForm& f) { return f.FBSetupJob(); },
        [] { return std::make_shared<TFastFBSetup>(); },
        [this](TfrmMainForm& f) { f.setServiceControl(&Services); });
  }
  int usersNamed() {
    auto db = PR->Connect();
    return GetSqlValueInt(*db, "select count(*) from sec$users where sec$user_name = ?", {UserName},
                          0);
  }

  fs::path Station, DbFolder;
  std::string UserName;
  std::unique_ptr<TFbTestDatabase> PR;
  TFakeServiceControl Services;
  TGuardService Guard{Services, "FbGuardian", "FbServer"};
  THeadOffice HeadOffice;
};

TEST_F(FBSetupJob, CreatesTheAgentsUserOnceAndConnectsAsIt) {
  auto log = run();
  EXPECT_TRUE(log.Errors().empty()) << log.Errors().front();
  const std::string instanceFolder = (Station / "fbroot" / "3.0").string() + "/";
  for (const std::string& line : std::vector<std::string>{
           "Firebird services are running.",
           "Firebird 2.5 already installed (" + instanceFolder + ")",
           "Database user " + UserName + " created.", "Connected as " + UserName + " successfully.",
           "Firebird Setup is OK."})
    EXPECT_TRUE(log.Has(line)) << line;
  EXPECT_EQ(usersNamed(), 1);
  EXPECT_TRUE(fs::exists(instanceFolder + "UDF/FreeUDFLib.so"));
  // The minute of waiting and the pause after the first attempt, on the job's clock only.
  EXPECT_EQ(gPausedMs.load(), 61000);

  log = run();
  EXPECT_TRUE(log.Errors().empty()) << log.Errors().front();
  EXPECT_TRUE(log.Has("Database user " + UserName + " already exists."));
  EXPECT_FALSE(log.Has("Database user " + UserName + " created."));
  EXPECT_TRUE(log.Has("Firebird Setup is OK."));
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
    std::ofstream(Station / "fbsetup64") << "#!/bin/sh\nexit 0\n";
    fs::permissions(Station / "fbsetup64", fs::perms::owner_all);
  }
  void TearDown() override {
    // Given its name back so the server can drop it.
    if (fs::exists(DbFolder / "rq7745.pre")) fs::rename(DbFolder / "rq7745.pre", LegacyFile);
    Legacy.reset();
    FBSetupJob::TearDown();
  }
  TJobRunLog runWithLegacy(const std::string& extra = "") {
    return run("RQ7745_SERVER_NAME=" + Env("KESTRUNE_FB_HOST") + "/" + Env("KESTRUNE_FB_PORT") +
               ":" + LegacyFile + "\n" + extra);
  }
  std::unique_ptr<TFbTestDatabase> Legacy;
  std::string LegacyFile;
};

TEST_F(LegacyDatabase, ClosedCashDaysLetTheUpgradeRenameTheLegacyFile) {
  HeadOffice.Answer =
      TDeploymentBranchInformation{"42", {{"0201", "Z7", "X"}, {"0203", "Z8", "X"}}};
  const auto log = runWithLegacy();
  EXPECT_EQ(HeadOffice.Asked, "CLIENT1/02");
  for (const std::string& line : std::vector<std::string>{
           "RQ7745 database file found locally (" + LegacyFile + ").",
           std::string("Polling verification: Branch 02 max taxctrlid locally: \"42\"."),
           std::string("Cash ID: 0203 - CashZ Z8 Status: X"),
           std::string("All Z are closed and polling completed. We have clearence to uninstall "
                       "Firebird 1.5 and renaming the database."),
           "RQ7745 file renamed successfully to " + (DbFolder / "rq7745.pre").string(),
           "Running " + (Station / "fbsetup64").string() + "..."})
    EXPECT_TRUE(log.Has(line)) << line;
  EXPECT_EQ(log.StatusOf("Running " + (Station / "fbsetup64").string() + "..."), "Launched");
  EXPECT_TRUE(fs::exists(DbFolder / "rq7745.pre"));
  EXPECT_EQ(Services.SentControls().front().second, kGuardCloseFirebirdGuardian);
}

TEST_F(LegacyDatabase, AnOpenCashDayStopsTheUpgradeAndLeavesTheFileAlone) {
  HeadOffice.Answer = TDeploymentBranchInformation{"42", {{"0201", "Z7", "X"}, {"0203", "Z8", ""}}};
  const auto log = runWithLegacy();
  EXPECT_TRUE(
      log.Has("Some Z are NOT closed. We will not uninstall Firebird 1.5 and rename the "
              "database yet, until it's done."));
  EXPECT_TRUE(log.Has(
      "Firebird 2.5 cannot be installed right now since some other prerequisite are not met."));
  EXPECT_FALSE(log.Has("Running " + (Station / "fbsetup64").string() + "..."));
  EXPECT_TRUE(fs::exists(LegacyFile));
  EXPECT_TRUE(Services.SentControls().empty());
}

TEST_F(LegacyDatabase, WithoutRenamePermissionTheFileKeepsItsName) {
  HeadOffice.Answer = TDeploymentBranchInformation{"42", {{"0203", "Z8", "X"}}};
  const auto log = runWithLegacy("ALLOW_RENAME_LOCAL_RQ7745=N\n");
  EXPECT_TRUE(log.Has(
      "RQ7745 file will not be renamed since parameter ALLOW_RENAME_LOCAL_RQ7745 is not Y."));
  EXPECT_TRUE(fs::exists(LegacyFile));
  EXPECT_TRUE(log.Has("Running " + (Station / "fbsetup64").string() + "..."));
}

}  // namespace
}  // namespace kestrune::test
