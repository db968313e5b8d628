/*
 * Compares each business-object class's fields with the columns Firebird's rdb$relation_fields
 * lists for its table. Each alias's column lists are read once into a cache guarded by the write
 * side of gBofSync. CheckBOColumns marks the fields missing in the database, reports mismatches in
 * both directions, and can create the table or add the missing columns in a transaction of their
 * own. ResetBOColumnsCheck and ResetClassVariables make later checks read the columns again.
 * isFieldMissingInDatabase and getFieldsCSV run a check before reading the missing flags.
 */
#include "bo/check_bo_columns.hpp"

#include <strings.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "bo/bo_exceptions.hpp"
#include "bo/class_registry.hpp"
#include "bo/data_protector.hpp"
#include "common/text_utils.hpp"
#include "db/bo_connections.hpp"
#include "db/bof_sync.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"

namespace kestrune {

// While false, CheckBOColumns returns an empty report without comparing anything.
std::atomic<bool> gDatabaseEnabled{true};
// Set by any check and cleared by ResetBOColumnsCheck; isFieldMissingInDatabase only runs a check
// while it is false.
std::atomic<bool> gColumnsChecked{false};

namespace {

const char* const kCRLF = "\r\n";

using TTableColumns = std::unordered_map<std::string, std::vector<std::string>>;

// Everything below is guarded by the write side of gBofSync.
std::map<std::string, TTableColumns> gDBColumnsCache;
// Set by ResetClassVariables; the next GetDBColumnsOfTable then empties the whole cache before
// using it.
bool gDBColumnsCacheReset = false;
// Keys "connectionAlias.TABLE" already compared; a check that does not raise returns an empty
// report at once for one of them.
std::set<std::string> gCheckedTables;

// Reads every table's column names in one query. The transaction is started and ended here only
// when it was not already active, so a caller's open transaction stays open. Names are trimmed of
// the blanks that the system table's fixed-width names carry.
TTableColumns LoadColumns(const std::string& alias) {
  TIBDatabase* connection = GetBOConnection(alias, false, false);
  if (connection == nullptr) {
    throw EBOException(
        "Could not perform the columns matching verification because the framework could not "
        "obtain a dataset link on the default BO_Alias: " +
        alias);
  }
  TIBTransaction& trx = GetBOTransaction(alias, false);
  const bool started = !trx.InTransaction();
  if (started) trx.StartTransaction();
  TTableColumns tables;
  tables.reserve(3000);
  try {
    TIBSQL sql(*connection, &trx);
    sql.SetSQL("SELECT rdb$relation_name, rdb$field_name from rdb$relation_fields");
    for (sql.ExecQuery(); !sql.Eof(); sql.Next()) {
      tables[Trim(sql.Field(0).AsString())].push_back(Trim(sql.Field(1).AsString()));
    }
    sql.Close();
  } catch (...) {
    if (started) trx.Rollback();
    throw;
  }
  if (started) trx.Commit();
  return tables;
}

// Runs statements in one transaction of the alias's update connection started for them.
void ExecuteInNewTransaction(const std::string& alias, const std::vector<std::string>& statements) {
  // Uses a transaction of its own on the update connection, so the schema change commits apart
  // from any work in progress; it is freed on both the success and the failure path.
  TIBDatabase* connection = GetBOConnection(alias, true, true);
  TIBTransaction& trx = connection->AddTransaction();
  trx.Params = {"write", "read_committed", "rec_version", "nowait"};
  try {
    trx.StartTransaction();
    for (const std::string& text : statements) {
      TIBSQL sql(*connection, &trx);
      sql.SetSQL(text);
      sql.ExecQuery();
    }
    trx.Commit();
  } catch (...) {
    if (trx.InTransaction()) trx.Rollback();
    connection->FreeTransaction(trx);
    throw;
  }
  connection->FreeTransaction(trx);
}

std::string JoinNames(const std::vector<TBOFieldInfo*>& infos) {
  std::string text;
  for (const TBOFieldInfo* info : infos) {
    if (!text.empty()) text += ",";
    text += info->FieldName();
  }
  return text;
}

// For table ITEM with fields ID (INTEGER) and NAME (VARCHAR(20)) and key ID, this gives "CREATE
// TABLE ITEM ( ID INTEGER,  NAME VARCHAR(20), CONSTRAINT PKITEM PRIMARY KEY (ID))".
std::string CreateTableStatement(const TBOClassInfo& cls,
                                 const std::vector<TBOFieldInfo*>& fields) {
  std::string text = "CREATE TABLE " + cls.tableName() + " (";
  for (const TBOFieldInfo* f : fields)
    text += " " + f->FieldName() + " " + f->FieldFormatExpr() + ", ";
  text += "CONSTRAINT PK" + cls.tableName() + " PRIMARY KEY (";
  for (std::size_t i = 0; i < cls.PKStructure.fieldNames.size(); ++i) {
    if (i > 0) text += ", ";
    text += cls.PKStructure.fieldNames[i];
  }
  return text + "))";
}

}  // namespace

// Answers a sorted copy, so CheckBOColumns can use binary_search. An unknown table gets an empty
// entry and an empty list.
std::vector<std::string> GetDBColumnsOfTable(const std::string& alias, const std::string& table) {
  TSyncWriteGuard guard(gBofSync);
  if (gDBColumnsCacheReset) {
    gDBColumnsCacheReset = false;
    gDBColumnsCache.clear();
  }
  auto cached = gDBColumnsCache.find(alias);
  if (cached == gDBColumnsCache.end()) {
    cached = gDBColumnsCache.emplace(alias, LoadColumns(alias)).first;
  }
  // The cache holds names upper case as the system table stores them, so the table name is
  // upper-cased to find them.
  std::vector<std::string>& columns = cached->second[UpperCase(table)];
  std::sort(columns.begin(), columns.end());
  return columns;
}

std::string CheckBOColumns(const TBOClassInfo& cls, std::string aBOAlias, bool raiseIfMismatch,
                           std::string connectionAlias, bool addMissingFieldsInDatabase) {
  TSyncWriteGuard guard(gBofSync);
  // Set before the early returns, so even a check without a connection stops
  // isFieldMissingInDatabase from trying again.
  gColumnsChecked = true;
  if (aBOAlias.empty()) aBOAlias = cls.defaultBOAlias();
  if (connectionAlias.empty()) connectionAlias = aBOAlias;

  const std::string key = connectionAlias + "." + cls.tableName();
  TIBDatabase* connection = GetBOConnection(connectionAlias, false, false);
  if (connection == nullptr || !connection->Connected() || !gDatabaseEnabled) return "";
  // Only checks that do not raise are remembered; a raising check always compares again. An
  // unconnected alias returns before its table is marked, so the table is compared later.
  if (!raiseIfMismatch && !gCheckedTables.insert(key).second) return "";

  const std::vector<std::string> columns = GetDBColumnsOfTable(connectionAlias, cls.tableName());
  std::vector<TBOFieldInfo*> missing;
  for (std::size_t i = 0; i < cls.FieldsInfos.Count(); ++i) {
    TBOFieldInfo& info = cls.FieldsInfos[i];
    // The comparison is case-sensitive, so a field name must match the stored column name exactly.
    if (!std::binary_search(columns.begin(), columns.end(), info.FieldName())) {
      info.SetMissingInDatabase(true);
      missing.push_back(&info);
    }
  }
  std::sort(missing.begin(), missing.end(), [](const TBOFieldInfo* a, const TBOFieldInfo* b) {
    return a->FieldIndexInBo() < b->FieldIndexInBo();
  });
  std::vector<std::string> extra;
  for (const std::string& column : columns) {
    if (!cls.hasField(column)) extra.push_back(column);
  }

  std::string report;
  if (!missing.empty()) {
    report = "The following fields are present in the TBO" + cls.tableName() +
             " class but not in the " + aBOAlias + "." + cls.tableName() +
             " table:" + JoinNames(missing);
    // When every field is missing the table itself is absent, so one CREATE TABLE with the key
    // constraint takes the place of the ALTERs, and the report lists no statements.
    if (addMissingFieldsInDatabase && missing.size() == cls.FieldsInfos.Count()) {
      ExecuteInNewTransaction(connectionAlias, {CreateTableStatement(cls, missing)});
      for (TBOFieldInfo* f : missing) f->SetMissingInDatabase(false);
    } else {
      std::vector<std::string> statements;
      for (const TBOFieldInfo* f : missing) {
        statements.push_back("ALTER TABLE " + cls.tableName() + " ADD " + f->FieldName() + " " +
                             f->FieldFormatExpr() + ";");
        // Statements are added to the report even when they are not run, so the report shows the
        // SQL that would add the columns.
        report += kCRLF + statements.back();
      }
      if (addMissingFieldsInDatabase) {
        ExecuteInNewTransaction(connectionAlias, statements);
        // The missing flags are cleared only after the commit; if the statements raise, the flags
        // stay set.
        for (TBOFieldInfo* f : missing) f->SetMissingInDatabase(false);
      }
    }
  }
  if (!extra.empty()) {
    if (!report.empty()) report += kCRLF;
    report += "The following fields are present in the " + aBOAlias + "." + cls.tableName() +
              " table but not in the TBO" + cls.tableName() + " class:";
    for (std::size_t i = 0; i < extra.size(); ++i) report += (i ? "," : "") + extra[i];
  }
  if (!report.empty() && raiseIfMismatch) throw EBOException(report);
  return report;
}

// An empty alias forgets everything. An alias that is no registered class's default alias matches
// nothing and returns before any cache is touched. Aliases compare case-insensitively.
void ResetBOColumnsCheck(const std::string& aBOAlias) {
  TSyncWriteGuard guard(gBofSync);
  const auto ofAlias = [&](const std::string& alias) {
    return aBOAlias.empty() || strcasecmp(alias.c_str(), aBOAlias.c_str()) == 0;
  };
  // Another database may stand behind the alias now (a reference database replaced): what was
  // learnt of its columns is forgotten, as in a new process, so its tables are compared again.
  bool known = aBOAlias.empty();
  for (const TBOClassInfo* c : RegisteredBOClasses()) {
    if (!ofAlias(c->defaultBOAlias())) continue;
    known = true;
    for (std::size_t i = 0; i < c->FieldsInfos.Count(); ++i)
      c->FieldsInfos[i].SetMissingInDatabase(false);
  }
  if (!known) return;
  gColumnsChecked = false;
  std::erase_if(gDBColumnsCache, [&](const auto& entry) { return ofAlias(entry.first); });
  // Keys read "alias.TABLE", so "MAIN.ORDERS" yields "MAIN".
  std::erase_if(gCheckedTables,
                [&](const std::string& key) { return ofAlias(key.substr(0, key.find('.'))); });
}

bool isFieldMissingInDatabase(const TBOClassInfo& cls, std::size_t index,
                              const std::string& aBOAlias) {
  if (!gColumnsChecked) CheckBOColumns(cls, aBOAlias, false, "", false);
  return cls.FieldsInfos[index].MissingInDatabase();
}

std::string getFieldsCSV(const TBOClassInfo& cls, const std::string& boAlias,
                         bool includeBlobFields) {
  CheckBOColumns(cls, boAlias, false, "", false);
  std::string text;
  for (std::size_t i = 0; i < cls.FieldsInfos.Count(); ++i) {
    const TBOFieldInfo& info = cls.FieldsInfos[i];
    if (info.MissingInDatabase() || (!includeBlobFields && info.IsDBBlob())) continue;
    if (!text.empty()) text += ",";
    text += info.FieldName();
  }
  return text;
}

// The cache is not cleared here: it is only marked, and the next GetDBColumnsOfTable clears it.
void ResetClassVariables() {
  gBOLockRetryAttempts = 20;
  gBOLockRetryDelayMS = 200;
  gDatabaseEnabled = true;
  TSyncWriteGuard guard(gBofSync);
  gDBColumnsCacheReset = true;
  SetDataProtector(nullptr);
}

}  // namespace kestrune
