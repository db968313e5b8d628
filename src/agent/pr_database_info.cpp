#include "agent/pr_database_info.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "agent/service_utils.hpp"
#include "bo/business_object.hpp"
#include "common/format_settings.hpp"
#include "common/stored_password.hpp"
#include "common/text_utils.hpp"
#include "db/bo_connection_scope.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/ib_error.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "db/local_database.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {

namespace {

constexpr const char* kPRAlias = "BO_PR";

std::mutex gCashShortKeyLock;
std::string gCashShortKey;

TLogNode logLine(ILogTreeIntf* log, const std::string& msg, TLogNode parent,
                 TLogType type = TLogType::ltNormal) {
  return log ? log->Log(msg, parent, type) : kNoNode;
}

/// A table of the station's own rows: the statement that reads them, the columns its condition
/// reads, and where they go.
struct TCarriedTable {
  const char* table;
  const char* select;
  std::vector<const char*> conditionColumns;
  TBOMap TPRCarriedRows::*rows;
  /// Carried only when customer resources are exchanged.
  bool custRess;
};

const TCarriedTable kCarriedTables[] = {
    {"PRSTOREDTRH", "select * from PRSTOREDTRH", {}, &TPRCarriedRows::storedTransferHeaders, false},
    {"PRSTOREDTRD", "select * from PRSTOREDTRD", {}, &TPRCarriedRows::storedTransferLines, false},
    {"PRSTOREDTRDS",
     "select * from PRSTOREDTRDS",
     {},
     &TPRCarriedRows::storedTransferLineDetails,
     false},
    {"PICTURE",
     "select * from PICTURE where (TOSEND='Y') or (OPTYPE is not null) or (OPTYPE <> '')",
     {"TOSEND", "OPTYPE"},
     &TPRCarriedRows::pictures,
     false},
    {"PRCUSTRESS",
     "select * from PrCustRess where (TOSEND='Y') ",
     {"TOSEND"},
     &TPRCarriedRows::custRess,
     true},
};

/// The tables and columns the facts are read from.
const std::pair<const char*, std::vector<const char*>> kFactColumns[] = {
    {"PRDATABASEINFO", {"GENERATEDDATETIME", "COMPANYNAME"}},
    {"PRPARAMVALUEBYLEVEL", {"PARAMID", "LEVELCODE", "LEVELID", "VALUESTR"}},
    {"PRCASHUNITS", {"CASHID", "COMPUTERNAME", "FBPORT", "DBFOLDER", "SHORTKEY"}},
};

/// A table as a database declares it, upper case.
struct TTableSchema {
  /// Its columns and those it declares NOT NULL (on the column or its domain).
  TWholeRowTarget target;
  /// The NOT NULL columns without a default (of the column, its domain or an identity): a new row
  /// goes in only with a value in each.
  std::set<std::string> required;
};

/// The fact and carried tables a database has, by name; a table it lacks is not there.
using TPRSchema = std::map<std::string, TTableSchema>;

TPRSchema schemaOf(TIBDatabase& db) {
  TPRSchema schema;
  TIBTransaction& trx = CreateIBTransaction(db, false, false);
  trx.StartTransaction();
  {
    TIBSQL sql(db, &trx);
    sql.SetSQL(
        "select trim(r.rdb$relation_name), trim(r.rdb$field_name), "
        "coalesce(r.rdb$null_flag, f.rdb$null_flag, 0), "
        "iif(r.rdb$default_source is null and f.rdb$default_source is null and "
        "r.rdb$identity_type is null, 0, 1) from rdb$relation_fields r left join "
        "rdb$fields f on f.rdb$field_name = r.rdb$field_source where r.rdb$relation_name = ?");
    const auto read = [&](const char* table) {
      sql.Param(0) = std::string(table);
      for (sql.ExecQuery(); !sql.Eof(); sql.Next()) {
        TTableSchema& t = schema[sql.Field(0).AsString()];
        const std::string column = sql.Field(1).AsString();
        t.target.columns.insert(column);
        if (sql.Field(2).AsInteger() != 1) continue;
        t.target.notNull.insert(column);
        if (sql.Field(3).AsInteger() == 0) t.required.insert(column);
      }
      sql.Close();
    };
    for (const auto& [table, columns] : kFactColumns) read(table);
    for (const TCarriedTable& t : kCarriedTables) read(t.table);
  }
  trx.Commit();
  db.FreeTransaction(trx);
  return schema;
}

bool hasColumns(const TPRSchema& schema, const char* table,
                const std::vector<const char*>& columns) {
  const auto it = schema.find(table);
  return it != schema.end() && std::all_of(columns.begin(), columns.end(), [&](const char* c) {
           return it->second.target.columns.contains(c);
         });
}

/// Loads the station's rows of one table; a table (or a column its condition reads) that the
/// database lacks holds none.
void loadRows(TPRCarriedRows& rows, const char* table, const TPRSchema& schema, ILogTreeIntf* log,
              TLogNode node) {
  const TCarriedTable& t =
      *std::find_if(std::begin(kCarriedTables), std::end(kCarriedTables),
                    [&](const TCarriedTable& c) { return std::string_view(c.table) == table; });
  TBOMap& map = rows.*t.rows;
  if (!hasColumns(schema, t.table, t.conditionColumns)) {
    map.Clear();
    logLine(log,
            std::string("The database has no table ") + t.table +
                " (or not the columns its rows are chosen by): nothing to carry from it.",
            node);
    return;
  }
  const TBOClassInfo* info = TableClassInfo(t.table);
  if (!info) throw std::logic_error(std::string("No table class for ") + t.table);
  map.LoadBySQL(kPRAlias, t.select, {}, *info, true, true, true, false, true);
}

void saveLocalRows(const TPRSchema& schema, TPRCarriedRows& rows, bool custRessEnabled,
                   ILogTreeIntf* log, TLogNode node) {
  logLine(log, "Reading Stored Transfers...", node);
  for (const char* table : {"PRSTOREDTRH", "PRSTOREDTRD", "PRSTOREDTRDS"})
    loadRows(rows, table, schema, log, node);
  logLine(log,
          "Reading Stored Transfers completed. " +
              std::to_string(rows.storedTransferHeaders.count()) + " H, " +
              std::to_string(rows.storedTransferLines.count()) + " D, " +
              std::to_string(rows.storedTransferLineDetails.count()) + " DS.",
          node);
  logLine(log, "Reading Pictures to preserve...", node);
  loadRows(rows, "PICTURE", schema, log, node);
  logLine(log,
          "Reading Pictures to preserve completed. " + std::to_string(rows.pictures.count()) +
              " pictures.",
          node);
  if (!custRessEnabled) return;
  // Customer resources that cannot be read stop the refresh like any other group: they would
  // be lost with the old database.
  logLine(log, "Reading Cust Ressources to preserve...", node);
  loadRows(rows, "PRCUSTRESS", schema, log, node);
  logLine(log,
          "Reading Cust Ressources to preserve completed. " +
              std::to_string(rows.custRess.count()) + " CustRess.",
          node);
}

/// The database did not take every carried row.
class ERowsRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The server's answers when it, the connection to it or its disk failed (I/O error, shutdown
/// under way, database or connection shut down, connection lost, network errors): no fault of
/// the row written.
constexpr long kServerFailures[] = {335544344, 335544506, 335544528, 335544648, 335544721,
                                    335544726, 335544727, 335544741, 335544856};

bool serverFailed(const std::exception& e) {
  const auto* ib = dynamic_cast<const EIBError*>(&e);
  return ib && std::any_of(std::begin(kServerFailures), std::end(kServerFailures),
                           [&](long code) { return ib->HasErrorCode(code); });
}

/// True for a row still to send or changed here: TOSEND 'Y', or an OPTYPE not blank. Only such a
/// row goes over the package's row of its key; one the head office already has (its marker
/// cleared, blank or null) leaves the package's newer row as it is, and goes in only where the
/// package lacks its key. A class without markers (the stored transfers) is the station's alone:
/// each of its rows counts.
bool holdsPendingChange(TBusinessObject& bo) {
  TBOField* toSend = bo.FindField("TOSEND");
  TBOField* opType = bo.FindField("OPTYPE");
  if (!toSend && !opType) return true;
  const auto value = [](TBOField* field) {
    return field && field->isInitialized() && !field->isNull() ? Trim(field->AsString())
                                                               : std::string();
  };
  return value(toSend) == "Y" || !value(opType).empty();
}

bool holdsValue(TBOField* field) { return field && field->isInitialized() && !field->isNull(); }

/// A column the row holds a value in and `table` lacks, whose value could not go in; empty when
/// none.
std::string lostColumn(TBusinessObject& bo, const TTableSchema& table) {
  for (const auto& field : bo.Fields()) {
    const std::string column = UpperCase(field->FieldName());
    if (holdsValue(field.get()) && !table.target.columns.contains(column)) return column;
  }
  return {};
}

/// A column `table` requires of a new row that the row holds no value in; empty when none.
std::string unfilledColumn(TBusinessObject& bo, const TTableSchema& table) {
  for (const std::string& column : table.required)
    if (!holdsValue(bo.FindField(column))) return column;
  return {};
}

/// True when the database of the alias holds a row of the object's key.
bool keyHeld(TBusinessObject& bo, bool forUpdate) {
  bo.RefreshDbStatus(forUpdate);
  return bo.DBStatus() == dsExists;
}

/// "<key columns> = <values>", clipped for a log line.
std::string keyText(TBusinessObject& bo) {
  const TPrimaryKey key = bo.pk();
  return ClipText(PKFieldNamesCSV(key) + " = " + PKValuesCSV(key));
}

/// "row <key> of <table>" for a log line.
std::string rowText(TBusinessObject& bo) {
  return "row " + keyText(bo) + " of " + UpperCase(bo.tableName());
}

/// A row already sent whose key the new database lacks goes in a savepoint of its own: one the
/// database refuses (a text longer than its column, a check, a unique index) is undone alone and
/// left out, since the head office has it.
constexpr const char* kSentRowSavepoint = "KESTRUNE_SENT_ROW";

void insertSentRow(TBusinessObject& bo, const TWholeRowTarget& target, ILogTreeIntf* log,
                   TLogNode node) {
  BoExecSQLNoParams(kPRAlias, std::string("SAVEPOINT ") + kSentRowSavepoint, true);
  try {
    bo.WriteWholeRow(target);
  } catch (const std::exception& e) {
    if (serverFailed(e)) throw;
    BoExecSQLNoParams(kPRAlias, std::string("ROLLBACK TO SAVEPOINT ") + kSentRowSavepoint, true);
    logLine(log, "The station's " + rowText(bo) + ", already sent, is left out: " + e.what(), node);
  }
}

/// Writes the maps' objects in one update transaction: a row with a pending change whole over the
/// new database's row of its key, any row whose key it lacks as a new one, each with the columns
/// the new database has. A row already sent that the new database cannot take as a new row (a
/// value it requires missing, a write it refuses) is left out with a line (the head office has
/// it). A row with a pending change that cannot go in whole is logged and the next follows, but
/// the group is then rolled back and refused: its change would live only in the old database. A
/// cancel, or a failure of the server, stops at once and refuses nothing.
void restoreGroup(const std::vector<TBOMap*>& maps, const TPRSchema& schema, ILogTreeIntf* log,
                  const ICancellableIntf* cancel, TLogNode node, const std::string& errorPrefix) {
  std::size_t refused = 0, leftToPackage = 0;
  try {
    StartHotTransaction(kPRAlias, true);
    try {
      for (TBOMap* map : maps)
        for (std::size_t i = 0; i < map->count(); ++i) {
          if (cancel && cancel->cancelRequested())
            throw std::runtime_error("The restore was asked to stop.");
          TBusinessObject& bo = *map->getItem(i);
          try {
            const auto table = schema.find(UpperCase(bo.tableName()));
            if (table == schema.end())
              throw std::runtime_error("The new database has no table " +
                                       UpperCase(bo.tableName()) + ".");
            const bool pending = holdsPendingChange(bo);
            // Asked in the write's transaction: the key as the write finds it.
            const bool held = keyHeld(bo, true);
            if (!pending && held) {
              ++leftToPackage;
              continue;
            }
            if (const std::string column = lostColumn(bo, table->second);
                pending && !column.empty())
              throw std::runtime_error("The station's " + rowText(bo) + " holds a value in " +
                                       column + ", a column the new database does not have.");
            if (const std::string column = unfilledColumn(bo, table->second);
                !held && !column.empty()) {
              if (pending)
                throw std::runtime_error("The station's " + rowText(bo) + " has no value in " +
                                         column + ", which the new database requires.");
              logLine(log,
                      "The station's " + rowText(bo) +
                          ", already sent, is left out: the new database requires a value in " +
                          column + ", which it has not.",
                      node);
              continue;
            }
            if (pending)
              bo.WriteWholeRow(table->second.target);
            else
              insertSentRow(bo, table->second.target, log, node);
          } catch (const std::exception& e) {
            if (serverFailed(e)) throw;
            logLine(log, e.what(), node);
            ++refused;
          }
        }
      if (refused > 0)
        throw ERowsRefused(std::to_string(refused) + " row(s) could not be written.");
      CommitHotTransaction(kPRAlias, true);
      if (leftToPackage > 0)
        logLine(log,
                std::to_string(leftToPackage) +
                    " row(s) without a pending change were left as the package holds them.",
                node);
    } catch (...) {
      RollbackHotTransaction(kPRAlias, true);
      throw;
    }
  } catch (const ERowsRefused& e) {
    throw ERowsRefused(errorPrefix + e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(errorPrefix + e.what());
  }
}

void restoreLocalRows(TPRCarriedRows& rows, const TPRSchema& schema, bool custRessEnabled,
                      ILogTreeIntf* log, const ICancellableIntf* cancel, TLogNode node) {
  if (rows.storedTransferHeaders.count() == 0) {
    logLine(log, "No stored transfers headers to restore.", node);
  } else {
    const TLogNode group = logLine(
        log,
        "Restoring " + std::to_string(rows.storedTransferHeaders.count()) + " Stored Transfers...",
        node);
    restoreGroup(
        {&rows.storedTransferHeaders, &rows.storedTransferLines, &rows.storedTransferLineDetails},
        schema, log, cancel, group, "Error restoring transfers: ");
    logLine(log, "Stored transfers restored.", group);
  }
  if (rows.pictures.count() == 0) {
    logLine(log, "No preserved pictures to restore.", node);
  } else {
    const TLogNode group = logLine(
        log, "Restoring " + std::to_string(rows.pictures.count()) + " Pictures to preserve...",
        node);
    restoreGroup({&rows.pictures}, schema, log, cancel, group, "Error restoring pictures: ");
    logLine(log, "Preserved Pictures restored.", group);
  }
  if (!custRessEnabled) return;
  if (rows.custRess.count() == 0) {
    logLine(log, "No preserved CustRess to restore.", node);
  } else {
    const TLogNode group = logLine(
        log, "Restoring " + std::to_string(rows.custRess.count()) + " CustRess to preserve...",
        node);
    restoreGroup({&rows.custRess}, schema, log, cancel, group, "Error restoring CustRess: ");
    logLine(log, "Preserved CustRess restored.", group);
  }
}

/// The facts as a database holds them; a fact whose table (or column) the database lacks stays
/// empty.
struct TFacts {
  TPRDatabaseInfo info;
  /// PRDATABASEINFO has a row; its generation time is NULL.
  bool infoRow = false;
  bool generatedNull = false;
  std::string centralCashId;
  std::string shortKey;
  /// The fact tables the database lacks, or lacks a column of.
  std::vector<std::string> missingTables;
};

/// Reads the facts in one read-only transaction.
TFacts queryFacts(TIBDatabase& db, const TPRDatabaseArgs& args, const TPRSchema& schema) {
  TFacts facts;
  for (const auto& [table, columns] : kFactColumns)
    if (!hasColumns(schema, table, columns)) facts.missingTables.push_back(table);
  const auto has = [&](const char* table) {
    return std::find(facts.missingTables.begin(), facts.missingTables.end(), table) ==
           facts.missingTables.end();
  };
  TPRDatabaseInfo& info = facts.info;
  TIBTransaction& trx = CreateIBTransaction(db, false, false);
  trx.StartTransaction();
  if (has("PRDATABASEINFO")) {
    TIBSQL sql(db, &trx);
    sql.SetSQL("select generateddatetime, companyname from prdatabaseinfo");
    sql.ExecQuery();
    if (!sql.Eof()) {
      facts.infoRow = true;
      facts.generatedNull = sql.Field(0).IsNull();
      info.generatedDateTime = sql.Field(0).AsDateTime();
      info.companyName = sql.Field(1).AsString();
    }
  }
  if (has("PRPARAMVALUEBYLEVEL")) {
    facts.centralCashId = GetSqlValueStr(
        db,
        "select valueStr from prparamvaluebylevel where paramid='BR_CENTRAL_CASHID' and "
        "levelcode='BRA' and levelid=?",
        {args.branchId}, "", &trx);
    const auto globalParam = [&](const char* paramId) {
      return GetSqlValueStr(
          db, "select valueStr from prparamvaluebylevel where paramid=? and levelcode='GLO'",
          {paramId}, "", &trx);
    };
    info.picturesFtpUser = globalParam("IMG_FTP_USER");
    info.picturesFtpPwd = DecodeStoredPassword(globalParam("IMG_FTP_PWD"));
    info.picturesFtpPassive = globalParam("IMG_FTP_PASSIVE");
  }
  if (has("PRCASHUNITS")) {
    if (!facts.centralCashId.empty()) {
      TIBSQL sql(db, &trx);
      sql.SetSQL("select computername, fbport, dbfolder from prcashunits where cashid=?");
      sql.Param(0) = facts.centralCashId;
      sql.ExecQuery();
      std::string port, folder;
      if (!sql.Eof()) {
        info.centralStationComputerName = sql.Field(0).AsString();
        port = sql.Field(1).IsNull() ? "" : sql.Field(1).AsString();
        folder = sql.Field(2).AsString();
      }
      info.centralPWPath = StoreDatabaseText(info.centralStationComputerName, port, folder);
    }
    facts.shortKey = GetSqlValueStr(db, "select shortkey from prcashunits where cashid=?",
                                    {args.cashId}, "", &trx);
  }
  trx.Commit();
  db.FreeTransaction(trx);
  return facts;
}

/// Reads the facts, logs them and publishes what the station needs at once.
void readFacts(TIBDatabase& db, const TPRDatabaseArgs& args, const TPRSchema& schema,
               TPRDatabaseInfo& info, ILogTreeIntf* log, TLogNode node) {
  const TFacts facts = queryFacts(db, args, schema);
  info = facts.info;
  for (const std::string& table : facts.missingTables)
    logLine(log,
            "The database has no table " + table + " with the columns its facts are read from.",
            node, TLogType::ltError);
  logLine(log,
          "Generated Date and Time : " +
              FormatDateTime("ddd, mmm d, yyyy - hh:nn:ss am/pm", info.generatedDateTime),
          node);
  logLine(log, "Company Name : " + info.companyName, node);
  if (!facts.centralCashId.empty()) {
    if (args.publishCentralComputerName)
      args.publishCentralComputerName(info.centralStationComputerName);
    logLine(log, "Branch Central Computer Name: " + info.centralStationComputerName, node);
    logLine(log, "Branch Central CashID: " + facts.centralCashId, node);
    logLine(log, "Branch Central PW Path: " + info.centralPWPath, node);
  } else {
    logLine(log,
            "Branch Central CashID: PARAMETER NOT DEFINED IN CONFIGURATOR (for BRA " +
                args.branchId + ")",
            node, TLogType::ltError);
  }
  {
    std::lock_guard lock(gCashShortKeyLock);
    gCashShortKey = facts.shortKey;
  }
  logLine(log, "Pictures FTP User: " + info.picturesFtpUser, node);
}

/// Firebird's answers for a file that is no database or a damaged one.
constexpr long kBadDbFormat = 335544323, kDbCorrupt = 335544335;
/// Its answer for a database whose on-disk structure the server does not support.
constexpr long kWrongOds = 335544379;

}  // namespace

std::string PRConnectionHint(const std::string& message) {
  if (message.find("rejected by remote interface") != std::string::npos)
    return "Please check database client library (gds32.dll) to make sure that the correct "
           "version is properly installed.";
  // The first is Windows' text of a refused connection, the others the Linux
  // client's.
  if (message.find("actively refused it") != std::string::npos ||
      message.find("Failed to establish a connection") != std::string::npos ||
      message.find("Connection refused") != std::string::npos)
    return "Firebird services must be installed and started.";
  if (message.find("unsupported on-disk structure") != std::string::npos)
    return "Please ensure that the correct firebird server version is running to handle this "
           "database file.";
  return "";
}

bool ReadPRDatabaseInfo(IServiceControl& services, ILogTreeIntf* log,
                        const ICancellableIntf* cancel, TLogNode parentNode,
                        const TPRDatabaseArgs& args, TPRInfoMode mode, TPRCarriedRows* rows,
                        TPRDatabaseInfo& info) {
  info = TPRDatabaseInfo();
  const TLogNode node = logLine(log, "Reading database information", parentNode);
  try {
    MakeSureFirebirdServerRuns(services, log, cancel, node, args);
    if (!std::filesystem::exists(args.databaseFile)) {
      logLine(log, "The local database file does not exists: " + args.databaseFile, node);
      return true;
    }

    auto db = CreateLocalConnection(args.fbPort, args.databaseFile);
    const std::string connection = db->DatabaseName;
    logLine(log, "Connecting to " + connection + "...", node);
    try {
      db->Open();
    } catch (const std::exception& e) {
      throw std::runtime_error("Could not connect to " + connection + ". \r\n" + e.what() + "\r\n" +
                               PRConnectionHint(e.what()));
    }
    logLine(log, "Connected to " + connection + " successfully. Reading database information...",
            node);
    const TPRSchema schema = schemaOf(*db);
    readFacts(*db, args, schema, info, log, node);
    info.factsRead = true;

    if (rows && mode != TPRInfoMode::ReadInfo) {
      TBOConnectionScope registration(kPRAlias, *db);
      if (mode == TPRInfoMode::SaveLocalRows)
        saveLocalRows(schema, *rows, args.custRessEnabled, log, node);
      else
        restoreLocalRows(*rows, schema, args.custRessEnabled, log, cancel, node);
    }
    return true;
  } catch (const ERowsRefused& e) {
    info.rowsRefused = true;
    logLine(log, std::string("Error reading database info: \r\n") + e.what(), node,
            TLogType::ltError);
    return false;
  } catch (const std::exception& e) {
    logLine(log, std::string("Error reading database info: \r\n") + e.what(), node,
            TLogType::ltError);
    return false;
  }
}

void MakeSureFirebirdServerRuns(IServiceControl& services, ILogTreeIntf* log,
                                const ICancellableIntf* cancel, TLogNode parentNode,
                                const TPRDatabaseArgs& args) {
  const TLogNode node = logLine(log, "Making sure Firebird server is running...", parentNode);
  if (IsServiceRunning(services, args.serverService, cancel)) {
    logLine(log, "Firebird server is RUNNING. OK.", node);
  } else {
    logLine(log, "Firebird service is NOT running. Starting it...", node);
    RestartDatabaseServicesViaGuard(services, log, cancel, node, args.serverService,
                                    args.guardianService);
  }
}

bool IsUnsupportedOnDiskStructure(const EIBError& e) { return e.HasErrorCode(kWrongOds); }

bool IsNotADatabase(const EIBError& e) {
  return e.HasErrorCode(kBadDbFormat) || e.HasErrorCode(kDbCorrupt);
}

std::string PRPackageFault(const TPRDatabaseArgs& package, TPRCarriedRows* rows,
                           TPRDatabaseInfo& facts) {
  facts = TPRDatabaseInfo();
  auto db = CreateLocalConnection(package.fbPort, package.databaseFile);
  try {
    db->Open();
  } catch (const EIBError& e) {
    if (IsNotADatabase(e)) return std::string("its database does not open: ") + e.what();
    throw;
  }
  const TPRSchema schema = schemaOf(*db);
  for (const auto& [table, columns] : kFactColumns)
    if (!hasColumns(schema, table, columns))
      return std::string("its database has no table ") + table +
             " with the columns the station's facts are read from.";
  for (const TCarriedTable& t : kCarriedTables) {
    if (t.custRess && !package.custRessEnabled) continue;
    if (!schema.contains(t.table))
      return std::string("its database has no table ") + t.table + " for the station's rows.";
    for (const char* column : t.conditionColumns)
      if (!hasColumns(schema, t.table, {column}))
        return std::string("its table ") + t.table + " has no column " + column +
               " for the station's rows.";
  }
  if (rows) {
    // The station's rows as they will be written (RestoreLocalRows): a change still to send must
    // go in whole. A row already sent has nothing the head office lacks.
    TBOConnectionScope registration(kPRAlias, *db);
    for (const TCarriedTable& t : kCarriedTables) {
      if (t.custRess && !package.custRessEnabled) continue;
      // Without a header no stored transfer line is written.
      if (rows->storedTransferHeaders.count() == 0 &&
          (t.rows == &TPRCarriedRows::storedTransferLines ||
           t.rows == &TPRCarriedRows::storedTransferLineDetails))
        continue;
      const TTableSchema& table = schema.at(t.table);
      TBOMap& map = rows->*t.rows;
      for (std::size_t i = 0; i < map.count(); ++i) {
        TBusinessObject& bo = *map.getItem(i);
        if (!holdsPendingChange(bo)) continue;
        if (const std::string column = lostColumn(bo, table); !column.empty())
          return std::string("its table ") + t.table + " has no column " + column +
                 " for a value in the station's row " + keyText(bo) + " with a pending change" +
                 kOfTheDatabaseInPlace;
        if (const std::string column = unfilledColumn(bo, table);
            !column.empty() && !keyHeld(bo, false))
          return std::string("its table ") + t.table + " requires a value in column " + column +
                 ", which is NULL in the station's row " + keyText(bo) + " with a pending change" +
                 kOfTheDatabaseInPlace;
      }
    }
  }
  const TFacts read = queryFacts(*db, package, schema);
  if (!read.infoRow) return "its database has no PRDATABASEINFO row.";
  if (read.generatedNull) return "its PRDATABASEINFO row has no generation time.";
  facts = read.info;
  facts.factsRead = true;
  return "";
}

bool IsInPlaceFault(const std::string& fault) {
  return fault.ends_with(kOfTheDatabaseInPlace) ||
         fault == "its database cannot take the station's own rows." || IsEarlierColumnFault(fault);
}

bool IsEarlierColumnFault(const std::string& fault) {
  constexpr std::string_view kTable = "its table ", kColumn = " has no column ",
                             kRows = " for the station's rows";
  std::string_view text = fault;
  if (text.ends_with(kOfTheDatabaseInPlace))
    text.remove_suffix(std::string_view(kOfTheDatabaseInPlace).size());
  else if (text.ends_with('.'))
    text.remove_suffix(1);
  else
    return false;
  if (!text.starts_with(kTable) || !text.ends_with(kRows)) return false;
  text.remove_prefix(kTable.size());
  text.remove_suffix(kRows.size());
  const std::size_t column = text.find(kColumn);
  if (column == std::string_view::npos) return false;
  const std::string_view table = text.substr(0, column),
                         name = text.substr(column + kColumn.size());
  // A column the rows are chosen by is the package's own fault, whatever the station holds.
  const auto carried = std::find_if(std::begin(kCarriedTables), std::end(kCarriedTables),
                                    [&](const TCarriedTable& t) { return table == t.table; });
  return carried != std::end(kCarriedTables) &&
         std::none_of(carried->conditionColumns.begin(), carried->conditionColumns.end(),
                      [&](const char* c) { return name == c; });
}

std::string StoreDatabaseText(const std::string& computer, const std::string& port,
                              std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return computer + (port.empty() ? "" : "/" + port) + ":" + folder + "pw.fdb";
}

std::string CashShortKey() {
  std::lock_guard lock(gCashShortKeyLock);
  return gCashShortKey;
}

TPRDatabaseArgs PRDatabaseArgsOf(const TJobThread& job) {
  TPRDatabaseArgs args;
  args.databaseFile = job.Form().params().getPRFullLocalFileName();
  args.fbPort = job.getParamValue("FB_PORT");
  args.cashId = job.getParamValue("CASH_ID");
  args.branchId = args.cashId.substr(0, 2);
  args.serverService = job.getParamValue("FB_SERVER_SVC");
  args.guardianService = job.getParamValue("FB_GUARD_SVC");
  args.publishCentralComputerName = [&job](const std::string& name) {
    job.Publish([&] { job.Form().centralStationComputerName = name; });
  };
  return args;
}

}  // namespace kestrune
