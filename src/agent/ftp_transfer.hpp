// The two logged transfers the jobs use: DownloadFromFtp fetches one file from a server folder,
// UploadFileToFtpSite sends one file into a server folder, creating the folder when missing.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/qf_ftp.hpp"
#include "agent/transfer_monitor.hpp"

namespace kestrune {

/// A local file that a download is to replace cannot be replaced.
class ECannotDeleteException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An account on a transfer server, with the station's transfer mode.
struct TFtpSite {
  std::string host;
  std::string user;
  /// Never logged.
  std::string password;
  uint16_t port = 21;
  /// FTP only.
  bool passive = true;
  TQfFtpSSHMode mode = smNormalFtp;
  /// smSFTP_byKey only.
  std::string privateKeyFile;
  /// SFTP modes: where SSH host keys are recorded (see knownHostsFileBeside).
  std::string knownHostsFile;
};

/// "(SFTP)" in the SFTP modes, else "(passive ftp)" or "(not passive ftp)", as connect lines show.
std::string TransferModeText(TQfFtpSSHMode mode, bool passive);

/// Logs the disconnect lines and disconnects when the scope ends, however it ends.
class TDisconnectAtEnd {
 public:
  TDisconnectAtEnd(TQFFTP& ftp, ITransferMonitor* m, TLogNode parent, std::string host)
      : FFtp(ftp), FMonitor(m), FParent(parent), FHost(std::move(host)) {}
  ~TDisconnectAtEnd();
  TDisconnectAtEnd(const TDisconnectAtEnd&) = delete;
  TDisconnectAtEnd& operator=(const TDisconnectAtEnd&) = delete;

 private:
  TQFFTP& FFtp;
  ITransferMonitor* FMonitor;
  TLogNode FParent;
  std::string FHost;
};

/// The known-hosts file that belongs to a parameter file: beside it, "<name>.known_hosts".
std::string knownHostsFileBeside(const std::string& paramFilePath);

/// A progress line's status and percentage.
struct TTransferProgress {
  std::string status;
  int pct = 0;
};

/// "n KB / m KB downloaded" with the percentage, or "n KB downloaded" and 0 when the size is
/// unknown (0 or less). With smallInBytes, amounts under 4096 bytes read "n bytes".
TTransferProgress DownloadProgress(int64_t received, int64_t size, bool smallInBytes = false);

/// Fetches folder/fileName into destFolder, logging under parentNode and showing the progress on
/// the "Downloading" line. The file comes down under a temporary name and replaces the local
/// copy only once complete, so a failed download leaves the old copy in place; it takes the
/// replaced copy's mode, and a file that replaces none is readable by its owner only. Raises on
/// failure, logged as an error line unless `failureIsError` is false (a file that may be absent);
/// monitor may be nullptr (then nothing is logged and nothing can cancel). With maxBytes (0 or
/// more), a file that brings more is refused and nothing of it is kept.
void DownloadFromFtp(TLogNode parentNode, ITransferMonitor* monitor, const TFtpSite& site,
                     const std::string& ftpFolder, const std::string& fileName,
                     const std::string& destFolder, bool failureIsError = true,
                     int64_t maxBytes = -1);

/// The size and modification time of folder/fileName on the server (TQFFTP::Stat), on a connection
/// of its own logged under parentNode, without fetching the file. Raises (EQfFtpNotFound when the
/// server has no such file), logged as an error line unless `failureIsError` is false.
TRemoteFileInfo StatOnFtp(TLogNode parentNode, ITransferMonitor* monitor, const TFtpSite& site,
                          const std::string& ftpFolder, const std::string& fileName,
                          bool failureIsError = true);

/// Sends localFileName into ftpfolder under its own name, creating the folder when the change
/// to it fails. Does nothing (false) once the job has been asked to stop; true once sent. Every
/// failure is raised as EQfFtpError "Error occuring during the FTP transmission phase. Detail:
/// (<class>) <message>".
bool UploadFileToFtpSite(ITransferMonitor* monitor, const TFtpSite& site,
                         const std::string& localFileName, const std::string& ftpfolder,
                         TLogNode parentTask);

}  // namespace kestrune
