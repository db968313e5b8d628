#include "agent/pr_job.hpp"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/ftp_transfer.hpp"
#include "agent/main_form.hpp"
#include "agent/manifest.hpp"
#include "agent/service_utils.hpp"
#include "agent/station_databases.hpp"
#include "bo/check_bo_columns.hpp"
#include "common/format_settings.hpp"
#include "common/system_utils.hpp"
#include "common/utils.hpp"
#include "db/fb_services.hpp"
#include "db/ib_database.hpp"
#include "db/ib_error.hpp"
#include "db/ibx_utils.hpp"
#include "db/local_database.hpp"
#include "platform/station_share.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

std::atomic<IQfCorpLogEvents*> gQfCorpLogEvents{nullptr};

constexpr const char* kManifestName = "pospr-manifest.txt";
constexpr const char* kZipName = "pr.zip";
constexpr const char* kDisplayTimeFormat = "ddd, mmm d, yyyy - hh:nn:ss am/pm";
/// How long after the package's generation time a satellite waits for its central station.
constexpr double kCentralWaitDays = 1.5 / 24;

std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

/// Whole seconds between two times, so a time read back from a database equals its text.
long long secondsBetween(TDateTime a, TDateTime b) { return std::llround((a - b) * kSecsPerDay); }

/// The manifest's and the stamp's time text: exactly "yyyy-mm-dd hh:nn:ss"; else none.
bool readStampTime(const std::string& text, TDateTime& out) {
  if (text.size() != 19) return false;
  out = StrToDateTime(text);
  return true;
}

/// The first line of a file without its line end; empty when the file cannot be read.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

/// The manifest of the last package refused, beside the package.
std::string refusedManifestPath(const std::string& zipPath) {
  return (fs::path(zipPath).parent_path() / "pospr-manifest.refused").string();
}

/// Beside the database while its replacement is under way: the manifest's generation time of the
/// new database, which holds the station's rows by then. A run that finds it completes the
/// replacement a cut left half-done.
constexpr const char* kReplacementJournal = "pospr-replacement.pending";

constexpr const char* kRowsUnreadable =
    "The station's own rows of the POSPR database in place could not be read. It is not replaced "
    "before they can be.";

/// The whole text of a file; empty when it does not exist.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Writes the file through a temporary name, so a reader never sees half of it.
void writeFileSafely(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << text << "\r\n";
    if (!out.flush()) throw std::runtime_error("Could not write " + part);
  }
  fs::rename(part, path);
}

}  // namespace

void SetQfCorpLogEvents(IQfCorpLogEvents* sender) { gQfCorpLogEvents = sender; }

bool PRReplacementPending(const std::string& dbFolder) {
  std::error_code ec;
  return !dbFolder.empty() && fs::exists(fs::path(dbFolder) / kReplacementJournal, ec);
}

