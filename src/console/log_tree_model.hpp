// The log tree as a Qt item model: three columns ("Log entry", "Status", "Log Time"), error lines
// and their ancestors in red, and the percentage of a node for the status bar.
#pragma once

#include <QAbstractItemModel>
#include <functional>
#include <unordered_map>

#include "agent/log_tree.hpp"

namespace kestrune {

class TfrmMainForm;

class TLogTreeModel final : public QAbstractItemModel {
 public:
  enum TColumn { colLogEntry = 0, colStatus = 1, colLogTime = 2 };
  /// The node's percentage (int) for the status column's bar.
  static constexpr int PctRole = Qt::UserRole + 1;
  /// True for an error node (int role value 0 or 1).
  static constexpr int ErrorRole = Qt::UserRole + 2;

  /// Follows the form's log tree from now on; the nodes it holds already are shown too.
  explicit TLogTreeModel(TfrmMainForm& form, QObject* parent = nullptr);
  ~TLogTreeModel() override;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  /// The index of a node; invalid for none or an unknown node.
  QModelIndex indexOf(TLogNode node, int column = 0) const;
  TLogNode nodeOf(const QModelIndex& index) const;

  /// Called after a node has been added and announced to the views (`added`), or changed.
  std::function<void(TLogNode, bool added)> OnNodeChanged;

 private:
  void changed(TLogNode node);
  /// Reads the whole tree again (start, and after the tree was emptied).
  void rebuild();
  void announce(TLogNode node, TLogNode parent, int row);

  TfrmMainForm& FForm;
  /// Row of every announced node under its parent.
  std::unordered_map<TLogNode, int> FRow;
  /// Announced children per parent (kNoNode: the roots). Views only see announced nodes, so the
  /// counts grow exactly with the insert notifications.
  std::unordered_map<TLogNode, int> FCount;
};

}  // namespace kestrune
