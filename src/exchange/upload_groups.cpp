/*
 * Sends rows marked for the head office, a group at a time. For a header group, TGroupRun loads
 * the marked child rows and then the header rows, builds one request per header key, sends the
 * requests in the order TWaitCount gives them, and queues the rows of accepted headers so that
 * ClearOpTypeAfterSend clears their markers a page at a time. RunRowGroup sends plain rows one
 * call each and stores each row after its call. TWaitCount keeps the run's failed-call time and,
 * through TUploadMemory, each item's costly failures, which decide holds, reordering and whether a
 * group or the whole run stops. A group's objects leave the repository whenever its run ends.
 */
#include "exchange/upload_groups.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/class_registry.hpp"
#include "bo/write_bo_with_clear_op_type.hpp"
#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "db/bo_connections.hpp"
#include "exchange/ho_api_wrapper.hpp"

namespace kestrune {

namespace {

using TClock = std::chrono::steady_clock;

// TDateTime differences are in days, so multiplying by this gives seconds: a difference of 1/86400
// day gives 1 second.
constexpr double kSecsPerDayValue = 86400.0;
/// The rows of accepted headers are cleared in one transaction (a commit a page, which a
/// station's server writes through to disk) once the page holds this many headers, or once its
/// first header waits this long: a run killed meanwhile sends at most those headers again.
constexpr int kClearPageHeaders = 1000;
// Checked only in sendAll before the next header, so a page can grow older than this while one
// long call runs.
constexpr std::chrono::seconds kClearPageAge{2};

// Maps a table to its business-object class by the name "TBO" + table, e.g. "PWCUSTOMER" to
// "TBOPWCUSTOMER". An unregistered class is a flaw in the group description, not in a row, so it
// raises logic_error.
const TBOClassInfo& classOf(const std::string& table) {
  const TBOClassInfo* cls = FindBOClassByName("TBO" + table);
  if (cls == nullptr) throw std::logic_error("No table class for " + table);
  return *cls;
}

// Primary-key values as CSV. The logs use it, and RunRowGroup uses it as the key under which the
// memory remembers a row.
std::string keyText(TBusinessObject& bo) { return PKValuesCSV(bo.pk()); }

/// The marked rows, each with its version for the check of its clearing write.
std::string markedRowsSql(const std::string& table, bool trailingBlank) {
  // For "PWCASHZ" this gives "SELECT PWCASHZ.*, PWCASHZ.<version column> FROM PWCASHZ WHERE OPTYPE
  // IS NOT NULL AND OPTYPE <> ''". trailingBlank only adds a space at the end and does not change
  // which rows match. A row whose OPTYPE is null or empty is not marked and never loaded.
  return "SELECT " + table + ".*, " + table + "." + kRecordVersionColumn + " FROM " + table +
         " WHERE OPTYPE IS NOT NULL AND OPTYPE <> ''" + (trailingBlank ? " " : "");
}

/// The rows of the query as repository objects, in load order; a row already prepared in memory
/// keeps what was completed.
std::vector<TBusinessObject*> loadRows(const std::string& alias, const std::string& table,
                                       const std::string& sql,
                                       const std::vector<TDbValue>& params = {}) {
  TBOMap rows(false, true);
  rows.LoadBySQL(alias, sql, params, classOf(table), true, true, true, true, true);
  // Only pointers are copied out of the local map. The objects stay in the repository until
  // TGroupRun's destructor or RunRowGroup's TDrop removes them.
  std::vector<TBusinessObject*> out;
  for (std::size_t i = 0; i < rows.count(); ++i) out.push_back(rows.getItem(i));
  return out;
}

void checkCancel(const TUploadRun& run) {
  // Raised between steps, not inside a call. In sendAll the catch-all still clears what was
  // already accepted before the exception goes on.
  if (run.thread.cancelRequested()) throw EUploadCancelled();
}

const soap::TField* findField(const soap::TType& type, const std::string& name) {
  // A linear search by name. Request types have few fields and each lookup runs once per item.
  for (const auto& f : type.fields)
    if (name == f.name) return &f;
  return nullptr;
}

const soap::TField& requestField(const soap::TType& type, const std::string& name) {
  const soap::TField* f = findField(type, name);
  // A missing field means the group description does not match its request type, so this raises
  // logic_error rather than failing one row.
  if (f == nullptr) throw std::logic_error(std::string(type.name) + " has no field " + name);
  return *f;
}

/// The column an item field takes, or nullptr when it is not sent; `fromKey` for the header key.
const char* columnFor(const std::vector<TColumnRule>& rules, const std::string& table,
                      const std::string& field, bool& fromKey) {
  // The first rule matching both table and item field wins. Example: {"PWADDR", "custid",
  // kHeaderKey} sets fromKey and returns kHeaderKey. {"PWADDR", "streetname", nullptr} returns
  // nullptr, so that field is not filled.
  fromKey = false;
  for (const auto& r : rules) {
    if (table != r.table || field != r.itemField) continue;
    fromKey = r.column != nullptr && std::string(r.column) == kHeaderKey;
    return r.column;
  }
  return nullptr;
}

// Tells "no rule" (the column is the field name in upper case) apart from "a rule with no column"
// (the field is skipped). columnFor alone returns nullptr in both cases.
bool hasRule(const std::vector<TColumnRule>& rules, const std::string& table,
             const std::string& field) {
  for (const auto& r : rules)
    if (table == r.table && field == r.itemField) return true;
  return false;
}

// Null gives 0, float and integer fields give their value, and any other field is read from its
// trimmed text, where an empty text also gives 0.
double numberOf(TBOField& field) {
  if (field.isNull()) return 0;
  if (auto* f = dynamic_cast<TBOFloatField*>(&field)) return f->AsFloat();
  if (auto* i = dynamic_cast<TBOIntegerField*>(&field)) return i->AsInteger();
  const std::string text = Trim(field.AsString());
  return text.empty() ? 0 : StrToFloat(text);
}

// A null date-time is still formatted, from a default TDateTime, while a null field of any other
// kind gives an empty string.
std::string textOf(TBOField& field) {
  if (auto* d = dynamic_cast<TBODateTimeField*>(&field))
    return FormatIsoDateTime(field.isNull() ? TDateTime() : d->AsDateTime());
  return field.isNull() ? std::string() : field.AsString();
}

/// One header of a group: its request, the rows that go with it, its own row when loaded.
struct THeaderEntry {
  // The header's key value, as read from keyColumn, from a child's link column or from
  // headerKeyOf.
  std::string key;
  // Built by the group's ops.create(). Its concrete type is known only through FRequestType, so
  // every member is reached through soap field accessors.
  std::shared_ptr<void> request;
  // Rows whose markers are cleared once the head office accepts this header: the children placed
  // under it and the header row itself.
  std::vector<TBusinessObject*> sendList;
  // Stays nullptr when the header row is neither marked nor read through a LoadFromDb lookup. A
  // CreateEmpty header then sends its children without a header item.
  TBusinessObject* row = nullptr;
  // Set by beforeLoad, by a header that cannot be found, or by a child that cannot be placed. Such
  // a header is counted in error and none of its rows are cleared.
  bool poisoned = false;
};

class TGroupRun {
 public:
  // The TGroupRun is built and run by RunUploadGroup as a temporary, so the destructor also runs
  // when Run ends by cancellation or EUploadRunEnded.
  TGroupRun(const TUploadGroup& group, TUploadRun& run)
      : FGroup(group), FRun(run), FRequestType(group.ops.type()) {}

  ~TGroupRun() {
    // On every way out: no object of the group survives into the next one.
    for (const auto& child : FGroup.children)
      gBORepository.RemoveFromMemoryAllBOForTable(child.table);
    gBORepository.RemoveFromMemoryAllBOForTable(FGroup.headerTable);
    gBORepository.RemoveAllBOFromMemory();
  }

