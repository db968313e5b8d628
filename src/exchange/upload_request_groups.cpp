#include "exchange/upload_request_groups.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "agent/ftp_transfer.hpp"
#include "agent/main_form.hpp"
#include "agent/manifest.hpp"
#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/class_registry.hpp"
#include "bo/write_bo_with_clear_op_type.hpp"
#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "db/bo_connections.hpp"
#include "db/bo_exception.hpp"
#include "db/ib_error.hpp"
#include "db/ib_sql.hpp"
#include "exchange/ho_api_wrapper.hpp"
#include "exchange/interim_wrapper.hpp"

namespace kestrune {

namespace {

constexpr const char* kAgentRequestEntity = "AGENTREQUEST";
/// The own agent-request row is served again once its pivot is this old.
constexpr double kAgentRequestPeriodDays = 15.0 / (24 * 60);
/// Pivots are never older than this many days before today.
constexpr double kOldestPivotDays = 365;
/// callAgain is followed for at most this many passes after the first.
constexpr int kMaxExtraPasses = 50;

/// After a request group's call failed, one that reached its service: whether the group ends,
/// the run's failed calls past their budget (TWaitCount); raises EUploadRunEnded when the run
/// ends.
bool EndsPastBudget(TWaitCount& waits, soap::TCallFailure kind, TLogNode node) {
  const TAfterFailure after = waits.after(kind, node);
  if (after == TAfterFailure::EndRun) throw EUploadRunEnded();
  return after == TAfterFailure::EndGroup;
}

/// Moves an empty, zero or older pivot up to `limit`.
void raisePivot(TBODateTimeField& pivot, TDateTime limit) {
  if (pivot.isNull() || pivot.AsDateTime().Value < 0.001 || pivot.AsDateTime() < limit)
    pivot.SetAsDateTime(limit);
}

/// One agenda table that a download request fills on the central station.
struct TAgendaDownload {
  const char* entityType;
  TGetResult (*get)(TBOMap*, const std::string&, TDateTime, const std::string&, const TGetIdentity&,
                    ILogInterface*, ITransferMonitor*);
  const char* keyColumn;
  const char* errorNoun;
};

const TAgendaDownload kAgendaDownloads[] = {
    {"BRANCH_TIMESLOTS", GetScTimeSlots, "TIMESLOTID", "Error receiving timeslot "},
    {"BRANCH_EVENTS", GetScEvents, "SCEVENTID", "Error receiving Event "},
};

const TAgendaDownload* agendaOf(const std::string& entityType) {
  for (const TAgendaDownload& agenda : kAgendaDownloads)
    if (entityType == agenda.entityType) return &agenda;
  return nullptr;
}

class TDownloadRequests {
 public:
  explicit TDownloadRequests(TUploadRun& run) : FRun(run) {}

  ~TDownloadRequests() {
    gBORepository.RemoveFromMemoryAllBOForTable("PWDOWNLOADREQUEST");
    gBORepository.RemoveFromMemoryAllBOForTable("PWAGENTREQUEST");
    gBORepository.RemoveFromMemoryAllBOForTable("PWSC_TIMESLOT");
    gBORepository.RemoveFromMemoryAllBOForTable("PWSC_EVENT");
  }

  void Run() {
    FNode = FRun.thread.Log("Processing PWDownloadRequests...");
    FRun.groupNode = FNode;
    FNow = NowUTC();
    for (int pass = 0; pass <= kMaxExtraPasses && !FEnded; ++pass)
      if (!servePass(pass)) break;
    FRun.thread.UpdateLogNodeStatus(FNode, "",
                                    std::to_string(FReceived) + " records received, " +
                                        std::to_string(FInError) + " in error, " +
                                        std::to_string(FIgnored) + " ignored",
                                    -1);
  }

