#include "agent/pr_job.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>

#include "agent/disk_space.hpp"
#include "agent/ftp_transfer.hpp"
#include "agent/main_form.hpp"
#include "agent/manifest.hpp"
#include "agent/relaunch_marker.hpp"
#include "agent/service_utils.hpp"
#include "agent/station_databases.hpp"
#include "agent/zip_package.hpp"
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
// Files in the database folder that satellite stations read; the agent's umask keeps the rest its
// own.
constexpr mode_t kSharedFileMode = 0644;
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

/// The most a stamp (or the journal) holds: its time, a line end, and a byte-order mark an editor
/// may have put first.
constexpr std::size_t kMaxStampBytes = 3 + 19 + 2;

/// The first line of a stamp or the journal without its line end; empty when there is no file.
/// Raises EFileNotReadable for one that is larger than a stamp or cannot be read.
std::string readFirstLine(const std::string& path) {
  const std::vector<std::string> lines = ReadFileLines(path, kMaxStampBytes);
  return lines.empty() ? std::string() : lines.front();
}

/// The same; empty when the file cannot be read.
std::string firstLine(const std::string& path) {
  try {
    return readFirstLine(path);
  } catch (const std::exception&) {
    return "";
  }
}

/// Beside the database: what became of the last package fetched.
constexpr const char* kFetchRecordName = "pospr-package.fetched";
/// Beside the agent: the programs the refresh closed, until they run again.
constexpr const char* kRelaunchMarkerName = "pospr-relaunch.pending";

/// Beside the database while its replacement is under way: the manifest's generation time of the
/// new database, which holds the station's rows by then, or kPutBack once the old one is being
/// put back. A run that finds it completes the replacement a cut left half-done.
constexpr const char* kReplacementJournal = "pospr-replacement.pending";
constexpr const char* kPutBack = "put back";
/// Beside the unpacked database while the package is unpacked.
constexpr const char* kUnpackSuffix = ".unzip";

/// Why a sound package was not installed once the programs were closed: the station could not
/// write its own rows into the new database (its server, its disk). Such a failure closes them
/// again for the same package only after kRetryAfterClosing.
constexpr const char* kRowsNotTaken = "its database could not take the station's own rows.";
constexpr auto kRetryAfterClosing = std::chrono::hours(6);
/// Why a sound package was not installed once the programs were closed: the database in place
/// could not be set aside (its server, its files). Like the new one not put in place, it waits as
/// kRowsNotTaken does.
constexpr const char* kNotSetAside = "the database in place could not be set aside.";

/// How a refusal by the station's Firebird of the package's database reads after the name of that
/// Firebird (stationFirebird).
constexpr const char* kDoesNotOpen = " does not open its database: ";

constexpr const char* kRowsUnreadable =
    "The station's own rows of the POSPR database in place could not be read. It is not replaced "
    "before they can be.";

TRelaunchMarker relaunchMarker(const TAgentParams& params) {
  return TRelaunchMarker(fs::path(params.getExeFolder()) / kRelaunchMarkerName);
}

/// What is left of the wait that follows a failure recorded in `record` (its modification time);
/// nothing once the wait is over or the clock shows a time before the record was written.
std::chrono::seconds retryWaitLeft(const fs::path& record) {
  std::error_code ec;
  const auto written = fs::last_write_time(record, ec);
  const auto now = fs::file_time_type::clock::now();
  if (ec || now < written || now >= written + kRetryAfterClosing) return {};
  return std::chrono::ceil<std::chrono::seconds>(written + kRetryAfterClosing - now);
}

}  // namespace

void SetQfCorpLogEvents(IQfCorpLogEvents* sender) { gQfCorpLogEvents = sender; }

bool PRRefreshCut(const TAgentParams& params) {
  const std::string dbFolder = params.getValue("POSPR_LOCAL_DB_FOLDER");
  std::error_code ec;
  return (!dbFolder.empty() && fs::exists(fs::path(dbFolder) / kReplacementJournal, ec)) ||
         relaunchMarker(params).Pending();
}

