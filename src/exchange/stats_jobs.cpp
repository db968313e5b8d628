/*
 * Keeps the statistics table PWSTATORDERDETAIL, one row per order line and sales rep, in the
 * station's store database and sends it to the central one. The nightly rebuild job reads the
 * station's invoiced order lines (and their rep splits), deletes and re-inserts their rows in one
 * transaction, then fills in product and department from the reference database. The send job
 * copies the reference calendar to the central database and sends one batch of flagged rows per
 * run. Every statement names its database by an alias, which a TBOConnectionScope must register
 * before the call and which stays valid only while that scope lives.
 */
#include "exchange/stats_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "agent/main_form.hpp"
#include "agent/pr_database_info.hpp"
#include "agent/station_databases.hpp"
#include "bo/check_bo_columns.hpp"
#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "common/system_utils.hpp"
#include "db/bo_connection_scope.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/local_database.hpp"
#include "exchange/bulk_copy.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/store/station_log.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// The station's store database, registered under this alias by each job before any statement here
// runs.
constexpr const char* kPWAlias = "BO_PW";
// The local reference database: source of the calendar (PRSTATSDATES) and of each SKU's product
// and department.
constexpr const char* kPRAlias = "BO_PR";
// The central store database, target of the calendar copy and of the batches sent.
constexpr const char* kCentralAlias = "CENTRAL_PW";
/// How far back a rebuild goes at most.
constexpr int kRebuildDays = 450;

// Checks the columns of PWSTATORDERDETAIL on the database of `alias`; each job calls it before its
// first statement on that table.
void checkStatsTable(const std::string& alias) {
  CheckBOColumns(TBasePWSTATORDERDETAIL::StaticClassInfo(), alias, false, "", true);
}

/// The store database's path; empty, with its line, while the POS has not created it.
std::string existingPwPath(TJobThread& thread) {
  const std::string path = thread.getPwLocalFileNameExpected();
  // A missing file is logged, not thrown: the job has already set its next run, so it just returns
  // and tries again then.
  if (fs::exists(path)) return path;
  thread.Log(path + kPwMissingText);
  return "";
}

// Wraps an open failure with the database's name; the caller owns the connection and must keep it
// alive as long as any alias registered over it.
std::unique_ptr<TIBDatabase> openStoreDatabase(const std::string& port, const std::string& path) {
  std::unique_ptr<TIBDatabase> pw = CreateLocalConnection(port, path);
  try {
    pw->Open();
  } catch (const std::exception& e) {
    throw std::runtime_error("Could not connect to " + pw->DatabaseName + ". " + e.what());
  }
  return pw;
}

