// The upload job against the fake head office, with the station's databases on the Firebird
// peer: what goes, what is cleared, what stays marked when the head office does not take it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "common/text_utils.hpp"
#include "exchange/upload_groups.hpp"
#include "upload_station.hpp"

namespace kestrune::test {
namespace {

using nlohmann::json;

class UploadJob : public TUploadStation {};

/// A Z report, a customer with a bill-to address and a deleted ship-to address, a customer
/// changed only in a phone, a credit note, a gift certificate and an event collector, with the
/// markers the POS leaves.
void insertRows(TFbTestDatabase& pw) {
  pw.Exec({
      "INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, BRANCHID, FLOATIN, OPTYPE) VALUES "
      "('Z1', '0203', '2026-03-01', '02', 12.5, 'I')",
      "INSERT INTO PWCASHZDETAIL (CASHZID, PAYMENTTYPEID, CURRENCYID, SYSTOTAL, MANUALTOTAL, "
      "OPTYPE) VALUES ('Z1', 'CA', 'CAD', 10, 10, 'I')",
      // Only a detail of Z2 changed: its key and the detail go, no header item.
      "INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('Z2', '0203', "
      "'2026-03-02', '')",
      "INSERT INTO PWCASHZDETAIL (CASHZID, PAYMENTTYPEID, CURRENCYID, SYSTOTAL, MANUALTOTAL, "
      "OPTYPE) VALUES ('Z2', 'CA', 'CAD', 5, 5, 'U')",
      "INSERT INTO PWADDR (ADDRID, TAXZONEID, CITY, STREETNAME, OPTYPE) VALUES ('A1', 'QC', "
      "'Laval', 'Main', 'U')",
      "INSERT INTO PWADDR (ADDRID, TAXZONEID, CITY, OPTYPE) VALUES ('A3', 'QC', 'Gone', 'D')",
      "INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, LASTNAME, "
      "PRIMARYEMAILADDR, SENDPROMOEMAILS, OPTYPE) VALUES ('C1', 'A1', 'F', 'R', 'Roy', "
      "'roy@x.invalid', 'Y', 'U')",
      "INSERT INTO PWCUSTSHIPTO (CUSTID, ADDRID, OPTYPE) VALUES ('C1', 'A3', 'D')",
      "INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, LASTNAME, "
      "OPTYPE) VALUES ('C2', 'A9', 'E', 'R', 'Tremblay', '')",
      "INSERT INTO PWPHONENUMBER (PHONEID, CUSTID, TELTYPE, PHONENUMBER, INTLFMTPHONE, OPTYPE) "
      "VALUES ('P2', 'C2', 'H', '5551234', '+15145551234', 'U')",
      "INSERT INTO PWCREDITNOTE (CREDITNOTEID, CREDITAMOUNT, CREDITBALANCE, OPTYPE) VALUES "
      "('N1', 20, 15, 'I')",
      "INSERT INTO PWCREDITNOTEUSAGE (CREDITNOTEID, PAYMENTID, CUSTID, TRANSAMOUNT, OPTYPE) "
      "VALUES ('N1', 'PAY1', 'C1', 5, 'I')",
      "INSERT INTO PWGIFTCERTUSAGE (GIFTCERTID, PAYMENTID, BRANCHID, TRANSAMOUNT, ORDERID, "
      "OPTYPE) VALUES ('G1', 'PAY2', '02', 7.5, 'O1', 'I')",
      "INSERT INTO PWEVENTCOLLECTOR (EVENTID, CASHID, COMMENT, OPTYPE) VALUES ('E1', '0203', "
      "'drawer', 'I')",
  });
}

/// Every marker of the tables the road uses.
std::vector<std::string> markers(TFbTestDatabase& pw) {
  std::vector<std::string> out;
  for (const char* table :
       {"PWCASHZ", "PWCASHZDETAIL", "PWADDR", "PWCUSTOMER", "PWCUSTSHIPTO", "PWPHONENUMBER",
        "PWCREDITNOTE", "PWCREDITNOTEUSAGE", "PWGIFTCERTUSAGE", "PWEVENTCOLLECTOR"})
    for (const auto& m : pw.Rows(std::string("SELECT TRIM(OPTYPE) FROM ") + table +
                                 " WHERE OPTYPE IS NOT NULL AND OPTYPE <> ''"))
      out.push_back(std::string(table) + ":" + m);
  return out;
}

json requestFor(const std::vector<json>& requests, const std::string& keyField,
                const std::string& key) {
  for (const auto& r : requests)
    if (r.value(keyField, "") == key) return r;
  return json();
}

TEST_F(UploadJob, SendsEveryGroupClearsWhatWasAcceptedAndReportsTheCycle) {
  insertRows(*Pw);
  Pw->Exec(
      {"INSERT INTO PWSTATIONLOG (KEYDATEGMT, MODULENAME, MSGTYPE, RESULTCODE, VERSION, "
       "LOGLEVEL, TOSEND) VALUES (CURRENT_DATE, 'pos', 'Drawer opened', 201, '1.0', "
       "'info', 'Y')"});
  Run();

  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(markers(*Pw), std::vector<std::string>{});
  // The deleted address went with its ship-to rows.
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWADDR WHERE ADDRID = 'A3'"), "0");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCUSTSHIPTO"), "0");
  EXPECT_EQ(PwValue("SELECT STATUSCODE FROM PWAGENTSTATUS WHERE AGENTSTATUSID = 'KS_STAT_POLL'"),
            "1");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWSTATIONLOG WHERE TOSEND = 'Y'"), "0");
  EXPECT_TRUE(LoggedPart(Job(), "CashZ Z1 processed with success in "));

  const auto cashz = Requests("ManageCashZ");
  ASSERT_EQ(cashz.size(), 2u);
  const json z1 = requestFor(cashz, "cashZId", "Z1");
  EXPECT_EQ(z1["cashZHeader"]["reccreate"], "2026-03-01 00:00:00");
  EXPECT_EQ(z1["cashZHeader"]["floatin"], 12.5);
  EXPECT_EQ(z1["cashZHeader"]["cds_"], "1899-12-30 00:00:00");
  EXPECT_EQ(z1["authInfo"]["cashid"], "0203");
  EXPECT_EQ(z1["authInfo"]["branchid"], "02");
  const json z2 = requestFor(cashz, "cashZId", "Z2");
  EXPECT_TRUE(z2["cashZHeader"].is_null());
  ASSERT_EQ(z2["cashZDetails"].size(), 1u);
  EXPECT_EQ(z2["cashZDetails"][0]["systotal"], 5.0);

  const auto customers = Requests("ManageCustomer");
  ASSERT_EQ(customers.size(), 2u);
  const json c1 = requestFor(customers, "custid", "C1");
  EXPECT_EQ(c1["customer"]["email"], "roy@x.invalid");
  EXPECT_EQ(c1["customer"]["sendpromotionalemails"], true);
  ASSERT_EQ(c1["addresses"].size(), 2u);
  for (const auto& a : c1["addresses"]) {
    EXPECT_EQ(a["custid"], "C1");
    EXPECT_EQ(a["streetname"], "");
  }
  // A customer changed only in a phone goes with its whole stored row.
  const json c2 = requestFor(customers, "custid", "C2");
  EXPECT_EQ(c2["customer"]["lastname"], "Tremblay");
  EXPECT_EQ(c2["phonenumbers"][0]["intphone"], "+15145551234");

  const auto notes = Requests("ManageCreditNote");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["creditNote"]["creditbalance"], 0.0);
  EXPECT_EQ(notes[0]["creditNote"]["creditamount"], 20.0);
  // A gift certificate reached only through its usage: key and usage, no header item.
  const auto certs = Requests("ManageGiftCert");
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_TRUE(certs[0]["giftCert"].is_null());
  EXPECT_EQ(certs[0]["giftcertid"], "G1");

  const auto events = Requests("ManageEventCollector");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["eventCollector"]["eventtime"], "1899-12-30 00:00:00");
  EXPECT_EQ(events[0]["eventCollector"]["eventcode"]["isNull"], true);

  bool sentLog = false;
  for (const auto& r : Requests("WriteToQfCorpLog"))
    sentLog = sentLog || r.value("eventMsg", "") == "Drawer opened";
  EXPECT_TRUE(sentLog);
  EXPECT_EQ(NextRunInSec(), 30);
}

// ---- The head office does not take the request ----

struct TRefusal {
  const char* name;
  json answer;
  /// A part of the line that reports it.
  const char* line;
  /// The failure cost a wait (a call past its time): the header goes after the others from now
  /// on. Any other refusal came at once and is the header's failure alone.
  bool costly = false;
};
void PrintTo(const TRefusal& c, std::ostream* os) { *os << c.name; }

class HeadOfficeRefuses : public TUploadStation, public ::testing::WithParamInterface<TRefusal> {};

