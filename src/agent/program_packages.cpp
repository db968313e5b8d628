#include "agent/program_packages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/disk_space.hpp"
#include "agent/fetched_package.hpp"
#include "agent/ftp_transfer.hpp"
#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "agent/manifest.hpp"
#include "agent/relaunch_marker.hpp"
#include "agent/zip_package.hpp"
#include "common/date_time.hpp"
#include "common/system_utils.hpp"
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
/// Beside the program: what became of the last package of a zip fetched ("<zip>.fetched").
constexpr const char* kFetchRecordSuffix = ".fetched";
/// In the staging folder, written once a package is unpacked, checked and on the disk: its zip,
/// version, and the server's size and time of the file.
constexpr const char* kUnpackedMarker = ".unpacked";
/// In the staging folder: the server's manifest of the file package, while it is read.
constexpr const char* kServerManifestFolder = "server-manifest";
/// Beside the agent: the programs an installation closed, until they run again.
constexpr const char* kRelaunchMarkerName = "install-relaunch.pending";
/// Beside the agent while staged files are copied over the program folder: the first line says
/// "copying" or "whole", then one line per file, "replaced <name>" (its original kept as
/// "<name>.replaced") or "added <name>". A copy cut short is undone from it by the next run.
constexpr const char* kCopyJournalName = "install-copy.pending";
constexpr const char* kCopyWhole = "whole";
/// Beside the agent: the files whose failed replace asked for a restart, one a line, until each is
/// replaced.
constexpr const char* kHookMarkerName = "self-hook-restart.pending";
/// After a failed copy the same package closes nothing again for this long, unless the server's
/// file changes.
constexpr int64_t kCopyRetrySec = 6 * 3600;
/// After the disk could not take a package, the same server file is fetched again only after a
/// wait that doubles from the first to the last.
constexpr int64_t kNoRoomFirstWaitSec = 5 * 60;
constexpr int64_t kNoRoomLastWaitSec = 24 * 3600;
/// How a refusal names a file of the package that is a folder of the program's folder.
constexpr const char* kFolderFilePrefix = "it holds a file ";
constexpr const char* kFolderFileSuffix = ", the name of a folder in the program's folder.";

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// Removes what a package's staging folder holds but `keep`; only a folder within the staging
// folder is touched.
void clearStagingFolder(const fs::path& staging, const fs::path& keep = {}) {
  if (staging.string().find(kStagingFolderName) == std::string::npos) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(staging, ec))
    if (entry.path() != keep) fs::remove_all(entry.path(), ec);
}

// A package's own folder in the staging folder, so that two pending packages never clear each
// other: its zip's name without the extension.
fs::path packageStaging(const fs::path& programFolder, const std::string& zipFile) {
  return programFolder / kStagingFolderName / fs::path(zipFile).stem();
}

// A package's staging folder once nothing of it is to be installed (it is in place, or its
// program is not on this computer): a zip kept after a failure of the station, or what a cut left
// after the install, goes, so that no run leaves it for good. Its record stays as it is.
void removePackageStaging(TJobThread& thread, const fs::path& programFolder,
                          const std::string& zipFile, TLogNode node) {
  const fs::path staging = packageStaging(programFolder, zipFile);
  std::error_code ec;
  if (fs::remove_all(staging, ec) > 0 && !ec) thread.Log("Removed " + staging.string() + ".", node);
  if (ec)
    thread.Log("Could not remove " + staging.string() + ": " + ec.message(), node,
               TLogType::ltError);
}

// True for what the staging folder holds of its own: a package's folder, the file package's
// server manifest.
bool stagingOwn(const std::string& name) {
  if (name == kServerManifestFolder) return true;
  const auto named = [&](const TProgramRow& row) { return fs::path(row.zip).stem() == name; };
  return named(kPosRow) || std::any_of(std::begin(kProgramRows), std::end(kProgramRows), named);
}

fs::path withSuffix(const fs::path& path, const char* suffix) {
  return fs::path(path).concat(suffix);
}

[[noreturn]] void failCopy(const fs::path& from, const fs::path& to) {
  throw fs::filesystem_error("copy", from, to, std::error_code(errno, std::generic_category()));
}

// Copies `from` into a new file `to` (none may stand at its name), a piece of 1 MiB at a time,
// calling `alive` after each: a large file shows life all along.
void copyFileInPieces(const fs::path& from, const fs::path& to,
                      const std::function<void()>& alive) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) failCopy(from, to);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    errno = error;
    failCopy(from, to);
  }
  struct TClose {
    int fd;
    ~TClose() { ::close(fd); }
  } closeIn{in}, closeOut{out};
  std::vector<char> piece(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failCopy(from, to);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::write(out, piece.data() + done, static_cast<std::size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failCopy(from, to);
      done += n;
    }
    alive();
  }
}

