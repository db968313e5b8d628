// The foreign-key map of a database, read from Firebird's system tables: per table, in the order
// met, its foreign-key constraints with the referenced table and the column pairs. The process
// has one map; it is loaded only when a connection is assigned and FillTablesFKs is called.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

class TIBDatabase;

/// One foreign-key constraint.
struct TMURefInfo {
  std::string referencedTable;
  /// The referring table.
  std::string referer;
  /// "<referring column>=<referenced column>", in column position order.
  std::vector<std::string> fieldsMapping;
  std::string constraintName;
};

/// A table's constraints by member name: the referring columns joined by "_", "_" and the
/// referenced table (sorted, case-sensitive; a second constraint of the same name is ignored).
using TMUTableFKs = std::map<std::string, std::unique_ptr<TMURefInfo>>;

struct TMUTableInfo {
  TMUTableFKs FTableFKs;
};

class TModelUtil {
 public:
  /// The connection the map is read from; not owned; none at first.
  TIBDatabase* FConnection = nullptr;

  /// Reads the map on the connection's default transaction (started and committed here when it
  /// is not active). Raises std::logic_error without a connection or a default transaction.
  void FillTablesFKs();
  /// Empties every table's constraint list; the table entries stay.
  void ClearTablesFKs();
  /// Whether FillTablesFKs ran.
  bool Loaded() const { return FLoaded; }
  /// The tables with their constraint lists, in the order met.
  const std::vector<std::pair<std::string, std::unique_ptr<TMUTableInfo>>>& TablesInfo() const {
    return FTablesInfo;
  }
  /// The constraint list of a table (exact name), or null.
  const TMUTableFKs* TableFKs(const std::string& tableName) const;

 private:
  bool FLoaded = false;
  std::vector<std::pair<std::string, std::unique_ptr<TMUTableInfo>>> FTablesInfo;
};

/// The process's map; empty until someone loads it.
TModelUtil& gModelUtil();

}  // namespace kestrune
