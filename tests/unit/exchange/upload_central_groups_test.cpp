// The upload run on the branch's central station against the fake head office: which station is
// the central one, the messages up and down through the interim service, the agenda up.
#include <gtest/gtest.h>

#include "agent/station_databases.hpp"
#include "common/format_settings.hpp"
#include "common/system_utils.hpp"
#include "common/text_utils.hpp"
#include "upload_station.hpp"

namespace kestrune::test {
namespace {

using nlohmann::json;

constexpr const char* kTimeSlotsLine = "Checking for Timeslots to upload (this is central)...";
constexpr const char* kMessagesUpLine =
    "Processing Messages tables (this is central) (upload to server from optypes)...";
constexpr const char* kMessagesDownLine = "Processing Messages tables (receiving from server)...";
constexpr const char* kRecipientsLine = "Updating recipients statuses from server...";

class CentralGroups : public TUploadStation {
 protected:
  CentralGroups() { OnDefaultPort = true; }
  /// The station's store database as the central station's path names it.
  std::string CentralOf(const std::string& host, const std::string& file = "pw.fdb") const {
    return host + ":" + (DbFolder / file).string();
  }
  void RunCentral(const std::string& extraParams = "") {
    CentralPWPath = CentralOf(GetWorkstationName());
    Run(extraParams);
  }
};

TEST(CentralStation, TheComputersOwnTextNamesTheCentralDatabase) {
  struct TCase {
    const char* local;
    const char* central;
    bool same;
  };
  for (const auto& c : std::initializer_list<TCase>{
           {"127.0.0.1/3050:C:\\DB\\pw.fdb", "SRV1/3050:C:\\DB\\PW.FDB", true},
           {"localhost:C:\\DB\\pw.fdb", "srv1/3051:C:\\DB\\PW.FDB", true},
           {"127.0.0.1/3051:C:\\DB\\pw.fdb", "SRV1:c:\\db\\pw.fdb", true},
           {"127.0.0.1/3052:C:\\DB\\pw.fdb", "SRV1:C:\\DB\\PW.FDB", false},
           {"127.0.0.1:C:\\DB\\pw.fdb", "127.0.0.1:C:\\DB\\PW.FDB", false},
           {"127.0.0.1:C:\\DB\\pw.fdb", "SRV2:C:\\DB\\PW.FDB", false},
       })
    EXPECT_EQ(IsCentralStoreDatabase(c.local, c.central, "SRV1"), c.same)
        << c.local << " vs " << c.central;
}

TEST_F(CentralGroups, OnlyTheCentralStationSendsItsAgendaAndWithoutInterimRouteNoMessages) {
  Pw->Exec({
      "INSERT INTO PWSC_TIMESLOT (TIMESLOTID, BRANCHID, AVAIL, ISACTIVE, LABEL, FROMTIME, "
      "TIMESLOTSDURMINS, OPTYPE) VALUES ('T1', '02', 'Y', 'Y', 'Morning', 0.375, 30, 'I')",
      "INSERT INTO PWSC_EVENT (SCEVENTID, BRANCHID, FORMDATETIME, NOTE, OPTYPE) VALUES ('V1', "
      "'02', '2026-03-11 14:30:00', 'Eye exam', 'U')",
      "INSERT INTO PWMSG (MSGID, SUBJECT, OPTYPE) VALUES ('M1', 'Hello', 'I')",
      "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS, OPTYPE) VALUES ('EMPL', 'E1', "
      "'M1', 2, 'I')",
  });
  const std::string host = GetWorkstationName();
  struct TCase {
    std::string central;
    bool isCentral;
  };
  // The central ones last: the first of them sends the agenda, the others find nothing.
  for (const auto& c : std::vector<TCase>{
           {"", false},
           {"127.0.0.1:" + (DbFolder / "pw.fdb").string(), false},
           {CentralOf("NOT-" + host), false},
           {CentralOf(host, "other.fdb"), false},
           {UpperCase(CentralOf(host)), true},
           {LowerCase(host) + "/3050:" + (DbFolder / "pw.fdb").string(), true},
           {host + "/3051:" + (DbFolder / "pw.fdb").string(), true},
       }) {
    CentralPWPath = c.central;
    Run();
    EXPECT_EQ(Logged(Job(), kTimeSlotsLine), c.isCentral) << c.central << "\n" << AllLines(Job());
    EXPECT_EQ(Logged(Job(),
                     "Interim <-> CentralPW  (msg, agenda) - central PW path not "
                     "determined."),
              c.central.empty());
    EXPECT_FALSE(Logged(Job(), kMessagesUpLine));
    EXPECT_FALSE(Logged(Job(), kMessagesDownLine));
    EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  }

  const auto slots = Requests("ManageScTimeSlot");
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]["timeslotid"], "T1");
  EXPECT_EQ(slots[0]["sctimeslot"]["label_"], "Morning");
  EXPECT_EQ(slots[0]["sctimeslot"]["fromtime"], 0.375);
  EXPECT_EQ(slots[0]["sctimeslot"]["timeslotdurmins"], (json{{"value", 30}, {"isNull", false}}));
  EXPECT_EQ(slots[0]["sctimeslot"]["minsbetweenslots"], (json{{"value", 0}, {"isNull", true}}));
  const auto events = Requests("ManageScEvent");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sceventid"], "V1");
  EXPECT_EQ(events[0]["scevent"]["fromdatetime"], "2026-03-11 14:30:00");
  EXPECT_EQ(events[0]["scevent"]["note"], "Eye exam");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWSC_TIMESLOT WHERE OPTYPE <> ''"), "0");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWSC_EVENT WHERE OPTYPE <> ''"), "0");
  EXPECT_EQ(StatusOf(Job(), kTimeSlotsLine), "No timeslot to send");
  EXPECT_TRUE(Office->callsOf("ManageMsg").empty());
  EXPECT_EQ(PwValue("SELECT TRIM(OPTYPE) FROM PWMSG"), "I");
}

