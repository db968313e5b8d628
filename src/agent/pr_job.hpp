// The reference-database job: keeps the station's "pr.fdb" at the distribution server's package
// "pr.zip" (a satellite copies it from its central station's share once the central station has
// it, and takes it only at the size the server gives), carries the station's own rows into the
// new database and leaves the stamp "LastPrDownloadCompleted.txt" that tells the satellites the
// package is ready.
//
// The database is replaced safely: the new one is unpacked beside the old under a temporary name
// and checked before any program is closed (it must hold what the station's facts and rows are
// read from, and be newer than the one in place); once the programs are closed the station's own
// rows are read from the old one and written into the new one, which replaces the old only then.
// The old one is shut down on the server, kept as "pr.bak", and put back whenever the
// replacement does not complete; a journal beside the database lets the next run complete a
// replacement that a cut left half-done, and it stays until the database in place is online. A
// database in place whose rows cannot be read is never replaced; one that does not open is
// brought online (a cut may have left it shut down) before it is read again, and one the server
// takes for no database is kept aside ("pr.fdb.damaged-<time>") for the package to take its place.
//
// What became of the last package fetched (fetched whole, installed, refused, not newer, a
// Firebird set-up asked) is remembered with the server's file ("pospr-package.fetched"): a
// package fetched whole is used again rather than fetched again (under another manifest only when
// the server gives the file's time), a refused or older one is not fetched again until the
// server's file or manifest changes, one that failed for the station after the programs were
// closed is not tried before 6 hours, and one the station's Firebird did not open not before that
// Firebird changes or 6 hours pass. Without a database in place none is installed or older: the
// package kept here is installed. The programs the refresh closes are named in
// "pospr-relaunch.pending" beside the agent until they run again, so a kill or a power cut never
// leaves them closed; without a replacement under way they start again once the database in place
// reads whole, before the server is asked anything, or at the end of the run when a package
// fetched whole is kept here to be installed without closing them.
//
// The stamp holds the manifest's generation time of the package installed, and the next run
// compares the server's manifest with it; it follows the manifest of the installed server's file
// when that comes later, and is written again when its write failed.
#pragma once

#include <cstdint>
#include <string>

#include "agent/fetched_package.hpp"
#include "agent/job_thread.hpp"
#include "agent/pr_database_info.hpp"
#include "tables/store/station_log.hpp"

namespace kestrune {

/// The head office's corporate log as the job reports a refresh to it; main registers the
/// head-office wrappers.
class IQfCorpLogEvents {
 public:
  virtual ~IQfCorpLogEvents() = default;
  /// Queues the event and returns at once; a failure is not reported.
  virtual void WriteToQfCorpLogAsync(const TStationLogEvent& event) = 0;
};

/// Registers the sender (at start-up, before any job runs); none: refreshes are not reported.
void SetQfCorpLogEvents(IQfCorpLogEvents* sender);

/// The stamp beside the reference database after a successful refresh.
inline constexpr const char* kPrStampFileName = "LastPrDownloadCompleted.txt";

class TAgentParams;

/// True when a refresh was cut before its end: a replacement of the reference database under
/// way (it may be left shut down) or programs it closed and did not start again. The next start
/// runs the refresh first, which completes it.
bool PRRefreshCut(const TAgentParams& params);

class TPOSPRJobThread : public TJobThread {
 public:
  /// Seconds the server gives the other users of the old database before it disconnects them.
  int ShutdownForceAfterSec = 60;

 protected:
  void Execute() override;

 private:
  /// The files of a refresh.
  struct TFiles {
    std::string zip, db, fresh, backup, journal, stamp, record;
  };