// Copies a file through a temporary name synced to the disk, so a program never starts on a
// half-copied file. A temporary name left by a cut run is removed first: it may be a second link
// of the original, which must never be written through.
void copyInPlace(const fs::path& from, const fs::path& to, const std::function<void()>& alive) {
  const fs::path partial = withSuffix(to, ".copy-part");
  try {
    fs::remove(partial);
    copyFileInPieces(from, partial, alive);
    fs::permissions(partial, fs::status(from).permissions());
    SyncToDisk(partial);
    fs::rename(partial, to);
  } catch (...) {
    std::error_code ec;
    fs::remove(partial, ec);
    throw;
  }
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The files the copy takes: the unpacked package's (its folders are not copied), then the zip
// itself, which is kept beside the program too.
std::vector<fs::path> stagedFiles(const fs::path& staging, const std::string& zipFile) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(staging / kUnpackFolderName, ec))
    if (!entry.is_directory()) files.push_back(entry.path());
  if (fs::is_regular_file(staging / zipFile)) files.push_back(staging / zipFile);
  return files;
}

// Why the unpacked package cannot be installed; empty when it can. A file named as one the jobs
// keep beside the program (markers, records, kept originals, the zip) would be copied over it; one
// named as a folder of the program's could only fail its copy, once the program is closed.
std::string packageFault(const fs::path& staging, const fs::path& programFolder,
                         const std::string& zipFile, const std::string& exeFile,
                         const std::string& manifestVersion) {
  const fs::path unpacked = staging / kUnpackFolderName;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(unpacked, ec)) {
    if (entry.is_directory()) continue;  // not copied
    const std::string name = entry.path().filename().string();
    if (endsWith(name, ".pending") || endsWith(name, kFetchRecordSuffix) ||
        endsWith(name, ".replaced") || endsWith(name, ".copy-part") || name == zipFile)
      return "it holds " + name + ", a name the installation keeps for its own files.";
    if (fs::is_directory(programFolder / name, ec))
      return kFolderFilePrefix + name + kFolderFileSuffix;
  }
  if (exeFile.empty()) return {};
  if (!fs::is_regular_file(unpacked / exeFile)) return "it holds no " + exeFile + ".";
  const std::string version = GetFileVersionString(unpacked / exeFile);
  if (version != manifestVersion)
    return "its " + exeFile + " has the version " + version + ", the manifest " + manifestVersion +
           ".";
  return {};
}

// The file a refusal names as a folder of the program's folder; empty for any other refusal.
std::string folderOfRefusal(const std::string& fault) {
  const std::string_view prefix = kFolderFilePrefix, suffix = kFolderFileSuffix;
  if (fault.size() <= prefix.size() + suffix.size() || !fault.starts_with(prefix) ||
      !fault.ends_with(suffix))
    return {};
  return fault.substr(prefix.size(), fault.size() - prefix.size() - suffix.size());
}

// True for a failure that is the disk's shortage of free space or inodes, not one that passes.
bool isNoRoom(const std::exception& e) {
  if (const auto* target = dynamic_cast<const EZipTargetError*>(&e)) return target->noRoom;
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  return system && (system->code() == std::errc::no_space_on_device ||
                    system->code() == std::error_code(EDQUOT, std::generic_category()) ||
                    system->code() == std::error_code(EDQUOT, std::system_category()));
}

int64_t nowSeconds() { return std::chrono::system_clock::to_time_t(ClockNow()); }

std::string localTimeText(int64_t seconds) {
  return FormatIsoDateTime(FromTimePointLocal(
      std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds))));
}

// The lines of the staging folder's marker for a package. The last names the folder it was
// unpacked into: the marker of an earlier version, which unpacked beside the zip, is not taken.
std::vector<std::string> unpackedLines(const std::string& zipFile, const TFetchedPackage& p) {
  return {zipFile, p.manifest, std::to_string(p.file.size), std::to_string(p.file.modified),
          kUnpackFolderName};
}

// True when the staging folder's marker names the package of `lines`. Anything else at its name
// that cannot be read (a folder an earlier version unpacked there) names none: the package is
// fetched again, which clears it.
bool marksUnpacked(const fs::path& marker, const std::vector<std::string>& lines) {
  try {
    return ReadFileLines(marker) == lines;
  } catch (const EFileNotReadable&) {
    return false;
  }
}

// True when `original` can take a second name, as the copy keeps it; tried on the temporary
// name of its copy, which nothing else holds between two copies.
bool takesSecondName(const fs::path& original) {
  const fs::path probe = withSuffix(original, ".copy-part");
  std::error_code ec;
  fs::remove(probe, ec);
  fs::create_hard_link(original, probe, ec);
  const bool linked = !ec;
  fs::remove(probe, ec);
  return linked;
}

}  // namespace

std::string CopySpaceFault(const struct statvfs& disk, const std::vector<fs::path>& files,
                           const fs::path& programFolder) {
  std::vector<std::uint64_t> sizes;
  std::uintmax_t needed = 0;
  for (const fs::path& file : files) {
    if (!fs::is_regular_file(file)) continue;
    sizes.push_back(fs::file_size(file));
    const fs::path original = programFolder / file.filename();
    if (fs::is_regular_file(original) && !takesSecondName(original))
      sizes.push_back(fs::file_size(original));
  }
  for (const std::uint64_t size : sizes) needed += size;
  const std::string shortage = FilesSpaceShortage(disk, programFolder, sizes, 0);
  if (shortage.empty()) return {};
  return "Copying the package needs " + std::to_string(needed) + " bytes: " + shortage +
         " Nothing is closed.";
}