TEST_F(CentralGroups, ReadyMessagesGoWithTheirRecipientsAsSentAndDraftsWait) {
  Pw->Exec({
      // Ready: its recipient goes, and is stored, as sent.
      "INSERT INTO PWMSG (MSGID, SUBJECT, PRIORITYLEVEL, OPTYPE) VALUES ('M1', 'Hello', 'H', "
      "'I')",
      "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS, OPTYPE) VALUES ('EMPL', 'E1', "
      "'M1', 2, 'I')",
      "INSERT INTO PWMSGCHANNELS (CHANNELID, MSGID, OPTYPE) VALUES ('POS', 'M1', 'I')",
      // A draft whose link changed: nothing of it goes.
      "INSERT INTO PWMSG (MSGID, SUBJECT, OPTYPE) VALUES ('M2', 'Draft', '')",
      "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS, OPTYPE) VALUES ('EMPL', 'E2', "
      "'M2', 0, '')",
      "INSERT INTO PWMSGLINKS (MSGID, ENTITYTYPE, ENTITYKEYNAME, ENTITYKEYVALUE, OPTYPE) VALUES "
      "('M2', 'ORDER', 'ORDERID', 'O1', 'U')",
      // Only a recipient of M3 changed: the message goes with it.
      "INSERT INTO PWMSG (MSGID, SUBJECT, OPTYPE) VALUES ('M3', 'Read', '')",
      "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS, OPTYPE) VALUES ('EMPL', 'E1', "
      "'M3', 6, 'U')",
      // A link of a message the store does not have.
      "INSERT INTO PWMSGLINKS (MSGID, ENTITYTYPE, ENTITYKEYNAME, ENTITYKEYVALUE, OPTYPE) VALUES "
      "('M9', 'ORDER', 'ORDERID', 'O9', 'I')",
  });
  RunCentral("INTERIM_MSG=Y\n");

  const auto sent = Requests("ManageMsg");
  ASSERT_EQ(sent.size(), 2u) << AllLines(Job());
  json m1, m3;
  for (const auto& r : sent) (r["msgid"] == "M1" ? m1 : m3) = r;
  EXPECT_EQ(m1["msg"]["subject"], "Hello");
  EXPECT_EQ(m1["msg"]["prioritylevel"], "H");
  ASSERT_EQ(m1["msgtos"].size(), 1u);
  EXPECT_EQ(m1["msgtos"][0]["status"], (json{{"value", 4}, {"isNull", false}}));
  EXPECT_EQ(m1["msgchannels"].size(), 1u);
  EXPECT_EQ(m3["msgid"], "M3");
  EXPECT_EQ(m3["msg"]["subject"], "Read");
  EXPECT_EQ(m3["msgtos"][0]["status"], (json{{"value", 6}, {"isNull", false}}));

  EXPECT_EQ(PwValue("SELECT STATUS || '/' || TRIM(COALESCE(OPTYPE, '')) FROM PWMSGTO WHERE MSGID = "
                    "'M1'"),
            "4/");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWMSG WHERE OPTYPE <> ''"), "0");
  EXPECT_EQ(PwValue("SELECT STATUS FROM PWMSGTO WHERE MSGID = 'M3'"), "6");
  EXPECT_EQ(PwRows("SELECT MSGID || ':' || TRIM(OPTYPE) FROM PWMSGLINKS ORDER BY MSGID"),
            (std::vector<std::string>{"M2:U", "M9:I"}));
  EXPECT_EQ(StatusOf(Job(), kMessagesUpLine), "2 processed, 1 in error, 1 drafts");
  EXPECT_EQ(
      ErrorLines(Job()),
      std::vector<std::string>{"PWMSG M9 not found: its changed rows are kept for a later run."});
  // Nobody asked for messages lately: nothing is fetched.
  EXPECT_TRUE(Office->callsOf("GetMessages").empty());
  EXPECT_EQ(StatusOf(Job(), kMessagesDownLine), "0 msgs received, 0 in error, 0 ignored");
  // The agenda goes too.
  EXPECT_TRUE(Logged(Job(), kTimeSlotsLine));
}

