#include "agent/log_tree.hpp"

namespace kestrune {

TLogNode TLogTree::Add(const std::string& msg, TLogNode parent, TLogType logType, TDateTime at) {
  TLogNode id = FNextId++;
  auto parentIt = FNodes.find(parent);
  TNodeInfo info{msg, at, logType, 0, {}, kNoNode, {}};
  if (parentIt == FNodes.end()) {
    FRoots.push_back(id);
  } else {
    info.parent = parent;
    parentIt->second.children.push_back(id);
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
  if (pct != -1) it->second.pct = pct;
  if (!msg.empty()) it->second.msg = msg;
  if (!aStatus.empty()) it->second.status = aStatus;
  if (OnChanged) OnChanged(node);
}

const TNodeInfo* TLogTree::Find(TLogNode node) const {
  auto it = FNodes.find(node);
  return it == FNodes.end() ? nullptr : &it->second;
}

void TLogTree::Clear() {
  FNodes.clear();
  FRoots.clear();
  if (OnChanged) OnChanged(kNoNode);
}

}  // namespace kestrune