namespace {

// The copy journal: each staged file, and whether the copy replaces a file of the program folder.
struct TCopyJournal {
  struct TFile {
    std::string name;
    bool replaces;
  };
  std::vector<TFile> files;
  bool whole = false;

  static fs::path path(const fs::path& programFolder) { return programFolder / kCopyJournalName; }
  void write(const fs::path& programFolder) const {
    std::string text = whole ? kCopyWhole : "copying";
    text += "\n";
    for (const TFile& f : files) text += (f.replaces ? "replaced " : "added ") + f.name + "\n";
    ReplaceFileText(path(programFolder), text);
  }
  // The journal a cut copy left; only plain names of the program folder are taken.
  static std::optional<TCopyJournal> read(const fs::path& programFolder) {
    if (!fs::exists(path(programFolder))) return std::nullopt;
    const std::vector<std::string> lines = ReadFileLines(path(programFolder));
    TCopyJournal journal;
    journal.whole = !lines.empty() && lines[0] == kCopyWhole;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::size_t space = lines[i].find(' ');
      const std::string name = space == std::string::npos ? "" : lines[i].substr(space + 1);
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        continue;
      journal.files.push_back({name, lines[i].compare(0, space, "replaced") == 0});
    }
    return journal;
  }
};

// Puts back the original of `target` kept as "<target>.replaced". A kept name that is a second
// link of the target itself (the copy was cut before replacing it) is only removed.
void restoreKept(const fs::path& target) {
  const fs::path kept = withSuffix(target, ".replaced");
  if (!fs::exists(fs::symlink_status(kept))) return;
  fs::rename(kept, target);
  fs::remove(kept);
}

// Undoes a copy the journal describes: each original back, each added file removed, the journal
// removed once all of it went back (else the next run tries again).
void undoCopy(TJobThread& thread, const fs::path& programFolder, const TCopyJournal& journal,
              TLogNode node) {
  bool whole = true;
  for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
    const fs::path target = programFolder / it->name;
    try {
      fs::remove(withSuffix(target, ".copy-part"));
      fs::remove(withSuffix(target, ".replaced.copy-part"));
      if (it->replaces)
        restoreKept(target);
      else
        fs::remove(target);
    } catch (const fs::filesystem_error& e) {
      whole = false;
      thread.Log("Could not put back " + target.string() + ": " + e.code().message(), node,
                 TLogType::ltError);
    }
  }
  if (!whole) throw std::runtime_error("Some of the replaced files could not be put back.");
  SyncToDisk(programFolder);
  fs::remove(TCopyJournal::path(programFolder));
}

// Completes what a copy cut by a kill left: a whole one loses the originals kept beside its
// files, any other is undone.
void completeCutCopy(TJobThread& thread, const fs::path& programFolder, TLogNode parentNode) {
  const auto journal = TCopyJournal::read(programFolder);
  if (!journal) return;
  if (!journal->whole) {
    undoCopy(thread, programFolder, *journal,
             thread.Log("A copy of a package was cut before its end. Putting back the files it "
                        "replaced...",
                        parentNode));
    return;
  }
  bool removed = true;
  for (const auto& f : journal->files) {
    std::error_code ec;
    if (f.replaces) fs::remove(withSuffix(programFolder / f.name, ".replaced"), ec);
    removed = removed && !ec;
  }
  std::error_code ec;
  if (removed) fs::remove(TCopyJournal::path(programFolder), ec);
}

fs::path hookMarker(const TJobThread& thread) {
  return fs::path(thread.Form().params().getExeFolder()) / kHookMarkerName;
}

// The files the marker names; none when it cannot be read.
std::vector<std::string> hookedFiles(const fs::path& marker) {
  try {
    return ReadFileLines(marker, kMaxManifestBytes);
  } catch (const EFileNotReadable&) {
    return {};
  }
}

void writeHookedFiles(const fs::path& marker, const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& file : files) text += file + "\n";
  ReplaceFileText(marker, text);
}

}  // namespace

bool RequestRestartForHook(TJobThread& thread, const fs::path& file, const std::string& reason,
                           TLogNode parentNode) {
  const fs::path marker = hookMarker(thread);
  std::vector<std::string> files = hookedFiles(marker);
  if (std::find(files.begin(), files.end(), file.string()) != files.end()) {
    thread.Log(file.string() +
                   " still cannot be replaced after the restart asked for it. No "
                   "restart is asked again before it has been replaced.",
               parentNode, TLogType::ltError);
    return false;
  }
  files.push_back(file.string());
  try {
    writeHookedFiles(marker, files);
  } catch (const std::exception& e) {
    // A restart the next start could not tell from the first would be asked for after every one.
    thread.Log(std::string(e.what()) + " No restart is asked for " + file.string() + ".",
               parentNode, TLogType::ltError);
    return false;
  }
  thread.RequestAgentRestart(reason, parentNode);
  return true;
}