void TPOSPRJobThread::Execute() {
  RequestJob(Job(), 900);
  // Whatever ends this run, the programs a refresh closed (this run or a cut one) run again at
  // its end, once the database is whole: a package installed now closes them only once.
  struct TRelaunchAtEnd {
    TPOSPRJobThread& thread;
    ~TRelaunchAtEnd() { thread.RelaunchClosedPrograms(); }
  } relaunchAtEnd{*this};
  // The database's files first: whatever parameter is missing, a replacement a cut left half-done
  // is completed, and nothing is started while its journal is there.
  ValidateRequiredParam("POSPR_LOCAL_DB_FOLDER");
  const std::string folder = withSlash(getParamValue("POSPR_LOCAL_DB_FOLDER"));
  F.zip = folder + kZipName;
  F.db = fs::path(F.zip).replace_extension(".fdb").string();
  F.fresh = F.db + ".new";
  F.backup = fs::path(F.db).replace_extension(".bak").string();
  F.journal = folder + kReplacementJournal;
  F.stamp = folder + kPrStampFileName;
  F.record = folder + kFetchRecordName;
  try {
    CreateFolderForServer(folder);
  } catch (const std::exception&) {
    throw std::runtime_error("Could not create destination folder \"" + folder + "\"");
  }

  FArgs = PRDatabaseArgsOf(*this);
  FArgs.databaseFile = F.db;
  Form().mainThread().invokeSync([&] { FArgs.custRessEnabled = Form().custRessEnabled; });
  IServiceControl& services = Form().serviceControl();
  // The unpacked copy of a run that was cut is stale, unless that run was replacing the database.
  CompleteCutReplacement();
  for (const char* name :
       {"FTP_HOST", "FTP_USER", "FTP_PWD", "POSPR_FTP_FOLDER", "COMPANY_NAME", "FB_SERVER_SVC"})
    ValidateRequiredParam(name);

  TPRCarriedRows rows;
  const auto readInPlace = [&] {
    return ReadPRDatabaseInfo(services, this, this, kNoNode, FArgs, TPRInfoMode::SaveLocalRows,
                              &rows, FInfo) ||
           !fs::exists(F.db);
  };
  if (!readInPlace()) {
    // Only a refresh shuts the database down: one that does not open may have been left so by a
    // cut that kept no journal (an agent before journals were kept). It is brought online first.
    // A file the server takes for no database never opens again: the package takes its place.
    if (FInfo.factsRead) throw std::runtime_error(kRowsUnreadable);
    if (!SetAsideIfNotADatabase()) BringOnline(F.db, kNoNode);
    if (!readInPlace()) throw std::runtime_error(kRowsUnreadable);
  }
  PublishPRInfo();
  // The programs a cut refresh closed run again as soon as the database in place is known whole,
  // before the server is asked anything. Only a run cut past the close with the server's file its
  // record names kept here, still to install (fetched, or a failure the run may have met with a
  // package kept before), leaves them closed: that package goes on to be installed without asking
  // to close them again, and they start at the run's end. A package installed, or not newer,
  // has nothing to install: the programs start before the server is asked anything.
  const auto record = TFetchRecordFile(F.record).Read();
  const bool keptFetched = record && record->outcome != TFetchOutcome::Installed &&
                           record->outcome != TFetchOutcome::NotNewer &&
                           KeptWhole(F.zip, record->package.file);
  if (FInfo.factsRead && !keptFetched) RelaunchClosedPrograms();
  if (!DownloadPRIfNewer(F.zip, F.stamp)) return;
  // Unpacked and checked beside the old database before anything is closed. Whatever stops the
  // run, the unpacked copy does not stay behind, unless a replacement under way still needs it.
  struct TRemoveAtEnd {
    const TFiles& files;
    ~TRemoveAtEnd() {
      std::error_code ec;
      if (!fs::exists(files.journal, ec)) fs::remove(files.fresh, ec);
    }
  } removeFresh{F};
  if (!PreparePackage(rows)) return;

  // Each program is named in the relaunch marker before it is closed. Once this run, or a cut run
  // whose marker still names what it closed for this package, closed one, a program that stays
  // open is recorded before the run ends: the next runs close nothing again for this package
  // before the long wait.
  const TRelaunchMarker relaunch = relaunchMarker(Form().params());
  bool closedOne = relaunch.Pending();
  const auto closing = [&](const std::string& exe, const std::function<void()>& close) {
    const bool running = IsProgramRunning(exe);
    if (running) relaunch.Add(exe);
    try {
      close();
    } catch (const std::exception&) {
      if (closedOne && !cancelRequested()) {
        // The new database may have filled the disk: it goes before the record is written.
        std::error_code ec;
        fs::remove(F.fresh, ec);
        recordFetch(TFetchOutcome::CopyFailed, "the program " + exe + " could not be closed.");
      }
      throw;
    }
    closedOne = closedOne || running;
  };
  closing(gPosExeName, [&] { MakeSurePOSIsClosed(kNoNode, 5); });
  closing("POSBrindok",
          [&] { MakeSureProgramIsClosed(kNoNode, 5, "Brindok", "POSBrindok", "T_Brindok"); });
  closing("Sorvane",
          [&] { MakeSureProgramIsClosed(kNoNode, 5, "Sorvane", "Sorvane", "T_SorvaneMain"); });

  TPRDatabaseInfo freshInfo;
  try {
    // The station's rows are read again now that no program adds any, and go into the new
    // database before it replaces the old one: the old one stays until the new one holds them.
    TPRDatabaseInfo current;
    if (!ReadPRDatabaseInfo(services, this, this, kNoNode, FArgs, TPRInfoMode::SaveLocalRows, &rows,
                            current))
      throw std::runtime_error(kRowsUnreadable);
    TPRDatabaseArgs freshArgs = FArgs;
    freshArgs.databaseFile = F.fresh;
    if (!ReadPRDatabaseInfo(services, this, this, kNoNode, freshArgs, TPRInfoMode::RestoreLocalRows,
                            &rows, freshInfo)) {
      if (cancelRequested()) return;
      // The new database may have filled the disk: it goes before the record is written.
      std::error_code ec;
      fs::remove(F.fresh, ec);
      if (freshInfo.rowsRefused)
        refusePackage(std::string("its database cannot take the station's own rows") +
                      kOfTheDatabaseInPlace);
      else
        askFirebirdSetUp(kRowsNotTaken);
      return;
    }
    if (cancelRequested()) return;

    // On the disk before the journal declares it: the server may have left the station's rows in
    // the cache (a package whose database has forced writes off), and pr.bak goes at the next run.
    SyncToDisk(F.fresh);
    ReplaceFileText(F.journal, FormatIsoDateTime(FRemoteTime) + "\r\n");
  } catch (const std::exception& e) {
    // The programs were closed in vain, and the same failure (a disk that does not sync, a journal
    // that cannot be written) would close them again at every run: not again for this package
    // before the long wait. The database in place is untouched: a journal that went out goes, so
    // the programs start at the run's end, and the new database before the record is written.
    std::error_code ec;
    fs::remove(F.journal, ec);
    fs::remove(F.fresh, ec);
    if (!cancelRequested())
      recordFetch(
          TFetchOutcome::CopyFailed,
          std::string("the new database could not be made ready to go in (") + e.what() + ").");
    throw;
  }
  if (!ReplaceDatabase()) return;
  FInfo = freshInfo;
  ReportRefreshToHeadOffice();
  ResetBOColumnsCheck("BO_PR");
  PublishPRInfo();
  // Recorded while the journal is there: a cut before the record leaves it to the next start.
  recordFetch(TFetchOutcome::Installed, "");
  Log(std::string("Success. Writing ") + kPrStampFileName + "...");
  FinishReplacement();
  UpdateLogNodeStatus(kNoNode, "", "Updated successfully", -1);
  RequestJob(*Form().PrHoursToPwJob(), 5);
}