TEST_P(HeadOfficeRefuses, RowsStayMarkedUntilALater201) {
  const TRefusal& c = GetParam();
  Pw->Exec(
      {"INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('Z1', '0203', "
       "'2026-03-01', 'U')",
       "INSERT INTO PWCASHZDETAIL (CASHZID, PAYMENTTYPEID, CURRENCYID, SYSTOTAL, "
       "MANUALTOTAL, OPTYPE) VALUES ('Z1', 'CA', 'CAD', 10, 10, 'U')"});
  Office->script("ManageCashZ", json::array({c.answer}));
  RunPastDeadline("refusal");
  EXPECT_TRUE(LoggedPart(Job(), c.line)) << AllLines(Job());
  EXPECT_EQ(PwRows("SELECT TRIM(OPTYPE) FROM PWCASHZDETAIL"), std::vector<std::string>{"U"});
  EXPECT_EQ(PwRows("SELECT TRIM(OPTYPE) FROM PWCASHZ"), std::vector<std::string>{"U"});
  // The service was reached: this header failed, the run goes on.
  EXPECT_EQ(NextRunInSec(), 30);
  EXPECT_FALSE(LoggedPart(Job(), "General error in job")) << AllLines(Job());
  EXPECT_EQ(PwValue("SELECT STATUSCODE FROM PWAGENTSTATUS WHERE AGENTSTATUSID = "
                    "'KS_STAT_POLL'"),
            "ERR");
  EXPECT_EQ(LoggedPart(Job(), "CashZ Z1 goes after the others from now on, until it is accepted."),
            c.costly);
  EXPECT_EQ(Memory->mark("PWCASHZ", "Z1").has_value(), c.costly);

  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCASHZDETAIL WHERE OPTYPE <> ''"), "0");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCASHZ WHERE OPTYPE <> ''"), "0");
  // Sent at least once, never lost: a late answer leaves the header twice at the head office.
  EXPECT_EQ(Requests("ManageCashZ").size(), 2u);
  EXPECT_FALSE(Memory->mark("PWCASHZ", "Z1").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeadOfficeRefuses,
    ::testing::Values(
        TRefusal{"result400", {{"code", 400}, {"message", "bad"}}, "Error 400: \r\nbad"},
        TRefusal{"result405", {{"code", 405}, {"message", "server"}}, "Error 405: \r\nserver"},
        TRefusal{"result500", {{"code", 500}, {"message", "later"}}, "Error 500: \r\nlater"},
        TRefusal{"noResult", {{"noresult", true}}, "Error 0: \r\nThe answer has no result block."},
        TRefusal{"fault",
                 {{"fault", "Database down"}, {"status", 500}},
                 "Error returned while processing cashz Z1 in "},
        TRefusal{"anotherOperationsAnswer",
                 {{"as", "ManageOrder"}},
                 "The answer is ManageOrderResponse, not ManageCashZResponse."},
        // An error status of the office's web server: the service was reached.
        TRefusal{"http503",
                 {{"status", 503}, {"body", "busy"}},
                 "Error returned while processing cashz Z1 in "},
        TRefusal{"http404",
                 {{"status", 404}, {"body", "gone"}},
                 "Error returned while processing cashz Z1 in "},
        // Not SOAP at status 200 (a firewall's page), or the connection lost under the answer:
        // the service was reached all the same.
        TRefusal{"htmlPage200",
                 {{"raw", "<html><head><meta charset=utf-8></head><body>blocked</body></html>"}},
                 "The answer is not XML"},
        TRefusal{"xmlNotSoap200", {{"raw", "<status>busy</status>"}}, "not a SOAP envelope"},
        TRefusal{"dropped", {{"drop", true}}, "Error returned while processing cashz Z1 in "},
        TRefusal{"truncated", {{"truncate", true}}, "Error returned while processing cashz Z1 in "},
        // The call is kept past its time: the group ends, the run goes on.
        TRefusal{"pastTimeOut",
                 {{"hold", "refusal"}},
                 "The run's failed calls took more than 120 seconds: the group's other headers "
                 "wait for the next run.",
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// A header the head office answers with a Fault, every run the first of its group, holds back
// neither the headers after it nor the groups after its own.
TEST_F(UploadJob, AHeaderAnsweredWithAFaultDoesNotStopTheNextHeaderOrGroup) {
  Pw->Exec(
      {"INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('Z1', '0203', "
       "'2026-03-01', 'U')",
       "INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('Z2', '0203', "
       "'2026-03-02', 'U')",
       "INSERT INTO PWEVENTCOLLECTOR (EVENTID, OPTYPE) VALUES ('E1', 'I')"});
  Office->script("ManageCashZ", json::array({{{"fault", "Z1 violates a constraint"}}}));
  Run();

  EXPECT_EQ(PwRows("SELECT CASHZID || TRIM(OPTYPE) FROM PWCASHZ ORDER BY 1"),
            (std::vector<std::string>{"Z1U", "Z2"}));
  EXPECT_EQ(PwRows("SELECT EVENTID || TRIM(OPTYPE) FROM PWEVENTCOLLECTOR"),
            std::vector<std::string>{"E1"});
  const auto errors = ErrorLines(Job());
  ASSERT_EQ(errors.size(), 1u) << AllLines(Job());
  EXPECT_EQ(errors[0].rfind("Error returned while processing cashz Z1 in ", 0), 0u);
  EXPECT_NE(errors[0].find(" seconds. Error: Z1 violates a constraint"), std::string::npos);
  EXPECT_EQ(StatusOf(Job(), "Processing cashz tables..."), "1 processed, 1 in error, 0 suspended");
  EXPECT_EQ(PwValue("SELECT STATUSCODE || ' ' || DETAIL FROM PWAGENTSTATUS WHERE AGENTSTATUSID = "
                    "'KS_STAT_POLL'"),
            "ERR 2 processed, 1 in error, 0 suspended");
  EXPECT_EQ(NextRunInSec(), 30);
}

// ---- What failed calls cost: the item, its group, the run ----

std::string cashZRow(const std::string& id) {
  return "INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('" + id +
         "', '0203', '2026-03-01', 'U')";
}
std::string customerRow(const std::string& id) {
  return "INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, LASTNAME, "
         "OPTYPE) VALUES ('" +
         id + "', 'A" + id + "', 'F', 'R', 'Roy', 'U')";
}
std::string eventRow(const std::string& id) {
  return "UPDATE OR INSERT INTO PWEVENTCOLLECTOR (EVENTID, OPTYPE) VALUES ('" + id +
         "', 'I') MATCHING (EVENTID)";
}

/// The keys a field of the operation's requests carried, in the order they came.
std::vector<std::string> sentKeys(const std::vector<json>& requests, const char* field) {
  std::vector<std::string> keys;
  for (const json& r : requests) keys.push_back(r.value(field, ""));
  return keys;
}

const json kErrorPage = {{"status", 502}, {"raw", "<html><h1>502 Bad Gateway</h1></html>"}};
/// Just under the time from which a failure costs a wait.
constexpr std::chrono::milliseconds kUnderSlow = kSlowFailure - std::chrono::milliseconds(100);

// Within the run's budget a failed call is its header's alone: the next header and the groups
// after go. A failure that came in under 10 seconds (an error page, a Fault, a refusal) leaves
// nothing in the job's memory; one that took 10 seconds or more costs a wait, and its header
// goes after the others from the next run on.
TEST_F(UploadJob, WithinTheRunsBudgetAFailureIsItsHeadersAlone) {
  const struct {
    const char* name;
    json answers;
    /// The time each answer took, by its hold; none: at once.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> late;
    /// The places among the four sent of those accepted and of those remembered.
    std::vector<std::size_t> accepted, remembered;
  } cases[] = {
      {"errorPages",
       json::array({kErrorPage, kErrorPage, json::object(), kErrorPage}),
       {},
       {2},
       {}},
      {"faultsJustUnderTheSlowBound",
       json::array({{{"fault", "Database busy"}, {"hold", "u1"}},
                    {{"fault", "Database busy"}, {"hold", "u2"}},
                    {{"code", 500}, {"hold", "u3"}},
                    {{"code", 500}, {"hold", "u4"}}}),
       {{"u1", kUnderSlow}, {"u2", kUnderSlow}, {"u3", kUnderSlow}, {"u4", kUnderSlow}},
       {},
       {}},
      {"slowFaultsAndRefusals",
       json::array({{{"fault", "Database down"}, {"hold", "s1"}},
                    {{"code", 500}, {"hold", "s2"}},
                    json::object(),
                    {{"fault", "Database down"}, {"hold", "s3"}}}),
       {{"s1", kSlowFailure}, {"s2", kSlowFailure}, {"s3", kSlowFailure}},
       {2},
       {0, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a job that remembers nothing yet. The headers go in the order the database
    // gives them, which its deleted rows may change.
    Memory = std::make_shared<TUploadMemory>();
    Pw->Exec({"DELETE FROM PWCASHZ", cashZRow("Z1"), cashZRow("Z2"), cashZRow("Z3"), cashZRow("Z4"),
              eventRow("E1")});
    const std::size_t before = Requests("ManageCashZ").size();
    Office->script("ManageCashZ", c.answers);
    Clock.advance(std::chrono::hours(1));
    WhileLate(c.late, [this] { Run(); });

    auto sent = sentKeys(Requests("ManageCashZ"), "cashZId");
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(sent.size(), 4u) << AllLines(Job());
    std::set<std::string> marked{"Z1", "Z2", "Z3", "Z4"};
    for (std::size_t i : c.accepted) marked.erase(sent[i]);
    EXPECT_EQ(PwRows("SELECT CASHZID FROM PWCASHZ WHERE OPTYPE = 'U' ORDER BY 1"),
              std::vector<std::string>(marked.begin(), marked.end()));
    std::vector<std::size_t> remembered;
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (const auto mark = Memory->mark("PWCASHZ", sent[i])) {
        remembered.push_back(i);
        EXPECT_EQ(mark->costly, 1) << sent[i];
      }
    EXPECT_EQ(remembered, c.remembered);
    EXPECT_FALSE(LoggedPart(Job(), "wait for the next run")) << AllLines(Job());
    // The run went on.
    EXPECT_EQ(PwRows("SELECT EVENTID || TRIM(OPTYPE) FROM PWEVENTCOLLECTOR"),
              std::vector<std::string>{"E1"});
    EXPECT_EQ(NextRunInSec(), 30);
  }
}

// Two credit notes and two gift certificates that the head office answers with an HTML page at
// every run (its handler throws on them), and nothing fresh in their groups. A page that comes at
// once is their failure alone: they go at every run, and so does everything after them. A page
// that takes 10 seconds costs a wait: each counts it, and from its second in a row it is held
// back, whatever came before it, so from the third run on they wait without a call. The groups
// after them go at every run, and the failing items keep their markers.
TEST_F(UploadJob, ItemsFailingAtEveryRunAreHeldBackByTheirOwnCountNeverTheGroupsAfterThem) {
  Pw->Exec({"INSERT INTO PWCREDITNOTE (CREDITNOTEID, CREDITAMOUNT, OPTYPE) VALUES ('N1', 20, 'U')",
            "INSERT INTO PWCREDITNOTE (CREDITNOTEID, CREDITAMOUNT, OPTYPE) VALUES ('N2', 30, 'U')",
            "INSERT INTO PWGIFTCERT (GIFTCERTID, CREATIONDATE, BRANCHID, CERTCREDLIMIT, "
            "CERTBALANCE, OPTYPE) VALUES ('G1', '2026-03-01', '02', 50, 50, 'U')",
            "INSERT INTO PWGIFTCERT (GIFTCERTID, CREATIONDATE, BRANCHID, CERTCREDLIMIT, "
            "CERTBALANCE, OPTYPE) VALUES ('G2', '2026-03-01', '02', 50, 50, 'U')"});
  const json page = {{"raw", "<html><body><h1>Internal Server Error</h1></body></html>"}};
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow page" : "page at once");
    Memory = std::make_shared<TUploadMemory>();
    // The failing items' calls, and the held-back lines, at each of the three runs.
    const std::vector<std::size_t> calls =
        slow ? std::vector<std::size_t>{4, 4, 0} : std::vector<std::size_t>{4, 4, 4};
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1));
      const std::string tag = (slow ? "s" : "q") + std::to_string(run);
      Pw->Exec({eventRow("E" + tag)});
      std::vector<std::pair<std::string, std::chrono::milliseconds>> late;
      for (const char* op : {"ManageCreditNote", "ManageGiftCert"}) {
        json answers = json::array();
        for (int i = 0; i < 2; ++i) {
          json answer = page;
          if (slow) {
            const std::string hold = tag + op + std::to_string(i);
            answer["hold"] = hold;
            late.emplace_back(hold, kSlowFailure);
          }
          answers.push_back(answer);
        }
        Office->script(op, answers);
      }
      const std::size_t before =
          Requests("ManageCreditNote").size() + Requests("ManageGiftCert").size();
      const std::size_t fetches = Requests("GetAgentRequest").size();
      // Past the 15 minutes after which the station asks for its agent requests again.
      Clock.advance(std::chrono::minutes(20));
      WhileLate(late, [this] { Run(); });

      EXPECT_EQ(Requests("ManageCreditNote").size() + Requests("ManageGiftCert").size(),
                before + calls[run])
          << AllLines(Job());
      // Everything after them went: the event, the station's own agent requests.
      EXPECT_EQ(PwValue("SELECT TRIM(OPTYPE) FROM PWEVENTCOLLECTOR WHERE EVENTID = 'E" + tag + "'"),
                "");
      EXPECT_EQ(Requests("GetAgentRequest").size(), fetches + 1);
      EXPECT_FALSE(LoggedPart(Job(), "General error in job"));
      EXPECT_FALSE(LoggedPart(Job(), "wait for the next run"));
      EXPECT_EQ(NextRunInSec(), 30);
      EXPECT_EQ(LoggedPart(Job(), "Credit Note N1 goes after the others from now on"),
                slow && run == 0);
      EXPECT_EQ(LoggedPart(Job(),
                           "Gift Cert G2 failed at a cost 2 times in a row: held back 30 "
                           "minutes, then it goes after the others, until it is "
                           "accepted."),
                slow && run == 1);
      if (slow && run == 2) {
        EXPECT_EQ(StatusOf(Job(), "Processing credit note tables..."),
                  "0 processed, 0 in error, 2 suspended");
        EXPECT_TRUE(LoggedPart(Job(),
                               "2 held back: each failed at a cost in a row in earlier "
                               "runs, and goes again, after the others, once its hold "
                               "has passed."));
      }
    }
    EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCREDITNOTE WHERE OPTYPE = 'U'"), "2");
    EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWGIFTCERT WHERE OPTYPE = 'U'"), "2");
  }
}

// A degraded head office answers every Manage call with a Fault after 9.9 seconds, just under the
// time from which one failure costs a wait. The run adds up its failed calls' time: the failure
// that takes it past 120 seconds costs a wait and ends its group, and a failure in a later group
// then ends the run, which says why. The next run, the office back, sends the headers that did
// not fail at a cost first.
TEST_F(UploadJob, FailedCallsPastTheRunsBudgetEndTheirGroupAndThenTheRun) {
  std::vector<std::string> keys;
  json faults = json::array();
  std::vector<std::pair<std::string, std::chrono::milliseconds>> late;
  for (int i = 1; i <= 14; ++i) {
    keys.push_back(fmt::format("Z{:02}", i));
    Pw->Exec({cashZRow(keys.back())});
    faults.push_back({{"fault", "Database busy"}, {"hold", keys.back()}});
    late.emplace_back(keys.back(), kUnderSlow);
  }
  Pw->Exec({eventRow("E1")});
  Office->script("ManageCashZ", faults);
  Office->script("ManageEventCollector", json::array({{{"fault", "Database busy"}}}));
  WhileLate(late, [this] { Run(); });

  // 12 faults take 118.8 seconds; the 13th passes the budget.
  const std::vector<std::string> first(keys.begin(), keys.begin() + 13);
  EXPECT_EQ(sentKeys(Requests("ManageCashZ"), "cashZId"), first) << AllLines(Job());
  for (const std::string& key : first)
    EXPECT_EQ(Memory->mark("PWCASHZ", key).has_value(), key == "Z13") << key;
  EXPECT_TRUE(LoggedPart(Job(),
                         "The run's failed calls took more than 120 seconds: the group's "
                         "other headers wait for the next run."));
  EXPECT_EQ(Requests("ManageEventCollector").size(), 1u);
  EXPECT_TRUE(Requests("GetAgentRequest").empty());
  EXPECT_TRUE(Logged(Job(),
                     "General error in job \"Send POS Data To Interim Job\" : \r\nThe "
                     "run's failed calls took more than 120 seconds, and a call failed "
                     "again in a later group: the groups left wait for the next run."))
      << AllLines(Job());
  EXPECT_EQ(NextRunInSec(), 120);
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCASHZ WHERE OPTYPE = 'U'"), "14");
  EXPECT_EQ(PwRows("SELECT TRIM(OPTYPE) FROM PWEVENTCOLLECTOR"), std::vector<std::string>{"I"});

  Office->script("ManageCashZ", json::array());
  Clock.advance(std::chrono::minutes(2));
  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  auto sent = sentKeys(Requests("ManageCashZ"), "cashZId");
  sent.erase(sent.begin(), sent.begin() + 13);
  std::vector<std::string> expected(keys.begin(), keys.begin() + 12);
  expected.insert(expected.end(), {"Z14", "Z13"});
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCASHZ WHERE OPTYPE = 'U'"), "0");
  EXPECT_EQ(PwRows("SELECT TRIM(OPTYPE) FROM PWEVENTCOLLECTOR"), std::vector<std::string>{""});
  EXPECT_FALSE(Memory->mark("PWCASHZ", "Z13").has_value());
}

// A call kept past its deadline spends the run's budget: it ends its group, and the groups after
// it go; an error page that comes at once fails its header alone.
TEST_F(UploadJob, AnErrorPageCostsItsHeaderAloneADeadlineItsGroupAndTheRunGoesOn) {
  struct TCase {
    const char* name;
    json answer;
    /// The customer calls of the run, and the customers still marked after it.
    std::size_t calls;
    const char* marked;
  };
  const TCase cases[] = {
      {"HTML 502",
       {{"status", 502}, {"raw", "<html><body><h1>502 Bad Gateway</h1></body></html>"}},
       2,
       "1"},
      {"past the deadline", {{"hold", "customer"}}, 1, "2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pw->Exec({"DELETE FROM PWCUSTOMER", "DELETE FROM PWAGENTSTATUS", customerRow("C1"),
              customerRow("C2"), eventRow("E1")});
    Office->script("ManageCustomer", json::array({c.answer}));
    const std::size_t calls = Requests("ManageCustomer").size();
    const std::size_t fetches = Requests("GetAgentRequest").size();
    Clock.advance(std::chrono::hours(1));
    RunPastDeadline(c.answer.value("hold", "none"));

    const auto sent = Requests("ManageCustomer");
    ASSERT_EQ(sent.size(), calls + c.calls) << AllLines(Job());
    const std::string first = sent[calls]["custid"];
    EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCUSTOMER WHERE OPTYPE = 'U'"), c.marked);
    EXPECT_EQ(PwValue("SELECT TRIM(OPTYPE) FROM PWCUSTOMER WHERE CUSTID = '" + first + "'"), "U");
    EXPECT_TRUE(LoggedPart(Job(), "Error returned while processing customer" + first + " in "))
        << AllLines(Job());
    // The groups after it ran: the event collector went, the agent requests were asked for.
    EXPECT_EQ(PwRows("SELECT EVENTID || TRIM(OPTYPE) FROM PWEVENTCOLLECTOR"),
              std::vector<std::string>{"E1"});
    EXPECT_EQ(Requests("GetAgentRequest").size(), fetches + 1);
    EXPECT_EQ(PwValue("SELECT STATUSCODE FROM PWAGENTSTATUS WHERE AGENTSTATUSID = "
                      "'KS_STAT_POLL'"),
              "ERR");
    EXPECT_EQ(NextRunInSec(), 30);
  }
}

