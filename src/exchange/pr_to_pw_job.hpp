// Hours and statistics from the reference database, run after each refresh of it: the branch's
// statistics into the central store database (on the central station), the time cards into the
// branch's hours database (on the station holding it) with the old hours purged, and the
// customers the head office purged deleted from the store database (every station).
#pragma once

#include <string>

#include "agent/job_thread.hpp"

namespace kestrune {

class TfrmMainForm;

/// The connection text of the branch's hours database, named by the time-clock settings
/// (BRINDOKCONFIG) of the branch of `cashId`: the store database of the cash unit of its CASHID
/// line, else its SERVER_DB_FOLDER_PATH folder's "pw.fdb", else empty. Needs "BO_PR" registered
/// for the calling thread; raises "Invalid BranchId: ..." for a cash id shorter than two.
std::string GetHoursDatabasePath(const std::string& cashId);

class TPrHoursToPwJobThread : public TJobThread {
 protected:
  void Execute() override;

 private:
  /// The three parts, with the reference database open.
  void run();
  /// On the central station: the branch's statistics into its store database.
  void statsToCentral();
  /// On the station holding the hours database: the time cards into it, old hours purged.
  void hoursToPunchPw();
  /// The customers the head office purged, deleted from the store database.
  void purgeCustomers();
};

/// Gives the window's "PR to PW (hrs, stats) Job" its thread.
void InstallPrToPwJob(TfrmMainForm& form);

}  // namespace kestrune
