#include "agent/program_packages.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "agent/ftp_transfer.hpp"
#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "agent/manifest.hpp"
#include "agent/zip_package.hpp"
#include "common/date_time.hpp"
#include "platform/file_version.hpp"
#include "platform/linux_program_windows.hpp"

namespace kestrune {

namespace fs = std::filesystem;

const TProgramRow kProgramRows[5] = {
    {"Quivant", "quivant-manifest.txt", "QUIVANT_VERSION", "quivant.zip", "Quivant",
     "TFrmQVMainForm"},
    {"Sorvane", "sorvane-manifest.txt", "SORVANE_VERSION", "Sorvane.zip", "Sorvane",
     "T_SorvaneMain"},
    {"Brindok", "brindok-manifest.txt", "BRINDOK_VERSION", "POSBrindok.zip", "POSBrindok",
     "T_Brindok"},
    {"Ambrel", "ambrel-manifest.txt", "AMBREL_VERSION", "Ambrel.zip", "Ambrel", "TfrmABMainForm"},
    {"General File", "download-manifest.txt", "DOWNLOAD_VERSION", "download.zip", "", ""},
};

const TProgramRow kPosRow = {"POS",     "pos-manifest.txt", "POS_VERSION",
                             "pos.zip", gPosExeName,        "TfrmPosMainForm"};

namespace {

constexpr const char* kPosDisplayName = "POS";
constexpr int kCloseCountdownSec = 10;
constexpr int kKillAttempts = 20;
constexpr int kRunningNoticeSec = 60;
constexpr double kCloseWaitMinutes = 5;
/// Beside the program: the version of a package that was refused ("<zip>.refused").
constexpr const char* kRefusedSuffix = ".refused";
/// In the staging folder, written once a package is unpacked and checked: its zip and version.
constexpr const char* kUnpackedMarker = ".unpacked";

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// Removes what the staging folder holds; only a folder named as the staging folder is touched.
void clearStagingFolder(const fs::path& staging) {
  if (staging.string().find(kStagingFolderName) == std::string::npos) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(staging, ec)) fs::remove_all(entry.path(), ec);
}

// Copies a file through a temporary name, so a program never starts on a half-copied file.
void copyInPlace(const fs::path& from, const fs::path& to) {
  fs::path partial = to;
  partial += ".copy-part";
  try {
    fs::copy_file(from, partial, fs::copy_options::overwrite_existing);
    fs::permissions(partial, fs::status(from).permissions());
    fs::rename(partial, to);
  } catch (...) {
    std::error_code ec;
    fs::remove(partial, ec);
    throw;
  }
}

// Why the unpacked package cannot be installed; empty when it can.
std::string packageFault(const fs::path& staging, const std::string& exeFile,
                         const std::string& manifestVersion) {
  if (exeFile.empty()) return {};
  if (!fs::is_regular_file(staging / exeFile)) return "it holds no " + exeFile + ".";
  const std::string version = GetFileVersionString(staging / exeFile);
  if (version != manifestVersion)
    return "its " + exeFile + " has the version " + version + ", the manifest " + manifestVersion +
           ".";
  return {};
}

}  // namespace

bool IsOffHours() {
  const double time = TimeOf(Now()).Value;
  return time > 23.0 / 24.0 || time < 6.0 / 24.0;
}

std::string RemainingTimeText(int seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%d min %02d sec", seconds / 60, seconds % 60);
  return text;
}

// The texts of the two closing routines.
struct TJobThread::TCloseTexts {
  std::string displayName, exeFile, windowClass;
  std::string firstLine, offHours, businessHours, message, waitCountdown, forceCountdown,
      notAllowed, killing, cannotKill, closed;
  /// The POS's own routine: its close request is recorded before anything else.
  bool posRoutine;
  /// The agent-status summary once the program is closed; empty writes none.
  std::string closedStatus;
};

