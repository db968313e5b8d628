// What a file transfer needs from the job that runs it: log lines in the job's log tree, a sign
// of life for the stall check, and the job's cancel flag. The job thread implements it; tests use
// a recording one.
#pragma once

#include <string>

namespace kestrune {

/// A line of the console's log tree, owned by the tree; nullptr means none (the job's own node).
using TLogNode = struct TLogTreeNode*;

/// Kind of a log line; an error line makes the job end with "ERR".
enum TLogType { ltNormal = 0, ltError = 1 };

/// REQUIRES: every call comes from the thread that runs the transfer.
class ITransferMonitor {
 public:
  virtual ~ITransferMonitor() = default;
  /// Adds a line under parentNode (under the job's node when nullptr) and returns it.
  virtual TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) = 0;
  /// Sets a line's status and percentage; an empty msg keeps its text, pct -1 its percentage.
  virtual void UpdateLogNodeStatus(TLogNode node, const std::string& msg,
                                   const std::string& aStatus, int pct) = 0;
  /// True once the job has been asked to stop.
  virtual bool cancelRequested() = 0;
  /// Refreshes the job's last sign of life without logging.
  virtual void NotifyAlive() = 0;
  /// Seconds without a sign of life after which the scheduler kills the job.
  virtual int stallTimeoutSec() = 0;
};

}  // namespace kestrune
