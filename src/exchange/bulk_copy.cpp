#include "exchange/bulk_copy.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bo/bo_class_info.hpp"
#include "common/text_utils.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_error.hpp"
#include "db/ib_sql.hpp"

namespace kestrune {

namespace {

// Firebird's code for a write refused by a primary or unique key.
constexpr long kUniqueKeyViolation = 335544665;
// What a failed row's line shows of each value: enough to tell the row.
constexpr std::size_t kValueEchoBytes = 100;

std::vector<std::string> columnsOf(const TBOClassInfo& cls) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < cls.FieldsInfos.Count(); ++i)
    names.push_back(cls.FieldsInfos[i].FieldName());
  return names;
}

// A write refused by a primary or unique key: which one, its text names.
bool isKeyViolation(const std::exception& e) {
  const auto* ib = dynamic_cast<const EIBError*>(&e);
  return ib != nullptr && ib->HasErrorCode(kUniqueKeyViolation);
}

// A key violation raised by the table's primary key itself, not by another unique key, whose
// refusal reads the same but for the constraint's name. Only the message's first line, the
// constraint's, is read: the lines after it quote the row's values.
bool isPrimaryKeyClash(const std::exception& e, const TTablePrimaryKey& key) {
  const std::string_view text = e.what();
  return !key.Constraint.empty() && isKeyViolation(e) &&
         text.substr(0, text.find('\n')).find("constraint \"" + key.Constraint + "\"") !=
             std::string_view::npos;
}

// The columns that name a row of the table: its primary key, or the class's key when the table
// declares none.
const std::vector<std::string>& rowKeyOf(const TTablePrimaryKey& key,
                                         const std::vector<std::string>& classKey) {
  return key.Columns.empty() ? classKey : key.Columns;
}

// Whether the table holds, in the calling thread's update transaction, a row with the values
// that `row` (given by its columns' names and values) has in the `key` columns.
bool keyIsThere(const std::string& alias, const std::string& table,
                const std::vector<std::string>& key, const std::vector<std::string>& columns,
                const std::vector<TDbValue>& row) {
  std::string where;
  std::vector<TDbValue> values;
  for (const std::string& name : key) {
    const auto at = std::find_if(columns.begin(), columns.end(),
                                 [&](const std::string& c) { return SameText(c, name); });
    if (at == columns.end()) return false;
    where += (where.empty() ? "" : " and ") + name + " = ?";
    values.push_back(row[static_cast<size_t>(at - columns.begin())]);
  }
  return BoGetSqlValueInt(alias, "select count(*) from " + table + " where " + where, true, 0,
                          values) > 0;
}

bool isKey(const TBOClassInfo& cls, const std::string& name) {
  for (const std::string& key : cls.PKStructure.fieldNames)
    if (SameText(key, name)) return true;
  return false;
}

// PutBackDeletedRows, which hands the line of each row that cannot come back to `lost`.
void putBackRows(const std::string& alias, const std::string& table,
                 const std::vector<std::string>& classKey, const std::string& select,
                 const std::vector<TDbValue>& params,
                 const std::function<void(const std::string& line)>& lost) {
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
  std::optional<TTablePrimaryKey> key;
  for (const std::vector<TDbValue>& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) put->Param(static_cast<int>(i)) = row[i];
    try {
      put->ExecQuery();
    } catch (const std::exception& e) {
      if (!isKeyViolation(e)) throw;
      if (!key) key = ReadPrimaryKey(alias, table);
      if (keyIsThere(alias, table, rowKeyOf(*key, classKey), columns, row)) continue;
      // Another unique key holds one of its values now: the row cannot come back. The same data
      // would fail the same way at every run, so its line gives it whole and the copy goes on.
      std::string values;
      for (size_t i = 0; i < row.size(); ++i)
        values += (i ? "," : "") + columns[i] + "=" + row[i].ToText();
      lost("A " + table + " row deleted before its copy could not be put back: " + e.what() +
           "\r\n" + ClipText(values));
    }
  }
}

