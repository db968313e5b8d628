#include "exchange/ho_to_pr_job.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "agent/agent_params.hpp"
#include "agent/main_form.hpp"
#include "bo/class_registry.hpp"
#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "db/bo_connection_scope.hpp"
#include "db/bo_connections.hpp"
#include "db/bo_exception.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/local_database.hpp"
#include "exchange/bulk_copy.hpp"
#include "exchange/compact_row_serializer.hpp"
#include "exchange/ho_api_wrapper.hpp"
#include "tables/catalogue/stock.hpp"
#include "tables/store/param_factory.hpp"

namespace kestrune {

namespace {

constexpr const char* kPRAlias = "BO_PR";

// The value kind of a field in the compact row format.
TCompactKind kindOf(TBOFieldType type) {
  switch (type) {
    case bftString:
      return TCompactKind::ckText;
    case bftInteger:
      return TCompactKind::ckInteger;
    case bftFloat:
      return TCompactKind::ckFloat;
    case bftDateTime:
      return TCompactKind::ckDateTime;
    case bftBlob:
      return TCompactKind::ckBlob;
    default:
      return TCompactKind::ckNone;
  }
}

// Two key texts Firebird takes for one: equal but for their trailing blanks.
bool sameKeyText(std::string_view a, std::string_view b) {
  const auto stem = [](std::string_view t) { return t.substr(0, t.find_last_not_of(' ') + 1); };
  return stem(a) == stem(b);
}

// The most items a publication of agent parameters may hold.
constexpr std::size_t kMaxPublishedParameters = 1024;

// The items of a comma-separated list in which blanks and line breaks also separate items and
// double quotes enclose an item that holds them ("" inside stands for one quote).
std::vector<std::string> splitCommaText(const std::string& text) {
  std::vector<std::string> items;
  size_t i = 0;
  auto separator = [](char c) { return c == ',' || static_cast<unsigned char>(c) <= ' '; };
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    if (i >= text.size()) break;
    std::string item;
    if (text[i] == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] != '"') {
          item += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          item += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    }
    while (i < text.size() && !separator(text[i])) item += text[i++];
    items.push_back(std::move(item));
  }
  return items;
}

// The thread's update transaction of the reference database around one step.
template <class F>
void inTransaction(F step) {
  StartHotTransaction(kPRAlias, true);
  try {
    step();
    CommitHotTransaction(kPRAlias, true);
  } catch (...) {
    RollbackHotTransaction(kPRAlias, true);
    throw;
  }
}

// A reference parameter's text or memo after loading its rows.
std::string referenceParam(const std::string& paramId, bool memo, const std::string& def) {
  gPRParamFactory.Load(paramId);
  return memo ? gPRParamFactory.getParamValueMemo(paramId, def)
              : gPRParamFactory.getParamValue(paramId, def);
}

}  // namespace

TPrJobList::TPrJobList()
    : FLines{"PRPRICING",
             "PRDISCOUNTTYPE,PRRULESET,PRRULESETRULES,PRCAMPAIGN,PRCAMPAIGNRULESETS,"
             "PRBRANCHCAMPAIGNS,PRPROMORULE",
             "PRPARAMVALUEBYLEVEL", "PREMPLOYEE", "PRCUSTRENTALLIST"} {}

std::vector<std::string> TPrJobList::lines() const {
  std::lock_guard g(FLock);
  return FLines;
}

bool TPrJobList::contains(const std::string& line) const {
  std::lock_guard g(FLock);
  return std::find(FLines.begin(), FLines.end(), line) != FLines.end();
}

void TPrJobList::add(const std::string& line) {
  std::lock_guard g(FLock);
  if (std::find(FLines.begin(), FLines.end(), line) == FLines.end()) FLines.push_back(line);
}

std::string THoToPrJobThread::TCounts::text() const {
  return std::to_string(inserted) + " ins, " + std::to_string(updated) + " upd, " +
         std::to_string(errors) + " err.";
}

void THoToPrJobThread::TCounts::add(const TCounts& other) {
  inserted += other.inserted;
  updated += other.updated;
  errors += other.errors;
}

THoToPrJobThread::THoToPrJobThread(std::shared_ptr<TPrJobList> prJobList)
    : FPrJobList(std::move(prJobList)) {}