void HookReplaced(TJobThread& thread, const fs::path& file) {
  const fs::path marker = hookMarker(thread);
  std::error_code ec;
  if (!fs::exists(marker, ec)) return;
  std::vector<std::string> files = hookedFiles(marker);
  const auto named = std::find(files.begin(), files.end(), file.string());
  if (named == files.end()) return;
  files.erase(named);
  try {
    if (files.empty())
      fs::remove(marker);
    else
      writeHookedFiles(marker, files);
  } catch (const std::exception& e) {
    thread.Log(e.what(), kNoNode, TLogType::ltError);
  }
}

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

bool TJobThread::fetchManifest(TLogNode parentNode, const std::string& manifestFile,
                               const fs::path& destFolder, const std::string& selfHookLine,
                               TLogNode errorParent, bool logErrorsAsErrors) {
  try {
    DownloadFromFtp(parentNode, this, DistributionServer(), getParamValue("PARAM_POS_FTP_FOLDER"),
                    manifestFile, destFolder.string(), logErrorsAsErrors, kMaxManifestBytes);
  } catch (const ECannotDeleteException&) {
    RequestRestartForHook(*this, destFolder / manifestFile, selfHookLine, errorParent);
    return false;
  } catch (const std::exception& e) {
    Log(std::string("Cannot download file: ") + e.what(), errorParent,
        logErrorsAsErrors ? TLogType::ltError : TLogType::ltNormal);
    throw;
  }
  HookReplaced(*this, destFolder / manifestFile);
  return true;
}

std::string TJobThread::GetManifestValue(TLogNode parentNode, const std::string& manifestFile,
                                         bool logErrorsAsErrors, const std::string& key) {
  const fs::path programFolder = FForm->params().getExeFolder();
  if (!fetchManifest(parentNode, manifestFile, programFolder,
                     "Probable self-hook. Requesting Agent restart...", parentNode,
                     logErrorsAsErrors))
    return {};
  return ReadManifestValue(programFolder / manifestFile, key);
}

std::string TJobThread::GetPosVersionFromManifest(TLogNode parentNode) {
  const fs::path programFolder = FForm->params().getExeFolder();
  if (!fetchManifest(parentNode, kPosRow.manifest, programFolder,
                     "Probable self-hook. Requesting Kestrune restart...", kNoNode, true))
    return {};
  return ReadManifestValue(programFolder / kPosRow.manifest, kPosRow.versionKey);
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
      removePackageStaging(*this, programFolder, row.zip, node);
      return;
    }
    const std::string offered = GetManifestValue(node, row.manifest, true, row.versionKey);
    DownloadAndInstallProgram(node, row.displayName, row.windowClass, nullptr, row.zip, offered,
                              exe.string(), row.exe);
    return;
  }

  // The file package: the manifest beside the program is the one it last installed whole. The
  // server's comes down into the staging folder and takes its place only once its package is.
  const fs::path manifest = fs::path(programFolder) / row.manifest;
  std::string installed;
  if (fs::exists(manifest)) {
    Log("Local manifest " + manifest.string() + " exists. Reading it.", node);
    installed = ReadManifestValue(manifest, row.versionKey);
  } else {
    Log("Local manifest " + manifest.string() +
            " does not exist. Will download the manifest and the " + row.zip +
            " file if both exist on ftp.",
        node);
  }
  // In a folder of its own: a copy that a kill or an error leaves behind is never taken for a
  // file of a package staged beside it, which would be copied over the record of what is installed.
  const fs::path serverCopy = fs::path(programFolder) / kStagingFolderName / kServerManifestFolder;
  const fs::path fetched = serverCopy / row.manifest;
  // A file at its name (one an earlier version unpacked there) would hold every download off.
  std::error_code ec;
  fs::remove_all(serverCopy, ec);
  std::string offered, offeredText;
  try {
    if (fetchManifest(node, row.manifest, serverCopy,
                      "Probable self-hook. Requesting Agent restart...", node, false)) {
      offeredText = ReadManifestText(fetched);
      offered = ReadManifestValue(fetched, row.versionKey);
    }
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (what.find("not found") == std::string::npos &&
        what.find("no such file") == std::string::npos && !dynamic_cast<const EQfFtpNotFound*>(&e))
      throw;
    Log("Manifest file was not found. Nothing to download then.", node);
  }
  fs::remove_all(serverCopy, ec);
  Log("Manifest VERSION: " + offered, node);
  Log("Actual VERSION: " + installed, node);
  if (offered.empty()) return;
  if (offered == installed) {
    // What was installed under this version is known by its record: another file on the server
    // (the manifest published before its package, or the package replaced) is installed again.
    const auto last =
        TFetchRecordFile(fs::path(programFolder) / (row.zip + kFetchRecordSuffix)).Read();
    const auto upToDate = [&] { removePackageStaging(*this, programFolder, row.zip, node); };
    if (!last) return upToDate();
    TRemoteFileInfo file;
    try {
      file = StatOnFtp(node, this, DistributionServer(), getParamValue("PARAM_POS_FTP_FOLDER"),
                       row.zip, false);
    } catch (const EQfFtpNotFound&) {
      Log("The server has no " + row.zip + ". Nothing to download then.", node);
      return upToDate();
    }
    // The same file, not installed (refused, or its copy failed): the install says why it waits.
    if (last->package == TFetchedPackage{offered, file}) {
      if (last->outcome == TFetchOutcome::Installed) return upToDate();
    } else {
      Log("The server's " + row.zip +
              " is not the file installed under this version. It is installed again.",
          node);
    }
  }
  try {
    if (DownloadAndInstallProgram(node, row.displayName, "", nullptr, row.zip, offered, "", "")) {
      Log("Writing the local manifest " + manifest.string() + "...", node);
      ReplaceFileText(manifest, offeredText);
    }
  } catch (const std::exception&) {
    // The manifest beside the program was never replaced: the next run sees the old version.
    Log("Could not download " + row.zip + ". Reverting original manifest...", node);
    Log("Original manifest reverted.", node);
    throw;
  }
}