// A service that takes calls and never answers them: the first call past its time spends the
// run's budget and ends its group, and the next failure, in a later group, ends the run. What it
// did not send waits, marked.
TEST_F(UploadJob, AfterATimeOutAFailureInALaterGroupEndsTheRun) {
  Pw->Exec({customerRow("C1"), eventRow("E1")});
  Office->script("ManageCustomer", json::array({{{"hold", "never"}}}));
  Office->script("ManageEventCollector", json::array({{{"fault", "no"}}}));
  const std::size_t fetches = Requests("GetAgentRequest").size();
  RunPastDeadline("never");

  EXPECT_EQ(Requests("ManageCustomer").size(), 1u) << AllLines(Job());
  EXPECT_EQ(Requests("ManageEventCollector").size(), 1u) << AllLines(Job());
  EXPECT_EQ(PwValue("SELECT TRIM(OPTYPE) FROM PWCUSTOMER WHERE CUSTID = 'C1'"), "U");
  EXPECT_EQ(PwRows("SELECT EVENTID || TRIM(OPTYPE) FROM PWEVENTCOLLECTOR"),
            std::vector<std::string>{"E1I"});
  EXPECT_EQ(Requests("GetAgentRequest").size(), fetches) << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(),
                         "a call failed again in a later group: the groups left wait for "
                         "the next run."));
  EXPECT_EQ(NextRunInSec(), 120);
}

// A header whose call always runs past its time: each time-out ends its group, whose other
// headers go first at the next run; at its second in a row it is held back 30 minutes, then goes
// after the others again until it is accepted, and accepted it is forgotten. The head-office API
// down at every run (its own agent requests not reached after the time-out) changes nothing: an
// outage of the other service says nothing of the interim service's time-outs.
class AHeaderThatAlwaysTimesOut : public TUploadStation,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(AHeaderThatAlwaysTimesOut, GoesLastThenIsHeldBack) {
  const bool apiDown = GetParam();
  Pw->Exec({cashZRow("Z1"), cashZRow("Z2")});
  Office->script("ManageCashZ", json::array({{{"hold", "t1"}}}));
  RunPastDeadline("t1", apiDown ? "WS_HO=http://127.0.0.1:1/soap/IPOSApi\n" : "");
  EXPECT_EQ(sentKeys(Requests("ManageCashZ"), "cashZId"), std::vector<std::string>{"Z1"});
  EXPECT_TRUE(
      LoggedPart(Job(), "CashZ Z1 goes after the others from now on, until it is accepted."))
      << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(), "the group's other headers wait for the next run."));
  EXPECT_EQ(LoggedPart(Job(), "The service is not reached: "), apiDown);
  EXPECT_EQ(NextRunInSec(), 30);

  Office->script("ManageCashZ", json::array({json::object(), {{"hold", "t2"}}}));
  Clock.advance(std::chrono::minutes(1));
  RunPastDeadline("t2");
  EXPECT_EQ(sentKeys(Requests("ManageCashZ"), "cashZId"),
            (std::vector<std::string>{"Z1", "Z2", "Z1"}));
  EXPECT_TRUE(LoggedPart(Job(),
                         "CashZ Z1 failed at a cost 2 times in a row: held back 30 "
                         "minutes, then it goes after the others, until it is accepted."))
      << AllLines(Job());
  EXPECT_EQ(LoggedPart(Job(), "The service is not reached: "), apiDown);
  EXPECT_FALSE(LoggedPart(Job(), "is not held back"));
  EXPECT_EQ(PwRows("SELECT CASHZID FROM PWCASHZ WHERE OPTYPE = 'U'"),
            std::vector<std::string>{"Z1"});

  Clock.advance(std::chrono::minutes(1));
  Run();
  EXPECT_EQ(Requests("ManageCashZ").size(), 3u);
  EXPECT_EQ(StatusOf(Job(), "Processing cashz tables..."), "0 processed, 0 in error, 1 suspended");

  Clock.advance(TUploadMemory::kFirstHold);
  Run();
  // Only the own agent requests failed, when the API is down.
  for (const std::string& line : ErrorLines(Job()))
    EXPECT_TRUE(apiDown && line.starts_with("Error fulfilling download request AGENTREQUEST"))
        << line;
  EXPECT_EQ(Requests("ManageCashZ").size(), 4u);
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCASHZ WHERE OPTYPE = 'U'"), "0");
  // Accepted, it is forgotten: changed again, it goes at once.
  EXPECT_FALSE(Memory->mark("PWCASHZ", "Z1").has_value());
  Pw->Exec({"UPDATE PWCASHZ SET OPTYPE = 'U' WHERE CASHZID = 'Z1'"});
  Run();
  EXPECT_EQ(Requests("ManageCashZ").size(), 5u);
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCASHZ WHERE OPTYPE = 'U'"), "0");
}

INSTANTIATE_TEST_SUITE_P(UploadJob, AHeaderThatAlwaysTimesOut, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "apiDown" : "apiUp"; });

// An item's hold, by its costly failures in a row: none at the first, then 30 minutes doubling up
// to 6 hours.
TEST(UploadMemory, AHoldDoublesFromThirtyMinutesUpToSixHours) {
  const std::pair<int, int> cases[] = {{1, 0},   {2, 30},  {3, 60},  {4, 120},
                                       {5, 240}, {6, 360}, {7, 360}, {1000, 360}};
  for (const auto& [costly, minutes] : cases) {
    const TUploadMemory::TMark mark{costly, {}};
    EXPECT_EQ(mark.hold(), std::chrono::minutes(minutes)) << costly;
  }
}

