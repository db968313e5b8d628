#include "exchange/pr_to_pw_job.hpp"

#include <filesystem>
#include <functional>
#include <memory>

#include "agent/main_form.hpp"
#include "agent/manifest.hpp"
#include "agent/pr_database_info.hpp"
#include "agent/station_databases.hpp"
#include "bo/check_bo_columns.hpp"
#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "common/system_utils.hpp"
#include "common/utils.hpp"
#include "db/bo_connection_scope.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/local_database.hpp"
#include "exchange/bulk_copy.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/sales/customers.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPRAlias = "BO_PR";
constexpr const char* kPWAlias = "BO_PW";
/// The branch's hours database.
constexpr const char* kHoursAlias = "PUNCHPW";
/// When a failed run asks for the next one.
constexpr int kRunAgainAfterFailureSec = 600;
/// Marks the start of one customer's purge in the store database's transaction.
constexpr const char* kPurgeSavepoint = "KESTRUNE_PURGE_CUSTOMER";

std::string branchOf(const std::string& cashId) {
  const std::string branchId = cashId.substr(0, 2);
  if (branchId.size() != 2) throw std::runtime_error("Invalid BranchId: " + branchId);
  return branchId;
}

/// The connection, opened; `prefix` goes before the message of a failure.
std::unique_ptr<TIBDatabase> openDatabase(std::unique_ptr<TIBDatabase> db,
                                          const std::string& prefix) {
  try {
    db->Open();
  } catch (const std::exception& e) {
    throw std::runtime_error(prefix + e.what());
  }
  return db;
}

/// Runs `work` in one update transaction of the hours database, committed, or rolled back when
/// anything fails, each step with its line.
void inHoursTransaction(TJobThread& thread, const std::function<void()>& work) {
  StartHotTransaction(kHoursAlias, true);
  try {
    work();
    thread.Log("Committing (PW)...");
    CommitHotTransaction(kHoursAlias, true);
    thread.Log("Commit (PW) successful.");
  } catch (...) {
    thread.Log("Rollbacking (PW)...");
    RollbackHotTransaction(kHoursAlias, true);
    thread.Log("Rollback (PW) completed.");
    throw;
  }
}

void execLogged(TJobThread& thread, const std::string& sql, const TParams& params) {
  thread.Log(sql);
  BoExecSQL(kHoursAlias, sql, true, &params);
}

/// Deletes the time cards, with their details and task schedules, scheduled `days` ago or
/// earlier by the branches whose id compares to the station's by `comparison` ("=" or "<>"). A
/// row still marked for upload stays, and so does the card of such a row.
void purgeHours(TJobThread& thread, const std::string& branchId, const std::string& comparison,
                int days, const std::string& stores) {
  const TDateTime before = Date() - days;
  thread.Log("Purging old hours data from " + stores + " (before " +
             FormatDateTime("mmm dd, yyyy", before) + "):");
  const TParams params{{"BRANCHID", TDbValue(branchId)}, {"SCHEDDATE", TDbValue(before)}};
  const std::string cards =
      " (select etc.timecardid from pwempltimecard2 etc \r\n where "
      "(etc.branchid " +
      comparison + " ?)  and (etc.scheddate <= ?) and ((etc.optype = '') or (etc.optype is null)))";
  inHoursTransaction(thread, [&] {
    execLogged(thread,
               "delete from pwtimecarddetails2 tcd  where tcd.timecardid in \r\n" + cards +
                   " and ((tcd.optype = '') or (tcd.optype is null))",
               params);
    execLogged(thread,
               "delete from pwtimecardtaskschedule ts  where ts.timecardid in \r\n" + cards +
                   " and ((ts.optype = '') or (ts.optype is null))",
               params);
    // A card goes with its last row: what is left of its rows waits for its upload.
    execLogged(thread,
               "delete from pwempltimecard2 etc  where (etc.branchid " + comparison +
                   " ?) and (etc.scheddate <= ?) and ((etc.optype = '') or (etc.optype is "
                   "null)) and not exists (select 1 from pwtimecarddetails2 tcd where "
                   "tcd.timecardid = etc.timecardid) and not exists (select 1 from "
                   "pwtimecardtaskschedule ts where ts.timecardid = etc.timecardid)",
               params);
  });
}

}  // namespace