void TPOSPRJobThread::RelaunchClosedPrograms() {
  try {
    // Not while a replacement is under way: the database may be shut down or missing.
    const TRelaunchMarker relaunch = relaunchMarker(Form().params());
    std::error_code ec;
    if (relaunch.Pending() && !fs::exists(F.journal, ec)) relaunch.Relaunch(*this, kNoNode);
  } catch (const std::exception& e) {
    Log(e.what(), kNoNode, TLogType::ltError);
  }
}

void TPOSPRJobThread::FinishReplacement() {
  const std::string line = firstLine(F.journal);
  TDateTime time;
  if (readStampTime(line, time)) writeStamp(line);
  fs::remove(F.journal);
}

void TPOSPRJobThread::writeStamp(const std::string& time) {
  // A stamp that cannot be written only delays the satellites: the database is in place, and the
  // next run writes the stamp again.
  try {
    // Read by satellite stations through the share, as an account of their own.
    ReplaceFileText(F.stamp, time + "\r\n", kSharedFileMode);
    Log(std::string(kPrStampFileName) + " saved successfully.");
  } catch (const std::exception& e) {
    Log(e.what(), kNoNode, TLogType::ltError);
  }
}

bool TPOSPRJobThread::SetAsideIfNotADatabase() {
  std::string why;
  try {
    CreateLocalConnection(FArgs.fbPort, F.db)->Open();
  } catch (const EIBError& e) {
    if (IsNotADatabase(e)) why = e.what();
  } catch (const std::exception&) {
  }
  if (why.empty()) return false;
  // Kept for whoever looks into it, under a name of its own that no refresh removes.
  const std::string aside = F.db + ".damaged-" + FormatDateTime("yyyy-mm-dd-hhnnss", Now());
  fs::rename(F.db, aside);
  Log("The POSPR database " + F.db + " is no database the server can open (" + why +
          "). It is kept as " + aside + " and the package takes its place.",
      kNoNode, TLogType::ltError);
  return true;
}