// Makes the central calendar the reference database's again when their sizes differ.
void copyCalendar(TJobThread& thread) {
  // Shared by the select and the insert, so field i of a source row goes to parameter i; the
  // twelve names must match the twelve markers.
  static const std::string columns =
      "TransDate, FiscalYear, FiscalPer, FiscalWeek, DOW, GregYear, GregMonth, GregWeek, "
      "GregDay, FiscalYearPer, FiscalYearWeek, WeekSeqId";
  // The reference transaction is started only if none is running; prStarted records whether this
  // call owns it, and only then is it committed or rolled back here.
  bool prStarted = false;
  StartHotTransactionIfNeeded(prStarted, kPRAlias, false);
  StartHotTransaction(kCentralAlias, true);
  try {
    // Only the counts are compared: an empty reference table leaves the central calendar alone,
    // and equal counts leave it as it is whatever the rows hold.
    const int count = BoGetSqlValueInt(kPRAlias, "select count(*) from PRSTATSDATES", false, 0);
    if (count > 0 &&
        count != BoGetSqlValueInt(kCentralAlias, "select count(*) from PRSTATSDATES", true, 0)) {
      // The delete and the re-insert share the central transaction, so a failure part-way rolls
      // back to the old calendar.
      BoExecSQLNoParams(kCentralAlias, "delete from prstatsdates", true);
      auto source =
          CreateBOIBSQLForThread(kPRAlias, "select " + columns + " from prstatsdates", true, false);
      auto insert = CreateBOIBSQLForThread(
          kCentralAlias,
          "insert into prstatsdates (" + columns + " ) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          false, true);
      int inserted = 0;
      // `inserted` goes up in the loop's step, so it counts the rows read and executed.
      for (; !source->Eof(); source->Next(), ++inserted) {
        for (int i = 0; i < source->FieldCount(); ++i)
          insert->Param(i) = source->Field(i).AsValue();
        insert->ExecQuery();
      }
      thread.Log("StatsDates table rebuilt on central PW. " + std::to_string(inserted) +
                 " records inserted successfully.");
    }
    // The reference transaction is committed first, then the central one.
    CommitHotTransactionIfStarted(prStarted, kPRAlias, false, true);
    CommitHotTransaction(kCentralAlias, true);
  } catch (const std::exception& e) {
    RollbackHotTransaction(kCentralAlias, true);
    RollbackHotTransactionIfStarted(prStarted, kPRAlias, false);
    throw std::runtime_error(std::string("Error verifying StatsDates tables: ") + e.what());
  }
}

// Sends one batch of at most `batchSize` flagged rows, those that failed before last; a row the
// central database has already is updated there; a full batch that moved anything brings the
// next run forward. `counts` holds the batch's counts once it is copied, also when a commit
// fails after.
void sendStats(TJobThread& thread, int batchSize, TBulkCopyCounts& counts) {
  const TBOClassInfo& cls = TBasePWSTATORDERDETAIL::StaticClassInfo();
  // Rows turned from "Y" to "E" by this batch; used with the copy counts to decide whether the
  // next run comes early.
  int newlyFailed = 0;
  // Flags on the store side and rows on the central side live in two transactions, committed
  // separately below.
  StartHotTransaction(kPWAlias, true);
  StartHotTransaction(kCentralAlias, true);
  try {
    // A row that failed at the central database still waits, with SENDTOCENTRAL "E", after the
    // rows waiting with "Y": rows that always fail cannot fill every batch.
    auto source = CreateBOIBSQLForThread(
        kPWAlias,
        "select " + BulkCopyColumnList(cls) +
            " from pwstatorderdetail where sendToCentral in ('Y', 'E') order by case when "
            "sendToCentral = 'Y' then 0 else 1 end, orderdetailid, salesrepemplid rows " +
            std::to_string(batchSize),
        true, true);
    // Clears a row's flag once the central database took it; it runs in the store transaction, so
    // the flag stays set unless that commit succeeds.
    auto sent = CreateBOIBSQLForThread(kPWAlias,
                                       "update PWStatOrderDetail set SENDTOCENTRAL = null where "
                                       "orderdetailid = ? and salesrepemplid=?",
                                       false, true);
    // Only a row still at "Y" turns to "E": a row already at "E" that fails again affects no row
    // and adds nothing to newlyFailed.
    auto failed = CreateBOIBSQLForThread(kPWAlias,
                                         "update PWStatOrderDetail set SENDTOCENTRAL = 'E' "
                                         "where orderdetailid = ? and salesrepemplid = ? and "
                                         "SENDTOCENTRAL = 'Y'",
                                         false, true);
    // The key of a statistics row, order line and rep, as text for the flag updates and the
    // messages.
    const auto key = [](const TIBSQL& row) {
      return std::pair{row.FieldByName("ORDERDETAILID").AsString(),
                       row.FieldByName("SALESREPEMPLID").AsString()};
    };
    TBulkCopyPlan plan;
    plan.TargetAlias = kCentralAlias;
    plan.TargetTable = "PWStatOrderDetail";
    plan.Class = &cls;
    // A row the central database already holds is updated there, so a row sent twice (after a
    // failed store commit) does no harm.
    plan.OnDuplicate = TDuplicateRow::Update;
    plan.FailureText = [&](const TIBSQL& row) {
      const auto [id, rep] = key(row);
      return "Could not send StatOrderDetail " + id + ", " + rep + " into remote PW: ";
    };
    // Each copied row gets its flag cleared in the same store transaction as the reading.
    plan.AfterRow = [&](const TIBSQL& row, int) {
      const auto [id, rep] = key(row);
      sent->Param(0) = TDbValue(id);
      sent->Param(1) = TDbValue(rep);
      sent->ExecQuery();
    };
    // A failure to mark the row is logged and swallowed, so the batch goes on.
    plan.AfterFailure = [&](const TIBSQL& row) {
      const auto [id, rep] = key(row);
      try {
        failed->Param(0) = TDbValue(id);
        failed->Param(1) = TDbValue(rep);
        failed->ExecQuery();
        newlyFailed += static_cast<int>(failed->RowsAffected());
      } catch (const std::exception& e) {
        // The row keeps its place in the next batches; the others still go.
        thread.Log("Could not mark StatOrderDetail " + id + ", " + rep +
                       " as failed at the central database: " + e.what(),
                   kNoNode, TLogType::ltError);
      }
    };
    plan.StopOnDeadlock = true;
    // For instance, with a batch of 500: 500 rows read and 3 inserted bring the next run to 60;
    // 500 rows, all at "E" and failing again, give no insert, no update and newlyFailed 0, so the
    // run set at 1800 stays.
    counts = BulkCopy(thread, kNoNode, *source, plan);
    // The statements are freed here, before either transaction ends below.
    source.reset();
    sent.reset();
    failed.reset();
  } catch (...) {
    RollbackHotTransaction(kCentralAlias, true);
    RollbackHotTransaction(kPWAlias, true);
    throw;
  }
  // A full batch of rows that only failed again moved nothing: the next run waits its time.
  if (counts.Rows == batchSize && counts.Inserted + counts.Updated + newlyFailed > 0)
    thread.RequestJob(thread.Job(), 60);
  // Central side first: a failure between the two commits leaves the rows flagged, and their
  // next sending updates what the central database took.
  try {
    CommitHotTransaction(kCentralAlias, true);
  } catch (...) {
    // The central commit failed: both sides are rolled back, so every row keeps its flag and goes
    // again.
    RollbackHotTransaction(kCentralAlias, true);
    RollbackHotTransaction(kPWAlias, true);
    throw;
  }
  try {
    CommitHotTransaction(kPWAlias, true);
  } catch (...) {
    // The central side is already committed here; the rows keep their flags and their next sending
    // updates them there.
    RollbackHotTransaction(kPWAlias, true);
    throw;
  }
}

// Sets the product and department of the rows that have none, from the reference database.
void resolveProducts(TJobThread& thread, TLogNode node) {
  struct TLine {
    std::string orderDetailId, repId, skuId;
  };
  // The rows are collected whole in a read transaction before any update, so no select stays open
  // over the table while it is written.
  std::vector<TLine> lines;
  {
    bool started = false;
    // A read transaction only if none is running; it is committed only by this call when it
    // started it.
    StartHotTransactionIfNeeded(started, kPWAlias, false);
    auto sql = CreateBOIBSQLForThread(kPWAlias,
                                      "select orderdetailid, salesrepemplid, skuid from "
                                      "pwstatorderdetail where productid is null",
                                      false, false);
    for (sql->ExecQuery(); !sql->Eof(); sql->Next())
      lines.push_back(
          {sql->Field(0).AsString(), sql->Field(1).AsString(), sql->Field(2).AsString()});
    sql.reset();
    CommitHotTransactionIfStarted(started, kPWAlias, false, true);
  }
  thread.Log("Resolving product and department informations...", node);
  StartHotTransaction(kPWAlias, true);
  try {
    auto update = CreateBOIBSQLForThread(
        kPWAlias,
        "update pwstatorderdetail set productid=?, merchdeptid=? where orderdetailid=? and "
        "salesrepemplid=?",
        false, true);
    // A reference transaction only if none is running, owned as recorded in prStarted.
    bool prStarted = false;
    StartHotTransactionIfNeeded(prStarted, kPRAlias, false);
    auto product = CreateBOIBSQLForThread(
        kPRAlias,
        "select s.productid, c.merchdeptid from prsku s left join prproduct p on p.productid = "
        "s.productid left join prpclass c on c.pclassid = p.pclassid where s.skuid = ?",
        false, false);
    for (const TLine& line : lines) {
      // One sign of life per row, as a station may hold many rows without a product.
      thread.NotifyAlive();
      // The one lookup statement is reused for each SKU, so its last result is closed before it is
      // bound again.
      product->Close();
      product->Param(0) = TDbValue(line.skuId);
      product->ExecQuery();
      // An unknown SKU is logged and its row keeps a null product, so the next run looks it up
      // again.
      if (product->Eof()) {
        thread.Log("SKU " + line.skuId + " not found for sale line (orderdetail) " +
                       line.orderDetailId + ".",
                   node);
        continue;
      }
      update->Param(0) = TDbValue(product->Field(0).AsString());
      // A product with no department class gets a null department rather than a value.
      update->Param(1) =
          product->Field(1).IsNull() ? TDbValue() : TDbValue(product->Field(1).AsInteger());
      update->Param(2) = TDbValue(line.orderDetailId);
      update->Param(3) = TDbValue(line.repId);
      update->ExecQuery();
    }
    // The lookup is freed and its transaction committed before the store transaction ends.
    product.reset();
    CommitHotTransactionIfStarted(prStarted, kPRAlias, false, true);
    update.reset();
    CommitHotTransaction(kPWAlias, true);
  } catch (...) {
    RollbackHotTransaction(kPWAlias, true);
    throw;
  }
}

// Opens the three databases, refreshes the central calendar and sends one batch unless this
// station holds the central database.
void sendToCentral(TJobThread& thread, const std::string& pwPath, const std::string& centralPath,
                   int batchSize, TBulkCopyCounts& counts) {
  const std::string port = thread.getParamValue("FB_PORT");
  std::unique_ptr<TIBDatabase> pw = openStoreDatabase(port, pwPath);
  // The central database is opened through CreateAgentConnection from its path, the two others
  // locally on the FB_PORT port.
  std::unique_ptr<TIBDatabase> central = CreateAgentConnection(centralPath);
  try {
    central->Open();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Could not connect to remote store central database: ") +
                             e.what());
  }
  const std::string prPath = thread.Form().params().getPRFullLocalFileName();
  std::unique_ptr<TIBDatabase> pr = CreateLocalConnection(port, prPath);
  try {
    pr->Open();
  } catch (const std::exception& e) {
    // Without the reference database the POS PR job is asked for soon and this job asked again,
    // then the run fails.
    thread.RequestJob(*thread.Form().POSPRJob(), 2);
    thread.RequestJob(thread.Job(), 30);
    throw std::runtime_error("Could not connect to the local PR database \r\n" + pr->DatabaseName +
                             "\r\n (for the statsdates process): " + e.what());
  }
  // The scopes are declared after the three connections, so at return or throw they unregister the
  // aliases before the connections close.
  TBOConnectionScope pwRegistration(kPWAlias, *pw);
  TBOConnectionScope centralRegistration(kCentralAlias, *central);
  TBOConnectionScope prRegistration(kPRAlias, *pr);
  checkStatsTable(kPWAlias);
  checkStatsTable(kCentralAlias);
  CheckBOColumns(TBasePRSTATSDATES::StaticClassInfo(), kCentralAlias, false, "", true);
  // The calendar is copied before the central check below, so it runs also on the station that
  // holds the central database.
  copyCalendar(thread);

  // A station whose store database is the central one sends nothing; its counts stay zero.
  if (IsCentralStoreDatabase(pw->DatabaseName, centralPath, GetWorkstationName())) {
    thread.Log("Local database is the central database - no data to send.");
    return;
  }
  thread.Log("Local: " + pw->DatabaseName);
  thread.Log("Remote Central: " + centralPath);
  sendStats(thread, batchSize, counts);
}

}  // namespace

