// TQFFTP: one file-transfer client with the same operations over plain FTP (passive or active)
// and SFTP (password or private key), on libcurl. A client lives for one connection of one job.
//
// Remote paths: in FTP mode folders go to the server as given ("/pos" is absolute, "pos" is
// relative to the login folder). In the SFTP modes every path is relative to the login's home
// folder ("/db" and "db" both mean ./db); see sftpGetPath and sftpPutPath.
//
// Time-outs: each one is cut to three quarters of the monitor's stall time-out, so a hung
// server ends the transfer with an error before the scheduler would kill the job.
//
// SSH host keys are checked against a known-hosts file: a host never seen is accepted and
// recorded, a key that differs from the recorded one is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/ftp_mode.hpp"
#include "agent/transfer_monitor.hpp"

namespace kestrune {

/// A failed connection, folder change or transfer.
class EQfFtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  EQfFtpError(const std::string& what, bool lasting)
      : std::runtime_error(what), FLasting(lasting) {}
  /// True when trying again soon changes nothing: the login refused, a file past the bound given.
  bool lasting() const { return FLasting; }

 private:
  bool FLasting = false;
};

/// The server has no such file or folder (FTP reply 550, SFTP "no such file").
class EQfFtpNotFound : public EQfFtpError {
 public:
  using EQfFtpError::EQfFtpError;
};

/// A file as the server describes it; -1 where the server gives nothing.
struct TRemoteFileInfo {
  /// Bytes.
  int64_t size = -1;
  /// Last modification, seconds since 1970-01-01 00:00 UTC by the server's clock.
  int64_t modified = -1;
  bool operator==(const TRemoteFileInfo&) const = default;
};

/// The remote path that Get asks an SFTP server for: relative to the home folder; a folder
/// written with backslashes keeps them.
std::string sftpGetPath(const std::string& folder, const std::string& fileName);
/// The remote path that Put and MakeDir use on an SFTP server: relative to the home folder, "/"
/// as separator.
std::string sftpPutPath(const std::string& folder, const std::string& fileName);

class TQFFTP {
 public:
  /// knownHostsFile is required in the SFTP modes, privateKeyFile in smSFTP_byKey.
  explicit TQFFTP(TQfFtpSSHMode sshMode, std::string privateKeyFile = {},
                  std::string knownHostsFile = {});
  ~TQFFTP();
  TQFFTP(const TQFFTP&) = delete;
  TQFFTP& operator=(const TQFFTP&) = delete;

  /// Server name or address.
  std::string Host;
  /// Login name.
  std::string Username;
  /// Login password; the private key's passphrase in smSFTP_byKey. Never logged.
  std::string Password;
  /// Server port.
  uint16_t Port = 21;
  /// FTP only: passive data connections (else active, the server connects back).
  bool Passive = false;
  /// FTP active mode: how long the server may take to open the data connection, ms.
  int TransferTimeout = 15000;
  /// How long the server may stay silent, during a transfer or before a reply, ms.
  int ReadTimeout = 300000;
  /// How long connecting and logging in may take, ms.
  int ConnectTimeout = 180000;
  /// Local port of the connection Connect opens to the server (not of FTP data connections):
  /// BoundPort when set, else the first free one of BoundPortMin..BoundPortMax when
  /// BoundPortMin is set; 0: any. SFTP too.
  uint16_t BoundPort = 0;
  uint16_t BoundPortMin = 0;
  uint16_t BoundPortMax = 0;
  /// FTP active mode: the port the server connects back to, DataPort when set, else the first
  /// free one of DataPortMin..DataPortMax when DataPortMin is set; 0: any.
  uint16_t DataPort = 0;
  uint16_t DataPortMin = 0;
  uint16_t DataPortMax = 0;
  /// Cancel flag, sign of life and stall time-out of the calling job; may be nullptr.
  ITransferMonitor* Monitor = nullptr;
  /// Bytes moved so far by the running Get or Put; called a few times a second and at the end.
  std::function<void(int64_t workCount)> OnWork;

  /// Connects and logs in; raises on failure. Raises "Already Connected" when connected.
  void Connect();
  /// Closes the connection; safe in every state.
  void Disconnect();
  /// True between a successful Connect and Disconnect.
  bool Connected() const;
  /// Makes ftpFolder the folder of later transfers; raises EQfFtpNotFound when it does not exist.
  void ChangeDir(const std::string& ftpFolder);
  /// Creates one folder on the server.
  void MakeDir(const std::string& ftpFolder);
  /// Downloads a file of the current folder to a local path; a failed download leaves no file.
  /// A new file is created readable by its owner only; a link at the path is not followed.
  /// FTP with resume: a local file of that path is kept and only the bytes beyond its size are
  /// fetched and appended (a failure then keeps what arrived); SFTP ignores resume.
  /// With maxBytes (0 or more), a transfer that brings more is ended and refused (a lasting
  /// EQfFtpError).
  void Get(const std::string& sourceFileNameOnly, const std::string& destFullFilePath,
           bool canOverwrite, bool resume = false, int64_t maxBytes = -1);
  /// Uploads a local file into the current folder, replacing a file of that name. Anything but a
  /// regular file (a link included) is refused as "Invalid source file.". FTP with
  /// append: the bytes go to the end of the remote file (created when missing); SFTP ignores
  /// append.
  void Put(const std::string& sourceFileFullPath, const std::string& destFileNameOnly,
           bool append = false);
  /// Renames a file of the current folder.
  void Rename(const std::string& sourceFileNameOnly, const std::string& destFileNameOnly);
  /// Deletes a file of the current folder; EQfFtpNotFound when there is none.
  void Delete(const std::string& fileNameOnly);
  /// The names of the current folder's entries, without "." and "..", as the server lists them.
  std::vector<std::string> List();
  /// FTP: the remote file's size, -1 when the server gives none. SFTP: always 0 (not asked).
  int64_t Size(const std::string& fileName);
  /// The size and modification time of a file of the current folder (FTP: SIZE and MDTM; SFTP:
  /// the file's attributes), without fetching it. Raises EQfFtpNotFound when there is no such file.
  TRemoteFileInfo Stat(const std::string& fileName);

 private:
  struct TSession;
  void requireConnected() const;
  /// Runs one file command on the current folder ("RNFR"/"DELE"... or "rename"/"rm"...).
  void fileCommands(const std::vector<std::string>& ftpCommands,
                    const std::vector<std::string>& sftpCommands, const std::string& what);

  TQfFtpSSHMode FSSHMode;
  std::string FPrivateKey;
  std::string FKnownHosts;
  std::string FCurrentFolder;
  std::unique_ptr<TSession> FSession;
};

}  // namespace kestrune
