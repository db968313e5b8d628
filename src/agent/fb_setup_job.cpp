#include "agent/fb_setup_job.hpp"

#include <atomic>
#include <cctype>
#include <filesystem>

#include "agent/disk_space.hpp"
#include "agent/ftp_transfer.hpp"
#include "agent/legacy_database.hpp"
#include "agent/main_form.hpp"
#include "agent/service_utils.hpp"
#include "bo/primary_key.hpp"
#include "common/stored_password.hpp"
#include "common/system_utils.hpp"
#include "common/text_utils.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "db/local_database.hpp"
#include "platform/firebird_install.hpp"
#include "platform/process_control.hpp"

namespace kestrune {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::atomic<IDeploymentBranchInformation*> gDeploymentBranchInformation{nullptr};

/// The suite's legacy polling programs, below the suite's folder, told to uninstall themselves.
constexpr const char* kPollingPrograms[] = {
    "Harvoke/Lumbrec/Druvax", "Harvoke/Gindrel/QuenfoldHarvoke", "Harvoke/Yostrel/Yostrel"};
constexpr const char* kUninstaller = "unins000";
/// Firebird's UDF library as the station's Linux server loads it.
constexpr const char* kUdfLibrary = "FreeUDFLib.so";

/// A user name goes into the statement's text (DDL takes no parameters): letters, digits, "_".
bool isPlainIdentifier(const std::string& name) {
  return !name.empty() && std::isalpha(static_cast<unsigned char>(name[0])) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
         });
}

}  // namespace

void SetDeploymentBranchInformation(IDeploymentBranchInformation* source) {
  gDeploymentBranchInformation = source;
}

void TFBSetupJobThread::Execute() {
  try {
    for (const char* name :
         {"FTP_HOST", "FTP_USER", "FTP_PWD", "FB_GUARD_SVC", "FB_SERVER_SVC", "QFCLID"})
      ValidateRequiredParam(name);
    if (IsFirebirdSetupRequired()) {
      RunFirebirdSetup();
    } else {
      FinishFirebirdConfiguration(true, kNoNode);
      Log("Firebird Setup is OK.");
    }
  } catch (...) {
    RequestJob(Job(), 600);
    throw;
  }
}

bool TFBSetupJobThread::IsFirebirdSetupRequired() {
  IServiceControl& services = Form().serviceControl();
  const std::string server = getParamValue("FB_SERVER_SVC");
  const std::string guardian = getParamValue("FB_GUARD_SVC");
  Log("Checking if Firebird services are installed...");
  if (!IsServiceInstalled(services, server) || !IsServiceInstalled(services, guardian)) {
    Log("Firebird services are not installed. Setup required.");
    return true;
  }
  Log("Firebird services are installed. Checking if they are running...");
  if (IsServiceRunning(services, server, this) && IsServiceRunning(services, guardian, this)) {
    Log("Firebird services are running.");
  } else {
    const TLogNode node = Log("At least one Firebird service is NOT running.");
    RestartDatabaseServicesViaGuard(services, this, this, node, server, guardian);
  }
  // A Linux station has no 2.5 folder: any later server serves the databases as well.
  Log("Checking if the installed version of Firebird is version 2.5.");
  const std::string folder = FirebirdInstanceFolder();
  if (IsFirebird25OrLater(folder)) {
    Log("Firebird 2.5 already installed (" + folder + ")");
    return false;
  }
  Log("Firebird 2.5 is not installed. Current FB Path: " + folder);
  return true;
}

