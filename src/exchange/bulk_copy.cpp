#include "exchange/bulk_copy.hpp"

#include <memory>
#include <vector>

#include "bo/bo_class_info.hpp"
#include "common/text_utils.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_sql.hpp"

namespace kestrune {

namespace {

std::vector<std::string> columnsOf(const TBOClassInfo& cls) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < cls.FieldsInfos.Count(); ++i)
    names.push_back(cls.FieldsInfos[i].FieldName());
  return names;
}

// A failed insert whose key the table holds already.
bool isDuplicateKey(const std::exception& e) {
  return UpperCase(e.what()).find("PRIMARY") != std::string::npos;
}

bool isKey(const TBOClassInfo& cls, const std::string& name) {
  for (const std::string& key : cls.PKStructure.fieldNames)
    if (SameText(key, name)) return true;
  return false;
}

// The prepared statements of one copy. The insert binds the row by position; the update binds
// the other columns, then the key, each taken from the row by its name.
class TRowWriter {
 public:
  explicit TRowWriter(const TBulkCopyPlan& plan)
      : FColumns(columnsOf(*plan.Class)),
        FKey(plan.Class->PKStructure.fieldNames),
        FAlias(plan.TargetAlias),
        FTable(plan.TargetTable) {
    std::string markers;
    for (std::size_t i = 0; i < FColumns.size(); ++i) markers += i ? ", ?" : "?";
    FInsert =
        CreateBOIBSQLForThread(plan.TargetAlias,
                               "insert into " + plan.TargetTable + " (" +
                                   BulkCopyColumnList(*plan.Class) + ") values (" + markers + ")",
                               false, true);
    if (plan.OnDuplicate != TDuplicateRow::Update) return;
    std::string set, where;
    for (std::size_t i = 0; i < FColumns.size(); ++i)
      if (!isKey(*plan.Class, FColumns[i])) {
        set += (set.empty() ? "" : ", ") + FColumns[i] + " = ?";
        FUpdateOrder.push_back(i);
      }
    for (const std::string& key : plan.Class->PKStructure.fieldNames) {
      where += (where.empty() ? "" : " and ") + key + "=?";
      FUpdateOrder.push_back(static_cast<std::size_t>(plan.Class->FieldsInfos.IndexOf(key)));
    }
    FUpdate = CreateBOIBSQLForThread(
        plan.TargetAlias, "update " + plan.TargetTable + " set " + set + " where " + where, false,
        true);
  }

  /// The row's parameters as name(sqltype:code)=value, joined by ",".
  std::string ParamText(const TIBSQL& row) const {
    std::string text;
    for (std::size_t i = 0; i < FColumns.size(); ++i) {
      const TIBXSQLVAR field = row.Field(static_cast<int>(i));
      text += (i ? "," : "") + FColumns[i] + "(sqltype:" + std::to_string(field.SqlType()) +
              ")=" + field.AsValue().ToText();
    }
    return text;
  }

  /// Inserts the row; false when the target holds its key already.
  bool Insert(const TIBSQL& row) {
    try {
      for (std::size_t i = 0; i < FColumns.size(); ++i)
        FInsert->Param(static_cast<int>(i)) = row.Field(static_cast<int>(i)).AsValue();
      FInsert->ExecQuery();
      return true;
    } catch (const std::exception& e) {
      if (!isDuplicateKey(e)) throw std::runtime_error(std::string("Error at insert: ") + e.what());
      return false;
    }
  }

  /// Puts back the target's row of the row's key that the transaction deleted.
  void PutBack(const TIBSQL& row) const {
    std::string where;
    std::vector<TDbValue> key;
    for (const std::string& name : FKey) {
      where += (where.empty() ? "" : " and ") + name + " = ?";
      key.push_back(row.FieldByName(name).AsValue());
    }
    PutBackDeletedRows(FAlias, FTable, "select * from " + FTable + " where " + where, key);
  }

  void Update(const TIBSQL& row) {
    try {
      for (std::size_t i = 0; i < FUpdateOrder.size(); ++i)
        FUpdate->Param(static_cast<int>(i)) =
            row.Field(static_cast<int>(FUpdateOrder[i])).AsValue();
      FUpdate->ExecQuery();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Error at update: ") + e.what());
    }
  }