void THoToPrJobThread::Execute() {
  RequestJob(Job(), 1800);
  ValidateRequiredParam("POSPR_LOCAL_DB_FOLDER");
  // Whatever happens, the job's line shows the run's counts.
  struct TReportCounts {
    THoToPrJobThread& thread;
    ~TReportCounts() {
      try {
        thread.UpdateLogNodeStatus(kNoNode, "", thread.FRun.text(), -1);
        thread.Log(std::to_string(thread.FRun.inserted) + " inserted, " +
                   std::to_string(thread.FRun.updated) + " updated, " +
                   std::to_string(thread.FRun.errors) + " error(s).");
      } catch (...) {
        // The run's own outcome stands.
      }
    }
  } report{*this};

  const std::string port = getParamValue("FB_PORT");
  const std::string path = Form().params().getPRFullLocalFileName();
  std::unique_ptr<TIBDatabase> db = CreateLocalConnection(port, path);
  try {
    db->Open();
  } catch (const std::exception& e) {
    RequestJob(*Form().POSPRJob(), 2);
    RequestJob(Job(), 30);
    throw std::runtime_error("Could not connect to the local PR database \r\n" +
                             GetLocalConnectionString(port, path) + "\r\n: " + e.what());
  }
  TBOConnectionScope registration(kPRAlias, *db);

  const std::string cashId = getParamValue("CASH_ID");
  gPRParamFactory.setContext({kPRAlias, "", cashId, cashId.substr(0, 2), "", ""});
  int pbatch = -1;
  inTransaction([&] {
    if (referenceParam("BININFO", false, "N") == "J2") FPrJobList->add(kBinLogLine);
    // No row, or no batch in any row, is no batch known: never a pull of every table whole.
    pbatch = TrimStrToInt(BoGetSqlValueStr(
        kPRAlias, "select coalesce(max(lastpbatch), -1) from prdatabaseinfo", true, "-1"));
  });
  if (pbatch == -1) throw std::runtime_error("No pbatch known for fetching updates.");

  // The lowest batch any line was answered with: a later line's higher number would skip the
  // changes made meanwhile to an earlier line's tables. A number behind the one asked from is
  // the head office's counter gone back only when the whole run says so (no line at or above
  // it, no rows); one line's alone would make every later run ask every table whole.
  int newPbatch = 0, lower = 0;
  bool rows = false;
  const auto lowest = [](int& kept, int batch) {
    if (kept == 0 || batch < kept) kept = batch;
  };
  for (const std::string& line : FPrJobList->lines()) {
    const TLineAnswer answer = fetchLine(line, pbatch);
    rows = rows || answer.rows;
    if (answer.batch == 0) continue;
    lowest(answer.batch < pbatch ? lower : newPbatch, answer.batch);
  }
  if (newPbatch == 0 && !rows && lower != 0) {
    // The changes the head office made since its restore, up to its number, are not asked for
    // again: only a new reference database brings the station level with it.
    newPbatch = lower;
    Log("The head office's batch number went back from " + std::to_string(pbatch) + " to " +
            std::to_string(lower) +
            ": its changes up to that number may be missed, so the reference-database job is "
            "asked for; its next package brings the station level with the head office.",
        kNoNode, TLogType::ltError);
    RequestJob(*Form().POSPRJob(), 2);
  }
  if (FPrJobList->contains(kBinLogLine)) copyBinAssignments(pbatch);
  if (cancelRequested()) return;
  if (newPbatch != 0)
    inTransaction([&] {
      auto sql =
          CreateBOIBSQLForThread(kPRAlias, "update prdatabaseinfo set lastpbatch = ?", false, true);
      sql->Param(0) = TDbValue(newPbatch);
      sql->ExecQuery();
    });
  mergeAgentParameters();
}

