/*
 * Keeps the job that link calls are made for, one per thread, and turns a step's time into an end
 * point cut short by that job's stall time-out. A TLinkDeadline reads the current job once, when
 * it is made.
 */
#include "pns/link_monitor.hpp"

#include <algorithm>

namespace kestrune {
namespace {
thread_local ITransferMonitor* gCurrentMonitor = nullptr;
}

// The previous job is kept so that nested monitors restore it in turn.
TLinkCallMonitor::TLinkCallMonitor(ITransferMonitor& monitor) : FPrevious(gCurrentMonitor) {
  gCurrentMonitor = &monitor;
}

TLinkCallMonitor::~TLinkCallMonitor() { gCurrentMonitor = FPrevious; }

ITransferMonitor* TLinkCallMonitor::Current() { return gCurrentMonitor; }

TLinkDeadline::TLinkDeadline(int partMs) : FMonitor(gCurrentMonitor) {
  int64_t ms = partMs;
  if (FMonitor) {
    FMonitor->NotifyAlive();
    // Seconds times 750 gives three quarters in milliseconds: a 20 s stall time-out cuts a 30000
    // ms part to 15000 ms.
    ms = std::min<int64_t>(ms, FMonitor->stallTimeoutSec() * 750LL);
  }
  FEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

void TLinkDeadline::Alive() const {
  if (FMonitor) FMonitor->NotifyAlive();
}

bool TLinkDeadline::Cancelled() const { return FMonitor && FMonitor->cancelRequested(); }

bool TLinkDeadline::Expired() const {
  return Cancelled() || std::chrono::steady_clock::now() >= FEnd;
}

std::chrono::milliseconds TLinkDeadline::Slice(int sliceMs) const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      FEnd - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(sliceMs));
}

}  // namespace kestrune