// An item's tries after whose failed call the service was not reached: the first holds nothing,
// not even its place; from the second in a row each counts as a costly failure of its own, the
// second at least, whatever it had counted before; a success forgets them, and a failed try the
// service answered after ends the row.
TEST(UploadMemory, TriesBeforeTheServiceWentCountFromTheSecondInARow) {
  const struct {
    const char* name;
    /// Costly failures counted before the tries.
    int costlyBefore;
    int tries;
    bool answeredAfter;
    int costly;
    TUploadMemory::TState state;
  } cases[] = {
      {"once", 0, 1, false, 0, TUploadMemory::TState::Fresh},
      {"twice", 0, 2, false, 2, TUploadMemory::TState::Waiting},
      {"thrice", 0, 3, false, 3, TUploadMemory::TState::Waiting},
      {"onceAfterACostlyFailure", 1, 1, false, 1, TUploadMemory::TState::Last},
      {"twiceAfterACostlyFailure", 1, 2, false, 2, TUploadMemory::TState::Waiting},
      {"twiceAfterTwoCostlyFailures", 2, 2, false, 3, TUploadMemory::TState::Waiting},
      {"onceAnsweredAfterOnce", 0, 1, true, 0, TUploadMemory::TState::Fresh},
      {"onceAfterACostlyFailureAnsweredAfterOnce", 1, 1, true, 1, TUploadMemory::TState::Last},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TUploadMemory memory;
    for (int i = 0; i < c.costlyBefore; ++i) memory.count("PWCREDITNOTE", "N1");
    // A hold counted before the tries has passed.
    if (c.costlyBefore > 0) {
      auto mark = *memory.mark("PWCREDITNOTE", "N1");
      mark.at -= TUploadMemory::kMaxHold;
      memory.remember("PWCREDITNOTE", "N1", mark);
    }
    for (int i = 0; i < c.tries; ++i) memory.countDropped("PWCREDITNOTE", "N1");
    // A try the service answered after, then one more try after which it went.
    if (c.answeredAfter) {
      memory.answeredAfter("PWCREDITNOTE", "N1");
      memory.countDropped("PWCREDITNOTE", "N1");
    }
    EXPECT_EQ(memory.mark("PWCREDITNOTE", "N1")->costly, c.costly);
    EXPECT_EQ(memory.mark("PWCREDITNOTE", "N1")->dropped, c.answeredAfter ? 1 : c.tries);
    EXPECT_EQ(memory.state("PWCREDITNOTE", "N1"), c.state);
    memory.forget("PWCREDITNOTE", "N1");
    EXPECT_EQ(memory.state("PWCREDITNOTE", "N1"), TUploadMemory::TState::Fresh);
  }
}

// A service not reached (its document names an address where nothing listens) ends the run at
// its first header: every later call would wait for it as well.
TEST_F(UploadJob, AServiceNotReachedEndsTheRunAtItsFirstHeader) {
  Pw->Exec({cashZRow("Z1"), cashZRow("Z2"),
            "INSERT INTO PWEVENTCOLLECTOR (EVENTID, OPTYPE) VALUES ('E1', 'I')"});
  Office->script(
      "document",
      json::array(
          {{{"raw", R"(<definitions xmlns="http://schemas.xmlsoap.org/wsdl/" )"
                    R"(xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" targetNamespace="urn:x">)"
                    R"(<service name="QFGSSService"><port name="QFGSSPort"><soap:address )"
                    R"(location="http://127.0.0.1:1/webservice_interim/SOAP/QFGSS/"/></port>)"
                    R"(</service></definitions>)"}}}));
  Run();
  EXPECT_TRUE(LoggedPart(Job(), "General error in job")) << AllLines(Job());
  EXPECT_FALSE(LoggedPart(Job(), "goes after the others"));
  EXPECT_TRUE(Requests("GetAgentRequest").empty());
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCASHZ WHERE OPTYPE = 'U'"), "2");
  EXPECT_EQ(PwRows("SELECT TRIM(OPTYPE) FROM PWEVENTCOLLECTOR"), std::vector<std::string>{"I"});
  EXPECT_EQ(NextRunInSec(), 120);
}

std::string layawayRow(const std::string& id) {
  return "INSERT INTO PWLAYAWAYINFO (ORDERID, LAYAWAYID, CUSTID, BRANCHID, LAYAWAYTYPEID, LTOTAL, "
         "REQDOWNPAYMENT, PAID, PREVPAYMENTAMT, MISSINGPAYMENT, REMAININGAMT, "
         "NEXTPAYMENTMINAMOUNT, LLINESCOUNT, LUNITCOUNT, LSUBTOTAL, LTAXTOTAL, OPTYPE) VALUES ('O" +
         id + "', '" + id + "', 'C1', '02', 'T', 10, 0, 0, 0, 0, 10, 0, 1, 1, 10, 0, 'U')";
}

// The store's line drops while a header's call is in flight: the call times out, and the next
// interim call does not reach the service (the client fetches the interim document again, which
// fails): a customer's header at once, or the station log after a layaway that the head-office
// API took. The header had failed at a cost once before, so its time-out holds it back; the
// interim service not reached after it says the line may have been at fault (the API's success
// says nothing of the other service), and the hold turns back into a plain mark: once the line is
// back, the next run sends it.
struct TDroppedLine {
  const char* name;
  /// The rows of the second run, whose first interim call after the header's is not reached.
  std::vector<std::string> rows;
  /// The header group's call not reached ends the run; the station log's stops the log alone.
  bool endsTheRun;
};
void PrintTo(const TDroppedLine& c, std::ostream* os) { *os << c.name; }

class ADroppedLine : public TUploadStation, public ::testing::WithParamInterface<TDroppedLine> {};

TEST_P(ADroppedLine, HoldsNothingWhenTheServiceIsThenNotReached) {
  const TDroppedLine& c = GetParam();
  Pw->Exec({cashZRow("Z1"), customerRow("C1")});
  Office->script("ManageCashZ", json::array({{{"fault", "Database busy"}, {"hold", "slow"}}}));
  WhileLate({{"slow", kSlowFailure}}, [this] { Run(); });
  ASSERT_TRUE(Memory->mark("PWCASHZ", "Z1").has_value()) << AllLines(Job());
  EXPECT_EQ(Requests("ManageCustomer").size(), 1u);

  Pw->Exec(c.rows);
  Office->script("ManageCashZ", json::array({{{"hold", "dropped"}}}));
  Office->script("document", json::array({{{"status", 503}}}));
  Clock.advance(std::chrono::minutes(1));
  RunPastDeadline("dropped");
  EXPECT_TRUE(LoggedPart(Job(), "CashZ Z1 failed at a cost 2 times in a row: held back"))
      << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(),
                         "CashZ Z1 is not held back: the service was not reached after "
                         "its failure, which may have been the line's."));
  EXPECT_EQ(LoggedPart(Job(), "General error in job"), c.endsTheRun);
  EXPECT_EQ(Requests("ManageCustomer").size(), 1u);
  EXPECT_EQ(Office->callsOf("ManageRecords").size(), c.endsTheRun ? 0u : 1u);
  const auto mark = Memory->mark("PWCASHZ", "Z1");
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->costly, 1);

  Office->script("document", json::array());
  Office->script("ManageCashZ", json::array());
  Clock.advance(std::chrono::minutes(2));
  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(Requests("ManageCashZ").size(), 3u);
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCASHZ WHERE OPTYPE = 'U'"), "0");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCUSTOMER WHERE OPTYPE = 'U'"), "0");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWSTATIONLOG WHERE TOSEND = 'Y'"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    UploadJob, ADroppedLine,
    ::testing::Values(TDroppedLine{"atTheNextHeader", {customerRow("C2")}, true},
                      TDroppedLine{
                          "afterAnApiSuccess",
                          {layawayRow("L1"),
                           "INSERT INTO PWSTATIONLOG (KEYDATEGMT, MODULENAME, MSGTYPE, RESULTCODE, "
                           "LOGLEVEL, TOSEND) VALUES (CURRENT_DATE, 'pos', 'a', 201, 'info', 'Y')"},
                          false}),
    [](const auto& info) { return std::string(info.param.name); });

// An item whose call brings the head office down: its worker dies on the call (the line drops at
// once; the client sends the request again on a new connection), and the office restarts, down
// until the test brings it up again once the run is over: it answers every request with 503, or
// its port is closed (connects refused). The item is a credit note of the interim service or a
// layaway row of the head-office API, after a neighbour the head office refuses at once at every
// run. Once, the service going after the item's call may have been the line's: nothing is held.
// At the item's second try in a row after which the service went, that counts as its own costly
// failure: it is held back, and from the third run on what is behind it goes (the gift
// certificate, the order and the event; the other layaways, the rental detail, the agent
// requests' fetch and the station log). A line that drops on the credit note with the service
// working after it holds nothing, whatever the run, nor does a proxy's 503 page for the layaway.
// Nothing else is ever counted: not the neighbour, not the items that met the office down.
struct TWorkerDies {
  const char* name;
  /// The culprit is the layaway L1 (else the credit note N1).
  bool api;
  /// Its answer at each run it is tried.
  json answer;
  /// Its calls after each run.
  std::vector<std::size_t> calls;
  /// The first run whose items behind it go.
  std::size_t behindGoAt;
  /// The runs before that one end on the service not reached.
  bool endsTheRun;
  /// What such a run logs of the office down, if it is down.
  const char* downLine;
  /// Whether the item is counted by the service going after it.
  bool counted = true;
  /// The layaway is the last call to the head-office API before the interim service's.
  bool lastOfItsService = false;
};
void PrintTo(const TWorkerDies& c, std::ostream* os) { *os << c.name; }

class AnItemBringingTheServiceDown : public TUploadStation,
                                     public ::testing::WithParamInterface<TWorkerDies> {};

