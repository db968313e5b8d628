// Job status rows written into a real store database on the Firebird server.
#include "agent/agent_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/job_thread.hpp"
#include "common/log_file.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "support/fb_test_database.hpp"
#include "support/test_env.hpp"
#include "tables/table_decl.hpp"
#include "unit/agent/run_queued_jobs.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {
using kestrune::test::Env;

class Succeeds final : public TJobThread {
 protected:
  void Execute() override { Log("done"); }
};

class AgentStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    RegisterTableClasses();
    station = fs::temp_directory_path() / ("kestrune_status_" + std::to_string(getpid()));
    dbFolder = fs::path(Env("KESTRUNE_FB_SCRATCH")) / ("status_" + std::to_string(getpid()));
    fs::create_directories(station);
    fs::create_directories(dbFolder);
    // The server's own user creates the database file in it.
    chmod(dbFolder.c_str(), 0777);
  }
  void TearDown() override {
    pw.reset();
    fs::remove_all(station);
    fs::remove_all(dbFolder);
  }

  void createStoreDatabase() {
    pw = std::make_unique<test::TFbTestDatabase>("pw", dbFolder.string());
    std::ifstream in(std::string(KESTRUNE_SQL_DIR) + "/pw.sql");
    for (std::string line; std::getline(in, line);)
      if (line.find("PWAGENTSTATUS") != std::string::npos)
        pw->Exec({line.substr(0, line.rfind(';'))});
  }
  std::vector<std::string> rows() {
    auto db = pw->Connect();
    TIBTransaction& trx = db->AddTransaction();
    trx.Params = {"read", "read_committed", "rec_version"};
    trx.StartTransaction();
    std::vector<std::string> out;
    TIBSQL sql(*db, &trx);
    sql.SetSQL("select AGENTSTATUSID, STATUSCODE, SUMMARYLINE from PWAGENTSTATUS order by 1");
    for (sql.ExecQuery(); !sql.Eof(); sql.Next())
      out.push_back(sql.Field(0).AsString() + "|" + sql.Field(1).AsString() + "|" +
                    sql.Field(2).AsString());
    return out;
  }

  // Runs the jobs one after the other on the headless loop and returns the log tree's lines.
  std::vector<std::string> runJobs(const std::vector<std::string>& names) {
    std::ofstream(station / "Kestrune.ini")
        << "TEST_MODE=Y\nFB_PORT=" << Env("KESTRUNE_FB_PORT")
        << "\nPOSPR_LOCAL_DB_FOLDER=" << dbFolder.string() << "\nAGENT_DB_USER=" << Env("ISC_USER")
        << "\nAGENT_DB_PWD=" << Env("ISC_PASSWORD") << "\n";
    TDayLogFile log((station / "logs/").string(), "Kestrune");
    THeadlessMainThread main;
    // Before the window, so it outlives the window's runs.
    TPwAgentStatusWriter writer;
    TfrmMainForm form(main, station / "Kestrune", log);
    form.setStatusWriter(&writer);
    form.Start();
    form.SendStatsJob()->setThreadFactory([] { return std::make_shared<Succeeds>(); });
    for (const auto& job : form.Jobs())
      for (const auto& name : names)
        if (job->JobName == name) form.RequestJob(job.get(), "User (manually)", 0);
    test::RunQueuedJobs(form, main);
    std::vector<std::string> lines;
    std::function<void(TLogNode)> walk = [&](TLogNode n) {
      const TNodeInfo* info = form.LogTree().Find(n);
      lines.push_back(info->msg);
      for (TLogNode c : info->children) walk(c);
    };
    for (TLogNode r : form.LogTree().Roots()) walk(r);
    return lines;
  }

  fs::path station, dbFolder;
  std::unique_ptr<test::TFbTestDatabase> pw;
};
}  // namespace

TEST_F(AgentStatus, EachJobEndWritesItsRowOnAConnectionOfItsOwn) {
  createStoreDatabase();
  runJobs({"Send Stats Job", "Push Notification Server (PNS) Connect Job"});
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "Push Notification Server |ERR|Push Notification Server (PNS) Connect Job "
                        "ended with errors.",
                        "Send Stats Job|1|Send Stats Job completed successfully."}));
  // A second run overwrites the row of its key.
  runJobs({"Send Stats Job"});
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(AgentStatus, MissingStoreDatabaseIsOnlyLogged) {
  const auto lines = runJobs({"Send Stats Job"});
  const std::string expected =
      dbFolder.string() + "/pw.fdb file does not exist. Will be created by POS next execution.";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << expected;
}