std::string TPOSPRJobThread::stationFirebird() const {
  return "the station's Firebird (" + FirebirdInstanceFolder() + ")";
}

void TPOSPRJobThread::recordInstalledAsOffered(const TFetchRecord& record, TLogNode node) {
  if (record.package != FOffered) {
    Log("The package in place is recorded as the server's file offered now.", node);
    recordFetch(TFetchOutcome::Installed, "");
  }
  const std::string time = FormatIsoDateTime(FRemoteTime);
  if (firstLine(F.stamp) != time) {
    Log("Writing " + std::string(kPrStampFileName) + " with the manifest's time " + time + "...",
        node);
    writeStamp(time);
  }
}

void TPOSPRJobThread::BringOnline(const std::string& path, TLogNode node) {
  try {
    BringFirebirdDatabaseOnline(LocalServerAdmin(FArgs.fbPort), path);
  } catch (const std::exception& e) {
    // A database that was never shut down is online already; opening it tells.
    Log(std::string("Bringing the database online: ") + e.what(), node);
  }
  try {
    CreateLocalConnection(FArgs.fbPort, path)->Open();
  } catch (const std::exception& e) {
    throw std::runtime_error("The POSPR database " + path + " is not back online yet (" + e.what() +
                             "). The next run tries again.");
  }
}

void TPOSPRJobThread::CompleteCutReplacement() {
  std::error_code ec;
  if (!fs::exists(F.journal)) {
    fs::remove(F.fresh, ec);
    fs::remove_all(F.fresh + kUnpackSuffix, ec);
    return;
  }
  const TLogNode node =
      Log("A replacement of the POSPR database was cut before its end. Completing it...");
  // The server first: a database is neither brought online nor read without it.
  MakeSureFirebirdServerRuns(Form().serviceControl(), this, this, node, FArgs);
  if (fs::exists(F.fresh) && fs::exists(F.db)) {
    // Cut before the database in place was moved: it stays, as it was, once it is online.
    BringOnline(F.db, node);
    fs::remove(F.journal);
    fs::remove(F.fresh);
    Log("The POSPR database in place is kept.", node);
    return;
  }
  if (fs::exists(F.fresh) && firstLine(F.journal) != kPutBack) {
    // Cut between the two renames: the new database, which holds the station's rows, goes in.
    // Once the journal says "put back", the new one could not go in: the old one goes back.
    fs::rename(F.fresh, F.db);
  }
  // A new database the server takes for no database (a power cut kept its pages from the disk)
  // goes aside, and the old one, which still holds the station's rows, goes back.
  if (fs::exists(F.db) && fs::exists(F.backup) && firstLine(F.journal) != kPutBack)
    SetAsideIfNotADatabase();
  if (!fs::exists(F.db) && fs::exists(F.backup)) {
    // The new database is gone: the old one goes back, and the journal says so before it moves.
    ReplaceFileText(F.journal, std::string(kPutBack) + "\r\n");
    fs::rename(F.backup, F.db);
  }
  const bool putBack = firstLine(F.journal) == kPutBack;
  if (fs::exists(F.db)) {
    BringOnline(F.db, node);
    // This process may have read the columns of another database under the same alias.
    ResetBOColumnsCheck("BO_PR");
    // The package the cut run fetched is in place now, whatever that run recorded first (a
    // rename it took for failed, cut before the journal said "put back"); recorded before the
    // journal goes. One put back after it was recorded installed is only fetched whole: the next
    // run installs it again.
    const auto record = TFetchRecordFile(F.record).Read();
    if (record && (putBack ? record->outcome == TFetchOutcome::Installed
                           : record->outcome != TFetchOutcome::Installed)) {
      FOffered = record->package;
      recordFetch(putBack ? TFetchOutcome::Fetched : TFetchOutcome::Installed, "");
    }
    FinishReplacement();
    Log(putBack ? "Previous POSPR database put back: " + F.db
                : std::string("The new POSPR database is in place."),
        node);
    return;
  }
  fs::remove(F.journal);
}