// A recipient the POS changes while its message is on its way keeps its marker: the next run
// sends its new status and clears it.
TEST_F(CentralGroups, ARecipientChangedDuringItsMessagesCallGoesAgain) {
  Pw->Exec({"INSERT INTO PWMSG (MSGID, SUBJECT, OPTYPE) VALUES ('M3', 'Read', '')",
            "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS, OPTYPE) VALUES ('EMPL', "
            "'E1', 'M3', 4, 'U')"});
  WhileHeld(
      "ManageMsg", [&] { Pw->Exec({"UPDATE PWMSGTO SET STATUS = 6 WHERE MSGID = 'M3'"}); },
      [&] { RunCentral("INTERIM_MSG=Y\n"); });
  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(PwValue("SELECT STATUS || '/' || TRIM(OPTYPE) FROM PWMSGTO"), "6/U");

  RunCentral("INTERIM_MSG=Y\n");
  EXPECT_EQ(PwValue("SELECT STATUS || '/' || TRIM(OPTYPE) FROM PWMSGTO"), "6/");
  const auto sent = Requests("ManageMsg");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["msgtos"][0]["status"], (json{{"value", 4}, {"isNull", false}}));
  EXPECT_EQ(sent[1]["msgtos"][0]["status"], (json{{"value", 6}, {"isNull", false}}));
}

/// A recipient of a message, as the head office writes it.
json recipient(const std::string& msgId, const std::string& userId, int status) {
  return {{"msgid", msgId},
          {"vusertype", "EMPL"},
          {"vuserid", userId},
          {"status", {{"value", status}, {"isNull", false}}}};
}

/// A message of the fake's records, at a head-office time, to user E1, with one link.
json messageAt(const std::string& at, const std::string& id, const std::string& subject = "",
               const std::string& linkName = "Order") {
  return {{"at", at},
          {"record",
           {{"msgid", id},
            {"msg",
             {{"msgid", id},
              {"subject", subject.empty() ? "Subject " + id : subject},
              {"parentmsgid", ""}}},
            {"msgtos", json::array({recipient(id, "E1", 4)})},
            {"msglinks", json::array({{{"msgid", id},
                                       {"entitytype", "ORDER"},
                                       {"entitykeyname", "ORDERID"},
                                       {"entitykeyvalue", "O" + id},
                                       {"entityname", linkName}}})}}}};
}

/// A user's recent request of messages at a register.
std::string askedBy(const std::string& userId) {
  return "INSERT INTO PWMSGREQUEST2 (REQCASHID, VUSERTYPE, VUSERID, LASTREQDT) VALUES ('0203', "
         "'EMPL', '" +
         userId + "', '" + FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) + "')";
}

/// The agent's pivot of a user, as the server writes it.
constexpr const char* kPivotOf =
    "SELECT CAST(LASTDOWNLOADDT AS VARCHAR(24)) FROM PWMSGREQUEST2 WHERE REQCASHID = 'AGEN' AND "
    "VUSERTYPE = 'EMPL' AND VUSERID = ";