  // Children are loaded before headers so that each child creates or finds its header's entry
  // first. A header row read afterwards then joins the same entry instead of making a second
  // request.
  void Run() {
    FGroupNode = FRun.thread.Log(FGroup.groupLine);
    FRun.groupNode = FGroupNode;
    // Keys given by beforeLoad get poisoned entries up front, so their children and header rows
    // are skipped and only counted in error.
    if (FGroup.beforeLoad)
      for (const std::string& key : FGroup.beforeLoad(FRun)) entry(key).poisoned = true;
    // Child tables are read in the order the description lists them, and the items of each array
    // are appended in load order.
    for (const auto& child : FGroup.children) {
      for (TBusinessObject* row :
           loadRows(FGroup.alias, child.table,
                    child.select != nullptr ? child.select
                                            : markedRowsSql(child.table, FGroup.trailingBlank)))
        addChild(child, *row);
      checkCancel(FRun);
    }
    // An empty headerSelect means the marked rows of the header table. RentalDetailGroup supplies
    // its own statement.
    const std::string headerSql = FGroup.headerSelect.empty()
                                      ? markedRowsSql(FGroup.headerTable, FGroup.trailingBlank)
                                      : FGroup.headerSelect;
    for (TBusinessObject* row : loadRows(FGroup.alias, FGroup.headerTable, headerSql))
      addHeaderRow(*row);
    checkCancel(FRun);
    // In this mode addHeaderRow only records the row, and the header item is filled here after all
    // loading. With LoadFromDb, h.row is also set for an unmarked header read through a child, so
    // a customer whose address alone changed still goes with its customer item.
    if (FGroup.itemForEveryHeader)
      for (auto& h : FHeaders)
        if (!h.poisoned && h.row != nullptr) {
          addToSendList(h, *h.row);
          setHeaderItem(h, *h.row);
        }
    send();
  }

 private:
  // FIndex maps a key to its position in FHeaders, which keeps headers in first-seen order. A new
  // entry gets a fresh request whose requestKey field holds the key, e.g. custid = the customer's
  // CUSTID. EventCollectorGroup and PictureGroup have no requestKey, so their requests are not
  // keyed this way.
  THeaderEntry& entry(const std::string& key) {
    auto [it, added] = FIndex.try_emplace(key, FHeaders.size());
    if (added) {
      THeaderEntry h;
      h.key = key;
      h.request = FGroup.ops.create();
      if (FGroup.requestKey)
        *static_cast<std::string*>(
            requestField(FRequestType, FGroup.requestKey).access(h.request.get())) = key;
      FHeaders.push_back(std::move(h));
    }
    return FHeaders[it->second];
  }

  /// The header of a key found through a child; a header the group must read and cannot find
  /// is poisoned (logged once, not sent this run).
  THeaderEntry& headerOfChild(const std::string& key) {
    // The header is read from the database only the first time its key appears and only for
    // LoadFromDb groups. A header that is not there is therefore logged once, however many
    // children point at it.
    const bool known = FIndex.contains(key);
    THeaderEntry& h = entry(key);
    if (known || FGroup.lookup != THeaderLookup::LoadFromDb) return h;
    const TBOClassInfo& cls = classOf(FGroup.headerTable);
    h.row = TBusinessObject::getInstance(initPkValues(cls.PKStructure, std::vector<TPKValue>{key}),
                                         cls, anfNilIfNotInDb, afNothing, FGroup.alias);
    if (h.row == nullptr) {
      h.poisoned = true;
      FRun.thread.Log(std::string(FGroup.headerTable) + " " + key +
                          " not found: its changed rows are kept for a later run.",
                      FGroupNode, TLogType::ltError);
    }
    return h;
  }

  /// A row that cannot be placed is logged and keeps its marker; its header, when
  /// known, is not sent this run.
  void addChild(const TUploadChild& child, TBusinessObject& row) {
    // A null link column gives an empty key, which is handled in the same way as a child for which
    // headerKeyOf finds no header.
    std::string key;
    try {
      if (child.linkColumn != nullptr) {
        TBOField& link = row.FieldByName(child.linkColumn);
        key = link.isNull() ? std::string() : link.AsString();
      } else {
        key = child.headerKeyOf(row);
      }
      // The row goes to no send list, so its marker stays. noHeaderLine writes the group's own
      // line, skipWithoutHeader logs without an error, and otherwise the row is logged as an
      // error.
      if (key.empty()) {
        if (child.noHeaderLine != nullptr)
          FRun.thread.Log(child.noHeaderLine(row));
        else if (child.skipWithoutHeader)
          FRun.thread.Log(std::string(child.table) + " " + keyText(row) + " has no " +
                              FGroup.headerTable + " here: not sent, its marker kept.",
                          FGroupNode);
        else
          FRun.thread.Log(std::string(child.table) + " " + keyText(row) + " has no " +
                              FGroup.headerTable + ": kept for a later run.",
                          FGroupNode, TLogType::ltError);
        return;
      }
      THeaderEntry& h = headerOfChild(key);
      // Children of a poisoned header are left out silently: the poisoning was already logged
      // once.
      if (h.poisoned) return;
      const soap::TField& array = requestField(FRequestType, child.requestField);
      // Appends an empty item to the header's array field (e.g. "addresses") and fills it from the
      // row. Rules such as custid → kHeaderKey take the header key.
      void* item = array.ops->append(array.access(h.request.get()));
      FillItemFromRow(array.ops->record(), item, row, FGroup.rules, key);
      if (child.completeItem) child.completeItem(item, row);
      // The row joins the send list only after its item is complete, so a row that failed while
      // being filled keeps its marker.
      h.sendList.push_back(&row);
    } catch (const std::exception& e) {
      FRun.thread.Log(std::string(child.table) + " " + keyText(row) + ": " + e.what() +
                          " Kept for a later run.",
                      FGroupNode, TLogType::ltError);
      // The whole header is held back, because its request already holds items of other rows and
      // would otherwise go without this one. A key that failed before it was known poisons
      // nothing.
      if (auto it = FIndex.find(key); it != FIndex.end()) FHeaders[it->second].poisoned = true;
    }
  }

  void addHeaderRow(TBusinessObject& row) {
    // The header's key is read from its own key column, e.g. CUSTID for PWCUSTOMER.
    THeaderEntry& h = entry(row.FieldByName(FGroup.keyColumn).AsString());
    if (h.poisoned) return;
    h.row = &row;
    if (FGroup.itemForEveryHeader) return;
    addToSendList(h, row);
    setHeaderItem(h, row);
  }

  // Keeps each row in the list once, so no row is cleared twice.
  static void addToSendList(THeaderEntry& h, TBusinessObject& row) {
    if (std::find(h.sendList.begin(), h.sendList.end(), &row) == h.sendList.end())
      h.sendList.push_back(&row);
  }

  void setHeaderItem(THeaderEntry& h, TBusinessObject& row) {
    const soap::TField& field = requestField(FRequestType, FGroup.headerItem);
    void* member = field.access(h.request.get());
    // An optional record gets its value created first; a plain record is filled in place.
    void* item =
        field.ops->kind == soap::TKind::OptionalRecord ? field.ops->emplace(member) : member;
    FillItemFromRow(field.ops->record(), item, row, FGroup.rules, h.key);
    if (FGroup.completeHeaderItem) FGroup.completeHeaderItem(item, row);
  }

