/*
 * Mirrors the form's log tree as a Qt item model. The constructor reads the whole tree into two
 * maps, the row of each node under its parent and the number of children each parent has
 * announced, and then subscribes to the form's listener, so every later change arrives through
 * changed(). A node travels as the internal id of its index. index() takes children from the tree,
 * but rowCount() counts only announced children, so a view never reaches a node before its insert
 * notification. A change for kNoNode resets the whole model.
 */
#include "console/log_tree_model.hpp"

#include <QBrush>

#include "agent/main_form.hpp"
#include "common/format_settings.hpp"

namespace kestrune {

TLogTreeModel::TLogTreeModel(TfrmMainForm& form, QObject* parent)
    : QAbstractItemModel(parent), FForm(form) {
  // The maps are filled before the listener is attached, so the first reported change finds the
  // existing nodes already counted.
  rebuild();
  FForm.setLogTreeListener([this](TLogNode node) { changed(node); });
}

// The listener captures this, so it is cleared before the model goes away.
TLogTreeModel::~TLogTreeModel() { FForm.setLogTreeListener(nullptr); }

void TLogTreeModel::rebuild() {
  FRow.clear();
  FCount.clear();
  const TLogTree& tree = FForm.LogTree();
  // A std::function is used because a lambda cannot call itself by name.
  std::function<void(TLogNode, const std::vector<TLogNode>&)> walk =
      [&](TLogNode parent, const std::vector<TLogNode>& children) {
        // Every visited node gets a count, leaves too (0). Example: roots [a, b] where a has child
        // c gives FCount[kNoNode]=2, FRow[a]=0, FRow[b]=1, FCount[a]=1, FRow[c]=0,
        // FCount[b]=FCount[c]=0.
        FCount[parent] = static_cast<int>(children.size());
        for (size_t i = 0; i < children.size(); ++i) {
          FRow[children[i]] = static_cast<int>(i);
          walk(children[i], tree.Find(children[i])->children);
        }
      };
  walk(kNoNode, tree.Roots());
}

void TLogTreeModel::changed(TLogNode node) {
  if (node == kNoNode) {
    beginResetModel();
    rebuild();
    endResetModel();
    return;
  }
  const TNodeInfo* info = FForm.LogTree().Find(node);
  if (info == nullptr) return;
  // A node that is already announced has only changed its texts, so its whole row, columns 0 to 2,
  // is refreshed.
  if (FRow.contains(node)) {
    emit dataChanged(indexOf(node, colLogEntry), indexOf(node, colLogTime));
    if (OnNodeChanged) OnNodeChanged(node, false);
    return;
  }
  // A new node is appended after its parent's announced children. Example: a parent with 2
  // announced children gives row 2, and the count becomes 3. The maps change between
  // beginInsertRows and endInsertRows, as Qt requires.
  const int row = FCount[info->parent];
  beginInsertRows(indexOf(info->parent), row, row);
  FRow[node] = row;
  ++FCount[info->parent];
  endInsertRows();
  // An error line has turned its ancestors red.
  if (info->logType == TLogType::ltError)
    for (TLogNode p = info->parent; p != kNoNode; p = FForm.LogTree().Find(p)->parent)
      emit dataChanged(indexOf(p, colLogEntry), indexOf(p, colLogTime));
  // Called after endInsertRows, so the view already holds the new row, for example to scroll to
  // it.
  if (OnNodeChanged) OnNodeChanged(node, true);
}

QModelIndex TLogTreeModel::indexOf(TLogNode node, int column) const {
  auto it = FRow.find(node);
  if (it == FRow.end()) return {};
  return createIndex(it->second, column, static_cast<quintptr>(node));
}

TLogNode TLogTreeModel::nodeOf(const QModelIndex& index) const {
  return index.isValid() ? static_cast<TLogNode>(index.internalId()) : kNoNode;
}

QModelIndex TLogTreeModel::index(int row, int column, const QModelIndex& parent) const {
  // The bound is the announced count, not the size of the tree's child list.
  if (row < 0 || column < 0 || column >= 3 || row >= rowCount(parent)) return {};
  const TLogNode p = nodeOf(parent);
  const std::vector<TLogNode>* children = &FForm.LogTree().Roots();
  // The row is used as the position in the tree's child list of the parent, or in the roots for a
  // top-level index.
  if (p != kNoNode) children = &FForm.LogTree().Find(p)->children;
  return createIndex(row, column, static_cast<quintptr>((*children)[row]));
}

QModelIndex TLogTreeModel::parent(const QModelIndex& child) const {
  const TNodeInfo* info = FForm.LogTree().Find(nodeOf(child));
  // Top-level nodes answer with the invalid index, as Qt expects for roots.
  if (info == nullptr || info->parent == kNoNode) return {};
  return indexOf(info->parent);
}

int TLogTreeModel::rowCount(const QModelIndex& parent) const {
  // Only column 0 has children, following the Qt tree convention.
  if (parent.column() > 0) return 0;
  auto it = FCount.find(nodeOf(parent));
  return it == FCount.end() ? 0 : it->second;
}

int TLogTreeModel::columnCount(const QModelIndex&) const { return 3; }

QVariant TLogTreeModel::data(const QModelIndex& index, int role) const {
  const TNodeInfo* info = FForm.LogTree().Find(nodeOf(index));
  if (info == nullptr) return {};
  switch (role) {
    case Qt::DisplayRole:
      if (index.column() == colLogEntry) return QString::fromStdString(info->msg);
      if (index.column() == colStatus) return QString::fromStdString(info->status);
      return QString::fromStdString(FormatDateTime("yyyy-mm-dd hh:nn:ss", info->logdatetime));
    case Qt::ForegroundRole:
      return QBrush(info->logType == TLogType::ltError ? Qt::red : Qt::black);
    case PctRole:
      return info->pct;
    case ErrorRole:
      return info->logType == TLogType::ltError;
    default:
      return {};
  }
}

QVariant TLogTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kTitles[] = {"Log entry", "Status", "Log Time"};
  return section >= 0 && section < 3 ? QString(kTitles[section]) : QVariant();
}

}  // namespace kestrune
