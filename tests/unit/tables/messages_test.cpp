// Store messages on a real store database: the status a message takes from its recipients, the
// adders with and without a usable database, and the message download requests.
#include "tables/store/messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "db/bo_connections.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/store/message_requests.hpp"

namespace kestrune {
namespace {

// Each test stores its message rows in pw() and loads them with getInstance.
class Messages : public test::TStoreDatabasesTest {
 protected:
  /// A message with one recipient per status, in that order.
  TBoPWMSG* MessageWithStatuses(const std::string& id, const std::vector<int>& statuses,
                                const std::string& deleted = "N") {
    // The message row comes first with its DELETED flag; the recipient rows follow in the order of
    // statuses.
    std::vector<std::string> rows = {"INSERT INTO PWMSG (MSGID, DELETED) VALUES ('" + id + "', '" +
                                     deleted + "')"};
    // Recipients are named U1, U2, ... in vector order, all of type E, so each row has its own
    // key.
    int n = 0;
    for (int status : statuses) {
      rows.push_back("INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS) VALUES ('E', 'U" +
                     std::to_string(++n) + "', '" + id + "', " + std::to_string(status) + ")");
    }
    pw().Exec(rows);
    // The message is loaded only after all rows are stored, so it sees every recipient.
    return TBoPWMSG::getInstance(id, anfLoadFromDB, afNothing);
  }
};

TEST_F(Messages, StatusFromRecipients) {
  struct TCase {
    std::vector<int> statuses;
    std::string deleted;
    TMsgStatus expected;
  };
  // A deleted message is msDeleted whatever its recipients. {2,4} gives msSent but {4,2} gives
  // msReadyToSend, so recipient order changes the answer. {-1,8} is fully read, like {6,8}.
  const TCase cases[] = {
      {{2, 6}, "Y", msDeleted},     {{}, "N", msDraft},          {{2, 6}, "N", msPartiallyRead},
      {{6, 8}, "N", msFullyRead},   {{-1, 8}, "N", msFullyRead}, {{-1}, "N", msDraft},
      {{0}, "N", msDraft},          {{2}, "N", msReadyToSend},   {{2, 4}, "N", msSent},
      {{4, 2}, "N", msReadyToSend}, {{7}, "N", msDraft},
  };
  // Recipients come in the table's stored order: each case has its own message and nothing is
  // deleted, so no recipient can land in the room a deleted one left.
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.statuses) + " deleted " + c.deleted);
    // The ids M1, M2, ... keep each case's recipients apart in one database.
    EXPECT_EQ(MessageWithStatuses("M" + std::to_string(++n), c.statuses, c.deleted)->getStatus(),
              c.expected);
  }
}

TEST_F(Messages, OtherRecipientTakesBannersOutOfForce) {
  pw().Exec(
      {"INSERT INTO PWMSG (MSGID) VALUES ('M1')",
       "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS) VALUES ('BANNER', 'B1', 'M1', 2)"});
  TBoPWMSG* message = TBoPWMSG::getInstance("M1", anfLoadFromDB, afNothing);
  // The stored banner B1, at status 2, is the map's only item, so item 0 is that banner.
  auto* banner = static_cast<TBoPWMSGTO*>(message->PWMSGTO_Map()->getItem(0));

  // A second banner leaves the first in force at status 2 and starts at 0 itself.
  TBoPWMSGTO* second = message->NewMsgTo("BANNER", "B2");
  EXPECT_EQ(banner->STATUS_Field().AsInteger(), 2);
  EXPECT_EQ(second->STATUS_Field().AsInteger(), 0);
  EXPECT_TRUE(banner->isEffective());

  // A recipient of another type sets both banners to -1, which takes them out of force, and itself
  // starts at 0.
  TBoPWMSGTO* user = message->NewMsgTo("EMPL", "U1");
  EXPECT_EQ(banner->STATUS_Field().AsInteger(), -1);
  EXPECT_EQ(second->STATUS_Field().AsInteger(), -1);
  EXPECT_FALSE(banner->isEffective());
  EXPECT_EQ(user->STATUS_Field().AsInteger(), 0);
  EXPECT_EQ(message->PWMSGTO_Map()->count(), 3u);
  // Adding the same recipient again keeps one entry.
  EXPECT_EQ(message->NewMsgTo("EMPL", "U1"), user);
  EXPECT_EQ(message->PWMSGTO_Map()->count(), 3u);
}