 private:
  std::vector<std::string> FColumns, FKey;
  std::string FAlias, FTable;
  std::unique_ptr<TIBSQL> FInsert, FUpdate;
  /// The row's column behind each marker of the update.
  std::vector<std::size_t> FUpdateOrder;
};

}  // namespace

std::string BulkCopyColumnList(const TBOClassInfo& cls, const std::string& prefix) {
  std::string list;
  for (const std::string& name : columnsOf(cls)) list += (list.empty() ? "" : ",") + prefix + name;
  return list;
}

TBulkCopyCounts BulkCopy(TJobThread& thread, TLogNode node, TIBSQL& source,
                         const TBulkCopyPlan& plan) {
  TRowWriter writer(plan);
  TBulkCopyCounts counts;
  const auto status = [&] {
    std::string text = std::to_string(counts.Inserted) + " ins, ";
    if (plan.OnDuplicate == TDuplicateRow::Update && plan.ShowUpdated)
      text += std::to_string(counts.Updated) + " upd, ";
    thread.UpdateLogNodeStatus(node, "", text + std::to_string(counts.Errors) + " err.", -1);
  };
  for (; !source.Eof() && !thread.cancelRequested(); source.Next()) {
    const int rowNumber = counts.Rows++;
    try {
      if (writer.Insert(source)) {
        ++counts.Inserted;
      } else {
        if (plan.DuplicateText) thread.Log(plan.DuplicateText(source), node);
        if (plan.OnDuplicate == TDuplicateRow::Skip) {
          status();
          continue;
        }
        writer.Update(source);
        ++counts.Updated;
      }
      if (plan.AfterRow) plan.AfterRow(source, rowNumber);
    } catch (const std::exception& e) {
      ++counts.Errors;
      thread.Log(
          plan.FailureText(source) + "\r\n" + e.what() + "\r\n" + writer.ParamText(source) + "\r\n",
          node, TLogType::ltError);
      if (plan.StopOnDeadlock && std::string(e.what()).find("deadlock") != std::string::npos) throw;
      if (plan.PutBackOnFailure) writer.PutBack(source);
      if (plan.AfterFailure) plan.AfterFailure(source);
    }
    status();
  }
  if (!plan.StoppedText.empty() && !source.Eof()) throw std::runtime_error(plan.StoppedText);
  return counts;
}

void PutBackDeletedRows(const std::string& alias, const std::string& table,
                        const std::string& select, const std::vector<TDbValue>& params) {
  // The committed state holds what this transaction deleted, as it was.
  std::vector<std::string> columns;
  std::vector<std::vector<TDbValue>> rows;
  bool started = false;
  StartHotTransactionIfNeeded(started, alias, false);
  try {
    auto old = CreateBOIBSQLForThread(alias, select, false, false);
    for (size_t i = 0; i < params.size(); ++i) old->Param(static_cast<int>(i)) = params[i];
    for (old->ExecQuery(); !old->Eof(); old->Next()) {
      std::vector<TDbValue>& row = rows.emplace_back();
      for (int i = 0; i < old->FieldCount(); ++i) row.push_back(old->Field(i).AsValue());
      if (columns.empty())
        for (int i = 0; i < old->FieldCount(); ++i) columns.push_back(old->Field(i).Name());
    }
  } catch (...) {
    RollbackHotTransactionIfStarted(started, alias, false);
    throw;
  }
  CommitHotTransactionIfStarted(started, alias, false, true);
  if (rows.empty()) return;
  std::string names, markers;
  for (size_t i = 0; i < columns.size(); ++i) {
    names += (i ? ", " : "") + columns[i];
    markers += i ? ", ?" : "?";
  }
  auto put = CreateBOIBSQLForThread(
      alias, "insert into " + table + " (" + names + ") values (" + markers + ")", false, true);
  for (const std::vector<TDbValue>& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) put->Param(static_cast<int>(i)) = row[i];
    try {
      put->ExecQuery();
    } catch (const std::exception& e) {
      if (!isDuplicateKey(e)) throw;
    }
  }
}

}  // namespace kestrune