std::string GetHoursDatabasePath(const std::string& cashId) {
  const std::string config =
      BoGetSqlValueStr(kPRAlias, "select brindokconfig from prsalesbranch where branchid = ?", true,
                       "", {TDbValue(branchOf(cashId))});
  const std::vector<std::string> lines = SplitByDelimiters(config, "\r\n");
  if (const std::string clockCashId = NameValue(lines, "CASHID"); clockCashId.size() == 4) {
    auto sql = CreateBOIBSQLForThread(
        kPRAlias, "select computername, fbport, dbfolder from prcashunits where cashid = ?", false,
        true);
    sql->Param(0) = TDbValue(clockCashId);
    sql->ExecQuery();
    if (!sql->Eof() && !sql->Field(0).AsString().empty())
      return StoreDatabaseText(sql->Field(0).AsString(),
                               sql->Field(1).IsNull() ? "" : sql->Field(1).AsString(),
                               sql->Field(2).AsString());
  }
  std::string folder = NameValue(lines, "SERVER_DB_FOLDER_PATH");
  if (folder.empty()) return "";
  if (folder.back() != '/') folder += '/';
  return folder + "pw.fdb";
}

void TPrHoursToPwJobThread::Execute() {
  ValidateRequiredParam("POSPR_LOCAL_DB_FOLDER");
  // Every part may run again: a failed run asks for another rather than wait for the next
  // refresh of the reference database.
  try {
    run();
  } catch (...) {
    RequestJob(Job(), kRunAgainAfterFailureSec);
    throw;
  }
}

void TPrHoursToPwJobThread::run() {
  const std::string port = getParamValue("FB_PORT");
  const std::string prPath = Form().params().getPRFullLocalFileName();
  if (!fs::exists(prPath)) {
    Log(prPath + " file does not exist. ");
    return;
  }
  const std::string prText = GetLocalConnectionString(port, prPath);
  std::unique_ptr<TIBDatabase> pr = CreateLocalConnection(port, prPath);
  try {
    pr->Open();
  } catch (const std::exception& e) {
    RequestJob(*Form().POSPRJob(), 2);
    RequestJob(*Form().HoToPrJob(), 30);
    throw std::runtime_error("Could not connect to the local PR database \r\n" + prText +
                             "\r\n: " + e.what());
  }
  TBOConnectionScope prRegistration(kPRAlias, *pr);
  // One transaction for every read of the reference database, so the parts see one state of it.
  StartHotTransaction(kPRAlias, true);
  try {
    statsToCentral();
    hoursToPunchPw();
    purgeCustomers();
  } catch (...) {
    RollbackHotTransaction(kPRAlias, true);
    throw;
  }
  CommitHotTransaction(kPRAlias, true);
}