// NewMsgTo walks the recipient map again only when it changed otherwise; a "BANNER" recipient
// that came in any way is still taken out of force by the next recipient of another type.
TEST_F(Messages, BannersThatCameOtherwiseAreTakenOutOfForceToo) {
  // Each case adds a banner by its own route, after the first EMPL recipient has already taken B1
  // out of force.
  struct TCase {
    const char* name;
    std::function<TBoPWMSGTO*(TBoPWMSG&)> banner;  // after a first other recipient
  };
  const TCase cases[] = {
      {"added again", [](TBoPWMSG& m) { return m.NewMsgTo("BANNER", "B1"); }},
      {"added to the map",
       [&](TBoPWMSG& m) {
         // The banner is built empty under the message's key and given status 2 by hand, bypassing
         // NewMsgTo.
         auto* b = TBoPWMSGTO::getInstance("BANNER", "B2", m.MSGID_Field().AsString(),
                                           anfCreateEmpty, afNothing);
         b->STATUS_Field().SetAsInteger(2);
         // The banner is put straight into the map, so only the next NewMsgTo can take it out of
         // force.
         m.PWMSGTO_Map()->AddBO(b, true);
         return b;
       }},
      {"read again from the database",
       [&](TBoPWMSG& m) {
         // The banner row is stored behind the already loaded message, so only reading the map
         // again can bring it in.
         pw().Exec(
             {"INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS) VALUES ('BANNER', "
              "'B3', '" +
              m.MSGID_Field().AsString() + "', 2)"});
         m.PWMSGTO_Map("", true);
         return TBoPWMSGTO::getInstance("BANNER", "B3", m.MSGID_Field().AsString(), anfLoadFromDB,
                                        afNothing);
       }},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own message, M1 to M3, with a banner B1 at status 2.
    const std::string id = "M" + std::to_string(++n);
    pw().Exec({"INSERT INTO PWMSG (MSGID) VALUES ('" + id + "')",
               "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS) VALUES ('BANNER', 'B1', '" +
                   id + "', 2)"});
    TBoPWMSG* message = TBoPWMSG::getInstance(id, anfLoadFromDB, afNothing);
    // This first EMPL recipient takes B1 out of force before the case's banner arrives.
    message->NewMsgTo("EMPL", "U1");
    TBoPWMSGTO* banner = c.banner(*message);
    // The case's banner must be in the map, or the checks below tell nothing; ASSERT ends the
    // whole test otherwise.
    ASSERT_GE(message->PWMSGTO_Map()->indexOf(banner), 0);
    EXPECT_TRUE(banner->isEffective());
    message->NewMsgTo("EMPL", "U2");
    EXPECT_FALSE(banner->isEffective());
    // After U2, every banner in the map is out of force and every other recipient is in force.
    for (std::size_t i = 0; i < message->PWMSGTO_Map()->count(); ++i) {
      auto* to = static_cast<TBoPWMSGTO*>(message->PWMSGTO_Map()->getItem(i));
      EXPECT_EQ(to->isEffective(), to->VUSERTYPE_Field().AsString() != "BANNER") << to->BOKeyText();
    }
  }
}

TEST_F(Messages, DeletedLinkComesBackAsUpdated) {
  // The stored link has OPTYPE 'D'.
  pw().Exec({"INSERT INTO PWMSG (MSGID) VALUES ('M1')",
             "INSERT INTO PWMSGLINKS (MSGID, ENTITYTYPE, ENTITYKEYNAME, ENTITYKEYVALUE, OPTYPE) "
             "VALUES ('M1', 'INVBOSKUSUMM', 'SKUID', 'S1', 'D')"});
  TBoPWMSG* message = TBoPWMSG::getInstance("M1", anfLoadFromDB, afNothing);
  TBoPWMSGLINKS* link =
      TBoPWMSGLINKS::getInstance("M1", "INVBOSKUSUMM", "SKUID", "S1", anfLoadFromDB, afNothing);
  // Marked for deletion, the link is out of force before NewMsgLink is called with its key.
  link->SetDeleteOnNextWriteToDb(true);
  EXPECT_FALSE(link->isEffective());

  // NewMsgLink with the same four key parts gives back the existing object, and its 200-character
  // name is stored cut to 150.
  EXPECT_EQ(message->NewMsgLink("INVBOSKUSUMM", "SKUID", "S1", std::string(200, 'x')), link);
  EXPECT_EQ(link->OPTYPE_Field().AsString(), "U");
  EXPECT_FALSE(link->DeleteOnNextWriteToDb());
  EXPECT_TRUE(link->isEffective());
  EXPECT_EQ(link->ENTITYNAME_Field().AsString(), std::string(150, 'x'));
  // The deleted row was not in the map; now it is.
  EXPECT_EQ(message->PWMSGLINKS_Map()->indexOf(link), 0);
  EXPECT_EQ(message->getSingleLinkKeyValue("INVBOSKUSUMM"), "S1");
  // The stored "D" is overwritten, so the next upload sends the link instead of deleting it.
  link->WriteToDB();
  // The table holds one row, now with OPTYPE U.
  EXPECT_EQ(pw().Rows("SELECT OPTYPE FROM PWMSGLINKS"), std::vector<std::string>{"U"});
}