// Binds `params` by position to the store database's statement and returns the rows it affected; a
// failure is logged with the full statement and rethrown.
int ExecStatsStatement(TJobThread& thread, TLogNode node, const std::string& sql,
                       const std::vector<TDbValue>& params) {
  try {
    auto statement = CreateBOIBSQLForThread(kPWAlias, sql, false, true);
    for (size_t i = 0; i < params.size(); ++i) statement->Param(static_cast<int>(i)) = params[i];
    statement->ExecQuery();
    return static_cast<int>(statement->RowsAffected());
  } catch (const std::exception& e) {
    thread.Log("Error: " + std::string(e.what()) + " while executing: \r\n" + sql, node,
               TLogType::ltError);
    throw;
  }
}

// True when the table has no row: the default "" stands for no row read.
bool StatsTableEmpty() {
  return BoGetSqlValueStr(kPWAlias, "select orderdetailid from pwstatorderdetail rows 1", false, "")
      .empty();
}

namespace {

/// The columns a rebuild fills, in the order of its selects.
constexpr const char* kRebuiltColumns =
    "orderdetailid, salesrepemplid, percentage, CREATIONBRANCHID, SHIPDATE, ORDERID, INVOICEID, "
    "QTY, SELLPRICE, pkprice1, PCLASSID, PSUBCLASSID, SKUID, SendToCentral, StatByCashId, "
    "ProrataSellLineTot, ProrataScanLineTot, salehour0_23, shiftid";
// Must equal the number of names in kRebuiltColumns and of fields each rebuild select gives, as
// the fallback reads and binds this many.
constexpr int kRebuiltColumnCount = 19;
/// Marks the start of one order line's rows in the rebuild's transaction.
constexpr const char* kLineSavepoint = "KESTRUNE_REBUILD_LINE";

/// The rows a rebuild's clean-up deleted: a condition on PWSTATORDERDETAIL as "od" and its
/// values; no condition when nothing was deleted.
struct TCleanUp {
  // Starts with the window's conditions; `params` holds their values in the same order (branch,
  // date, cash id).
  std::string where;
  std::vector<TDbValue> params;
};

// Puts back the rows the clean-up deleted of one order line.
void restoreLine(TJobThread& thread, TLogNode node, const TCleanUp& cleanUp,
                 const std::string& orderDetailId) {
  // With no condition the clean-up deleted nothing, so there is nothing to put back.
  if (cleanUp.where.empty()) return;
  // The order line's id comes first, for "od.orderdetailid = ?", then the clean-up's values in the
  // order of its condition.
  std::vector<TDbValue> params{TDbValue(orderDetailId)};
  params.insert(params.end(), cleanUp.params.begin(), cleanUp.params.end());
  PutBackDeletedRows(
      thread, node, kPWAlias, "PWSTATORDERDETAIL",
      TBasePWSTATORDERDETAIL::StaticClassInfo().PKStructure.fieldNames,
      "select od.* from PWSTATORDERDETAIL od where od.orderdetailid = ? and " + cleanUp.where,
      params);
}

// Inserts the rows `select` gives, in the thread's update transaction of "BO_PW"; the rows
// inserted. When the statement fails as a whole (a line that puts a null into a required
// column), the rows go one order line at a time: a line that cannot be rebuilt is logged,
// counted in `skipped` and gets back the rows the clean-up took from it; the others go in.
int insertRebuiltRows(TJobThread& thread, TLogNode node, const std::string& select,
                      const std::vector<TDbValue>& params, const TCleanUp& cleanUp, int& skipped) {
  const std::string insert =
      std::string("insert into PWSTATORDERDETAIL (") + kRebuiltColumns + ") \r\n";
  // The whole insert and the fallback's select share their placeholders, so both are bound the
  // same way.
  const auto bound = [&](const std::string& sql) {
    auto statement = CreateBOIBSQLForThread(kPWAlias, sql, false, true);
    for (size_t i = 0; i < params.size(); ++i) statement->Param(static_cast<int>(i)) = params[i];
    return statement;
  };
  try {
    // First try: one statement inserts every row; a failure in it changes nothing and falls
    // through to the per-line path.
    auto whole = bound(insert + select);
    whole->ExecQuery();
    return static_cast<int>(whole->RowsAffected());
  } catch (const std::exception& e) {
    thread.Log("Rebuilding one order line at a time: " + std::string(e.what()), node);
  }
  // Read whole before writing: the selects look into the table the rows go to.
  std::vector<std::vector<TDbValue>> rows;
  {
    // Each field is read by position into a row of kRebuiltColumnCount values.
    auto source = bound(select);
    for (source->ExecQuery(); !source->Eof(); source->Next()) {
      std::vector<TDbValue>& row = rows.emplace_back();
      for (int i = 0; i < kRebuiltColumnCount; ++i) row.push_back(source->Field(i).AsValue());
    }
  }
  // Sorting by the order line's id as text brings each line's rows together; the stable sort keeps
  // their select order within a line.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a[0].ToText() < b[0].ToText(); });
  std::string markers;
  // For 19 columns this gives "?, ?, …" with 19 markers.
  for (int i = 0; i < kRebuiltColumnCount; ++i) markers += i ? ", ?" : "?";
  auto one = CreateBOIBSQLForThread(kPWAlias, insert + "values (" + markers + ")", false, true);
  int inserted = 0;
  // [from, to) spans one order line: ids A, A, B give the spans [0, 2) and [2, 3).
  for (size_t from = 0, to = 0; from < rows.size(); from = to) {
    while (to < rows.size() && rows[to][0] == rows[from][0]) ++to;
    thread.NotifyAlive();
    // A failed insert undoes itself; a line of several rows goes in whole or not at all.
    const bool several = to - from > 1;
    // Only a line of several rows needs the savepoint, so that rows already inserted for it can be
    // undone.
    if (several) BoExecSQLNoParams(kPWAlias, std::string("SAVEPOINT ") + kLineSavepoint, true);
    // `at` keeps the failing row, whose line and rep are named in the log.
    size_t at = from;
    try {
      for (; at < to; ++at) {
        for (int i = 0; i < kRebuiltColumnCount; ++i)
          one->Param(i) = rows[at][static_cast<size_t>(i)];
        one->ExecQuery();
      }
      inserted += static_cast<int>(to - from);
    } catch (const std::exception& e) {
      if (several)
        BoExecSQLNoParams(kPWAlias, std::string("ROLLBACK TO SAVEPOINT ") + kLineSavepoint, true);
      // `skipped` counts order lines, not rows.
      ++skipped;
      thread.Log("Could not rebuild the statistics of order line " + rows[at][0].ToText() + " (" +
                     rows[at][1].ToText() + "): " + e.what(),
                 node, TLogType::ltError);
      // Only this line's deleted rows are put back; the lines before and after are unaffected.
      restoreLine(thread, node, cleanUp, rows[from][0].ToText());
    }
  }
  return inserted;
}

/// The rebuild's window on the rows of `alias` (order lines or statistics rows): invoiced, of
/// one branch, shipped on or after a date when `since`.
std::string rebuildWindow(const std::string& alias, bool since) {
  // For "od" with `since` the condition ends in "od.creationbranchid=? and od.shipdate >= ?": two
  // values, the branch then the date.
  const std::string a = alias + ".";
  return "    " + a + "invoiceid is not null     and " + a + "invoiceid <> 'NA'     and " + a +
         "invoiceid <> 'N/A'     and " + a + "creationbranchid=?" +
         (since ? " and " + a + "shipdate >= ?" : "");
}

}  // namespace

