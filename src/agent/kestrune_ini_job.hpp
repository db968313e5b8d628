// The parameter-file download ("Kestrune Ini Download Job"): fetches "Kestrune.ini" from the
// parameter-file server, folder "/<QFCLID>", while the station's parameter file (as it is at the
// run) is missing, unusable or lacks the head-office address (WS_HO). The fetched file is kept in
// "LastIniDownload/"; only when the server's text differs from the one fetched last time (the
// CASH_ID line aside), or the station has no usable file, or one without WS_HO while the server's
// gives it (once for each file fetched last: a head office that clears WS_HO is not undone at
// every restart), does it replace the station's parameter file and have the agent restarted. Both files are the agent user's only (0600, in a 0700
// folder): they hold passwords. The guardian is started when it does not run, but a restart does
// not need it: one that cannot be started is logged when the reason is new and the download goes
// on.
//
// When it runs next: a file holding WS_HO is looked at again a day later; a server not reached or
// a transfer that failed is tried again 5 minutes later; any other run (nothing new on the server,
// or a cause a retry cannot change: no file there or one past its bound, a login refused, no
// server or client id configured, a station file that cannot be replaced) waits twice as long as
// the one before, from 5 minutes up to a day, and an installed file starts the count again.
//
// The server is a setting: INI_FTP_HOST (empty: no server, the job fails), INI_FTP_PORT ("21"),
// INI_FTP_USER ("kestrune"), INI_FTP_PWD (plain or in the stored "qf1" form); plain passive FTP.
// A server's file that names another server (INI_FTP_HOST and INI_FTP_PORT) is installed with its
// keys as they are; one that names the station's own server takes the station's values for the
// keys it leaves empty, its account (user and password, one pair) only when it gives neither; one
// that names none takes the station's own set, whole.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_params.hpp"
#include "agent/job_thread.hpp"

namespace kestrune {

/// The subfolder of kIniFetchFolder a fetch comes down into, until it is installed.
inline constexpr const char* kIniIncomingFolder = "incoming";

/// The wait after a server not reached or a transfer that failed, and the first of the waits
/// after runs that brought nothing.
inline constexpr int kIniRetrySec = 300;
/// The wait while the station's file holds WS_HO, and the longest of the others.
inline constexpr int kIniCheckPeriodSec = 86400;

/// The lines' text without the first CASH_ID line (every station writes its own cash id into the
/// shared file).
std::string IniTextWithoutCashId(std::vector<std::string> lines);
/// The file's text so; empty when the file does not exist.
std::string IniTextWithoutCashId(const std::filesystem::path& iniFile);

/// The server's file's lines as the station installs them: as they are when they name another
/// server (INI_FTP_HOST, INI_FTP_PORT) than the station's own set (`own`) of the parameter-file
/// server's keys; with the station's values for the keys they leave empty when they name the
/// station's server, the account (INI_FTP_USER and INI_FTP_PWD) only when they give neither; else
/// with the station's set, whole, in place of every line of those keys: one server's host never
/// goes with another's port or account, nor one account's user with another's password.
std::vector<std::string> WithOneServersKeys(std::vector<std::string> fetched,
                                            const std::vector<std::string>& own);

/// What the download keeps from one run to the next (one run at a time, no run beside a killed
/// one).
struct TIniDownloadRuns {
  /// Runs in a row that brought nothing new or met a cause a retry cannot change.
  int quietRuns = 0;
  /// The guardian's start failure the last run met; empty when the guardian ran or started.
  std::string guardianFailure;
  /// The wait after quietRuns such runs: kIniRetrySec doubled for each, up to kIniCheckPeriodSec.
  int quietWaitSec() const;
  void countQuietRun();
};

class TKestruneIniJobThread : public TJobThread {
 public:
  /// `runs` is shared by the job's runs.
  explicit TKestruneIniJobThread(
      std::shared_ptr<TIniDownloadRuns> runs = std::make_shared<TIniDownloadRuns>());

 protected:
  void Execute() override;

 private:
  /// Starts the guardian unless it runs; a failure is logged when it differs from the last run's.
  void startGuardian();
  /// Fetches the server's file and installs it when the station has no usable `file` or the
  /// server's text changed; true when it installed it.
  bool download(const TParameterFile& file);

  std::shared_ptr<TIniDownloadRuns> FRuns;
};

}  // namespace kestrune