TEST_P(AnItemBringingTheServiceDown, IsHeldBackByItsOwnCountSoTheGroupsBehindGo) {
  const TWorkerDies& c = GetParam();
  const std::string table = c.api ? "PWLAYAWAYINFO" : "PWCREDITNOTE";
  const std::string op = c.api ? "ManageRecords" : "ManageCreditNote";
  const std::string shown = c.api ? "Layaway info " : "Credit Note ";
  // Each item's calls, by its key.
  const auto keyOf = [&](const json& request) {
    if (!c.api) return request.value("creditnoteid", "");
    for (const json& f : request.at("RecordArray")[0].at("Fields"))
      if (f.at("FieldName") == "LAYAWAYID") return f.value("ValueStr", "");
    return std::string();
  };
  const auto callsOf = [&](const std::string& key) {
    std::size_t n = 0;
    for (const json& r : Requests(op)) n += keyOf(r) == key;
    return n;
  };
  std::vector<std::string> behind;
  const char* culprit = c.api ? "L1" : "N1";
  const char* neighbour = c.api ? "L0" : "N0";
  if (c.api) {
    Pw->Exec({layawayRow("L0"), layawayRow("L1"),
              "INSERT INTO PWRENTALDETAIL (RENTALDETAILID, ORDERID, CUSTID, BRANCHID, PRODUCTID, "
              "SKUID, OPTYPE) VALUES ('R1', 'O9', 'C1', '02', 'P', 'S', 'U')"});
    if (c.lastOfItsService) {
      // A credit note sent first keeps the interim service's document for the rental detail,
      // whose call is then the last of the run.
      Pw->Exec({"INSERT INTO PWCREDITNOTE (CREDITNOTEID, CREDITAMOUNT, OPTYPE) VALUES ('N9', 10, "
                "'U')"});
      behind = {"R1"};
    } else {
      Pw->Exec({layawayRow("L2"), layawayRow("L3"),
                "INSERT INTO PWSTATIONLOG (KEYDATEGMT, MODULENAME, MSGTYPE, RESULTCODE, LOGLEVEL, "
                "TOSEND) VALUES (CURRENT_DATE, 'pos', 'a', 201, 'info', 'Y')"});
      behind = {"L2", "L3", "R1", "S"};
    }
  } else {
    Pw->Exec(
        {"INSERT INTO PWCREDITNOTE (CREDITNOTEID, CREDITAMOUNT, OPTYPE) VALUES ('N0', 10, 'U')",
         "INSERT INTO PWCREDITNOTE (CREDITNOTEID, CREDITAMOUNT, OPTYPE) VALUES ('N1', 20, 'U')",
         "INSERT INTO PWGIFTCERT (GIFTCERTID, CREATIONDATE, BRANCHID, CERTCREDLIMIT, "
         "CERTBALANCE, OPTYPE) VALUES ('G1', '2026-03-01', '02', 50, 50, 'U')",
         "INSERT INTO PWORDER (ORDERID, CUSTID, ORDERDATE, SHIPDATE, CREATIONBRANCHID, CASHID, "
         "CASHIEREMPLOYEEID, OPTYPE) VALUES ('O1', 'C1', '2026-03-01', '2026-03-01', '02', "
         "'0203', 'E1', 'U')",
         eventRow("E1")});
    behind = {"E", "G", "O"};
  }
  const auto behindMarked = [&] {
    if (c.api)
      return PwRows(
          "SELECT LAYAWAYID FROM PWLAYAWAYINFO WHERE OPTYPE = 'U' AND LAYAWAYID > 'L1' UNION ALL "
          "SELECT RENTALDETAILID FROM PWRENTALDETAIL WHERE OPTYPE = 'U' UNION ALL SELECT 'S' FROM "
          "PWSTATIONLOG WHERE TOSEND = 'Y' AND MODULENAME = 'pos' ORDER BY 1");
    return PwRows(
        "SELECT 'G' FROM PWGIFTCERT WHERE OPTYPE = 'U' UNION ALL SELECT 'O' FROM PWORDER WHERE "
        "OPTYPE = 'U' UNION ALL SELECT 'E' FROM PWEVENTCOLLECTOR WHERE OPTYPE = 'I' ORDER BY 1");
  };
  // As the job remembers it: by its primary key.
  const auto culpritMark = [&] { return Memory->mark(table, c.api ? "OL1,L1" : "N1"); };
  const auto neighbourMark = [&] { return Memory->mark(table, c.api ? "OL0,L0" : "N0"); };
  for (std::size_t run = 1; run <= c.calls.size(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const bool tried = c.calls[run - 1] > (run == 1 ? 0 : c.calls[run - 2]);
    // The neighbour is refused at once at every run.
    json answers = json::array({{{"code", 500}}});
    if (tried) answers.push_back(c.answer);
    Office->script(op, answers);
    const std::size_t fetches = Requests("GetAgentRequest").size();
    Run();
    Office->release("restart");
    EXPECT_EQ(callsOf(culprit), c.calls[run - 1]) << AllLines(Job());
    EXPECT_EQ(PwValue("SELECT TRIM(OPTYPE) FROM " + table + " WHERE " +
                      (c.api ? "LAYAWAYID" : "CREDITNOTEID") + " = '" + culprit + "'"),
              "U");
    const bool behindGo = run >= c.behindGoAt;
    EXPECT_EQ(behindMarked(), behindGo ? std::vector<std::string>{} : behind);
    // At the first run the rental detail's call, with the document the credit note left, meets
    // the office down as a page: a quick failure, not a service not reached.
    const bool ended = c.endsTheRun && !behindGo && !(c.lastOfItsService && run == 1);
    EXPECT_EQ(LoggedPart(Job(), "General error in job"), ended);
    EXPECT_EQ(NextRunInSec(), ended ? 120 : 30);
    if (c.downLine) {
      EXPECT_EQ(LoggedPart(Job(), c.downLine), !behindGo);
    }
    // The agent requests are fetched with the first run that goes past the layaways, and not
    // again within minutes.
    if (c.api) {
      EXPECT_EQ(Requests("GetAgentRequest").size() - fetches, run == c.behindGoAt ? 1u : 0u);
    }
    // Neither the neighbour nor an item that met the office down is counted.
    EXPECT_FALSE(LoggedPart(Job(), shown + neighbour + " failed, and then"));
    EXPECT_FALSE(LoggedPart(Job(), shown + "L3 failed, and then"));
    EXPECT_FALSE(neighbourMark().has_value());
    const auto mark = culpritMark();
    if (!c.counted) {
      EXPECT_FALSE(mark.has_value());
      EXPECT_FALSE(LoggedPart(Job(), "the service was not reached"));
      continue;
    }
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->dropped, std::min<int>(static_cast<int>(run), 2));
    EXPECT_EQ(mark->costly, run == 1 ? 0 : 2);
    EXPECT_EQ(LoggedPart(Job(), shown + culprit +
                                    " failed, and then the service was not reached: held back if "
                                    "the same happens at its next try."),
              run == 1);
    EXPECT_EQ(LoggedPart(Job(), shown + culprit +
                                    " failed, and then the service was not reached, 2 tries in a "
                                    "row: held back 30 minutes, then it goes after the others, "
                                    "until it is accepted."),
              run == 2);
    EXPECT_EQ(LoggedPart(Job(), "1 held back: each failed at a cost in a row in earlier runs"),
              run == 3);
    Clock.advance(std::chrono::minutes(2));
  }

  // Its hold passed, or the line sound again: accepted, it is forgotten.
  Office->script(op, json::array());
  Clock.advance(TUploadMemory::kFirstHold);
  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM " + table + " WHERE OPTYPE = 'U'"), "0");
  EXPECT_FALSE(culpritMark().has_value());
}

const json kWorkerDies = {{"crash", true}, {"restart", "restart"}};
const json kWorkerDiesPortClosed = {{"crash", true}, {"restart", "restart"}, {"closed", true}};
const json kProxyAnswers503 = {{"status", 503}, {"body", "Service Unavailable"}};
const json kDownFromItsFirstPage = {
    {"restart", "restart"}, {"status", 503}, {"body", "Service Unavailable"}};