bool TFBSetupJobThread::CheckLegacyDatabase(const std::string& serverName) {
  const auto pathStart = serverName.find(":/");
  if (pathStart == std::string::npos)
    throw std::runtime_error("Invalid RQ7745 server name detected from BDE Alias.");
  const std::string file = serverName.substr(pathStart + 1);
  if (!fs::exists(file)) {
    Log("RQ7745 database NOT found locally at: " + file +
        ". Nothing more to do since this file will be handled by the setup on the server.");
    Log("It will be possible to uninstall any old version of Firebird on this local station and "
        "replacing it with the recent one.");
    return true;
  }
  Log("RQ7745 database file found locally (" + file + ").");
  Log("We will have to get the proof of polling completion and that CashZ are closed before "
      "upgrading the server and renaming the database file.");
  Log("Calling HO to get CashZ statuses and taxctrlid from HO...");
  IDeploymentBranchInformation* source = gDeploymentBranchInformation.load();
  if (!source) throw std::runtime_error("The head-office service is not available in this build.");
  const std::string branchId = getParamValue("CASH_ID").substr(0, 2);
  const auto answer =
      source->GetDeploymentBranchInformation(getParamValue("QFCLID"), branchId, true, false, this);
  if (!answer) {
    Log("Could NOT get DeploymentBranchInformationOutput from HO service.", kNoNode,
        TLogType::ltError);
    return false;
  }
  Log("HO call successful. Analysing results...");
  Log("Polling verification: Branch " + branchId +
      " max taxctrlid at HO: " + answer->MaxTaxlCtrlID);
  TQFDatabase legacy;
  legacy.AliasName = "RQ7745";
  legacy.DatabaseName = serverName;
  legacy.Params = {"USER=SYSDBA", "PASSWORD=" + DefaultDbAdminPassword()};
  Log("Connecting to RQ7745 database through BDE alias RQ7745...");
  legacy.Open();
  Log("Connected successfully to local RQ7745. Querying local max taxctrlid...");
  const std::string localMax = getSQLValue(&legacy, "select max(taxctrlid) from orderdetail", "");
  Log("Polling verification: Branch " + branchId + " max taxctrlid at HO: \"" +
      answer->MaxTaxlCtrlID + "\".");
  Log("Polling verification: Branch " + branchId + " max taxctrlid locally: \"" + localMax + "\".");
  Log("Polling completed!");
  bool allClosed = true;
  for (const auto& z : answer->LatestCashzList) {
    Log("Cash ID: " + z.CashUnit + " - CashZ " + z.CashZId + " Status: " + z.ZStat);
    allClosed = allClosed && z.ZStat == "X";
  }
  if (allClosed) {
    Log("All Z are closed and polling completed. We have clearence to uninstall Firebird 1.5 and "
        "renaming the database.");
    return true;
  }
  Log("Some Z are NOT closed. We will not uninstall Firebird 1.5 and rename the database yet, "
      "until it's done.");
  UpdateLogNodeStatus(kNoNode, "", "Some Z are not closed!", -1);
  return false;
}

void TFBSetupJobThread::StopDatabaseServicesViaGuard(TLogNode parentNode) {
  IServiceControl& services = Form().serviceControl();
  const std::string server = getParamValue("FB_SERVER_SVC");
  const std::string guardian = getParamValue("FB_GUARD_SVC");
  if (!IsServiceInstalled(services, server) && !IsServiceInstalled(services, guardian)) return;
  const TLogNode guardianNode = Log("Making sure Firebird Guardian service is stopped", parentNode);
  SendServiceCommand(services, this, kGuardServiceName, kGuardCloseFirebirdGuardian, guardianNode);
  WaitForServiceState(services, this, this, guardian, guardianNode, 10s, TServiceState::Stopped);
  SleepFor(1000ms);
  const TLogNode serverNode = Log("Making sure Firebird Server service is stopped", parentNode);
  SendServiceCommand(services, this, kGuardServiceName, kGuardCloseFirebirdServer, serverNode);
  WaitForServiceState(services, this, this, server, serverNode, 10s, TServiceState::Stopped);
  SleepFor(1000ms);
}

