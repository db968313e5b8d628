// The wrappers that turn head-office answers into store-database rows, and the agent-request and
// customer-resource calls, against the fake head office with throw-away store databases.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "db/ibx_utils.hpp"
#include "exchange/ho_api_wrapper.hpp"
#include "exchange/interim_wrapper.hpp"
#include "exchange/soap_client.hpp"
#include "exchange/wrapper_common.hpp"
#include "support/head_office.hpp"
#include "support/store_databases.hpp"
#include "tables/store/agenda.hpp"
#include "tables/store/message_requests.hpp"
#include "tables/store/messages.hpp"

namespace kestrune::test {
namespace {

using nlohmann::json;

// A loopback address where nothing listens.
std::string deadAddress() {
  // The fake is started only to take its base address. It is destroyed when the function returns,
  // before the address is used.
  THeadOffice gone;
  return gone.base();
}

// Fixture of throw-away store databases and a fake head office whose pages hold at most two
// records, as its page setting gives. The wrappers are pointed at the fake through globals.
class FetchedRows : public TStoreDatabasesTest {
 protected:
  void SetUp() override {
    TStoreDatabasesTest::SetUp();
    // The wrappers take their addresses and service password from these globals, so each test
    // reaches this fixture's fake.
    gInterimUrl = Office.interimDocumentUrl();
    gHOApiUrl = Office.hoApiUrl();
    gHOServicePwd = "TomLitUnRomanJaune";
  }
  void TearDown() override {
    // The interim document kept for this test's URL is dropped before the base class tears down
    // the databases.
    DropInterimDocument(gInterimUrl);
    TStoreDatabasesTest::TearDown();
  }

  // Fetches time slots for branch 01 from a fixed start time, as Who under alias BO_PW; the given
  // map receives the rows.
  TGetResult timeSlots(TBOMap& map, ILogInterface* log = nullptr) {
    return GetScTimeSlots(&map, "01", EncodeDateTime(2024, 3, 1, 0, 0, 0, 0), "BO_PW", Who, log,
                          nullptr);
  }
  // The same call shape, for events.
  TGetResult events(TBOMap& map, ILogInterface* log = nullptr) {
    return GetScEvents(&map, "01", EncodeDateTime(2024, 3, 1, 0, 0, 0, 0), "BO_PW", Who, log,
                       nullptr);
  }
  /// One message request row of user EMPL/E1 last served at `since`.
  TBOMap& messageRequests(TDateTime since) {
    // Taken from the repository, empty when not in the database. Its last download time becomes
    // the fromDTgmt asked for that user.
    TBOPWMSGREQUEST2* row =
        TBOPWMSGREQUEST2::getInstance("0101", "EMPL", "E1", anfCreateEmptyIfNotInDB, afNothing, "");
    row->LASTDOWNLOADDT_Field().SetAsDateTime(since);
    // The row is added to the fixture's single map, which is returned, so repeated calls gather
    // rows in it.
    Requests.AddBO(row, false);
    return Requests;
  }