// One message that cannot be stored holds back none after it: texts longer than their columns
// are cut to fit, a message that still fails is logged with its key and left behind, and the
// pivots go past it.
TEST_F(CentralGroups, AMessageThatCannotBeStoredHoldsBackNoneAfterIt) {
  Pw->Exec({askedBy("E1"), "CREATE EXCEPTION NO_SPAM 'refused by the store'",
            "CREATE TRIGGER PWMSG_NO_SPAM FOR PWMSG BEFORE INSERT AS BEGIN IF (NEW.SUBJECT = "
            "'spam') THEN EXCEPTION NO_SPAM; END"});
  Office = std::make_unique<THeadOffice>(json{{"page", 2}});
  Office->records(
      "GetMessages",
      {{"messages",
        json::array(
            {messageAt("2026-01-01 10:00:01", "M1"), messageAt("2026-01-01 10:00:02", "M2"),
             messageAt("2026-01-01 10:00:03", "M3", std::string(300, 's'), std::string(200, 'x')),
             messageAt("2026-01-01 10:00:04", "M4", "spam"),
             messageAt("2026-01-01 10:00:05", "M5")})},
       // A new status of a recipient of a message this store does not hold.
       {"updatedTos",
        json::array({{{"at", "2026-01-01 10:00:01"}, {"record", recipient("MX", "E1", 6)}}})}});
  RunCentral("INTERIM_MSG=Y\n");

  EXPECT_EQ(PwRows("SELECT MSGID FROM PWMSG ORDER BY MSGID"),
            (std::vector<std::string>{"M1", "M2", "M3", "M5"}))
      << AllLines(Job());
  EXPECT_EQ(PwValue("SELECT CHAR_LENGTH(SUBJECT) FROM PWMSG WHERE MSGID = 'M3'"), "250");
  EXPECT_EQ(PwValue("SELECT ENTITYNAME FROM PWMSGLINKS WHERE MSGID = 'M3'"), std::string(150, 'x'));
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWMSGTO WHERE MSGID = 'M4'"), "0");
  ASSERT_EQ(ErrorLines(Job()).size(), 1u) << AllLines(Job());
  EXPECT_EQ(ErrorLines(Job())[0].rfind("Error receiving message M4. Detail: ", 0), 0u);
  EXPECT_EQ(StatusOf(Job(), kMessagesDownLine), "4 msgs received, 1 in error, 0 ignored");
  EXPECT_EQ(StatusOf(Job(), kRecipientsLine), "0 updated, 0 in error, 1 ignored");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWMSGTO WHERE MSGID = 'MX'"), "0");
  EXPECT_EQ(PwValue(kPivotOf + std::string("'E1'")), "2026-01-01 10:00:05.0000");
  const auto asked = Requests("GetMessages");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["getMessagesRequests"][0]["fromDTgmt"], "");
  EXPECT_EQ(asked[1]["getMessagesRequests"][0]["fromDTgmt"], "2026-01-01 10:00:02");
  EXPECT_EQ(asked[2]["getMessagesRequests"][0]["fromDTgmt"], "2026-01-01 10:00:04");
  // Received rows are stored without a marker, an empty parent as null.
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWMSG WHERE OPTYPE <> '' OR PARENTMSGID IS NOT NULL"),
            "0");
  EXPECT_EQ(PwValue("SELECT STATUS FROM PWMSGTO WHERE MSGID = 'M3'"), "4");

  // The next run starts past them.
  Run();
  ASSERT_EQ(Requests("GetMessages").size(), 4u);
  EXPECT_EQ(Requests("GetMessages")[3]["getMessagesRequests"][0]["fromDTgmt"],
            "2026-01-01 10:00:05");
}

// A user who asks for messages while a fetch is under way gets every message of theirs, those
// before the point the first pages reached included.
TEST_F(CentralGroups, AUserWhoJoinsLateGetsAllTheirMessages) {
  Pw->Exec({askedBy("E1")});
  Office = std::make_unique<THeadOffice>(json{{"page", 1}});
  auto forUser = [](json message, const std::string& user) {
    message["for"] = {"EMPL", user};
    message["record"]["msgtos"][0]["vuserid"] = user;
    return message;
  };
  Office->records(
      "GetMessages",
      {{"messages", json::array({forUser(messageAt("2026-01-01 10:00:00", "M0"), "E2"),
                                 forUser(messageAt("2026-01-01 10:00:01", "M1"), "E1"),
                                 forUser(messageAt("2026-01-01 10:00:03", "M2"), "E1"),
                                 forUser(messageAt("2026-01-01 10:00:04", "M3"), "E2")})}});
  // E2 asks while the first page is on its way.
  WhileHeld(
      "GetMessages", [&] { Pw->Exec({askedBy("E2")}); }, [&] { RunCentral("INTERIM_MSG=Y\n"); });

  EXPECT_TRUE(ErrorLines(Job()).empty()) << AllLines(Job());
  EXPECT_EQ(PwRows("SELECT MSGID || ':' || VUSERID FROM PWMSGTO ORDER BY MSGID"),
            (std::vector<std::string>{"M0:E2", "M1:E1", "M2:E1", "M3:E2"}));
  EXPECT_EQ(PwValue(kPivotOf + std::string("'E1'")), "2026-01-01 10:00:04.0000");
  EXPECT_EQ(PwValue(kPivotOf + std::string("'E2'")), "2026-01-01 10:00:04.0000");
  const auto asked = Requests("GetMessages");
  ASSERT_GE(asked.size(), 2u);
  // E2 is asked for from the start, not from where E1's first page ended.
  json e2;
  for (const json& r : asked[1]["getMessagesRequests"])
    if (r["vuserid"] == "E2") e2 = r;
  EXPECT_EQ(e2["fromDTgmt"], "");
}

