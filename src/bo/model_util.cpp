/*
 * Reads every foreign key of the connected database with one query that returns one row per
 * referring column, ordered by table, constraint and column position. FillTablesFKs walks the rows
 * and gathers the consecutive rows of one constraint into a TPendingFK. That pending constraint is
 * stored under its table once the constraint name changes, or after the last row. Tables are found
 * in, or appended to, FTablesInfo in the order met, which is what TablesInfo and TableFKs later
 * read. The transaction is started, committed or rolled back only when this method found it
 * inactive.
 */
#include "bo/model_util.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/text_utils.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"

namespace kestrune {

namespace {

// The join pairs each referring column with the referenced column at the same field position, so a
// constraint of two columns gives two rows.
constexpr const char* kForeignKeysSQL =
    " SELECT a.rdb$relation_name tableName,b.rdb$field_name fkName, d.rdb$relation_name "
    "referencedTable,        e.rdb$field_name referencedField, a.rdb$constraint_name "
    "constraintName   FROM rdb$relation_constraints a   JOIN rdb$index_segments b ON ( "
    "b.rdb$index_name = a.rdb$index_name)   JOIN rdb$indices c ON ( c.rdb$index_name = "
    "a.rdb$index_name)   JOIN rdb$indices d ON ( d.rdb$index_name = c.rdb$foreign_key )   JOIN "
    "rdb$index_segments e ON ( e.rdb$index_name = d.rdb$index_name )  WHERE "
    "a.rdb$constraint_type = 'FOREIGN KEY'    and b.rdb$field_position = e.rdb$field_position  "
    "ORDER BY a.rdb$relation_name, a.rdb$constraint_name, b.rdb$field_position ";

/// The constraint being collected while the rows are walked.
struct TPendingFK {
  std::string name;
  std::string memberName;
  std::string referencedTable;
  std::vector<std::string> fieldsMapping;
};

}  // namespace

// A linear scan comparing exact, case-sensitive names.
const TMUTableFKs* TModelUtil::TableFKs(const std::string& tableName) const {
  for (const auto& [name, info] : FTablesInfo) {
    if (name == tableName) return &info->FTableFKs;
  }
  return nullptr;
}

void TModelUtil::ClearTablesFKs() {
  for (auto& entry : FTablesInfo) entry.second->FTableFKs.clear();
}

void TModelUtil::FillTablesFKs() {
  if (FConnection == nullptr) {
    throw std::logic_error("Connection must be assign to ModelUtil in call to FillTablesFKs.");
  }
  TIBTransaction* transaction = FConnection->DefaultTransaction;
  if (transaction == nullptr) {
    throw std::logic_error(
        "DefaultTransaction must be assign to connection in call to FillTablesFKs.");
  }
  FLoaded = true;
  // Without this, try_emplace would keep the constraints of the previous load and ignore the ones
  // read again.
  ClearTablesFKs();

  TMUTableInfo* table = nullptr;
  std::string tableName;
  TPendingFK pending;
  const auto addPending = [&] {
    // Nothing is stored before the first row, when pending has no name yet and no table is chosen.
    if (pending.name.empty() || table == nullptr) return;
    auto info = std::make_unique<TMURefInfo>(
        TMURefInfo{pending.referencedTable, tableName, pending.fieldsMapping, pending.name});
    // A constraint of columns ORDER_ID and LINE_NO referencing ORDERS is stored as
    // "ORDER_ID_LINE_NO_ORDERS"; a later constraint with the same member name is ignored.
    table->FTableFKs.try_emplace(pending.memberName + "_" + pending.referencedTable,
                                 std::move(info));
  };

  // A transaction the caller already has open is left as it is, neither committed nor rolled back
  // here.
  const bool started = !transaction->InTransaction();
  if (started) transaction->StartTransaction();
  try {
    TIBSQL sql(*FConnection, transaction);
    sql.SetSQL(kForeignKeysSQL);
    for (sql.ExecQuery(); !sql.Eof(); sql.Next()) {
      const std::string rowTable = Trim(sql.FieldByName("tableName").AsString());
      const std::string constraint = Trim(sql.FieldByName("constraintName").AsString());
      // The finished constraint is stored before the table switch below, because addPending reads
      // table and tableName by reference and must still see the table it belongs to.
      if (constraint != pending.name) {
        addPending();
        pending = TPendingFK{constraint, "", "", {}};
      }
      if (table == nullptr || rowTable != tableName) {
        tableName = rowTable;
        // A second load finds the tables of the first one again.
        auto found = std::find_if(FTablesInfo.begin(), FTablesInfo.end(),
                                  [&](const auto& entry) { return entry.first == tableName; });
        if (found == FTablesInfo.end()) {
          FTablesInfo.emplace_back(tableName, std::make_unique<TMUTableInfo>());
          found = std::prev(FTablesInfo.end());
        }
        table = found->second.get();
      }
      const std::string column = Trim(sql.FieldByName("fkName").AsString());
      pending.fieldsMapping.push_back(column + "=" +
                                      Trim(sql.FieldByName("referencedField").AsString()));
      // The member name grows one column per row: ORDER_ID, then ORDER_ID_LINE_NO.
      pending.memberName += (pending.memberName.empty() ? "" : "_") + column;
      pending.referencedTable = Trim(sql.FieldByName("referencedTable").AsString());
    }
    sql.Close();
    // Stores the last constraint; an empty result leaves pending without a name, so nothing is
    // added.
    addPending();
  } catch (...) {
    // Only a transaction started here is rolled back; the exception is passed on either way.
    if (started && transaction->InTransaction()) transaction->Rollback();
    throw;
  }
  if (started) transaction->Commit();
}

// Built on first call and shared by the whole process.
TModelUtil& gModelUtil() {
  static TModelUtil instance;
  return instance;
}

}  // namespace kestrune