void TPrHoursToPwJobThread::statsToCentral() {
  std::string centralPWPath;
  Form().mainThread().invokeSync([&] { centralPWPath = Form().centralPWPath; });
  if (centralPWPath.empty()) {
    Log("Central PW Path is not determined. Will not analyse the PR->Central PW part (stats...)");
    return;
  }
  const std::string pwPath = getPwLocalFileNameExpected();
  if (!fs::exists(pwPath)) {
    Log(pwPath + kPwMissingText);
    return;
  }
  if (!isPwCentralDatabase()) {
    Log("Local database is NOT the central database. This part of the job (pr->pw central) "
        "doesn't apply here.");
    return;
  }
  Log("Local PW database IS the central PW database. Verifying the presence of data needing to "
      "move from PR to Central PW (stats)...");
  const std::string branchId = branchOf(getParamValue("CASH_ID"));
  std::unique_ptr<TIBDatabase> pw =
      openDatabase(CreateLocalConnection(getParamValue("FB_PORT"), pwPath),
                   "Could not connect to (local) PW central database: ");
  TBOConnectionScope pwRegistration(kPWAlias, *pw);
  // The columns both databases have of their classes: a column one of them lacks would make
  // every row fail.
  const std::string prList =
      getFieldsCSV(TBasePRSTATORDERDETAIL::StaticClassInfo(), kPRAlias, true);
  const std::string pwList =
      getFieldsCSV(TBasePWSTATORDERDETAIL::StaticClassInfo(), kPWAlias, true);
  if (prList != pwList)
    throw std::runtime_error("PR and PW structure for StatOrderDetail don't match: \r\nPR: " +
                             prList + "\r\nPW: " + pwList);
  Log("Connected to both PR and PW. Importing stats (PR->PW Central) for store " + branchId +
      "...");
  StartHotTransaction(kPWAlias, true);
  try {
    Log("Connected to both PR and PW. ");
    Log("Deleting stats to replace from HO as per prpos_split_reps_todel... ");
    int deleted = 0;
    {
      auto toDelete = CreateBOIBSQLForThread(
          kPRAlias, "SELECT taxctrlid from prpos_split_reps_todel where branchid = ?", false, true);
      toDelete->Param(0) = TDbValue(branchId);
      for (toDelete->ExecQuery(); !toDelete->Eof(); toDelete->Next()) {
        TParams params{{"ORDERDETAILID", TDbValue(toDelete->Field(0).AsString())}};
        BoExecSQL(kPWAlias, "delete from PWStatOrderDetail where orderdetailid = ?", true, &params);
        ++deleted;
      }
    }
    Log(std::to_string(deleted) +
        " pwstatorderdetail deleted successfully before importation from HO.");
    const TBOClassInfo& stats = TBasePWSTATORDERDETAIL::StaticClassInfo();
    auto rows = CreateBOIBSQLForThread(kPRAlias,
                                       "SELECT " + BulkCopyColumnList(stats) +
                                           " from prstatorderdetail  where creationbranchid = ?",
                                       false, true);
    rows->Param(0) = TDbValue(branchId);
    rows->ExecQuery();
    if (rows->Eof()) {
      Log("Nothing to import for this store at this time.");
    } else {
      Log("Importing stats (PR->PW Central) for store " + branchId + "...");
      TBulkCopyPlan plan;
      plan.TargetAlias = kPWAlias;
      plan.TargetTable = "PWStatOrderDetail";
      plan.Class = &stats;
      plan.OnDuplicate = TDuplicateRow::Update;
      plan.ShowUpdated = false;
      plan.DuplicateText = [](const TIBSQL& row) {
        return "StatOrderDetail " + row.FieldByName("ORDERDETAILID").AsString() +
               " not inserted because it already exists. Attempting Update...";
      };
      // A refresh meets most of the branch's rows already there: a line each would push the
      // day's earlier lines out of the log.
      plan.LimitDuplicateLines = true;
      plan.FailureText = [](const TIBSQL& row) {
        return "Could not send PRStatOrderDetail " + row.FieldByName("ORDERDETAILID").AsString() +
               " into PW: ";
      };
      // A stopped copy would leave the central database short of the rows it deleted, and so
      // would a row that cannot replace the one deleted for it.
      plan.StoppedText = "Stopped before the statistics were imported; nothing changed.";
      plan.PutBackOnFailure = true;
      BulkCopy(*this, kNoNode, *rows, plan);
    }
    // The deleted rows and those that replace them are committed together.
    CommitHotTransaction(kPWAlias, true);
  } catch (...) {
    RollbackHotTransaction(kPWAlias, true);
    throw;
  }
}