void TPOSPRJobThread::Execute() {
  RequestJob(Job(), 900);
  for (const char* name : {"FTP_HOST", "FTP_USER", "FTP_PWD", "POSPR_FTP_FOLDER",
                           "POSPR_LOCAL_DB_FOLDER", "COMPANY_NAME", "FB_SERVER_SVC"})
    ValidateRequiredParam(name);
  const std::string folder = withSlash(getParamValue("POSPR_LOCAL_DB_FOLDER"));
  const std::string zipPath = folder + kZipName;
  const std::string dbPath = fs::path(zipPath).replace_extension(".fdb").string();
  const std::string stampPath = folder + kPrStampFileName;
  const std::string journal = folder + kReplacementJournal;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("Could not create destination folder \"" + folder + "\"");

  FArgs = PRDatabaseArgsOf(*this);
  FArgs.databaseFile = dbPath;
  Form().mainThread().invokeSync([&] { FArgs.custRessEnabled = Form().custRessEnabled; });
  IServiceControl& services = Form().serviceControl();
  // The unpacked copy of a run that was cut is stale, unless that run was replacing the database.
  const std::string fresh = dbPath + ".new";
  CompleteCutReplacement(dbPath, fresh, journal, stampPath);

  TPRCarriedRows rows;
  if (!ReadPRDatabaseInfo(services, this, this, kNoNode, FArgs, TPRInfoMode::SaveLocalRows, &rows,
                          FInfo) &&
      FInfo.factsRead)
    throw std::runtime_error(kRowsUnreadable);
  PublishPRInfo();
  if (!DownloadPRIfNewer(zipPath, stampPath)) return;
  // Unpacked and checked beside the old database before anything is closed. Whatever stops the
  // run, the unpacked copy does not stay behind, unless a replacement under way still needs it.
  struct TRemoveAtEnd {
    std::string path, journal;
    ~TRemoveAtEnd() {
      std::error_code ec;
      if (!fs::exists(journal, ec)) fs::remove(path, ec);
    }
  } removeFresh{fresh, journal};
  if (!PreparePackage(zipPath, fresh)) return;

  // From here on the POS is started again at the end if it ran, whatever happens.
  struct TRelaunchPOSAtEnd {
    TPOSPRJobThread& thread;
    bool wasRunning;
    ~TRelaunchPOSAtEnd() {
      if (!wasRunning) return;
      try {
        thread.RelaunchPOS(kNoNode);
      } catch (const std::exception& e) {
        thread.Log(e.what(), kNoNode, TLogType::ltError);
      }
    }
  } relaunch{*this, IsPOSRunning()};
  MakeSurePOSIsClosed(kNoNode, 5);
  MakeSureProgramIsClosed(kNoNode, 5, "Brindok", "POSBrindok", "T_Brindok");
  MakeSureProgramIsClosed(kNoNode, 5, "Sorvane", "Sorvane", "T_SorvaneMain");

  // The station's rows are read again now that no program adds any, and go into the new
  // database before it replaces the old one: the old one stays until the new one holds them.
  TPRDatabaseInfo current;
  if (!ReadPRDatabaseInfo(services, this, this, kNoNode, FArgs, TPRInfoMode::SaveLocalRows, &rows,
                          current) &&
      current.factsRead)
    throw std::runtime_error(kRowsUnreadable);
  TPRDatabaseArgs freshArgs = FArgs;
  freshArgs.databaseFile = fresh;
  TPRDatabaseInfo freshInfo;
  if (!ReadPRDatabaseInfo(services, this, this, kNoNode, freshArgs, TPRInfoMode::RestoreLocalRows,
                          &rows, freshInfo)) {
    if (cancelRequested()) return;
    if (freshInfo.rowsRefused) {
      refusePackage(zipPath, "its database cannot take the station's own rows.");
      return;
    }
    Log("Error reading PR Database information. Requesting Firebird setup job.", kNoNode,
        TLogType::ltError);
    RequestJob(*Form().FBSetupJob(), 0);
    return;
  }
  if (cancelRequested()) return;

  writeFileSafely(journal, FormatIsoDateTime(FRemoteTime));
  if (!ReplaceDatabase(fresh, dbPath, journal)) return;
  FInfo = freshInfo;
  ReportRefreshToHeadOffice();
  ResetBOColumnsCheck("BO_PR");
  PublishPRInfo();
  Log(std::string("Success. Writing ") + kPrStampFileName + "...");
  FinishReplacement(journal, stampPath);
  Log(std::string(kPrStampFileName) + " saved successfully.");
  UpdateLogNodeStatus(kNoNode, "", "Updated successfully", -1);
  RequestJob(*Form().PrHoursToPwJob(), 5);
}

void TPOSPRJobThread::FinishReplacement(const std::string& journal, const std::string& stampPath) {
  writeFileSafely(stampPath, firstLine(journal));
  fs::remove(journal);
}