  /// True when a new "pr.zip" now lies at the path.
  bool DownloadPRIfNewer(const std::string& zipPath, const std::string& stampPath);
  /// True when the database file was moved to its backup name, nobody holding it any more.
  bool RenameExistingFDBasBackupAndMakeSureIsNotUsed(const std::string& dbLocalFullFileName,
                                                     TLogNode parentTaskNode);
  /// True when the entry "pr.fdb" of the zip was written to the destination file; false when the
  /// package cannot be unpacked (logged). Raises when the station could not write it (its disk,
  /// a stop request): no fault of the package.
  bool UnzipPR(const std::string& zipFileName, const std::string& destFile);
  /// Tells the head office's corporate log that the database was refreshed.
  void ReportRefreshToHeadOffice();
  /// Hands the facts of the last read to the main window.
  void PublishPRInfo();
  /// Unpacks the package to the fresh file and checks, before anything is closed, that it can
  /// take the place of the database in place, whose station's `rows` it must take, and is newer;
  /// else it is refused or set aside. Raises for what is not the package's fault.
  bool PreparePackage(TPRCarriedRows& rows);
  /// Puts the checked fresh database, which holds the station's rows, in place, putting the old
  /// one back on any failure. True when the new database is in place. The journal goes only once
  /// the database in place is online; raises when that cannot be done now.
  bool ReplaceDatabase();
  /// Writes the stamp with the journal's time (none after a put-back) and ends the replacement.
  void FinishReplacement();
  /// Writes the stamp with a manifest's time; a failure is logged and the run goes on.
  void writeStamp(const std::string& time);
  /// Moves a database in place that the server takes for no database (or a corrupt one) aside,
  /// under a name with the time that no refresh removes, with an error line. False when the
  /// server does not say so.
  bool SetAsideIfNotADatabase();
  /// Completes the replacement a cut run left half-done (its journal is there): the new
  /// database goes in when the old one was already moved, else the old one stays; either way it
  /// is brought online first. Without a journal, removes an unpacked copy a cut run left.
  void CompleteCutReplacement();
  /// Brings the database at `path` back to normal use and makes sure it opens; raises when it
  /// does not (the server down, the shutdown not undone).
  void BringOnline(const std::string& path, TLogNode node);
  /// Starts the programs a refresh closed, once the database in place is whole.
  void RelaunchClosedPrograms();
  /// Logs why the package cannot be used, deletes it and records the refusal with the server's
  /// file, so it is not fetched again until the server's file or manifest changes.
  void refusePackage(const std::string& reason);
  /// The station's Firebird could not use the package: asks for the Firebird set-up job, once
  /// for the same package.
  void askFirebirdSetUp(const std::string& reason);
  /// The station's Firebird as a reason names it: its instance folder, which a set-up that
  /// installs another version changes.
  std::string stationFirebird() const;
  /// The server's file offered now is the one `record` says is installed: the record and the
  /// stamp follow the offered manifest (one that came after its package) and a stamp not written
  /// is written.
  void recordInstalledAsOffered(const TFetchRecord& record, TLogNode node);
  /// Remembers what became of the package fetched in this run; a record that cannot be written
  /// is logged as an error and the run goes on.
  void recordFetch(TFetchOutcome outcome, const std::string& detail);
  /// The generation time of what is installed: the stamp's manifest time, or the database's own
  /// when later; zero without a database.
  TDateTime installedTime(const std::string& stampPath) const;
  /// The satellite's copy from the central share; false: take the server's.
  bool copyFromCentral(const std::string& zipPath, TLogNode checkNode, bool& retryLater);
  TDateTime readCentralStamp(const std::string& stampPath, TLogNode checkNode);
  bool isSatellite();

  TFiles F;
  TPRDatabaseArgs FArgs;
  TPRDatabaseInfo FInfo;
  /// The manifest's generation time of the package.
  TDateTime FRemoteTime;
  /// The package as the server offered it in this run (while a cut replacement is completed, the
  /// one the cut run installed).
  TFetchedPackage FOffered;
  /// The run uses the pr.zip an earlier run fetched whole, not one it fetched itself.
  bool FZipKept = false;
  std::int64_t FSourceFileSize = 0;
  TLogNode FdownloadLogNode = kNoNode;
};

}  // namespace kestrune