std::string TJobThread::fetchManifestValue(TLogNode parentNode, const std::string& manifestFile,
                                           const std::string& key, const std::string& selfHookLine,
                                           TLogNode errorParent, bool logErrorsAsErrors) {
  const std::string programFolder = FForm->params().getExeFolder();
  try {
    DownloadFromFtp(parentNode, this, DistributionServer(), getParamValue("PARAM_POS_FTP_FOLDER"),
                    manifestFile, programFolder, logErrorsAsErrors);
  } catch (const ECannotDeleteException&) {
    RequestAgentRestart(selfHookLine, errorParent);
    return {};
  } catch (const std::exception& e) {
    Log(std::string("Cannot download file: ") + e.what(), errorParent,
        logErrorsAsErrors ? TLogType::ltError : TLogType::ltNormal);
    throw;
  }
  return ReadManifestValue(fs::path(programFolder) / manifestFile, key);
}

std::string TJobThread::GetManifestValue(TLogNode parentNode, const std::string& manifestFile,
                                         bool logErrorsAsErrors, const std::string& key) {
  return fetchManifestValue(parentNode, manifestFile, key,
                            "Probable self-hook. Requesting Agent restart...", parentNode,
                            logErrorsAsErrors);
}

std::string TJobThread::GetPosVersionFromManifest(TLogNode parentNode) {
  return fetchManifestValue(parentNode, kPosRow.manifest, kPosRow.versionKey,
                            "Probable self-hook. Requesting Kestrune restart...", kNoNode, true);
}

void TJobThread::CheckProgramVersion(const TProgramRow& row) {
  const std::string programFolder = FForm->params().getExeFolder();
  const TLogNode node = Log("Checking " + row.displayName + " version...");
  if (!row.exe.empty()) {
    const fs::path exe = fs::path(programFolder) / row.exe;
    if (!fs::exists(exe)) {
      Log(row.displayName + " not installed on this computer. Auto-update of " + row.displayName +
              " is only active if it is installed.",
          node);
      return;
    }
    const std::string offered = GetManifestValue(node, row.manifest, true, row.versionKey);
    DownloadAndInstallProgram(node, row.displayName, row.windowClass, nullptr, row.zip, offered,
                              exe.string(), row.exe);
    return;
  }

  // The file package: its installed version is the one of the manifest it last installed.
  const fs::path manifest = fs::path(programFolder) / row.manifest;
  std::vector<std::string> kept;
  std::string installed;
  if (fs::exists(manifest)) {
    Log("Local manifest " + manifest.string() + " exists. Reading it.", node);
    kept = ReadFileLines(manifest);
    installed = NameValue(kept, row.versionKey);
  } else {
    Log("Local manifest " + manifest.string() +
            " does not exist. Will download the manifest and the " + row.zip +
            " file if both exist on ftp.",
        node);
  }
  std::string offered;
  try {
    offered = GetManifestValue(node, row.manifest, false, row.versionKey);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (what.find("not found") == std::string::npos &&
        what.find("no such file") == std::string::npos && !dynamic_cast<const EQfFtpNotFound*>(&e))
      throw;
    Log("Manifest file was not found. Nothing to download then.", node);
  }
  Log("Manifest VERSION: " + offered, node);
  Log("Actual VERSION: " + installed, node);
  if (offered.empty() || offered == installed) return;
  try {
    DownloadAndInstallProgram(node, row.displayName, "", nullptr, row.zip, offered, "", "");
  } catch (const std::exception&) {
    Log("Could not download " + row.zip + ". Reverting original manifest...", node);
    // The previous manifest comes back whole, so the next run sees the old version and retries.
    const fs::path partial = fs::path(manifest).concat(".part");
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      for (const auto& line : kept) out << line << "\r\n";
    }
    fs::rename(partial, manifest);
    Log("Original manifest reverted.", node);
    throw;
  }
}