 private:
  /// One pass over the requested rows and the own row when due; true when the last request
  /// served asked to be called again.
  bool servePass(int pass) {
    TBOMap requests(false, true);
    requests.LoadBySQL("BO_PW", "select * from PWDownloadRequest where requested = 'Y'", {},
                       TBoPWDOWNLOADREQUEST::StaticClassInfo(), true, true, true, false, true);
    TBoPWDOWNLOADREQUEST* own = TBoPWDOWNLOADREQUEST::getInstance(
        kAgentRequestEntity, FRun.who.cashId, anfCreateEmptyIfNotInDB, afNothing, "");
    if (own->isNewBO()) {
      own->LASTDOWNLOADDT_Field().SetAsDateTime(FNow - 1.0);
      own->WriteToDB();
    }
    if (own->LASTDOWNLOADDT_Field().AsDateTime() < FNow - kAgentRequestPeriodDays)
      requests.AddBO(own, true);
    std::vector<TBoPWDOWNLOADREQUEST*> due;
    for (std::size_t i = 0; i < requests.count(); ++i)
      due.push_back(static_cast<TBoPWDOWNLOADREQUEST*>(requests.getItem(i)));
    int held = 0;
    due = FWaits.order(
        due, [](TBoPWDOWNLOADREQUEST* r) { return r->BOKey(); }, held);
    if (pass == 0) FWaits.logHeld(held, FNode);
    bool callAgain = false;
    for (TBoPWDOWNLOADREQUEST* request : due) {
      if (FFailed.contains(request->BOKey())) continue;
      // A service not reached in this run: its requests keep their flags for the next run.
      const std::optional<THOService> service = serviceOf(*request);
      if (service && FUnreached.contains(*service)) continue;
      callAgain = false;
      try {
        FWaits.trying(request->BOKey(), request->BOKeyText());
        callAgain = serve(*request);
      } catch (const std::exception& e) {
        // The request keeps its flag for the next run; this run does not ask again.
        FFailed.insert(request->BOKey());
        FRun.thread.Log("Error fulfilling download request " + request->BOKeyText() +
                            " Detail: " + e.what() + " - (Resumed)",
                        FNode, TLogType::ltError);
        const soap::TCallFailure kind = FailureOf(e);
        if (kind == soap::TCallFailure::NotReached && service) {
          FWaits.notReached(FNode, "the group's other requests to it");
          FUnreached.insert(*service);
        } else if (EndsPastBudget(FWaits, kind, FNode)) {
          FEnded = true;
          return false;
        }
      }
    }
    return callAgain;
  }

  /// The service that serving the request calls, if any: an agenda request calls the interim
  /// service on the central station only.
  std::optional<THOService> serviceOf(TBoPWDOWNLOADREQUEST& request) const {
    if (agendaOf(request.ENTITYTYPE_Field().AsString()) != nullptr)
      return FRun.centralStation ? std::optional(THOService::Interim) : std::nullopt;
    if (isOwn(request)) return THOService::Api;
    return std::nullopt;
  }

  /// The station's own agent-request row.
  bool isOwn(TBoPWDOWNLOADREQUEST& request) const {
    return request.ENTITYTYPE_Field().AsString() == kAgentRequestEntity &&
           request.ENTITYID_Field().AsString() == FRun.who.cashId;
  }

  /// Serves one request; whether the head office has more for it. Its flag goes only once it
  /// was served: an agenda request waits, flag and pivot kept, while the station does not know
  /// whether it is the central one.
  bool serve(TBoPWDOWNLOADREQUEST& request) {
    const std::string type = request.ENTITYTYPE_Field().AsString();
    const std::string entity = request.ENTITYID_Field().AsString();
    const TAgendaDownload* agenda = agendaOf(type);
    if (agenda != nullptr && !FRun.centralPathKnown) return false;
    TDateTime out = Date() - kOldestPivotDays;
    raisePivot(request.LASTDOWNLOADDT_Field(), out);
    if (request.isModified()) request.WriteToDB();
    bool callAgain = false;
    // Only the central station keeps the branch's agenda; the others drop the request.
    if (agenda != nullptr && FRun.centralStation) {
      TBOMap rows(false, true);
      const TDateTime from = request.LASTDOWNLOADDT_Field().AsDateTime();
      const TGetResult result = FWaits.call(THOService::Interim, [&] {
        return agenda->get(&rows, entity, from, "BO_PW",
                           {FRun.who.clientId, FRun.who.branchId, FRun.who.cashId}, nullptr,
                           &FRun.thread);
      });
      FWaits.succeeded();
      out = result.outputDT;
      callAgain = result.callAgain;
      if (rows.count() > 0)
        FRun.thread.Log(type == "BRANCH_EVENTS"
                            ? "Receiving " + std::to_string(rows.count()) +
                                  " Events (updated between UTC-" + DateTimeToStr(from) +
                                  " and UTC-" + DateTimeToStr(out) + "..."
                            : "Receiving " + std::to_string(rows.count()) + " timeslots...",
                        FNode);
      storeRows(rows, *agenda);
    }
    if (isOwn(request)) {
      TBOMap fetched(false, true);
      FWaits.call(THOService::Api, [&] {
        FetchAgentRequest(FRun.who.branchId, FRun.who.cashId, &fetched, FRun.who.clientId,
                          request.LASTDOWNLOADDT_Field().AsDateTime(), nullptr, &FRun.thread);
      });
      FWaits.succeeded();
      out = FNow;
    }
    raisePivot(request.LASTDOWNLOADDT_Field(), out);
    if (callAgain)
      request.REQUESTED_Field().SetAsString("Y");
    else
      request.REQUESTED_Field().Clear();
    request.WriteToDBRefreshOnOptLock();
    return callAgain;
  }

