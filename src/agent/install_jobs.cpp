#include "agent/install_jobs.hpp"

#include <filesystem>

#include "agent/main_form.hpp"
#include "agent/pr_database_info.hpp"
#include "agent/program_packages.hpp"
#include "platform/file_version.hpp"
#include "platform/firebird_install.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {
// The tiles read the version on the main thread.
void showVersion(TJobThread& thread, const std::string& version) {
  thread.Form().mainThread().invokeSync([&] { thread.Job().actualVersionStr = version; });
}
}  // namespace

void TInstallJobThread::Execute() {
  RequestJob(Job(), kInstallEveryRun);
  TfrmMainForm& form = Form();
  try {
    CompleteCutInstall();
    if (!fs::exists(form.params().getPRFullLocalFileName())) {
      Log("PR database is NOT found.");
      RequestJob(*form.POSPRJob(), 0);
      RequestJob(Job(), kInstallRepairing);
      return;
    }
    Log("PR database found. Checking if we can connect on it and perform a quick select.");
    Log("Checking if the installed version of Firebird is version 2.5.");
    const std::string fbFolder = InstalledFirebirdFolder();
    // Debian names the folder after the server's version: any server from 2.5 on will do.
    if (IsFirebird25OrLater(fbFolder)) {
      Log("Firebird 2.5 already installed (" + fbFolder + ")");
    } else {
      Log("Firebird 2.5 is not installed. Current FB Path: " + fbFolder);
      RequestJob(*form.FBSetupJob(), 0);
    }
    if (!CanReadPRDatabase()) {
      Log("PR database found but cannot connect on it. ");
      RequestJob(*form.FBSetupJob(), 0);
      RequestJob(*form.POSPRJob(), 0);
      RequestJob(Job(), kInstallRepairing);
      return;
    }
    Log("Select successful on PR database.");

    const std::string pos = form.params().getPOSFullFileName();
    const TLogNode posNode = Log("Checking " + pos + " version...");
    if (fs::exists(pos)) {
      const std::string installed = GetFileVersionString(pos);
      showVersion(*this, installed);
      const std::string offered = GetPosVersionFromManifest(posNode);
      Log("Manifest POS_VERSION: " + offered, posNode);
      Log("Actual POS VERSION: " + installed, posNode);
      if (offered != installed) {
        Log("POS must be updated. Requesting POS install.", posNode);
        RequestJob(*form.POSInstallJob(), 0);
        RequestJob(Job(), kInstallRepairing);
      } else {
        Log("POS program is up to date!", posNode);
        Log("Everything appears to be setup correctly!", posNode);
        RequestJob(Job(), kInstallEveryRun);
      }
    } else {
      Log("POS not found. Requesting POS install.", posNode);
      RequestJob(*form.POSInstallJob(), 0);
      RequestJob(Job(), kInstallPosMissing);
    }
    for (const TProgramRow& row : kProgramRows) CheckProgramVersion(row);
  } catch (const std::exception& e) {
    Log("General error in job \"" + Job().JobName + "\" : " + e.what(), kNoNode, TLogType::ltError);
    RequestJob(Job(), kInstallAfterError);
  }
}

bool TInstallJobThread::CanReadPRDatabase() {
  TPRDatabaseArgs args = PRDatabaseArgsOf(*this);
  TPRDatabaseInfo info;
  ReadPRDatabaseInfo(Form().serviceControl(), this, this, kNoNode, args, TPRInfoMode::ReadInfo,
                     nullptr, info);
  // A database that opens is readable, whatever its generation time says (a NULL one reads as
  // zero): the Firebird set-up is for a database the server cannot read.
  return info.factsRead;
}

void TPOSInstallJobThread::Execute() {
  RequestJob(Job(), kPosInstallEveryRun);
  CompleteCutInstall();
  const TLogNode node = Log("Checking POS version...");
  const std::string offered = GetPosVersionFromManifest(node);
  const std::string pos = Form().params().getPOSFullFileName();
  std::string actual;
  DownloadAndInstallProgram(node, kPosRow.displayName, kPosRow.windowClass, &actual, kPosRow.zip,
                            offered, pos, kPosRow.exe);
  showVersion(*this, fs::exists(pos) ? GetFileVersionString(pos) : actual);
}

}  // namespace kestrune
