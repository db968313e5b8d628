// What a file transfer needs from the job that runs it: log lines in the job's log tree, a sign
// of life for the stall check, and the job's cancel flag. The job thread implements it; tests use
// a recording one.
#pragma once

#include "agent/log_tree.hpp"

namespace kestrune {

/// REQUIRES: every call comes from the thread that runs the transfer.
class ITransferMonitor : public ILogTreeIntf {
 public:
  /// True once the job has been asked to stop.
  virtual bool cancelRequested() const = 0;
  /// Refreshes the job's last sign of life without logging.
  virtual void NotifyAlive() = 0;
  /// Seconds without a sign of life after which the scheduler kills the job.
  virtual int stallTimeoutSec() const = 0;
};

}  // namespace kestrune
