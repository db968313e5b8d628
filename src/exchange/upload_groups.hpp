// The upload job's table groups. A group is a header table with its child tables; one engine,
// driven by a description per group, loads the marked rows, gathers them under their header's
// request, sends one request per header and clears the markers of what the head office accepted
// (201). Items are filled from rows through the contract's descriptor tables by the rule of
// names: an item field takes the column of the same name; the exceptions are data of the group.
//
// Rows keep their markers unless their header's request was accepted; a row whose header cannot
// be found is logged as an error and keeps its marker, and its header is not sent this run. The
// rows of accepted headers are cleared a page of headers at a time, and before the group ends
// on any way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/job_thread.hpp"
#include "bo/business_object.hpp"
#include "common/date_time.hpp"
#include "exchange/contract/interim_contract.hpp"
#include "exchange/interim_wrapper.hpp"
#include "exchange/soap_envelope.hpp"

namespace kestrune {

/// The upload groups' timing of each head-office call.
class TStopWatch {
 public:
  /// Starts both the run and the lap at now.
  void InitializeTime();
  /// The seconds since the last lap as text; the lap starts again.
  std::string NewLap();
  std::string GetElapsedTimeSinceLastLap() const;
  std::string GetElapsedTimeSinceBegin() const;
  /// Seconds between two date-times with two decimals, no digit before the point under one
  /// second (".46", "12.30").
  static std::string SecondsText(TDateTime from, TDateTime to);

 private:
  TDateTime StartTime;
  TDateTime LapTime;
};

/// What the upload job remembers of its runs for the agent's life: for each item of its groups
/// (a header, a row of a row group, a download request) whose calls failed at a cost (TWaitCount),
/// how many times in a row. At the first it goes after its group's others; from the second on it
/// is held back, kFirstHold doubling up to kMaxHold, then goes after the others again. It also
/// counts the tries of the item after whose failed call the service was not reached: at the
/// second in a row that counts as a costly failure of its own. A success forgets it. Shared by
/// the job's runs (the thread of a killed run may still be using it).
class TUploadMemory {
 public:
  /// The hold at an item's second costly failure in a row: each wait it may cost (up to a Manage
  /// call's deadline) stays a small share of the time.
  static constexpr std::chrono::minutes kFirstHold{30};
  static constexpr std::chrono::hours kMaxHold{6};
  /// The most items remembered; past it the one counted longest ago is forgotten.
  static constexpr std::size_t kMaxItems = 10000;

  /// What is remembered of one item.
  struct TMark {
    /// Its costly failures in a row; 0 while only its tries before the service went are counted.
    int costly = 1;
    /// When the last one was counted.
    std::chrono::steady_clock::time_point at;
    /// Its tries in a row after whose failed call the service was not reached; a failed try the
    /// service answered after ends the row.
    int dropped = 0;
    /// How long it is held back after `at`: nothing at the first.
    std::chrono::steady_clock::duration hold() const;
  };
  /// Not remembered, or remembered only for one try before the service went (Fresh); remembered
  /// and not held back, or its hold passed (Last); held back (Waiting).
  enum class TState { Fresh, Last, Waiting };
  TState state(const std::string& group, const std::string& key) const;
  /// The item's mark, if it is remembered.
  std::optional<TMark> mark(const std::string& group, const std::string& key) const;
  /// Counts a costly failure of the item now; its mark after it.
  TMark count(const std::string& group, const std::string& key);
  /// Remembers the item with `mark`.
  void remember(const std::string& group, const std::string& key, TMark mark);
  /// Counts a try of the item after whose failed call the service was not reached; from the
  /// second in a row it counts as a costly failure too, the second at least (held back). Its mark
  /// after it.
  TMark countDropped(const std::string& group, const std::string& key);
  /// A try of the item failed and the service answered after it: its tries before the service
  /// went are no longer in a row (forgotten, when they were all it held).
  void answeredAfter(const std::string& group, const std::string& key);
  /// A call of the item succeeded.
  void forget(const std::string& group, const std::string& key);

 private:
  void evictOldest();

