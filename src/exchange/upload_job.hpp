// The upload job ("Send POS Data To Interim Job"): each run opens the station's two databases,
// sends the store database's marked rows group by group (upload_groups), writes the upload
// cycle's status row "KS_STAT_POLL", sends the pending station-log rows and asks for its next
// run, whichever way it ends.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "agent/job.hpp"
#include "agent/job_thread.hpp"
#include "common/date_time.hpp"

namespace kestrune {

/// When a run last wrote the "Kestrune running" station-log row; zero at start-up. Read and
/// written only by the upload job's thread (one run at a time).
extern TDateTime gLastRunningLogTime;

/// Seconds until the next run after a normal end (and a cancellation): the frequency as a whole
/// number (30 when it is not one), at least 2 in demo mode, else at least 30.
int UploadNextRunDelay(const std::string& frequency, bool demoMode);
/// Seconds until the next run after a failed run: 4 x max(30, frequency).
int UploadErrorRunDelay(const std::string& frequency);

class TUploadMemory;

class TPosDataToInterimJobThread : public TJobThread {
 public:
  /// `memory`: what the job remembers across its runs (InstallUploadJob makes one per job).
  explicit TPosDataToInterimJobThread(std::shared_ptr<TUploadMemory> memory)
      : FMemory(std::move(memory)) {}

 protected:
  void Execute() override;

 private:
  std::shared_ptr<TUploadMemory> FMemory;
};

/// Gives the upload job its runs, which share one memory for the agent's life.
void InstallUploadJob(TJob& job);

}  // namespace kestrune
