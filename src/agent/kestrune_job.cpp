#include "agent/kestrune_job.hpp"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "agent/disk_space.hpp"
#include "agent/fetched_package.hpp"
#include "agent/ftp_transfer.hpp"
#include "agent/guardian_start.hpp"
#include "agent/main_form.hpp"
#include "agent/manifest.hpp"
#include "agent/program_packages.hpp"
#include "common/system_utils.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "platform/file_version.hpp"
#include "platform/guardian.hpp"

namespace kestrune {

namespace {
namespace fs = std::filesystem;

// Transfer time-outs of the version check, ms.
constexpr int kTransferTimeout = 15000;
constexpr int kReadTimeout = 180000;
constexpr int kConnectTimeout = 60000;

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

/// True when the two versions have the same sort key; a version that has none matches nothing.
bool sameVersion(const std::string& a, const std::string& b) {
  try {
    return VersionSortKey(a) == VersionSortKey(b);
  } catch (const std::exception&) {
    return false;
  }
}

/// Why the downloaded agent, whole as `check` says, cannot be handed to the guardian; empty when
/// it can.
std::string downloadedAgentFault(const fs::path& downloaded, TExecutableCheck check,
                                 const std::string& offered) {
  if (check != TExecutableCheck::Whole) return "it is no executable of this machine.";
  const auto note = ReadVersionNote(downloaded);
  if (!note || !sameVersion(*note, offered))
    return "it carries the version \"" + note.value_or("") + "\", the manifest \"" + offered +
           "\".";
  return {};
}

}  // namespace

void TKestruneJobThread::Execute() {
  try {
    RequestJob(Job(), 900);
    ValidateRequiredParam("COMPANY_NAME");
    StartGuardianIfNotRunning(Form().processControl(), Form().params().getExeFolder(), this,
                              kNoNode);
    if (CheckAndDownloadNewVersion(NewExecutablePath(Form().exePath())))
      Log("New version of Kestrune downloaded successfully. The Kestrune Guardian will do the rest "
          "(quit, replace, restart).");
  } catch (const std::exception& e) {
    Log("General error in job " + inQuotes(Job().JobName) + " : \n" + e.what(), kNoNode,
        TLogType::ltError);
  }
}

void TKestruneJobThread::ShowProgress(int64_t received) {
  const TTransferProgress p = DownloadProgress(received, FSourceFileSize);
  UpdateLogNodeStatus(FdownloadLogNode, "", p.status, p.pct);
}

bool TKestruneJobThread::CheckAndDownloadNewVersion(const fs::path& newPath) {
  const TAgentParams& params = Form().params();
  const fs::path exe = Form().exePath();
  const fs::path dowPath = fs::path(exe).replace_extension(".dow");
  const fs::path localManifest = fs::path(params.getExeFolder()) / kKestruneManifest;
  const std::string folder = getParamValue("KESTRUNE_FTP_FOLDER");

  const TFtpSite site = DistributionServer();
  TQFFTP ftp(site.mode, site.privateKeyFile, site.knownHostsFile);
  ftp.Host = site.host;
  ftp.Username = site.user;
  ftp.Password = site.password;
  ftp.Port = site.port;
  ftp.Passive = site.passive;
  ftp.TransferTimeout = kTransferTimeout;
  ftp.ReadTimeout = kReadTimeout;
  ftp.ConnectTimeout = kConnectTimeout;
  ftp.Monitor = this;
  ftp.OnWork = [this](int64_t received) { ShowProgress(received); };

  const TLogNode node = Log("Checking for a new version of the Kestrune");
  // The file a failed replace is of: the manifest, then the download's.
  fs::path replacing = localManifest;
  Log("Connecting to host " + ftp.Host + " (" + ftp.Username + ") " +
          TransferModeText(params.sshMode(), ftp.Passive) + " on port " + std::to_string(ftp.Port) +
          " ...",
      node);
  ftp.Connect();
  TDisconnectAtEnd disconnect(ftp, this, node, ftp.Host);
  try {
    Log("Connected successfully. Accessing remote folder (" + folder + ")...", node);
    ftp.ChangeDir(folder);
    Log("Remote folder accessed successfully.", node);

    // The manifest comes down beside its place and replaces the previous copy once complete.
    Log("Downloading " + std::string(kKestruneManifest) + " -> " + localManifest.string() + " ...",
        node);
    FSourceFileSize = 0;
    FdownloadLogNode = Log("Downloading " + inQuotes(kKestruneManifest) + " to " +
                               inQuotes(localManifest.string()) + "...",
                           node);
    const fs::path partManifest = fs::path(localManifest).concat(".part");
    fs::remove(partManifest);
    ftp.Get(kKestruneManifest, partManifest, false, false, kMaxManifestBytes);
    std::error_code ec;
    fs::rename(partManifest, localManifest, ec);
    if (ec) {
      fs::remove(partManifest, ec);
      throw ECannotDeleteException("Could not delete " + localManifest.string() +
                                   " prior to download.");
    }
    HookReplaced(*this, localManifest);

    Log("Reading " + std::string(kKestruneManifest) + " ...", node);
    if (!fs::exists(localManifest))
      throw std::runtime_error("File " + localManifest.string() + " could not be found.");
    const std::string offered = ReadManifestValue(localManifest, "KESTRUNE_VERSION");
    Log("Manifest KESTRUNE_VERSION: " + offered, node);
    // Without a version every check would download and restart the agent again.
    if (Trim(offered).empty())
      throw std::runtime_error("File " + localManifest.string() + " holds no KESTRUNE_VERSION.");
    const std::string own = GetFileVersionString(exe);
    if (VersionSortKey(offered) == VersionSortKey(own)) {
      Log("Manifest indicate a remote version (" + offered +
              ") is not newer than actual version (" + own + ").",
          node);
      Log("Verification Completed. No need to download the agent.", node);
      return false;
    }
    Log("Manifest indicate a different version (" + offered +
            ") is available to replace actual version (" + own + ")",
        node);

    // An agent that was refused is known by its manifest and the server's file: it waits until
    // either changes.
    const TFetchRecordFile records(fs::path(params.getExeFolder()) / kKestruneFetchRecord);
    const TFetchedPackage offeredAgent{ReadManifestText(localManifest),
                                       ftp.Stat(kKestruneServerExe)};
    if (const auto last = records.Read();
        last && last->package == offeredAgent && last->outcome == TFetchOutcome::Refused) {
      Log("The Kestrune of this manifest and server file was refused before (" + last->detail +
              "). Waiting for a new manifest or a new file on the server.",
          node);
      return false;
    }
    const auto refuse = [&](const std::string& why) {
      try {
        records.Write({offeredAgent, TFetchOutcome::Refused, why});
      } catch (const std::exception& e) {
        Log(e.what(), node, TLogType::ltError);
      }
      throw std::runtime_error(
          why + " It is not downloaded again until the manifest or the server's file changes.");
    };
    // The guardian keeps a new agent that did not stay up as ".failed" and runs the previous one.
    const fs::path failed = FailedExecutablePath(exe);
    if (fs::exists(failed)) {
      const std::string failedVersion = GetFileVersionString(failed);
      fs::remove(failed, ec);
      if (sameVersion(failedVersion, offered))
        refuse("Kestrune " + offered + " was put back by the guardian: it did not stay up.");
    }

    // The download lands in ".dow"; the ".new" file the guardian watches is replaced only by a
    // complete, checked executable.
    replacing = dowPath;
    if (fs::exists(dowPath)) {
      Log("Deleting local file " + inQuotes(dowPath.string()) + "...", node);
      if (!fs::remove(dowPath, ec) || ec) {
        const std::string text = "Could not delete " + inQuotes(dowPath.string()) + ".";
        Log(text, node);
        throw ECannotDeleteException(text);
      }
      Log("Local file " + dowPath.string() + " has been deleted successfully.", node);
    }
    HookReplaced(*this, dowPath);

    FSourceFileSize = ftp.Size(kKestruneServerExe);
    if (FSourceFileSize <= 0)
      Log("Could not read file size of " + std::string(kKestruneServerExe) + ".", node);
    else
      Log(std::string(kKestruneServerExe) + " file size is : " + std::to_string(FSourceFileSize) +
              " bytes.",
          node);
    // Never more than the server's file, nor more than the disk can spare.
    const int64_t bound =
        DownloadBound(dowPath.parent_path(), kKestruneServerExe, offeredAgent.file.size);
    FdownloadLogNode = Log(
        "Downloading " + inQuotes(kKestruneServerExe) + " to " + inQuotes(dowPath.string()) + "...",
        node);
    ftp.Get(kKestruneServerExe, dowPath, false, false, bound);
    // The server's file changed since it was described: fetched again at the next check.
    const int64_t expected = offeredAgent.file.size;
    if (expected > 0 && static_cast<int64_t>(fs::file_size(dowPath)) != expected) {
      const auto got = fs::file_size(dowPath);
      fs::remove(dowPath, ec);
      throw std::runtime_error("Downloaded " + std::string(kKestruneServerExe) + " has " +
                               std::to_string(got) + " bytes instead of " +
                               std::to_string(expected) + ".");
    }
    // A copy the server is still writing is fetched again at the next check; anything else that
    // is not the manifest's agent waits for another manifest.
    const TExecutableCheck check = CheckExecutableForThisMachine(dowPath);
    if (check == TExecutableCheck::CutShort) {
      fs::remove(dowPath, ec);
      const std::string cut =
          "The downloaded " + std::string(kKestruneServerExe) + " is cut short.";
      // At the size the server gives, it is the server's file as it stands (an upload cut off):
      // an upload that completes changes its size and time.
      if (expected > 0) refuse(cut + " The server holds it so.");
      throw std::runtime_error(cut + " It is downloaded again at the next check.");
    }
    if (const std::string fault = downloadedAgentFault(dowPath, check, offered); !fault.empty()) {
      fs::remove(dowPath, ec);
      refuse("The downloaded " + std::string(kKestruneServerExe) + " is not installed: " + fault);
    }
    fs::permissions(dowPath, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);

    Log("Renaming " + dowPath.string() + " to " + newPath.string() + " ...", node);
    if (std::rename(dowPath.c_str(), newPath.c_str()) != 0) {
      const int code = errno;
      throw std::runtime_error("Could not rename " + dowPath.string() + " to " + newPath.string() +
                               ". Error code: " + std::to_string(code) + " - " + OSErrorText(code));
    }
    Log("Rename successful. " + newPath.string() + " now available to guardian.", node);
    return true;
  } catch (const ECannotDeleteException& e) {
    Log(ExceptionClassName(e) + ": " + e.what(), node, TLogType::ltError);
    // Once per file: a replace that fails after the restart too would restart the agent for good.
    if (RequestRestartForHook(*this, replacing,
                              "Probable self-hook. Requesting Kestrune restart...", node))
      Log("Waiting Kestrune Guard to restart the agent.", node);
    throw;
  } catch (const std::exception& e) {
    Log(ExceptionClassName(e) + ": " + e.what(), node, TLogType::ltError);
    throw;
  }
}

}  // namespace kestrune
