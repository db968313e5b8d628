/*
 * Keeps the log tree as a map of nodes keyed by ever-rising handles plus a list of roots, sizing
 * it as each node's texts plus kNodeBytes. Add and Update refuse growth past twice maxBytes, while
 * PastLimit tells the caller when to Clear before the next job.
 */
#include "agent/log_tree.hpp"

#include "common/text_utils.hpp"

namespace kestrune {

TLogNode TLogTree::Add(const std::string& msg, TLogNode parent, TLogType logType, TDateTime at) {
  std::string text = ClipText(msg, kLogLineBytes);
  // A node costs kNodeBytes plus its clipped text; its status starts empty.
  if (fits(kNodeBytes + text.size())) return addNode(std::move(text), parent, logType, at);
  // FFull shows the notice once per fill, until Clear resets it; the notice goes through addNode,
  // so it is added even past the limit.
  if (!FFull) {
    FFull = true;
    addNode("The log tree is full: further lines are in the day's log file only.", kNoNode,
            TLogType::ltNormal, at);
  }
  return kNoNode;
}

TLogNode TLogTree::addNode(std::string msg, TLogNode parent, TLogType logType, TDateTime at) {
  // Handles are never reused, also after Clear, so a stale handle finds nothing.
  TLogNode id = FNextId++;
  auto parentIt = FNodes.find(parent);
  FBytes += kNodeBytes + msg.size();
  TNodeInfo info{std::move(msg), at, logType, 0, {}, kNoNode, {}};
  if (parentIt == FNodes.end()) {
    FRoots.push_back(id);
  } else {
    info.parent = parent;
    parentIt->second.children.push_back(id);
    // The mark climbs parent links to the root, so one failed step shows its whole job run as an
    // error.
    if (logType == TLogType::ltError)
      for (auto p = parent; p != kNoNode;) {
        auto& node = FNodes.at(p);
        node.logType = TLogType::ltError;
        p = node.parent;
      }
  }
  FNodes.emplace(id, std::move(info));
  if (OnChanged) OnChanged(id);
  return id;
}

void TLogTree::Update(TLogNode node, const std::string& msg, const std::string& aStatus, int pct) {
  auto it = FNodes.find(node);
  if (it == FNodes.end()) return;
  TNodeInfo& info = it->second;
  if (pct != -1) info.pct = pct;
  // Each text replaces the old one only where the tree has room for the difference.
  for (auto [text, kept] : {std::pair{&msg, &info.msg}, std::pair{&aStatus, &info.status}}) {
    if (text->empty()) continue;
    std::string clipped = ClipText(*text, kLogLineBytes);
    // Shorter or equal texts always go in; growth must fit: with maxBytes 32 MiB, a text 100 bytes
    // longer is refused once the tree holds over 64 MiB minus 100 bytes.
    if (clipped.size() > kept->size() && !fits(clipped.size() - kept->size())) continue;
    FBytes = FBytes - kept->size() + clipped.size();
    *kept = std::move(clipped);
  }
  if (OnChanged) OnChanged(node);
}

const TNodeInfo* TLogTree::Find(TLogNode node) const {
  auto it = FNodes.find(node);
  return it == FNodes.end() ? nullptr : &it->second;
}

bool TLogTree::PastLimit() const {
  return FNodes.size() > FLimits.maxNodes || FBytes > FLimits.maxBytes;
}

void TLogTree::Clear() {
  FNodes.clear();
  FRoots.clear();
  FBytes = 0;
  FFull = false;
  // kNoNode tells the view that the whole tree changed.
  if (OnChanged) OnChanged(kNoNode);
}

}  // namespace kestrune