  // Poisoned headers count in error here, once per run of the group, and are never offered to
  // TWaitCount.
  void send() {
    std::vector<THeaderEntry*> ready;
    for (auto& h : FHeaders) {
      if (h.poisoned)
        ++FInError;
      else
        ready.push_back(&h);
    }
    TWaitCount waits(FRun, FGroup.headerTable, FGroup.successNoun, "headers");
    int held = 0;
    // TWaitCount returns the ready headers in sending order and reports how many are held back
    // this run; those count as suspended.
    const std::vector<THeaderEntry*> toSend = waits.order(
        ready, [](const THeaderEntry* h) { return h->key; }, held);
    FSuspended += held;
    waits.logHeld(held, FGroupNode);
    // Nothing to send and nothing held: the group node shows noneLine instead of counts.
    if (toSend.empty() && held == 0) {
      FRun.thread.UpdateLogNodeStatus(FGroupNode, "", FGroup.noneLine, -1);
      addTotals();
      return;
    }
    if (!toSend.empty()) sendAll(toSend, waits);
    if (FGroup.summaryStatus)
      FRun.thread.UpdateLogNodeStatus(FGroupNode, "",
                                      std::to_string(FProcessed) + " processed, " +
                                          std::to_string(FInError) + " in error, " +
                                          std::to_string(FSuspended) + FGroup.suspendedWord,
                                      -1);
    addTotals();
  }

  // Sends each header in turn, stopping on cancellation, on an unreachable service or when
  // TWaitCount ends the group or the run. Every way out clears the rows accepted so far.
  void sendAll(const std::vector<THeaderEntry*>& toSend, TWaitCount& waits) {
    const TLogNode sendingNode =
        FRun.thread.Log(FGroup.sendingLine + std::to_string(toSend.size()) + ")", FGroupNode);
    TStopWatch watch;
    watch.InitializeTime();
    // A header that failed: its rows keep their markers.
    const auto failed = [&](const THeaderEntry& h, const std::exception& e) {
      ++FInError;
      FRun.thread.Log(
          FGroup.exceptionLine != nullptr
              ? FGroup.exceptionLine + h.key + ": " + e.what()
              : FGroup.errorNoun + h.key + " in " + watch.NewLap() + " seconds. Error: " + e.what(),
          sendingNode, TLogType::ltError);
    };
    try {
      for (THeaderEntry* h : toSend) {
        checkCancel(FRun);
        // Cleared before the next call, which may be long, once the page is due.
        if (FAcceptedHeaders >= kClearPageHeaders ||
            (FAcceptedHeaders > 0 && TClock::now() - FPageStart >= kClearPageAge))
          clearAccepted();
        // A suspended header or a success leaves this at NextItem; only a failure can turn it into
        // EndGroup or EndRun.
        TAfterFailure after = TAfterFailure::NextItem;
        try {
          waits.trying(h->key, h->key);
          // beforeSend can hold a header back without any call. readyMessage, for instance, does
          // so for drafts, which then count as suspended and keep their markers.
          if (FGroup.beforeSend &&
              !FGroup.beforeSend(h->row, h->sendList, h->request.get(), FRun)) {
            ++FSuspended;
            continue;
          }
          after = sendHeader(*h, watch, sendingNode, waits);
        } catch (const std::exception& e) {
          // A service not reached: every later header would only wait for it as well.
          const soap::TCallFailure kind = FailureOf(e);
          // Rethrown so the run stops after the outer catch clears what was accepted. notReached
          // has already moved the run's failure counts.
          if (kind == soap::TCallFailure::NotReached) {
            waits.notReached(sendingNode);
            throw;
          }
          // Otherwise this header failed (a Fault, a text that cannot be written, an error page);
          // the headers after it go unless the run's failed calls are past their budget.
          failed(*h, e);
          // A failed local step reaches after() with no call pending and so says nothing of the
          // service.
          after = waits.after(kind, sendingNode);
        }
        // Ends the whole run. EndGroup below only leaves the loop, so clearAccepted still runs
        // before send() writes the totals.
        if (after == TAfterFailure::EndRun) throw EUploadRunEnded();
        if (after == TAfterFailure::EndGroup) break;
      }
    } catch (...) {
      // What the head office took before the run ends is cleared all the same.
      clearAccepted();
      throw;
    }
    clearAccepted();
  }

  /// Sends the header; a refusal is counted in error.
  TAfterFailure sendHeader(THeaderEntry& h, TStopWatch& watch, TLogNode sendingNode,
                           TWaitCount& waits) {
    // Starts a fresh lap so that the time logged is the call's alone.
    watch.NewLap();
    const TManageResult result =
        waits.call(THOService::Interim, [&] { return FGroup.ops.send(h.request.get(), FRun); });
    const std::string s = watch.NewLap();
    // A reply whose text contains finalMessage is logged in error even with code 201, but its rows
    // are cleared all the same, so the header is not sent again.
    const bool isFinal =
        FGroup.finalMessage != nullptr && result.msg.find(FGroup.finalMessage) != std::string::npos;
    // Only result code 201 without the final message is an acceptance; any other code is a
    // refusal.
    if (result.retcode == 201 && !isFinal) {
      waits.succeeded();
      FRun.thread.LogWithoutWaiting(
          FGroup.successNoun + h.key + " processed with success in " + s + " seconds.",
          sendingNode);
      // onAccepted runs before the rows are queued. clearShipTos, for instance, commits its own
      // transaction at once instead of waiting for the page.
      if (FGroup.onAccepted) FGroup.onAccepted(h.key, h.sendList, FRun);
      clearRows(h);
      FRun.thread.UpdateLogNodeStatus(FGroupNode, "", "", -1);
      ++FProcessed;
      return TAfterFailure::NextItem;
    }
    ++FInError;
    FRun.thread.Log(FGroup.errorNoun + h.key + " in " + s + " seconds." + ". Error " +
                        std::to_string(result.retcode) + ": \r\n" + result.msg,
                    sendingNode, TLogType::ltError);
    if (isFinal) clearRows(h);
    // A refusal is the service answering about the item, so it ends the item's tries in a row and
    // counts only toward the budget.
    return waits.after(soap::TCallFailure::Other, sendingNode);
  }

  /// The accepted header's rows wait for the clearing of their page of headers.
  void clearRows(THeaderEntry& h) {
    // beforeClear prepares each row before it is queued, i.e. before the page's clearing write.
    if (FGroup.beforeClear)
      for (TBusinessObject* bo : h.sendList) FGroup.beforeClear(*bo);
    // The page's age counts from its first accepted header, not from its oldest row.
    if (FAcceptedHeaders++ == 0) FPageStart = TClock::now();
    FAccepted.insert(FAccepted.end(), h.sendList.begin(), h.sendList.end());
  }

  // Called after every page, on every way out of sendAll, and possibly with nothing queued, which
  // ClearOpTypeAfterSend returns from at once.
  void clearAccepted() {
    ClearOpTypeAfterSend(FAccepted, FRun.thread);
    FAccepted.clear();
    FAcceptedHeaders = 0;
  }

  // Each of the group's counts is added to the run once, at the end of send().
  void addTotals() {
    FRun.processed += FProcessed;
    FRun.inError += FInError;
    FRun.suspended += FSuspended;
  }

