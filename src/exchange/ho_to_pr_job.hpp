// The "HO to PR" job: pulls from the head-office API the rows of some reference tables changed
// since the reference database's last batch, writes them into "pr.fdb", copies published bin
// assignments into PRPRODBYBRANCH, and merges the agent parameters published in the reference
// parameter KESTRUNE_INI (restarting the agent when they changed).
//
// The rows come in the compact row format under the answer's field list. Only the columns the
// table class knows are written, under the names of its field infos, every value bound; a column
// of no value kind in that format keeps what the table holds. The results of tables the line did
// not ask for are set aside together in one counted line, their rows counted as errors. A table's
// field list must hold the table's whole primary key, else its rows are refused (a partial key
// would update many rows, a table without key would duplicate them). An answer whose batch number
// is negative, or behind the one it was asked from while it carries rows, or that answers a table
// it was asked for twice, is refused whole before anything is written. A lower number is the head
// office's counter gone back, and stored, only when no line of the run was answered at or above the
// batch asked from and none carried rows (otherwise it counts as no number): the changes the head
// office made since its restore may be missed, so the reset is logged as an error and the
// reference-database job is asked for. A table's failed rows are logged one by one up to
// kLoggedRowFailures a run, the others counted in one line.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/job.hpp"
#include "agent/job_thread.hpp"
#include "exchange/bulk_copy.hpp"

namespace kestrune {

/// The lines of table names fetched together, one call each; kept for the life of the process.
class TPrJobList {
 public:
  /// The five lines every run fetches.
  TPrJobList();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  /// Appends the line unless it is there.
  void add(const std::string& line);

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FLines;
};

/// The bin-log table's line, fetched once the branch uses bin assignments ("BININFO" "J2").
inline constexpr const char* kBinLogLine = "PRUPD_INVBOBRSUMM_LOG";

class THoToPrJobThread : public TJobThread {
 public:
  explicit THoToPrJobThread(std::shared_ptr<TPrJobList> prJobList);

 protected:
  void Execute() override;

 private:
  struct TCounts {
    int inserted = 0;
    int updated = 0;
    int errors = 0;
    std::string text() const;
    void add(const TCounts& other);
  };

  /// What a line was answered.
  struct TLineAnswer {
    /// The answer's batch number (0: none).
    int batch = 0;
    /// A table of the answer carried rows.
    bool rows = false;
  };

  /// One line in its own transaction.
  TLineAnswer fetchLine(const std::string& line, int pbatch);
  /// Writes the result of one table its line asked for; its counts.
  TCounts writeTable(const std::string& tableName, const std::string& fieldsCsv,
                     const std::vector<std::string>& rows, const std::string& msg,
                     TLogNode lineNode);
  std::vector<std::string> primaryKeyColumns(const std::string& tableName);
  void copyBinAssignments(int pbatch);
  void mergeAgentParameters();

  std::shared_ptr<TPrJobList> FPrJobList;
  TCounts FRun;
  /// The failed rows logged one by one this run, by upper-case table name.
  std::map<std::string, int> FRowFailuresLogged;
};

/// Gives the job its thread, with one list for the life of the process.
void InstallHoToPrJob(TJob& job);

}  // namespace kestrune