void RebuildLocalStats(TJobThread& thread, TLogNode node, const std::string& branchId) {
  // The table's columns are checked before its rows are read, deleted or inserted.
  checkStatsTable(kPWAlias);
  std::vector<TDbValue> windowParams{TDbValue(branchId)};
  const std::string cashId = thread.getParamValue("CASH_ID");
  const std::string shortKey = CashShortKey();
  // Without a short key nothing is deleted or inserted, and the node keeps its status.
  if (shortKey.empty()) {
    thread.Log("Short key unknown. PR job must first be run and shortkey must be set for cashid " +
                   cashId +
                   " to identify shortkey for filter to identify min date of data since go-live.",
               node);
    return;
  }

  // The earliest ship date among this station's lines, those whose id starts with the short key;
  // values: the branch, then the short key with "%".
  const std::string minSql = "select min(shipdate) from pworderdetail od where " +
                             rebuildWindow("od", false) + " and orderdetailid like ?";
  TDateTime minDate;
  StartHotTransaction(kPWAlias, true);
  try {
    std::vector<TDbValue> params = windowParams;
    params.emplace_back(shortKey + "%");
    // No line gives the default TDateTime(), whose value reads as no date below.
    minDate = BoGetSqlValueDateTime(kPWAlias, minSql, true, TDateTime(), params);
    CommitHotTransaction(kPWAlias, true);
  } catch (const std::exception& e) {
    thread.Log("Error: " + std::string(e.what()) + " while executing: \r\n" + minSql, node,
               TLogType::ltError);
    RollbackHotTransaction(kPWAlias, true);
    throw;
  }
  thread.Log("MinOdShipDate: " + FormatIsoDate(minDate), node);

  // With no earliest date there is no clean-up, and the rebuild covers every invoiced line of the
  // branch not yet in the table.
  const bool since = std::fabs(minDate.Value) > 0.0001;
  // The clean-up and the rows that replace it are committed together, or not at all.
  int flagged = 0, skipped = 0;
  TCleanUp cleanUp;
  StartHotTransaction(kPWAlias, true);
  try {
    if (since) {
      // The window reaches back at most kRebuildDays: an earliest date two years back becomes 450
      // days before today.
      const TDateTime earliest = Date() - kRebuildDays;
      if (minDate.Value < earliest.Value) minDate = earliest;
      // The window's values become the branch, then the date.
      windowParams.emplace_back(minDate);
      thread.Log(
          "Cleaning-up local PWStatsOrderDetails records and rebuilding them from \r\ninvoiced "
          "PWOrderDetail in this station, created by this store (" +
              cashId.substr(0, 2) + ")\r\nhaving shipdate >= " + FormatIsoDate(minDate) + "...",
          node);
      // The clean-up takes the rows of this window made by this cash id, except those marked
      // ProtectedFromPosRebuilds = 'Y'.
      cleanUp.where = rebuildWindow("od", true) +
                      " and StatByCashId = ? and ((ProtectedFromPosRebuilds is null) or "
                      "(ProtectedFromPosRebuilds <> 'Y'))";
      cleanUp.params = windowParams;
      cleanUp.params.emplace_back(cashId);
      // A row still to be sent goes only with its line, which the rebuild makes again.
      std::vector<TDbValue> params = cleanUp.params;
      // Five values: the clean-up's branch, date and cash id, then branch and date again for the
      // window of the subquery on the order lines.
      params.insert(params.end(), windowParams.begin(), windowParams.end());
      ExecStatsStatement(
          thread, node,
          "delete from PWSTATORDERDETAIL od where " + cleanUp.where +
              " and (coalesce(od.SendToCentral, '') not in ('Y', 'E') or exists (select 1 from "
              "pworderdetail ol where ol.orderdetailid = od.orderdetailid and " +
              rebuildWindow("ol", true) + "))",
          params);
    }

    // The same window, with the date only when `since`, bounds both selects below.
    const std::string condition = " and " + rebuildWindow("od", since);
    // The station's cash id goes into the select list as a typed parameter.
    std::vector<TDbValue> params{TDbValue(cashId)};
    // Values: the cash id for the select list, then the branch and, with `since`, the date.
    params.insert(params.end(), windowParams.begin(), windowParams.end());
    // Lines split between reps: one row per rep with its percentage and the totals prorated to it;
    // rows already in the table are left out by the left join.
    flagged += insertRebuiltRows(
        thread, node,
        "select od.orderdetailid, sr.employeeid, sr.percentage, od.CREATIONBRANCHID, "
        "od.SHIPDATE, od.ORDERID, od.INVOICEID, od.QTY,   od.SELLPRICE, od.pkprice1, "
        "od.PCLASSID, od.PSUBCLASSID,  od.SKUID, 'Y' SendToCentral, CAST(? AS VARCHAR(4)), \r\n "
        "(sr.percentage * od.qty * od.sellprice / 100) ProrataSellLineTot, \r\n (sr.percentage "
        "* od.qty * od.pkprice1 / 100) ProrataScanLineTot, \r\n od.salehour0_23, "
        "od.shiftid\r\n from pworderdetail od \r\n join pwodsplitrep sr on (sr.orderdetailid = "
        "od.orderdetailid) \r\n left join pwstatorderdetail ST2 on (ST2.orderdetailid = "
        "sr.orderdetailid  and st2.salesrepemplid = sr.EMPLOYEEID) \r\n  where "
        "st2.orderdetailid is null" +
            condition,
        params, cleanUp, skipped);
    // Lines with no split: one row for the line's own rep at 100 percent, unless that row is
    // already in the table.
    flagged += insertRebuiltRows(
        thread, node,
        "select od.orderdetailid, od.SALESREPEMPLID, 100, od.CREATIONBRANCHID, od.SHIPDATE, "
        "od.ORDERID, od.INVOICEID, od.QTY,   od.SELLPRICE, od.pkprice1, od.PCLASSID, "
        "od.PSUBCLASSID,  od.SKUID, 'Y' SendToCentral, CAST(? AS VARCHAR(4)), \r\n (od.qty * "
        "od.sellprice) ProrataSellLineTot, \r\n (od.qty * od.pkprice1) ProrataScanLineTot, "
        "\r\n od.salehour0_23, od.shiftid\r\n from pworderdetail od \r\n where ((select "
        "count(*) from pwodsplitrep sr where sr.orderdetailid = od.orderdetailid) = 0) \r\n   "
        "and ((select count(*) from pwstatorderdetail st2 where st2.orderdetailid = "
        "od.orderdetailid and od.SALESREPEMPLID = st2.salesrepemplid) = 0) " +
            condition,
        params, cleanUp, skipped);
    // The deletion and both inserts are committed together; a throw rolls all of them back.
    CommitHotTransaction(kPWAlias, true);
  } catch (...) {
    RollbackHotTransaction(kPWAlias, true);
    throw;
  }
  // Runs after the commit, in its own transaction, over every row without a product, not only the
  // rows just inserted.
  resolveProducts(thread, node);
  thread.Log(std::to_string(flagged) + " records successfully flagged.", node);
  // Thrown after the commit and the product step, so the rebuilt lines stay; the node is then not
  // marked Success.
  if (skipped > 0)
    throw std::runtime_error("The statistics of " + std::to_string(skipped) +
                             " order line(s) could not be rebuilt and keep their rows; the other "
                             "lines are rebuilt.");
  thread.UpdateLogNodeStatus(node, "", "Success", -1);
}