void TJobThread::DownloadAndInstallProgram(TLogNode parentNode, const std::string& displayName,
                                           const std::string& windowClass,
                                           std::string* actualVersion, const std::string& zipFile,
                                           const std::string& manifestVersion,
                                           const std::string& exeFullPath,
                                           const std::string& exeFile) {
  const bool hasExe = !exeFile.empty();
  const std::string programFolder = FForm->params().getExeFolder();
  if (hasExe && fs::exists(exeFullPath)) {
    const std::string installed = GetFileVersionString(exeFullPath);
    if (actualVersion) *actualVersion = installed;
    Log("Manifest VERSION: " + manifestVersion, parentNode);
    Log("Actual VERSION: " + installed, parentNode);
    if (installed == manifestVersion) {
      Log(exeFile + " program is up to date!", parentNode);
      return;
    }
    Log(exeFile + " found but is outdated - must be updated.", parentNode);
  } else if (hasExe) {
    Log(exeFile + " not found. Must be installed.", parentNode);
  }
  // Without the offered version nothing can tell what the package holds.
  if (manifestVersion.empty())
    throw std::runtime_error("The manifest gives no version of " + displayName +
                             ". Nothing is installed.");

  // A package that could not be used waits for a manifest that offers another version.
  const fs::path refused = fs::path(programFolder) / (zipFile + kRefusedSuffix);
  if (fs::exists(refused)) {
    if (ReadFileLines(refused) == std::vector<std::string>{manifestVersion}) {
      Log("The package " + zipFile + " of version " + manifestVersion +
              " was refused before. Waiting for a new manifest.",
          parentNode);
      return;
    }
    fs::remove(refused);
  }

  // The package is fetched, unpacked and checked before anybody is bothered: a package that fails
  // leaves the program running and the staging folder empty.
  const fs::path staging = fs::path(programFolder) / kStagingFolderName;
  fs::create_directories(staging);
  const std::string unpacked = zipFile + "\n" + manifestVersion + "\n";
  const bool staged = hasExe &&
                      ReadFileLines(staging / kUnpackedMarker) ==
                          std::vector<std::string>{zipFile, manifestVersion} &&
                      packageFault(staging, exeFile, manifestVersion).empty();
  if (!staged) {
    try {
      Log("Removing previous files from LastDownload Folder (" + staging.string() + "/)...",
          parentNode);
      for (const auto& entry : fs::directory_iterator(staging)) {
        if (entry.is_directory()) continue;
        const TLogNode line =
            Log("Deleting previous file: " + entry.path().filename().string() + "...", parentNode);
        std::error_code ec;
        fs::remove(entry.path(), ec);
        UpdateLogNodeStatus(line, "", ec ? "Failed" : "Success", -1);
        if (ec) Log("Error during delete (discarded, but notified): " + ec.message(), line);
      }
      const TLogNode download =
          Log("Downloading new version of " + inQuotes(zipFile) + "...", parentNode);
      try {
        DownloadFromFtp(download, this, DistributionServer(), getParamValue("PARAM_POS_FTP_FOLDER"),
                        zipFile, staging.string());
      } catch (const ECannotDeleteException&) {
        RequestAgentRestart("Probable self-hook. Requesting Process Agent restart...", kNoNode);
        throw;
      } catch (const std::exception& e) {
        Log(std::string("Cannot download file: ") + e.what(), parentNode, TLogType::ltError);
        throw;
      }
      if (!UnzipAllFilesOfZipIntoFolder((staging / zipFile).string(), staging.string()))
        throw std::runtime_error("Could not unpack " + zipFile + ". Nothing is installed.");
      if (const std::string fault = packageFault(staging, exeFile, manifestVersion);
          !fault.empty()) {
        ReplaceFileText(refused, manifestVersion + "\n");
        throw std::runtime_error("The package " + zipFile + " cannot be installed: " + fault +
                                 " It is not downloaded again until the manifest changes.");
      }
      // Written last: a staged package without it was cut off and is fetched again.
      ReplaceFileText(staging / kUnpackedMarker, unpacked);
    } catch (...) {
      clearStagingFolder(staging);
      throw;
    }
  }

  bool wasRunning = false;
  if (hasExe) {
    Log("Checking if " + displayName + " is running...", parentNode);
    if (IsProgramRunning(exeFile)) {
      wasRunning = true;
      if (displayName == kPosDisplayName)
        PostAgentStatusInPW(kPosCloseStatusId, Now(), "ERR",
                            "POS close requested by agent for an update.", "");
      Log(displayName + " is running. Showing message to user for 1 min", parentNode);
      ShowAutoCloseMessage(
          kRunningNoticeSec,
          "The Agent requests the " + displayName +
              " to be closed as soon as possible. \r\nYou can conclude your "
              "current transaction and then close the program. \r\nThe program "
              "will be restarted automatically after completion of the operation.");
    } else {
      Log(displayName + " is not running. OK.", parentNode);
    }
  }
  try {
    if (hasExe && IsProgramRunning(exeFile)) {
      MakeSureProgramIsClosed(kNoNode, kCloseWaitMinutes, displayName, exeFile, windowClass);
      if (IsProgramRunning(exeFile))
        throw std::runtime_error("Could not replace the " + displayName +
                                 " program because it is still running.");
    }
    if (displayName == kPosDisplayName)
      PostAgentStatusInPW(kPosCloseStatusId, Now(), "", "POS has been closed.", "");
    installStagedFiles(parentNode, staging, exeFile);
  } catch (...) {
    // A program closed by this run is never left closed.
    if (wasRunning && !IsProgramRunning(exeFile)) RelaunchProgram(parentNode, exeFile);
    throw;
  }

  if (hasExe) {
    const std::string version = GetFileVersionString(exeFullPath);
    if (actualVersion) *actualVersion = version;
    if (wasRunning) {
      RelaunchProgram(parentNode, exeFile);
      if (displayName == kPosDisplayName)
        PostAgentStatusInPW(kPosCloseStatusId, Now(), "", "POS has been restarted.", "");
    }
    Log("Process version: " + version, parentNode);
    if (version != manifestVersion)
      throw std::runtime_error("After the installation " + exeFile + " has the version " + version +
                               ", not " + manifestVersion + ".");
  }
}

