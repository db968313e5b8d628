// The job a link call is made for: its blocking steps signal life to it, end by three quarters
// of its stall time-out at the latest, and stop on its stop request.
#pragma once

#include <chrono>

#include "agent/transfer_monitor.hpp"

namespace kestrune {

/// While alive, link calls made on this thread take `monitor` as their job.
/// REQUIRES: created on the job's thread, around the calls made for the job.
class TLinkCallMonitor {
 public:
  explicit TLinkCallMonitor(ITransferMonitor& monitor);
  ~TLinkCallMonitor();
  TLinkCallMonitor(const TLinkCallMonitor&) = delete;
  TLinkCallMonitor& operator=(const TLinkCallMonitor&) = delete;

  /// The job of the calling thread, or null outside a job.
  static ITransferMonitor* Current();

 private:
  ITransferMonitor* FPrevious;
};

/// The end of one blocking step of a call: `partMs` from now, shortened to three quarters of the
/// job's stall time-out when the call is made for a job.
class TLinkDeadline {
 public:
  explicit TLinkDeadline(int partMs);
  /// Signals life to the job, if any.
  void Alive() const;
  /// True once the step must end: the time is up or the job was asked to stop.
  bool Expired() const;
  /// True when the job was asked to stop.
  bool Cancelled() const;
  /// How long a wait may last before the next check (at most `sliceMs`, never past the end).
  std::chrono::milliseconds Slice(int sliceMs) const;

 private:
  ITransferMonitor* FMonitor;
  std::chrono::steady_clock::time_point FEnd;
};

}  // namespace kestrune