void TRebuildRecentStatsJobThread::Execute() {
  // The nightly rebuild is a time of day: it follows the wall clock.
  RequestJobAt(Job(), Date() + 1 + 4.0 / 24);
  // The store database must exist before anything is logged to it or read from it.
  const std::string pwPath = existingPwPath(*this);
  if (pwPath.empty()) return;
  const std::string port = getParamValue("FB_PORT");
  std::unique_ptr<TIBDatabase> pw = openStoreDatabase(port, pwPath);
  TBOConnectionScope pwRegistration(kPWAlias, *pw);
  const std::string cashId = getParamValue("CASH_ID");
  const std::string branchId = cashId.substr(0, 2);
  const std::string clientId = getParamValue("QFCLID");
  std::string version;
  // FileVersion is read on the main thread through invokeSync.
  Form().mainThread().invokeSync([&] { version = Form().FileVersion; });
  WriteStationLog(kPWAlias, "Kestrune running", "", clInfo, clientId, branchId, cashId, 201,
                  "kestrune.exe", version, true);
  checkStatsTable(kPWAlias);

  const TLogNode node = Log("Connecting to PR Database (for product and merch dept resolution)");
  const std::string prPath = Form().params().getPRFullLocalFileName();
  // A missing reference file ends the run before the rebuild, logged under the node.
  if (!fs::exists(prPath)) {
    Log("The local database file does not exists: " + prPath, node);
    return;
  }
  const std::string prText = GetLocalConnectionString(port, prPath);
  // Any failure from opening the reference database through the rebuild lands below: posted as the
  // rebuild's status, written to the station log and logged, not rethrown.
  try {
    std::unique_ptr<TIBDatabase> pr = CreateLocalConnection(port, prPath);
    Log("Connecting to " + prText + "...", node);
    pr->Open();
    // The reference alias is registered only inside this block and is released before `pr` closes.
    TBOConnectionScope prRegistration(kPRAlias, *pr);
    if (StatsTableEmpty())
      Log("No stats records found. Building stats table for the first time...", node);
    RebuildLocalStats(*this, kNoNode, branchId);
    PostAgentStatusInPW("KS_REBUILD_STATS", Now(), "1", "Local stats rebuilt successfully.", "");
    // After a successful rebuild the send job is asked for soon, so the new flagged rows go.
    RequestJob(*Form().SendStatsJob(), 2);
  } catch (const std::exception& e) {
    const std::string message = "Could not connect to " + prText + ". \r\n" + e.what() + "\r\n" +
                                PRConnectionHint(e.what());
    PostAgentStatusInPW("KS_REBUILD_STATS", Now(), "ERR", "Error while building local stats",
                        message);
    WriteStationLog(kPWAlias, "Error building local stats.", message, clError, clientId, branchId,
                    cashId, 451, "kestrune.exe", version, true);
    Log("Error reading database info: \r\n" + message, node, TLogType::ltError);
  }
}