  mutable std::mutex FLock;
  std::map<std::pair<std::string, std::string>, TMark> FMarks;
};

/// A failed call that took this long on the steady clock cost a wait, whatever it answered (an
/// interim service whose database is down answers a Fault after 15 to 30 seconds).
inline constexpr std::chrono::seconds kSlowFailure{10};
/// The time a run may spend in failed calls, quick ones too: past it every failure costs, so
/// failures just under kSlowFailure cannot hold a run for long either.
inline constexpr std::chrono::seconds kFailedCallBudget{120};

/// The head office's two services. One not reached says nothing of the other, nor of the
/// failures of the other's calls.
enum class THOService { Interim, Api };

/// The kind of a group's failed call, also when a wrapper's own exception carries it.
soap::TCallFailure FailureOf(const std::exception& e);

/// An item of a group as the job remembers it (its group and key) and names it in lines.
struct TUploadItem {
  std::string group;
  std::string key;
  std::string shown;
};

/// An item's costly failure counted since the last success in the run of a call to the same
/// service, the service its call was for, and what was remembered of the item before it.
struct TCostlyFailure {
  TUploadItem item;
  THOService service;
  std::optional<TUploadMemory::TMark> before;
};

/// What the groups share of one upload run.
struct TUploadRun {
  TJobThread& thread;
  /// What the job remembers of the items whose calls failed (TWaitCount).
  TUploadMemory& memory;
  /// The authentication block of every Manage call (cash and branch ids empty unless the cash
  /// id has 4 characters).
  TInterimIdentity who;
  /// WS_INTERIM with its version segment rewritten.
  std::string address;
  int processed = 0;
  int inError = 0;
  int suspended = 0;
  /// The node the groups' status texts go to.
  TLogNode groupNode = kNoNode;
  /// Set by the orders group when it wrote a statistics row; the run then asks for the send job.
  bool statsRowsWritten = false;
  /// The order lines the orders group completed in this run, each with its version as then
  /// stored: a changed line not among them, or read since in another version, went uncompleted,
  /// and its order waits.
  std::map<std::string, std::int64_t> preparedLines = {};
  /// Set by the central-station test; the download-request group reads it.
  bool centralStation = false;
  /// Whether the window knew the central store database's path: without it the station cannot
  /// tell whether it is the central one.
  bool centralPathKnown = false;
  /// The time the run's failed calls took, on the steady clock (TWaitCount).
  std::chrono::steady_clock::duration failedCalls{};
  /// The failed calls passed kFailedCallBudget, or one ran past its time.
  bool budgetSpent = false;
  /// A group ended on a failure past the budget.
  bool groupEnded = false;
  /// Kept by TWaitCount until a call of the run to the same service succeeds.
  std::vector<TCostlyFailure> costlySinceSuccess = {};
  /// The item whose call, left without an answer, was the run's last failed call, until the
  /// next call succeeds or is answered: a service not reached then (or a page saying it is down)
  /// may have gone down on that item's call.
  std::optional<TUploadItem> lastFailed = {};
  /// The head-office API was not reached in this run: the agent requests, whose reports would
  /// most likely be lost as well, wait for the next run.
  bool agentRequestsWait = false;
};

/// What a failed call does to its group and its run.
enum class TAfterFailure { NextItem, EndGroup, EndRun };

/// The calls of one group of a run and what their failures cost (the README's table):
/// - A call that failed in under kSlowFailure on the steady clock (timed around the call alone),
///   while the run's failed calls are within kFailedCallBudget, is its item's failure alone: the
///   next item goes.
/// - A costly failure: one that took kSlowFailure or more, a time-out, or any failure once the
///   run's failed calls have taken more than the budget. Its item counts it in the job's memory
///   (TUploadMemory: at the first it goes after the others, from the second on it is held back).
/// - Every failed call's time counts against the budget, and a time-out, whose wait is the call's
///   deadline, spends it at once. Past the budget a failure ends its group; one in a later group
///   ends the run.
/// - A call that did not reach its service: an outage, which says nothing of the items. The
///   costly failures of calls to that service counted since its last success in the run may
///   have been the line's: their items go back to what they were, not held back (notReached());
///   the caller ends the run, or its group's calls to that service. But the item whose failed
///   call was the last one to the service may have brought it down (a worker dying on it): at
///   the second try in a row after which the service was not reached, that counts as a costly
///   failure of its own, the second at least, and it is held back. On the head-office API, a
///   502, 503 or 504 after it counts the same for that item alone.
class TWaitCount {
 public:
  /// What a failure past the run's budget does to the group.
  enum class TPastBudget {
    /// Ends it, whatever the failure.
    EndsGroup,
    /// Ends it when the service gave no answer about the item (a time-out, an answer that is
    /// not SOAP, a dropped connection); a Fault or a refused result code is its item's alone,
    /// whatever it took, while the run's failed calls stay within twice the budget.
    EndsWithoutAnAnswer,
  };
  /// `group` names the items in the job's memory (empty: the calls are of no item that goes
  /// again); `noun` names an item in lines ("CashZ "), `items` them all ("headers").
  TWaitCount(TUploadRun& run, std::string group, std::string noun, std::string items,
             TPastBudget pastBudget = TPastBudget::EndsGroup)
      : FRun(run), FNoun(std::move(noun)), FItems(std::move(items)), FPastBudget(pastBudget) {
    FItem.group = std::move(group);
  }

