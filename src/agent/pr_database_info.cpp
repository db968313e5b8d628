#include "agent/pr_database_info.hpp"

#include <filesystem>
#include <functional>
#include <mutex>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "agent/service_utils.hpp"
#include "bo/business_object.hpp"
#include "common/format_settings.hpp"
#include "common/stored_password.hpp"
#include "db/bo_connection_scope.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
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

void loadRows(TBOMap& map, const std::string& table, const std::string& sql) {
  const TBOClassInfo* info = TableClassInfo(table);
  if (!info) throw std::logic_error("No table class for " + table);
  map.LoadBySQL(kPRAlias, sql, {}, *info, true, true, true, false, true);
}

void saveLocalRows(TPRCarriedRows& rows, bool custRessEnabled, ILogTreeIntf* log, TLogNode node) {
  logLine(log, "Reading Stored Transfers...", node);
  loadRows(rows.storedTransferHeaders, "PRSTOREDTRH", "select * from PRSTOREDTRH");
  loadRows(rows.storedTransferLines, "PRSTOREDTRD", "select * from PRSTOREDTRD");
  loadRows(rows.storedTransferLineDetails, "PRSTOREDTRDS", "select * from PRSTOREDTRDS");
  logLine(log,
          "Reading Stored Transfers completed. " +
              std::to_string(rows.storedTransferHeaders.count()) + " H, " +
              std::to_string(rows.storedTransferLines.count()) + " D, " +
              std::to_string(rows.storedTransferLineDetails.count()) + " DS.",
          node);
  logLine(log, "Reading Pictures to preserve...", node);
  loadRows(rows.pictures, "PICTURE",
           "select * from PICTURE where (TOSEND='Y') or (OPTYPE is not null) or (OPTYPE <> '')");
  logLine(log,
          "Reading Pictures to preserve completed. " + std::to_string(rows.pictures.count()) +
              " pictures.",
          node);
  if (!custRessEnabled) return;
  logLine(log, "Reading Cust Ressources to preserve...", node);
  try {
    loadRows(rows.custRess, "PRCUSTRESS", "select * from PrCustRess where (TOSEND='Y') ");
  } catch (const std::exception& e) {
    logLine(log, std::string("Could not backup CustRess at the moment: \r\n") + e.what(), node);
  }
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

/// Writes the maps' objects in one update transaction. A failing object is logged and the next
/// follows, but the group is then rolled back and refused: a row the new database cannot take
/// would live only in the old one. A cancel stops at the next object.
void restoreGroup(const std::vector<TBOMap*>& maps, ILogTreeIntf* log,
                  const ICancellableIntf* cancel, TLogNode node, const std::string& errorPrefix) {
  std::size_t refused = 0;
  try {
    StartHotTransaction(kPRAlias, true);
    try {
      for (TBOMap* map : maps)
        for (std::size_t i = 0; i < map->count(); ++i) {
          if (cancel && cancel->cancelRequested())
            throw std::runtime_error("The restore was asked to stop.");
          TBusinessObject* bo = map->getItem(i);
          try {
            bo->SetDBStatus(dsUnknown);
            bo->WriteToDB(boukUnknown, true, true, false, true);
          } catch (const std::exception& e) {
            logLine(log, e.what(), node);
            ++refused;
          }
        }
      if (refused > 0)
        throw ERowsRefused(std::to_string(refused) + " row(s) could not be written.");
      CommitHotTransaction(kPRAlias, true);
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

void restoreLocalRows(TPRCarriedRows& rows, bool custRessEnabled, ILogTreeIntf* log,
                      const ICancellableIntf* cancel, TLogNode node) {
  if (rows.storedTransferHeaders.count() == 0) {
    logLine(log, "No stored transfers headers to restore.", node);
  } else {
    const TLogNode group = logLine(
        log,
        "Restoring " + std::to_string(rows.storedTransferHeaders.count()) + " Stored Transfers...",
        node);
    restoreGroup(
        {&rows.storedTransferHeaders, &rows.storedTransferLines, &rows.storedTransferLineDetails},
        log, cancel, group, "Error restoring transfers: ");
    logLine(log, "Stored transfers restored.", group);
  }
  if (rows.pictures.count() == 0) {
    logLine(log, "No preserved pictures to restore.", node);
  } else {
    const TLogNode group = logLine(
        log, "Restoring " + std::to_string(rows.pictures.count()) + " Pictures to preserve...",
        node);
    restoreGroup({&rows.pictures}, log, cancel, group, "Error restoring pictures: ");
    logLine(log, "Preserved Pictures restored.", group);
  }
  if (!custRessEnabled) return;
  if (rows.custRess.count() == 0) {
    logLine(log, "No preserved CustRess to restore.", node);
  } else {
    const TLogNode group = logLine(
        log, "Restoring " + std::to_string(rows.custRess.count()) + " CustRess to preserve...",
        node);
    restoreGroup({&rows.custRess}, log, cancel, group, "Error restoring CustRess: ");
    logLine(log, "Preserved CustRess restored.", group);
  }
}

/// Reads the facts in one read-only transaction.
void readFacts(TIBDatabase& db, const TPRDatabaseArgs& args, TPRDatabaseInfo& info,
               ILogTreeIntf* log, TLogNode node) {
  TIBTransaction& trx = CreateIBTransaction(db, false, false);
  trx.StartTransaction();
  {
    TIBSQL sql(db, &trx);
    sql.SetSQL("select generateddatetime, companyname from prdatabaseinfo");
    sql.ExecQuery();
    if (!sql.Eof()) {
      info.generatedDateTime = sql.Field(0).AsDateTime();
      info.companyName = sql.Field(1).AsString();
    }
  }
  logLine(log,
          "Generated Date and Time : " +
              FormatDateTime("ddd, mmm d, yyyy - hh:nn:ss am/pm", info.generatedDateTime),
          node);
  logLine(log, "Company Name : " + info.companyName, node);

  const std::string centralCashId = GetSqlValueStr(
      db,
      "select valueStr from prparamvaluebylevel where paramid='BR_CENTRAL_CASHID' and "
      "levelcode='BRA' and levelid=?",
      {args.branchId}, "", &trx);
  if (!centralCashId.empty()) {
    TIBSQL sql(db, &trx);
    sql.SetSQL("select computername, fbport, dbfolder from prcashunits where cashid=?");
    sql.Param(0) = centralCashId;
    sql.ExecQuery();
    std::string port, folder;
    if (!sql.Eof()) {
      info.centralStationComputerName = sql.Field(0).AsString();
      port = sql.Field(1).IsNull() ? "" : sql.Field(1).AsString();
      folder = sql.Field(2).AsString();
    }
    info.centralPWPath = StoreDatabaseText(info.centralStationComputerName, port, folder);
    if (args.publishCentralComputerName)
      args.publishCentralComputerName(info.centralStationComputerName);
    logLine(log, "Branch Central Computer Name: " + info.centralStationComputerName, node);
    logLine(log, "Branch Central CashID: " + centralCashId, node);
    logLine(log, "Branch Central PW Path: " + info.centralPWPath, node);
  } else {
    logLine(log,
            "Branch Central CashID: PARAMETER NOT DEFINED IN CONFIGURATOR (for BRA " +
                args.branchId + ")",
            node, TLogType::ltError);
  }

  const std::string shortKey = GetSqlValueStr(db, "select shortkey from prcashunits where cashid=?",
                                              {args.cashId}, "", &trx);
  {
    std::lock_guard lock(gCashShortKeyLock);
    gCashShortKey = shortKey;
  }
  const auto globalParam = [&](const char* paramId) {
    return GetSqlValueStr(
        db, "select valueStr from prparamvaluebylevel where paramid=? and levelcode='GLO'",
        {paramId}, "", &trx);
  };
  info.picturesFtpUser = globalParam("IMG_FTP_USER");
  info.picturesFtpPwd = DecodeStoredPassword(globalParam("IMG_FTP_PWD"));
  info.picturesFtpPassive = globalParam("IMG_FTP_PASSIVE");
  logLine(log, "Pictures FTP User: " + info.picturesFtpUser, node);
  trx.Commit();
}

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
    const TLogNode serverNode = logLine(log, "Making sure Firebird server is running...", node);
    if (IsServiceRunning(services, args.serverService, cancel)) {
      logLine(log, "Firebird server is RUNNING. OK.", serverNode);
    } else {
      logLine(log, "Firebird service is NOT running. Starting it...", serverNode);
      RestartDatabaseServicesViaGuard(services, log, cancel, serverNode, args.serverService,
                                      args.guardianService);
    }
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
    readFacts(*db, args, info, log, node);
    info.factsRead = true;

    if (rows && mode != TPRInfoMode::ReadInfo) {
      TBOConnectionScope registration(kPRAlias, *db);
      if (mode == TPRInfoMode::SaveLocalRows)
        saveLocalRows(*rows, args.custRessEnabled, log, node);
      else
        restoreLocalRows(*rows, args.custRessEnabled, log, cancel, node);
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
