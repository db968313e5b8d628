// Sales statistics of the station: PWSTATORDERDETAIL rows rebuilt from the station's invoiced
// order lines (one per line and sales representative, with the rep's share), the job that
// rebuilds them every night at 04:00, and the job that sends them to the branch's central store
// database with the reference database's calendar. Every value of the statements is bound.
#pragma once

#include <string>
#include <vector>

#include "agent/job_thread.hpp"
#include "db/db_value.hpp"

namespace kestrune {

class TfrmMainForm;

/// Runs one statement in the calling thread's update transaction of "BO_PW", which the caller
/// started and ends; the rows affected. A failure is logged under `node` with the statement and
/// raised again.
int ExecStatsStatement(TJobThread& thread, TLogNode node, const std::string& sql,
                       const std::vector<TDbValue>& params);

/// True when the store database ("BO_PW") holds no statistics row yet.
bool StatsTableEmpty();

/// Rebuilds the station's own statistics rows of branch `branchId` from its invoiced order lines
/// of the last 450 days at most (rows protected from rebuilds are kept), then resolves their
/// products and merchandise departments from "BO_PR". Needs "BO_PW" and "BO_PR" registered for
/// the calling thread and the station's short key; without the key it logs why and does nothing.
/// The clean-up and the rebuilt rows are committed together; a row still to be sent goes only
/// with its line rebuilt in its place. An order line that cannot be rebuilt is logged and keeps
/// its rows; once the others are committed, that raises.
void RebuildLocalStats(TJobThread& thread, TLogNode node, const std::string& branchId);

class TRebuildRecentStatsJobThread : public TJobThread {
 protected:
  void Execute() override;
};

/// Rows the send job takes a run.
inline constexpr int kSendStatsBatch = 500;

/// Copies the rows flagged for sending into the central store database ("CENTRAL_PW"), a batch
/// a run, rows that failed there before last, central side committed first: a failure between
/// the two commits only makes the next run send the rows again, which then update what the
/// central database holds.
class TSendStatsJobThread : public TJobThread {
 public:
  explicit TSendStatsJobThread(int batchSize = kSendStatsBatch) : FBatchSize(batchSize) {}

 protected:
  void Execute() override;

 private:
  int FBatchSize;
};

/// Gives the statistics jobs of the window their threads; the send job takes `sendBatch` rows a
/// run.
void InstallStatsJobs(TfrmMainForm& form, int sendBatch = kSendStatsBatch);

}  // namespace kestrune
