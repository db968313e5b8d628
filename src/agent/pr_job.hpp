// The reference-database job: keeps the station's "pr.fdb" at the distribution server's package
// "pr.zip" (a satellite copies it from its central station's share once the central station has
// it), carries the station's own rows into the new database and leaves the stamp
// "LastPrDownloadCompleted.txt" that tells the satellites the package is ready.
//
// The database is replaced safely: the new one is unpacked beside the old under a temporary name
// and checked before any program is closed (a package that cannot be used is refused and not
// fetched again until the manifest changes); the old one is shut down on the server, kept as
// "pr.bak", and put back whenever the replacement does not complete.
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

class TPOSPRJobThread : public TJobThread {
 public:
  /// Seconds the server gives the other users of the old database before it disconnects them.
  int ShutdownForceAfterSec = 60;

 protected:
  void Execute() override;

 private:
  /// True when a new "pr.zip" now lies at the path.
  bool DownloadPRIfNewer(const std::string& zipPath);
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
  /// PRDATABASEINFO row (a generation time other than the manifest's is only a warning). A refused
  /// package is deleted and its manifest kept, so it is not fetched again until the manifest
  /// changes. Raises when the server cannot be reached.
  bool PreparePackage(const std::string& zipPath, const std::string& fresh);
  /// Puts the checked database `fresh` in place, putting the old one back on any failure. True
  /// when the new database is in place.
  bool ReplaceDatabase(const std::string& fresh, const std::string& dbPath);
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