void TSendStatsJobThread::Execute() {
  // The next run is set first, so every return or throw below still leaves one.
  RequestJob(Job(), 1800);
  std::string centralPath;
  // centralPWPath is read on the main thread through invokeSync.
  Form().mainThread().invokeSync([&] { centralPath = Form().centralPWPath; });
  if (centralPath.empty()) {
    Log("Central PW Path is not determined.");
    return;
  }
  const std::string pwPath = existingPwPath(*this);
  if (pwPath.empty()) return;
  TBulkCopyCounts counts;
  // The counts end every run that got this far, a failed one included.
  const auto logCounts = [&] {
    // Counts stay zero when the run fails before a batch is copied.
    UpdateLogNodeStatus(kNoNode, "",
                        std::to_string(counts.Inserted) + " ins, " +
                            std::to_string(counts.Updated) + " upd, " +
                            std::to_string(counts.Errors) + " err.",
                        -1);
    Log(std::to_string(counts.Inserted) + " inserted, " + std::to_string(counts.Updated) +
        " updated, " + std::to_string(counts.Errors) + " error(s).");
  };
  // The counts are logged on both paths: on failure before the rethrow, otherwise after.
  try {
    sendToCentral(*this, pwPath, centralPath, FBatchSize, counts);
  } catch (...) {
    logCounts();
    throw;
  }
  logCounts();
}

void InstallStatsJobs(TfrmMainForm& form, int sendBatch) {
  // Each run of a job gets a new thread object from its factory.
  form.RebuildRecentStatsJob()->setThreadFactory(
      [] { return std::make_shared<TRebuildRecentStatsJobThread>(); });
  // `sendBatch` is captured by value and given to each new send thread as its batch size.
  form.SendStatsJob()->setThreadFactory(
      [sendBatch] { return std::make_shared<TSendStatsJobThread>(sendBatch); });
}

}  // namespace kestrune