void TFBSetupJobThread::RunFirebirdSetup() {
  IServiceControl& services = Form().serviceControl();
  const TLogNode jobNode = Log("Checking for existing BDE RQ7745 database...");
  bool mayInstall = true;
  // The legacy database's file, renamed once nothing stops the upgrade.
  std::string legacyFile;
  const std::string serverName = getParamValue("RQ7745_SERVER_NAME");
  if (serverName.empty()) {
    Log("RQ7745 BDE Alias Server Name NOT detected.", jobNode);
    UpdateLogNodeStatus(jobNode, "", "None", -1);
  } else {
    Log("RQ7745 BDE Alias Server Name detected: " + serverName, jobNode);
    UpdateLogNodeStatus(jobNode, "", "RQ7745 alias detected", -1);
    mayInstall = CheckLegacyDatabase(serverName);
    if (mayInstall && serverName.find(":/") != std::string::npos)
      legacyFile = serverName.substr(serverName.find(":/") + 1);
  }
  if (!mayInstall) {
    Log("Firebird 2.5 cannot be installed right now since some other prerequisite are not met.");
    RequestJob(Job(), 600);
    return;
  }

  const std::string folder = Form().params().getExeFolder();
  const std::string setupName = IsWow64() ? "fbsetup64" : "fbsetup32";
  const std::string setupProgram = folder + setupName;
  // Never more than the disk can spare beside the space the POS and Firebird keep; known before
  // the database services are stopped, so a disk that cannot take it leaves them running.
  const bool fetchSetup = !fs::exists(setupProgram);
  const int64_t setupBound = fetchSetup ? DownloadBound(folder, setupName, -1) : 0;
  if (!legacyFile.empty() && fs::exists(legacyFile) &&
      getParamValue("ALLOW_RENAME_LOCAL_RQ7745") != "Y") {
    Log("RQ7745 file will not be renamed since parameter ALLOW_RENAME_LOCAL_RQ7745 is not Y.");
  } else if (!legacyFile.empty() && fs::exists(legacyFile)) {
    const TLogNode node =
        Log("About to rename the RQ7745 file. Making sure database services are closed (since we "
            "will have to do it anyway for uninstalling FB later.)");
    StopDatabaseServicesViaGuard(node);
    const std::string renamed = fs::path(legacyFile).replace_extension(".pre").string();
    Log("Renaming RQ7745 file: " + legacyFile + " --> " + renamed, node);
    std::error_code ec;
    fs::rename(legacyFile, renamed, ec);
    Log((ec ? "RQ7745 file could not be renamed to " : "RQ7745 file renamed successfully to ") +
            renamed,
        node);
  }

  const TLogNode checkNode = Log("Checking for " + setupProgram + "...");
  if (fetchSetup) {
    Log(setupProgram + " not found.", checkNode);
    const TLogNode downloadNode = Log("Download of Firebird Installation Program");
    DownloadFromFtp(downloadNode, this, DistributionServer(), "/firebird", setupName, folder, true,
                    setupBound);
  }
  const bool serverWasInstalled = IsServiceInstalled(services, getParamValue("FB_SERVER_SVC"));
  if (!fs::exists(setupProgram))
    throw std::runtime_error(setupProgram +
                             " could not be found or downloaded. Manual intervention is advised.");
  const TLogNode node = Log(setupProgram + " found...");
  try {
    StopDatabaseServicesViaGuard(node);
    StartSetupProgram(setupProgram, node);
  } catch (const std::exception& e) {
    Log(std::string("Problem occured during the Firebird setup phase. Detail: ") + e.what() +
            "\r\nRemoving the existing file to force a fresh download next time. ",
        node, TLogType::ltError);
    std::error_code ec;
    fs::remove(setupProgram, ec);
  }
  FinishFirebirdConfiguration(serverWasInstalled, node);
}

void TFBSetupJobThread::StartSetupProgram(const std::string& setupProgram, TLogNode node) {
  IProcessControl& processes = Form().processControl();
  const std::string folder = FirebirdInstanceFolder();
  bool uninstallerStarted = false;
  if (!folder.empty()) {
    Log("A previous version of firebird is reported to be installed in " + folder +
            ". It must be uninstalled first. Looking for " + kUninstaller,
        node);
    const std::string uninstaller = folder + kUninstaller;
    if (fs::exists(uninstaller)) {
      Log("Uninstalling polling if present at the standard location...", node);
      for (const char* program : kPollingPrograms) {
        const std::string path = QuenfoldFolder() + "/" + program;
        if (!fs::exists(path)) {
          Log(path + " not found.", node);
          continue;
        }
        Log("Running " + path + " /uninstall...", node);
        const TLaunchResult r = processes.LaunchProgram(path, {"/uninstall"});
        if (r.Code <= 32)
          Log("Could not execute " + path + " /uninstall - Error code: " + std::to_string(r.Code) +
                  " - " + OSErrorText(r.Code),
              node);
      }
      Log(uninstaller + " found. Running it...", node);
      const TLaunchResult r = processes.LaunchProgram(uninstaller, {"/SILENT"});
      if (r.Code > 32) {
        uninstallerStarted = true;
        Log("Waiting 30 sec to let some time for the uninstall procedure to complete", node);
        SleepFor(30s);
      } else {
        Log("Could not start " + uninstaller + " - Error code: " + std::to_string(r.Code) + " - " +
                OSErrorText(r.Code),
            node);
      }
    } else {
      Log(uninstaller +
              " NOT found. Could not uninstall previous version. \r\nContinuing (if this causes "
              "incompatibility (unsupported on-disk structure message during connection, manual "
              "intervention will be required.)",
          node);
    }
    if (fs::exists(uninstaller) && !uninstallerStarted)
      throw std::runtime_error(
          "Could not install Firebird since the previous version could not be uninstalled yet.");
  }
  const TLogNode runNode = Log("Running " + setupProgram + "...", node);
  const TLaunchResult r = processes.LaunchProgram(setupProgram, {"/SILENT"});
  if (r.Code <= 32) {
    std::string msg =
        "Could not start " + setupProgram + " - Error code: " + std::to_string(r.Code) + ".";
    if (r.Code == kLaunchAccessDenied)
      msg +=
          "\r\nFor this special Setup-related operation, the Kestrune will have to be started "
          "as administrator. \r\nYou may have to quit the guardian as well in order to be able "
          "to restart it manually that way.";
    throw std::runtime_error(msg);
  }
  UpdateLogNodeStatus(runNode, "", "Launched", -1);
}