void TPOSPRJobThread::refusePackage(const std::string& reason) {
  Log("The new POSPR database cannot be used: " + reason +
          " It is not downloaded again until the server's package or manifest changes.",
      kNoNode, TLogType::ltError);
  std::error_code ec;
  fs::remove(F.zip, ec);
  recordFetch(TFetchOutcome::Refused, reason);
}

void TPOSPRJobThread::askFirebirdSetUp(const std::string& reason) {
  const auto record = TFetchRecordFile(F.record).Read();
  if (record && record->package == FOffered && record->outcome == TFetchOutcome::RemedyAsked) {
    Log("The new POSPR database could not be used here: " + reason +
            " The Firebird setup job was asked for this package before.",
        kNoNode, TLogType::ltError);
  } else {
    Log("The new POSPR database could not be used here: " + reason, kNoNode, TLogType::ltError);
    Log("Error reading PR Database information. Requesting Firebird setup job.", kNoNode,
        TLogType::ltError);
    RequestJob(*Form().FBSetupJob(), 0);
  }
  // Written again each time: the wait before the programs are closed again starts now.
  recordFetch(TFetchOutcome::RemedyAsked, reason);
}

void TPOSPRJobThread::recordFetch(TFetchOutcome outcome, const std::string& detail) {
  // A record that cannot be written (a full disk) only costs a download at the next run; it
  // must not stop the step that follows it, such as putting the old database back.
  try {
    TFetchRecordFile(F.record).Write({FOffered, outcome, detail});
  } catch (const std::exception& e) {
    Log(e.what(), kNoNode, TLogType::ltError);
  }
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
  if (!fs::exists(stampPath)) throw std::runtime_error("Cannot open " + stampPath);
  // Another station's file: read no further than a stamp goes.
  const std::string line = readFirstLine(stampPath);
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
      // A package replaced on the server under the same manifest: the central station may still
      // hold the one before, which is not recorded as the server's file. Its size tells, before
      // the copy and again after it, since the file may change meanwhile.
      const auto serversFile = [&](std::int64_t size) {
        return FOffered.file.size < 0 || size == FOffered.file.size;
      };
      auto copied = static_cast<std::int64_t>(fs::file_size(sharePath + kZipName));
      if (serversFile(copied)) {
        DownloadBound(fs::path(zipPath).parent_path(), kZipName, copied);
        fs::copy_file(sharePath + kZipName, part, fs::copy_options::overwrite_existing);
        copied = static_cast<std::int64_t>(fs::file_size(part));
      }
      if (serversFile(copied)) {
        fs::rename(part, zipPath);
        if (!fs::exists(zipPath)) throw std::runtime_error("pr.zip file not found after copy.");
        Log("File pr.zip copied from central successfully!", checkNode);
        return true;
      }
      fs::remove(part);
      Log("pr.zip on central has " + std::to_string(copied) + " bytes, the server's " +
              std::to_string(FOffered.file.size) + ".",
          checkNode);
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
    ftp.Get(kManifestName, manifest, true, false, kMaxManifestBytes);

    Log("Reading " + manifest + " ...", checkNode);
    if (!fs::exists(manifest))
      throw std::runtime_error("File " + manifest + " could not be found.");
    const std::string manifestText = ReadManifestText(manifest);
    const std::vector<std::string> lines = TextLines(manifestText);
    const std::string generated = NameValue(lines, "GENERATED_DATE_TIME");
    const std::string company = NameValue(lines, "COMPANY_NAME");
    Log("Manifest GENERATED_DATE_TIME: " + generated, checkNode);
    Log("Manifest COMPANY_NAME: " + company, checkNode);
    const std::string ourCompany = getParamValue("COMPANY_NAME");
    if (company != ourCompany)
      throw std::runtime_error("Company name mismatch: \"" + company + "\" -vs- \"" + ourCompany +
                               "\". Please revise the manifest file and qfclient record.");
    if (!readStampTime(generated, FRemoteTime))
      throw std::runtime_error("Unexpected GENERATED_DATE_TIME in manifest: " + generated);

    // The package is known by the server's file as well as by its manifest. A server without
    // the file may still serve a satellite, which copies it from its central station.
    FOffered = {manifestText, {}};
    try {
      FOffered.file = ftp.Stat(kZipName);
    } catch (const EQfFtpNotFound&) {
      Log(std::string("The server has no ") + kZipName + ".", checkNode);
    }
    FSourceFileSize = FOffered.file.size;
    const auto record = TFetchRecordFile(F.record).Read();
    const bool offeredRecorded = record && record->package == FOffered;
    if (offeredRecorded) {
      const bool refused = record->outcome == TFetchOutcome::Refused;
      // A refusal for the database in place counts only while it is there.
      const bool inPlaceGone = refused && !FInfo.factsRead && IsInPlaceFault(record->detail);
      // One an earlier version made for a column the package lacks, whatever the station's rows
      // held there, does not count: the package is checked again by what they hold.
      const bool earlierColumn = refused && !inPlaceGone && IsEarlierColumnFault(record->detail);
      if (inPlaceGone)
        Log("The package on the server was refused for the database in place, which is gone: " +
                record->detail + " It is checked again.",
            checkNode);
      if (earlierColumn)
        Log("The package on the server was refused before for a column it lacks, whatever the "
            "station's rows hold there: " +
                record->detail + " It is checked again.",
            checkNode);
      if (refused && !inPlaceGone && !earlierColumn) {
        // The station stays on the old database: the run says why every time.
        Log("The package on the server was refused before: " + record->detail +
                " It is not downloaded again until the server's package or manifest changes.",
            checkNode, TLogType::ltError);
        UpdateLogNodeStatus(kNoNode, "", "Package refused.", -1);
        return false;
      }
      // Without a database in place any package is newer: the one kept here is installed.
      if (record->outcome == TFetchOutcome::NotNewer && FInfo.factsRead) {
        Log("The package on the server was checked before: its database is not newer than the "
            "one in place. It is downloaded again once the server's package changes.",
            checkNode);
        UpdateLogNodeStatus(kNoNode, "", "Waiting for a newer package.", -1);
        return false;
      }
      // The programs were closed for this package in vain: not again before a long wait. The
      // station's Firebird did not open its database: not before that Firebird changes (a set-up
      // installed another), or the long wait is over.
      const auto left = retryWaitLeft(F.record);
      const bool closedInVain =
          (record->outcome == TFetchOutcome::RemedyAsked && record->detail == kRowsNotTaken) ||
          record->outcome == TFetchOutcome::CopyFailed;
      const bool sameFirebird = record->outcome == TFetchOutcome::RemedyAsked &&
                                record->detail.starts_with(stationFirebird() + kDoesNotOpen);
      if ((closedInVain || sameFirebird) && left.count() > 0) {
        const std::string minutes = std::to_string((left.count() + 59) / 60);
        Log(closedInVain
                ? "The package on the server could not be installed before: " + record->detail +
                      " It is tried again in " + minutes +
                      " minutes, or once the server's package or manifest changes."
                : "The package on the server could not be used here before: " + record->detail +
                      " It is tried again once the station's Firebird changes, in " + minutes +
                      " minutes at the latest, or once the server's package or "
                      "manifest changes.",
            checkNode, TLogType::ltError);
        UpdateLogNodeStatus(
            kNoNode, "",
            closedInVain ? "Waiting to try the package again." : "Waiting for the Firebird setup.",
            -1);
        return false;
      }
    }
    // The same manifest over another file on the server is another package.
    const bool fileChanged = record && record->package.manifest == FOffered.manifest &&
                             record->package.file != FOffered.file;
    // The server's file that the record knows (under this manifest or, when the server gave its
    // time, any other: a size alone tells no package from the next).
    const bool sameFile = offeredRecorded || (record && FOffered.file.modified >= 0 &&
                                              record->package.file == FOffered.file);

    if (fs::exists(zipPath)) {
      // Only with a database in place is anything up to date. The package recorded as installed
      // has nothing newer, whatever the times say, and one fetched but not installed yet is
      // checked again. Under another manifest the server's file counts only by the times: a
      // manifest put up before its package offers the file installed with a later time.
      const bool upToDate =
          FInfo.factsRead && !fileChanged &&
          (offeredRecorded ? record->outcome == TFetchOutcome::Installed
                           : secondsBetween(FRemoteTime, installedTime(stampPath)) <= 0);
      if (upToDate) {
        Log("Remote file is not younger than local file. Nothing more to do.", checkNode);
        // The manifest may have come after its package, or the stamp failed to be written.
        if (sameFile && record->outcome == TFetchOutcome::Installed)
          recordInstalledAsOffered(*record, checkNode);
        UpdateLogNodeStatus(kNoNode, "", "Already up-to-date.", -1);
        return false;
      }
      // Fetched whole before, and still the server's file (whatever the manifest): used as it is.
      std::error_code ec;
      if (sameFile && KeptWhole(zipPath, FOffered.file)) {
        Log("The local pr.zip is the package on the server, fetched whole before. It is not "
            "downloaded again.",
            checkNode);
        FZipKept = true;
        return true;
      }
      Log(fileChanged ? "The server's pr.zip changed under the same manifest."
                      : "Remote file is more recent than actual version.",
          checkNode);
      Log("Deleting local file \"" + zipPath + "\"...", checkNode);
      if (!fs::remove(zipPath, ec) || ec)
        throw std::runtime_error("Could not delete \"" + zipPath + "\".");
      Log("Local file to replace deleted. Reading remote file size...", checkNode);
      if (FSourceFileSize == -1 || FSourceFileSize == 0)
        Log(std::string("Could not read file size of ") + kZipName + ".", checkNode);
      else
        Log(std::string(kZipName) + " file size is : " + std::to_string(FSourceFileSize) +
                " bytes.",
            checkNode);
    } else {
      Log("Local file: " + zipPath + " does not exist.", checkNode);
      CreateFolderForServer(folder);
    }

    // Programs left closed for a package kept here that is not the one to install after all
    // start before the download.
    if (FInfo.factsRead) RelaunchClosedPrograms();
    if (isSatellite()) {
      bool retryLater = false;
      if (copyFromCentral(zipPath, checkNode, retryLater)) {
        recordFetch(TFetchOutcome::Fetched, "");
        return true;
      }
      if (retryLater) return false;
    }
    FdownloadLogNode =
        Log(std::string("Downloading \"") + kZipName + "\" to \"" + zipPath + "\"...", checkNode);
    // Fetched under a temporary name: a broken transfer never leaves a package that looks whole.
    const std::string part = zipPath + ".part";
    fs::remove(part);
    const std::string recordError =
        FetchAndKeep(zipPath, TFetchRecordFile(F.record), FOffered, [&](int64_t bound) {
          ftp.Get(kZipName, part, false, false, bound);
          // Satellite stations read the package through the share, as an account of their own.
          fs::permissions(part, fs::perms(kSharedFileMode));
          fs::rename(part, zipPath);
        });
    if (!recordError.empty()) Log(recordError, kNoNode, TLogType::ltError);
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
  const std::string unpackFolder = destFile + kUnpackSuffix;
  std::error_code ec;
  try {
    fs::remove_all(unpackFolder);
    bool whole = UnzipAllFilesOfZipIntoFolder(zipFileName, unpackFolder);
    const std::string entry = unpackFolder + "/pr.fdb";
    if (whole && !fs::exists(entry)) {
      Log("Error unzipping " + zipFileName + ": The package holds no pr.fdb.", kNoNode,
          TLogType::ltError);
      whole = false;
    }
    if (whole) {
      fs::remove(destFile);
      fs::rename(entry, destFile);
    }
    fs::remove_all(unpackFolder);
    return whole;
  } catch (...) {
    // The station's disk or a stop request: no fault of the package.
    fs::remove_all(unpackFolder, ec);
    throw;
  }
}