void TPOSPRJobThread::CompleteCutReplacement(const std::string& dbPath, const std::string& fresh,
                                             const std::string& journal,
                                             const std::string& stampPath) {
  std::error_code ec;
  if (!fs::exists(journal)) {
    fs::remove(fresh, ec);
    return;
  }
  const TLogNode node =
      Log("A replacement of the POSPR database was cut before its end. Completing it...");
  const auto bringOnline = [&] {
    try {
      BringFirebirdDatabaseOnline(LocalServerAdmin(FArgs.fbPort), dbPath);
    } catch (const std::exception& e) {
      // A database that was never shut down is already online.
      Log(std::string("Bringing the database online: ") + e.what(), node);
    }
  };
  const std::string backup = fs::path(dbPath).replace_extension(".bak").string();
  if (fs::exists(fresh) && fs::exists(dbPath)) {
    // Cut before the database in place was moved: it stays, as it was.
    fs::remove(fresh);
    bringOnline();
    fs::remove(journal);
    Log("The POSPR database in place is kept.", node);
    return;
  }
  // Cut between the two renames: the new database, which holds the station's rows, goes in.
  if (fs::exists(fresh)) fs::rename(fresh, dbPath);
  if (fs::exists(dbPath)) {
    FinishReplacement(journal, stampPath);
    Log("The new POSPR database is in place.", node);
    return;
  }
  if (fs::exists(backup)) {
    fs::rename(backup, dbPath);
    bringOnline();
    Log("Previous POSPR database put back: " + dbPath, node);
  }
  fs::remove(journal);
}

void TPOSPRJobThread::refusePackage(const std::string& zipPath, const std::string& reason) {
  Log("The new POSPR database cannot be used: " + reason +
          " It is not downloaded again until the manifest changes.",
      kNoNode, TLogType::ltError);
  std::error_code ec;
  fs::remove(zipPath, ec);
  fs::copy_file(fs::path(zipPath).parent_path() / kManifestName, refusedManifestPath(zipPath),
                fs::copy_options::overwrite_existing, ec);
}

TDateTime TPOSPRJobThread::installedTime(const std::string& stampPath) const {
  // The stamp holds the manifest's time of the package installed last, which need not be its
  // database's own time; without a database nothing is installed.
  TDateTime installed = FInfo.generatedDateTime;
  TDateTime stamp;
  if (installed != TDateTime() && readStampTime(firstLine(stampPath), stamp) && stamp > installed)
    installed = stamp;
  return installed;
}

void TPOSPRJobThread::ReportRefreshToHeadOffice() {
  IQfCorpLogEvents* sender = gQfCorpLogEvents.load();
  if (!sender) return;
  TStationLogEvent event;
  event.moduleName = "kestrune.exe";
  event.message = "PR database downloaded and updated successfully.";
  event.detail = withSlash(Form().exePath().parent_path().string());
  Form().mainThread().invokeSync([&] { event.version = Form().FileVersion; });
  event.clientId = getParamValue("QFCLID");
  event.branchId = FArgs.branchId;
  event.cashId = FArgs.cashId;
  event.level = clInfo;
  event.resultCode = 201;
  sender->WriteToQfCorpLogAsync(event);
}

void TPOSPRJobThread::PublishPRInfo() {
  const TPRDatabaseInfo info = FInfo;
  Publish([&] {
    TfrmMainForm& form = Form();
    if (!info.picturesFtpUser.empty()) form.picturesFtpUser = info.picturesFtpUser;
    if (!info.picturesFtpPwd.empty()) form.picturesFtpPwd = info.picturesFtpPwd;
    if (!info.picturesFtpPassive.empty())
      form.picturesFtpPassive = YNToBool(info.picturesFtpPassive);
    if (!info.centralPWPath.empty()) form.centralPWPath = info.centralPWPath;
    form.POSPR_Gen_Time = info.generatedDateTime;
  });
}

bool TPOSPRJobThread::isSatellite() {
  std::string centralPWPath;
  Form().mainThread().invokeSync([&] { centralPWPath = Form().centralPWPath; });
  if (centralPWPath.empty()) {
    Log("Central PW Path not yet determined. Cannot assume that this is a satellite base. So "
        "normal download from FTP will be performed.");
    return false;
  }
  return !isPwCentralDatabase();
}

