// The upload run's download requests and agent requests against the fake head office, with the
// station's databases on the Firebird peer and, for the card extract, the FTP peer.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "common/format_settings.hpp"
#include "common/system_utils.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "support/immutable_file.hpp"
#include "upload_station.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RequestGroups : public TUploadStation {
 protected:
  /// The station's own agent-request row, served again only once its pivot is 15 minutes old.
  void InsertOwnPivot(const std::string& sqlValue) {
    Pw->Exec(
        {"INSERT INTO PWDOWNLOADREQUEST (ENTITYTYPE, ENTITYID, LASTDOWNLOADDT) VALUES "
         "('AGENTREQUEST', '0203', " +
         sqlValue + ")"});
  }
  /// The own agent-request row's pivot as the database writes it.
  std::string OwnPivotText() const {
    return PwValue(
        "SELECT CAST(LASTDOWNLOADDT AS VARCHAR(24)) FROM PWDOWNLOADREQUEST WHERE ENTITYTYPE = "
        "'AGENTREQUEST'");
  }
  /// A date-time as a SQL literal.
  static std::string At(TDateTime t) { return "'" + FormatIsoDateTime(t) + "'"; }
  std::string Status(const std::string& id) const {
    return PwValue(
        "SELECT COALESCE(EXECUTIONSTATUS, '<null>') FROM PWAGENTREQUEST WHERE "
        "AGENTREQUESTID = '" +
        id + "'");
  }
  bool Executed(const std::string& id) const {
    return PwValue(
               "SELECT COUNT(*) FROM PWAGENTREQUEST WHERE EXECUTEDDATETIME IS NOT NULL AND "
               "AGENTREQUESTID = '" +
               id + "'") == "1";
  }
  /// The status posts of one request, as the fake read them.
  std::vector<json> Posts(const std::string& id) const {
    std::vector<json> out;
    for (const auto& r : Requests("PostAgentRequestStatus"))
      if (r.value("AGENTREQUESTID", "") == id) out.push_back(r);
    return out;
  }
};

TEST_F(RequestGroups, ANewStationAsksFromOneDayBackAndCarriesOutWhatCameDown) {
  Pw->Exec({"INSERT INTO PWEVENTCOLLECTOR (EVENTID, COMMENT, OPTYPE) VALUES ('E1', 'a', '')"});
  Office->records(
      "GetAgentRequest",
      json::array(
          {{{"AGENTREQUESTID", "R1"},
            {"REQUESTDATETIME", FormatIsoDateTime(NowUTC() - 0.1)},
            {"REQUESTTYPE", "PW_STATEMENT"},
            {"OPTCASHID", "0203"},
            {"REQUESTPARAMS",
             "UPDATE PWEVENTCOLLECTOR SET COMMENT = COMMENT || 'x' WHERE EVENTID = 'E1'"}}}));
  Run();

  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  const auto fetches = Requests("GetAgentRequest");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["REQUESTDATETIME"], FormatIsoDateTime(NowUTC() - 1.0));
  EXPECT_EQ(fetches[0]["BranchId"], "02");
  EXPECT_EQ(fetches[0]["CashId"], "0203");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWDOWNLOADREQUEST WHERE ENTITYTYPE = 'AGENTREQUEST' "
                    "AND ENTITYID = '0203' AND REQUESTED IS NULL AND LASTDOWNLOADDT = " +
                    At(NowUTC())),
            "1");

  EXPECT_EQ(PwValue("SELECT COMMENT FROM PWEVENTCOLLECTOR"), "ax");
  EXPECT_EQ(Status("R1"), "SUCCESS - 1 rows affected.");
  const auto posts = Posts("R1");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["IsSuccess"], "Y");
  EXPECT_EQ(posts[0]["Exec_msg"], "SUCCESS - 1 rows affected.");
  EXPECT_EQ(posts[0]["Exec_dt"], FormatIsoDateTime(NowUTC()));

  // Within 15 minutes the own row is not due; the request is not carried out twice.
  Clock.advance(std::chrono::minutes(10));
  Run();
  EXPECT_EQ(Requests("GetAgentRequest").size(), 1u);
  EXPECT_EQ(PwValue("SELECT COMMENT FROM PWEVENTCOLLECTOR"), "ax");
  EXPECT_EQ(Posts("R1").size(), 1u);
}

// One row that cannot be stored holds back none after it: a text too long for its column is cut
// to fit, a row that still fails is logged with its key and left behind. A row changed here and
// not sent yet keeps its own values.
TEST_F(RequestGroups, AgendaRowsComeDownPastARowThatCannotBeStored) {
  Office = std::make_unique<THeadOffice>(json{{"page", 2}});
  InsertOwnPivot(At(NowUTC()));
  Pw->Exec(
      {"INSERT INTO PWDOWNLOADREQUEST (ENTITYTYPE, ENTITYID, REQUESTED, LASTDOWNLOADDT) "
       "VALUES ('BRANCH_EVENTS', '02', 'Y', '2026-03-01 00:00:00')",
       // Changed here; the head office refuses it below, so it is still to send.
       "INSERT INTO PWSC_EVENT (SCEVENTID, BRANCHID, ROOMID, FORMDATETIME, OPTYPE) VALUES "
       "('E4', '02', 'MINE', '2026-03-21 09:00:00', 'U')"});
  Office->script("ManageScEvent", json::array({{{"code", 500}, {"message", "later"}}}));
  json rows = json::array();
  for (const auto& [id, at, room, from] :
       {std::tuple{"E1", "2026-03-02 10:00:00", "R1", "2026-03-20 09:00:00"},
        std::tuple{"E2", "2026-03-03 10:00:00", "ROOM-TOO-LONG", "2026-03-20 09:00:00"},
        // No start: the column requires one.
        std::tuple{"E3", "2026-03-04 10:00:00", "R3", ""},
        std::tuple{"E4", "2026-03-05 10:00:00", "THEIRS", "2026-03-20 09:00:00"},
        std::tuple{"E5", "2026-03-06 10:00:00", "R5", "2026-03-20 09:00:00"}})
    rows.push_back(
        {{"at", at},
         {"record",
          {{"sceventid", id}, {"branchid", "02"}, {"roomid", room}, {"fromdatetime", from}}}});
  Office->records("GetScEvents", rows);
  // The station holds the branch's central store database.
  OnDefaultPort = true;
  CentralPWPath = GetWorkstationName() + ":" + (DbFolder / "pw.fdb").string();
  Run();

  EXPECT_EQ(
      PwRows("SELECT SCEVENTID || ':' || ROOMID || ':' || TRIM(OPTYPE) FROM PWSC_EVENT ORDER BY "
             "SCEVENTID"),
      (std::vector<std::string>{"E1:R1:", "E2:ROOM-TOO:", "E4:MINE:U", "E5:R5:"}));
  ASSERT_EQ(ErrorLines(Job()).size(), 2u) << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(), "Error receiving Event E3. Detail: ")) << AllLines(Job());
  EXPECT_EQ(StatusOf(Job(), "Processing PWDownloadRequests..."),
            "3 records received, 1 in error, 1 ignored");
  const auto calls = Requests("GetScEvents");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["fromDTgmt"], "2026-03-01 00:00:00");
  EXPECT_EQ(calls[1]["fromDTgmt"], "2026-03-03 10:00:00");
  EXPECT_EQ(calls[2]["fromDTgmt"], "2026-03-05 10:00:00");
  EXPECT_EQ(PwValue("SELECT COALESCE(REQUESTED, '-') || ' ' || CAST(LASTDOWNLOADDT AS "
                    "VARCHAR(24)) FROM PWDOWNLOADREQUEST WHERE ENTITYTYPE = 'BRANCH_EVENTS'"),
            "- 2026-03-06 10:00:00.0000");

  // The next upload sends the local change.
  Run();
  const auto sent = Requests("ManageScEvent");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["scevent"]["roomid"], "MINE");
  EXPECT_EQ(PwValue("SELECT ROOMID || ':' || TRIM(OPTYPE) FROM PWSC_EVENT WHERE SCEVENTID = 'E4'"),
            "MINE:");
}

