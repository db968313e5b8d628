// The station's parameter file: Name=Value lines beside the executable, loaded whole at start,
// filled with defaults, and written back with its kept keys normalised.
//
// The list is read by the main thread and the running job and changed at run time by one job, so
// every access takes the list's own lock; readers never see a half-applied change.
#pragma once

#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/ftp_mode.hpp"

namespace kestrune {

/// Where loading reports its progress (the console's "Parameters" node); isError marks a line
/// that makes the node an error node.
using TParamLogFunction = std::function<void(const std::string& line, bool isError)>;

class TAgentParams {
 public:
  /// `exePath` is the agent's executable; the file is the same path with the extension ".ini".
  explicit TAgentParams(std::filesystem::path exePath);

  /// Loads the file (when it exists), decodes FTP_PWD, applies the defaults and derived settings.
  /// Whatever stands at the file's name and cannot be read as a regular file (a FIFO, a link
  /// loop, a folder), or holds no Name=Value line, is logged as an error and left as it is: the
  /// list keeps only the defaults, and writeBackAllowed() turns false. Never waits on the file.
  void LoadParams(const TParamLogFunction& log);
  /// Normalises the list and saves it with FTP_PWD in its stored form, through a temporary file
  /// renamed into place, readable by the owner only (0600). Raises std::runtime_error when the
  /// file cannot be written.
  void WriteParams();
  /// The normalised text of the list (plain password).
  std::string BuildParamsText() const;
  /// The normalised text with every secret value masked, for the log.
  std::string EffectiveParamsText() const;

  /// Puts the station's own identity (QFCLID, CASH_ID) into the list, replacing what the parameter
  /// file holds: a downloaded file is shared by every station of the client. The identity is kept
  /// in identityFileName(); a value that file lacks is taken from the list and written there, so
  /// the first start keeps the values of the station's own parameter file. A parameter-file value
  /// that differs from the identity's is reported through `log`. Raises std::runtime_error when
  /// the identity file cannot be read or written.
  void ApplyStationIdentity(const TParamLogFunction& log = {});

  /// The value of the first line named `name` (without regard to case); empty when none.
  std::string getValue(const std::string& name) const;
  /// Sets the first line named `name`, appending one when missing; an empty value deletes it.
  void setValue(const std::string& name, const std::string& value);
  /// One change of ApplyAndWriteParams.
  struct TChange {
    std::string name;
    std::string oldValue;
    std::string newValue;
  };
  /// Applies the Name=Value lines whose values differ from the list's (a stored-form FTP_PWD
  /// compared decoded; an empty value for a key that has a default, or for QFCLID or CASH_ID, is
  /// no change) and, when any did, writes the file as WriteParams does, in one step under the
  /// lock; a changed QFCLID or CASH_ID goes into the identity file first. The changes made, in
  /// order. Raises, changing nothing in the list, when a stored FTP_PWD does not decode, when the
  /// file was found unusable at the last load (it is never written over), and when a file cannot
  /// be written: the same publication is then applied again next time.
  std::vector<TChange> ApplyAndWriteParams(const std::vector<std::string>& nameValueLines);
  /// A copy of the lines in file order.
  std::vector<std::string> lines() const;

  const std::filesystem::path& iniFileName() const { return FIniFileName; }
  bool fileExists() const;
  /// True when the file exists and was loaded: the start-up write-back never replaces a file found
  /// unreadable or empty.
  bool writeBackAllowed() const;
  /// "<executable>.identity": QFCLID and CASH_ID lines that no download replaces.
  std::filesystem::path identityFileName() const;

  /// Derived settings, valid after LoadParams.
  TQfFtpSSHMode sshMode() const;
  bool useInterimToExchangeMessages() const;
  /// WS_INTERIM with the version segment after the first "/1." replaced by "1.60".
  std::string interimUrl() const;
  /// WS_HO; empty keeps the service client's own address.
  std::string hoApiUrl() const;

  /// Folders, each with a trailing "/".
  std::string getExeFolder() const;
  std::string getPosRootFolder() const;
  std::string getPOSFullFileName() const;
  std::string getConsoleFullFileName() const;
  std::string getImageAcquisitionFolder() const;
  std::string getPRFullLocalFileName() const;

 private:
  int indexOfName(const std::string& name) const;
  void setValueLocked(const std::string& name, const std::string& value);
  std::string buildTextLocked(bool maskPassword) const;
  void writeLocked();
  void writeIdentity(const std::vector<std::string>& identity) const;

  std::filesystem::path FExePath;
  std::filesystem::path FIniFileName;
  mutable std::shared_mutex FLock;
  std::vector<std::string> FParams;
  TQfFtpSSHMode FSshMode = TQfFtpSSHMode::smNormalFtp;
  bool FUseInterimToExchangeMessages = false;
  /// The file was there but could not be used at the last load.
  bool FFoundUnusable = false;
  std::string FInterimUrl;
  std::string FHoApiUrl;
};

/// "pos.exe" and "Quivant.exe" on Windows stations; on Linux the names without ".exe".
inline constexpr const char* gPosExeName = "pos";
inline constexpr const char* gConsoleExeName = "Quivant";

/// A password parameter's plain text: the stored "qf1..." form decoded, any other value as it is.
/// Raises when a stored form does not decode.
std::string PlainPassword(const std::string& value);
/// True for keys whose values are never shown: any name holding PWD, PASS or KEY.
bool IsSecretKey(const std::string& key);
/// The interim document address with the path segment after the first "/1." replaced by "1.60"
/// when another "/" follows; otherwise unchanged.
std::string RewriteInterimUrl(const std::string& url);
/// The folder without its first path segment named "bin" (any case), with a trailing "/".
std::string PosRootOf(const std::string& exeFolder);

}  // namespace kestrune
