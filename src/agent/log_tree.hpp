// The log tree: one root node per job run plus the two permanent roots, each node a line with its
// time, kind, status and percentage. The console draws it; the agent works without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/date_time.hpp"

namespace kestrune {

/// The two kinds of log-tree lines.
enum TLogType { ltNormal = 0, ltError = 1 };

/// A node handle; 0 is "none". Handles of cleared nodes simply find nothing.
using TLogNode = std::uint64_t;
inline constexpr TLogNode kNoNode = 0;

/// Logging into a job's node of the log tree; implemented by the job thread and the main window.
class ILogTreeIntf {
 public:
  virtual ~ILogTreeIntf() = default;
  /// Adds a line under `parentNode` (the caller's default node when none) and returns its node.
  virtual TLogNode Log(const std::string& msg, TLogNode parentNode = kNoNode,
                       TLogType logType = TLogType::ltNormal) = 0;
  /// Changes a node's text, status and percentage; empty texts and -1 leave a column as it was.
  virtual void UpdateLogNodeStatus(TLogNode node, const std::string& msg,
                                   const std::string& aStatus, int pct) = 0;
};

/// One line of the tree.
struct TNodeInfo {
  std::string msg;
  TDateTime logdatetime;
  TLogType logType = TLogType::ltNormal;
  int pct = 0;
  std::string status;
  TLogNode parent = kNoNode;
  std::vector<TLogNode> children;
};

/// The tree's data, owned and used by the main thread only.
class TLogTree {
 public:
  /// Adds a node under `parent` (at the root when none or unknown). An error line marks its
  /// parent and every ancestor as error nodes.
  TLogNode Add(const std::string& msg, TLogNode parent, TLogType logType, TDateTime at);
  /// Applies a status update; unknown nodes are ignored.
  void Update(TLogNode node, const std::string& msg, const std::string& aStatus, int pct);
  /// Nullptr when the node does not exist (any more).
  const TNodeInfo* Find(TLogNode node) const;
  const std::vector<TLogNode>& Roots() const { return FRoots; }
  size_t TotalCount() const { return FNodes.size(); }
  void Clear();

  /// Called after every change, so a view can follow.
  std::function<void(TLogNode)> OnChanged;

 private:
  std::map<TLogNode, TNodeInfo> FNodes;
  std::vector<TLogNode> FRoots;
  TLogNode FNextId = 1;
};

}  // namespace kestrune
