// A job thread as the transfer client's monitor: the download's lines and progress reach the
// job's node of the log tree, and an upload helper refuses a missing file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/ftp_transfer.hpp"
#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "common/log_file.hpp"
#include "support/test_env.hpp"
#include "unit/agent/run_queued_jobs.hpp"

using namespace kestrune;
namespace fs = std::filesystem;

namespace {
using kestrune::test::Env;

class TransferThread final : public TJobThread {
 public:
  TransferThread(TFtpSite site, std::string folder, std::string dest, std::string& error)
      : FSite(std::move(site)), FFolder(std::move(folder)), FDest(std::move(dest)), FError(error) {}

 protected:
  void Execute() override {
    DownloadFromFtp(kNoNode, this, FSite, FFolder, "manifest.txt", FDest);
    try {
      UploadFileToFtpSite(FDest + "/missing.csv", FSite.host, FSite.user, FSite.password, FFolder,
                          true, kNoNode);
    } catch (const std::exception& e) {
      FError = e.what();
    }
  }

 private:
  TFtpSite FSite;
  std::string FFolder, FDest;
  std::string& FError;
};
}  // namespace

TEST(JobTransfer, DownloadLogsUnderTheJobNodeWithItsProgress) {
  ASSERT_FALSE(Env("KESTRUNE_FTP_PASSWORD").empty()) << "start tests/peers/ftp and source its env";
  const std::string tag = "jobxfer_" + std::to_string(getpid());
  const fs::path remote = fs::path(Env("KESTRUNE_FTP_ROOT")) / tag;
  const fs::path station = fs::temp_directory_path() / tag;
  fs::create_directories(remote);
  fs::create_directories(station / "dl");
  std::ofstream(remote / "manifest.txt") << std::string(3000, 'x');
  fs::permissions(remote, fs::perms::all);
  fs::permissions(remote / "manifest.txt", fs::perms::all);
  std::ofstream(station / "Kestrune.ini") << "TEST_MODE=Y\n";

  TFtpSite site;
  site.host = Env("KESTRUNE_FTP_HOST");
  site.port = static_cast<uint16_t>(std::stoi(Env("KESTRUNE_FTP_PYFTPD_PORT")));
  site.user = Env("KESTRUNE_FTP_USER");
  site.password = Env("KESTRUNE_FTP_PASSWORD");
  std::string uploadError;
  std::vector<std::string> lines;
  std::string status;
  {
    TDayLogFile log((station / "logs/").string(), "Kestrune");
    THeadlessMainThread main;
    TfrmMainForm form(main, station / "Kestrune", log);
    form.Start();
    TJob* job = form.SendStatsJob();
    job->setThreadFactory([&] {
      return std::make_shared<TransferThread>(site, "/" + tag, (station / "dl").string(),
                                              uploadError);
    });
    form.RequestJob(job, "User (manually)", 0);
    test::RunQueuedJobs(form, main, std::chrono::seconds(30));
    const TNodeInfo* jobNode = form.LogTree().Find(job->LastJobLogNode);
    ASSERT_NE(jobNode, nullptr);
    for (TLogNode child : jobNode->children) {
      const TNodeInfo* line = form.LogTree().Find(child);
      lines.push_back(line->msg);
      if (!line->status.empty()) status = line->status;
    }
    EXPECT_EQ(job->LastErrorCount, 0);
  }
  EXPECT_TRUE(fs::exists(station / "dl" / "manifest.txt"));
  EXPECT_EQ(status, "2 KB / 2 KB downloaded");
  EXPECT_FALSE(lines.empty());
  const std::string missing =
      "File " + (station / "dl" / "missing.csv").string() + " (to send) was not found.";
  EXPECT_NE(uploadError.find(missing), std::string::npos) << uploadError;
  fs::remove_all(remote);
  fs::remove_all(station);
}
