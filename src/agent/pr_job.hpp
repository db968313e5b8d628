// The reference-database job: keeps the station's "pr.fdb" at the distribution server's package
// "pr.zip" (a satellite copies it from its central station's share once the central station has
// it), carries the station's own rows into the new database and leaves the stamp
// "LastPrDownloadCompleted.txt" that tells the satellites the package is ready.
//
// The database is replaced safely: the new one is unpacked beside the old under a temporary name
// and checked before any program is closed (a package that cannot be used is refused and not
// fetched again until the manifest changes); once the programs are closed the station's own rows
// are read from the old one and written into the new one, which replaces the old only then (a
// package whose database cannot take them is refused too). The old one is shut down on the
// server, kept as "pr.bak", and put back whenever the replacement does not complete; a journal
// beside the database lets the next run complete a replacement that a cut left half-done.
//
// The stamp holds the manifest's generation time of the package installed, and the next run
// compares the server's manifest with it: a package whose database's own time differs from its
// manifest's is installed once.
#pragma once

#include <cstdint>
#include <string>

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

/// True when a replacement of the reference database in `dbFolder` was cut before its end: the
/// database may be shut down until the next refresh completes the replacement.
bool PRReplacementPending(const std::string& dbFolder);

class TPOSPRJobThread : public TJobThread {
 public:
  /// Seconds the server gives the other users of the old database before it disconnects them.
  int ShutdownForceAfterSec = 60;

 protected:
  void Execute() override;

 private:
  /// True when a new "pr.zip" now lies at the path.
  bool DownloadPRIfNewer(const std::string& zipPath, const std::string& stampPath);
  /// True when the database file was moved to its backup name, nobody holding it any more.
  bool RenameExistingFDBasBackupAndMakeSureIsNotUsed(const std::string& dbLocalFullFileName,
                                                     TLogNode parentTaskNode);
  /// True when the entry "pr.fdb" of the zip was written to the destination file.
  bool UnzipPR(const std::string& zipFileName, const std::string& destFile);
  /// Tells the head office's corporate log that the database was refreshed.
  void ReportRefreshToHeadOffice();
  /// Hands the facts of the last read to the main window.
  void PublishPRInfo();
  /// Unpacks the package to `fresh` and checks it can be used: its database opens and holds a
  /// PRDATABASEINFO row (a generation time other than the manifest's is only a warning); else the
  /// package is refused. Raises when the server cannot be reached.
  bool PreparePackage(const std::string& zipPath, const std::string& fresh);
  /// Puts the checked database `fresh`, which holds the station's rows, in place, putting the old
  /// one back on any failure. True when the new database is in place; the journal is gone
  /// unless the new database is in place.
  bool ReplaceDatabase(const std::string& fresh, const std::string& dbPath,
                       const std::string& journal);
  /// Writes the stamp with the journal's time and ends the replacement.
  void FinishReplacement(const std::string& journal, const std::string& stampPath);
  /// Completes the replacement a cut run left half-done (its journal is there): the new
  /// database goes in when the old one was already moved, else the old one stays. Without a
  /// journal, removes an unpacked copy a cut run left.
  void CompleteCutReplacement(const std::string& dbPath, const std::string& fresh,
                              const std::string& journal, const std::string& stampPath);
  /// Logs why the package cannot be used, deletes it and keeps its manifest, so it is not
  /// fetched again until the manifest changes.
  void refusePackage(const std::string& zipPath, const std::string& reason);
  /// The generation time of what is installed: the stamp's manifest time, or the database's own
  /// when later; zero without a database.
  TDateTime installedTime(const std::string& stampPath) const;
  /// The satellite's copy from the central share; false: take the server's.
  bool copyFromCentral(const std::string& zipPath, TLogNode checkNode, bool& retryLater);
  TDateTime readCentralStamp(const std::string& stampPath, TLogNode checkNode);
  bool isSatellite();

  TPRDatabaseArgs FArgs;
  TPRDatabaseInfo FInfo;
  /// The manifest's generation time of the package.
  TDateTime FRemoteTime;
  std::int64_t FSourceFileSize = 0;
  TLogNode FdownloadLogNode = kNoNode;
};

}  // namespace kestrune
