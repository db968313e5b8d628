// The station's parameter file: Name=Value lines beside the executable, loaded whole at start,
// filled with defaults, and written back with its kept keys normalised.
//
// The list is read by the main thread and the running job and changed at run time by one job, so
// every access takes the list's own lock; readers never see a half-applied change.
#pragma once

#include <cstddef>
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
  /// Without a usable file the list takes the parameter-file server's keys from the identity file,
  /// else from the copy fetched last, so that the download can bring a sound file.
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
  /// that differs from the identity's is reported through `log`. The parameter-file server's keys
  /// (kIniServerKeys) of a parameter file loaded whole that names a server (INI_FTP_HOST) are kept
  /// there too, exactly as the file gives them (a key it lacks leaves the identity), for a start
  /// that finds the file missing or unusable (LoadParams). Raises std::runtime_error when the
  /// identity file cannot be read or written.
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
  /// What ApplyAndWriteParams did with a publication.
  struct TApplyResult {
    /// The values that differ from those in force, in the order their names first appear.
    std::vector<TChange> changes;
    /// One line for each item refused (its name, never its value), to be logged: at most
    /// kMaxRefusedShown, then one line that counts the rest. None when the lines are those the
    /// last result returned held.
    std::vector<std::string> refused;
  };
  static constexpr std::size_t kMaxRefusedShown = 16;
  /// Applies a publication of Name=Value items so that applying it again changes nothing: each name
  /// keeps its last value, and a change is counted only where that differs from the value in force
  /// (an FTP_PWD compared as the file gives it back, decoded; an empty value for a key that has a
  /// default, or for QFCLID or CASH_ID, is no change). An item the file cannot hold as written (CR,
  /// LF or NUL in its name or value, an FTP_PWD that does not decode or holds a character outside
  /// the file's code page) is refused alone. A change that makes neither file longer applies; a
  /// longer value of a name the file holds applies only while the file (and, for QFCLID and
  /// CASH_ID, the identity file) stays within kMaxPublishedFileBytes; a new name is added, in the
  /// publication's order, only while the file stays within kMaxParameterFileBytes. Each one
  /// refused is refused alone, the rest applied; but when the file's own form (a plain FTP_PWD
  /// written by hand, stored) would take it past both that bound and its size now, every change
  /// is refused. When anything
  /// changed, the file is read again under the lock and the publication applied onto its current
  /// lines, so a file replaced or edited since the start keeps its other lines; a changed QFCLID or
  /// CASH_ID goes into the identity file first. Raises, changing nothing in the list, when the file
  /// was found unusable at the last load or holds no parameter now (it is never written over) and
  /// when a file cannot be read or written: the same publication is then applied again next time.
  /// `stillWanted`, when given, is asked under the list's lock before anything is applied; false
  /// applies nothing and returns an empty result (a run cancelled or killed meanwhile).
  TApplyResult ApplyAndWriteParams(const std::vector<std::string>& nameValueLines,
                                   const std::function<bool()>& stillWanted = {});
  /// A copy of the lines in file order.
  std::vector<std::string> lines() const;

  const std::filesystem::path& iniFileName() const { return FIniFileName; }
  bool fileExists() const;
  /// True when the file exists and was loaded: the start-up write-back never replaces a file found
  /// unreadable or empty.
  bool writeBackAllowed() const;
  /// "<executable>.identity": QFCLID and CASH_ID lines that no download replaces.
  std::filesystem::path identityFileName() const;
  /// The parameter file fetched last by the download ("LastIniDownload/Kestrune.ini").
  std::filesystem::path keptIniFileName() const;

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
  /// Takes the parameter-file server's keys of the identity file, else of the kept copy, into the
  /// list (never written).
  void takeServerKeysLocked(const TParamLogFunction& log);
  void writeIdentity(const std::vector<std::string>& identity) const;

  std::filesystem::path FExePath;
  std::filesystem::path FIniFileName;
  mutable std::shared_mutex FLock;
  std::vector<std::string> FParams;
  TQfFtpSSHMode FSshMode = TQfFtpSSHMode::smNormalFtp;
  bool FUseInterimToExchangeMessages = false;
  /// The file was there but could not be used at the last load.
  bool FFoundUnusable = false;
  /// The list holds the file's lines of the last load.
  bool FLoadedFromFile = false;
  /// The refusals ApplyAndWriteParams returned last.
  std::vector<std::string> FLastRefused;
  std::string FInterimUrl;
  std::string FHoApiUrl;
};

/// The parameter file's fixed name, locally and on the parameter-file server.
inline constexpr const char* kKestruneIniName = "Kestrune.ini";
/// The folder beside the agent that keeps the parameter file fetched last.
inline constexpr const char* kIniFetchFolder = "LastIniDownload";
/// The largest parameter file: a short list of keys, bounded as a manifest is. The download
/// refuses a larger one, and a publication adds no new name that would make the file larger than
/// that.
inline constexpr std::size_t kMaxParameterFileBytes = 64 * 1024;
/// The most a publication lets the parameter file or the identity file hold: both are read whole
/// at every start and pull, and the identity goes into every head-office call. A name the file
/// holds takes a longer value only within it (the head office moving to https in a file past
/// kMaxParameterFileBytes); a file past it, made by hand, takes no longer value.
inline constexpr std::size_t kMaxPublishedFileBytes = 128 * 1024;
/// What stands at the parameter file's name, read as the start reads it: never waiting on it.
struct TParameterFile {
  /// Nothing stands there (a link to nothing is something).
  bool missing = false;
  /// Why it cannot be used, as a sentence: it cannot be read as a regular file (a FIFO, a link
  /// loop, a folder) or holds no Name=Value line. Empty when it is missing or usable.
  std::string unusable;
  /// Its lines, when it is usable.
  std::vector<std::string> lines;
  /// True when the file can be used.
  bool usable() const { return !missing && unusable.empty(); }
};
TParameterFile ReadParameterFile(const std::filesystem::path& file);

/// The keys that reach the parameter-file server.
inline constexpr const char* kIniServerKeys[] = {"INI_FTP_HOST", "INI_FTP_PORT", "INI_FTP_USER",
                                                 "INI_FTP_PWD"};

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
