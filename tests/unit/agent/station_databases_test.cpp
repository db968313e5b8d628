// Which station holds the branch's central store database, and the store database's names.
#include "agent/station_databases.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "common/log_file.hpp"
#include "common/system_utils.hpp"
#include "unit/agent/run_queued_jobs.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

TEST(CentralStation, ComparisonNormalisesHostAndDefaultPorts) {
  struct TCase {
    const char* local;
    const char* central;
    bool same;
  };
  for (const auto& c : std::initializer_list<TCase>{
           {"127.0.0.1/3051:/srv/db/pw.fdb", "POS-01:/srv/db/pw.fdb", true},
           {"127.0.0.1:/srv/db/pw.fdb", "pos-01/3050:/srv/db/pw.fdb", true},
           {"127.0.0.1/3050:/srv/db/pw.fdb", "POS-01/3051:/srv/db/pw.fdb", true},
           {"localhost/3050:/srv/db/pw.fdb", "POS-01:/srv/db/pw.fdb", true},
           {"127.0.0.1/3052:/srv/db/pw.fdb", "POS-01/3052:/srv/db/pw.fdb", true},
           {"127.0.0.1/3052:/srv/db/pw.fdb", "POS-01:/srv/db/pw.fdb", false},
           {"127.0.0.1:/srv/db/pw.fdb", "POS-02:/srv/db/pw.fdb", false},
           {"127.0.0.1:/srv/db/pw.fdb", "POS-01:/srv/other/pw.fdb", false},
           {"127.0.0.1:/srv/db/pw.fdb", "", false},
       })
    EXPECT_EQ(IsCentralStoreDatabase(c.local, c.central, "pos-01"), c.same)
        << c.local << " vs " << c.central;
}

/// Logs what the three station-database methods answer.
class TProbe final : public TJobThread {
 public:
  // With standard logging off, the job's log node holds only the probe's lines and whatever the
  // three methods log themselves.
  TProbe() { standardLogging = false; }

 protected:
  void Execute() override {
    Log("file=" + getPwLocalFileNameExpected());
    Log("connection=" + getPwConnectionString());
    Log(std::string("central=") + (isPwCentralDatabase() ? "Y" : "N"));
  }
};

class StationDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    Station = fs::temp_directory_path() / ("kestrune_stationdb_" + std::to_string(getpid()));
    fs::create_directories(Station / "db");
  }
  void TearDown() override { fs::remove_all(Station); }

  /// Runs the probe with the parameter lines and the central path given; the log's lines.
  std::vector<std::string> probe(const std::string& params, const std::string& centralPWPath) {
    // Each probe rewrites the ini from scratch, so parameters from an earlier call do not carry
    // over.
    std::ofstream(Station / "Kestrune.ini") << "TEST_MODE=Y\n" << params;
    TDayLogFile log((Station / "logs/").string(), "Kestrune");
    THeadlessMainThread main;
    TfrmMainForm form(main, Station / "Kestrune", log);
    form.Start();
    // The central path is set after Start and before the job is queued, so the probe's methods
    // read this value.
    form.centralPWPath = centralPWPath;
    form.UnitTestJob()->setThreadFactory([] { return std::make_shared<TProbe>(); });
    form.RequestJob(form.UnitTestJob(), "User (manually)", 0);
    test::RunQueuedJobs(form, main);
    std::vector<std::string> lines;
    // A job with no log node yields an empty list instead of dereferencing null.
    const TNodeInfo* root = form.LogTree().Find(form.UnitTestJob()->LastJobLogNode);
    for (TLogNode child : root ? root->children : std::vector<TLogNode>{})
      lines.push_back(form.LogTree().Find(child)->msg);
    return lines;
  }

  fs::path Station;
};

TEST_F(StationDatabases, NamesAndTheCentralDecisionOfTheStation) {
  const std::string folder = (Station / "db").string();
  const std::string file = folder + "/pw.fdb";
  std::ofstream(file) << "";
  const std::string central = GetWorkstationName() + "/3050:" + file;
  // A trailing slash on the folder must not double the separator in the file name.
  for (const std::string& folderParam : {folder, folder + "/"}) {
    const auto lines = probe("POSPR_LOCAL_DB_FOLDER=" + folderParam + "\nFB_PORT=3051\n", central);
    EXPECT_EQ(lines, (std::vector<std::string>{"file=" + file, "connection=127.0.0.1/3051:" + file,
                                               "central=Y"}))
        << folderParam;
  }
  // A different host, or no central path at all, gives "N".
  EXPECT_EQ(probe("POSPR_LOCAL_DB_FOLDER=" + folder + "\n", "OTHER:" + file).back(), "central=N");
  EXPECT_EQ(probe("POSPR_LOCAL_DB_FOLDER=" + folder + "\n", "").back(), "central=N");

  // With the file gone and no FB_PORT, the connection has no port. The method logs that the file
  // will be created, and the answer is "N" even though the central path matches.
  fs::remove(file);
  EXPECT_EQ(
      probe("POSPR_LOCAL_DB_FOLDER=" + folder + "\n", central),
      (std::vector<std::string>{
          "file=" + file, "connection=127.0.0.1:" + file,
          file + " file does not exist. Will be created by POS next execution.", "central=N"}));
}

}  // namespace
}  // namespace kestrune::test