TEST_F(Messages, AddersWithoutAUsableDatabase) {
  // The message is built directly with key M9 and alias BO_NOWHERE instead of being loaded, so
  // each adder fills only the in-memory maps.
  auto message = std::make_unique<TBoPWMSG>(
      initPkValues(TBoPWMSG::StaticClassInfo().PKStructure, std::vector<TPKValue>{"M9"}),
      "BO_NOWHERE");
  TBoPWMSGTO* to = message->NewMsgTo("EMPL", "U1");
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(to->STATUS_Field().AsInteger(), 0);
  TBoPWMSGLINKS* link = message->NewMsgLink("INVENTORYMASTER", "PRODUCTID", "P1", "Shirt");
  EXPECT_EQ(link->ENTITYNAME_Field().AsString(), "Shirt");
  TBoPWMSGCHANNELS* channel = message->NewMsgChannel("WEB", false);
  ASSERT_NE(channel, nullptr);
  // A second add of channel WEB, with the other flag, gives the same channel object.
  EXPECT_EQ(message->NewMsgChannel("WEB", true), channel);
  EXPECT_EQ(message->PWMSGTO_Map()->count(), 1u);
  EXPECT_EQ(message->PWMSGLINKS_Map()->count(), 1u);
  EXPECT_EQ(message->PWMSGCHANNELS_Map()->count(), 1u);
  // A single recipient at status 0 leaves the message a draft, as the {0} case above does.
  EXPECT_EQ(message->getStatus(), msDraft);
}

TEST_F(Messages, SmallTests) {
  // The rows give priority H, a body holding actionType=Availability_Declaration, recipient U1 at
  // status 8 with a received date, U2 at status 6 without one, and two AUTOREPLY links.
  pw().Exec(
      {"INSERT INTO PWMSG (MSGID, PRIORITYLEVEL, MSGBODY) VALUES "
       "('M1', 'H', 'x actionType=Availability_Declaration y')",
       "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS, RECEIVEDDATE) VALUES "
       "('E', 'U1', 'M1', 8, '2024-01-01')",
       "INSERT INTO PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS) VALUES ('E', 'U2', 'M1', 6)",
       "INSERT INTO PWMSGLINKS (MSGID, ENTITYTYPE, ENTITYKEYNAME, ENTITYKEYVALUE) VALUES "
       "('M1', 'AUTOREPLY', 'K', 'A1')",
       "INSERT INTO PWMSGLINKS (MSGID, ENTITYTYPE, ENTITYKEYNAME, ENTITYKEYVALUE) VALUES "
       "('M1', 'AUTOREPLY', 'K', 'A2')"});
  TBoPWMSG* message = TBoPWMSG::getInstance("M1", anfLoadFromDB, afNothing);
  EXPECT_EQ(message->priority(), mpHigh);
  message->setPriority(mpLow);
  EXPECT_EQ(message->PRIORITYLEVEL_Field().AsString(), "L");
  EXPECT_TRUE(message->isAvailabilityDeclaration());
  EXPECT_TRUE(message->isArchivedAtLeastOnce());
  EXPECT_EQ(message->getSingleLinkKeyValue("AUTOREPLY"), "");  // two links
  // A type with no link gives an empty string as well.
  EXPECT_EQ(message->getSingleLinkKeyValue("INVBOSKUSUMM"), "");
  auto* archived = TBoPWMSGTO::getInstance("E", "U1", "M1", anfLoadFromDB, afNothing);
  auto* unreceived = TBoPWMSGTO::getInstance("E", "U2", "M1", anfLoadFromDB, afNothing);
  // U1, at status 8 with a received date, is read; U2, at status 6 without one, is not.
  EXPECT_TRUE(archived->isRead());
  EXPECT_FALSE(unreceived->isRead());
  // Item 0 is one of the two AUTOREPLY links.
  auto* link = static_cast<TBoPWMSGLINKS*>(message->PWMSGLINKS_Map()->getItem(0));
  EXPECT_FALSE(link->isShownOnPrint());
}