bool TJobThread::DownloadAndInstallProgram(TLogNode parentNode, const std::string& displayName,
                                           const std::string& windowClass,
                                           std::string* actualVersion, const std::string& zipFile,
                                           const std::string& manifestVersion,
                                           const std::string& exeFullPath,
                                           const std::string& exeFile) {
  const bool hasExe = !exeFile.empty();
  const fs::path programFolder = FForm->params().getExeFolder();
  if (hasExe && fs::exists(exeFullPath)) {
    const std::string installed = GetFileVersionString(exeFullPath);
    if (actualVersion) *actualVersion = installed;
    Log("Manifest VERSION: " + manifestVersion, parentNode);
    Log("Actual VERSION: " + installed, parentNode);
    if (installed == manifestVersion) {
      Log(exeFile + " program is up to date!", parentNode);
      removePackageStaging(*this, programFolder, zipFile, parentNode);
      return true;
    }
    Log(exeFile + " found but is outdated - must be updated.", parentNode);
  } else if (hasExe) {
    Log(exeFile + " not found. Must be installed.", parentNode);
  }
  // Without the offered version nothing can tell what the package holds.
  if (manifestVersion.empty())
    throw std::runtime_error("The manifest gives no version of " + displayName +
                             ". Nothing is installed.");

  // The package is known by the server's file as well as by the offered version: a file changed
  // on the server under the same manifest is another package.
  const std::string ftpFolder = getParamValue("PARAM_POS_FTP_FOLDER");
  TFetchedPackage offered{manifestVersion, {}};
  try {
    offered.file = StatOnFtp(parentNode, this, DistributionServer(), ftpFolder, zipFile);
  } catch (const std::exception& e) {
    Log(std::string("Cannot download file: ") + e.what(), parentNode, TLogType::ltError);
    throw;
  }
  const fs::path recordPath = programFolder / (zipFile + kFetchRecordSuffix);
  const TFetchRecordFile records(recordPath);
  std::optional<TFetchRecord> last = records.Read();
  if (last && last->package == offered) {
    // A refusal for a folder of the program's folder holds only while that folder is there.
    const std::string folder = folderOfRefusal(last->detail);
    if (last->outcome == TFetchOutcome::Refused &&
        (folder.empty() || fs::is_directory(programFolder / folder))) {
      Log("The package " + zipFile + " of version " + manifestVersion + " was refused before (" +
              last->detail + "). Waiting for a new manifest or a new file on the server.",
          parentNode);
      return false;
    }
    if (last->outcome == TFetchOutcome::Refused)
      Log("The package " + zipFile + " of version " + manifestVersion + " was refused because " +
              folder +
              " was a folder in the program's folder. It is not any more: the package "
              "is checked again.",
          parentNode);
    const int64_t now = nowSeconds();
    // A clock set back before the failure does not hold the package back for good.
    if (last->outcome == TFetchOutcome::CopyFailed && last->at <= now &&
        now - last->at < kCopyRetrySec) {
      Log("The copy of the package " + zipFile + " of version " + manifestVersion + " failed at " +
              localTimeText(last->at) + " (" + last->detail +
              "). Nothing is closed for it again before the server's file changes or " +
              localTimeText(last->at + kCopyRetrySec) + ".",
          parentNode, TLogType::ltError);
      return false;
    }
    if (last->outcome == TFetchOutcome::NoRoom && last->at <= now && now - last->at < last->wait) {
      Log("The disk could not take the package " + zipFile + " of version " + manifestVersion +
              " at " + localTimeText(last->at) + " (" + last->detail +
              "). It is downloaded again after " + localTimeText(last->at + last->wait) +
              ", or once the server's file changes.",
          parentNode);
      return false;
    }
  }
  // A record that cannot be written only costs a download at the next run.
  const auto record = [&](TFetchOutcome outcome, const std::string& detail, int64_t at,
                          int64_t wait = -1) {
    try {
      records.Write({offered, outcome, detail, at, wait});
    } catch (const std::exception& e) {
      Log(e.what(), parentNode, TLogType::ltError);
    }
  };
  // The wait that followed the last time the disk could not take this server file: the next
  // doubles it.
  const int64_t lastNoRoomWait =
      last && last->package == offered && last->outcome == TFetchOutcome::NoRoom ? last->wait : -1;
  const auto refuse = [&](const std::string& fault) {
    record(TFetchOutcome::Refused, fault, -1);
    throw std::runtime_error("The package " + zipFile + " cannot be installed: " + fault +
                             " It is not downloaded again until the manifest or the server's "
                             "file changes.");
  };

  // The package is fetched, unpacked and checked before anybody is bothered: a package that fails
  // leaves the program running. Its zip, once it came down whole, is kept with its record until
  // it is installed or refused: a failure of the station (its disk, its inodes, a stop) removes
  // only what was unpacked, and the next run unpacks the kept zip again.
  const fs::path downloads = programFolder / kStagingFolderName;
  const fs::path staging = packageStaging(programFolder, zipFile);
  const fs::path zipPath = staging / zipFile;
  // A file an earlier version unpacked at the folder's name goes first.
  if (const auto kind = fs::symlink_status(staging).type();
      kind != fs::file_type::not_found && kind != fs::file_type::directory)
    fs::remove(staging);
  fs::create_directories(staging);
  const fs::path unpackFolder = staging / kUnpackFolderName;
  // A disk that cannot take the package holds nothing of it: its staging goes, zip included, and
  // the same server file is fetched again only after a wait that doubles up to a day. Said as an
  // error once for the server's file.
  const auto noRoom = [&](const std::string& why) {
    removePackageStaging(*this, programFolder, zipFile, parentNode);
    const bool again = lastNoRoomWait >= 0;
    const int64_t wait = again ? std::clamp(std::min(lastNoRoomWait, kNoRoomLastWaitSec) * 2,
                                            kNoRoomFirstWaitSec, kNoRoomLastWaitSec)
                               : kNoRoomFirstWaitSec;
    const int64_t now = nowSeconds();
    record(TFetchOutcome::NoRoom, why, now, wait);
    Log("The disk cannot take the package " + zipFile + " of version " + manifestVersion + ": " +
            why + " Its download was removed. It is downloaded again after " +
            localTimeText(now + wait) + ", or once the server's file changes.",
        parentNode, again ? TLogType::ltNormal : TLogType::ltError);
    return false;
  };
  const bool staged =
      hasExe && marksUnpacked(staging / kUnpackedMarker, unpackedLines(zipFile, offered)) &&
      packageFault(staging, programFolder, zipFile, exeFile, manifestVersion).empty();
  if (!staged) {
    const bool kept =
        last && last->package == offered &&
        (last->outcome == TFetchOutcome::Fetched || last->outcome == TFetchOutcome::CopyFailed) &&
        KeptWhole(zipPath, offered.file);
    bool refused = false;
    try {
      Log("Removing previous files from LastDownload Folder (" + staging.string() + "/)...",
          parentNode);
      // Folders too: the last package's files, and what an earlier version left beside the
      // packages' own folders.
      const auto removePrevious = [&](const fs::directory_entry& entry) {
        const bool folder = entry.is_directory();
        const TLogNode line =
            Log(std::string(folder ? "Deleting previous folder: " : "Deleting previous file: ") +
                    entry.path().filename().string() + "...",
                parentNode);
        std::error_code ec;
        if (folder)
          fs::remove_all(entry.path(), ec);
        else
          fs::remove(entry.path(), ec);
        UpdateLogNodeStatus(line, "", ec ? "Failed" : "Success", -1);
        if (ec) Log("Error during delete (discarded, but notified): " + ec.message(), line);
      };
      for (const auto& entry : fs::directory_iterator(downloads))
        if (!fs::is_directory(entry.symlink_status()) ||
            !stagingOwn(entry.path().filename().string()))
          removePrevious(entry);
      for (const auto& entry : fs::directory_iterator(staging))
        if (!kept || entry.path() != zipPath) removePrevious(entry);
      // A new folder: nothing of another package is copied with this one.
      if (!fs::create_directory(unpackFolder))
        throw std::runtime_error(unpackFolder.string() +
                                 " is left from an earlier package and could not be removed.");
      if (kept) {
        Log("The " + zipFile +
                " kept here is the server's file, fetched whole before. It is not "
                "downloaded again.",
            parentNode);
      } else {
        const std::string recordError = FetchAndKeep(zipPath, records, offered, [&](int64_t bound) {
          const TLogNode download =
              Log("Downloading new version of " + inQuotes(zipFile) + "...", parentNode);
          try {
            DownloadFromFtp(download, this, DistributionServer(), ftpFolder, zipFile,
                            staging.string(), true, bound);
            HookReplaced(*this, zipPath);
          } catch (const ECannotDeleteException&) {
            RequestRestartForHook(
                *this, zipPath, "Probable self-hook. Requesting Process Agent restart...", kNoNode);
            throw;
          } catch (const std::exception& e) {
            Log(std::string("Cannot download file: ") + e.what(), parentNode, TLogType::ltError);
            throw;
          }
        });
        if (recordError.empty())
          last = TFetchRecord{offered, TFetchOutcome::Fetched, ""};
        else
          Log(recordError, parentNode, TLogType::ltError);
      }
      if (!UnzipAllFilesOfZipIntoFolder(zipPath.string(), unpackFolder.string())) {
        refused = true;
        // The copy kept here, not the server's file, may be what is damaged: the server's decides.
        if (kept)
          throw std::runtime_error("The " + zipFile +
                                   " kept here could not be unpacked. It is downloaded again at "
                                   "the next run.");
        refuse("it cannot be unpacked.");
      }
      if (const std::string fault =
              packageFault(staging, programFolder, zipFile, exeFile, manifestVersion);
          !fault.empty()) {
        refused = true;
        refuse(fault);
      }
      // Written last, once the package and its unpacked files are on the disk: a staged package
      // without it was cut off and is unpacked again.
      SyncToDisk(zipPath);
      std::string unpacked;
      for (const std::string& line : unpackedLines(zipFile, offered)) unpacked += line + "\n";
      ReplaceFileText(staging / kUnpackedMarker, unpacked);
    } catch (const std::exception& e) {
      // A refused package goes whole, and so does one the disk cannot take; a failure of the
      // station that passes (an I/O error, a stop, memory) keeps the download.
      if (!refused && isNoRoom(e)) return noRoom(e.what());
      clearStagingFolder(staging, refused ? fs::path() : zipPath);
      throw;
    } catch (...) {
      clearStagingFolder(staging, zipPath);
      throw;
    }
  }
  const std::vector<fs::path> files = stagedFiles(staging, zipFile);
  if (const std::string fault = CopySpaceFault(DiskOf(programFolder), files, programFolder);
      !fault.empty())
    return noRoom(fault);

  bool wasRunning = false;
  const TRelaunchMarker relaunch(programFolder / kRelaunchMarkerName);
  // The program is started again after the copy, whole or put back, also when a kill ends this
  // run first: the next run starts what the marker names.
  const auto relaunchClosed = [&] {
    if (!wasRunning) return;
    if (!IsProgramRunning(exeFile)) RelaunchProgram(parentNode, exeFile);
    std::error_code ec;
    fs::remove(programFolder / kRelaunchMarkerName, ec);
  };
  // A copy that fails the same way at every run would close the program every time: once the
  // program is closed for this package, a run that ends before the package is in place counts as
  // a failed copy. The record says so before anything of the close is shown, so that a kill (the
  // stall check, a power cut) leaves it too, and a record that cannot be written closes nothing
  // and asks nobody; a close that did not happen, or an orderly stop, puts the previous back.
  bool closeAsked = false, closed = false, copying = false;
  const auto recordTheClose = [&] {
    if (closeAsked) return;
    try {
      records.Write(
          {offered, TFetchOutcome::CopyFailed,
           "the run that closed the " + displayName + " ended before its files were in place",
           nowSeconds()});
    } catch (const std::exception& e) {
      throw std::runtime_error("The record of " + zipFile + " cannot be written before the " +
                               displayName + " is closed (" + e.what() + "). Nothing is closed.");
    }
    closeAsked = true;
  };
  const auto failed = [&](const std::string& what) {
    const bool stopped = cancelRequested() && !killed();
    if ((closed || copying) && !stopped) {
      record(TFetchOutcome::CopyFailed, what, nowSeconds());
    } else if (closeAsked) {
      try {
        if (last)
          records.Write(*last);
        else
          fs::remove(recordPath);
      } catch (const std::exception& e) {
        Log(e.what(), parentNode, TLogType::ltError);
      }
    }
    relaunchClosed();
  };
  try {
    if (hasExe) {
      Log("Checking if " + displayName + " is running...", parentNode);
      if (IsProgramRunning(exeFile)) {
        recordTheClose();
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
    if (wasRunning) relaunch.Add(exeFile);
    if (hasExe && IsProgramRunning(exeFile)) {
      // Started since it was checked: recorded all the same before it is closed.
      recordTheClose();
      MakeSureProgramIsClosed(kNoNode, kCloseWaitMinutes, displayName, exeFile, windowClass);
      if (IsProgramRunning(exeFile))
        throw std::runtime_error("Could not replace the " + displayName +
                                 " program because it is still running.");
      closed = true;
    }
    if (displayName == kPosDisplayName)
      PostAgentStatusInPW(kPosCloseStatusId, Now(), "", "POS has been closed.", "");
    copying = true;
    installStagedFiles(parentNode, files, exeFile);
  } catch (const std::exception& e) {
    failed(e.what());
    throw;
  } catch (...) {
    failed("unknown error");
    throw;
  }
  record(TFetchOutcome::Installed, "", -1);
  removePackageStaging(*this, programFolder, zipFile, parentNode);

  if (hasExe) {
    const std::string version = GetFileVersionString(exeFullPath);
    if (actualVersion) *actualVersion = version;
    if (wasRunning) {
      relaunchClosed();
      if (displayName == kPosDisplayName)
        PostAgentStatusInPW(kPosCloseStatusId, Now(), "", "POS has been restarted.", "");
    }
    Log("Process version: " + version, parentNode);
    if (version != manifestVersion)
      throw std::runtime_error("After the installation " + exeFile + " has the version " + version +
                               ", not " + manifestVersion + ".");
  }
  return true;
}

void TJobThread::CompleteCutInstall() {
  const fs::path programFolder = FForm->params().getExeFolder();
  // The programs start again even on files that could not all be put back (logged; the journal
  // stays for the next run): a station is not left without its POS.
  try {
    completeCutCopy(*this, programFolder, kNoNode);
  } catch (const std::exception& e) {
    Log(e.what(), kNoNode, TLogType::ltError);
  }
  const TRelaunchMarker relaunch(programFolder / kRelaunchMarkerName);
  if (!relaunch.Pending()) return;
  Log("An installation was cut before it started again the programs it closed.");
  relaunch.Relaunch(*this, kNoNode);
}

void TJobThread::installStagedFiles(TLogNode parentNode, std::vector<fs::path> files,
                                    const std::string& exeFile) {
  const fs::path programFolder = FForm->params().getExeFolder();
  // What a cut copy replaced goes back before anything is replaced again.
  completeCutCopy(*this, programFolder, parentNode);
  // The executable and then its version file go last: the installed version changes only once
  // every other file is in place, so an installation cut off at any point is done again.
  const auto rank = [&](const fs::path& f) {
    const std::string name = f.filename().string();
    return exeFile.empty() ? 0 : name == exeFile ? 1 : name == exeFile + ".version" ? 2 : 0;
  };
  std::stable_sort(files.begin(), files.end(),
                   [&](const fs::path& a, const fs::path& b) { return rank(a) < rank(b); });

  // Each replaced file keeps a second name until the whole package is in place; the journal names
  // them, on the disk before the first file is touched.
  TCopyJournal journal;
  for (const fs::path& file : files)
    journal.files.push_back(
        {file.filename().string(), fs::exists(programFolder / file.filename())});
  journal.write(programFolder);
  const auto stopIfAsked = [this] {
    if (cancelRequested())
      throw std::runtime_error("The installation was stopped before it was complete.");
  };
  // A large file keeps the stall check quiet while it is copied, and a stop ends it at once.
  const auto alive = [&] {
    stopIfAsked();
    NotifyAlive();
  };
  try {
    for (const fs::path& file : files) {
      stopIfAsked();
      const std::string name = file.filename().string();
      const fs::path target = programFolder / name;
      const TLogNode line =
          Log("Copying " + file.string() + " --> " + target.string() + "...", parentNode);
      try {
        if (fs::exists(target)) {
          // An original a copy cut before the journal kept goes back first.
          restoreKept(target);
          const fs::path kept = withSuffix(target, ".replaced");
          std::error_code ec;
          fs::create_hard_link(target, kept, ec);
          // A copy cut by a kill must not be put back over the original.
          if (ec) copyInPlace(target, kept, alive);
        }
        copyInPlace(file, target, alive);
      } catch (const fs::filesystem_error& e) {
        UpdateLogNodeStatus(line, "", "Failed", -1);
        Log("Error during copy (code: " + std::to_string(e.code().value()) +
                "): " + e.code().message(),
            line, TLogType::ltError);
        throw std::runtime_error("Could not copy " + name + ".");
      }
      UpdateLogNodeStatus(line, "", "Success", -1);
    }
    // The copied files and their names are on the disk before the journal says they are whole.
    SyncToDisk(programFolder);
    journal.whole = true;
    journal.write(programFolder);
  } catch (const std::exception& e) {
    try {
      undoCopy(*this, programFolder, journal,
               Log("Putting back the files replaced so far...", parentNode));
    } catch (const std::exception& undo) {
      throw std::runtime_error(std::string(e.what()) + " " + undo.what());
    }
    throw std::runtime_error(std::string(e.what()) + " The previous files were put back.");
  }
  completeCutCopy(*this, programFolder, parentNode);
}

bool TJobThread::UnzipAllFilesOfZipIntoFolder(const std::string& zipFullFileName,
                                              const std::string& folder) {
  const TLogNode node = Log("Decompressing " + inQuotes(zipFullFileName) + "...");
  const auto stopIfAsked = [this] {
    if (cancelRequested())
      throw std::runtime_error("Unpacking stopped: the job was asked to stop.");
  };
  try {
    ExtractZipPackage(
        zipFullFileName, folder,
        [&](const std::string& entryName) {
          stopIfAsked();
          Log("Extracting " + entryName + "...", node);
        },
        // A large entry keeps the stall check quiet while it is decoded.
        [&] {
          stopIfAsked();
          NotifyAlive();
        });
    Log("Decompression completed.", node);
    return true;
  } catch (const std::exception& e) {
    // A disk without room is said by the caller, once for the package it holds nothing of.
    if (!isNoRoom(e))
      Log("Error unzipping " + zipFullFileName + ": " + e.what(), node, TLogType::ltError);
    // Only the package's own fault gives false; the station's disk or a stop request is raised.
    if (!dynamic_cast<const EZipPackageError*>(&e) || dynamic_cast<const EZipTargetError*>(&e))
      throw;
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