  /// The items in sending order: the fresh ones, then the remembered ones not held back; `held`
  /// counts the others, which wait for a later run.
  template <class T, class KeyOf>
  std::vector<T> order(const std::vector<T>& items, KeyOf keyOf, int& held) const {
    std::vector<T> fresh, last;
    held = 0;
    for (const T& item : items) {
      switch (FRun.memory.state(FItem.group, keyOf(item))) {
        case TUploadMemory::TState::Fresh:
          fresh.push_back(item);
          break;
        case TUploadMemory::TState::Last:
          last.push_back(item);
          break;
        case TUploadMemory::TState::Waiting:
          ++held;
          break;
      }
    }
    fresh.insert(fresh.end(), last.begin(), last.end());
    return fresh;
  }
  /// Logs how many items wait for their back-off, if any.
  void logHeld(int held, TLogNode node) const;

  /// The item whose call comes next (`key`, named `shown` after the noun in lines).
  void trying(const std::string& key, const std::string& shown);
  /// Makes the item's call to `service`, timed on the steady clock to its end, whichever way it
  /// ends.
  template <class Call>
  decltype(auto) call(THOService service, Call&& makeCall) {
    struct TTimer {
      TWaitCount& count;
      ~TTimer() { count.FTook = SteadyNow() - count.FStart; }
    } timer{*this};
    FCalling = true;
    FService = service;
    FStart = SteadyNow();
    return makeCall();
  }
  /// The call succeeded (what fails after it is no failure of the call).
  void succeeded();
  /// The call did not reach its service; the caller ends the run, or its group's calls to that
  /// service. The line says that `waiting` (by default the group's other items) wait for the
  /// next run.
  void notReached(TLogNode node, const std::string& waiting = "");
  /// After the call's failure of `kind`, one that reached the service (lines under `node`). A
  /// failure when no call was made (a local step) is no failure of the call: the next item goes.
  TAfterFailure after(soap::TCallFailure kind, TLogNode node);

 private:
  /// Counts a costly failure of the item.
  void count(TLogNode node);
  /// Counts a try after which the service went for the run's last call left without an
  /// answer, if any and no stop was requested; forgotten for the run.
  void countLastFailed(TLogNode node);
  /// Counts the try of `item`, whose failed call was the last to the service before it was not
  /// reached.
  void countDropped(const TUploadItem& item, TLogNode node);
  /// Puts the item of `f` back to what it was before that costly failure, a plain mark at least;
  /// true when the failure had held it back.
  bool undoCostly(const TCostlyFailure& f);

