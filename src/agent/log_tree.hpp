// The log tree: one root node per job run plus the two permanent roots, each node a line with its
// time, kind, status and percentage. The console draws it; the agent works without a display.
#pragma once

#include <cstddef>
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

/// How much the tree holds. Its size counts each line's texts and a fixed share per node.
struct TLogTreeLimits {
  /// Past this many nodes the tree is emptied when the next job starts.
  std::size_t maxNodes = 100000;
  /// Past this size the tree is emptied when the next job starts; a run that takes it to twice
  /// this size adds its further lines to the day's file only.
  std::size_t maxBytes = std::size_t{32} << 20;
};

/// The tree's data, owned and used by the main thread only.
class TLogTree {
 public:
  /// What the size counts for a node beside its texts: the node, its handle in its parent and
  /// its place in the console's view.
  static constexpr std::size_t kNodeBytes = 256;

  /// Adds a node under `parent` (at the root when none or unknown), its texts clipped to
  /// kLogLineBytes. An error line marks its parent and every ancestor as error nodes. Returns
  /// kNoNode, adding nothing, once the tree holds twice its maxBytes; the first such line adds
  /// a root line that says so instead.
  TLogNode Add(const std::string& msg, TLogNode parent, TLogType logType, TDateTime at);
  /// Applies a status update, its texts clipped as Add's; unknown nodes are ignored, and texts
  /// that would take the tree past twice its maxBytes are left as they were.
  void Update(TLogNode node, const std::string& msg, const std::string& aStatus, int pct);
  /// Nullptr when the node does not exist (any more).
  const TNodeInfo* Find(TLogNode node) const;
  const std::vector<TLogNode>& Roots() const { return FRoots; }
  size_t TotalCount() const { return FNodes.size(); }
  /// The tree's size as its limits count it.
  size_t TotalBytes() const { return FBytes; }
  /// True past either limit: the tree is to be emptied before the next job starts.
  bool PastLimit() const;
  void SetLimits(const TLogTreeLimits& limits) { FLimits = limits; }
  void Clear();

  /// Called after every change, so a view can follow.
  std::function<void(TLogNode)> OnChanged;

 private:
  TLogNode addNode(std::string msg, TLogNode parent, TLogType logType, TDateTime at);
  bool fits(std::size_t moreBytes) const { return FBytes + moreBytes <= 2 * FLimits.maxBytes; }

  std::map<TLogNode, TNodeInfo> FNodes;
  std::vector<TLogNode> FRoots;
  TLogNode FNextId = 1;
  TLogTreeLimits FLimits;
  std::size_t FBytes = 0;
  bool FFull = false;
};

}  // namespace kestrune