TDateTime TPOSPRJobThread::readCentralStamp(const std::string& stampPath, TLogNode checkNode) {
  Log("Checking if pr.zip file is ready by reading " + stampPath, checkNode);
  if (!std::ifstream(stampPath)) throw std::runtime_error("Cannot open " + stampPath);
  const std::string line = firstLine(stampPath);
  Log("Last PR download completed content: " + line, checkNode);
  TDateTime stamp;
  if (!readStampTime(line, stamp))
    throw std::runtime_error("Could not access date of PR on share folder");
  return stamp;
}

bool TPOSPRJobThread::copyFromCentral(const std::string& zipPath, TLogNode checkNode,
                                      bool& retryLater) {
  retryLater = false;
  std::string computer, share;
  Form().mainThread().invokeSync([&] {
    computer = Form().centralStationComputerName;
    share = Form().PrShareNameParamValue;
  });
  if (computer.empty() || share.empty()) {
    Log("Satelitte not configured with shared folder for LAN copy, so it will download directly "
        "from the FTP site.",
        checkNode);
    Log("Branch Central Computer Name: " + computer, checkNode);
    Log("PR Share Name: " + share);
    return false;
  }
  const std::string root = getParamValue("SHARES_ROOT");
  std::string sharePath;
  try {
    sharePath = CentralShareFolder(computer, share, root.empty() ? kDefaultSharesRoot : root);
  } catch (const std::exception& e) {
    // Names read from the reference database that make no share path: the server's copy serves.
    Log(std::string("Error while copying pr.zip over the local network: ") + e.what(), checkNode,
        TLogType::ltError);
    Log("Will proceed by normal download from the ftp server.", checkNode);
    return false;
  }
  Log("This is a satellite station configured to copy from central share path: " + sharePath,
      checkNode);
  if (Now() > FRemoteTime + kCentralWaitDays) {
    Log("Waiting period expired for copy. This satellite station will have to download the "
        "pr.zip file directly from the FTP site.",
        checkNode);
    return false;
  }
  const std::string stampPath = sharePath + kPrStampFileName;
  TDateTime centralTime;
  try {
    centralTime = readCentralStamp(stampPath, checkNode);
  } catch (const std::exception& e) {
    Log("Could not read \"" + stampPath + "\": " + e.what(), checkNode);
    Log("Will download the pr.zip file directly from the FTP site.", checkNode);
    return false;
  }
  Log("Last PR Downloaded Timestamp on central: " + FormatIsoDateTime(centralTime), checkNode);
  Log("Remote PR Timestamp (by manifest): " + FormatIsoDateTime(FRemoteTime), checkNode);
  if (FormatIsoDateTime(centralTime) == FormatIsoDateTime(FRemoteTime)) {
    Log("Timestamp match.");
    if (!fs::exists(sharePath + kZipName)) {
      Log("LastPrDownloadCompleted.txt indicated that pr.zip file is ready for copy on central, "
          "but pr.zip is not found.",
          checkNode);
      Log("File pr.zip on central is NOT ready yet to be copied. Will check again on next cycle.",
          checkNode);
      return false;
    }
    Log("pr.zip file is ready to be copied from central station.", checkNode);
    Log("Copying " + sharePath + kZipName + " --> " + zipPath, checkNode);
    // Copied under a temporary name: a half-copied package is never taken for a whole one.
    const std::string part = zipPath + ".part";
    try {
      if (fs::exists(zipPath)) throw std::runtime_error("File exists: " + zipPath);
      fs::copy_file(sharePath + kZipName, part, fs::copy_options::overwrite_existing);
      fs::rename(part, zipPath);
      if (!fs::exists(zipPath)) throw std::runtime_error("pr.zip file not found after copy.");
      Log("File pr.zip copied from central successfully!", checkNode);
      return true;
    } catch (const std::exception& e) {
      std::error_code ec;
      fs::remove(part, ec);
      Log(std::string("Error while copying pr.zip over the local network: ") + e.what(), checkNode,
          TLogType::ltError);
      Log("Will proceed by normal download from the ftp server.", checkNode);
      return false;
    }
  }
  Log("File pr.zip on central is NOT ready yet to be copied. Will check again on next cycle.",
      checkNode);
  retryLater = true;
  return false;
}