void TJobThread::installStagedFiles(TLogNode parentNode, const fs::path& staging,
                                    const std::string& exeFile) {
  const fs::path programFolder = FForm->params().getExeFolder();
  // The executable and then its version file go last: the installed version changes only once
  // every other file is in place, so an installation cut off at any point is done again.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(staging))
    if (!entry.is_directory() && entry.path().filename() != kUnpackedMarker)
      files.push_back(entry.path());
  const auto rank = [&](const fs::path& f) {
    const std::string name = f.filename().string();
    return exeFile.empty() ? 0 : name == exeFile ? 1 : name == exeFile + ".version" ? 2 : 0;
  };
  std::stable_sort(files.begin(), files.end(),
                   [&](const fs::path& a, const fs::path& b) { return rank(a) < rank(b); });

  // Each replaced file keeps a second name until the whole package is in place.
  struct TReplaced {
    fs::path target, kept;
    bool existed;
  };
  std::vector<TReplaced> done;
  const auto keptName = [](const fs::path& target) { return fs::path(target).concat(".replaced"); };
  try {
    for (const fs::path& file : files) {
      if (cancelRequested())
        throw std::runtime_error("The installation was stopped before it was complete.");
      const std::string name = file.filename().string();
      const fs::path target = programFolder / name;
      const TLogNode line =
          Log("Copying " + staging.string() + "/" + name + " --> " + target.string() + "...",
              parentNode);
      TReplaced replaced{target, keptName(target), fs::exists(target)};
      try {
        if (replaced.existed) {
          fs::remove(replaced.kept);
          std::error_code ec;
          fs::create_hard_link(target, replaced.kept, ec);
          if (ec) fs::copy_file(target, replaced.kept);
        }
        copyInPlace(file, target);
      } catch (const fs::filesystem_error& e) {
        UpdateLogNodeStatus(line, "", "Failed", -1);
        Log("Error during copy (code: " + std::to_string(e.code().value()) +
                "): " + e.code().message(),
            line, TLogType::ltError);
        throw std::runtime_error("Could not copy " + name + ".");
      }
      done.push_back(std::move(replaced));
      UpdateLogNodeStatus(line, "", "Success", -1);
    }
  } catch (const std::exception& e) {
    const TLogNode node = Log("Putting back the files replaced so far...", parentNode);
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      std::error_code ec;
      if (it->existed)
        fs::rename(it->kept, it->target, ec);
      else
        fs::remove(it->target, ec);
      if (ec)
        Log("Could not put back " + it->target.string() + ": " + ec.message(), node,
            TLogType::ltError);
    }
    throw std::runtime_error(std::string(e.what()) + " The previous files were put back.");
  }
  for (const auto& r : done) {
    std::error_code ec;
    fs::remove(r.kept, ec);
  }
}

