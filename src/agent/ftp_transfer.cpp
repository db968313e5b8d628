/*
 * Runs the three logged transfers on clients built from a TFtpSite: a download, a size-and-time
 * query, and an upload. Each call makes its own TQFFTP and connects. Only then does it bind a
 * TDisconnectAtEnd, so the disconnect lines and Disconnect follow however the rest ends, while a
 * failed Connect raises without them. Failures inside are logged under the caller's node and
 * raised again. A download lands under a ".part" name and is renamed over the target only after
 * Get returns. A null monitor turns every log call into kNoNode and disables the cancel check.
 */
#include "agent/ftp_transfer.hpp"

#include <filesystem>
#include <memory>

#include "common/system_utils.hpp"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

// Fixed settings of the two routines' clients, in ms.
constexpr int kDownloadTransferTimeout = 15000;
// These are in milliseconds: uploads get 60 s, reads 300 s and connects 180 s. Amounts below
// kSmallAmount may be shown in bytes.
constexpr int kUploadTransferTimeout = 60000;
constexpr int kReadTimeout = 300000;
constexpr int kConnectTimeout = 180000;
constexpr int kSmallAmount = 4096;

// This is the one place the monitor may be null; callers use the returned node as the parent of
// their progress line.
TLogNode log(ITransferMonitor* m, const std::string& msg, TLogNode parent,
             TLogType type = ltNormal) {
  return m ? m->Log(msg, parent, type) : kNoNode;
}

// Every connection setting comes from the site, and only the timeouts and the monitor are fixed
// here.
std::unique_ptr<TQFFTP> makeClient(ITransferMonitor* monitor, const TFtpSite& site,
                                   int transferTimeout) {
  auto ftp = std::make_unique<TQFFTP>(site.mode, site.privateKeyFile, site.knownHostsFile);
  ftp->Host = site.host;
  ftp->Username = site.user;
  ftp->Password = site.password;
  ftp->Port = site.port;
  ftp->Passive = site.passive;
  ftp->TransferTimeout = transferTimeout;
  ftp->ReadTimeout = kReadTimeout;
  ftp->ConnectTimeout = kConnectTimeout;
  ftp->Monitor = monitor;
  return ftp;
}

// Whole kilobytes are truncated: 5000 reads "4 KB". With smallInBytes, 100 reads "100 bytes";
// without it, "0 KB".
std::string amount(int64_t n, bool smallInBytes) {
  if (smallInBytes && n < kSmallAmount) return std::to_string(n) + " bytes";
  return std::to_string(n / 1024) + " KB";
}

}  // namespace

std::string TransferModeText(TQfFtpSSHMode mode, bool passive) {
  // smUnknown and smNormalFtp both fall through to the FTP wording.
  if (mode == smSFTP_byPassword || mode == smSFTP_byKey) return "(SFTP)";
  return passive ? "(passive ftp)" : "(not passive ftp)";
}

TDisconnectAtEnd::~TDisconnectAtEnd() {
  log(FMonitor, "Disconnecting from host " + FHost + "...", FParent);
  FFtp.Disconnect();
  log(FMonitor, "Disconnected successfully from host " + FHost + ".", FParent);
}

std::string knownHostsFileBeside(const std::string& paramFilePath) {
  // For "/etc/agent.ini" this gives "/etc/agent.known_hosts"; a name without an extension has it
  // appended.
  return fs::path(paramFilePath).replace_extension(".known_hosts").string();
}

TTransferProgress DownloadProgress(int64_t received, int64_t size, bool smallInBytes) {
  if (size <= 0) return {amount(received, smallInBytes) + " downloaded", 0};
  // The percentage is rounded to nearest: 1 of 3 gives (100+1)/3 = 33, and 2 of 3 gives (200+1)/3
  // = 67.
  const int pct = static_cast<int>((received * 100 + size / 2) / size);
  return {amount(received, smallInBytes) + " / " + amount(size, smallInBytes) + " downloaded", pct};
}