class MessageRequests : public test::TStoreDatabasesTest {
 protected:
  void TearDown() override {
    // The real clock is put back before the base tear-down, so no later test keeps this test's
    // fixed time.
    SetClock({});
    TStoreDatabasesTest::TearDown();
  }
};

TEST_F(MessageRequests, RecentRequestsAndPivots) {
  using namespace std::chrono;
  // The time is cut to whole seconds, so times formatted without fractions match the fixed clock
  // exactly.
  const auto now = floor<seconds>(system_clock::now());
  SetClock([now] { return now; });
  const auto local = [&](int minutesAgo) {
    // The date-time unit is one day, so minutes are divided by 1440: local(2) is Now() minus
    // 2/1440 of a day, quoted for SQL.
    return "'" + FormatDateTime("yyyy-mm-dd hh:nn:ss", Now() - minutesAgo / 1440.0) + "'";
  };
  // RECENT asked at two cash ids, 2 and 1 minutes ago, OLD asked 4 minutes ago, and PIVOT asked
  // now under AGEN with a last download date.
  pw().Exec(
      {"INSERT INTO PWMSGREQUEST2 (REQCASHID, VUSERTYPE, VUSERID, LASTREQDT) VALUES "
       "('0101', 'EMPL', 'RECENT', " +
           local(2) + ")",
       "INSERT INTO PWMSGREQUEST2 (REQCASHID, VUSERTYPE, VUSERID, LASTREQDT) VALUES "
       "('0102', 'EMPL', 'RECENT', " +
           local(1) + ")",
       "INSERT INTO PWMSGREQUEST2 (REQCASHID, VUSERTYPE, VUSERID, LASTREQDT) VALUES "
       "('0101', 'EMPL', 'OLD', " +
           local(4) + ")",
       "INSERT INTO PWMSGREQUEST2 (REQCASHID, VUSERTYPE, VUSERID, LASTREQDT, LASTDOWNLOADDT) "
       "VALUES ('AGEN', 'EMPL', 'PIVOT', " +
           local(0) + ", '2024-01-02 03:04:05')"});
  TBOMap requests(false, true);
  requests.LoadBySQL("BO_PW", GetRecentMsgRequestsSQL(), {}, TBOPWMSGREQUEST2::StaticClassInfo(),
                     true, true, true, false, true);
  // Only RECENT comes back, and only once, though it has two rows; OLD and PIVOT are left out.
  ASSERT_EQ(requests.count(), 1u);
  auto* recent = static_cast<TBOPWMSGREQUEST2*>(requests.getItem(0));
  EXPECT_EQ(recent->VUSERID_Field().AsString(), "RECENT");
  // The merged row's cash id reads VIRT_CASH_ID, not either stored id.
  EXPECT_EQ(recent->REQCASHID_Field().AsString(), "VIRT_CASH_ID");

  // No pivot row yet: an empty one, not written.
  TBOPWMSGREQUEST2* pivot = recent->getCorrespondantAgentMsgRequest();
  ASSERT_NE(pivot, nullptr);
  EXPECT_EQ(pivot->REQCASHID_Field().AsString(), "AGEN");
  EXPECT_TRUE(pivot->LASTDOWNLOADDT_Field().isNull());
  // Asking for the pivot stored no row for RECENT under AGEN.
  EXPECT_EQ(pw().Rows("SELECT COUNT(*) FROM PWMSGREQUEST2 WHERE VUSERID = 'RECENT' AND "
                      "REQCASHID = 'AGEN'"),
            std::vector<std::string>{"0"});
  // An existing pivot row is read.
  auto* agent = TBOPWMSGREQUEST2::getInstance("0101", "EMPL", "PIVOT", anfCreateEmpty, afNothing);
  EXPECT_EQ(
      FormatDateTime("yyyy-mm-dd hh:nn:ss",
                     agent->getCorrespondantAgentMsgRequest()->LASTDOWNLOADDT_Field().AsDateTime()),
      "2024-01-02 03:04:05");
}

}  // namespace
}  // namespace kestrune
