// A running job's stop request, which long-running helpers poll, and its pause that the request
// ends early. Implemented by the job thread.
#pragma once

#include <chrono>

namespace kestrune {

class ICancellableIntf {
 public:
  virtual ~ICancellableIntf() = default;
  /// True once the job has been asked to stop.
  virtual bool cancelRequested() const = 0;
  /// Asks the job to stop.
  virtual void RequestCancel() = 0;
  /// Waits, returning early (false) when the job is asked to stop.
  virtual bool SleepFor(std::chrono::milliseconds duration) const = 0;
};

}  // namespace kestrune