bool TJobThread::UnzipAllFilesOfZipIntoFolder(const std::string& zipFullFileName,
                                              const std::string& folder) {
  const TLogNode node = Log("Decompressing " + inQuotes(zipFullFileName) + "...");
  try {
    ExtractZipPackage(zipFullFileName, folder, [&](const std::string& entryName) {
      if (cancelRequested())
        throw EZipPackageError("Unpacking stopped: the job was asked to stop.");
      Log("Extracting " + entryName + "...", node);
    });
    Log("Decompression completed.", node);
    return true;
  } catch (const std::exception& e) {
    Log("Error unzipping " + zipFullFileName + ": " + e.what(), node, TLogType::ltError);
    return false;
  }
}

bool TJobThread::IsProgramRunning(const std::string& exeFile) const {
  return FForm->processControl().IsProgramRunning(programPath(exeFile));
}

fs::path TJobThread::programPath(const std::string& exeFile) const {
  return fs::path(FForm->params().getExeFolder()) / exeFile;
}

bool TJobThread::IsPOSRunning() const { return IsProgramRunning(gPosExeName); }

void TJobThread::MakeSureProgramIsClosed(TLogNode parentNode, double waitMinutes,
                                         const std::string& displayName, const std::string& exeFile,
                                         const std::string& windowClass) {
  const std::string monitoring = "Monitoring " + exeFile + " presence until timeout. ";
  closeProgram(
      parentNode, waitMinutes,
      {displayName, exeFile, windowClass, "Making sure " + displayName + " is closed",
       "Off Hours -> Closing the " + exeFile + ".",
       "Business Hours -> Showing a message on the station to ask to close the " + displayName +
           " program as soon as possible.",
       "The Agent requests that the " + displayName +
           " to be closed as soon as possible. \r\nYou can conclude your current transaction and "
           "then close the program. \r\n",
       monitoring + "Closing Process in ", monitoring + "Forcing Process to close in ",
       "Automatic closing of the " + exeFile +
           " is not allowed for this process at this time of day.",
       "Killing the " + exeFile + " process...",
       "Could not kill the " + exeFile + " during an update occuring in business hours.",
       "Process closed. (" + exeFile + " not running)", false,
       displayName == kPosDisplayName ? "POS has been closed as requested." : ""});
}

void TJobThread::MakeSurePOSIsClosed(TLogNode parentNode, double waitMinutes) {
  const std::string exe = gPosExeName;
  const std::string monitoring = "Monitoring " + exe + " presence until timeout. ";
  closeProgram(parentNode, waitMinutes,
               {kPosDisplayName, exe, kPosRow.windowClass, "Making sure POS is closed",
                "Off Hours -> Closing the POS.",
                "Business Hours -> Showing a message on the station to ask to close the POS "
                "program as soon as possible.",
                "The Kestrune requests that the POS to be closed as soon as possible. \r\nYou can "
                "conclude your current transaction and then close the program. \r\n",
                monitoring + "Closing POS in ", monitoring + "Forcing POS to close in ",
                "Automatic closing of the POS is not allowed for this process at this time of day.",
                "Killing the POS process...",
                "Could not kill the POS during an update occuring in business hours.",
                "POS closed. (" + exe + " not running)", true, "POS has been closed."});
}