void TFBSetupJobThread::FinishFirebirdConfiguration(bool servicesWereInstalled,
                                                    TLogNode parentNode) {
  for (int attempt = 0; attempt < 30 && !cancelRequested(); ++attempt) {
    const bool done = ConfigureDatabaseUser(true, parentNode);
    SleepFor(1000ms);
    if (done) break;
  }

  const std::string folder = FirebirdInstanceFolder();
  const std::string source = Form().params().getExeFolder() + kUdfLibrary;
  const std::string target = folder + "UDF/";
  if (!folder.empty() && fs::exists(folder) && !fs::exists(target)) CreateFolderForServer(target);
  if (!fs::exists(source)) {
    Log(source + " not found", parentNode, TLogType::ltError);
  } else if (fs::exists(target + kUdfLibrary)) {
    Log(std::string(kUdfLibrary) +
            " already exists - not updated. This is the role of the POS update task, not this FB "
            "setup task.",
        parentNode);
  } else {
    Log("Copying " + source + " -> " + target + "...", parentNode);
    fs::copy_file(source, target + kUdfLibrary);
  }

  const std::string server = getParamValue("FB_SERVER_SVC");
  IServiceControl& services = Form().serviceControl();
  if (servicesWereInstalled) {
    Log("Services were already installed. \r\nWaiting 1 min to allow completion of the "
        "installation process and before continuing with the server configuration.",
        parentNode);
    SleepFor(60s);
  } else {
    const TLogNode node =
        Log("New installation. Waiting for the services to be detected as installed.", parentNode);
    const auto deadline = SteadyNow() + std::chrono::minutes(5);
    while (!IsServiceInstalled(services, server) && !cancelRequested()) {
      if (SteadyNow() >= deadline) {
        UpdateLogNodeStatus(node, "", "Waiting expired.", -1);
        Log("Waiting expired.", node, TLogType::ltError);
        break;
      }
      SleepFor(5s);
      UpdateLogNodeStatus(node, "", "Waiting...", -1);
    }
  }
  if (IsServiceInstalled(services, server)) ConfigureDatabaseUser(false, parentNode);
}

bool TFBSetupJobThread::ConfigureDatabaseUser(bool quiet, TLogNode parentNode) {
  // The user is made through SQL on one of the station's databases, as the server's
  // administrator; its password never reaches a command line.
  std::string file = Form().params().getPRFullLocalFileName();
  if (!fs::exists(file)) file = getPwLocalFileNameExpected();
  if (!fs::exists(file)) {
    if (!quiet)
      Log("Configuration database: \"" + Form().params().getPRFullLocalFileName() +
              "\" not found. \r\nFirebird not installed completely or configuration utility could "
              "not be found. \r\nIt may be impossible to connect to the POS databases.",
          parentNode, TLogType::ltError);
    return false;
  }
  const TAgentDbUser user = GetAgentDbUser();
  const TLogNode node = Log("Configuring server (existing " + file + " found)...", parentNode);
  try {
    if (!isPlainIdentifier(user.UserName))
      throw std::runtime_error("Invalid database user name: " + user.UserName);
    TIBDatabase admin;
    admin.DatabaseName = GetLocalConnectionString(getParamValue("FB_PORT"), file);
    admin.UserName = "SYSDBA";
    admin.Password = DefaultDbAdminPassword();
    admin.Open();
    const int known =
        GetSqlValueInt(admin, "select count(*) from sec$users where sec$user_name = ?",
                       {UpperCase(user.UserName)}, 0);
    if (known == 0) {
      TIBTransaction& trx = CreateIBTransaction(admin, true, false);
      trx.StartTransaction();
      TIBSQL sql(admin, &trx);
      sql.SetSQL("CREATE USER " + user.UserName + " PASSWORD " + QuotedSQLStr(user.Password) +
                 " GRANT ADMIN ROLE");
      sql.ExecQuery();
      trx.Commit();
      Log("Database user " + user.UserName + " created.", node);
    } else {
      Log("Database user " + user.UserName + " already exists.", node);
    }
    admin.Close();
    auto own = CreateLocalConnection(getParamValue("FB_PORT"), file);
    own->Open();
    own->Close();
    Log("Connected as " + user.UserName + " successfully.", node);
    UpdateLogNodeStatus(node, "", "OK", -1);
    return true;
  } catch (const std::exception& e) {
    if (!quiet)
      Log(std::string("Server configuration could not be completed. Detail: ") + e.what(), node,
          TLogType::ltError);
    return false;
  }
}

}  // namespace kestrune