THoToPrJobThread::TLineAnswer THoToPrJobThread::fetchLine(const std::string& line, int pbatch) {
  const TLogNode lineNode = Log("Calling HO to get records updates for table(s) " + line +
                                " with a pbatch >= " + std::to_string(pbatch));
  TLineAnswer answered;
  inTransaction([&] {
    const hoapi::TPRTablesUpdateOutput answer =
        PRTablesUpdate(getParamValue("QFCLID"), line, pbatch, nullptr, this);
    const std::string refused = "Refused the head office's answer for table(s) " + line + ": ";
    // A negative batch number is no batch. One behind the one asked from, with rows, would
    // make every later run ask for changes long applied: such an answer is refused whole.
    // Without rows it may be the head office's counter gone back (its database restored),
    // which the run's other lines tell.
    const bool carriesRows =
        std::any_of(answer.PRTableResultArray.begin(), answer.PRTableResultArray.end(),
                    [](const hoapi::TPRTableResult& t) { return !t.RawValuesArray.empty(); });
    if (answer.CurrentPbatch < 0 ||
        (answer.CurrentPbatch != 0 && answer.CurrentPbatch < pbatch && carriesRows))
      throw std::runtime_error(refused + "batch number " + std::to_string(answer.CurrentPbatch) +
                               " where the current batch is " + std::to_string(pbatch) + ".");
    // A result costs statements, a key query and log lines only for a table asked for, each
    // once: results of tables not asked for are set aside together, their rows counted as
    // errors; an asked table answered twice makes the answer unreadable.
    const std::vector<std::string> asked = SplitByDelimiters(line, ",");
    std::vector<const hoapi::TPRTableResult*> tables;
    std::set<std::string> named;
    TCounts counts;
    std::size_t setAside = 0;
    std::string firstSetAside;
    for (const hoapi::TPRTableResult& table : answer.PRTableResultArray) {
      if (std::none_of(asked.begin(), asked.end(),
                       [&](const std::string& t) { return SameText(Trim(t), table.TableName); })) {
        if (setAside++ == 0) firstSetAside = table.TableName;
        counts.errors += static_cast<int>(table.RawValuesArray.size());
        continue;
      }
      if (!named.insert(UpperCase(table.TableName)).second)
        throw std::runtime_error(refused + "table " + ClipText(table.TableName) +
                                 " answered twice.");
      tables.push_back(&table);
    }
    if (setAside > 0)
      Log("Set aside " + std::to_string(setAside) + " table result(s) not requested in " + line +
              ", the first " + ClipText(firstSetAside) + ": their " +
              std::to_string(counts.errors) + " row(s) are not written.",
          lineNode, TLogType::ltError);
    for (const hoapi::TPRTableResult* table : tables)
      counts.add(writeTable(table->TableName, table->FieldsCSV, table->RawValuesArray, table->Msg,
                            lineNode));
    UpdateLogNodeStatus(lineNode, "", counts.text(), -1);
    FRun.add(counts);
    answered = {static_cast<int>(answer.CurrentPbatch), carriesRows};
  });
  return answered;
}