void DownloadFromFtp(TLogNode parentNode, ITransferMonitor* monitor, const TFtpSite& site,
                     const std::string& ftpFolder, const std::string& fileName,
                     const std::string& destFolder, bool failureIsError, int64_t maxBytes) {
  const auto ftp = makeClient(monitor, site, kDownloadTransferTimeout);
  // A slash is appended unless the folder is empty or already ends in one; an empty folder puts
  // the file relative to the working directory.
  const std::string folder =
      destFolder.empty() || destFolder.back() == '/' ? destFolder : destFolder + "/";
  const std::string localPath = folder + fileName;
  const std::string partPath = localPath + ".part";
  const std::string mode = TransferModeText(site.mode, site.passive);

  log(monitor,
      "Connecting to host " + site.host + " (" + site.user + ") " + mode + " on port " +
          std::to_string(site.port) + " ...",
      parentNode);
  ftp->Connect();
  TDisconnectAtEnd disconnect(*ftp, monitor, parentNode, site.host);
  try {
    log(monitor,
        "Connected successfully. Accessing remote folder (" + ftpFolder + ") " + mode + "...",
        parentNode);
    ftp->ChangeDir(ftpFolder);
    log(monitor, "Remote folder accessed successfully.", parentNode);

    std::error_code ec;
    // A folder that cannot be created is only logged, and the Get that follows is what fails.
    if (!folder.empty()) fs::create_directories(folder, ec);
    if (!folder.empty() && !fs::is_directory(folder))
      log(monitor, "Destination folder " + folder + " does not exist.", parentNode);

    const TLogNode progressNode =
        log(monitor, "Downloading " + fileName + " -> " + folder + " ...", parentNode);
    // The callback captures this size by value, so a size of 0 or less shows progress without a
    // percentage.
    const int64_t size = ftp->Size(fileName);
    if (monitor && progressNode) {
      ftp->OnWork = [monitor, progressNode, size](int64_t received) {
        const TTransferProgress p = DownloadProgress(received, size);
        monitor->UpdateLogNodeStatus(progressNode, "", p.status, p.pct);
      };
    }
    // A copy left by a run that was killed mid-way is stale.
    fs::remove(partPath, ec);
    ftp->Get(fileName, partPath, false, false, maxBytes);

    const bool replacing = fs::exists(localPath);
    // Never more readable than the file it replaces (the client creates it for its owner only).
    if (replacing) fs::permissions(partPath, fs::status(localPath).permissions() & fs::perms::all);
    // On a failed rename the partial copy is removed and the old local file is left as it was.
    fs::rename(partPath, localPath, ec);
    if (ec) {
      fs::remove(partPath, ec);
      throw ECannotDeleteException("Could not replace " + localPath + " with the downloaded file.");
    }
    if (replacing)
      log(monitor, "Existing local file " + localPath + " has been replaced successfully.",
          parentNode);
    log(monitor, "GET command successful.", parentNode);
  } catch (const std::exception& e) {
    // The level depends on failureIsError, but the exception is always raised again unchanged.
    log(monitor, ExceptionClassName(e) + ": " + e.what(), parentNode,
        failureIsError ? ltError : ltNormal);
    throw;
  }
}

TRemoteFileInfo StatOnFtp(TLogNode parentNode, ITransferMonitor* monitor, const TFtpSite& site,
                          const std::string& ftpFolder, const std::string& fileName,
                          bool failureIsError) {
  const auto ftp = makeClient(monitor, site, kDownloadTransferTimeout);
  log(monitor,
      "Connecting to host " + site.host + " (" + site.user + ") " +
          TransferModeText(site.mode, site.passive) + " on port " + std::to_string(site.port) +
          " ...",
      parentNode);
  ftp->Connect();
  TDisconnectAtEnd disconnect(*ftp, monitor, parentNode, site.host);
  try {
    ftp->ChangeDir(ftpFolder);
    const TRemoteFileInfo info = ftp->Stat(fileName);
    log(monitor,
        "The server's " + fileName + ": " + std::to_string(info.size) + " bytes, modified " +
            std::to_string(info.modified) + ".",
        parentNode);
    return info;
  } catch (const std::exception& e) {
    log(monitor, ExceptionClassName(e) + ": " + e.what(), parentNode,
        failureIsError ? ltError : ltNormal);
    throw;
  }
}

bool UploadFileToFtpSite(ITransferMonitor* monitor, const TFtpSite& site,
                         const std::string& localFileName, const std::string& ftpfolder,
                         TLogNode parentTask) {
  // A stop request is checked only once, before connecting; it does not interrupt a transfer
  // already under way.
  if (monitor && monitor->cancelRequested()) return false;
  try {
    // This check runs inside the outer try, so a missing local file is wrapped like any other
    // failure.
    if (!fs::exists(localFileName))
      throw EQfFtpError("File " + localFileName + " (to send) was not found.");
    const auto ftp = makeClient(monitor, site, kUploadTransferTimeout);
    log(monitor, "Connecting to host " + site.host + "...", parentTask);
    ftp->Connect();
    TDisconnectAtEnd disconnect(*ftp, monitor, parentTask, site.host);
    try {
      log(monitor, "Connected successfully. Accessing destination folder (" + ftpfolder + ")...",
          parentTask);
      try {
        // Any EQfFtpError here is taken to mean the folder is missing. A failure of MakeDir or of
        // the second ChangeDir goes to the outer handlers.
        ftp->ChangeDir(ftpfolder);
      } catch (const EQfFtpError&) {
        // Unlike the other lines, this one is logged at the top level rather than under
        // parentTask.
        log(monitor, "Creating destination folder " + ftpfolder + "...", kNoNode);
        ftp->MakeDir(ftpfolder);
        log(monitor,
            "Destination folder " + ftpfolder +
                "created successfully. Accessing destination folder...",
            parentTask);
        ftp->ChangeDir(ftpfolder);
      }
      log(monitor, "Destination folder accessed successfully.", parentTask);
      log(monitor, "Transferring " + localFileName + " to " + site.host + ftpfolder + "...",
          parentTask);
      // The remote name drops the local directories and keeps only the file name.
      ftp->Put(localFileName, fs::path(localFileName).filename().string());
      log(monitor, "File transfered successfully.", parentTask);
      return true;
    } catch (const std::exception& e) {
      log(monitor, ExceptionClassName(e) + ": " + e.what(), parentTask, ltError);
      throw;
    }
  } catch (const std::exception& e) {
    // Inner failures have already been logged as errors; here the original exception type survives
    // only as text in the message.
    throw EQfFtpError("Error occuring during the FTP transmission phase. Detail: (" +
                      ExceptionClassName(e) + ") " + e.what());
  }
}

}  // namespace kestrune