INSTANTIATE_TEST_SUITE_P(
    UploadJob, AnItemBringingTheServiceDown,
    ::testing::Values(TWorkerDies{"interimAnswers503WhileDown", false, kWorkerDies, {1, 2, 2}, 3,
                                  true, "HTTP status 503"},
                      TWorkerDies{"apiAnswers503WhileDown", true, kWorkerDies, {1, 2, 2}, 3, true,
                                  "HTTP status 503"},
                      TWorkerDies{"interimPortClosedWhileDown", false, kWorkerDiesPortClosed,
                                  {1, 2, 2}, 3, true, "Failed to connect to 127.0.0.1"},
                      TWorkerDies{"apiPortClosedWhileDown", true, kWorkerDiesPortClosed, {1, 2, 2},
                                  3, true, "Failed to connect to 127.0.0.1"},
                      // The rental detail behind it calls the interim service, down as well,
                      // and nothing after it.
                      TWorkerDies{"lastApiCallThenInterim", true, kWorkerDies, {1, 2, 2}, 3, true,
                                  "HTTP status 503", true, true},
                      TWorkerDies{"lineDropsServiceWorks", false, {{"drop", true}}, {1, 2, 3}, 1,
                                  false, nullptr, false},
                      // A page of the proxy alone, the service working after it, holds nothing.
                      TWorkerDies{"apiProxyAnswers503Once", true, kProxyAnswers503, {1, 2, 3},
                                  1, false, nullptr, false},
                      // An office down whose first page answers the layaway: nothing names it.
                      TWorkerDies{"apiDownFromItsFirstPage", true, kDownFromItsFirstPage,
                                  {1, 2, 3}, 4, true, "HTTP status 503", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The head-office API's row groups keep the same rules: a call past its time ends its group and
// spends the run's budget (a failure in a later group then ends the run), an error page that
// comes at once fails its row alone, and a service not reached ends the group alone.
struct TRowGroupWaits {
  const char* name;
  /// Parameter lines of the run.
  const char* params;
  json binMoves, records;
  /// The calls each operation took, the layaways still marked after the run, and whether the
  /// rental detail after them went.
  std::size_t binMoveCalls, recordCalls;
  const char* layawaysMarked;
  bool rentalSent;
  /// A line the run logged.
  const char* line;
};
void PrintTo(const TRowGroupWaits& c, std::ostream* os) { *os << c.name; }

class RowGroupWaits : public TUploadStation,
                      public ::testing::WithParamInterface<TRowGroupWaits> {};

std::vector<std::string> caseMoveRows(const std::string& id) {
  return {"INSERT INTO PWBINMOVE (BINMOVEID, BMTYPE, DESTBINID, STATUS) VALUES ('" + id +
              "', 'C', 'NA', 'TOMOVE_AGENT')",
          "INSERT INTO PWBINMOVESKUSERIAL (BINMOVEID, SOURCEBINID, SKUID, SERIALNUM, QTY) VALUES "
          "('" +
              id + "', 'S1', 'K1', 'N" + id + "', 1)"};
}

TEST_P(RowGroupWaits, EndTheGroupOrTheRunAsTheHeaderGroupsDo) {
  const TRowGroupWaits& c = GetParam();
  for (const char* move : {"B1", "B2"}) Pw->Exec(caseMoveRows(move));
  Pw->Exec({layawayRow("L1"), layawayRow("L2"), layawayRow("L3"),
            "INSERT INTO PWRENTALDETAIL (RENTALDETAILID, ORDERID, CUSTID, BRANCHID, PRODUCTID, "
            "SKUID, OPTYPE) VALUES ('R1', 'O9', 'C1', '02', 'P', 'S', 'U')"});
  Office->script("QueueBinMove", c.binMoves);
  Office->script("ManageRecords", c.records);
  RunPastDeadline("row", c.params);

  EXPECT_EQ(Office->callsOf("QueueBinMove").size(), c.binMoveCalls) << AllLines(Job());
  EXPECT_EQ(Office->callsOf("ManageRecords").size(), c.recordCalls);
  EXPECT_EQ(Requests("ManageRentalDetail").size(), c.rentalSent ? 1u : 0u);
  EXPECT_TRUE(LoggedPart(Job(), c.line)) << AllLines(Job());
  EXPECT_EQ(NextRunInSec(), c.rentalSent ? 30 : 120);
  // What did not go waits, marked.
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWLAYAWAYINFO WHERE OPTYPE = 'U'"), c.layawaysMarked);
}

const json kLate = {{"hold", "row"}};

INSTANTIATE_TEST_SUITE_P(
    UploadJob, RowGroupWaits,
    ::testing::Values(
        TRowGroupWaits{"layawayTimesOut", "", json::array(), json::array({kLate}), 2, 1, "3", true,
                       "The run's failed calls took more than 120 seconds: the group's other "
                       "rows wait for the next run."},
        TRowGroupWaits{"caseMoveTimesOutThenALayawayFails", "", json::array({kLate}),
                       json::array({{{"fault", "no"}}}), 1, 1, "3", false,
                       "a call failed again in a later group: the groups left wait for the next "
                       "run."},
        TRowGroupWaits{"errorPagesAtOnce", "", json::array(), json::array({kErrorPage, kErrorPage}),
                       2, 3, "2", true, "Layaway info L3 processed with success in "},
        TRowGroupWaits{"allAnswered", "", json::array(), json::array(), 2, 3, "0", true,
                       "Layaway info L3 processed with success in "},
        TRowGroupWaits{"apiNotReached", "WS_HO=http://127.0.0.1:1/soap/IPOSApi\n", json::array(),
                       json::array(), 0, 0, "3", true,
                       "The service is not reached: the group's other rows wait for the next "
                       "run."}),
    [](const auto& info) { return std::string(info.param.name); });

// Two cards of a customer whose keys join to the same text are two rows: each goes with its own
// values and each is cleared.
TEST_F(UploadJob, TwoRowsWhoseKeysJoinAlikeGoAsTwoRows) {
  Pw->Exec(
      {"INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, LASTNAME, "
       "OPTYPE) VALUES ('C1', 'A1', 'F', 'R', 'Roy', 'U')",
       "INSERT INTO PWCUSTOMERPAYPROCCARD (CUSTID, PROCESSORID, PAYDEF_DESC, CONFIG, OPTYPE) "
       "VALUES ('C1', 'GP_1', 'VISA', 'first', 'I')",
       "INSERT INTO PWCUSTOMERPAYPROCCARD (CUSTID, PROCESSORID, PAYDEF_DESC, CONFIG, OPTYPE) "
       "VALUES ('C1', 'GP', '1_VISA', 'second', 'U')"});
  Run();

  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  const auto sent = Requests("ManageCustomer");
  ASSERT_EQ(sent.size(), 1u);
  std::set<std::string> cards;
  for (const json& card : sent[0]["customerpayproccards"])
    cards.insert(card["processorid"].get<std::string>() + "|" +
                 card["paydef_desc"].get<std::string>() + "|" + card["config"].get<std::string>() +
                 "|" + card["optype"].get<std::string>());
  EXPECT_EQ(cards, (std::set<std::string>{"GP_1|VISA|first|I", "GP|1_VISA|second|U"}));
  EXPECT_EQ(PwRows("SELECT PROCESSORID || '|' || COALESCE(NULLIF(OPTYPE, ''), '-') FROM "
                   "PWCUSTOMERPAYPROCCARD ORDER BY 1"),
            (std::vector<std::string>{"GP_1|-", "GP|-"}));
}

// A customer resource whose balance the POS changes by a cent while it is on its way keeps its
// flag, and the next run sends the new balance.
TEST_F(UploadJob, ACustomerResourceChangedByACentInFlightGoesAgain) {
  Pr->Exec(
      {"INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID, REM_BAL, TOSEND) VALUES ('R1', 'S1', "
       "'02', 10, 'Y')"});
  WhileHeld(
      "WriteCustRess", [&] { Pr->Exec({"UPDATE PRCUSTRESS SET REM_BAL = 10.01, TOSEND = 'Y'"}); },
      [&] { Run("QFCLID=ZENTAU1\n"); });
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(Pr->Rows("SELECT COALESCE(TOSEND, '-') FROM PRCUSTRESS"),
            std::vector<std::string>{"Y"});
  EXPECT_TRUE(LoggedPart(Job(), "CustRess R1 changed while it was being sent")) << AllLines(Job());

  Run();
  EXPECT_EQ(Pr->Rows("SELECT COALESCE(TOSEND, '-') FROM PRCUSTRESS"),
            std::vector<std::string>{"-"});
  const auto sent = Requests("WriteCustRess");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["CustRess"]["REM_BAL"], 10.01);
}

// Every bin of a case move was taken, but the move's own write fails: the next run sends no bin
// again and marks the move.
TEST_F(UploadJob, ACaseMoveWhoseLastWriteFailsSendsNoBinTwice) {
  Pr->Exec({"INSERT INTO PRBIN (BINID, BRANCHID) VALUES ('C9', '02')"});
  Pw->Exec(
      {"INSERT INTO PWBINMOVE (BINMOVEID, BMTYPE, DESTBINID, STATUS) VALUES ('B1', 'C', "
       "'C9', 'TOMOVE_AGENT')",
       "INSERT INTO PWBINMOVESKUSERIAL (BINMOVEID, SOURCEBINID, SKUID, SERIALNUM, QTY) VALUES "
       "('B1', 'S1', 'K1', 'N1', 1)",
       "INSERT INTO PWBINMOVESKUSERIAL (BINMOVEID, SOURCEBINID, SKUID, SERIALNUM, QTY) VALUES "
       "('B1', 'S2', 'K2', 'N2', 1)",
       "CREATE EXCEPTION E_NO_MOVE 'no move'",
       "CREATE TRIGGER T_NO_MOVE FOR PWBINMOVE BEFORE UPDATE AS BEGIN IF (NEW.STATUS = "
       "'MOVED') THEN EXCEPTION E_NO_MOVE; END"});
  Run();
  EXPECT_TRUE(LoggedPart(Job(), "Error returned while processing Case Move B1 in "))
      << AllLines(Job());
  EXPECT_EQ(Office->callsOf("QueueBinMove").size(), 2u);
  EXPECT_EQ(PwRows("SELECT STATUS FROM PWBINMOVE"), std::vector<std::string>{"TOMOVE_AGENT"});

  Pw->Exec({"DROP TRIGGER T_NO_MOVE"});
  Run();
  EXPECT_EQ(Office->callsOf("QueueBinMove").size(), 2u);
  EXPECT_EQ(PwRows("SELECT STATUS || '/' || STATUSCASHID FROM PWBINMOVE"),
            std::vector<std::string>{"MOVED/0203"});
  EXPECT_TRUE(PwRows("SELECT AGENTSTATUSID FROM PWAGENTSTATUS WHERE AGENTSTATUSID STARTING WITH "
                     "'Case Move'")
                  .empty());
}

// A Fault of 32 MB (its envelope within the answer's cap) is one clipped line, in the log tree
// and in the day's file, with its size.
TEST_F(UploadJob, AFaultOf32MBIsLoggedAsAClippedLine) {
  Pw->Exec(
      {"INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('Z1', '0203', "
       "'2026-03-01', 'U')"});
  Office->script("ManageCashZ",
                 json::array({{{"fault", "Z1 refused. "}, {"faultbytes", (32 << 20) - 1024}}}));
  Run();

  const auto errors = ErrorLines(Job());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error returned while processing cashz Z1 in ", 0), 0u);
  EXPECT_NE(errors[0].find(" seconds. Error: Z1 refused. Z1 refused. "), std::string::npos);
  EXPECT_TRUE(errors[0].ends_with("... (33553408 bytes)")) << errors[0].substr(0, 200);
  EXPECT_LT(errors[0].size(), kOutsideTextBytes + 200);
  EXPECT_EQ(PwValue("SELECT TRIM(OPTYPE) FROM PWCASHZ"), "U");

  const std::filesystem::path file = LogFile->FileName();
  Form.reset();
  LogFile.reset();  // its lines are written
  const std::string day = ReadFile(file);
  EXPECT_NE(day.find("Error: Z1 refused. "), std::string::npos);
  EXPECT_NE(day.find("... (33553408 bytes)\r\n"), std::string::npos);
  EXPECT_LT(day.size(), std::size_t{1} << 20);
}

// ---- A row changed while its request is under way ----

struct TInFlightChange {
  const char* name;
  /// The rows as the POS left them.
  std::vector<std::string> rows;
  const char* operation;
  /// The POS's change while the call is held.
  std::string change;
  /// The marker the change leaves (kept by the clearing), and what the row's marker is once
  /// the next run's request was accepted.
  const char* markerQuery;
  std::vector<std::string> keptMarker, clearedMarker;
  /// The value the next run's request carries of the changed column, and the new value.
  json (*sentValue)(const json& request);
  json newValue;
};

json cashZHeader(const json& request, const char* field) {
  return request.at("cashZHeader").at(field);
}

/// A field's value in the generic record of the head-office API.
json recordField(const json& request, const char* name, const char* valueKey) {
  for (const json& f : request.at("RecordArray")[0].at("Fields"))
    if (f.at("FieldName") == name) return f.at(valueKey);
  return nullptr;
}

class ChangedInFlight : public TUploadStation,
                        public ::testing::WithParamInterface<TInFlightChange> {};

// Whatever the POS changed while the row was on its way, the clearing leaves its marker: the
// next run sends the new values and clears.
TEST_P(ChangedInFlight, KeepsTheMarkerAndTheNextRunSendsTheNewValues) {
  const TInFlightChange& c = GetParam();
  Pw->Exec(c.rows);
  WhileHeld(
      c.operation, [&] { Pw->Exec({c.change}); }, [&] { Run(); });
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(),
                         " changed while it was being sent: its marker is kept for the "
                         "next run."))
      << AllLines(Job());
  EXPECT_EQ(PwRows(c.markerQuery), c.keptMarker);

  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(PwRows(c.markerQuery), c.clearedMarker);
  const auto sent = Requests(c.operation);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(c.sentValue(sent[1]), c.newValue);
}

const std::string kCashZ =
    "INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, BRANCHID, FLOATIN, NOTE, OPTYPE) VALUES "
    "('Z1', '0203', '2026-03-01', '02', 12.5, 'counted', 'U')";
const std::string kLayaway =
    "INSERT INTO PWLAYAWAYINFO (ORDERID, LAYAWAYID, CUSTID, BRANCHID, LAYAWAYTYPEID, LTOTAL, "
    "REQDOWNPAYMENT, PAID, PREVPAYMENTAMT, MISSINGPAYMENT, REMAININGAMT, NEXTPAYMENTMINAMOUNT, "
    "LLINESCOUNT, LUNITCOUNT, LSUBTOTAL, LTAXTOTAL, OPTYPE) VALUES ('O2', 'L1', 'C1', '02', 'T', "
    "10, 0, 0, 0, 0, 10, 0, 1, 1, 10, 0, 'U')";

INSTANTIATE_TEST_SUITE_P(
    UploadJob, ChangedInFlight,
    ::testing::Values(TInFlightChange{"softDelete",
                                      {kCashZ},
                                      "ManageCashZ",
                                      "UPDATE PWCASHZ SET OPTYPE = 'D'",
                                      "SELECT TRIM(OPTYPE) FROM PWCASHZ",
                                      {"D"},
                                      {},
                                      [](const json& r) { return cashZHeader(r, "optype"); },
                                      "D"},
                      TInFlightChange{"blobOnly",
                                      {kCashZ},
                                      "ManageCashZ",
                                      "UPDATE PWCASHZ SET NOTE = 'counted twice'",
                                      "SELECT TRIM(OPTYPE) FROM PWCASHZ",
                                      {"U"},
                                      {""},
                                      [](const json& r) { return cashZHeader(r, "note"); },
                                      "counted twice"},
                      TInFlightChange{"oneCent",
                                      {kCashZ},
                                      "ManageCashZ",
                                      "UPDATE PWCASHZ SET FLOATIN = 12.51",
                                      "SELECT TRIM(OPTYPE) FROM PWCASHZ",
                                      {"U"},
                                      {""},
                                      [](const json& r) { return cashZHeader(r, "floatin"); },
                                      12.51},
                      TInFlightChange{"plainColumn",
                                      {kCashZ},
                                      "ManageCashZ",
                                      "UPDATE PWCASHZ SET BRANCHID = '03'",
                                      "SELECT TRIM(OPTYPE) FROM PWCASHZ",
                                      {"U"},
                                      {""},
                                      [](const json& r) { return cashZHeader(r, "branchid"); },
                                      "03"},
                      TInFlightChange{
                          "layawayDuringItsCall",
                          {kLayaway},
                          "ManageRecords",
                          "UPDATE PWLAYAWAYINFO SET LTOTAL = 10.01",
                          "SELECT TRIM(OPTYPE) FROM PWLAYAWAYINFO",
                          {"U"},
                          {""},
                          [](const json& r) { return recordField(r, "LTOTAL", "ValueFloat"); },
                          10.01}),
    [](const auto& info) { return std::string(info.param.name); });

