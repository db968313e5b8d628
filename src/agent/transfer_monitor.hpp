// What a file transfer needs from the job that runs it: log lines in the job's log tree, a sign
// of life for the stall check, and the job's cancel flag. The job thread implements it; tests use
// a recording one.
#pragma once

#include <algorithm>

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

/// A transfer's wait, in ms, cut to three quarters of the monitor's stall time-out so that a hung
/// server ends the transfer with an error before the scheduler kills the job; at least a second.
inline long CutToStallTimeout(long ms, const ITransferMonitor* monitor) {
  if (monitor && monitor->stallTimeoutSec() > 0)
    ms = std::min<long>(ms, monitor->stallTimeoutSec() * 750L);
  return std::max<long>(ms, 1000);
}

}  // namespace kestrune