  TUploadRun& FRun;
  const std::string FNoun;
  const std::string FItems;
  const TPastBudget FPastBudget;
  /// The item being tried (its group set once).
  TUploadItem FItem;
  /// A call has begun since the item's try began and has not succeeded; its service, when it
  /// began, and how long it took.
  bool FCalling = false;
  THOService FService = THOService::Interim;
  std::chrono::steady_clock::time_point FStart;
  std::chrono::steady_clock::duration FTook{};
};

/// The run ended on failed calls past the budget (TWaitCount): the groups left wait for the next
/// run.
class EUploadRunEnded : public std::runtime_error {
 public:
  EUploadRunEnded();
};

/// A cancellation found by a group: the run goes to its closing step.
class EUploadCancelled : public std::runtime_error {
 public:
  EUploadCancelled() : std::runtime_error("Upload cancelled.") {}
};

/// A new nullable integer of an integer field: null gives value 0 with the flag set.
interim::TNullableInteger ToNullableInteger(TBOField* field);

/// One exception to the rule of names: the item field of a table's item takes another column;
/// column nullptr: not sent; kHeaderKey: the header's key.
struct TColumnRule {
  const char* table;
  const char* itemField;
  const char* column;
};
/// The column text of a rule whose item field takes the header's key.
inline constexpr const char* kHeaderKey = "@key";

/// Fills an item of that record type from the row by the rule of names; `eds_` is never filled.
void FillItemFromRow(const soap::TType& type, void* item, TBusinessObject& row,
                     const std::vector<TColumnRule>& rules, const std::string& headerKey);

/// Clears the markers of rows accepted requests carried (one header's, or a page of headers'),
/// in one transaction, each only
/// when its stored row is still the row that was sent: "D" deletes the row (an address's ship-to
/// rows and an order line's tax, non-listed product and split rows first), any other is written
/// with an empty marker and what the send completed in memory. A row changed meanwhile keeps
/// its marker, with one line at the job's top level; a failure is logged there as an error and
/// keeps the row, its marker and its dependents; the other rows are cleared all the same.
void ClearOpTypeAfterSend(const std::vector<TBusinessObject*>& rows, TJobThread& thread);
/// The same for one row.
void ClearOpTypeAfterSend(TBusinessObject* bo, TJobThread& thread);

/// How a group's request type is made and sent.
struct TRequestOps {
  const soap::TType& (*type)();
  std::shared_ptr<void> (*create)();
  TManageResult (*send)(void* request, const TUploadRun& run);
};

template <class Request, class Response>
Request RequestTypeOf(const soap::TOperation<Request, Response>&);

/// The ops of a Manage operation of the interim service, sent with the run's identity.
template <auto& Op>
TRequestOps ManageOps() {
  using Request = decltype(RequestTypeOf(Op));
  return {&soap::TypeOf<Request>, [] { return std::shared_ptr<void>(std::make_shared<Request>()); },
          [](void* request, const TUploadRun& run) {
            return Manage(Op, *static_cast<Request*>(request), run.who, run.address, &run.thread);
          }};
}

/// One child table of a group.
struct TUploadChild {
  const char* table;
  /// The request's array its items go to.
  const char* requestField;
  /// The column that holds the header's key; nullptr: headerKeyOf finds it.
  const char* linkColumn;
  /// The header's key of a row, empty when it has none (the row is then left for later).
  std::string (*headerKeyOf)(TBusinessObject& row) = nullptr;
  /// A row without header is skipped with a plain line, not an error (it belongs to nothing
  /// the group sends).
  bool skipWithoutHeader = false;
  /// The rows' query; nullptr: the marked rows.
  const char* select = nullptr;
  /// A row without header is skipped with this line at the job's top level instead.
  std::string (*noHeaderLine)(TBusinessObject& row) = nullptr;
  /// Completes the item filled from the row.
  void (*completeItem)(void* item, TBusinessObject& row) = nullptr;
};

/// How a group finds a header that is not in memory.
enum class THeaderLookup { CreateEmpty, LoadFromDb };

/// The description of one group.
struct TUploadGroup {
  const char* alias;
  const char* headerTable;
  const char* keyColumn;
  /// The request's key field; nullptr for requests of one record.
  const char* requestKey;
  /// The request's field of the header item.
  const char* headerItem;
  std::vector<TUploadChild> children;
  THeaderLookup lookup;
  /// Every header gets its item (else only the marked header rows).
  bool itemForEveryHeader;
  /// The header rows' query; empty: the marked rows.
  std::string headerSelect;
  /// Group 1 writes its queries with a blank at the end.
  bool trailingBlank;
  std::vector<TColumnRule> rules;
  TRequestOps ops;
  const char* groupLine;
  const char* sendingLine;
  const char* successNoun;
  const char* errorNoun;
  const char* noneLine;
  /// The group sets its summary status on its node.
  bool summaryStatus;
  /// After a 201, before the markers are cleared, with the rows the request carried as they
  /// were sent; raises to end the run (or, with exceptionLine, to count the header in error).
  void (*onAccepted)(const std::string& headerKey, const std::vector<TBusinessObject*>& sent,
                     TUploadRun& run) = nullptr;
  /// Readies a header's request just before it goes (header: its row, nullptr when not read;
  /// sent: the rows that go with it); false holds it back this run, counted as suspended, its
  /// rows keeping their markers.
  bool (*beforeSend)(TBusinessObject* header, const std::vector<TBusinessObject*>& sent,
                     void* request, TUploadRun& run) = nullptr;
  /// The summary's word for the suspended count.
  const char* suspendedWord = " suspended";
  /// Before any row is loaded; the keys of the headers it holds back this run, having logged
  /// why: their rows keep their markers, each counted in error.
  std::vector<std::string> (*beforeLoad)(TUploadRun& run) = nullptr;
  /// Completes the header item filled from the header's row.
  void (*completeHeaderItem)(void* item, TBusinessObject& header) = nullptr;
  /// An answer whose message holds this text is final: counted in error, rows cleared.
  const char* finalMessage = nullptr;
  /// A failure while sending one header, other than the service not being reached (which ends
  /// the run), is counted in error and logged as this text, the key, ": " and the message
  /// (without it: the error noun, the key, the call's seconds and the message); the next header
  /// follows unless the failure ends the group (see RunUploadGroup).
  const char* exceptionLine = nullptr;
  /// Before each row's marker is cleared.
  void (*beforeClear)(TBusinessObject& row) = nullptr;
};

/// Runs one group; raises EUploadCancelled on a cancellation. A header whose sending fails is
/// counted in error and the next one follows, unless its failure ends the group or the run
/// (TWaitCount; EUploadRunEnded). A service that cannot be reached, and a failure outside the
/// sending, end the run by their exception. The repository is emptied on every way out.
void RunUploadGroup(const TUploadGroup& group, TUploadRun& run);

/// Groups 1 to 4 (Z reports, customers, credit notes, gift certificates) and the Manage groups
/// of 7 to 13 (event collector, time cards, pictures, quick jobs, rental details), in run order.
const TUploadGroup& CashZGroup();
const TUploadGroup& CustomerGroup();
const TUploadGroup& CreditNoteGroup();
const TUploadGroup& GiftCertGroup();
const TUploadGroup& EventCollectorGroup();
const TUploadGroup& TimeCardGroup();
const TUploadGroup& PictureGroup();
const TUploadGroup& QuickJobGroup();
const TUploadGroup& RentalDetailGroup();

/// A group of the head-office API that sends its rows one by one: a failed row is logged and
/// keeps its state, the next one follows.
struct TRowGroup {
  const char* alias;
  const char* table;
  /// The tables dropped from the repository at the end.
  std::vector<const char*> dropTables;
  std::string select;
  /// The root line: rootLine, the number of rows, rootLineEnd.
  const char* rootLine;
  const char* rootLineEnd;
  const char* keyColumn;
  const char* successNoun;
  const char* errorNoun;
  /// Set on the current node when there is no row; nullptr: nothing.
  const char* noneStatus;
  /// The head-office call of one row; raises on failure.
  void (*call)(TBusinessObject& row, TUploadRun& run);
  /// The local step after the row's call succeeded; raises on failure.
  void (*store)(TBusinessObject& row, TUploadRun& run);
};

/// Runs a row-by-row group. Failed calls end the group or the run as in RunUploadGroup; a
/// service not reached ends the group alone (it is the head-office API, which the groups after
/// it may not need).
void RunRowGroup(const TRowGroup& group, TUploadRun& run);

/// Group 12: each marked layaway row as a generic record; after it the marker is cleared.
const TRowGroup& LayawayGroup();
/// Group 5: the customer resources marked TOSEND, through the head-office API; TOSEND cleared.
const TRowGroup& CustRessGroup();
/// Group 11: the case moves with STATUS "TOMOVE_AGENT"; then "MOVED" with the station's cash id.
const TRowGroup& CaseMoveGroup();

}  // namespace kestrune