void TJobThread::closeProgram(TLogNode parentNode, double waitMinutes, const TCloseTexts& t) {
  if (t.posRoutine && IsProgramRunning(t.exeFile))
    PostAgentStatusInPW(kPosCloseStatusId, Now(), "ERR",
                        "POS close requested by agent for an update.", "");
  const TLogNode node = Log(t.firstLine, parentNode);
  if (IsProgramRunning(t.exeFile)) {
    const bool offHours = IsOffHours();
    const auto deadline =
        SteadyNow() + std::chrono::milliseconds(std::llround(waitMinutes * 60 * 1000));
    if (offHours) {
      Log(t.offHours, node);
      TLinuxProgramWindows(FForm->processControl())
          .CloseWindowByTitleClassExe(programPath(t.exeFile).string(), t.windowClass, "");
    } else {
      Log(t.businessHours, node);
      ShowAutoCloseMessage(static_cast<int>(std::lround(waitMinutes * 60)), t.message);
      const TLogNode line = Log("Monitoring " + t.exeFile + " presence until timeout...", node);
      while (IsProgramRunning(t.exeFile) && SteadyNow() < deadline && !cancelRequested()) {
        const int left = static_cast<int>(
            std::lround(std::chrono::duration<double>(deadline - SteadyNow()).count()));
        UpdateLogNodeStatus(line, t.waitCountdown + RemainingTimeText(left), "Waiting...", -1);
        SleepFor(std::chrono::seconds(1));
      }
      UpdateLogNodeStatus(line, "", " ", -1);
      if (IsProgramRunning(t.exeFile)) Log(t.notAllowed, node, TLogType::ltError);
    }
    const TLogNode line = Log("Monitoring " + t.exeFile + " presence until timeout...", node);
    for (int n = kCloseCountdownSec; n > 0 && IsProgramRunning(t.exeFile) && !cancelRequested();
         --n) {
      UpdateLogNodeStatus(line, t.forceCountdown + std::to_string(n) + " sec.", "Waiting...", -1);
      SleepFor(std::chrono::seconds(1));
    }
    UpdateLogNodeStatus(line, "", " ", -1);
    if (IsProgramRunning(t.exeFile)) {
      Log("Waiting timeout expired.", node);
      if (offHours) {
        Log(t.killing, node);
        FForm->processControl().KillProgram(programPath(t.exeFile), kKillAttempts);
      } else {
        Log(t.cannotKill, node);
      }
    }
  }
  if (IsProgramRunning(t.exeFile)) {
    const std::string text = "Could not close the " + t.displayName + ".";
    Log(text, node, TLogType::ltError);
    throw std::runtime_error(text);
  }
  Log(t.closed, node);
  if (!t.closedStatus.empty())
    PostAgentStatusInPW(kPosCloseStatusId, Now(), "1", t.closedStatus, "");
}

void TJobThread::RelaunchProgram(TLogNode parentNode, const std::string& exeFile) {
  const TLogNode line = Log("Relaunching " + exeFile, parentNode);
  if (IsProgramRunning(exeFile)) return;
  const TLaunchResult result = FForm->processControl().LaunchProgram(programPath(exeFile));
  if (!result.Started()) {
    Log("Could not relaunch " + exeFile + " - Error code:" + std::to_string(result.Code),
        parentNode, TLogType::ltError);
    UpdateLogNodeStatus(line, "", "FAILED", -1);
  } else {
    Log(exeFile + " relaunched successfully.", parentNode);
    UpdateLogNodeStatus(line, "", "Success", -1);
  }
}

void TJobThread::RelaunchPOS(TLogNode parentNode) {
  const TLogNode line = Log("Relaunching POS", parentNode);
  if (IsPOSRunning()) return;
  const TLaunchResult result = FForm->processControl().LaunchProgram(programPath(gPosExeName));
  if (!result.Started()) {
    Log("Could not relaunch the POS. Error code:" + std::to_string(result.Code), parentNode,
        TLogType::ltError);
    UpdateLogNodeStatus(line, "", "FAILED", -1);
  } else {
    Log("POS Relaunched successfully.", parentNode);
    UpdateLogNodeStatus(line, "", "Success", -1);
  }
}

}  // namespace kestrune