  // The identity passed to every get call.
  const TGetIdentity Who{"C1", "01", "0101"};
  THeadOffice Office{json{{"page", 2}}};
  TBOMap Requests{false, true};
};

TEST_F(FetchedRows, TimeSlotsAreFilledFromTheAnswerAndPaged) {
  auto slot = [](const char* id, const char* at, bool nullDuration) {
    json r = {{"timeslotid", id},
              {"branchid", "01"},
              {"label_", "Morning"},
              {"fromdate", "2024-03-05"},
              {"fromtime", 0.375},
              {"timeslotdurmins", {{"value", 30}, {"isNull", nullDuration}}},
              {"minsbetweenslots", {{"value", 5}, {"isNull", false}}},
              {"monday", "Y"},
              {"cds_", "2024-03-04 09:10:11"}};
    return json{{"at", at}, {"record", r}};
  };
  // Three records against a page of two: T1 with a null duration, T2 and T3 with 30 minutes.
  Office.records("GetScTimeSlots", json::array({slot("T1", "2024-03-05 10:00:00", true),
                                                slot("T2", "2024-03-05 11:00:00", false),
                                                slot("T3", "2024-03-05 12:00:00", false)}));
  TBOMap map(false, true);
  const TGetResult result = timeSlots(map);
  // The full page gives 201 and callAgain. outputDT is the at of T2, the last record in the map,
  // and T3 is left out.
  EXPECT_EQ(result.retcode, 201);
  EXPECT_TRUE(result.callAgain);
  EXPECT_EQ(FormatIsoDateTime(result.outputDT), "2024-03-05 11:00:00");
  ASSERT_EQ(map.count(), 2u);
  auto& t1 = static_cast<TBoPWSC_TIMESLOT&>(*map.getItem(0));
  EXPECT_EQ(t1.TIMESLOTID_Field().AsString(), "T1");
  EXPECT_EQ(t1.LABEL_Field().AsString(), "Morning");
  // A date-only text reads as midnight. A field missing from the record, such as todate, stays
  // null.
  EXPECT_EQ(FormatIsoDateTime(t1.FROMDATE_Field().AsDateTime()), "2024-03-05 00:00:00");
  EXPECT_TRUE(t1.TODATE_Field().isNull());
  // fromtime arrives as a fraction of a day and is kept as that float.
  EXPECT_DOUBLE_EQ(t1.FROMTIME_Field().AsFloat(), 0.375);
  // isNull true gives null whatever value sits beside it. T2's flag is false, so its 30 is kept.
  EXPECT_TRUE(t1.TIMESLOTSDURMINS_Field().isNull());
  EXPECT_EQ(t1.MINSBETWEENSLOTS_Field().AsInteger(), 5);
  EXPECT_EQ(FormatIsoDateTime(t1.CDS__Field().AsDateTime()), "2024-03-04 09:10:11");
  EXPECT_EQ(static_cast<TBoPWSC_TIMESLOT&>(*map.getItem(1)).TIMESLOTSDURMINS_Field().AsInteger(),
            30);
  // The first call sent the branch, the start time as text and the service password set in SetUp.
  const json sent = Office.callsOf("GetScTimeSlots").at(0).at("request");
  EXPECT_EQ(sent.at("branchid"), "01");
  EXPECT_EQ(sent.at("fromDTgmt"), "2024-03-01 00:00:00");
  EXPECT_EQ(sent.at("authInfo").at("password"), "TomLitUnRomanJaune");
}

TEST_F(FetchedRows, EventNotesGetWholeLineBreaksAndABadTimeFillsNothing) {
  // The note mixes a lone LF, a lone CR and a CRLF, and the hour has one digit.
  Office.records("GetScEvents", json::array({{{"at", "2024-03-05 10:00:00"},
                                              {"record",
                                               {{"sceventid", "E1"},
                                                {"fromdatetime", "2024-03-05 9:00:00"},
                                                {"note", "a\nb\rc\r\nd"}}}}}));
  TBOMap map(false, true);
  // One record, fewer than a page, so no further call is asked for.
  EXPECT_FALSE(events(map).callAgain);
  ASSERT_EQ(map.count(), 1u);
  auto& event = static_cast<TBoPWSC_EVENT&>(*map.getItem(0));
  // Each of the three breaks becomes one CRLF, and the existing CRLF is not doubled.
  EXPECT_EQ(event.NOTE_Field().AsString(), "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(FormatIsoDateTime(event.FORMDATETIME_Field().AsDateTime()), "2024-03-05 09:00:00");

  // The repository's rows are emptied so the second fetch starts with nothing held in memory.
  gBORepository.RemoveAllBOFromMemory();
  TBOMap again(false, true);
  // A scripted answer whose outputDTgmt has month 13; the call raises and fills no row.
  Office.script("GetScEvents",
                json::array({{{"fields", {{"outputDTgmt", "2024-13-01 00:00:00"}}}}}));
  try {
    events(again);
    FAIL() << "read";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unexpected date format from server: ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(again.count(), 0u);
}

TEST_F(FetchedRows, GetFailuresCarryEachWrappersTexts) {
  struct TCase {
    const char* operation;
    const char* name;  // the texts' first word
    std::function<TGetResult(TBOMap&, ILogInterface*)> call;
  };
  TBOMap tos(false, true);
  const TCase cases[] = {
      {"GetMessages", "Messages",
       [&](TBOMap& map, ILogInterface* log) {
         return getMessages(&messageRequests(TDateTime()), &map, &tos, "BO_PW", Who, log, nullptr);
       }},
      {"GetScTimeSlots", "TimeSlots",
       [&](TBOMap& map, ILogInterface* log) { return timeSlots(map, log); }},
      {"GetScEvents", "Events", [&](TBOMap& map, ILogInterface* log) { return events(map, log); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.operation);
    // The text each wrapper's service errors start with, built from its first word.
    const std::string service = std::string(c.name) + " retreival service ";
    TBOMap map(false, true);
    // Three answers, used in order by the next three calls: code 500 with no message, 405 with
    // message M, and no result.
    Office.script(
        c.operation,
        json::array({{{"code", 500}}, {{"code", 405}, {"message", "M"}}, {{"noresult", true}}}));
    auto raised = [&](ILogInterface* log = nullptr) -> std::string {
      try {
        c.call(map, log);
      } catch (const std::exception& e) {
        return e.what();
      }
      return "nothing raised";
    };
    // A 500 without a message names the service and the code.
    EXPECT_EQ(raised(), service + "returned error code 500 without any message.");
    // A 405 with a message gives the server-side text, with the message after CRLF.
    EXPECT_EQ(raised(), "Error occured at web server side:\r\nM");
    // An answer with no result raises EServiceNotAvail.
    EXPECT_THROW(c.call(map, nullptr), EServiceNotAvail);

    const std::string office = gInterimUrl;
    // The interim URL is moved to an address where nothing listens, so the call cannot connect.
    gInterimUrl = deadAddress() + "/w/1.60/QFGSS?WSDL";
    const std::string unavailable = service + "is not available at the moment.";
    // Without a log, the unreachable service's detail rides in the exception text.
    EXPECT_EQ(raised().rfind(unavailable + " Detail: ", 0), 0u);
    TMemoryLog log;
    // With a log, the exception holds only the short text and the detail goes to a single log
    // line.
    EXPECT_EQ(raised(&log), unavailable);
    ASSERT_EQ(log.Lines.size(), 1u);
    EXPECT_EQ(log.Lines[0].rfind(unavailable + " Detail: ", 0), 0u) << log.Lines[0];
    // The document kept for the dead URL is dropped, and the fake's URL restored before the next
    // case.
    DropInterimDocument(gInterimUrl);
    gInterimUrl = office;
    // None of the failed calls put a row in the map.
    EXPECT_EQ(map.count(), 0u);
  }
}

TEST_F(FetchedRows, MessagesComeWithTheirRecipientsLinksAndChannels) {
  TBOMap messages(false, true), updatedTos(false, true);
  // With no requests map, the call returns 0 without calling the head office.
  EXPECT_EQ(getMessages(nullptr, &messages, &updatedTos, "BO_PW", Who, nullptr, nullptr).retcode,
            0);
  EXPECT_TRUE(Office.callsOf("GetMessages").empty());
  // Requests with no messages map to fill is a logic error.
  EXPECT_THROW(getMessages(&Requests, nullptr, &updatedTos, "BO_PW", Who, nullptr, nullptr),
               std::logic_error);

  const json to = {{"msgid", "M1"},
                   {"vusertype", "EMPL"},
                   {"vuserid", "E1"},
                   {"status", {{"value", 4}, {"isNull", false}}},
                   {"receiveddate", "2024-03-05 10:00:00"}};
  const json message = {{"msgid", "M1"},
                        {"msg", {{"msgid", "M1"}, {"subject", "Hello"}, {"msgbody", "one\ntwo"}}},
                        {"msgtos", json::array({to})},
                        {"msglinks", json::array({{{"msgid", "M1"},
                                                   {"entitytype", "ORDER"},
                                                   {"entitykeyname", "ORDERID"},
                                                   {"entitykeyvalue", "O1"},
                                                   {"entityname", "Order O1"}}})},
                        {"msgchannels", json::array({{{"msgid", "M1"}, {"channelid", "POS"}}})}};
  // An updated recipient row for another message, M0, whose status is null.
  json updated = to;
  updated["msgid"] = "M0";
  updated["status"] = {{"value", 0}, {"isNull", true}};
  // The answer carries two lists, messages and updatedTos, each record with its own at.
  Office.records(
      "GetMessages",
      {{"messages", json::array({{{"at", "2024-03-05 10:00:00"}, {"record", message}}})},
       {"updatedTos", json::array({{{"at", "2024-03-05 10:30:00"}, {"record", updated}}})}});
  const TGetResult result = getMessages(&messageRequests(EncodeDateTime(2024, 3, 1, 8, 0, 0, 0)),
                                        &messages, &updatedTos, "BO_PW", Who, nullptr, nullptr);
  // outputDT is the later of the two ats, that of the updated recipient.
  EXPECT_EQ(FormatIsoDateTime(result.outputDT), "2024-03-05 10:30:00");
  // One entry per request row: its user type and id, with its last download time as fromDTgmt.
  const json asked = Office.callsOf("GetMessages").at(0).at("request").at("getMessagesRequests");
  EXPECT_EQ(
      asked,
      (json::array(
          {{{"vusertype", "EMPL"}, {"vuserid", "E1"}, {"fromDTgmt", "2024-03-01 08:00:00"}}})));

  ASSERT_EQ(messages.count(), 1u);
  auto& msg = static_cast<TBoPWMSG&>(*messages.getItem(0));
  EXPECT_EQ(msg.SUBJECT_Field().AsString(), "Hello");
  // The body's LF comes back as CRLF.
  EXPECT_EQ(msg.MSGBODY_Field().AsString(), "one\r\ntwo");
  // The message's recipients, links and channels fill maps under the message row itself. Updated
  // recipients fill the separate map.
  ASSERT_EQ(msg.PWMSGTO_Map()->count(), 1u);
  EXPECT_EQ(static_cast<TBoPWMSGTO&>(*msg.PWMSGTO_Map()->getItem(0)).STATUS_Field().AsInteger(), 4);
  ASSERT_EQ(msg.PWMSGLINKS_Map()->count(), 1u);
  EXPECT_EQ(
      static_cast<TBoPWMSGLINKS&>(*msg.PWMSGLINKS_Map()->getItem(0)).ENTITYNAME_Field().AsString(),
      "Order O1");
  EXPECT_EQ(msg.PWMSGCHANNELS_Map()->count(), 1u);
  ASSERT_EQ(updatedTos.count(), 1u);
  auto& changed = static_cast<TBoPWMSGTO&>(*updatedTos.getItem(0));
  EXPECT_EQ(changed.MSGID_Field().AsString(), "M0");
  EXPECT_TRUE(changed.STATUS_Field().isNull());
  // Nothing is written: the caller writes each row.
  EXPECT_EQ(GetSqlValueInt(*pw().Connect(), "select count(*) from PWMSG", -1), 0);
}

TEST_F(FetchedRows, AgentRequestsAreWrittenAndTheirStatusPosted) {
  // R1 carries a type, parameters and a cash id. R0 has only an id and a time earlier than the
  // start asked for.
  Office.records(
      "GetAgentRequest",
      json::array({{{"AGENTREQUESTID", "R1"},
                    {"REQUESTDATETIME", "2024-03-05 10:00:00"},
                    {"REQUESTTYPE", "PW_STATEMENT"},
                    {"REQUESTPARAMS", "update x set y = 1"},
                    {"OPTCASHID", "0101"}},
                   {{"AGENTREQUESTID", "R0"}, {"REQUESTDATETIME", "2024-01-01 00:00:00"}}}));
  TBOMap requests(false, true);
  const TDateTime since = EncodeDateTime(2024, 3, 1, 0, 0, 0, 0);
  FetchAgentRequest("01", "0101", &requests, "C1", since, nullptr, nullptr);
  // Only R1 reaches the map.
  ASSERT_EQ(requests.count(), 1u);
  auto& row = static_cast<TBoPWAGENTREQUEST&>(*requests.getItem(0));
  auto db = pw().Connect();
  // R1 is written to PWAGENTREQUEST. Its OPTBRANCHID is null although OPTCASHID was sent, and
  // coalesce shows the null as 'null'.
  EXPECT_EQ(GetSqlValueStr(*db,
                           "select REQUESTTYPE || '|' || REQUESTPARAMS || '|' || "
                           "coalesce(OPTBRANCHID, 'null') from PWAGENTREQUEST where "
                           "AGENTREQUESTID = ?",
                           {std::string("R1")}, ""),
            "PW_STATEMENT|update x set y = 1|null");
  const json asked = Office.callsOf("GetAgentRequest").at(0).at("request");
  // The request sends the start time as text and the station as CashId.
  EXPECT_EQ(asked.at("REQUESTDATETIME"), "2024-03-01 00:00:00");
  EXPECT_EQ(asked.at("CashId"), "0101");

  // Each case blanks one argument and expects exactly the text raised for it.
  struct TPrecondition {
    std::string branch, station;
    TDateTime since;
    TBOMap* map;
    const char* text;
  };
  for (const TPrecondition& c :
       {TPrecondition{"", "0101", since, &requests,
                      "Branch must be specified in call to FetchAgentRequest"},
        TPrecondition{"01", "", since, &requests,
                      "Station ID must be specified in call to FetchAgentRequest"},
        TPrecondition{"01", "0101", TDateTime(), &requests,
                      "RequestDateTime must be specified in call to FetchAgentRequest"},
        TPrecondition{"01", "0101", since, nullptr,
                      "mapToFill must not be nil in call to FetchAgentRequest"}}) {
    try {
      FetchAgentRequest(c.branch, c.station, c.map, "C1", c.since, nullptr, nullptr);
      ADD_FAILURE() << c.text;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }

  row.EXECUTIONSTATUS_Field().SetAsString("SUCCESS - done");
  // The fake's message is what PostAgentRequestStatus returns.
  Office.script("PostAgentRequestStatus", json::array({{{"message", "noted"}}}));
  const TDateTime before = NowUTC();
  EXPECT_EQ(PostAgentRequestStatus(&row, "C1", true, nullptr, nullptr), "noted");
  // The post stamps EXECUTEDDATETIME with the current UTC time.
  const TDateTime sentAt = row.EXECUTEDDATETIME_Field().AsDateTime();
  // 1.0 / kSecsPerDay is one second in day units, the slack allowed on each side.
  EXPECT_GE(sentAt.Value, before.Value - 1.0 / kSecsPerDay);
  EXPECT_LE(sentAt.Value, NowUTC().Value + 1.0 / kSecsPerDay);
  const json posted = Office.callsOf("PostAgentRequestStatus").at(0).at("request");
  EXPECT_EQ(posted.at("AGENTREQUESTID"), "R1");
  EXPECT_EQ(posted.at("CashId"), "0101");
  // true is sent as "Y", the status text as Exec_msg, and the stamped time in head-office text
  // form as Exec_dt.
  EXPECT_EQ(posted.at("IsSuccess"), "Y");
  EXPECT_EQ(posted.at("Exec_msg"), "SUCCESS - done");
  EXPECT_EQ(posted.at("Exec_dt"), DateTimeToHOText(sentAt));
  // A null row is a logic error.
  EXPECT_THROW(PostAgentRequestStatus(nullptr, "C1", true, nullptr, nullptr), std::logic_error);
}

// A request that cannot be stored (a date that cannot be read, even one that reads like a lost
// connection, a type too long for its column) is refused alone, named in the log; the others
// come down, a comment too long cut to fit.
TEST_F(FetchedRows, AnAgentRequestThatCannotBeStoredIsRefusedAloneAndALongCommentCut) {
  const auto request = [](const char* id, const char* at, const char* type) {
    return json{{"AGENTREQUESTID", id}, {"REQUESTDATETIME", at}, {"REQUESTTYPE", type}};
  };
  json r2 = request("R2", "2024-03-05 10:00:00", "RESEND_CASHZ");
  // 300 characters of comment, more than the column takes.
  r2["COMMENT"] = std::string(300, 'c');
  // R1 has a date that does not read, R3 a type too long, and R5 a text that is no date at all. R2
  // and R4 are fine.
  Office.records("GetAgentRequest",
                 json::array({request("R1", "2024-13-45 99:00:00", "PW_STATEMENT"), r2,
                              request("R3", "2024-03-05 10:00:00", "RESEND_CUSTOMER_AND_MORE"),
                              request("R5", "connection shutdown", "PW_STATEMENT"),
                              request("R4", "2024-03-05 10:00:00", "RESEND_CASHZ")}));
  TBOMap requests(false, true);
  TMemoryLog log;
  FetchAgentRequest("01", "0101", &requests, "C1", EncodeDateTime(2024, 3, 1, 0, 0, 0, 0), &log,
                    nullptr);
  // The map holds R2 and R4, in that order.
  ASSERT_EQ(requests.count(), 2u);
  EXPECT_EQ(static_cast<TBoPWAGENTREQUEST&>(*requests.getItem(0)).AGENTREQUESTID_Field().AsString(),
            "R2");
  // R2's comment is cut to 250 characters. R4 has none, shown as 0 by coalesce.
  EXPECT_EQ(pw().Rows("select AGENTREQUESTID || '/' || REQUESTTYPE || '/' || "
                      "coalesce(char_length(COMMENT), 0) from PWAGENTREQUEST order by 1"),
            (std::vector<std::string>{"R2/RESEND_CASHZ/250", "R4/RESEND_CASHZ/0"}));
  // One log line per refused request, in the order they came: R1, R3, R5.
  ASSERT_EQ(log.Lines.size(), 3u);
  EXPECT_EQ(log.Lines[0].rfind("Agent request R1 refused: ", 0), 0u) << log.Lines[0];
  EXPECT_EQ(log.Lines[1].rfind("Agent request R3 refused: ", 0), 0u) << log.Lines[1];
  EXPECT_EQ(log.Lines[2].rfind("Agent request R5 refused: ", 0), 0u) << log.Lines[2];
}

// An id from the head office too long for its key refuses that request alone, and the line that
// names it and the error that quotes it give it clipped, with its size.
TEST_F(FetchedRows, AnAgentRequestIdTooLongForItsKeyIsClippedInTheError) {
  // One request whose id is 60000 characters long.
  Office.records("GetAgentRequest", json::array({{{"AGENTREQUESTID", std::string(60000, 'R')},
                                                  {"REQUESTDATETIME", "2024-03-05 10:00:00"}}}));
  TBOMap requests(false, true);
  TMemoryLog log;
  FetchAgentRequest("01", "0101", &requests, "C1", EncodeDateTime(2024, 3, 1, 0, 0, 0, 0), &log,
                    nullptr);
  EXPECT_EQ(requests.count(), 0u);
  ASSERT_EQ(log.Lines.size(), 1u);
  const std::string& line = log.Lines[0];
  // The id as it must appear: its first kOutsideTextBytes bytes, three dots, then its size.
  const std::string clipped = std::string(kOutsideTextBytes, 'R') + "... (60000 bytes)";
  EXPECT_EQ(line.rfind("Agent request " + clipped + " refused: ", 0), 0u) << line.substr(0, 200);
  // The search starts past "Agent request " (14 characters) and the first clipped id, so it finds
  // the second quote, inside the error text.
  EXPECT_NE(line.find(clipped, clipped.size() + 14), std::string::npos) << line.substr(0, 200);
  // Two clipped copies plus room for the rest keep the line far below the 60000 bytes of the id.
  EXPECT_LT(line.size(), 2 * kOutsideTextBytes + 1000) << line.substr(0, 200);
}

// The repository's row of a table class by key, made empty when not in the database.
template <class Base>
Base& rowOf(const std::vector<TPKValue>& key, const std::string& alias) {
  // The class's own info supplies the key structure that initPkValues fills from the list.
  const TBOClassInfo& info = Base::StaticClassInfo();
  return static_cast<Base&>(*TBusinessObject::getInstance(
      initPkValues(info.PKStructure, key), info, anfCreateEmptyIfNotInDB, afNothing, alias));
}

TEST_F(FetchedRows, BinMovesGoOneRequestPerSourceBin) {
  // The one case, C1 of branch 01, that a move may name as its destination; C9 is not in PRBIN and
  // is refused below.
  pr().Exec({"insert into PRBIN (BINID, BRANCHID) values ('C1', '01')"});
  struct TCase {
    const char* name;
    std::vector<std::pair<std::string, int>> rows;  // source bin, quantity
    const char* dest;
    const char* sent;  // per request: "source>dest:skus", joined by " | "
  };
  // Zero-quantity rows are left out of a request, and an all-zero bin after B1 sends nothing. In
  // the second case, B1's empty request goes first even though its row was added after B2's. An
  // empty destination is sent as NA.
  const TCase cases[] = {
      {"zero quantities left out", {{"B1", 2}, {"B1", 0}, {"B2", 0}}, "NA", "B1>NA:S0"},
      {"an all-zero bin before another", {{"B2", 1}, {"B1", 0}}, "", "B1>NA: | B2>NA:S0"},
      {"a destination case", {{"B1", 3}}, "C1", "B1>C1:S0"},
  };
  int move = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a new move id, so nothing noted for an earlier move carries over.
    const std::string id = "M" + std::to_string(++move);
    auto& binMove = rowOf<TBasePWBINMOVE>({id}, "BO_PW");
    binMove.DESTBINID_Field().SetAsString(c.dest);
    binMove.BMTYPE_Field().SetAsString("T");
    TBOMap rows(false, true);
    int sku = 0;
    for (const auto& [source, qty] : c.rows) {
      auto& row =
          rowOf<TBasePWBINMOVESKUSERIAL>({id, source, "S" + std::to_string(sku++), "N"}, "BO_PW");
      row.QTY_Field().SetAsInteger(qty);
      rows.AddBO(&row, false);
    }
    // Only the calls made from here on are gathered into sent.
    const size_t before = Office.callsOf("QueueBinMove").size();
    QueueBinMove("01", &binMove, &rows, "C1", nullptr, nullptr);
    std::string sent;
    const json calls = Office.callsOf("QueueBinMove");
    for (size_t i = before; i < calls.size(); ++i) {
      const json& r = calls[i].at("request");
      std::string skus;
      for (const json& item : r.at("SkuSerialQtyArray"))
        skus += item.at("skuid").get<std::string>();
      sent += (sent.empty() ? "" : " | ") + r.at("SourceBinId").get<std::string>() + ">" +
              r.at("DestBInId").get<std::string>() + ":" + skus;
    }
    EXPECT_EQ(sent, c.sent);
  }

  // A fresh move with no destination or type set yet, for the checks below.
  auto& binMove = rowOf<TBasePWBINMOVE>({std::string("M9")}, "BO_PW");
  TBOMap rows(false, true);
  auto& only = rowOf<TBasePWBINMOVESKUSERIAL>({"M9", "B1", "S", "N"}, "BO_PW");
  only.QTY_Field().SetAsInteger(1);
  rows.AddBO(&only, false);
  auto raised = [&](const std::string& branch) -> std::string {
    try {
      QueueBinMove(branch, &binMove, &rows, "C1", nullptr, nullptr);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  // The checks run before any call: the branch, then the destination case, then the move type.
  EXPECT_EQ(raised(""), "Branch ID must be specified in call to QueueBinMove.");
  binMove.DESTBINID_Field().SetAsString("C9");
  EXPECT_EQ(raised("01"), "Destination case C9 not found.");
  binMove.DESTBINID_Field().SetAsString("NA");
  EXPECT_EQ(raised("01"), "Bin Move Type not specified.");
  binMove.BMTYPE_Field().SetAsString("T");
  // Two answers: no result, which raises nothing here, then 405 with message M.
  Office.script("QueueBinMove",
                json::array({{{"noresult", true}}, {{"code", 405}, {"message", "M"}}}));
  // The call with no result returns quietly, and its bin counts as taken.
  EXPECT_EQ(raised("01"), "");
  // Sent again only once the move's taken bins are forgotten, as its marking does.
  ForgetBinMoveProgress(binMove);
  EXPECT_EQ(raised("01"), "Error occured at HO server side:\r\nM");
  // Six calls in all: one, two and one from the three cases, then the two after the checks. The
  // refused checks sent nothing.
  EXPECT_EQ(Office.callsOf("QueueBinMove").size(), 6u);
}

TEST_F(FetchedRows, ACaseMoveRefusedPartWayGoesOnFromTheBinsNotYetTaken) {
  struct TCase {
    const char* name;
    std::vector<std::string> bins;  // one row of quantity 1 each
    int refused;                    // the call the head office refuses first, from 0
    const char* first;              // source bins of the calls, " | " between them
    std::vector<std::string> kept;  // the bins noted as taken, "/" after each
    const char* second;
  };
  const TCase cases[] = {
      {"the second of two", {"B1", "B2"}, 1, "B1 | B2", {"B1/"}, "B2"},
      {"the first of two", {"B1", "B2"}, 0, "B1", {}, "B1 | B2"},
      {"the second of three", {"B1", "B2", "B3"}, 1, "B1 | B2", {"B1/"}, "B2 | B3"},
      {"the third of three", {"B1", "B2", "B3"}, 2, "B1 | B2 | B3", {"B1/B2/"}, "B3"},
  };
  int move = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "M" + std::to_string(++move);
    auto& binMove = rowOf<TBasePWBINMOVE>({id}, "BO_PW");
    binMove.BMTYPE_Field().SetAsString("T");
    TBOMap rows(false, true);
    for (const std::string& bin : c.bins) {
      auto& row = rowOf<TBasePWBINMOVESKUSERIAL>({id, bin, "S", "N"}, "BO_PW");
      row.QTY_Field().SetAsInteger(1);
      rows.AddBO(&row, false);
    }
    const auto sentBins = [&](size_t from) {
      std::string sent;
      const json calls = Office.callsOf("QueueBinMove");
      for (size_t i = from; i < calls.size(); ++i)
        sent += (sent.empty() ? "" : " | ") +
                calls[i].at("request").at("SourceBinId").get<std::string>();
      return sent;
    };
    // The first refused answers are empty and accepted; then 500 with message busy refuses the
    // next call. For the second of three: B1 is taken and B2 refused, so the first run sends B1 |
    // B2 and notes B1.
    json answers = json::array();
    for (int i = 0; i < c.refused; ++i) answers.push_back(json::object());
    answers.push_back({{"code", 500}, {"message", "busy"}});
    Office.script("QueueBinMove", answers);
    size_t before = Office.callsOf("QueueBinMove").size();
    try {
      // The refusal's message is raised as a runtime_error.
      QueueBinMove("01", &binMove, &rows, "C1", nullptr, nullptr);
      ADD_FAILURE() << "the refusal is raised";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "busy");
    }
    // The calls stop at the refused bin.
    EXPECT_EQ(sentBins(before), c.first);
    // What the head office took is committed at once, whatever the caller does next.
    const std::vector<std::string> kept = pw().Rows(
        "select replace(DETAIL, ascii_char(10), '/') from PWAGENTSTATUS where "
        "AGENTSTATUSID = 'Case Move " +
        id + "'");
    // The status row is keyed 'Case Move ' plus the id. DETAIL ends each bin with a line feed,
    // read here as '/'.
    EXPECT_EQ(kept, c.kept);

    before = Office.callsOf("QueueBinMove").size();
    // With the scripted answers used up, the next call sends the refused bin and those after it.
    QueueBinMove("01", &binMove, &rows, "C1", nullptr, nullptr);
    EXPECT_EQ(sentBins(before), c.second);
    // Every bin is noted until the caller forgets the move; a call meanwhile sends nothing.
    before = Office.callsOf("QueueBinMove").size();
    QueueBinMove("01", &binMove, &rows, "C1", nullptr, nullptr);
    EXPECT_EQ(sentBins(before), "");
    ForgetBinMoveProgress(binMove);
    // Forgetting the move removes its status row, leaving PWAGENTSTATUS empty.
    EXPECT_TRUE(pw().Rows("select AGENTSTATUSID from PWAGENTSTATUS").empty());
  }
}

TEST_F(FetchedRows, CustomerResourceGoesWithItsStandings) {
  // The resource has a last name, a pay-code date and a balance, but no last ship date. Of its two
  // standings, group 1 has no last transaction.
  pr().Exec(
      {"insert into PRCUSTRESS (RESSID, SHIPTOID, BRANCHID, RESSLASTNAME, PAYCODEDATE, REM_BAL) "
       "values ('R1', 'T1', '01', 'Doe', '2024-03-05', 12.5)",
       "insert into PRCUSTRESSSTANDING (RESSID, GROUPCODE, ELIG_GRP, LASTTRANSACTION) "
       "values ('R1', 2, 'B', '2024-02-01')",
       "insert into PRCUSTRESSSTANDING (RESSID, GROUPCODE, ELIG_GRP) values ('R1', 1, 'A')"});
  const TBOClassInfo& info = TBasePRCUSTRESS::StaticClassInfo();
  // The resource is loaded from the PR database by its key R1.
  auto* ress = static_cast<TBasePRCUSTRESS*>(TBusinessObject::getInstance(
      initPkValues(info.PKStructure, "R1"), info, anfLoadFromDB, afNothing, "BO_PR"));
  ASSERT_NE(ress, nullptr);
  EXPECT_EQ(WriteCustRess(*ress, "C1", nullptr, nullptr), 201);
  const json sent = Office.callsOf("WriteCustRess").at(0).at("request").at("CustRess");
  EXPECT_EQ(sent.at("RESSLASTNAME"), "Doe");
  EXPECT_EQ(sent.at("PAYCODEDATE"), "2024-03-05");
  // A null date is sent as an empty text, a date as date-only text, and the balance as a number.
  EXPECT_EQ(sent.at("LAST_SHIPDATE"), "");
  EXPECT_EQ(sent.at("REM_BAL"), 12.5);
  std::map<int, std::string> standings;
  // Keyed by group code so the check does not depend on the order sent. A null LASTTRANSACTION
  // arrives as "", giving "A ".
  for (const json& s : sent.at("CustRessStandings"))
    standings[s.at("GROUPCODE").get<int>()] =
        s.at("ELIG_GRP").get<std::string>() + " " + s.at("LASTTRANSACTION").get<std::string>();
  EXPECT_EQ(standings, (std::map<int, std::string>{{1, "A "}, {2, "B 2024-02-01"}}));

  // A 405 with message M raises the CustRess writing text, with M after CRLF.
  Office.script("WriteCustRess", json::array({{{"code", 405}, {"message", "M"}}}));
  try {
    WriteCustRess(*ress, "C1", nullptr, nullptr);
    FAIL() << "sent";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error occured during CustRess writing at HO server side:\r\nM");
  }
}

}  // namespace
}  // namespace kestrune::test