THoToPrJobThread::TCounts THoToPrJobThread::writeTable(const std::string& tableName,
                                                       const std::string& fieldsCsv,
                                                       const std::vector<std::string>& rows,
                                                       const std::string& msg, TLogNode lineNode) {
  TCounts counts;
  const TLogNode tableNode = Log("Deserializing data for table " + tableName, lineNode);
  if (!msg.empty()) Log(ClipText(msg), tableNode, TLogType::ltError);
  // Refused rows count as errors and change nothing.
  auto refuse = [&](const std::string& why) {
    Log(why, tableNode, TLogType::ltError);
    counts.errors = static_cast<int>(rows.size());
    UpdateLogNodeStatus(tableNode, "", counts.text(), -1);
    return counts;
  };
  const TBOClassInfo* info = FindBOClassByName("TBO" + tableName);
  if (!info) throw std::runtime_error("TBO" + tableName + " class is not registered.");
  const std::vector<std::string> keys = primaryKeyColumns(info->tableName());
  if (keys.empty())
    return refuse("No primary key defined for table request " + tableName +
                  ". Its rows are not written.");

  if (std::all_of(fieldsCsv.begin(), fieldsCsv.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
    Log("No insert statement generated. Does the PR requested exist and have fields?", tableNode,
        TLogType::ltError);
    return counts;
  }
  // Counted before the list is split: a list longer than the class names an unknown field.
  const size_t fieldCount =
      static_cast<size_t>(std::count(fieldsCsv.begin(), fieldsCsv.end(), ',')) + 1;
  if (fieldCount > info->FieldsInfos.Count())
    throw std::runtime_error("The field list of " + tableName + " holds " +
                             std::to_string(fieldCount) + " fields, more than the " +
                             std::to_string(info->FieldsInfos.Count()) + " columns of " +
                             info->ClassName() +
                             ". BO needs to be regenerated and a new version of the agent needs "
                             "to be provided.");
  std::vector<TCompactKind> kinds;
  std::vector<int> setPositions, wherePositions, insertPositions;
  std::string columns, values, set, where;
  std::set<std::string> keysGiven;
  const std::vector<std::string> names = SplitByDelimiters(fieldsCsv, ",");
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = Trim(names[i]);
    const TBOFieldInfo* field = info->FindFieldInfo(name);
    if (!field)
      throw std::runtime_error("Could not find FieldInfo in " + info->ClassName() +
                               " for field: " + ClipText(name) +
                               ". BO needs to be regenerated and a new version of the agent needs "
                               "to be provided.");
    // The statement names the column as the class declares it, never as the answer spells it.
    const std::string& column = field->FieldName();
    const TCompactKind kind = kindOf(field->BoFieldType());
    kinds.push_back(kind);
    // A column whose value cannot be read is left out of both statements: binding it would
    // write a null over what the table holds.
    if (kind == TCompactKind::ckNone) continue;
    insertPositions.push_back(static_cast<int>(i));
    columns += (columns.empty() ? "" : ", ") + column;
    values += std::string(values.empty() ? "" : ", ") + "?";
    if (std::find(keys.begin(), keys.end(), UpperCase(column)) == keys.end()) {
      set += (set.empty() ? "" : ", ") + column + "=?";
      setPositions.push_back(static_cast<int>(i));
    } else {
      where += (where.empty() ? "" : " AND ") + column + "=?";
      wherePositions.push_back(static_cast<int>(i));
      keysGiven.insert(UpperCase(column));
    }
  }
  if (keysGiven.size() < keys.size())
    return refuse("The field list of " + tableName +
                  " does not hold its whole primary key. Its rows are not written.");
  if (setPositions.empty())
    Log("All the fields defined for table request " + tableName +
            " are primary keys. Update statements won't be executed.",
        lineNode);

  std::unique_ptr<TIBSQL> update;
  std::vector<int> updatePositions = setPositions;
  updatePositions.insert(updatePositions.end(), wherePositions.begin(), wherePositions.end());
  if (!setPositions.empty()) {
    update = CreateBOIBSQLForThread(
        kPRAlias, "UPDATE " + info->tableName() + " SET " + set + " WHERE " + where, false, true);
    update->Prepare();
  }
  auto insert = CreateBOIBSQLForThread(
      kPRAlias, "INSERT INTO " + info->tableName() + " (" + columns + ") VALUES (" + values + ")",
      false, true);
  insert->Prepare();

  // Each failed row may cost a log line for a few bytes of the answer: a table's are logged one
  // by one up to kLoggedRowFailures a run, the others counted.
  int& logged = FRowFailuresLogged[UpperCase(tableName)];
  int leftOut = 0;
  bool errorLeftOut = false;
  for (const std::string& row : rows) {
    // A stopped run's line is rolled back whole; the next run fetches it again.
    if (cancelRequested()) throw std::runtime_error("The pull was asked to stop.");
    NotifyAlive();
    try {
      bool updated = false;
      if (update) {
        TCompactIBSQLRowSerializer::DeserializeRow(row, *update, kinds, updatePositions);
        update->ExecQuery();
        updated = update->RowsAffected() > 0;
      }
      if (updated) {
        ++counts.updated;
      } else {
        TCompactIBSQLRowSerializer::DeserializeRow(row, *insert, kinds, insertPositions);
        insert->ExecQuery();
        ++counts.inserted;
      }
    } catch (const std::exception& e) {
      ++counts.errors;
      const std::string message = e.what();
      const bool resumed = message.find("violation of FOREIGN KEY") != std::string::npos ||
                           message.find("violation of PRIMARY") != std::string::npos;
      if (logged == kLoggedRowFailures) {
        ++leftOut;
        errorLeftOut = errorLeftOut || !resumed;
        continue;
      }
      ++logged;
      const std::string text = "Could not write " + tableName + " (" + where + "): " + message;
      if (resumed)
        Log(text + " - Resumed. Should be resolved by next PR update.", lineNode);
      else
        Log(text, lineNode, TLogType::ltError);
    }
  }
  if (leftOut > 0)
    Log(std::to_string(leftOut) + " more row(s) of " + tableName +
            " could not be written; the first " + std::to_string(kLoggedRowFailures) +
            " of the run are logged.",
        lineNode, errorLeftOut ? TLogType::ltError : TLogType::ltNormal);
  UpdateLogNodeStatus(tableNode, "", counts.text(), -1);
  return counts;
}

std::vector<std::string> THoToPrJobThread::primaryKeyColumns(const std::string& tableName) {
  return ReadPrimaryKey(kPRAlias, tableName).Columns;
}