void TPrHoursToPwJobThread::hoursToPunchPw() {
  const std::string cashId = getParamValue("CASH_ID");
  const std::string hoursText = GetHoursDatabasePath(cashId);
  const std::string pwText = getPwConnectionString();
  if (!IsCentralStoreDatabase(pwText, hoursText, GetWorkstationName())) {
    Log("This station PW (" + pwText + ") \r\nis not the station holding the hours PW (" +
        hoursText + ").\r\nThe Hours part of the job does not apply to this station.");
    return;
  }
  Log("This station PW (" + pwText + ") \r\nis the station holding the hours PW.");
  Log("Reading min starttime from prempltimecard2...");
  const TDateTime minDate = BoGetSqlValueDateTime(
      kPRAlias, "select min(scheddate) from prempltimecard2", true, TDateTime());
  TDateTime maxDate = BoGetSqlValueDateTime(kPRAlias, "select max(scheddate) from prempltimecard2",
                                            true, TDateTime());
  // Today's cards are still being punched: the window ends yesterday.
  if (DateOf(maxDate) >= Date()) maxDate = Date() - 1;
  const bool copy = minDate != TDateTime();
  if (copy) {
    Log("Min Pivot Date is " + FormatDateTime("yyyy-mm-dd hh:nn:ss", minDate) + ".");
    Log("Max Pivot Date is " + FormatDateTime("yyyy-mm-dd hh:nn:ss", maxDate) + ".");
  } else {
    Log("Min Pivot Date is empty.");
  }
  Log("Connecting to local punch PW " + hoursText + "...");
  std::unique_ptr<TIBDatabase> hours = openDatabase(
      CreateAgentConnection(hoursText), "Could not connect to remote store central database: ");
  TBOConnectionScope hoursRegistration(kHoursAlias, *hours);
  if (copy) {
    inHoursTransaction(*this, [&] {
      const TParams window{{"MIN", TDbValue(minDate)}, {"MAX", TDbValue(maxDate)}};
      // A detail or task-schedule row marked for upload stays, whatever its card's marker: the
      // upload sends such rows without their card.
      for (const char* sql :
           {"delete from pwtimecarddetails2 tcd  where tcd.timecardid in \r\n (select "
            "etc.timecardid from pwempltimecard2 etc \r\n where ((etc.optype = '') or "
            "(etc.optype is null)) \r\n  and (etc.scheddate >= ?)  and (etc.scheddate <= ?)) "
            "and ((tcd.optype = '') or (tcd.optype is null))",
            "delete from pwtimecardtaskschedule ts  where ts.timecardid in \r\n (select "
            "etc.timecardid from pwempltimecard2 etc \r\n where ((etc.optype = '') or "
            "(etc.optype is null)) \r\n  and (etc.scheddate >= ?)  and (etc.scheddate <= ?)) "
            "and ((ts.optype = '') or (ts.optype is null))",
            "delete from pwempltimecard2 where ((optype = '') or (optype is null)) and      "
            "(scheddate >= ?) and (scheddate <= ?)"})
        execLogged(*this, sql, window);
      Log("Copying punch data PR -> PW (empltimecard2)...");
      struct TCardCopy {
        const TBOClassInfo& cls;
        /// The reference table with its alias "etc" for the card, else joined to its card.
        std::string from, prefix, target, name, duplicateName;
      };
      const TCardCopy copies[] = {
          {TBasePREMPLTIMECARD2::StaticClassInfo(), "prempltimecard2 etc ", "", "PWEmplTimeCard2",
           "EmplTimeCard2", "Time card"},
          {TBasePRTIMECARDDETAILS2::StaticClassInfo(),
           "PRTimeCardDetails2 tcd  join prempltimecard2 etc on tcd.timecardid = etc.timecardid ",
           "tcd.", "PWTimeCardDetails2", "TimeCardDetails2", "Time card detail"},
          {TBasePRTIMECARDTASKSCHEDULE::StaticClassInfo(),
           "PRTimeCardTaskSchedule ts  join prempltimecard2 etc on ts.timecardid = "
           "etc.timecardid ",
           "ts.", "PWTimeCardTaskSchedule", "TimeCardTaskSchedule", "Time card task schedule"},
      };
      TBulkCopyCounts total;
      for (const TCardCopy& copy : copies) {
        Log("Preparing " + copy.name + " insert statements...");
        auto rows = CreateBOIBSQLForThread(kPRAlias,
                                           "select " + BulkCopyColumnList(copy.cls, copy.prefix) +
                                               " from " + copy.from +
                                               "where etc.scheddate >= ? and etc.scheddate <= ?",
                                           false, true);
        rows->Param(0) = TDbValue(minDate);
        rows->Param(1) = TDbValue(maxDate);
        rows->ExecQuery();
        Log("Copying " + copy.name + " records...");
        TBulkCopyPlan plan;
        plan.TargetAlias = kHoursAlias;
        plan.TargetTable = copy.target;
        plan.Class = &copy.cls;
        plan.OnDuplicate = TDuplicateRow::Skip;
        // A card still marked for upload was kept: its copy is a duplicate, and not counted.
        const bool bySeqKey = copy.cls.hasField("SEQKEY");
        plan.DuplicateText = [&copy, bySeqKey](const TIBSQL& row) {
          return copy.duplicateName + " " + row.FieldByName("TIMECARDID").AsString() +
                 (bySeqKey ? "," + row.FieldByName("SEQKEY").AsString() : "") +
                 " not inserted because it already exists (probably a optype set)";
        };
        plan.FailureText = [&copy](const TIBSQL& row) {
          return "Could not send " + copy.name + " " + row.FieldByName("TIMECARDID").AsString() +
                 " into remote PW: ";
        };
        // A stopped copy would leave the window without the cards it deleted, and so would a
        // row that cannot replace the one deleted for it.
        plan.StoppedText = "Stopped before the hours were copied; nothing changed.";
        plan.PutBackOnFailure = true;
        const TBulkCopyCounts counts = BulkCopy(*this, kNoNode, *rows, plan);
        total.Inserted += counts.Inserted;
        total.Errors += counts.Errors;
      }
      UpdateLogNodeStatus(
          kNoNode, "",
          std::to_string(total.Inserted) + " ins, " + std::to_string(total.Errors) + " err.", -1);
    });
  }
  const std::string branchId = branchOf(cashId);
  purgeHours(*this, branchId, "=", 730, "THIS store");
  purgeHours(*this, branchId, "<>", 90, "OTHER stores");
}