  const TUploadGroup& FGroup;
  TUploadRun& FRun;
  // The soap description of the request that ops.create() builds. Every member access goes through
  // it.
  const soap::TType& FRequestType;
  TLogNode FGroupNode = kNoNode;
  std::vector<THeaderEntry> FHeaders;
  // Key → index into FHeaders. Indices stay valid when FHeaders grows; references into it do not.
  std::map<std::string, std::size_t> FIndex;
  /// Rows of accepted headers not cleared yet, and how many headers they belong to.
  std::vector<TBusinessObject*> FAccepted;
  int FAcceptedHeaders = 0;
  /// When the first header of the page was accepted.
  TClock::time_point FPageStart;
  int FProcessed = 0;
  int FInError = 0;
  int FSuspended = 0;
};

/// An address has no relation to its customer: the customer billed to it, else one it ships to.
std::string customerOfAddress(TBusinessObject& address) {
  // Looks for the customer billed at the address first, then a customer who ships to it. An empty
  // result lets addChild log the address as having no header.
  const std::string addrId = address.FieldByName("ADDRID").AsString();
  std::string custId = BoGetSqlValueStr(
      "BO_PW", "SELECT CUSTID FROM PWCUSTOMER WHERE BILLTOADDRID = ?", false, "", {addrId});
  if (custId.empty())
    custId = BoGetSqlValueStr("BO_PW", "SELECT CUSTID FROM PWCUSTSHIPTO WHERE ADDRID = ?", false,
                              "", {addrId});
  return custId;
}

/// Runs work in one transaction of "BO_PW" of its own.
template <class F>
void inOwnTransaction(F&& work) {
  // Rolls back on any exception and raises it again. The commit runs only after work returned.
  StartHotTransaction("BO_PW", true);
  try {
    work();
  } catch (...) {
    RollbackHotTransaction("BO_PW", true);
    throw;
  }
  CommitHotTransaction("BO_PW", true);
}

/// The customer's ship-to rows went with it: those marked "D" are deleted, the others cleared.
void clearShipTos(const std::string& custId, const std::vector<TBusinessObject*>&, TUploadRun&) {
  // The delete has to come first: the update empties every non-empty OPTYPE, "D" included, so run
  // first it would leave no "D" row to delete. Example: ship-tos with "D" and "U" become one row
  // deleted and one cleared.
  const TParams params{{"CUSTID", custId}};
  inOwnTransaction([&] {
    BoExecSQL("BO_PW", "DELETE FROM PWCUSTSHIPTO WHERE CUSTID = ? AND OPTYPE = 'D'", true, &params);
    BoExecSQL("BO_PW", "UPDATE PWCUSTSHIPTO SET OPTYPE = '' WHERE CUSTID = ? AND OPTYPE <> ''",
              true, &params);
  });
}

/// Rows that hang on a deleted row without a relation the delete would follow; they go in the
/// transaction of the row's own clearing.
void deleteDependents(TBusinessObject& bo) {
  // The table name is upper-cased before the comparison. This function checks only the table, not
  // the row's marker: PWADDR loses its ship-to rows, and PWORDERDETAIL loses its tax, non-listed
  // product and split-rep rows.
  const std::string table = UpperCase(bo.tableName());
  if (table == "PWADDR") {
    const TParams p{{"ADDRID", bo.FieldByName("ADDRID").AsString()}};
    BoExecSQL("BO_PW", "DELETE FROM PWCUSTSHIPTO WHERE ADDRID = ?", true, &p);
  } else if (table == "PWORDERDETAIL") {
    const TParams p{{"ORDERDETAILID", bo.FieldByName("ORDERDETAILID").AsString()}};
    for (const char* sql : {"DELETE FROM PWORDERDETAILTAXES WHERE ORDERDETAILID = ?",
                            "DELETE FROM PWNONLISTEDPROD WHERE ORDERDETAILID = ?",
                            "DELETE FROM PWODSPLITREP WHERE ORDERDETAILID = ?"})
      BoExecSQL("BO_PW", sql, true, &p);
  }
}

/// "Could not clear optype for ..." at the job's top level, and the framework's detail under it.
void logClearFailure(TBusinessObject& bo, const std::exception_ptr& error, TJobThread& thread) {
  try {
    // Rethrown only to reach the exception's dynamic type. A failure that is not a std::exception
    // is not logged here.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const TLogNode node =
        thread.Log("Could not clear optype for " + keyText(bo) + ": " + e.what() + ". Resumed.",
                   kNoNode, TLogType::ltError);
    // Framework exceptions add the object's key and the field. An optimistic-lock failure also
    // adds its report, on a line of its own.
    if (const auto* boError = dynamic_cast<const EBOException*>(&e)) {
      try {
        std::string detail = " ";
        if (boError->bo != nullptr) detail += keyText(*boError->bo);
        if (boError->boField != nullptr) detail += "." + boError->boField->FieldName();
        if (const auto* lock = dynamic_cast<const EBOOptLock*>(&e))
          detail += "\r\n" + lock->formattedReport;
        thread.Log(detail, node, TLogType::ltError);
      } catch (...) {
        // The second line only explains the first one.
      }
    }
  }
}

}  // namespace

// ---- TUploadMemory ----

std::chrono::steady_clock::duration TUploadMemory::TMark::hold() const {
  // Below two costly failures an item is not held at all. At 2 it waits kFirstHold, and each
  // further failure doubles the wait up to kMaxHold: 3 gives twice kFirstHold, 4 gives four times.
  std::chrono::steady_clock::duration hold = std::chrono::steady_clock::duration::zero();
  if (costly < 2) return hold;
  hold = kFirstHold;
  for (int i = 2; i < costly && hold < kMaxHold; ++i) hold *= 2;
  return std::min<std::chrono::steady_clock::duration>(hold, kMaxHold);
}

// Fresh: no mark, or only dropped counts. Last: the hold since the mark's time has passed; with
// costly 1 the hold is zero, so the item goes at once but after the others. Waiting: still inside
// its hold.
TUploadMemory::TState TUploadMemory::state(const std::string& group, const std::string& key) const {
  const std::optional<TMark> m = mark(group, key);
  if (!m || m->costly == 0) return TState::Fresh;
  return SteadyNow() - m->at >= m->hold() ? TState::Last : TState::Waiting;
}

// Returns a copy taken under the lock, so the caller reads it without holding FLock.
std::optional<TUploadMemory::TMark> TUploadMemory::mark(const std::string& group,
                                                        const std::string& key) const {
  std::lock_guard lock(FLock);
  const auto it = FMarks.find({group, key});
  if (it == FMarks.end()) return std::nullopt;
  return it->second;
}

// A new mark starts at zero and is counted to 1 at the current time. The returned copy lets the
// caller log the new count after the lock is released.
TUploadMemory::TMark TUploadMemory::count(const std::string& group, const std::string& key) {
  std::lock_guard lock(FLock);
  // Only a new entry can push the map past kMaxItems, so eviction is tried only then.
  auto [it, added] = FMarks.try_emplace({group, key}, TMark{0, {}});
  TMark& m = it->second;
  ++m.costly;
  m.at = SteadyNow();
  const TMark counted = m;
  if (added) evictOldest();
  return counted;
}

void TUploadMemory::remember(const std::string& group, const std::string& key, TMark mark) {
  std::lock_guard lock(FLock);
  // Overwrites the whole mark, time included. undoCostly uses it to put back what the mark was
  // before a failure.
  FMarks.insert_or_assign({group, key}, mark);
  evictOldest();
}

TUploadMemory::TMark TUploadMemory::countDropped(const std::string& group, const std::string& key) {
  std::lock_guard lock(FLock);
  // A new mark's time is set now, so that evictOldest ranks it by when it was created.
  auto [it, added] = FMarks.try_emplace({group, key}, TMark{0, SteadyNow()});
  TMark& m = it->second;
  // The first drop alone holds nothing. From the second, costly rises by one and at least to 2,
  // e.g. 0 → 2 or 3 → 4, and the hold restarts now.
  if (++m.dropped >= 2) {
    m.costly = std::max(m.costly + 1, 2);
    m.at = SteadyNow();
  }
  const TMark counted = m;
  if (added) evictOldest();
  return counted;
}

// Ends the drops in a row. The mark goes only when no costly count is left, so an item still held
// stays held.
void TUploadMemory::answeredAfter(const std::string& group, const std::string& key) {
  std::lock_guard lock(FLock);
  const auto it = FMarks.find({group, key});
  if (it == FMarks.end()) return;
  it->second.dropped = 0;
  if (it->second.costly == 0) FMarks.erase(it);
}

// Called with FLock already held. At most one mark goes per call: the one with the oldest time,
// found by a linear scan.
void TUploadMemory::evictOldest() {
  if (FMarks.size() <= kMaxItems) return;
  FMarks.erase(std::min_element(FMarks.begin(), FMarks.end(), [](const auto& a, const auto& b) {
    return a.second.at < b.second.at;
  }));
}

// After an acceptance the item carries no count into later runs.
void TUploadMemory::forget(const std::string& group, const std::string& key) {
  std::lock_guard lock(FLock);
  FMarks.erase({group, key});
}

// ---- TWaitCount ----

soap::TCallFailure FailureOf(const std::exception& e) {
  // Wrapper exceptions of the two head-office services carry their own failure kind; any other
  // exception is classified by soap::CallFailureOf.
  if (const auto* api = dynamic_cast<const EApiServiceNotAvail*>(&e)) return api->failure;
  if (const auto* get = dynamic_cast<const EServiceNotAvail*>(&e)) return get->failure;
  return soap::CallFailureOf(e);
}

EUploadRunEnded::EUploadRunEnded()
    : std::runtime_error("The run's failed calls took more than " +
                         std::to_string(kFailedCallBudget.count()) +
                         " seconds, and a call failed again in a later group: the groups left "
                         "wait for the next run.") {}

namespace {

/// The head office answered after the last call left without an answer: that call did not
/// bring it down.
void answeredAfterLast(TUploadRun& run) {
  // std::exchange also clears lastFailed, so one answer ends the drops in a row of at most one
  // item.
  if (const std::optional<TUploadItem> last = std::exchange(run.lastFailed, {}))
    run.memory.answeredAfter(last->group, last->key);
}

/// How long a held-back item waits, and what follows, as the lines say it.
std::string holdText(const TUploadMemory::TMark& mark) {
  // Example: a hold of 120 minutes reads "2 hour(s)", one of 90 reads "90 minutes".
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(mark.hold()).count();
  return "held back " +
         (minutes % 60 == 0 ? std::to_string(minutes / 60) + " hour(s)"
                            : std::to_string(minutes) + " minutes") +
         ", then it goes after the others, until it is accepted.";
}

}  // namespace

// Says nothing when no item is held.
void TWaitCount::logHeld(int held, TLogNode node) const {
  if (held > 0)
    FRun.thread.Log(std::to_string(held) +
                        " held back: each failed at a cost in a row in earlier runs, and goes "
                        "again, after the others, once its hold has passed.",
                    node);
}

// Starts a new item. FCalling is cleared so that a failure before the call (a local step) reaches
// after() as no call.
void TWaitCount::trying(const std::string& key, const std::string& shown) {
  FItem.key = key;
  FItem.shown = FNoun + shown;
  FCalling = false;
}

// Clears only this service's costly failures. The other service's failures may still be undone by
// its own outage.
void TWaitCount::succeeded() {
  FCalling = false;
  // The service answered: its earlier failures were not the line's. The other service's may be.
  std::erase_if(FRun.costlySinceSuccess,
                [&](const TCostlyFailure& f) { return f.service == FService; });
  answeredAfterLast(FRun);
  // An item with no group is not remembered, so there is nothing to forget.
  if (!FItem.group.empty()) FRun.memory.forget(FItem.group, FItem.key);
}

void TWaitCount::notReached(TLogNode node, const std::string& waiting) {
  FCalling = false;
  // The time this call took goes into the run's failed-call budget, like any other failure.
  FRun.failedCalls += FTook;
  if (FService == THOService::Api) FRun.agentRequestsWait = true;
  FRun.thread.Log(
      "The service is not reached: " + (waiting.empty() ? "the group's other " + FItems : waiting) +
          " wait for the next run.",
      node);
  // A stop request aborts the call as if the service were not reached, so the last failed call is
  // left as it is.
  const std::optional<TUploadItem> last =
      FRun.thread.cancelRequested() ? std::nullopt : FRun.lastFailed;
  const auto isLast = [&](const TUploadItem& item) {
    return last && last->group == item.group && last->key == item.key;
  };
  const std::optional<TUploadMemory::TMark> lastMark =
      last ? FRun.memory.mark(last->group, last->key) : std::nullopt;
  // The last failed item already has a drop counted, so countLastFailed reports it; a second line
  // here would say the same.
  const bool lastCounted = lastMark && lastMark->dropped >= 1;
  // Only the failures of calls to this service: an outage of the other says nothing of them.
  std::erase_if(FRun.costlySinceSuccess, [&](const TCostlyFailure& f) {
    if (f.service != FService) return false;
    // Every costly failure of this service in the run is undone, because an outage after it means
    // it may have been the line's. A line is written only for an item that was really held and is
    // now released.
    if (undoCostly(f) && !(lastCounted && isLast(f.item)))
      FRun.thread.Log(f.item.shown +
                          " is not held back: the service was not reached after its failure, "
                          "which may have been the line's.",
                      node);
    return true;
  });
  countLastFailed(node);
}

// Puts back the mark from before the failure. With no mark before, it falls back to a plain mark
// of 1. Example: before 1 and now 2 gives back 1, and true since the item had been held. No mark
// before and now 1 leaves it unchanged and returns false.
bool TWaitCount::undoCostly(const TCostlyFailure& f) {
  const std::optional<TUploadMemory::TMark> counted = FRun.memory.mark(f.item.group, f.item.key);
  if (!counted) return false;
  TUploadMemory::TMark back = f.before.value_or(TUploadMemory::TMark{1, counted->at});
  // A plain mark at least, also over one kept only for a try before the service went.
  back.costly = std::max(back.costly, 1);
  // Nothing to lower: the failure did not raise the count above the mark being put back.
  if (back.costly >= counted->costly) return false;
  FRun.memory.remember(f.item.group, f.item.key, back);
  return counted->costly >= 2;
}

void TWaitCount::countLastFailed(TLogNode node) {
  // The item whose call was left without an answer last may have brought the head office down
  // (its worker dying on it), whichever service it called: both go down with it. Once is the
  // line's, as any failure before an outage; at its next try again, its own. A stop request
  // aborts the call as if the service were not reached: it says nothing.
  const std::optional<TUploadItem> last = std::exchange(FRun.lastFailed, std::nullopt);
  // With nothing pending, or on a stop request, the outage names no item.
  if (!last || FRun.thread.cancelRequested()) return;
  // Its own costly count of this run gives way to this one.
  std::erase_if(FRun.costlySinceSuccess, [&](const TCostlyFailure& f) {
    // The comma expression undoes each of the item's costly counts before removing it, so the drop
    // counted next replaces them rather than adding to them.
    return f.item.group == last->group && f.item.key == last->key && (undoCostly(f), true);
  });
  countDropped(*last, node);
}

void TWaitCount::countDropped(const TUploadItem& item, TLogNode node) {
  const TUploadMemory::TMark m = FRun.memory.countDropped(item.group, item.key);
  // A first drop is only announced. The memory holds the item back from the second drop in a row.
  if (m.dropped < 2) {
    FRun.thread.Log(item.shown +
                        " failed, and then the service was not reached: held back if the same "
                        "happens at its next try.",
                    node);
    return;
  }
  FRun.thread.Log(item.shown + " failed, and then the service was not reached, " +
                      std::to_string(m.dropped) + " tries in a row: " + holdText(m),
                  node);
}

TAfterFailure TWaitCount::after(soap::TCallFailure kind, TLogNode node) {
  // No call (a local step failed), or a stop request: nothing is said of the service.
  if (!std::exchange(FCalling, false) || FRun.thread.cancelRequested())
    return TAfterFailure::NextItem;
  // Every failed call adds its time, whether it was answered or not.
  FRun.failedCalls += FTook;
  // Other: the service answered about the item (a Fault, a refused result code).
  const bool answered = kind == soap::TCallFailure::Other;
  // A "service down" page is how an outage shows, so the item last left without an answer is
  // charged with it, not the current one.
  if (kind == soap::TCallFailure::ServiceDown) {
    // A page saying the service is down names no call that brought it down: it is how the
    // service is not reached, and the last call left without an answer counts it.
    countLastFailed(node);
  } else {
    // A later failed call, not the last one left without an answer, is the one the service went
    // on, if any: that one's tries in a row end.
    answeredAfterLast(FRun);
    // Only a call left without an answer may have brought the service down; one answered, if
    // only with a page, ends the item's tries in a row. A call of no item that goes again (a
    // report, a station-log row) leaves none to hold.
    if (!FItem.group.empty()) {
      // An answer or an error page ends the item's tries in a row. A call left without an answer
      // becomes the one the next outage is charged to.
      if (answered || kind == soap::TCallFailure::Page)
        FRun.memory.answeredAfter(FItem.group, FItem.key);
      else
        FRun.lastFailed = FItem;
    }
  }
  // A time-out waited out its call's deadline, minutes: alone it spends the budget.
  const bool timedOut = kind == soap::TCallFailure::TimedOut;
  // A single time-out spends the budget, and so does failed-call time above kFailedCallBudget.
  if (timedOut || FRun.failedCalls > kFailedCallBudget) FRun.budgetSpent = true;
  // Only a time-out, a slow failure (FTook at least kSlowFailure) or a spent budget makes the item
  // costly; a quick refusal does not.
  if (timedOut || FTook >= kSlowFailure || FRun.budgetSpent) count(node);
  if (!FRun.budgetSpent) return TAfterFailure::NextItem;
  // A refusal of the item's content still lets the next go, but a head office refusing every
  // item slowly would cost a run as many waits: past twice the budget it ends the group too.
  if (FPastBudget == TPastBudget::EndsWithoutAnAnswer && answered &&
      FRun.failedCalls <= 2 * kFailedCallBudget)
    return TAfterFailure::NextItem;
  // The first group to pass the budget ends only itself and sets groupEnded. A group past it later
  // in the same run ends the run.
  if (std::exchange(FRun.groupEnded, true)) return TAfterFailure::EndRun;
  FRun.thread.Log("The run's failed calls took more than " +
                      std::to_string(kFailedCallBudget.count()) + " seconds: the group's other " +
                      FItems + " wait for the next run.",
                  node);
  return TAfterFailure::EndGroup;
}

// Items without a group are not remembered.
void TWaitCount::count(TLogNode node) {
  if (FItem.group.empty()) return;
  // The mark from before this failure is kept, so that undoCostly can put it back if an outage
  // follows.
  FRun.costlySinceSuccess.push_back({FItem, FService, FRun.memory.mark(FItem.group, FItem.key)});
  const TUploadMemory::TMark m = FRun.memory.count(FItem.group, FItem.key);
  // The first costly failure only moves the item behind the others; it is held only from the
  // second in a row.
  if (m.costly == 1) {
    FRun.thread.Log(FItem.shown + " goes after the others from now on, until it is accepted.",
                    node);
    return;
  }
  FRun.thread.Log(FItem.shown + " failed at a cost " + std::to_string(m.costly) +
                      " times in a row: " + holdText(m),
                  node);
}

// ---- TStopWatch ----

void TStopWatch::InitializeTime() {
  // Both the start and the first lap begin now.
  StartTime = Now();
  LapTime = StartTime;
}

// Returns the seconds since the last lap and starts a new lap, so two calls in a row time two
// separate spans.
std::string TStopWatch::NewLap() {
  const TDateTime now = Now();
  std::string text = SecondsText(LapTime, now);
  LapTime = now;
  return text;
}

std::string TStopWatch::GetElapsedTimeSinceLastLap() const { return SecondsText(LapTime, Now()); }

std::string TStopWatch::GetElapsedTimeSinceBegin() const { return SecondsText(StartTime, Now()); }

std::string TStopWatch::SecondsText(TDateTime from, TDateTime to) {
  // Seconds with two decimals; a span of 1.5 s gives 1.50.
  return FormatFloat(".00", (to - from) * kSecsPerDayValue);
}

// ---- Items ----

interim::TNullableInteger ToNullableInteger(TBOField* field) {
  // A missing or null field gives the null form {0, true}. Otherwise the value is rounded to the
  // nearest whole number, e.g. 2.5 → 3.
  if (field == nullptr || field->isNull()) return {0, true};
  return {static_cast<std::int64_t>(std::llround(numberOf(*field))), false};
}

void FillItemFromRow(const soap::TType& type, void* item, TBusinessObject& row,
                     const std::vector<TColumnRule>& rules, const std::string& headerKey) {
  // Rules are matched on the row's table in upper case, so the case of tableName() does not
  // matter.
  const std::string table = UpperCase(row.tableName());
  for (const auto& f : type.fields) {
    const std::string name = f.name;
    // "eds_" is never filled from a row.
    if (name == "eds_") continue;
    void* member = f.access(item);
    bool fromKey = false;
    // Without a rule the column is the field name in upper case, e.g. "custid" → CUSTID. A rule
    // can rename it (email → PRIMARYEMAILADDR), drop it (creditbalance) or take the header key
    // (PWADDR custid).
    std::string column = UpperCase(name);
    if (hasRule(rules, table, name)) {
      const char* ruled = columnFor(rules, table, name, fromKey);
      if (ruled == nullptr) continue;
      if (fromKey) {
        *static_cast<std::string*>(member) = headerKey;
        continue;
      }
      column = ruled;
    }
    TBOField* field = row.FindField(column);
    // A column the row does not have leaves the member as it was.
    if (field == nullptr) continue;
    switch (f.ops->kind) {
      case soap::TKind::Text:
        *static_cast<std::string*>(member) = textOf(*field);
        break;
      case soap::TKind::Double:
        *static_cast<double*>(member) = numberOf(*field);
        break;
      case soap::TKind::Int:
        *static_cast<std::int64_t*>(member) = std::llround(numberOf(*field));
        break;
      case soap::TKind::Bool:
        *static_cast<bool*>(member) = !field->isNull() && field->AsString() == "Y";
        break;
      case soap::TKind::Record:
        // Of the records, only nullable integers are filled; other record members keep what they
        // held.
        if (&f.ops->record() == &soap::TypeOf<interim::TNullableInteger>())
          *static_cast<interim::TNullableInteger*>(member) = ToNullableInteger(field);
        break;
      default:
        break;
    }
  }
}

// ---- Markers ----

void ClearOpTypeAfterSend(const std::vector<TBusinessObject*>& rows, TJobThread& thread) {
  // All rows are cleared through the first row's alias. The rows of one group run all come from
  // that group's alias.
  if (rows.empty()) return;
  std::vector<TClearRequest> requests;
  requests.reserve(rows.size());
  for (TBusinessObject* bo : rows) requests.push_back({bo, deleteDependents});
  std::vector<TClearResult> results;
  try {
    // A single call covers all the rows, each with deleteDependents as its extra step, so
    // dependents go in the transaction of their row's clearing.
    results = ClearMarkersAfterSend(rows.front()->BOAlias(), requests);
  } catch (const std::exception&) {
    // Not even the transaction could start: every row keeps its marker.
    for (TBusinessObject* bo : rows) logClearFailure(*bo, std::current_exception(), thread);
    return;
  }
  for (const TClearResult& r : results) {
    // A row changed after it was loaded keeps its marker and goes again with the new content. Rows
    // cleared as asked are not logged.
    if (r.outcome == TClearOutcome::Changed) {
      thread.Log(r.bo->tableName() + " " + keyText(*r.bo) +
                 " changed while it was being sent: its marker is kept for the next run.");
    } else if (r.outcome == TClearOutcome::Failed) {
      logClearFailure(*r.bo, r.error, thread);
    }
  }
}

void ClearOpTypeAfterSend(TBusinessObject* bo, TJobThread& thread) {
  if (bo != nullptr) ClearOpTypeAfterSend(std::vector<TBusinessObject*>{bo}, thread);
}

// ---- The engine ----

void RunUploadGroup(const TUploadGroup& group, TUploadRun& run) { TGroupRun(group, run).Run(); }

// ---- Group descriptions ----

const TUploadGroup& CashZGroup() {
  // Seven child tables, each tied to its header by CASHZID. The history rows send permid from
  // PERMID_.
  static const TUploadGroup g{"BO_PW",
                              "PWCASHZ",
                              "CASHZID",
                              "cashZId",
                              "cashZHeader",
                              {{"PWCASHZDEPOSITDETAIL", "cashZDepositDetails", "CASHZID"},
                               {"PWCASHZDEPOSIT", "cashZDeposits", "CASHZID"},
                               {"PWCASHZEXCHRATE", "cashZExchRates", "CASHZID"},
                               {"PWCASHZDETAIL", "cashZDetails", "CASHZID"},
                               {"PWCASHZDETAILHISTORY", "cashZDetailsHistory", "CASHZID"},
                               {"PWPCASH", "cashZPcashes", "CASHZID"},
                               {"PWCASHZFLOAT", "cashZFloats", "CASHZID"}},
                              THeaderLookup::CreateEmpty,
                              false,
                              "",
                              true,
                              {{"PWCASHZDETAILHISTORY", "permid", "PERMID_"}},
                              ManageOps<interim::kManageCashZ>(),
                              "Processing cashz tables...",
                              "Processing all the cashz loaded in cache (",
                              "CashZ ",
                              "Error returned while processing cashz ",
                              "No cashz to send",
                              true};
  return g;
}

const TUploadGroup& CustomerGroup() {
  // Addresses have no customer column, so customerOfAddress finds the customer and the custid rule
  // fills it from the header key; streetname is never sent. LoadFromDb reads a customer that is
  // not itself marked, so its changed children still go, and clearShipTos settles the ship-to rows
  // after each acceptance.
  static const TUploadGroup g{"BO_PW",
                              "PWCUSTOMER",
                              "CUSTID",
                              "custid",
                              "customer",
                              {{"PWADDR", "addresses", nullptr, customerOfAddress, true},
                               {"PWPHONENUMBER", "phonenumbers", "CUSTID"},
                               {"PWCUSTNOTE", "custnotes", "CUSTID"},
                               {"PWCUSTELEMVALUE", "custelemvalues", "CUSTID"},
                               {"PWCUSTOMERPAYPROCCARD", "customerpayproccards", "CUSTID"},
                               {"PWMEMBERSHIP", "memberships", "CUSTID"}},
                              THeaderLookup::LoadFromDb,
                              true,
                              "",
                              false,
                              {{"PWADDR", "custid", kHeaderKey},
                               {"PWADDR", "streetname", nullptr},
                               {"PWPHONENUMBER", "intphone", "INTLFMTPHONE"},
                               {"PWCUSTOMER", "email", "PRIMARYEMAILADDR"},
                               {"PWCUSTOMER", "sendpromotionalemails", "SENDPROMOEMAILS"}},
                              ManageOps<interim::kManageCustomer>(),
                              "Processing customer tables...",
                              "Processing all the customers loaded in cache (",
                              "Customer ",
                              "Error returned while processing customer",
                              "No customers to send",
                              true,
                              clearShipTos};
  return g;
}

const TUploadGroup& CreditNoteGroup() {
  // creditbalance is never sent; every other field is taken from the column of its own name.
  static const TUploadGroup g{"BO_PW",
                              "PWCREDITNOTE",
                              "CREDITNOTEID",
                              "creditnoteid",
                              "creditNote",
                              {{"PWCREDITNOTEUSAGE", "creditNoteUsages", "CREDITNOTEID"}},
                              THeaderLookup::CreateEmpty,
                              false,
                              "",
                              false,
                              {{"PWCREDITNOTE", "creditbalance", nullptr}},
                              ManageOps<interim::kManageCreditNote>(),
                              "Processing credit note tables...",
                              "Processing all the credit note loaded in cache (",
                              "Credit Note ",
                              "Error returned while processing credit note ",
                              "No credit notes to send",
                              true};
  return g;
}

const TUploadGroup& GiftCertGroup() {
  static const TUploadGroup g{"BO_PW",
                              "PWGIFTCERT",
                              "GIFTCERTID",
                              "giftcertid",
                              "giftCert",
                              {{"PWGIFTCERTUSAGE", "giftCertUsages", "GIFTCERTID"}},
                              THeaderLookup::CreateEmpty,
                              false,
                              "",
                              false,
                              {},
                              ManageOps<interim::kManageGiftCert>(),
                              "Processing gift certificate tables...",
                              "Processing all the gift certificates loaded in cache (",
                              "Gift Cert ",
                              "Error returned while processing gift certificate ",
                              "No gift certificates to send",
                              true};
  return g;
}

const TUploadGroup& EventCollectorGroup() {
  // No request key: the request carries no key set from EVENTID, which still groups the rows and
  // names them in the logs.
  static const TUploadGroup g{"BO_PW",
                              "PWEVENTCOLLECTOR",
                              "EVENTID",
                              nullptr,
                              "eventCollector",
                              {},
                              THeaderLookup::CreateEmpty,
                              false,
                              "",
                              false,
                              {},
                              ManageOps<interim::kManageEventCollector>(),
                              "Processing event collector tables...",
                              "Processing all the event collectors loaded in cache (",
                              "Event collector ",
                              "Error returned while processing event collector ",
                              "No event collectors to send",
                              false};
  return g;
}

const TUploadGroup& TimeCardGroup() {
  static const TUploadGroup g{"BO_PW",
                              "PWEMPLTIMECARD2",
                              "TIMECARDID",
                              "timecardid",
                              "empltimecard",
                              {{"PWTIMECARDDETAILS2", "timecarddetails", "TIMECARDID"},
                               {"PWTIMECARDTASKSCHEDULE", "timecardtaskschedules", "TIMECARDID"}},
                              THeaderLookup::CreateEmpty,
                              false,
                              "",
                              false,
                              {},
                              ManageOps<interim::kManageTimeCard>(),
                              "Processing time card tables...",
                              "Processing all the time cards loaded in cache (",
                              "Time Card ",
                              "Error returned while processing time card ",
                              "No time cards to send",
                              true};
  return g;
}

const TUploadGroup& PictureGroup() {
  // Read from "BO_PR" rather than "BO_PW", so the markers of accepted pictures are cleared in that
  // database.
  static const TUploadGroup g{"BO_PR",
                              "PICTURE",
                              "PICTUREID",
                              nullptr,
                              "picture",
                              {},
                              THeaderLookup::CreateEmpty,
                              false,
                              "",
                              false,
                              {},
                              ManageOps<interim::kManagePicture>(),
                              "Processing picture tables...",
                              "Processing all the pictures loaded in cache (",
                              "Picture ",
                              "Error returned while processing picture ",
                              "No pictures to send",
                              false};
  return g;
}

const TUploadGroup& QuickJobGroup() {
  // LoadFromDb: a quick job whose attributes alone changed is read from the database. A quick job
  // that is not found is poisoned with its attributes, which keep their markers.
  static const TUploadGroup g{"BO_PW",
                              "PWQUICKJOB",
                              "QUICKJOBID",
                              "quickjobid",
                              "quickjob",
                              {{"PWQUICKJOBATTR", "quickjobattrs", "QUICKJOBID"}},
                              THeaderLookup::LoadFromDb,
                              false,
                              "",
                              false,
                              {{"PWQUICKJOB", "name_", "NAME"}},
                              ManageOps<interim::kManageQuickJob>(),
                              "Processing Quick Job tables...",
                              "Processing all the quick jobs loaded in cache (",
                              "Quick Job ",
                              "Error returned while processing quick job ",
                              "No Quick Jobs to send",
                              true};
  return g;
}

const TUploadGroup& RentalDetailGroup() {
  static const TUploadGroup g{
      "BO_PW",
      "PWRENTALDETAIL",
      "RENTALDETAILID",
      nullptr,
      "rentaldetail",
      {},
      THeaderLookup::CreateEmpty,
      false,
      // A rental whose order is not in this store goes all the same; one of an owned order waits.
      "SELECT RD.*, RD.RDB$RECORD_VERSION FROM PWRENTALDETAIL RD LEFT JOIN PWORDER O ON "
      "RD.ORDERID = O.ORDERID WHERE "
      "RD.OPTYPE IS NOT NULL AND RD.OPTYPE <> '' AND (O.OWNERSHIP IS NULL OR O.OWNERSHIP = '')",
      false,
      {},
      ManageOps<interim::kManageRentalDetail>(),
      "Processing Rental Details...",
      "Processing all the rental details loaded in cache (",
      "Rental Detail ",
      "Error returned while processing Rental Detail ",
      "No Rental Details to send",
      false};
  return g;
}

void RunRowGroup(const TRowGroup& group, TUploadRun& run) {
  // Its destructor empties the group's tables from the repository on every way out, exceptions
  // included.
  struct TDrop {
    const TRowGroup& group;
    ~TDrop() {
      for (const char* table : group.dropTables) gBORepository.RemoveFromMemoryAllBOForTable(table);
    }
  } drop{group};
  const auto rows = loadRows(group.alias, group.table, group.select);
  // An empty group logs nothing, and its status, when it has one, goes to the previous group's
  // node.
  if (rows.empty()) {
    // The group logged nothing of its own: the status goes to the node of the group before.
    if (group.noneStatus != nullptr)
      run.thread.UpdateLogNodeStatus(run.groupNode, "", group.noneStatus, -1);
    return;
  }
  const TLogNode node =
      run.thread.Log(group.rootLine + std::to_string(rows.size()) + group.rootLineEnd);
  run.groupNode = node;
  TWaitCount waits(run, group.table, group.successNoun, "rows");
  int held = 0;
  // Rows are ordered and held back by their primary-key text, the key under which the memory
  // remembers them.
  const std::vector<TBusinessObject*> toSend = waits.order(
      rows, [](TBusinessObject* row) { return keyText(*row); }, held);
  waits.logHeld(held, node);
  int processed = 0, inError = 0;
  TStopWatch watch;
  watch.InitializeTime();
  for (TBusinessObject* row : toSend) {
    // A stop request ends the loop without raising, so the totals below are still added to the
    // run.
    if (run.thread.cancelRequested()) break;
    const std::string key = row->getStrValue(group.keyColumn);
    // remembered is the memory's key (all key columns), while key is the one column the logs show.
    const std::string remembered = keyText(*row);
    watch.NewLap();
    try {
      waits.trying(remembered, key);
      waits.call(THOService::Api, [&] { group.call(*row, run); });
      // Called before store: a failing store then reaches after() with no call pending and is
      // counted only in error, not charged to the service.
      waits.succeeded();
      group.store(*row, run);
      run.thread.UpdateLogNodeStatus(node, "", "", -1);
      run.thread.Log(
          group.successNoun + key + " processed with success in " + watch.NewLap() + " seconds.",
          node);
      ++processed;
    } catch (const std::exception& e) {
      ++inError;
      run.thread.Log("Error returned while processing " + std::string(group.errorNoun) + key +
                         " in " + watch.NewLap() + " seconds." + ". Error: " + e.what(),
                     node, TLogType::ltError);
      const soap::TCallFailure kind = FailureOf(e);
      // Unlike a header group, this does not raise: the group stops, and later groups that do not
      // call this service can still run.
      if (kind == soap::TCallFailure::NotReached) {
        // The head-office API, which the groups after this one may not need.
        waits.notReached(node);
        break;
      }
      const TAfterFailure after = waits.after(kind, node);
      if (after == TAfterFailure::EndRun) throw EUploadRunEnded();
      if (after == TAfterFailure::EndGroup) break;
    }
  }
  run.thread.UpdateLogNodeStatus(
      node, "",
      std::to_string(processed) + " processed, " + std::to_string(inError) + " in error. ", -1);
  run.processed += processed;
  run.inError += inError;
  // Only held rows count as suspended here; this kind of group has no beforeSend.
  run.suspended += held;
}

const TRowGroup& LayawayGroup() {
  static const TRowGroup g{
      "BO_PW",
      "PWLAYAWAYINFO",
      {"PWLAYAWAYINFO"},
      "select L.*, L.RDB$RECORD_VERSION from PWLayawayInfo L where (OPTYPE is not null) and "
      "(OPTYPE <> '')",
      "Preparing to send ",
      " LayawayInfo to Head-Office ...",
      "LAYAWAYID",
      "Layaway info ",
      "Layaway Info ",
      nullptr,
      [](TBusinessObject& row, TUploadRun& run) {
        // The delete flag is true only for OPTYPE "D".
        ManageBORecordAtHO(&row, "LAYAWAYINFO", true, "OPTYPE", true, "",
                           row.getStrValue("OPTYPE") == "D", run.who.clientId, nullptr, false,
                           &run.thread);
      },
      // The row is not written and read again after the call: its clearing write stores it.
      [](TBusinessObject& row, TUploadRun& run) { ClearOpTypeAfterSend(&row, run.thread); }};
  return g;
}

const TRowGroup& CustRessGroup() {
  static const TRowGroup g{
      "BO_PR",
      "PRCUSTRESS",
      {"PRCUSTRESS", "PRCUSTRESSSKUSERIAL"},
      "select R.*, R.RDB$RECORD_VERSION from PrCustRess R where tosend='Y'",
      "Queueing ",
      " CustRess to Head-Office ...",
      "RESSID",
      "CustRess ",
      "CustRess ",
      "No CustRess to send.",
      [](TBusinessObject& row, TUploadRun& run) {
        // The row is sent as the CustRess base class; a row of another class makes the cast raise,
        // and it is logged in error.
        WriteCustRess(dynamic_cast<TBasePRCUSTRESS&>(row), run.who.clientId, nullptr, &run.thread);
      },
      [](TBusinessObject& row, TUploadRun& run) {
        // Only the row as it was sent loses its flag: one changed meanwhile goes again.
        row.FieldByName("TOSEND").Clear();
        // The row is written only if unchanged since it was loaded; otherwise TOSEND stays set and
        // the row is selected again next run.
        if (!row.WriteToDBIfUnchanged(boukUpdate))
          run.thread.Log("CustRess " + row.getStrValue("RESSID") +
                             " changed while it was being sent: it goes again next run.",
                         run.groupNode);
      }};
  return g;
}

const TRowGroup& CaseMoveGroup() {
  static const TRowGroup g{"BO_PW",
                           "PWBINMOVE",
                           {"PWBINMOVE", "PWBINMOVESKUSERIAL"},
                           "select * from PWBinMove where status='TOMOVE_AGENT'",
                           "Queueing ",
                           " Case Moves to Head-Office ...",
                           "BINMOVEID",
                           "Case Move ",
                           "Case Move ",
                           "No Case Move to send.",
                           [](TBusinessObject& row, TUploadRun& run) {
                             auto& move = dynamic_cast<TBasePWBINMOVE&>(row);
                             // The move goes with its serials, read through the move's own map.
                             QueueBinMove(run.who.branchId, &move, move.PWBINMOVESKUSERIAL_Map(),
                                          run.who.clientId, nullptr, &run.thread);
                           },
                           [](TBusinessObject& row, TUploadRun& run) {
                             auto& move = dynamic_cast<TBasePWBINMOVE&>(row);
                             // The new status takes the move out of the select's 'TOMOVE_AGENT'
                             // rows, so it is not queued twice. STATUSCASHID records the station's
                             // cash id.
                             row.FieldByName("STATUS").SetAsString("MOVED");
                             row.FieldByName("STATUSCASHID").SetAsString(run.who.cashId);
                             // The bins taken are forgotten only with the move's new status.
                             inOwnTransaction([&] {
                               row.WriteToDB(boukUpdate);
                               ForgetBinMoveProgress(move);
                             });
                           }};
  return g;
}

}  // namespace kestrune