void THoToPrJobThread::copyBinAssignments(int pbatch) {
  const std::string log = " from PRUPD_INVBOBRSUMM_LOG where PBATCH_ > ? and CDS_ > ?";
  const std::vector<TDbValue> window{TDbValue(pbatch), TDbValue(Date() - 7)};
  inTransaction([&] {
    Log("Updating " +
        std::to_string(BoGetSqlValueInt(kPRAlias, "select count(*)" + log, true, 0, window)) +
        " binmaj from PRUPD_INVBOBRANCHSUMM_LOG to PRPRODBYBRANCH...");
    // A go-live brings tens of thousands of rows: they are read as they come, each product and
    // branch with its assignments in the order they were made, and the latest is written once
    // (a second write of a row made in this transaction would insert it again, its refresh
    // reading outside the transaction). The database orders and matches the keys with their
    // trailing blanks ignored ('P5' and 'P5 ' are one row), and so does the grouping here. A stop
    // rolls back every product written before it.
    std::string product, branch, bin;
    const auto write = [&] {
      if (cancelRequested())
        throw std::runtime_error("The bin assignments were asked to stop; none is written.");
      NotifyAlive();
      TBoPRPRODBYBRANCH* row =
          TBoPRPRODBYBRANCH::getInstance(product, branch, anfCreateEmptyIfNotInDB, afRefreshFromDB);
      row->BINMAJ_Field().SetAsString(bin);
      if (row->ONHAND_Field().isNull()) row->ONHAND_Field().SetAsInteger(0);
      row->WriteToDBRefreshOnOptLock(boukUnknown, true, true, false);
    };
    auto rows = CreateBOIBSQLForThread(
        kPRAlias,
        "select PRODUCTID, BRANCHID, BIN" + log + " order by PRODUCTID, BRANCHID, CDS_, PBATCH_",
        false, true);
    for (size_t i = 0; i < window.size(); ++i) rows->Param(static_cast<int>(i)) = window[i];
    bool any = false;
    for (rows->ExecQuery(); !rows->Eof(); rows->Next()) {
      std::string nextProduct = rows->Field(0).AsString(), nextBranch = rows->Field(1).AsString();
      if (any && !(sameKeyText(nextProduct, product) && sameKeyText(nextBranch, branch))) write();
      product = std::move(nextProduct);
      branch = std::move(nextBranch);
      bin = rows->Field(2).AsString();
      any = true;
    }
    if (any) write();
  });
}

void THoToPrJobThread::mergeAgentParameters() {
  Log("Checking for new parameters for the agent...");
  std::string published;
  inTransaction([&] { published = referenceParam("KESTRUNE_INI", true, ""); });
  if (published.empty()) return;
  // The parameter file is a short list of keys, which the download refuses past the parameter
  // file's bound: a longer publication is the head office's fault and is not split.
  if (published.size() > kMaxParameterFileBytes)
    throw std::runtime_error("The published KESTRUNE_INI holds " +
                             std::to_string(published.size()) + " bytes, more than the " +
                             std::to_string(kMaxParameterFileBytes) +
                             " a parameter file may hold: it is not applied.");
  // A memo saved by an editor may start with a byte-order mark, which would join the first name.
  if (published.starts_with("\xEF\xBB\xBF")) published.erase(0, 3);
  const std::vector<std::string> items = splitCommaText(published);
  // Applying costs each item a look through the file's lines.
  if (items.size() > kMaxPublishedParameters)
    throw std::runtime_error("The published KESTRUNE_INI holds " + std::to_string(items.size()) +
                             " items, more than the " + std::to_string(kMaxPublishedParameters) +
                             " a publication may hold: it is not applied.");
  // A run killed (the stall check) or cancelled (a quit) meanwhile applies nothing and leaves the
  // publication to the next run or start; one killed after it applied still asks for its restart.
  const auto applied =
      Form().params().ApplyAndWriteParams(items, [this] { return !cancelRequested(); });
  for (const auto& refused : applied.refused) Log(refused, kNoNode, TLogType::ltError);
  const auto& changes = applied.changes;
  for (const auto& change : changes) {
    const bool secret = IsSecretKey(change.name);
    Log("Changing parameter " + change.name + " from: \"" +
        (secret ? "**********" : change.oldValue) + "\" to \"" +
        (secret ? "**********" : change.newValue) + "\"");
  }
  if (changes.empty()) {
    if (!cancelRequested()) Log("No parameter change detected for the agent.");
    return;
  }
  Log("New parameters detected!");
  Log("Writing new parameters...");
  RequestAgentRestart("Requesting Kestrune restart...", kNoNode);
  Log("Waiting Kestrune Guard to restart the agent.");
}

void InstallHoToPrJob(TJob& job) {
  auto list = std::make_shared<TPrJobList>();
  job.setThreadFactory([list] { return std::make_shared<THoToPrJobThread>(list); });
}

}  // namespace kestrune