bool TPOSPRJobThread::DownloadPRIfNewer(const std::string& zipPath, const std::string& stampPath) {
  const TLogNode checkNode = Log("Check for new POSPR database.");
  const TFtpSite site = DistributionServer();
  TQFFTP ftp(site.mode, site.privateKeyFile, site.knownHostsFile);
  ftp.Host = site.host;
  ftp.Username = site.user;
  ftp.Password = site.password;
  ftp.Port = static_cast<uint16_t>(StrToInt(getParamValue("FTP_PORT")));
  ftp.Passive = getParamValue("FTP_PASSIVE") == "Y";
  ftp.TransferTimeout = 15000;
  ftp.ReadTimeout = 180000;
  ftp.ConnectTimeout = 60000;
  ftp.Monitor = this;
  ftp.OnWork = [this](int64_t received) {
    const TTransferProgress p = DownloadProgress(received, FSourceFileSize, true);
    UpdateLogNodeStatus(FdownloadLogNode, "", p.status, p.pct);
  };
  Log("Connecting to host " + ftp.Host + " (" + ftp.Username + ") " +
          TransferModeText(site.mode, ftp.Passive) + " on port " + std::to_string(ftp.Port) +
          " ...",
      checkNode);
  ftp.Connect();
  TDisconnectAtEnd disconnect(ftp, this, checkNode, ftp.Host);
  try {
    const std::string remoteFolder = getParamValue("POSPR_FTP_FOLDER");
    Log("Connected successfully. Accessing remote folder (" + remoteFolder + ")...", checkNode);
    ftp.ChangeDir(remoteFolder);
    Log("Remote folder accessed successfully.", checkNode);

    const std::string actual = FormatDateTime(kDisplayTimeFormat, FInfo.generatedDateTime);
    Publish([&] { Job().actualVersionStr = actual; });
    const std::string folder = fs::path(zipPath).parent_path().string() + "/";
    const std::string manifest = folder + kManifestName;
    fs::remove(manifest);
    FSourceFileSize = 0;
    FdownloadLogNode = Log(
        std::string("Downloading \"") + kManifestName + "\" -> \"" + manifest + "\"...", checkNode);
    ftp.Get(kManifestName, manifest, true);

    Log("Reading " + manifest + " ...", checkNode);
    if (!fs::exists(manifest))
      throw std::runtime_error("File " + manifest + " could not be found.");
    const std::string generated = ReadManifestValue(manifest, "GENERATED_DATE_TIME");
    const std::string company = ReadManifestValue(manifest, "COMPANY_NAME");
    Log("Manifest GENERATED_DATE_TIME: " + generated, checkNode);
    Log("Manifest COMPANY_NAME: " + company, checkNode);
    const std::string ourCompany = getParamValue("COMPANY_NAME");
    if (company != ourCompany)
      throw std::runtime_error("Company name mismatch: \"" + company + "\" -vs- \"" + ourCompany +
                               "\". Please revise the manifest file and qfclient record.");
    if (!readStampTime(generated, FRemoteTime))
      throw std::runtime_error("Unexpected GENERATED_DATE_TIME in manifest: " + generated);
    const std::string refused = refusedManifestPath(zipPath);
    if (fs::exists(refused)) {
      if (fileText(refused) == fileText(manifest)) {
        Log("The package of this manifest was refused before. Waiting for a new manifest.",
            checkNode);
        UpdateLogNodeStatus(kNoNode, "", "Package refused.", -1);
        return false;
      }
      fs::remove(refused);
    }

    if (fs::exists(zipPath)) {
      if (secondsBetween(FRemoteTime, installedTime(stampPath)) <= 0) {
        Log("Remote file is not younger than local file. Nothing more to do.", checkNode);
        UpdateLogNodeStatus(kNoNode, "", "Already up-to-date.", -1);
        return false;
      }
      Log("Remote file is more recent than actual version.", checkNode);
      Log("Deleting local file \"" + zipPath + "\"...", checkNode);
      std::error_code ec;
      if (!fs::remove(zipPath, ec) || ec)
        throw std::runtime_error("Could not delete \"" + zipPath + "\".");
      Log("Local file to replace deleted. Reading remote file size...", checkNode);
      FSourceFileSize = ftp.Size(kZipName);
      if (FSourceFileSize == -1 || FSourceFileSize == 0)
        Log(std::string("Could not read file size of ") + kZipName + ".", checkNode);
      else
        Log(std::string(kZipName) + " file size is : " + std::to_string(FSourceFileSize) +
                " bytes.",
            checkNode);
    } else {
      Log("Local file: " + zipPath + " does not exist.", checkNode);
      fs::create_directories(folder);
    }

    if (isSatellite()) {
      bool retryLater = false;
      if (copyFromCentral(zipPath, checkNode, retryLater)) return true;
      if (retryLater) return false;
    }
    FdownloadLogNode =
        Log(std::string("Downloading \"") + kZipName + "\" to \"" + zipPath + "\"...", checkNode);
    // Fetched under a temporary name: a broken transfer never leaves a package that looks whole.
    const std::string part = zipPath + ".part";
    fs::remove(part);
    ftp.Get(kZipName, part, false);
    fs::rename(part, zipPath);
    return true;
  } catch (const std::exception& e) {
    Log(ExceptionClassName(e) + ": " + e.what(), checkNode, TLogType::ltError);
    throw;
  }
}

