// The built agent as a store station runs it, each road end to end against real peers: a sale the
// POS writes reaches the head office and its markers are cleared; a price changed at the head
// office reaches pr.fdb; a pushed message is stored and the POS told; a newer reference database
// replaces the old one while the POS is not running, and a replacement cut by a kill is completed
// by the next start, which starts the POS the cut refresh had closed.
#include <gtest/gtest.h>

#include "agent/main_form.hpp"
#include "store_station.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

class StoreRoads : public TStoreStation {};

/// The marked rows of the tables a sale touches.
constexpr const char* kSaleMarks =
    "SELECT (SELECT COUNT(*) FROM PWCUSTOMER WHERE OPTYPE <> '') + (SELECT COUNT(*) FROM PWADDR "
    "WHERE OPTYPE <> '') + (SELECT COUNT(*) FROM PWGIFTCERT WHERE OPTYPE <> '') + (SELECT "
    "COUNT(*) FROM PWGIFTCERTUSAGE WHERE OPTYPE <> '') + (SELECT COUNT(*) FROM PWCASHZ WHERE "
    "OPTYPE <> '') + (SELECT COUNT(*) FROM PWCASHZDETAIL WHERE OPTYPE <> '') + (SELECT COUNT(*) "
    "FROM PWEVENTCOLLECTOR WHERE OPTYPE <> '') FROM RDB$DATABASE";

TEST_F(StoreRoads, ASaleIsUploadedAcknowledgedAndItsMarkersCleared) {
  StartAgent();
  // A new customer pays part of the sale with a gift certificate bought earlier in the shift.
  Pw->Exec(
      {"INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, BRANCHID, ZSTATUS, OPTYPE) VALUES "
       "('Z1', '0203', CURRENT_DATE, '02', 'O', 'I')",
       "INSERT INTO PWADDR (ADDRID, TAXZONEID, CITY, OPTYPE) VALUES ('A1', 'QC', "
       "'Montreal', 'I')",
       "INSERT INTO PWCUSTOMER (CUSTID, LASTNAME, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, "
       "OPTYPE) VALUES ('C1', 'Tremblay', 'A1', 'F', 'R', 'I')",
       "INSERT INTO PWGIFTCERT (GIFTCERTID, CASHZID, CREATIONDATE, BRANCHID, CUSTID, "
       "CERTCREDLIMIT, CERTBALANCE, OPTYPE) VALUES ('G1', 'Z1', CURRENT_DATE, '02', 'C1', "
       "50, 20, 'I')",
       "INSERT INTO PWGIFTCERTUSAGE (GIFTCERTID, PAYMENTID, BRANCHID, TRANSAMOUNT, ORDERID, "
       "CUSTID, OPTYPE) VALUES ('G1', 'PAY1', '02', 30, 'ORD1', 'C1', 'I')",
       "INSERT INTO PWCASHZDETAIL (CASHZID, PAYMENTTYPEID, CURRENCYID, SYSTOTAL, "
       "MANUALTOTAL, OPTYPE) VALUES ('Z1', 'GC', 'CAD', 30, 0, 'I')",
       "INSERT INTO PWEVENTCOLLECTOR (EVENTID, CASHID, BRANCHID, COMMENT, ORDERID, OPTYPE) "
       "VALUES ('E1', '0203', '02', 'Sale ORD1', 'ORD1', 'I')"});
  ASSERT_TRUE(Agent->Notify(1001));
  ASSERT_TRUE(WaitUntil([&] { return PwValue(kSaleMarks) == "0"; }, seconds(120)))
      << PwValue(kSaleMarks) << " rows still marked";
  ASSERT_TRUE(WaitUntil([&] { return JobStatus("KS_STAT_POLL") != "<none>"; }, seconds(60)));
  Agent->Stop(SIGTERM);
  EXPECT_EQ(JobStatus("KS_STAT_POLL"), "1");
  // Each group's call carried the sale's values, and every one was answered 201.
  const std::pair<const char*, const char*> sent[] = {{"ManageCustomer", "Tremblay"},
                                                      {"ManageGiftCert", "PAY1"},
                                                      {"ManageCashZ", "GC"},
                                                      {"ManageEventCollector", "Sale ORD1"}};
  for (const auto& [operation, value] : sent) {
    const auto requests = Requests(operation);
    ASSERT_EQ(requests.size(), 1u) << operation;
    EXPECT_NE(requests[0].dump().find(value), std::string::npos) << requests[0].dump();
  }
  EXPECT_TRUE(Agent->Logged("Gift Cert G1 processed with success")) << Agent->LogText();
}