bool TPOSPRJobThread::PreparePackage(TPRCarriedRows& rows) {
  if (!UnzipPR(F.zip, F.fresh)) {
    if (FZipKept) {
      // The copy kept here, not the server's file, may be what is damaged: the server's file
      // decides.
      std::error_code ec;
      fs::remove(F.zip, ec);
      Log("The pr.zip kept here could not be unpacked. It is fetched again at the next run.",
          kNoNode, TLogType::ltError);
      return false;
    }
    refusePackage("the package could not be unpacked.");
    return false;
  }
  MakeAccessibleToServer(F.fresh);
  TPRDatabaseArgs packageArgs = FArgs;
  packageArgs.databaseFile = F.fresh;
  TPRDatabaseInfo package;
  std::string fault;
  try {
    fault = PRPackageFault(packageArgs, &rows, package);
  } catch (const EIBError& e) {
    // An on-disk structure the station's server does not support is a matter of its Firebird.
    if (!IsUnsupportedOnDiskStructure(e)) throw;
    askFirebirdSetUp(stationFirebird() + kDoesNotOpen + e.what());
    return false;
  }
  if (!fault.empty()) {
    refusePackage(fault);
    return false;
  }
  // The previous package still on the server under a new manifest, or an older one: nothing is
  // closed for it, and the server's package is fetched again once it changes.
  if (FInfo.factsRead && secondsBetween(package.generatedDateTime, FInfo.generatedDateTime) <= 0) {
    Log("The database of the package was generated " +
        FormatIsoDateTime(package.generatedDateTime) + ", not after the one in place (" +
        FormatIsoDateTime(FInfo.generatedDateTime) + "). It is not installed.");
    recordFetch(TFetchOutcome::NotNewer, "");
    UpdateLogNodeStatus(kNoNode, "", "Waiting for a newer package.", -1);
    return false;
  }
  if (secondsBetween(package.generatedDateTime, FRemoteTime) != 0)
    Log("Warning: the database of the package was generated " +
        FormatIsoDateTime(package.generatedDateTime) + ", its manifest says " +
        FormatIsoDateTime(FRemoteTime) + ". It is installed.");
  return true;
}