/// An agenda download request and what a run leaves of it.
struct TAgendaRequestCase {
  const char* name;
  /// The central store database's path as the window knows it; "central" for this station's.
  const char* centralPath;
  /// The head office's answer to the call, none: as scripted by default.
  json answer;
  /// REQUESTED and the pivot after the run; whether the call was made.
  const char* requestAfter;
  bool called;
};
void PrintTo(const TAgendaRequestCase& c, std::ostream* os) { *os << c.name; }

class AgendaRequest : public RequestGroups,
                      public ::testing::WithParamInterface<TAgendaRequestCase> {};

// A request loses its flag only once it was served: not while the station does not know whether
// it is the central one, nor when its call failed.
TEST_P(AgendaRequest, LosesItsFlagOnlyOnceServed) {
  const TAgendaRequestCase& c = GetParam();
  InsertOwnPivot(At(NowUTC()));
  Pw->Exec(
      {"INSERT INTO PWDOWNLOADREQUEST (ENTITYTYPE, ENTITYID, REQUESTED, LASTDOWNLOADDT) "
       "VALUES ('BRANCH_TIMESLOTS', '02', 'Y', '2020-01-01 00:00:00')"});
  if (!c.answer.is_null()) Office->script("GetScTimeSlots", json::array({c.answer}));
  OnDefaultPort = true;
  CentralPWPath = std::string(c.centralPath) == "central"
                      ? GetWorkstationName() + ":" + (DbFolder / "pw.fdb").string()
                      : c.centralPath;
  Run();

  const std::string yearBack = FormatDateTime("yyyy-mm-dd", Date() - 365.0) + " 00:00:00.0000";
  EXPECT_EQ(PwValue("SELECT COALESCE(REQUESTED, '-') || ' ' || CAST(LASTDOWNLOADDT AS "
                    "VARCHAR(24)) FROM PWDOWNLOADREQUEST WHERE ENTITYTYPE = 'BRANCH_TIMESLOTS'"),
            std::string(c.requestAfter) == "Y old" ? "Y 2020-01-01 00:00:00.0000"
            : std::string(c.requestAfter) == "Y"   ? "Y " + yearBack
                                                   : "- " + yearBack)
      << AllLines(Job());
  EXPECT_EQ(Requests("GetScTimeSlots").size(), c.called ? 1u : 0u);
  EXPECT_EQ(LoggedPart(Job(), "Error fulfilling download request "), !c.answer.is_null());

  if (c.answer.is_null()) return;
  // The next run serves it.
  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(PwValue("SELECT COALESCE(REQUESTED, '-') FROM PWDOWNLOADREQUEST WHERE ENTITYTYPE = "
                    "'BRANCH_TIMESLOTS'"),
            "-");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AgendaRequest,
    ::testing::Values(
        TAgendaRequestCase{"centralPathUnknown", "", nullptr, "Y old", false},
        TAgendaRequestCase{"anotherStation", "OTHER-HOST:/db/pw.fdb", nullptr, "-", false},
        TAgendaRequestCase{"served", "central", nullptr, "-", true},
        TAgendaRequestCase{"callFailed", "central", {{"fault", "Agenda is down"}}, "Y", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct TPivotCase {
  const char* name;
  /// The own row's pivot as SQL, relative to now in days when `ago` is set.
  const char* sql;
  double ago;
  /// Days before today's midnight the fetch starts from; negative: no fetch.
  double fetchFromDaysAgo;
};
void PrintTo(const TPivotCase& c, std::ostream* os) { *os << c.name; }

class OwnPivot : public RequestGroups, public ::testing::WithParamInterface<TPivotCase> {};

TEST_P(OwnPivot, StartsTheFetchNoEarlierThanAYearBack) {
  const TPivotCase& c = GetParam();
  InsertOwnPivot(c.sql ? std::string(c.sql) : At(NowUTC() - c.ago));
  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  const auto fetches = Requests("GetAgentRequest");
  if (c.fetchFromDaysAgo < 0) {
    EXPECT_TRUE(fetches.empty());
    return;
  }
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["REQUESTDATETIME"], c.sql ? FormatIsoDateTime(Date() - c.fetchFromDaysAgo)
                                                 : FormatIsoDateTime(NowUTC() - c.ago));
}

INSTANTIATE_TEST_SUITE_P(
    Pivots, OwnPivot,
    ::testing::Values(TPivotCase{"twoYearsOld", "'2024-01-01 00:00:00'", 0, 365},
                      TPivotCase{"empty", "NULL", 0, 365},
                      TPivotCase{"sixteenMinutes", nullptr, 16.0 / 1440, 0},
                      TPivotCase{"fourteenMinutes", nullptr, 14.0 / 1440, -1}));

/// One agent request of the table test and what it must come to.
struct TAgentCase {
  const char* id;
  const char* type;
  const char* branch;
  const char* cash;
  /// Key and statement as SQL literal text (quotes doubled).
  const char* key;
  const char* params;
  /// EXECUTIONSTATUS after the run, or its beginning for a failure.
  const char* status;
  /// Carried out and reported ("Y" / "N"); nullptr: left untouched.
  const char* reported;
};

// A row that another transaction holds is not left behind: the request stops before its pivot
// moves, and once the row is free it comes down, with the rows after it, at the next run.
TEST_F(RequestGroups, ARowHeldByAnotherWriterComesDownAtTheNextRun) {
  InsertOwnPivot(At(NowUTC()));
  Pw->Exec(
      {"INSERT INTO PWDOWNLOADREQUEST (ENTITYTYPE, ENTITYID, REQUESTED, LASTDOWNLOADDT) "
       "VALUES ('BRANCH_EVENTS', '02', 'Y', '2026-03-01 00:00:00')",
       "INSERT INTO PWSC_EVENT (SCEVENTID, BRANCHID, ROOMID, FORMDATETIME, OPTYPE) VALUES "
       "('E1', '02', 'OLD', '2026-03-20 09:00:00', '')"});
  json rows = json::array();
  for (const auto& [id, at, room] : {std::tuple{"E1", "2026-03-02 10:00:00", "R1"},
                                     std::tuple{"E2", "2026-03-03 10:00:00", "R2"}})
    rows.push_back({{"at", at},
                    {"record",
                     {{"sceventid", id},
                      {"branchid", "02"},
                      {"roomid", room},
                      {"fromdatetime", "2026-03-20 09:00:00"}}}});
  Office->records("GetScEvents", rows);
  OnDefaultPort = true;
  CentralPWPath = GetWorkstationName() + ":" + (DbFolder / "pw.fdb").string();
  const auto events = [&] {
    return PwRows("SELECT SCEVENTID || ':' || ROOMID FROM PWSC_EVENT ORDER BY SCEVENTID");
  };
  const auto request = [&] {
    return PwValue(
        "SELECT COALESCE(REQUESTED, '-') || ' ' || CAST(LASTDOWNLOADDT AS VARCHAR(24)) FROM "
        "PWDOWNLOADREQUEST WHERE ENTITYTYPE = 'BRANCH_EVENTS'");
  };
  {
    // The POS's uncommitted update of E1.
    auto other = Pw->Connect();
    TIBTransaction& holder = CreateIBTransaction(*other, true, false);
    holder.StartTransaction();
    TIBSQL hold(*other, &holder);
    hold.SetSQL("UPDATE PWSC_EVENT SET ROOMID = ROOMID WHERE SCEVENTID = 'E1'");
    hold.ExecQuery();
    Run();
    holder.Rollback();
  }
  EXPECT_TRUE(LoggedPart(Job(), "Error fulfilling download request BRANCH_EVENTS_02_"))
      << AllLines(Job());
  EXPECT_EQ(events(), std::vector<std::string>{"E1:OLD"});
  EXPECT_EQ(request(), "Y 2026-03-01 00:00:00.0000");

  Run();
  EXPECT_EQ(events(), (std::vector<std::string>{"E1:R1", "E2:R2"}));
  EXPECT_EQ(request(), "- 2026-03-03 10:00:00.0000");
}

const TAgentCase kAgentCases[] = {
    {"A1", "PW_STATEMENT", "", "", "",
     "UPDATE PWEVENTCOLLECTOR SET COMMENT = COMMENT || ''x'' WHERE EVENTID <> ''E3''",
     "SUCCESS - 2 rows affected.", "Y"},
    {"A2", "PR_STATEMENT", "02", "", "",
     "UPDATE PRPARAM SET VALUETYPE = ''N'' WHERE PARAMID = ''P1''", "SUCCESS - 1 rows affected.",
     "Y"},
    {"A3", "RESEND_CASHZ", "", "0203", "", "",
     "SUCCESS - 0 rows affected (records flagged with optype = 'U').", "Y"},
    {"A4", "RESEND_CASHZ", "", "0203", "Z1", "",
     "SUCCESS - 2 rows affected (records flagged with optype = 'U').", "Y"},
    {"A5", "RESEND_CUSTOMER", "02", "", "C''1", "",
     "SUCCESS - 4 rows affected (records flagged with optype = 'U').", "Y"},
    {"A6", "REBOOT_TILL", "", "", "", "",
     "FAIL - Request type REBOOT_TILL is not supported by this station.", "N"},
    {"A7", "PW_STATEMENT", "", "", "", "UPDATE NOSUCHTABLE SET X = 1", "FAIL - ", "N"},
    {"A8", "PW_STATEMENT", "09", "", "", "DELETE FROM PWEVENTCOLLECTOR", "as it was", nullptr},
    {"A9", "PW_STATEMENT", "02", "0204", "", "DELETE FROM PWEVENTCOLLECTOR", "as it was", nullptr},
};

TEST_F(RequestGroups, CarriesOutTheStationsRequestsOnceAndReportsEach) {
  InsertOwnPivot(At(NowUTC()));
  std::vector<std::string> inserts;
  for (const TAgentCase& c : kAgentCases)
    inserts.push_back(
        "INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, OPTBRANCHID, OPTCASHID, "
        "REQUESTTYPE, OPTKEYVALUE1, REQUESTPARAMS, EXECUTIONSTATUS) VALUES ('" +
        std::string(c.id) + "', '2026-01-05 08:00:00', '" + c.branch + "', '" + c.cash + "', '" +
        c.type + "', '" + c.key + "', '" + c.params + "', 'as it was')");
  inserts.insert(
      inserts.end(),
      {// Not due yet, and done already: both left as they are.
       "INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, REQUESTPARAMS) "
       "VALUES ('A10', " +
           At(NowUTC() + 0.01) + ", 'PW_STATEMENT', 'DELETE FROM PWEVENTCOLLECTOR')",
       "INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, REQUESTPARAMS, "
       "EXECUTEDDATETIME, EXECUTIONSTATUS) VALUES ('A11', '2026-01-05', 'PW_STATEMENT', "
       "'DELETE FROM PWEVENTCOLLECTOR', '2026-01-06', 'done')",
       // A trigger's exception with a long message: the status is cut to fit its column.
       "INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, REQUESTPARAMS) "
       "VALUES ('A12', '2026-01-05', 'PW_STATEMENT', 'EXECUTE BLOCK AS BEGIN EXCEPTION E_LONG "
       "LPAD(''refused'', 300, ''.''); END')",
       "INSERT INTO PWEVENTCOLLECTOR (EVENTID, COMMENT, OPTYPE) VALUES ('E1', 'a', '')",
       "INSERT INTO PWEVENTCOLLECTOR (EVENTID, COMMENT, OPTYPE) VALUES ('E2', 'b', '')",
       "INSERT INTO PWEVENTCOLLECTOR (EVENTID, COMMENT, OPTYPE) VALUES ('E3', 'c', '')",
       "INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('Z1', '0203', "
       "'2026-03-01', '')",
       "INSERT INTO PWCASHZDETAIL (CASHZID, PAYMENTTYPEID, CURRENCYID, SYSTOTAL, MANUALTOTAL) "
       "VALUES ('Z1', 'CA', 'CAD', 10, 10)",
       "INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('Z2', '0203', "
       "'2026-03-01', '')",
       // The key holds a quote: only that customer's rows are flagged.
       "INSERT INTO PWADDR (ADDRID, TAXZONEID, OPTYPE) VALUES ('A1', 'QC', '')",
       "INSERT INTO PWADDR (ADDRID, TAXZONEID, OPTYPE) VALUES ('A2', 'QC', '')",
       "INSERT INTO PWADDR (ADDRID, TAXZONEID, OPTYPE) VALUES ('A9', 'QC', '')",
       "INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, OPTYPE) VALUES "
       "('C''1', 'A1', 'F', 'R', '')",
       "INSERT INTO PWCUSTSHIPTO (CUSTID, ADDRID, OPTYPE) VALUES ('C''1', 'A2', '')",
       "INSERT INTO PWPHONENUMBER (PHONEID, CUSTID, TELTYPE) VALUES ('P1', 'C''1', 'H')",
       "INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, OPTYPE) VALUES "
       "('C1', 'A9', 'F', 'R', '')",
       "INSERT INTO PWPHONENUMBER (PHONEID, CUSTID, TELTYPE) VALUES ('P9', 'C1', 'H')"});
  Pw->Exec({"CREATE EXCEPTION E_LONG 'refused'"});
  Pw->Exec(inserts);
  Pr->Exec({"INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES ('P1', 'S')"});
  Run();

  for (const TAgentCase& c : kAgentCases) {
    SCOPED_TRACE(c.id);
    const std::string status = Status(c.id);
    EXPECT_EQ(status.substr(0, std::string(c.status).size()), c.status);
    EXPECT_EQ(Executed(c.id), c.reported != nullptr);
    const auto posts = Posts(c.id);
    if (c.reported == nullptr) {
      EXPECT_TRUE(posts.empty());
      continue;
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["IsSuccess"], c.reported);
    EXPECT_EQ(posts[0]["Exec_msg"], status);
  }
  for (const char* id : {"A10", "A11"}) EXPECT_TRUE(Posts(id).empty()) << id;
  EXPECT_FALSE(Executed("A10"));
  EXPECT_TRUE(Executed("A12"));
  EXPECT_EQ(Status("A12").rfind("FAIL - ", 0), 0u);
  EXPECT_EQ(Status("A12").size(), 255u);
  ASSERT_EQ(Posts("A12").size(), 1u);
  EXPECT_EQ(Posts("A12")[0]["IsSuccess"], "N");
  EXPECT_EQ(Status("A11"), "done");

  EXPECT_EQ(PwRows("SELECT COMMENT FROM PWEVENTCOLLECTOR ORDER BY EVENTID"),
            (std::vector<std::string>{"ax", "bx", "c"}));
  EXPECT_EQ(Pr->Rows("SELECT VALUETYPE FROM PRPARAM WHERE PARAMID = 'P1'"),
            std::vector<std::string>{"N"});
  EXPECT_EQ(PwRows("SELECT CASHZID FROM PWCASHZ WHERE OPTYPE = 'U'"),
            std::vector<std::string>{"Z1"});
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCASHZDETAIL WHERE OPTYPE = 'U'"), "1");
  EXPECT_EQ(PwRows("SELECT CUSTID FROM PWCUSTOMER WHERE OPTYPE = 'U'"),
            std::vector<std::string>{"C'1"});
  EXPECT_EQ(PwRows("SELECT ADDRID FROM PWADDR WHERE OPTYPE = 'U' ORDER BY ADDRID"),
            (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(PwRows("SELECT PHONEID FROM PWPHONENUMBER WHERE OPTYPE = 'U'"),
            std::vector<std::string>{"P1"});
  EXPECT_EQ(ErrorLines(Job()).size(), 2u) << AllLines(Job());
}

// A report that fails (an error page of the office's proxy at once, or a slow one once the run's
// failed calls are past their budget after a Z report's slow Fault) ends the group and waits, and
// the requests left stay due. The next runs send it again first and carry out nothing more while
// it fails, across a restart too; once it goes, the others are carried out and reported, each
// once. A run whose call to the API got no answer (its own agent requests not reached) carries
// out nothing, so loses no report.
struct TRequestWaitsCase {
  const char* name;
  /// Parameter lines of the station.
  const char* params;
  /// The answers of the Z report and of the reports, and the time each held one took.
  json cashZ, reports;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> late;
  /// The runs before the API answers again, and the requests carried out in them.
  std::size_t runs;
  std::vector<std::string> executed;
  /// The line of each of those runs that says why the others wait.
  const char* line;
};
void PrintTo(const TRequestWaitsCase& c, std::ostream* os) { *os << c.name; }

class RequestGroupWaits : public RequestGroups,
                          public ::testing::WithParamInterface<TRequestWaitsCase> {};

const json kProxyPage = {{"status", 504}, {"raw", "<html><h1>504 Gateway Time-out</h1></html>"}};

TEST_P(RequestGroupWaits, KeepAFailedReportUntilItGoesAndCarryOutEachRequestOnce) {
  const TRequestWaitsCase& c = GetParam();
  InsertOwnPivot(At(NowUTC() - 1.0 / 24));
  const std::vector<std::string> ids{"B1", "B2", "B3"};
  // Each request adds its id to the event's comment: one carried out twice shows twice.
  Pw->Exec({"INSERT INTO PWEVENTCOLLECTOR (EVENTID, COMMENT, OPTYPE) VALUES ('E1', '', '')"});
  for (const std::string& id : ids)
    Pw->Exec(
        {"INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, "
         "REQUESTPARAMS) VALUES ('" +
         id +
         "', '2026-01-05', 'PW_STATEMENT', 'UPDATE PWEVENTCOLLECTOR SET COMMENT = COMMENT || ''" +
         id + "''')"});
  Pw->Exec(
      {"INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('Z1', '0203', "
       "'2026-03-01', 'U')"});
  const auto carriedOut = [this] { return PwValue("SELECT COMMENT FROM PWEVENTCOLLECTOR"); };
  Office->script("ManageCashZ", c.cashZ);
  Office->script("PostAgentRequestStatus", c.reports);
  WhileLate(c.late, [&] { Run(c.params); });
  for (std::size_t run = 1; run <= c.runs; ++run) {
    if (run > 1) {
      // A restarted agent remembers nothing of its runs but what it wrote.
      Memory = std::make_shared<TUploadMemory>();
      Run();
    }
    EXPECT_TRUE(Logged(Job(), c.line)) << AllLines(Job());
    std::vector<std::string> executed;
    for (const std::string& id : ids)
      if (Executed(id)) executed.push_back(id);
    EXPECT_EQ(executed, c.executed);
    EXPECT_EQ(carriedOut(), fmt::format("{}", fmt::join(c.executed, "")));
    EXPECT_EQ(Requests("PostAgentRequestStatus").size(), c.executed.size() * run);
    EXPECT_EQ(NextRunInSec(), 30);
  }

  gHOApiUrl = Office->hoApiUrl();
  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(carriedOut(), "B1B2B3");
  EXPECT_EQ(Requests("GetAgentRequest").size(), 1u);
  const std::size_t resent = c.executed.size() * c.runs;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(Executed(id));
    const auto posts = Posts(id);
    ASSERT_EQ(posts.size(), id == "B1" ? resent + 1 : 1u);
    // A report sent again is the one that failed: the request's status and time.
    for (const json& post : posts) {
      EXPECT_EQ(post["Exec_msg"], "SUCCESS - 1 rows affected.");
      EXPECT_EQ(post["Exec_dt"], posts.front()["Exec_dt"]);
      EXPECT_EQ(post["IsSuccess"], "Y");
    }
  }
  EXPECT_EQ(LoggedPart(Job(), "Agent request #B1 was carried out in an earlier run"), resent > 0);
  // Gone, no report goes again.
  Run();
  EXPECT_EQ(Requests("PostAgentRequestStatus").size(), resent + ids.size());
}

INSTANTIATE_TEST_SUITE_P(
    Reports, RequestGroupWaits,
    ::testing::Values(
        TRequestWaitsCase{"failingAtOnce",
                          "",
                          json::array(),
                          json::array({kProxyPage, kProxyPage, kProxyPage}),
                          {},
                          3,
                          {"B1"},
                          "The report goes again at the next run; the other agent requests wait "
                          "until it has gone."},
        TRequestWaitsCase{
            "pastTheBudget",
            "",
            json::array({{{"fault", "busy"}, {"hold", "z"}}}),
            json::array({{{"status", 504}, {"raw", "<html>504</html>"}, {"hold", "r"}}}),
            {{"z", std::chrono::seconds(115)}, {"r", std::chrono::seconds(10)}},
            1,
            {"B1"},
            "The run's failed calls took more than 120 seconds: the group's other agent requests "
            "wait for the next run."},
        TRequestWaitsCase{"apiNotReached",
                          "WS_HO=http://127.0.0.1:1/soap/IPOSApi\n",
                          json::array(),
                          json::array(),
                          {},
                          2,
                          {},
                          "The head-office API was not reached in this run: the agent requests "
                          "wait for the next run."}),
    [](const auto& info) { return std::string(info.param.name); });

/// The wall clock's seconds since 1970, as the report file keeps a time.
long long FileSeconds() {
  return std::chrono::floor<std::chrono::seconds>(ClockNow()).time_since_epoch().count();
}

// The head office fails a report at every run, having been reached (a Fault, a refused result
// code, an error page, no answer in time): the report waits and the other requests with it, its
// failures counted in the file with the first one's time, the failing time between them and the
// last one's time, across restarts. Once it failed three times over a day of failing time, for a
// failure the head office decided, or a week, for one without its answer, it is given up, logged
// with the head office's words, and the requests left are carried out and reported, each once: in
// that run when the call came back at once, at the next after a time-out, which ends the group.
struct TFailedReportCase {
  const char* name;
  json failure;
  /// The call gets no answer before its deadline.
  bool late;
  /// The head office decided: a day of failing time gives the report up, else a week.
  bool decided;
  /// What the error line quotes of the failure; {url} is the head-office API's address.
  const char* text;
};
void PrintTo(const TFailedReportCase& c, std::ostream* os) { *os << c.name; }

class AFailedReport : public RequestGroups,
                      public ::testing::WithParamInterface<TFailedReportCase> {};

TEST_P(AFailedReport, IsGivenUpOnceItFailedThreeTimesOverADayOrAWeek) {
  const TFailedReportCase& c = GetParam();
  InsertOwnPivot(At(NowUTC()));
  Pw->Exec({"INSERT INTO PWEVENTCOLLECTOR (EVENTID, COMMENT, OPTYPE) VALUES ('E1', '', '')"});
  for (const char* id : {"B1", "B2", "B3"})
    Pw->Exec({fmt::format(
        "INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, "
        "REQUESTPARAMS) VALUES ('{0}', '2026-01-05', 'PW_STATEMENT', 'UPDATE PWEVENTCOLLECTOR SET "
        "COMMENT = COMMENT || ''{0}''')",
        id)});
  const fs::path file = Station / "agent-request-report.pending";
  const auto carriedOut = [this] { return PwValue("SELECT COMMENT FROM PWEVENTCOLLECTOR"); };
  int runs = 0;
  const auto failingRun = [&] {
    // A restarted agent remembers nothing of its runs but what it wrote.
    Memory = std::make_shared<TUploadMemory>();
    json failure = c.failure;
    // A hold lets its calls go for good once released: each run holds its own.
    const std::string hold = "late" + std::to_string(++runs);
    if (c.late) failure["hold"] = hold;
    Office->script("PostAgentRequestStatus", json::array({failure}));
    if (c.late)
      RunPastDeadline(hold);
    else
      Run();
  };
  const long long first = FileSeconds();
  const std::string firstText = FormatIsoDateTime(NowUTC());
  // Runs an hour apart: each gap counts whole.
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    failingRun();
    EXPECT_EQ(ReadFile(file), fmt::format("B1\n{}\n{}\n{}\n{}\n{}\n", run, first, 3600 * (run - 1),
                                          FileSeconds(), c.decided ? 3600 * (run - 1) : 0))
        << AllLines(Job());
    EXPECT_EQ(carriedOut(), "B1");
    EXPECT_EQ(Posts("B1").size(), static_cast<std::size_t>(run));
    Clock.advance(std::chrono::hours(1));
  }
  // The file's failing time an hour short of `failing` (its decided part too, when the head
  // office decides): the failure an hour after the last one reaches it.
  const auto failReaching = [&](long long failing) {
    WriteFile(file, fmt::format("B1\n{}\n{}\n{}\n{}\n{}\n", runs, first, failing - 3600,
                                FileSeconds() - 3600, c.decided ? failing - 3600 : 0));
    failingRun();
  };
  if (!c.decided) {
    failReaching(24 * 3600);
    EXPECT_EQ(ReadFile(file), fmt::format("B1\n4\n{}\n86400\n{}\n0\n", first, FileSeconds()))
        << AllLines(Job());
    EXPECT_EQ(carriedOut(), "B1");
    Clock.advance(std::chrono::hours(1));
  }
  failReaching(c.decided ? 24 * 3600 : 7 * 24 * 3600);
  EXPECT_TRUE(
      Logged(Job(), fmt::format("The report of agent request #B1 failed {} times since {} "
                                "UTC: it is not sent again. Last failure: ",
                                runs, firstText) +
                        fmt::format(fmt::runtime(c.text), fmt::arg("url", Office->hoApiUrl()))))
      << AllLines(Job());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Posts("B1").size(), static_cast<std::size_t>(runs));
  if (c.late) {
    EXPECT_EQ(carriedOut(), "B1");
    Run();
  }
  EXPECT_EQ(carriedOut(), "B1B2B3") << AllLines(Job());
  for (const char* id : {"B2", "B3"}) {
    EXPECT_TRUE(Executed(id)) << id;
    EXPECT_EQ(Posts(id).size(), 1u) << id;
  }
  EXPECT_EQ(Posts("B1").size(), static_cast<std::size_t>(runs));
}

INSTANTIATE_TEST_SUITE_P(
    Reports, AFailedReport,
    ::testing::Values(
        TFailedReportCase{"aFault", {{"fault", "Unknown request"}}, false, true, "Unknown request"},
        TFailedReportCase{"aRefusedCode",
                          {{"code", 409}, {"message", "Request B1 is closed"}},
                          false,
                          true,
                          "Request B1 is closed"},
        TFailedReportCase{"anErrorPage", kProxyPage, false, false,
                          "The service answered with HTTP status 504."},
        TFailedReportCase{"aTimeOut", json::object(), true, false,
                          "Call to {url} failed: no whole answer within 5 s."}),
    [](const auto& info) { return std::string(info.param.name); });

// The report file as earlier runs or agents left it, when its report fails again with a Fault:
// the gap since its last failure adds to its failing time and its decided part, up to an hour,
// and nothing when the last failure is ahead of the clock (the clock set back), the next gap
// counting from now; files of earlier agents have no failing time nor last failure. A day of
// decided failing time gives the report up, however old its first failure; days without an
// answer before the Fault do not.
struct TWaitingFileCase {
  const char* name;
  /// The file's text; {now}, {ahead}, {hourAgo}, {hourAndAHalfAgo}, {dayAgo} and {yearAgo} are
  /// times in seconds since 1970.
  const char* before;
  /// After the failed report; empty when it was given up.
  const char* after;
};
void PrintTo(const TWaitingFileCase& c, std::ostream* os) { *os << c.name; }

class AWaitingReportFile : public RequestGroups,
                           public ::testing::WithParamInterface<TWaitingFileCase> {};

TEST_P(AWaitingReportFile, CountsTheGapSinceItsLastFailureUpToAnHour) {
  const TWaitingFileCase& c = GetParam();
  InsertOwnPivot(At(NowUTC()));
  Pw->Exec(
      {"INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, REQUESTPARAMS, "
       "EXECUTEDDATETIME, EXECUTIONSTATUS) VALUES ('B1', '2026-01-05', 'PW_STATEMENT', 'DELETE "
       "FROM PWEVENTCOLLECTOR', '2026-01-05', 'SUCCESS - 0 rows affected.')",
       "INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, REQUESTPARAMS) "
       "VALUES ('B2', '2026-01-05', 'PW_STATEMENT', 'DELETE FROM PWEVENTCOLLECTOR')"});
  const long long now = FileSeconds();
  const auto times = [&](const char* text) {
    return fmt::format(fmt::runtime(text), fmt::arg("now", now), fmt::arg("ahead", now + 3600),
                       fmt::arg("hourAgo", now - 3600), fmt::arg("hourAndAHalfAgo", now - 5400),
                       fmt::arg("dayAgo", now - 24 * 3600),
                       fmt::arg("yearAgo", now - 365 * 24 * 3600));
  };
  const fs::path file = Station / "agent-request-report.pending";
  WriteFile(file, times(c.before));
  Office->script("PostAgentRequestStatus", json::array({{{"fault", "Unknown request"}}}));
  Run();
  EXPECT_EQ(Posts("B1").size(), 1u);
  if (*c.after) {
    EXPECT_EQ(ReadFile(file), times(c.after)) << AllLines(Job());
    EXPECT_FALSE(Executed("B2"));
  } else {
    EXPECT_FALSE(fs::exists(file)) << AllLines(Job());
    EXPECT_TRUE(Executed("B2"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, AWaitingReportFile,
    ::testing::Values(
        TWaitingFileCase{"anIdAlone", "B1\n", "B1\n1\n{now}\n0\n{now}\n0\n"},
        TWaitingFileCase{"aCountWithoutTime", "B1\n5\n", "B1\n6\n{now}\n0\n{now}\n0\n"},
        TWaitingFileCase{"noneYet", "B1\n0\n0\n0\n0\n0\n", "B1\n1\n{now}\n0\n{now}\n0\n"},
        TWaitingFileCase{"anEarlierAgentsFile", "B1\n2\n{dayAgo}\n",
                         "B1\n3\n{dayAgo}\n0\n{now}\n0\n"},
        TWaitingFileCase{"aLastFailureAhead", "B1\n2\n{ahead}\n100\n{ahead}\n100\n",
                         "B1\n3\n{ahead}\n100\n{now}\n100\n"},
        TWaitingFileCase{"anHourAndAHalf", "B1\n2\n{dayAgo}\n100\n{hourAndAHalfAgo}\n100\n",
                         "B1\n3\n{dayAgo}\n3700\n{now}\n3700\n"},
        TWaitingFileCase{"aYearForward", "B1\n5\n{yearAgo}\n79200\n{yearAgo}\n79200\n",
                         "B1\n6\n{yearAgo}\n82800\n{now}\n82800\n"},
        TWaitingFileCase{"aDayWithAFault", "B1\n2\n{dayAgo}\n82800\n{hourAgo}\n82800\n", ""},
        // Sixty hours without an answer, then the first Fault: its hour is the decided part.
        TWaitingFileCase{"aFaultAfterAWeekendWithoutAnswer",
                         "B1\n60\n{dayAgo}\n216000\n{hourAgo}\n0\n",
                         "B1\n61\n{dayAgo}\n219600\n{now}\n3600\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A report file the agent cannot read as its own (too long, a folder, a count that is no number)
// or that the system can never read (a link loop) is logged with what it held and set aside
// beside it, in place of an older one; the requests go on.
enum class TAtPath { Text, Folder, LinkLoop };
struct TBadFileCase {
  const char* name;
  /// What is at the path, its text, and what the error line says of it.
  TAtPath at;
  std::string content;
  std::string line;
};
void PrintTo(const TBadFileCase& c, std::ostream* os) { *os << c.name; }

class ABadReportFile : public RequestGroups, public ::testing::WithParamInterface<TBadFileCase> {};

TEST_P(ABadReportFile, IsSetAsideAndTheRequestsGoOn) {
  const TBadFileCase& c = GetParam();
  InsertOwnPivot(At(NowUTC()));
  Pw->Exec(
      {"INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, REQUESTPARAMS) "
       "VALUES ('B1', '2026-01-05', 'PW_STATEMENT', 'DELETE FROM PWEVENTCOLLECTOR')"});
  const fs::path file = Station / "agent-request-report.pending";
  const fs::path bad = Station / "agent-request-report.pending.bad";
  WriteFile(bad, "older");
  if (c.at == TAtPath::Text)
    WriteFile(file, c.content);
  else if (c.at == TAtPath::Folder)
    fs::create_directories(file / "inside");
  else
    fs::create_symlink(file.filename(), file);
  Run();
  EXPECT_TRUE(LoggedPart(Job(), c.line)) << AllLines(Job());
  EXPECT_TRUE(LoggedPart(
      Job(), "It is set aside as \"" + bad.string() + "\": no agent request's report waits."));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  if (c.at == TAtPath::Text)
    EXPECT_EQ(ReadFile(bad), c.content);
  else if (c.at == TAtPath::Folder)
    EXPECT_TRUE(fs::is_directory(bad / "inside"));
  else
    EXPECT_TRUE(fs::is_symlink(bad));
  EXPECT_TRUE(Executed("B1"));
  EXPECT_EQ(Posts("B1").size(), 1u);
  EXPECT_EQ(ErrorLines(Job()).size(), 1u) << AllLines(Job());
  // Set aside, it is read no more.
  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ABadReportFile,
    ::testing::Values(
        TBadFileCase{
            "tooLong", TAtPath::Text, std::string(200, 'x'),
            "larger than the 90 bytes it may hold. It held: \"" + std::string(128, 'x') + "...\""},
        TBadFileCase{"aFolder", TAtPath::Folder, "", "not a regular file. It held: \"\""},
        TBadFileCase{"aLinkLoop", TAtPath::LinkLoop, "",
                     "Too many levels of symbolic links. It held: \"\""},
        TBadFileCase{"noCount", TAtPath::Text, "B1\nx\n",
                     "not an agent request's id, a count and a time. It held: \"B1\nx\n\""},
        TBadFileCase{"noTime", TAtPath::Text, "B1\n1\n-5\n",
                     "not an agent request's id, a count and a time. It held: \"B1\n1\n-5\n\""},
        TBadFileCase{"aFailingTimeTooLong", TAtPath::Text, "B1\n1\n5\n10000000\n5\n",
                     "not an agent request's id, a count and a time. It held: "
                     "\"B1\n1\n5\n10000000\n5\n\""},
        TBadFileCase{"moreLines", TAtPath::Text, "B1\n1\n5\n0\n5\n0\n6\n",
                     "not an agent request's id, a count and a time. It held: "
                     "\"B1\n1\n5\n0\n5\n0\n6\n\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A report file whose content is not the agent's and that cannot be set aside (it cannot be
// renamed) is logged at each run, which ends as usual; the requests wait until it is set aside.
TEST_F(RequestGroups, AReportFileThatCannotBeSetAsideHoldsTheRequests) {
  InsertOwnPivot(At(NowUTC()));
  Pw->Exec(
      {"INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, REQUESTPARAMS) "
       "VALUES ('B1', '2026-01-05', 'PW_STATEMENT', 'DELETE FROM PWEVENTCOLLECTOR')"});
  const fs::path file = Station / "agent-request-report.pending";
  const fs::path bad = Station / "agent-request-report.pending.bad";
  WriteFile(file, "B1\nx\n");
  std::optional<TImmutableFile> immutable(std::in_place, file);
  if (!immutable->set()) GTEST_SKIP() << "files cannot be made immutable here";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Run();
    EXPECT_EQ(ErrorLines(Job()),
              std::vector<std::string>{"Cannot read file \"" + file.string() +
                                       "\": not an agent request's id, a count and a time. It "
                                       "held: \"B1\nx\n\". It cannot be set aside as \"" +
                                       bad.string() +
                                       "\" (Operation not permitted): the agent requests wait "
                                       "until it can."})
        << AllLines(Job());
    EXPECT_EQ(ReadFile(file), "B1\nx\n");
    EXPECT_FALSE(Executed("B1"));
    EXPECT_EQ(NextRunInSec(), 30);
  }

  immutable.reset();
  Run();
  EXPECT_EQ(ReadFile(bad), "B1\nx\n");
  EXPECT_TRUE(Executed("B1")) << AllLines(Job());
}

// An error page for another API group's row (a layaway the head office's handler fails on) says
// nothing of the agent requests: they are carried out and reported.
TEST_F(RequestGroups, AnErrorPageForAnotherGroupsRowDoesNotStopTheAgentRequests) {
  InsertOwnPivot(At(NowUTC() - 1.0 / 24));
  Pw->Exec(
      {"INSERT INTO PWLAYAWAYINFO (ORDERID, LAYAWAYID, CUSTID, BRANCHID, LAYAWAYTYPEID, "
       "LTOTAL, REQDOWNPAYMENT, PAID, PREVPAYMENTAMT, MISSINGPAYMENT, REMAININGAMT, "
       "NEXTPAYMENTMINAMOUNT, LLINESCOUNT, LUNITCOUNT, LSUBTOTAL, LTAXTOTAL, OPTYPE) VALUES "
       "('OL1', 'L1', 'C1', '02', 'T', 10, 0, 0, 0, 0, 10, 0, 1, 1, 10, 0, 'U')",
       "INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, "
       "REQUESTPARAMS) VALUES ('B1', '2026-01-05', 'PW_STATEMENT', 'DELETE FROM "
       "PWEVENTCOLLECTOR')"});
  Office->script("ManageRecords", json::array({kProxyPage}));
  Run();
  EXPECT_EQ(Office->callsOf("ManageRecords").size(), 1u) << AllLines(Job());
  EXPECT_EQ(PwValue("SELECT TRIM(OPTYPE) FROM PWLAYAWAYINFO"), "U");
  EXPECT_EQ(Requests("GetAgentRequest").size(), 1u);
  EXPECT_TRUE(Executed("B1")) << AllLines(Job());
  EXPECT_EQ(Posts("B1").size(), 1u);
}

// The fetch of the station's own agent requests fails, with a report of an earlier run waiting
// in its file and a request fetched earlier due. Only the head-office API not reached holds them
// back (their reports would most likely be lost as well): the file stays as it was and nothing
// is carried out. Any other failure of the fetch (an error page, an answer past its cap, a line
// that drops, no answer in time, a Fault) lets the waiting report go and the request be carried
// out and reported. Either way the fetch's pivot stays for the next run.
struct TFetchFailureCase {
  const char* name;
  /// The fetch's answer, and the station's parameter lines.
  json answer;
  const char* params;
  /// The answer's cap in the run (0: as it is), and whether the call gets no answer in time.
  std::size_t maxAnswerBytes;
  bool late;
  /// The waiting report and the due request go.
  bool go;
};
void PrintTo(const TFetchFailureCase& c, std::ostream* os) { *os << c.name; }

class AFailedFetchOfTheAgentRequests : public RequestGroups,
                                       public ::testing::WithParamInterface<TFetchFailureCase> {};

TEST_P(AFailedFetchOfTheAgentRequests, HoldsThemOnlyWhenTheApiIsNotReached) {
  const TFetchFailureCase& c = GetParam();
  InsertOwnPivot(At(NowUTC() - 1.0 / 24));
  const std::string pivot = OwnPivotText();
  Pw->Exec({"INSERT INTO PWEVENTCOLLECTOR (EVENTID, COMMENT, OPTYPE) VALUES ('E1', '', '')",
            "INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, "
            "REQUESTPARAMS, EXECUTEDDATETIME, EXECUTIONSTATUS) VALUES ('B0', '2026-01-05', "
            "'PW_STATEMENT', 'DELETE FROM PWEVENTCOLLECTOR', '2026-01-05 10:00:00', 'SUCCESS - 1 "
            "rows affected.')",
            "INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, "
            "REQUESTPARAMS) VALUES ('B1', '2026-01-05', 'PW_STATEMENT', 'UPDATE PWEVENTCOLLECTOR "
            "SET COMMENT = COMMENT || ''B1''')"});
  const fs::path file = Station / "agent-request-report.pending";
  const std::string waiting = fmt::format("B0\n1\n{0}\n0\n{0}\n0\n", FileSeconds() - 3600);
  WriteFile(file, waiting);
  json answer = c.answer;
  if (c.late) answer["hold"] = "late";
  Office->script("GetAgentRequest", json::array({answer}));
  struct TLimits {
    soap::THttpLimits saved = soap::gHttpLimits;
    ~TLimits() { soap::gHttpLimits = saved; }
  } limits;
  if (c.maxAnswerBytes > 0) soap::gHttpLimits.maxAnswerBytes = c.maxAnswerBytes;
  if (c.late)
    RunPastDeadline("late", c.params);
  else
    Run(c.params);

  EXPECT_TRUE(LoggedPart(Job(), "Error fulfilling download request AGENTREQUEST"))
      << AllLines(Job());
  EXPECT_EQ(OwnPivotText(), pivot);
  EXPECT_EQ(Logged(Job(),
                   "The head-office API was not reached in this run: the agent requests wait for "
                   "the next run."),
            !c.go);
  EXPECT_EQ(fs::exists(file), !c.go);
  if (!c.go) {
    EXPECT_EQ(ReadFile(file), waiting);
  }
  EXPECT_EQ(Posts("B0").size(), c.go ? 1u : 0u);
  EXPECT_EQ(Executed("B1"), c.go);
  EXPECT_EQ(Posts("B1").size(), c.go ? 1u : 0u);
  EXPECT_EQ(PwValue("SELECT COMMENT FROM PWEVENTCOLLECTOR"), c.go ? "B1" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AFailedFetchOfTheAgentRequests,
    ::testing::Values(
        TFetchFailureCase{"anErrorPage", kProxyPage, "", 0, false, true},
        TFetchFailureCase{
            "pastItsCap", {{"fault", "x"}, {"faultbytes", 2 << 20}}, "", 1 << 20, false, true},
        TFetchFailureCase{"aDroppedLine", {{"drop", true}}, "", 0, false, true},
        TFetchFailureCase{"noAnswerInTime", json::object(), "", 0, true, true},
        TFetchFailureCase{"aFault", {{"fault", "Branch unknown"}}, "", 0, false, true},
        TFetchFailureCase{"apiNotReached", json::object(),
                          "WS_HO=http://127.0.0.1:1/soap/IPOSApi\n", 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A central station's download request whose call runs past its time spends the run's budget and
// ends its group. From the next run on it goes after the others, so the station's own agent
// requests come down first; at its second time-out in a row it is held back 30 minutes, and
// answered at last, it is served.
TEST_F(RequestGroups, ADownloadRequestPastItsTimeGoesAfterTheOthersThenIsHeldBack) {
  InsertOwnPivot(At(NowUTC() - 1.0 / 24));
  Pw->Exec(
      {"INSERT INTO PWDOWNLOADREQUEST (ENTITYTYPE, ENTITYID, REQUESTED, LASTDOWNLOADDT) VALUES "
       "('BRANCH_TIMESLOTS', '02', 'Y', '2026-03-01 00:00:00')"});
  OnDefaultPort = true;
  CentralPWPath = GetWorkstationName() + ":" + (DbFolder / "pw.fdb").string();
  // The download calls so far, in the order they came.
  const auto fetches = [this] {
    std::vector<std::string> ops;
    for (const auto& c : Office->calls()) {
      const std::string op = c.value("operation", "");
      if (op == "GetScTimeSlots" || op == "GetAgentRequest") ops.push_back(op);
    }
    return ops;
  };
  const auto requested = [this] {
    return PwValue(
        "SELECT COALESCE(REQUESTED, '-') FROM PWDOWNLOADREQUEST WHERE ENTITYTYPE = "
        "'BRANCH_TIMESLOTS'");
  };
  Office->script("GetScTimeSlots", json::array({{{"hold", "d1"}}}));
  RunPastDeadline("d1");
  EXPECT_TRUE(LoggedPart(Job(), "the group's other requests wait for the next run."))
      << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(), "goes after the others from now on, until it is accepted."));
  EXPECT_EQ(fetches(), std::vector<std::string>{"GetScTimeSlots"});

  // The own request first, then the late one again, past its time again.
  Office->script("GetScTimeSlots", json::array({{{"hold", "d2"}}}));
  Clock.advance(std::chrono::minutes(1));
  RunPastDeadline("d2");
  EXPECT_EQ(fetches(),
            (std::vector<std::string>{"GetScTimeSlots", "GetAgentRequest", "GetScTimeSlots"}))
      << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(), "failed at a cost 2 times in a row: held back 30 minutes"));
  EXPECT_EQ(requested(), "Y");

  Clock.advance(std::chrono::minutes(1));
  Run();
  EXPECT_EQ(Requests("GetScTimeSlots").size(), 2u) << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(), "1 held back: "));

  Clock.advance(TUploadMemory::kFirstHold);
  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(Requests("GetScTimeSlots").size(), 3u);
  EXPECT_EQ(requested(), "-");
}

// The head-office API is down (nothing listens at WS_HO) on a central station whose agenda
// request failed at a cost once, so that it now goes after the station's own agent request. The
// own request's call does not reach the API: that ends only the group's calls to the API, and the
// agenda request, of the interim service, is served all the same.
TEST_F(RequestGroups, AnApiNotReachedStopsOnlyTheRequestsToIt) {
  InsertOwnPivot(At(NowUTC() - 1.0 / 24));
  Pw->Exec(
      {"INSERT INTO PWDOWNLOADREQUEST (ENTITYTYPE, ENTITYID, REQUESTED, LASTDOWNLOADDT) VALUES "
       "('BRANCH_TIMESLOTS', '02', 'Y', '2026-03-01 00:00:00')"});
  const std::string pivot = OwnPivotText();
  OnDefaultPort = true;
  CentralPWPath = GetWorkstationName() + ":" + (DbFolder / "pw.fdb").string();
  Office->script("GetScTimeSlots", json::array({{{"fault", "Database down"}, {"hold", "slow"}}}));
  WhileLate({{"slow", kSlowFailure}}, [this] { Run("WS_HO=http://127.0.0.1:1/soap/IPOSApi\n"); });
  EXPECT_TRUE(LoggedPart(Job(), "goes after the others from now on, until it is accepted."))
      << AllLines(Job());

  Clock.advance(std::chrono::minutes(1));
  Run();
  EXPECT_TRUE(LoggedPart(Job(),
                         "The service is not reached: the group's other requests to it wait for "
                         "the next run."))
      << AllLines(Job());
  EXPECT_EQ(Requests("GetScTimeSlots").size(), 2u);
  EXPECT_EQ(PwValue("SELECT COALESCE(REQUESTED, '-') FROM PWDOWNLOADREQUEST WHERE ENTITYTYPE = "
                    "'BRANCH_TIMESLOTS'"),
            "-");
  // The own request waits, its pivot where it was.
  EXPECT_EQ(OwnPivotText(), pivot);
}

// A customer sent again keeps its addresses' pending changes: a deleted one still goes as deleted
// (it does not come back), a new one as new.
TEST_F(RequestGroups, AResentCustomerKeepsItsAddressesPendingMarkers) {
  InsertOwnPivot(At(NowUTC()));
  Pw->Exec(
      {"INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, OPTYPE) VALUES "
       "('C1', 'A1', 'F', 'R', '')",
       "INSERT INTO PWADDR (ADDRID, TAXZONEID, OPTYPE) VALUES ('A1', 'QC', '')",
       "INSERT INTO PWADDR (ADDRID, TAXZONEID, OPTYPE) VALUES ('A2', 'QC', 'D')",
       "INSERT INTO PWCUSTSHIPTO (CUSTID, ADDRID, OPTYPE) VALUES ('C1', 'A2', 'D')",
       "INSERT INTO PWADDR (ADDRID, TAXZONEID, OPTYPE) VALUES ('A3', 'QC', 'I')",
       "INSERT INTO PWCUSTSHIPTO (CUSTID, ADDRID, OPTYPE) VALUES ('C1', 'A3', 'I')",
       "INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE, "
       "OPTKEYVALUE1) VALUES ('R1', '2026-01-05', 'RESEND_CUSTOMER', 'C1')"});
  // The customer's changes are refused once: they are still to send when the request runs.
  Office->script("ManageCustomer", json::array({{{"code", 500}, {"message", "later"}}}));
  Run();

  EXPECT_EQ(Status("R1"), "SUCCESS - 2 rows affected (records flagged with optype = 'U').");
  const std::string addresses =
      "SELECT ADDRID || TRIM(OPTYPE) FROM PWADDR WHERE OPTYPE <> '' ORDER BY ADDRID";
  EXPECT_EQ(PwRows(addresses), (std::vector<std::string>{"A1U", "A2D", "A3I"}));

  Run();
  const auto sent = Requests("ManageCustomer");
  ASSERT_EQ(sent.size(), 2u);
  std::set<std::string> items;
  for (const json& a : sent[1]["addresses"])
    items.insert(a["addrid"].get<std::string>() + a["optype"].get<std::string>());
  EXPECT_EQ(items, (std::set<std::string>{"A1U", "A2D", "A3I"}));
  EXPECT_EQ(PwRows("SELECT ADDRID FROM PWADDR ORDER BY ADDRID"),
            (std::vector<std::string>{"A1", "A3"}));
  EXPECT_EQ(PwRows(addresses), std::vector<std::string>{});
}

// ---- Orders with missing card ids, to the distribution server ----

struct TUploadCase {
  const char* name;
  /// Parameter lines ahead of the FTP peer's (the first value of a name holds).
  const char* params;
  bool sent;
};
void PrintTo(const TUploadCase& c, std::ostream* os) { *os << c.name; }

class MissingCards : public RequestGroups, public ::testing::WithParamInterface<TUploadCase> {};

TEST_P(MissingCards, ExtractsTheOrdersToAFileKeptBesideTheAgent) {
  const TUploadCase& c = GetParam();
  InsertOwnPivot(At(NowUTC()));
  const std::string order =
      "INSERT INTO PWORDER (ORDERID, CUSTID, ORDERDATE, SHIPDATE, CREATIONBRANCHID, CASHID, "
      "CASHIEREMPLOYEEID, INVOICEID, CARDNUMBER, OPTYPE) VALUES ";
  const std::string line =
      "INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, QTY, DISCOUNTTYPEID, CREATIONBRANCHID, "
      "CASHZID, CARDID, OPTYPE) VALUES ";
  Pw->Exec({
      "INSERT INTO PWAGENTREQUEST (AGENTREQUESTID, REQUESTDATETIME, REQUESTTYPE) VALUES ('M1', "
      "'2026-01-05', 'EXTRACT_MISSING_CARD')",
      order + "('O1', 'C1', '2026-02-01', '2026-02-01', '02', '0203', 'E7', 'I1', 'K1', '')",
      line + "('D1', 'O1', 1, 'N', '02', 'Z1', NULL, '')",
      line + "('D2', 'O1', 1, 'N', '02', 'Z1', '', '')",
      line + "('D3', 'O1', 1, 'N', '02', 'Z1', 'K1', '')",
      // Every line has its card, no card at all, or shipped before the cut.
      order + "('O2', 'C1', '2026-02-01', '2026-02-02', '02', '0203', 'E7', 'I2', 'K2', '')",
      line + "('D4', 'O2', 1, 'N', '02', 'Z1', 'K2', '')",
      order + "('O3', 'C1', '2026-02-01', '2026-02-03', '02', '0203', 'E7', 'I3', '', '')",
      line + "('D5', 'O3', 1, 'N', '02', 'Z1', NULL, '')",
      order + "('O4', 'C1', '2020-05-01', '2020-05-01', '02', '0203', 'E7', 'I4', 'K4', '')",
      line + "('D6', 'O4', 1, 'N', '02', 'Z1', NULL, '')",
      // A card number that holds the separator, a quote or a line break goes in quotes.
      order + "('O5', 'C2', '2026-02-01', '2026-02-04', '02', '0204', 'E8', 'I5', 'K;5', '')",
      line + "('D7', 'O5', 1, 'N', '02', 'Z1', NULL, '')",
      order + "('O6', 'C2', '2026-02-01', '2026-02-05', '02', '0204', 'E8', 'I6', 'K\"6' || "
              "ascii_char(13) || ascii_char(10) || 'O7', '')",
      line + "('D8', 'O6', 1, 'N', '02', 'Z1', NULL, '')",
  });
  Run(c.params + ServerParams() + "POSPR_FTP_FOLDER=/" + Tag + "\n");

  const std::string name = "CARDID_" + FormatDateTime("yyyymmdd_hhnnss", Now()) + "_0203.csv";
  const std::string expected =
      "O1;I1;2026-02-01;02;0203;E7;K1\r\nO5;I5;2026-02-04;02;0204;E8;\"K;5\"\r\n"
      "O6;I6;2026-02-05;02;0204;E8;\"K\"\"6\r\nO7\"\r\n";
  EXPECT_EQ(ReadFile(Station / name), expected) << AllLines(Job());
  EXPECT_TRUE(
      LoggedPart(Job(), "CSV file saved successfully with 3 lines: " + (Station / name).string()));
  EXPECT_TRUE(Executed("M1"));
  const auto posts = Posts("M1");
  ASSERT_EQ(posts.size(), 1u);
  if (c.sent) {
    EXPECT_EQ(ReadFile(Remote / name), expected);
    EXPECT_EQ(Status("M1"), "SUCCESS - 3 orders with missing card IDs extracted and uploaded.");
    EXPECT_EQ(posts[0]["IsSuccess"], "Y");
    EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  } else {
    EXPECT_FALSE(fs::exists(Remote / name));
    EXPECT_EQ(Status("M1").rfind("FAIL - Error occuring during the FTP transmission phase.", 0),
              0u);
    EXPECT_EQ(posts[0]["IsSuccess"], "N");
  }
}

INSTANTIATE_TEST_SUITE_P(Uploads, MissingCards,
                         ::testing::Values(TUploadCase{"sent", "", true},
                                           TUploadCase{"refused", "FTP_PWD=wrong\n", false}));

}  // namespace
}  // namespace kestrune::test