TEST_F(StoreRoads, APriceChangedAtTheHeadOfficeArrivesInTheReferenceDatabase) {
  Pr->Exec(
      {"INSERT INTO PRPRICING (PRICINGID, PRODUCTID, EFDATESTART, EFDATEENDS, PKPRICE1, "
       "RETAILPRICE, PRICECHANGECODE, PRICEZONEID) VALUES ('PC1', 'P1', '2026-01-01', "
       "'2026-12-31', 10, 10, 'RG', '01')"});
  Office->records(
      "PRTablesUpdate",
      {{"CurrentPbatch", 6},
       {"tables",
        json::array(
            {{{"TableName", "PRPRICING"},
              {"FieldsCSV",
               "PRICINGID,PRODUCTID,EFDATESTART,EFDATEENDS,PKPRICE1,RETAILPRICE,"
               "PRICECHANGECODE,PRICEZONEID"},
              {"rows", json::array({{{"raw", R"(["PC1","P1","2026-01-01 00:00:00",)"
                                             R"("2026-12-31 00:00:00",12.5,12.5,"RG","01"])"},
                                     {"pbatch", 6}}})}}})}});
  StartAgent();
  EXPECT_TRUE(WaitUntil([&] { return JobStatus("HO to PR") != "<none>"; }, seconds(120)));
  Agent->Stop(SIGTERM);
  EXPECT_EQ(JobStatus("HO to PR"), "1");
  EXPECT_EQ(Pr->Rows("SELECT CAST(PKPRICE1 AS NUMERIC(9, 2)) || ' ' || "
                     "CAST(RETAILPRICE AS NUMERIC(9, 2)) FROM PRPRICING"),
            std::vector<std::string>{"12.50 12.50"});
  EXPECT_EQ(Pr->Rows("SELECT LASTPBATCH FROM PRDATABASEINFO"), std::vector<std::string>{"6"});
}

TEST_F(StoreRoads, AMessagePushedByTheHeadOfficeIsStoredAndThePosTold) {
  // The POS asked for the store's messages a moment ago.
  Pw->Exec(
      {"INSERT INTO PWMSGREQUEST2 (REQCASHID, VUSERTYPE, VUSERID, LASTREQDT) VALUES "
       "('0203', 'STORE', '0203', CURRENT_TIMESTAMP)"});
  TStationBus pos(Bus(), "pos");
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return !Push.Registrations().empty(); }, seconds(120)))
      << Agent->LogText();
  const TWebSocketMSG message =
      StoreMessage("M1", "Inventory count", "Count the shoes before noon.");
  ASSERT_TRUE(WaitUntil([&] { return Push.DeliverMessage("RM1", message) == 200; }, seconds(30)));
  EXPECT_EQ(Push.ReportResult("RM1", 200, "Completed"), 200);
  bool told = false;
  EXPECT_TRUE(WaitUntil(
      [&] {
        while (auto m = pos.TryReceive()) told = told || m->WParam == kMsgNewMessagesStored;
        return told;
      },
      seconds(90)))
      << Agent->LogText();
  Agent->Stop(SIGTERM);
  EXPECT_EQ(PwRows("SELECT SUBJECT || '|' || MSGBODY FROM PWMSG WHERE MSGID = 'M1'"),
            std::vector<std::string>{"Inventory count|Count the shoes before noon."});
  EXPECT_EQ(PwRows("SELECT VUSERTYPE || ' ' || VUSERID || ' ' || STATUS FROM PWMSGTO"),
            std::vector<std::string>{"STORE 0203 4"});
  EXPECT_TRUE(Agent->Logged("Connected successfully to PNS."));
}