bool TPOSPRJobThread::ReplaceDatabase() {
  const bool hadDatabase = fs::exists(F.db);
  bool setAside = !hadDatabase;
  if (hadDatabase) {
    try {
      setAside = RenameExistingFDBasBackupAndMakeSureIsNotUsed(F.db, kNoNode);
    } catch (const std::exception&) {
      if (!cancelRequested() && fs::exists(F.db))
        recordFetch(TFetchOutcome::CopyFailed, kNotSetAside);
      throw;
    }
  }
  if (!setAside) {
    // The programs were closed in vain: not again for this package before a long wait, recorded
    // first so that a failure or a cut below keeps it. The old database stays in place; the
    // journal goes once a shutdown that went through is undone.
    if (!cancelRequested() && fs::exists(F.db))
      recordFetch(TFetchOutcome::CopyFailed, kNotSetAside);
    BringOnline(F.db, kNoNode);
    fs::remove(F.journal);
    throw std::runtime_error(
        "Could not complete the replacement of the POSPR database since the destination file "
        "could not be renamed");
  }
  std::error_code ec;
  fs::rename(F.fresh, F.db, ec);
  if (!ec) return true;
  Log("Could not put the new POSPR database in place: " + ec.message(), kNoNode, TLogType::ltError);
  recordFetch(TFetchOutcome::CopyFailed, "the new database could not be put in place.");
  if (hadDatabase) {
    // The journal says so before the old one moves back: a cut stamps no package over it.
    ReplaceFileText(F.journal, std::string(kPutBack) + "\r\n");
    fs::rename(F.backup, F.db);
    BringOnline(F.db, kNoNode);
    Log("Previous POSPR database put back: " + F.db);
  }
  fs::remove(F.journal);
  return false;
}

}  // namespace kestrune