  /// Stores each row in a transaction of its own. A row changed here and not sent yet keeps its
  /// own values (ignored); one whose content cannot be stored is logged with its key and left
  /// behind, so that the rows after it still come down. A conflict with another writer or a lost
  /// connection ends the request here: its pivot stays, and the row comes down at the next run.
  void storeRows(TBOMap& rows, const TAgendaDownload& agenda) {
    for (std::size_t i = 0; i < rows.count(); ++i) {
      TBusinessObject* row = rows.getItem(i);
      try {
        ++(WriteFetchedRow(*row) ? FReceived : FIgnored);
      } catch (const std::exception& e) {
        if (IsPassingDbFailure(e)) throw;
        ++FInError;
        FRun.thread.Log(
            agenda.errorNoun + row->getStrValue(agenda.keyColumn) + ". Detail: " + e.what(), FNode,
            TLogType::ltError);
      }
    }
  }

  TUploadRun& FRun;
  TLogNode FNode = kNoNode;
  TDateTime FNow;
  int FReceived = 0;
  int FInError = 0;
  int FIgnored = 0;
  /// Requests whose serving failed in this run: they wait, flagged, for the next run.
  std::set<std::string> FFailed;
  TWaitCount FWaits{FRun, "PWDOWNLOADREQUEST", "Download request ", "requests"};
  /// The services not reached in this run.
  std::set<THOService> FUnreached;
  /// Failed calls ended the group (EndsPastBudget).
  bool FEnded = false;
};

// ---- Agent requests ----

/// The station carries out requests for every station, for its branch, and for its cash.
bool isForStation(TBoPWAGENTREQUEST& request, const TInterimIdentity& who) {
  const std::string branch = request.OPTBRANCHID_Field().AsString();
  const std::string cash = request.OPTCASHID_Field().AsString();
  if (!cash.empty()) return cash == who.cashId;
  return branch.empty() || branch == who.branchId;
}

std::string flaggedText(std::int64_t rows) {
  return "SUCCESS - " + std::to_string(rows) +
         " rows affected (records flagged with optype = 'U').";
}

std::string resendCashZ(const std::string& cashZId) {
  std::int64_t rows = 0;
  if (cashZId.empty()) return flaggedText(rows);
  for (const std::string table :
       {"PWCASHZ", "PWCASHZEXCHRATE", "PWCASHZFLOAT", "PWCASHZDEPOSIT", "PWCASHZDEPOSITDETAIL",
        "PWCASHZDETAIL", "PWCASHZDETAILHISTORY", "PWPCASH"}) {
    try {
      ExecCountingRows("update " + table +
                           " set optype='U' where ((optype is null) or (optype='')) and cashzid=?",
                       {{"CASHZID", cashZId}}, rows);
    } catch (const std::exception&) {
      // Stations whose float rows cannot be flagged resend the rest.
      if (table != "PWCASHZFLOAT") throw;
    }
  }
  return flaggedText(rows);
}

std::string resendCustomer(const std::string& custId) {
  std::int64_t rows = 0;
  if (custId.empty()) return flaggedText(rows);
  const std::string unmarked = " set optype='U' where ((optype is null) or (optype=''))";
  // An address keeps a pending marker: a "D" made an update would bring the address back.
  for (const std::string& sql : std::vector<std::string>{
           "update PWCUSTOMER" + unmarked + " and custid=?",
           "update PWADDR" + unmarked +
               " and addrid in (select addrid from pwcustshipto where custid=?)",
           "update PWADDR" + unmarked +
               " and addrid in (select BILLTOADDRID FROM PWCUSTOMER where custid=?)",
           "update PWCUSTELEMVALUE" + unmarked + " and custid=?",
           "update PWPHONENUMBER" + unmarked + " and custid=?",
           "update PWCUSTNOTE" + unmarked + " and custid=?"})
    ExecCountingRows(sql, {{"CUSTID", custId}}, rows);
  return flaggedText(rows);
}

std::string affectedText(std::int64_t rows) {
  return "SUCCESS - " + std::to_string(rows) + " rows affected.";
}

/// The reference database's statement commits on its own, before the request's row: a kill
/// between the two runs it again at the next run.
std::string runOnReference(const std::string& sql) {
  StartHotTransaction("BO_PR", true);
  std::int64_t rows = 0;
  try {
    rows = BoExecSQL("BO_PR", sql, true);
  } catch (...) {
    RollbackHotTransaction("BO_PR", true);
    throw;
  }
  CommitHotTransaction("BO_PR", true);
  return affectedText(rows);
}

constexpr const char* kMissingCardSql =
    "select distinct o.orderid, o.invoiceid, o.shipdate, o.CREATIONBRANCHID, o.CASHID, "
    "o.cashierEmployeeId, o.cardnumber   from pworder o   join pworderdetail od on od.orderid = "
    "o.orderid  where (o.cardnumber is not null) and (o.cardnumber <> '') and ((od.cardid='') or "
    "(od.cardid is null))    and o.shipdate > '06/01/2020' order by o.orderid ";

/// A field of the missing-card file: one holding the separator, a quote or a line break is put
/// in quotes (a quote doubled), so that it can shift no column and no line.
std::string csvField(const std::string& text) {
  if (text.find_first_of(";\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

/// Writes the orders whose card id is missing on a line to a CSV file beside the executable and
/// sends it to the distribution server's station folder; the file stays. A kill after the send,
/// before the request's row commits, sends a new file at the next run.
std::string extractMissingCards(TUploadRun& run, TLogNode node) {
  std::string lines;
  int count = 0;
  bool started = false;
  StartHotTransactionIfNeeded(started, "BO_PW", false);
  try {
    auto sql = CreateBODataset("BO_PW", kMissingCardSql, false, false);
    for (sql->ExecQuery(); !sql->Eof(); sql->Next()) {
      lines += csvField(sql->Field(0).AsString()) + ";" + csvField(sql->Field(1).AsString()) + ";" +
               FormatIsoDate(sql->Field(2).AsDateTime()) + ";" +
               csvField(sql->Field(3).AsString()) + ";" + csvField(sql->Field(4).AsString()) + ";" +
               csvField(sql->Field(5).AsString()) + ";" + csvField(sql->Field(6).AsString()) +
               "\r\n";
      ++count;
    }
    sql->Close();
  } catch (...) {
    RollbackHotTransactionIfStarted(started, "BO_PW", false);
    throw;
  }
  CommitHotTransactionIfStarted(started, "BO_PW", false, true);
  const std::string file =
      (run.thread.Form().exePath().parent_path() /
       ("CARDID_" + FormatDateTime("yyyymmdd_hhnnss", Now()) + "_" + run.who.cashId + ".csv"))
          .string();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << lines;
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + file);
  run.thread.Log("CSV file saved successfully with " + std::to_string(count) + " lines: " + file);
  if (!UploadFileToFtpSite(&run.thread, run.thread.DistributionServer(), file,
                           run.thread.getParamValue("POSPR_FTP_FOLDER"), node))
    throw EUploadCancelled();
  return "SUCCESS - " + std::to_string(count) +
         " orders with missing card IDs extracted and uploaded.";
}

/// The request's work inside the store database's transaction; its status text, none for a
/// type this station does not know.
std::optional<std::string> carryOut(TUploadRun& run, TBoPWAGENTREQUEST& request, TLogNode node) {
  const std::string type = request.REQUESTTYPE_Field().AsString();
  const std::string statement = request.REQUESTPARAMS_Field().AsString();
  const std::string key = request.OPTKEYVALUE1_Field().AsString();
  if (type == "PW_STATEMENT") {
    std::int64_t rows = 0;
    ExecCountingRows(statement, {}, rows);
    return affectedText(rows);
  }
  if (type == "PR_STATEMENT") return runOnReference(statement);
  if (type == "RESEND_CASHZ") return resendCashZ(key);
  if (type == "RESEND_CUSTOMER") return resendCustomer(key);
  if (type == "EXTRACT_MISSING_CARD") return extractMissingCards(run, node);
  return std::nullopt;
}

void rollbackIfActive(const std::string& alias) {
  if (IsHotTransactionActive(alias, true)) RollbackHotTransaction(alias, true);
}

/// Writes the request as executed now; a status too long for its column is cut.
void markExecuted(TBoPWAGENTREQUEST& request) {
  request.EXECUTEDDATETIME_Field().SetAsDateTime(NowUTC());
  request.WriteToDBRefreshOnOptLock(boukUpdate, true, true, true);
}

/// The agent request whose report has not gone and, of its calls that failed once they reached
/// the head office: how many, when the first failed on the wall clock, the failing time counted
/// between them, when the last failed (none yet: empty), and the part of the failing time that
/// ended in the head office's decision.
struct TWaitingReport {
  std::string id;
  int failures = 0;
  std::optional<std::chrono::sys_seconds> since{};
  std::chrono::seconds failing{0};
  std::optional<std::chrono::sys_seconds> last{};
  std::chrono::seconds decidedFailing{0};
};

/// What the report file holds at the start of the group.
struct TPendingState {
  std::optional<TWaitingReport> report;
  /// The file is none the agent wrote and could not be set aside: the requests wait.
  bool stuck = false;
};

/// Errors of the system reading a file that pass (file handles, memory, a signal): the file may
/// be sound.
bool isPassingError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case ENOBUFS:
    case EINTR:
      return true;
    default:
      return false;
  }
}

/// The report that waits, in a file beside the agent so that a restart keeps it (the id, the
/// count of failures, the first one's time, the failing time in seconds, the last one's time and
/// the decided failing time in seconds, times in seconds since 1970, 0 for none, each on a line;
/// files of older agents hold the first one to three lines): written before the request is carried
/// out, counted at each failure, taken away once the report went or was given up. One at most: no
/// request is carried out while a report waits.
class TPendingReport {
 public:
  TPendingReport(TJobThread& thread, std::filesystem::path path)
      : FThread(thread), FPath(std::move(path)) {}
  /// The report that waits, if any. A file whose content is none the agent wrote (over its
  /// bound, not a regular file, a line that is no number, more lines) or that the system can
  /// never read (another account's, a link loop, an I/O error) is logged as an error with what
  /// it held and set aside under a ".bad" name beside it, replacing an older one: no report
  /// waits, and the requests go on. An error that passes (no file handle or memory left) raises:
  /// the file may be sound, and the next run reads it again.
  TPendingState read() const {
    try {
      const std::vector<std::string> lines = ReadFileLines(FPath, kMaxBytes);
      if (lines.empty() && !std::filesystem::exists(FPath)) return {};
      long long numbers[std::size(kDigits)] = {};
      bool sound = lines.size() <= 1 + std::size(kDigits);
      for (std::size_t i = 1; sound && i < lines.size(); ++i) {
        sound = isNumber(lines[i], kDigits[i - 1]);
        if (sound) numbers[i - 1] = std::stoll(lines[i]);
      }
      if (!sound) throw EFileNotReadable(FPath, "not an agent request's id, a count and a time");
      const auto timeOf = [](long long seconds) {
        return seconds == 0
                   ? std::nullopt
                   : std::optional(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
      };
      return {TWaitingReport{lines.empty() ? "" : lines.front(), static_cast<int>(numbers[0]),
                             timeOf(numbers[1]), std::chrono::seconds(numbers[2]),
                             timeOf(numbers[3]), std::chrono::seconds(numbers[4])}};
    } catch (const EFileNotReadable& e) {
      if (isPassingError(e.error())) throw;
      return {std::nullopt, !setAside(e.what())};
    }
  }
  void set(const TWaitingReport& report) const {
    const auto seconds = [](const std::optional<std::chrono::sys_seconds>& time) {
      return std::to_string(time ? time->time_since_epoch().count() : 0);
    };
    ReplaceFileText(
        FPath, report.id + "\n" + std::to_string(report.failures) + "\n" + seconds(report.since) +
                   "\n" + std::to_string(report.failing.count()) + "\n" + seconds(report.last) +
                   "\n" + std::to_string(report.decidedFailing.count()) + "\n");
  }
  // Not synced: a file back after a power cut only sends a report once more.
  void clear() const { std::filesystem::remove(FPath); }

  /// The most failures and failing time the file counts.
  static constexpr int kMaxFailures = 999999;
  static constexpr std::chrono::seconds kMaxFailing{9999999};

 private:
  static bool isNumber(const std::string& line, std::size_t digits) {
    return !line.empty() && line.size() <= digits &&
           std::all_of(line.begin(), line.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
  }

  /// Whether the file could be set aside; logged either way.
  bool setAside(const std::string& why) const {
    const std::filesystem::path bad = std::filesystem::path(FPath).concat(".bad");
    const std::string line = why + " It held: \"" + held() + "\".";
    std::error_code ec;
    std::filesystem::remove_all(bad, ec);
    if (!ec) std::filesystem::rename(FPath, bad, ec);
    if (ec) {
      FThread.Log(line + " It cannot be set aside as \"" + bad.string() + "\" (" + ec.message() +
                      "): the agent requests wait until it can.",
                  kNoNode, TLogType::ltError);
      return false;
    }
    FThread.Log(
        line + " It is set aside as \"" + bad.string() + "\": no agent request's report waits.",
        kNoNode, TLogType::ltError);
    return true;
  }

  /// The start of the file when it is a regular one that can be read, "..." after it when more
  /// follows.
  std::string held() const {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(FPath, ec)) return "";
    std::ifstream in(FPath, std::ios::binary);
    std::string text(kShownBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return in && in.peek() != std::ifstream::traits_type::eof() ? text + "..." : text;
  }

  static constexpr std::size_t kCountDigits = 6;
  static constexpr std::size_t kTimeDigits = 12;
  static constexpr std::size_t kFailingDigits = 7;
  /// The digits of each line after the id: the count, the first failure's time, the failing
  /// time, the last failure's time, the decided failing time.
  static constexpr std::size_t kDigits[] = {kCountDigits, kTimeDigits, kFailingDigits, kTimeDigits,
                                            kFailingDigits};
  /// AGENTREQUESTID is a VARCHAR(10): 40 bytes in UTF-8.
  static constexpr std::size_t kIdBytes = 40;
  /// The id and the number lines, each with its line end.
  static constexpr std::size_t kMaxBytes =
      kIdBytes + 1 + kCountDigits + 1 + 2 * (kTimeDigits + 1) + 2 * (kFailingDigits + 1);
  /// How much of a file set aside its line shows.
  static constexpr std::size_t kShownBytes = 128;
  TJobThread& FThread;
  std::filesystem::path FPath;
};

constexpr const char* kPendingReportFile = "agent-request-report.pending";
/// A report is given up once this many of its calls failed with the head office reached...
constexpr int kReportFailures = 3;
/// ...and the failing time that ended in the head office's decision (a Fault, a refused code)
/// reaches this...
constexpr std::chrono::seconds kReportGiveUpAfter = std::chrono::hours(24);
/// ...or all of it reaches this, answers or none (not SOAP, a lost connection, a time-out): a head
/// office down, or behind a failing gateway, for a weekend loses no report, nor does the first
/// Fault it gives when it comes back.
constexpr std::chrono::seconds kReportGiveUpUnansweredAfter = std::chrono::days(7);
/// The most a gap between two failures adds: a clock stepped forward (set by NTP after a boot
/// years behind) counts no more than a run an hour later.
constexpr std::chrono::seconds kReportGapCountedAtMost = std::chrono::hours(1);

/// After `report`'s call failed: whether the group goes on. A failure with the head office
/// reached (a Fault, a refused code, no SOAP answer, a time-out) is counted in the file with the
/// gap since the previous one, up to kReportGapCountedAtMost, in its failing time (a clock set
/// back adds nothing, and the next gap counts from now), and in its decided failing time when
/// the head office decided; the report is given up, logged as an error, once it failed
/// kReportFailures times and its decided failing time reached kReportGiveUpAfter or its failing
/// time kReportGiveUpUnansweredAfter. Otherwise it waits, and the group ends.
bool goesOnAfter(TUploadRun& run, const TPendingReport& pending, TWaitingReport report,
                 const TReportFailure& failure, TWaitCount& waits) {
  if (failure.kind == soap::TCallFailure::NotReached) {
    waits.notReached(kNoNode);
    return false;
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(ClockNow());
  report.failures = std::min(report.failures + 1, TPendingReport::kMaxFailures);
  if (!report.since) report.since = now;
  if (report.last) {
    const auto gap =
        std::clamp(now - *report.last, std::chrono::seconds(0), kReportGapCountedAtMost);
    report.failing = std::min(report.failing + gap, TPendingReport::kMaxFailing);
    if (failure.kind == soap::TCallFailure::Other)
      report.decidedFailing = std::min(report.decidedFailing + gap, TPendingReport::kMaxFailing);
  }
  // Always now: a last failure ahead of a clock since set back would keep every later gap at
  // nothing.
  report.last = now;
  const bool givenUp =
      report.failures >= kReportFailures && (report.decidedFailing >= kReportGiveUpAfter ||
                                             report.failing >= kReportGiveUpUnansweredAfter);
  if (givenUp) {
    run.thread.Log("The report of agent request #" + report.id + " failed " +
                       std::to_string(report.failures) + " times since " +
                       FormatIsoDateTime(FromTimePointUTC(*report.since)) +
                       " UTC: it is not sent again. Last failure: " +
                       ClipText(failure.text, kOutsideTextBytes),
                   kNoNode, TLogType::ltError);
    pending.clear();
  } else {
    pending.set(report);
  }
  if (EndsPastBudget(waits, failure.kind, kNoNode)) return false;
  if (!givenUp)
    run.thread.Log(
        "The report goes again at the next run; the other agent requests wait until it has "
        "gone.");
  return givenUp;
}

/// Sends the report `waiting` names, of a request carried out in an earlier run; whether the
/// group goes on. A request the run was cut before carrying out is due again.
bool reportPending(TUploadRun& run, const TPendingReport& pending, const TWaitingReport& waiting,
                   TWaitCount& waits) {
  auto* request = TBoPWAGENTREQUEST::getInstance(waiting.id, anfNilIfNotInDb, afRefreshFromDB);
  if (request != nullptr && !request->EXECUTEDDATETIME_Field().isNull()) {
    run.thread.Log("Agent request #" + waiting.id +
                   " was carried out in an earlier run: its report goes again.");
    const bool success = request->EXECUTIONSTATUS_Field().AsString().starts_with("SUCCESS - ");
    if (const auto failure = PostAgentRequestExecutionStatus(run, *request, success, waits))
      return goesOnAfter(run, pending, waiting, *failure, waits);
  } else if (request == nullptr) {
    run.thread.Log("Agent request #" + waiting.id +
                       ", whose report was to go again, is not in the store database.",
                   kNoNode, TLogType::ltError);
  }
  pending.clear();
  return true;
}

/// Carries out the request and reports it; the report's failure, if it did not go.
std::optional<TReportFailure> executeRequest(TUploadRun& run, TBoPWAGENTREQUEST& request,
                                             TWaitCount& waits) {
  const TLogNode node = run.thread.Log(
      "Executing Agent request #" + request.AGENTREQUESTID_Field().AsString() + " (" +
      request.REQUESTTYPE_Field().AsString() + ") " + request.OPTKEYVALUE1_Field().AsString() +
      " " + request.REQUESTPARAMS_Field().AsString());
  bool success = true;
  try {
    StartHotTransaction("BO_PW", true);
    if (const auto status = carryOut(run, request, node)) {
      request.EXECUTIONSTATUS_Field().SetAsString(*status);
    } else {
      // Reported as not carried out, so that the head office does not count on it.
      const std::string unknown = "Request type " + request.REQUESTTYPE_Field().AsString() +
                                  " is not supported by this station.";
      run.thread.Log(unknown, node);
      request.EXECUTIONSTATUS_Field().SetAsString("FAIL - " + unknown);
      success = false;
    }
    markExecuted(request);
    CommitHotTransaction("BO_PW", true);
  } catch (const EUploadCancelled&) {
    rollbackIfActive("BO_PW");
    throw;
  } catch (const std::exception& e) {
    rollbackIfActive("BO_PW");
    run.thread.Log(e.what(), node, TLogType::ltError);
    success = false;
    request.EXECUTIONSTATUS_Field().SetAsString("FAIL - " + std::string(e.what()));
    markExecuted(request);
  }
  return PostAgentRequestExecutionStatus(run, request, success, waits);
}

}  // namespace

void ExecCountingRows(const std::string& sql, const TParams& params, std::int64_t& count) {
  count += BoExecSQL("BO_PW", sql, true, &params);
}

std::optional<TReportFailure> PostAgentRequestExecutionStatus(TUploadRun& run,
                                                              TBasePWAGENTREQUEST& request,
                                                              bool isSuccess, TWaitCount& waits) {
  try {
    waits.call(THOService::Api, [&] {
      PostAgentRequestStatus(&request, run.who.clientId, isSuccess, nullptr, &run.thread);
    });
  } catch (const std::exception& e) {
    run.thread.Log("Cannot post agent request execution status for agent request: " +
                       request.AGENTREQUESTID_Field().AsString() + ". Detail: " + e.what(),
                   kNoNode, TLogType::ltError);
    // The head office's own words, where the wrapper's text leaves them out (a Fault's).
    const auto* api = dynamic_cast<const EApiServiceNotAvail*>(&e);
    return TReportFailure{FailureOf(e), api && !api->detail.empty() ? api->detail : e.what()};
  }
  waits.succeeded();
  return std::nullopt;
}

void RunDownloadRequestGroup(TUploadRun& run) { TDownloadRequests(run).Run(); }

void RunAgentRequestGroup(TUploadRun& run) {
  struct TDrop {
    ~TDrop() { gBORepository.RemoveFromMemoryAllBOForTable("PWAGENTREQUEST"); }
  } drop;
  TBOMap requests(false, true);
  requests.LoadBySQL("BO_PW",
                     "select * from PWAGENTREQUEST  where (executeddatetime is null)     and "
                     "requestDateTime <= ?",
                     {NowUTC()}, TBoPWAGENTREQUEST::StaticClassInfo(), true, true, true, false,
                     true);
  std::vector<TBoPWAGENTREQUEST*> due;
  for (std::size_t i = 0; i < requests.count(); ++i) {
    auto* request = static_cast<TBoPWAGENTREQUEST*>(requests.getItem(i));
    if (isForStation(*request, run.who)) due.push_back(request);
  }
  const TPendingReport pending(run.thread,
                               run.thread.Form().exePath().parent_path() / kPendingReportFile);
  const TPendingState state = pending.read();
  const std::optional<TWaitingReport>& waiting = state.report;
  if (state.stuck || (due.empty() && !waiting)) return;
  // The reports of what it carried out would most likely be lost as well.
  if (run.agentRequestsWait) {
    run.thread.Log(
        "The head-office API was not reached in this run: the agent requests wait for the next "
        "run.");
    return;
  }
  // Reports are counted for the run only: one that failed waits in its file.
  TWaitCount waits(run, "", "", "agent requests");
  if (waiting && !reportPending(run, pending, *waiting, waits)) return;
  for (TBoPWAGENTREQUEST* request : due) {
    const TWaitingReport report{.id = request->AGENTREQUESTID_Field().AsString()};
    pending.set(report);
    if (const auto failure = executeRequest(run, *request, waits)) {
      // A report that waits keeps its request named; the requests left, not carried out, stay
      // due.
      if (!goesOnAfter(run, pending, report, *failure, waits)) break;
    } else {
      pending.clear();
    }
  }
}

}  // namespace kestrune