bool TPOSPRJobThread::RenameExistingFDBasBackupAndMakeSureIsNotUsed(
    const std::string& dbLocalFullFileName, TLogNode parentTaskNode) {
  const std::string& db = dbLocalFullFileName;
  if (cancelRequested()) return false;
  if (!fs::exists(db)) {
    Log("File " + db + " not found. No need to rename for backup and ensure enclusivity.",
        parentTaskNode);
    return false;
  }
  const TLogNode node = Log(
      "Rename the actual database as a backup before replacing it, and ensuring it is not in use.",
      parentTaskNode);
  const std::string backup = fs::path(db).replace_extension(".bak").string();
  if (fs::exists(backup)) {
    Log("Deleting previous backup file: " + backup + "...", node);
    std::error_code ec;
    fs::remove(backup, ec);
    if (ec) Log("Could not delete existing backup file: " + backup, node, TLogType::ltError);
  }
  // Renaming a file the server holds open succeeds on Linux, so the server is made to let go of
  // the database first and asked whether anybody still has it open.
  const TFbServerAdmin server = LocalServerAdmin(FArgs.fbPort);
  const auto stillOpen = [&] {
    try {
      return IsFirebirdDatabaseOpen(server, db);
    } catch (const std::exception&) {
      return true;
    }
  };
  const TLogNode shutdownNode = Log("Shut down of database: " + db, node);
  ShutdownFirebirdDatabase(
      server, db, [&](const std::string& line) { Log(line, shutdownNode); }, ShutdownForceAfterSec);
  if (cancelRequested()) return false;
  if (stillOpen()) {
    Log("Could not rename the existing database as a backup version. File probably in use.", node);
    RestartDatabaseServicesViaGuard(Form().serviceControl(), this, this, node, FArgs.serverService,
                                    FArgs.guardianService);
    if (cancelRequested()) return false;
  }
  std::error_code ec;
  if (!stillOpen()) {
    Log("Renaming " + db + " to " + backup + " (and by the same time verifying if it is in use)...",
        node);
    fs::rename(db, backup, ec);
  }
  if (stillOpen() || ec || fs::exists(db)) {
    Log("File " + db + " could not be renamed to " + backup, node, TLogType::ltError);
    UpdateLogNodeStatus(node, "", "FAILED", -1);
    return false;
  }
  Log("File " + db + " renamed successfully to " + backup, node);
  UpdateLogNodeStatus(node, "", "Success", -1);
  return true;
}