// The prepared statements of one copy. The insert binds the row by position; the update binds
// the other columns, then the key, each taken from the row by its name.
class TRowWriter {
 public:
  explicit TRowWriter(const TBulkCopyPlan& plan)
      : FColumns(columnsOf(*plan.Class)),
        FKey(plan.Class->PKStructure.fieldNames),
        FAlias(plan.TargetAlias),
        FTable(plan.TargetTable),
        FPrimaryKey(ReadPrimaryKey(plan.TargetAlias, plan.TargetTable)) {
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

  /// The row's parameters as name(sqltype:code)=value, joined by ",", each value clipped.
  std::string ParamText(const TIBSQL& row) const {
    std::string text;
    for (std::size_t i = 0; i < FColumns.size(); ++i) {
      const TIBXSQLVAR field = row.Field(static_cast<int>(i));
      text += (i ? "," : "") + FColumns[i] + "(sqltype:" + std::to_string(field.SqlType()) +
              ")=" + ClipText(field.AsValue().ToText(), kValueEchoBytes);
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
      if (!isDuplicate(e, row))
        throw std::runtime_error(std::string("Error at insert: ") + e.what());
      return false;
    }
  }

  /// Puts back the target's row of the row's key that the transaction deleted; the line of a
  /// row that cannot come back goes to `lost`.
  void PutBack(const TIBSQL& row, const std::function<void(const std::string& line)>& lost) const {
    std::string where;
    std::vector<TDbValue> key;
    for (const std::string& name : FKey) {
      where += (where.empty() ? "" : " and ") + name + " = ?";
      key.push_back(row.FieldByName(name).AsValue());
    }
    putBackRows(FAlias, FTable, FKey, "select * from " + FTable + " where " + where, key, lost);
  }

  void Update(const TIBSQL& row) {
    try {
      for (std::size_t i = 0; i < FUpdateOrder.size(); ++i)
        FUpdate->Param(static_cast<int>(i)) =
            row.Field(static_cast<int>(FUpdateOrder[i])).AsValue();
      FUpdate->ExecQuery();
      // Its key gone meanwhile, or held by the table under other columns: the row did not go.
      if (FUpdate->RowsAffected() == 0) throw std::runtime_error("no row of its key was found.");
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Error at update: ") + e.what());
    }
  }

 private:
  // A refused insert whose key the target holds: refused by its primary key, or, in a table
  // that declares none, by a unique key while a row of the class's key is there.
  bool isDuplicate(const std::exception& e, const TIBSQL& row) const {
    if (!FPrimaryKey.Constraint.empty()) return isPrimaryKeyClash(e, FPrimaryKey);
    if (!isKeyViolation(e)) return false;
    std::vector<TDbValue> values;
    for (std::size_t i = 0; i < FColumns.size(); ++i)
      values.push_back(row.Field(static_cast<int>(i)).AsValue());
    return keyIsThere(FAlias, FTable, FKey, FColumns, values);
  }

  std::vector<std::string> FColumns, FKey;
  std::string FAlias, FTable;
  TTablePrimaryKey FPrimaryKey;
  std::unique_ptr<TIBSQL> FInsert, FUpdate;
  /// The row's column behind each marker of the update.
  std::vector<std::size_t> FUpdateOrder;
};

}  // namespace

TTablePrimaryKey ReadPrimaryKey(const std::string& alias, const std::string& table) {
  TTablePrimaryKey key;
  auto sql = CreateBOIBSQLForThread(
      alias,
      "select rc.rdb$constraint_name, s.rdb$field_name from rdb$relation_constraints rc join "
      "rdb$index_segments s on s.rdb$index_name = rc.rdb$index_name where "
      "rc.rdb$constraint_type = 'PRIMARY KEY' and rc.rdb$relation_name = ? order by "
      "s.rdb$field_position",
      false, true);
  sql->Param(0) = TDbValue(UpperCase(table));
  for (sql->ExecQuery(); !sql->Eof(); sql->Next()) {
    key.Constraint = Trim(sql->Field(0).AsString());
    key.Columns.push_back(UpperCase(Trim(sql->Field(1).AsString())));
  }
  return key;
}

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
  // A table whose rows all fail would log each at every run: the copy's first few lines (a
  // failed row's, a row that cannot be put back) say why, the others are counted.
  int logged = 0, rowsLeftOut = 0, putBacksLeftOut = 0;
  const auto nextLogged = [&logged] {
    if (logged == kLoggedRowFailures) return false;
    ++logged;
    return true;
  };
  int duplicatesLogged = 0, duplicatesLeftOut = 0;
  for (; !source.Eof() && !thread.cancelRequested(); source.Next()) {
    const int rowNumber = counts.Rows++;
    try {
      if (writer.Insert(source)) {
        ++counts.Inserted;
      } else {
        if (plan.DuplicateText) {
          if (!plan.LimitDuplicateLines || duplicatesLogged++ < kLoggedRowFailures)
            thread.Log(plan.DuplicateText(source), node);
          else
            ++duplicatesLeftOut;
        }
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
      if (nextLogged())
        thread.Log(plan.FailureText(source) + "\r\n" + e.what() + "\r\n" +
                       writer.ParamText(source) + "\r\n",
                   node, TLogType::ltError);
      else
        ++rowsLeftOut;
      if (plan.StopOnDeadlock && std::string(e.what()).find("deadlock") != std::string::npos) throw;
      if (plan.PutBackOnFailure)
        writer.PutBack(source, [&](const std::string& line) {
          if (nextLogged())
            thread.Log(line, node, TLogType::ltError);
          else
            ++putBacksLeftOut;
        });
      if (plan.AfterFailure) plan.AfterFailure(source);
    }
    status();
  }
  if (duplicatesLeftOut > 0)
    thread.Log(std::to_string(duplicatesLeftOut) + " more row(s) of " + plan.TargetTable +
                   " were there already; the first " + std::to_string(kLoggedRowFailures) +
                   " are logged.",
               node);
  if (rowsLeftOut + putBacksLeftOut > 0) {
    std::string text;
    if (rowsLeftOut > 0)
      text = std::to_string(rowsLeftOut) + " more row(s) of " + plan.TargetTable +
             " could not be copied";
    if (putBacksLeftOut > 0)
      text += (text.empty() ? "" : "; ") + std::to_string(putBacksLeftOut) + " more row(s) of " +
              plan.TargetTable + " deleted before their copy could not be put back";
    thread.Log(text + "; the first " + std::to_string(kLoggedRowFailures) + " are logged.", node,
               TLogType::ltError);
  }
  if (!plan.StoppedText.empty() && !source.Eof()) throw std::runtime_error(plan.StoppedText);
  return counts;
}

void PutBackDeletedRows(TJobThread& thread, TLogNode node, const std::string& alias,
                        const std::string& table, const std::vector<std::string>& classKey,
                        const std::string& select, const std::vector<TDbValue>& params) {
  putBackRows(alias, table, classKey, select, params,
              [&](const std::string& line) { thread.Log(line, node, TLogType::ltError); });
}

}  // namespace kestrune