TEST_F(StoreRoads, ANewerReferenceDatabaseReplacesTheOldOne) {
  constexpr const char* kGenerated = "2026-02-10 06:30:00";
  PublishReference(kGenerated, 3);
  // The agent must be able to take the database away from every user.
  Pr->Detach();
  StartAgent();
  const fs::path stamp = DbFolder / "LastPrDownloadCompleted.txt";
  EXPECT_TRUE(WaitUntil([&] { return JobStatus("POSPR Database") != "<none>"; }, seconds(180)))
      << Agent->LogText();
  Agent->Stop(SIGTERM);
  EXPECT_EQ(JobStatus("POSPR Database"), "1") << Agent->LogText();
  EXPECT_EQ(ReadFile(stamp), std::string(kGenerated) + "\r\n");
  EXPECT_EQ(Pr->Rows("SELECT LASTPBATCH FROM PRDATABASEINFO"), std::vector<std::string>{"3"});
  EXPECT_EQ(ReadFile(DbFolder / "pr.zip"), ReadFile(Remote / "posdb/pr.zip"));
  for (const auto& f : fs::directory_iterator(DbFolder))
    EXPECT_NE(f.path().extension(), ".part") << f.path();
  bool reported = false;
  for (const auto& r : Requests("WriteToQfCorpLog"))
    reported = reported || r.dump().find("PR database downloaded and updated successfully.") !=
                               std::string::npos;
  EXPECT_TRUE(reported);
}

// The agent killed outright while it replaces the reference database (the station's rows already
// in the new one, the old one being shut down, the POS closed for it): the next start completes
// the refresh before any other job opens the database, the station's rows end in the new
// database, and the POS runs again.
TEST_F(StoreRoads, AnAgentKilledMidReplacementHasTheNextStartCompleteIt) {
  constexpr const char* kGenerated = "2026-02-10 06:30:00";
  Pr->Exec({"INSERT INTO PRSTOREDTRH (TRANSFERID) VALUES ('LOCAL')"});
  PublishReference(kGenerated, 3);
  setenv("FAKEPROG_REPORT", (Station / "report.txt").c_str(), 1);
  const fs::path pos = Station / "pos";
  fs::copy_file(FAKEPROG_PATH, pos);
  ASSERT_TRUE(Processes->LaunchProgram(pos).Started());
  // The test's own connection keeps the old database's shutdown waiting.
  const fs::path database = DbFolder / "pr.fdb";
  StartAgent();
  // In business hours the agent asks the station's user, who closes the POS.
  ASSERT_TRUE(WaitUntil([&] { return Agent->Logged("Making sure POS is closed"); }, seconds(180)))
      << Agent->LogText();
  Processes->KillProgram(pos);
  ASSERT_TRUE(WaitUntil(
      [&] { return Agent->Logged("Shut down of database: " + database.string()); }, seconds(420)))
      << Agent->LogText();
  Agent->Stop(SIGKILL);
  // Cut with the station's rows in the new database beside the old one, the POS closed.
  ASSERT_TRUE(fs::exists(DbFolder / "pospr-replacement.pending"));
  ASSERT_TRUE(fs::exists(DbFolder / "pr.fdb.new"));
  EXPECT_EQ(ReadFile(Station / "pospr-relaunch.pending"), "pos\n");
  EXPECT_FALSE(Processes->IsProgramRunning(pos));
  Pr->Detach();

  StartAgent();
  EXPECT_TRUE(WaitUntil([&] { return JobStatus("POSPR Database") != "<none>"; }, seconds(180)))
      << Agent->LogText();
  EXPECT_TRUE(WaitUntil([&] { return Processes->IsProgramRunning(pos); }, seconds(30)));
  Agent->Stop(SIGTERM);
  EXPECT_EQ(JobStatus("POSPR Database"), "1") << Agent->LogText();
  EXPECT_TRUE(Agent->Logged("A replacement of the POSPR database was cut before its end."));
  // The refresh ran first: no other job found the old database shut down.
  EXPECT_FALSE(Agent->Logged("Adding job \"Firebird Setup Job\" to queue."));
  EXPECT_EQ(Pr->Rows("SELECT LASTPBATCH || ' ' || (SELECT LIST(TRANSFERID) FROM PRSTOREDTRH) "
                     "FROM PRDATABASEINFO"),
            std::vector<std::string>{"3 LOCAL"});
  EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), std::string(kGenerated) + "\r\n");
  for (const char* left : {"pospr-replacement.pending", "pr.fdb.new"})
    EXPECT_FALSE(fs::exists(DbFolder / left)) << left;
  EXPECT_FALSE(fs::exists(Station / "pospr-relaunch.pending"));
}

}  // namespace
}  // namespace kestrune::test
