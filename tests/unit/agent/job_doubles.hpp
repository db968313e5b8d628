// Stand-ins for a job thread in the agent's helper tests: a log tree that records its lines and
// a cancel interface whose pauses move the program's clock instead of waiting.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent/cancellable.hpp"
#include "agent/log_tree.hpp"
#include "support/fake_clock.hpp"

namespace kestrune::test {

/// Records each line with its parent; nodes are numbered from 1 in logging order.
class TRecordingLog final : public ILogTreeIntf {
 public:
  struct TLine {
    std::string msg;
    TLogNode parent;
    TLogType type;
  };
  TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) override {
    Lines.push_back({msg, parentNode, logType});
    return Lines.size();
  }
  void UpdateLogNodeStatus(TLogNode node, const std::string&, const std::string& aStatus,
                           int) override {
    if (node != kNoNode) Status[node] = aStatus;
  }
  /// The texts in logging order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& l : Lines) out.push_back(l.msg);
    return out;
  }
  bool Has(const std::string& msg) const {
    return std::any_of(Lines.begin(), Lines.end(), [&](const TLine& l) { return l.msg == msg; });
  }
  /// The error lines' texts.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& l : Lines)
      if (l.type == TLogType::ltError) out.push_back(l.msg);
    return out;
  }
  /// The node of the first line with that text; kNoNode when none.
  TLogNode NodeOf(const std::string& msg) const {
    for (std::size_t i = 0; i < Lines.size(); ++i)
      if (Lines[i].msg == msg) return i + 1;
    return kNoNode;
  }
  std::vector<TLine> Lines;
  std::map<TLogNode, std::string> Status;
};

/// A job's stop request and pauses on the program's fake clock: a pause moves the clock instead of
/// waiting.
class TSteppedClock final : public ICancellableIntf {
 public:
  TSteppedClock() : FClock(std::chrono::system_clock::now()) {}
  bool cancelRequested() const override { return FCancelled; }
  void RequestCancel() override { FCancelled = true; }
  bool SleepFor(std::chrono::milliseconds duration) const override {
    FClock.advance(duration);
    Slept += duration;
    return !FCancelled;
  }
  /// The pauses taken so far.
  mutable std::chrono::milliseconds Slept{0};

 private:
  mutable FakeClock FClock;
  bool FCancelled = false;
};

}  // namespace kestrune::test