// What a download brings does not overwrite a local change not sent yet: the recipient keeps
// its status and its marker, and the next upload sends it.
TEST_F(CentralGroups, ALocalRecipientChangeNotSentYetSurvivesADownload) {
  Pw->Exec({askedBy("E1"), "INSERT INTO PWMSG (MSGID, SUBJECT, OPTYPE) VALUES ('M1', 'Hi', '')",
            // Read at the register: not sent yet (the head office refuses it this run).
            "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS, OPTYPE) VALUES ('EMPL', "
            "'E1', 'M1', 6, 'U')",
            // Another recipient, unchanged and not in the answer.
            "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS, OPTYPE) VALUES ('EMPL', "
            "'E3', 'M1', 2, NULL)"});
  Office->script("ManageMsg", json::array({{{"code", 500}, {"message", "later"}}}));
  json m1 = messageAt("2026-01-01 10:00:01", "M1", "Hi again");
  m1["record"]["msgtos"].push_back(recipient("M1", "E2", 4));
  Office->records(
      "GetMessages",
      {{"messages", json::array({m1})},
       {"updatedTos",
        json::array({{{"at", "2026-01-01 10:00:01"}, {"record", recipient("M1", "E1", 4)}}})}});
  RunCentral("INTERIM_MSG=Y\n");

  const std::string recipients =
      "SELECT VUSERID || ':' || STATUS || ':' || COALESCE(TRIM(OPTYPE), '-') FROM PWMSGTO ORDER "
      "BY VUSERID";
  EXPECT_EQ(PwRows(recipients), (std::vector<std::string>{"E1:6:U", "E2:4:", "E3:2:-"}))
      << AllLines(Job());
  EXPECT_EQ(PwValue("SELECT SUBJECT FROM PWMSG"), "Hi again");
  EXPECT_EQ(StatusOf(Job(), kRecipientsLine), "0 updated, 0 in error, 1 ignored");

  RunCentral("INTERIM_MSG=Y\n");
  const auto sent = Requests("ManageMsg");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["msgtos"][0]["status"], (json{{"value", 6}, {"isNull", false}}));
  EXPECT_EQ(PwRows(recipients), (std::vector<std::string>{"E1:6:", "E2:4:", "E3:2:-"}));
}

// The messages service failing costs only the messages: the agenda still goes.
TEST_F(CentralGroups, AFailingMessagesServiceLetsTheAgendaGo) {
  Pw->Exec(
      {"INSERT INTO PWMSGREQUEST2 (REQCASHID, VUSERTYPE, VUSERID, LASTREQDT) VALUES "
       "('0203', 'EMPL', 'E1', '" +
           FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) + "')",
       "INSERT INTO PWSC_TIMESLOT (TIMESLOTID, BRANCHID, AVAIL, ISACTIVE, OPTYPE) VALUES "
       "('T1', '02', 'Y', 'Y', 'I')"});
  Office->script("GetMessages", json::array({{{"fault", "Messages are down"}}}));
  RunCentral("INTERIM_MSG=Y\n");

  const auto errors = ErrorLines(Job());
  ASSERT_EQ(errors.size(), 1u) << AllLines(Job());
  EXPECT_EQ(errors[0].rfind("Error receiving messages. Detail: ", 0), 0u);
  EXPECT_NE(errors[0].find("Messages are down"), std::string::npos);
  EXPECT_EQ(Requests("ManageScTimeSlot").size(), 1u);
  EXPECT_EQ(PwValue("SELECT TRIM(OPTYPE) FROM PWSC_TIMESLOT"), "");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWMSGREQUEST2 WHERE REQCASHID = 'AGEN' AND "
                    "LASTDOWNLOADDT > '2000-01-01'"),
            "0");
  EXPECT_EQ(PwValue("SELECT STATUSCODE FROM PWAGENTSTATUS WHERE AGENTSTATUSID = 'KS_STAT_POLL'"),
            "ERR");
}

}  // namespace
}  // namespace kestrune::test