void TPrHoursToPwJobThread::purgeCustomers() {
  const std::string pwPath = getPwLocalFileNameExpected();
  if (!fs::exists(pwPath)) {
    Log(pwPath + kPwMissingText);
    return;
  }
  branchOf(getParamValue("CASH_ID"));
  std::unique_ptr<TIBDatabase> pw =
      openDatabase(CreateLocalConnection(getParamValue("FB_PORT"), pwPath),
                   "Could not connect to local PW database: ");
  TBOConnectionScope pwRegistration(kPWAlias, *pw);
  const TLogNode node = Log("Checking for CustDeleted to process...");
  StartHotTransaction(kPWAlias, true);
  int deleted = 0, inError = 0;
  const auto showStatus = [&] {
    UpdateLogNodeStatus(node, "",
                        std::to_string(deleted) + " del, " + std::to_string(inError) + " err.", -1);
  };
  try {
    Log("Connected to both PR and PW. ", node);
    TDateTime since = BoGetSqlValueDateTime(
        kPWAlias, "select LastStatusDateTime from pwagentstatus where agentstatusid = ?", true,
        TDateTime(), {TDbValue("Customer Purge Timestamp")});
    if (since == TDateTime()) since = Date() - 30;
    std::vector<std::string> purged;
    {
      auto sql = CreateBOIBSQLForThread(
          kPRAlias, "select custid from prcustdeleted where purgedon >= ?", false, true);
      sql->Param(0) = TDbValue(since);
      for (sql->ExecQuery(); !sql->Eof(); sql->Next()) purged.push_back(sql->Field(0).AsString());
    }
    for (const std::string& custId : purged) {
      if (cancelRequested()) break;
      NotifyAlive();
      // Each customer is purged whole or not at all: a failure undoes its deleted details.
      BoExecSQLNoParams(kPWAlias, std::string("SAVEPOINT ") + kPurgeSavepoint, true);
      try {
        TBoPWCUSTOMER* customer =
            TBoPWCUSTOMER::getInstance(custId, anfNilIfNotInDb, afNothing, kPWAlias);
        if (customer == nullptr) continue;
        customer->DeepPhysicalDeleteRecursivly(false, false, false, true);
        Log("Customer " + custId + " purged sucessfully.", node);
        ++deleted;
      } catch (const std::exception& e) {
        BoExecSQLNoParams(kPWAlias, std::string("ROLLBACK TO SAVEPOINT ") + kPurgeSavepoint, true);
        ++inError;
        Log("Could not purge customer " + custId + ": " + e.what(), node, TLogType::ltError);
      }
      showStatus();
    }
    showStatus();
    CommitHotTransaction(kPWAlias, true);
  } catch (...) {
    RollbackHotTransaction(kPWAlias, true);
    throw;
  }
}

void InstallPrToPwJob(TfrmMainForm& form) {
  form.PrHoursToPwJob()->setThreadFactory([] { return std::make_shared<TPrHoursToPwJobThread>(); });
}

}  // namespace kestrune