// A deleted address whose ship-to rows cannot be deleted stays as it was, marker included.
TEST_F(UploadJob, AFailedDeleteOfDependentsKeepsTheRowItsMarkerAndItsDependents) {
  Pw->Exec(
      {"INSERT INTO PWADDR (ADDRID, TAXZONEID, CITY, OPTYPE) VALUES ('A3', 'QC', 'Gone', "
       "'D')",
       "INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, LASTNAME, "
       "OPTYPE) VALUES ('C1', 'A1', 'F', 'R', 'Roy', '')",
       "INSERT INTO PWCUSTSHIPTO (CUSTID, ADDRID, OPTYPE) VALUES ('C1', 'A3', '')",
       "CREATE EXCEPTION KEEP_SHIPTO 'ship-to rows are kept'",
       "CREATE TRIGGER PWCUSTSHIPTO_KEEP FOR PWCUSTSHIPTO BEFORE DELETE AS BEGIN EXCEPTION "
       "KEEP_SHIPTO; END"});
  Run();
  EXPECT_TRUE(LoggedPart(Job(), "Could not clear optype for A3: ")) << AllLines(Job());
  EXPECT_EQ(PwRows("SELECT TRIM(OPTYPE) FROM PWADDR"), std::vector<std::string>{"D"});
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCUSTSHIPTO"), "1");
  EXPECT_EQ(Requests("ManageCustomer").size(), 1u);
}

// ---- Rows that cannot go yet ----

TEST_F(UploadJob, AChildWithoutItsHeaderKeepsItsMarkerAndTheRunGoesOn) {
  Pw->Exec(
      {"INSERT INTO PWPHONENUMBER (PHONEID, CUSTID, TELTYPE, OPTYPE) VALUES ('P1', 'NONE', "
       "'H', 'U')",
       "INSERT INTO PWPHONENUMBER (PHONEID, TELTYPE, OPTYPE) VALUES ('P2', 'H', 'U')",
       "INSERT INTO PWEVENTCOLLECTOR (EVENTID, OPTYPE) VALUES ('E1', 'I')"});
  Run();
  EXPECT_TRUE(LoggedPart(Job(), "PWCUSTOMER NONE not found")) << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(), "PWPHONENUMBER P2 has no PWCUSTOMER"));
  EXPECT_EQ(PwRows("SELECT TRIM(OPTYPE) FROM PWPHONENUMBER ORDER BY PHONEID"),
            (std::vector<std::string>{"U", "U"}));
  EXPECT_TRUE(Requests("ManageCustomer").empty());
  EXPECT_EQ(PwRows("SELECT TRIM(OPTYPE) FROM PWEVENTCOLLECTOR"), std::vector<std::string>{""});
  EXPECT_EQ(NextRunInSec(), 30);
}

// ---- Groups 7 to 13: event collectors answered in turn, a time card detail alone, rentals and
// layaways, a case move without rows, customer resources one by one ----

TEST_F(UploadJob, EventCollectorsAnswered201_500_201CountTwoProcessedAndOneInError) {
  Pw->Exec({"INSERT INTO PWEVENTCOLLECTOR (EVENTID, OPTYPE) VALUES ('E1', 'I')",
            "INSERT INTO PWEVENTCOLLECTOR (EVENTID, OPTYPE) VALUES ('E2', 'I')",
            "INSERT INTO PWEVENTCOLLECTOR (EVENTID, OPTYPE) VALUES ('E3', 'I')"});
  gLastRunningLogTime = Now();
  Office->script("ManageEventCollector",
                 json::array({json{{"code", 201}}, json{{"code", 500}, {"message", "no"}},
                              json{{"code", 201}}}));
  Run();
  EXPECT_EQ(PwRows("SELECT EVENTID || TRIM(OPTYPE) FROM PWEVENTCOLLECTOR ORDER BY EVENTID"),
            (std::vector<std::string>{"E1", "E2I", "E3"}));
  EXPECT_TRUE(LoggedPart(Job(), "Error returned while processing event collector E2 in "));
  EXPECT_EQ(PwValue("SELECT DETAIL FROM PWAGENTSTATUS WHERE AGENTSTATUSID = 'KS_STAT_POLL'"),
            "2 processed, 1 in error, 0 suspended");
}

TEST_F(UploadJob, ATimeCardDetailWithoutHeaderChangeGoesAloneAndOnlyItIsCleared) {
  Pw->Exec({"INSERT INTO PWEMPLTIMECARD2 (TIMECARDID, EMPLYID, OPTYPE) VALUES ('T1', 'E7', '')",
            "INSERT INTO PWTIMECARDDETAILS2 (TIMECARDID, SEQKEY, STARTTIME, OPTYPE) VALUES ('T1', "
            "'1', '2026-03-01 08:00:00', 'U')"});
  Run();
  const auto sent = Requests("ManageTimeCard");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["empltimecard"].is_null());
  EXPECT_EQ(sent[0]["timecardid"], "T1");
  EXPECT_EQ(sent[0]["timecarddetails"][0]["starttime"], "2026-03-01 08:00:00");
  EXPECT_EQ(PwRows("SELECT TRIM(OPTYPE) FROM PWTIMECARDDETAILS2"), std::vector<std::string>{""});
}

// A rental goes unless its order is owned elsewhere, also when its order is not in this store. A
// layaway deleted here is done when the head office has none to delete; an update that changes
// nothing there is an error and waits.
TEST_F(UploadJob, RentalsOfNoOwnedOrderGoAndALayawayDeleteIsDoneEvenWithNothingAtTheHeadOffice) {
  Pw->Exec(
      {"INSERT INTO PWORDER (ORDERID, CUSTID, ORDERDATE, SHIPDATE, CREATIONBRANCHID, "
       "CASHID, CASHIEREMPLOYEEID, OWNERSHIP) VALUES ('O1', 'C1', '2026-03-01', "
       "'2026-03-01', '02', '0203', 'E1', 'X')",
       "INSERT INTO PWORDER (ORDERID, CUSTID, ORDERDATE, SHIPDATE, CREATIONBRANCHID, "
       "CASHID, CASHIEREMPLOYEEID) VALUES ('O2', 'C1', '2026-03-01', '2026-03-01', '02', "
       "'0203', 'E1')",
       "INSERT INTO PWRENTALDETAIL (RENTALDETAILID, ORDERID, CUSTID, BRANCHID, PRODUCTID, "
       "SKUID, OPTYPE) VALUES ('R1', 'O1', 'C1', '02', 'P', 'S', 'I')",
       "INSERT INTO PWRENTALDETAIL (RENTALDETAILID, ORDERID, CUSTID, BRANCHID, PRODUCTID, "
       "SKUID, OPTYPE) VALUES ('R2', 'O2', 'C1', '02', 'P', 'S', 'I')",
       // Its order is not in this store's database.
       "INSERT INTO PWRENTALDETAIL (RENTALDETAILID, ORDERID, CUSTID, BRANCHID, PRODUCTID, "
       "SKUID, OPTYPE) VALUES ('R3', 'O9', 'C1', '02', 'P', 'S', 'U')",
       kLayaway,
       "INSERT INTO PWLAYAWAYINFO (ORDERID, LAYAWAYID, CUSTID, BRANCHID, LAYAWAYTYPEID, "
       "LTOTAL, REQDOWNPAYMENT, PAID, PREVPAYMENTAMT, MISSINGPAYMENT, REMAININGAMT, "
       "NEXTPAYMENTMINAMOUNT, LLINESCOUNT, LUNITCOUNT, LSUBTOTAL, LTAXTOTAL, OPTYPE) VALUES "
       "('O2', 'L2', 'C1', '02', 'T', 1, 0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 'D')"});
  // The head office holds neither layaway.
  Office->script("ManageRecords", json::array({{{"fields", {{"RowsAffected", 0}}}},
                                               {{"fields", {{"RowsAffected", 0}}}}}));
  Run();
  const auto rentals = Requests("ManageRentalDetail");
  std::set<std::string> sentRentals;
  for (const json& r : rentals) sentRentals.insert(r["rentaldetailid"]);
  EXPECT_EQ(sentRentals, (std::set<std::string>{"R2", "R3"}));
  EXPECT_EQ(PwRows("SELECT RENTALDETAILID || TRIM(OPTYPE) FROM PWRENTALDETAIL ORDER BY 1"),
            (std::vector<std::string>{"R1I", "R2", "R3"}));
  const auto records = Requests("ManageRecords");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(PwRows("SELECT LAYAWAYID || TRIM(OPTYPE) FROM PWLAYAWAYINFO"),
            std::vector<std::string>{"L1U"});
  EXPECT_EQ(ErrorLines(Job()).size(), 1u) << AllLines(Job());
  EXPECT_TRUE(LoggedPart(Job(), "Error returned while processing Layaway Info L1 in "));
  EXPECT_TRUE(LoggedPart(Job(), "Write request at HO did not affect any record."));
  EXPECT_TRUE(LoggedPart(Job(), "Layaway info L2 processed with success in "));
}

TEST_F(UploadJob, ACaseMoveWithoutRowsIsMovedWithoutACall) {
  Pw->Exec(
      {"INSERT INTO PWBINMOVE (BINMOVEID, BMTYPE, STATUS) VALUES ('B1', 'C', "
       "'TOMOVE_AGENT')"});
  Run();
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(PwRows("SELECT STATUS || '/' || STATUSCASHID FROM PWBINMOVE"),
            std::vector<std::string>{"MOVED/0203"});
  EXPECT_TRUE(Office->callsOf("QueueBinMove").empty());
  EXPECT_TRUE(LoggedPart(Job(), "Case Move B1 processed with success in "));
}

TEST_F(UploadJob, CustomerResourcesGoOneByOneAndARefusedOneStaysToSend) {
  Pr->Exec(
      {"INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID, TOSEND) VALUES ('R1', 'S1', "
       "'02', 'Y')",
       "INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID, TOSEND) VALUES ('R2', 'S1', "
       "'02', 'Y')"});
  Office->script("WriteCustRess", json::array({json{{"code", 500}, {"message", "later"}}}));
  // Customer resources are exchanged for a few client ids only.
  Run("QFCLID=ZENTAU1\n");
  EXPECT_EQ(Pr->Rows("SELECT RESSID || TRIM(COALESCE(TOSEND, '')) FROM PRCUSTRESS ORDER BY RESSID"),
            (std::vector<std::string>{"R1Y", "R2"}));
  EXPECT_TRUE(LoggedPart(Job(), "Error returned while processing CustRess R1 in "))
      << AllLines(Job());
  EXPECT_EQ(StatusOf(Job(), "Queueing 2 CustRess to Head-Office ..."), "1 processed, 1 in error. ");
}

// ---- Identity, address and the next run ----

TEST_F(UploadJob, ACashIdOfFiveCharactersLeavesTheRequestsWithoutCashAndBranch) {
  Pw->Exec({"INSERT INTO PWEVENTCOLLECTOR (EVENTID, OPTYPE) VALUES ('E1', 'I')"});
  Run("CASH_ID=02034\n");
  const auto events = Requests("ManageEventCollector");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["authInfo"]["cashid"], "");
  EXPECT_EQ(events[0]["authInfo"]["branchid"], "");
  // The station log still names the station.
  const auto logs = Requests("WriteToQfCorpLog");
  ASSERT_FALSE(logs.empty()) << AllLines(Job());
  EXPECT_EQ(logs[0]["authInfo"]["cashid"], "02034");
  EXPECT_EQ(logs[0]["authInfo"]["branchid"], "02");
}