bool TPOSPRJobThread::UnzipPR(const std::string& zipFileName, const std::string& destFile) {
  Log("Decompressing " + zipFileName + "...");
  const std::string unpackFolder = destFile + ".unzip";
  try {
    fs::remove_all(unpackFolder);
    if (!UnzipAllFilesOfZipIntoFolder(zipFileName, unpackFolder)) {
      fs::remove_all(unpackFolder);
      return false;
    }
    const std::string entry = unpackFolder + "/pr.fdb";
    if (!fs::exists(entry)) throw std::runtime_error("The package holds no pr.fdb.");
    fs::remove(destFile);
    fs::rename(entry, destFile);
    fs::remove_all(unpackFolder);
    Log("Decompression completed.");
    return true;
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove_all(unpackFolder, ec);
    Log("Error unzipping " + zipFileName + ": " + e.what(), kNoNode, TLogType::ltError);
    return false;
  }
}

bool TPOSPRJobThread::PreparePackage(const std::string& zipPath, const std::string& fresh) {
  std::string reason;
  if (!UnzipPR(zipPath, fresh)) {
    reason = "the package could not be unpacked.";
  } else {
    try {
      MakeAccessibleToServer(fresh);
      auto db = CreateLocalConnection(FArgs.fbPort, fresh);
      try {
        db->Open();
      } catch (const EIBError& e) {
        // A server that cannot be reached says nothing of the package: the next run checks again.
        if (IsConnectionFailure(e)) throw;
        reason = std::string("its database does not open: ") + e.what();
      }
      if (reason.empty()) {
        const bool hasInfo = GetSqlValueInt(*db, "select count(*) from prdatabaseinfo", 0) > 0;
        const TDateTime generated =
            GetSqlValueDateTime(*db, "select generateddatetime from prdatabaseinfo", TDateTime());
        db->Close();
        if (!hasInfo) {
          reason = "its database has no PRDATABASEINFO row.";
        } else if (secondsBetween(generated, FRemoteTime) != 0) {
          Log("Warning: the database of the package was generated " + FormatIsoDateTime(generated) +
              ", its manifest says " + FormatIsoDateTime(FRemoteTime) + ". It is installed.");
        }
      }
    } catch (const EIBError& e) {
      if (IsConnectionFailure(e)) throw;
      reason = std::string("its database has no PRDATABASEINFO row: ") + e.what();
    }
  }
  if (reason.empty()) return true;
  refusePackage(zipPath, reason);
  return false;
}

bool TPOSPRJobThread::ReplaceDatabase(const std::string& fresh, const std::string& dbPath,
                                      const std::string& journal) {
  const std::string backup = fs::path(dbPath).replace_extension(".bak").string();
  const bool hadDatabase = fs::exists(dbPath);
  if (hadDatabase && !RenameExistingFDBasBackupAndMakeSureIsNotUsed(dbPath, kNoNode)) {
    // The old database stays in place; a shutdown that went through is undone.
    fs::remove(journal);
    try {
      BringFirebirdDatabaseOnline(LocalServerAdmin(FArgs.fbPort), dbPath);
    } catch (const std::exception& e) {
      Log(std::string("Bringing the database online: ") + e.what());
    }
    throw std::runtime_error(
        "Could not complete the replacement of the POSPR database since the destination file "
        "could not be renamed");
  }
  std::error_code ec;
  fs::rename(fresh, dbPath, ec);
  if (!ec) return true;
  Log("Could not put the new POSPR database in place: " + ec.message(), kNoNode, TLogType::ltError);
  if (hadDatabase) {
    fs::rename(backup, dbPath);
    BringFirebirdDatabaseOnline(LocalServerAdmin(FArgs.fbPort), dbPath);
    Log("Previous POSPR database put back: " + dbPath);
  }
  fs::remove(journal);
  return false;
}

}  // namespace kestrune