TEST_F(UploadJob, WithoutStoreDatabaseTheRunConnectsNothingAndComesBackIn300Seconds) {
  Pw.reset();
  Run();
  EXPECT_TRUE(Logged(Job(), DbFolder.string() + "/pw.fdb" +
                                " file does not exist. Will be created by POS next execution."));
  EXPECT_FALSE(LoggedPart(Job(), "Database connected"));
  EXPECT_EQ(NextRunInSec(), 300);
}

struct TFrequency {
  const char* value;
  bool demo;
  int delay;
};
void PrintTo(const TFrequency& c, std::ostream* os) { *os << c.value << (c.demo ? " demo" : ""); }

class NextRun : public ::testing::TestWithParam<TFrequency> {};

TEST_P(NextRun, FollowsTheFrequencyWithItsFloor) {
  EXPECT_EQ(UploadNextRunDelay(GetParam().value, GetParam().demo), GetParam().delay);
}

INSTANTIATE_TEST_SUITE_P(Frequencies, NextRun,
                         ::testing::Values(TFrequency{"10", false, 30}, TFrequency{"10", true, 10},
                                           TFrequency{"1", true, 2}, TFrequency{"x", false, 30},
                                           TFrequency{"90", false, 90}));

TEST(UploadErrorRun, ComesBackInFourTimesTheFrequencyAtLeast120Seconds) {
  EXPECT_EQ(UploadErrorRunDelay("30"), 120);
  EXPECT_EQ(UploadErrorRunDelay("10"), 120);
  EXPECT_EQ(UploadErrorRunDelay("x"), 120);
  EXPECT_EQ(UploadErrorRunDelay("60"), 240);
}

TEST(StopWatch, SecondsHaveTwoDecimalsAndNoLeadingZero) {
  const TDateTime t0 = EncodeDateTime(2026, 3, 1, 10, 0, 0, 0);
  EXPECT_EQ(TStopWatch::SecondsText(t0, t0 + 0.456 / 86400.0), ".46");
  EXPECT_EQ(TStopWatch::SecondsText(t0, t0 + 12.3 / 86400.0), "12.30");
}

// ---- The station log ----

struct TLogAnswer {
  const char* name;
  json answers;
  /// TOSEND of the two rows afterwards, and how many were sent.
  std::vector<std::string> tosend;
  std::size_t sent;
};
void PrintTo(const TLogAnswer& c, std::ostream* os) { *os << c.name; }

class StationLogRows : public TUploadStation, public ::testing::WithParamInterface<TLogAnswer> {};

TEST_P(StationLogRows, StayMarkedOnlyWhenTheServiceDidNotTakeThem) {
  gLastRunningLogTime = Now();
  Pw->Exec(
      {"INSERT INTO PWSTATIONLOG (KEYDATEGMT, MODULENAME, MSGTYPE, RESULTCODE, LOGLEVEL, "
       "TOSEND) VALUES (CURRENT_DATE, 'pos', 'a', 201, 'info', 'Y')",
       "INSERT INTO PWSTATIONLOG (KEYDATEGMT, MODULENAME, MSGTYPE, RESULTCODE, LOGLEVEL, "
       "TOSEND) VALUES (CURRENT_DATE, 'pos', 'b', 201, 'info', 'Y')"});
  Office->script("WriteToQfCorpLog", GetParam().answers);
  Run();
  EXPECT_EQ(PwRows("SELECT TOSEND FROM PWSTATIONLOG ORDER BY MSGTYPE"), GetParam().tosend);
  EXPECT_EQ(Office->callsOf("WriteToQfCorpLog").size(), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StationLogRows,
    ::testing::Values(TLogAnswer{"accepted",
                                 json::array({json{{"code", 201}}, json{{"code", 201}}}),
                                 {"<null>", "<null>"},
                                 2},
                      TLogAnswer{"refused400",
                                 json::array({json{{"code", 400}}, json{{"code", 201}}}),
                                 {"<null>", "<null>"},
                                 2},
                      TLogAnswer{"failed405",
                                 json::array({json{{"code", 405}}, json{{"code", 201}}}),
                                 {"Y", "<null>"},
                                 2},
                      // A failure of the row's call at once: the next row goes.
                      TLogAnswer{
                          "fault",
                          json::array({json{{"fault", "DETAIL is too long"}}, json{{"code", 201}}}),
                          {"Y", "<null>"},
                          2},
                      TLogAnswer{"dropped",
                                 json::array({json{{"drop", true}}, json{{"code", 201}}}),
                                 {"Y", "<null>"},
                                 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The station log goes past a row refused at once with a Fault and one whose connection dropped,
// also once the run's failed calls are past their budget (a Z report's slow Faults): past it, a
// row the head office refused goes on whatever it took, while the failed calls stay within twice
// the budget, and the log stops when the service is not reached, a call gets no answer about its
// row (an error page), or a refusal takes the failed calls past twice the budget: the rows after
// it wait for the next run.
struct TLogStop {
  const char* name;
  /// The Z report's answers and the third row's, and the time each held one took.
  json cashZ, third;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> late;
  /// The rows sent: 3 when the log stopped at the third, 5 when it went on; the line that says
  /// why.
  std::size_t sent;
  const char* line;
};
void PrintTo(const TLogStop& c, std::ostream* os) { *os << c.name; }

class StationLogStops : public TUploadStation, public ::testing::WithParamInterface<TLogStop> {};

/// Each row's TOSEND afterwards.
const std::vector<std::string> kLogStopped{"a:Y", "b:-", "c:Y", "d:Y", "e:Y"};
const std::vector<std::string> kLogWentOn{"a:Y", "b:-", "c:Y", "d:-", "e:-"};

TEST_P(StationLogStops, OnlyWhenTheServiceIsNotReachedOrGivesNoAnswerPastTheBudget) {
  const TLogStop& c = GetParam();
  gLastRunningLogTime = Now();
  for (const char* message : {"a", "b", "c", "d", "e"})
    Pw->Exec({std::string("INSERT INTO PWSTATIONLOG (KEYDATEGMT, MODULENAME, MSGTYPE, RESULTCODE, "
                          "LOGLEVEL, TOSEND) VALUES (CURRENT_DATE, 'pos', '") +
              message + "', 201, 'info', 'Y')"});
  Pw->Exec({cashZRow("Z1")});
  Office->script("ManageCashZ", c.cashZ);
  Office->script("WriteToQfCorpLog",
                 json::array({{{"fault", "DETAIL is too long"}}, json::object(), c.third}));
  // After a dropped connection the client fetches the service's document again.
  Office->script("document", json::array({json::object(), {{"status", 503}}}));
  WhileLate(c.late, [this] { Run(); });
  EXPECT_EQ(Office->callsOf("WriteToQfCorpLog").size(), c.sent) << AllLines(Job());
  EXPECT_EQ(PwRows("SELECT MSGTYPE || ':' || COALESCE(TOSEND, '-') FROM PWSTATIONLOG ORDER BY "
                   "MSGTYPE"),
            c.sent == 3 ? kLogStopped : kLogWentOn);
  EXPECT_TRUE(LoggedPart(Job(), c.line)) << AllLines(Job());
}

const json kSlowZ = json::array({{{"fault", "busy"}, {"hold", "z"}}});
const std::vector<std::pair<std::string, std::chrono::milliseconds>> kPastTheBudget{
    {"z", std::chrono::seconds(121)}, {"log", std::chrono::seconds(5)}};
constexpr const char* kZGroupEnded =
    "The run's failed calls took more than 120 seconds: the group's other headers wait for the "
    "next run.";

INSTANTIATE_TEST_SUITE_P(
    UploadJob, StationLogStops,
    ::testing::Values(
        TLogStop{"notReached",
                 json::array(),
                 {{"drop", true}},
                 {},
                 3,
                 "The service is not reached: the group's other station-log rows wait for the "
                 "next run."},
        TLogStop{"anErrorPageAtOncePastTheBudget",
                 kSlowZ,
                 kErrorPage,
                 {kPastTheBudget[0]},
                 3,
                 "The run's failed calls took more than 120 seconds, and a call failed again in a "
                 "later group: the groups left wait for the next run."},
        TLogStop{"aSlowFaultPastTheBudget",
                 kSlowZ,
                 {{"fault", "DETAIL is too long"}, {"hold", "log"}},
                 kPastTheBudget,
                 5,
                 kZGroupEnded},
        TLogStop{"aSlowRefusalPastTheBudget",
                 kSlowZ,
                 {{"code", 405}, {"hold", "log"}},
                 kPastTheBudget,
                 5,
                 kZGroupEnded},
        // 236 s, then the first row's quick Fault goes on; the third's 5 s pass 240 s.
        TLogStop{"aFaultPastTwiceTheBudget",
                 kSlowZ,
                 {{"fault", "DETAIL is too long"}, {"hold", "log"}},
                 {{"z", std::chrono::seconds(236)}, {"log", std::chrono::seconds(5)}},
                 3,
                 "The run's failed calls took more than 120 seconds, and a call failed again in a "
                 "later group: the groups left wait for the next run."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadJob, AStationLogRowWhoseWriteFailsIsCountedInErrorAndComesBack) {
  gLastRunningLogTime = Now();
  Pw->Exec(
      {"INSERT INTO PWSTATIONLOG (KEYDATEGMT, MODULENAME, MSGTYPE, RESULTCODE, LOGLEVEL, "
       "TOSEND) VALUES (CURRENT_DATE, 'pos', 'a', 201, 'info', 'Y')",
       "CREATE EXCEPTION E_NO_WRITE 'no write'",
       "CREATE TRIGGER T_NO_WRITE FOR PWSTATIONLOG BEFORE UPDATE AS BEGIN EXCEPTION "
       "E_NO_WRITE; END"});
  Run();
  EXPECT_EQ(PwRows("SELECT TOSEND FROM PWSTATIONLOG"), std::vector<std::string>{"Y"});
  EXPECT_TRUE(LoggedPart(Job(), "Error sending log entry ")) << AllLines(Job());
  EXPECT_EQ(StatusOf(Job(), "Sending PWStationLog -> WriteToQfCorpLogSync..."),
            "1 processed, 1 in error");
}

// ---- A run killed by the stall check while its call is held ----

TEST_F(UploadJob, AStallKillDuringAHeldCallAbortsItAndClearsNothingOfThatHeader) {
  Pw->Exec(
      {"INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, OPTYPE) VALUES ('Z1', '0203', "
       "'2026-03-01', 'U')"});
  Office->script("ManageCashZ", json::array({json{{"hold", "z1"}}}));
  auto killLogged = [&] {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(Station / "logs", ec))
      if (ReadFile(f.path()).find("log timeout (1800 sec) expired. Killing job thread...") !=
          std::string::npos)
        return true;
    return false;
  };
  std::jthread stall([&](std::stop_token stop) {
    while (!stop.stop_requested() && Office->callsOf("ManageCashZ").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Time passes without a line until the window kills the run; the call must not outlive it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop.stop_requested() && !killLogged() && std::chrono::steady_clock::now() < end) {
      Clock.advance(std::chrono::hours(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Office->release("z1");
  });
  Run();
  stall.request_stop();
  stall.join();
  // The abandoned run ends on its own; the databases stay until it has.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Only the window's calls are served: a tick would start the job again on the moved clock.
  while (Form->hasLiveKilledRuns() && std::chrono::steady_clock::now() < end) {
    Main.ProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Form->hasLiveKilledRuns());
  EXPECT_TRUE(killLogged());
  EXPECT_EQ(PwRows("SELECT TRIM(OPTYPE) FROM PWCASHZ"), std::vector<std::string>{"U"});
  EXPECT_EQ(Requests("ManageCashZ").size(), 1u);
}

}  // namespace
}  // namespace kestrune::test
