// The Manage wrappers, the corporate log and the head-office API wrappers against the fake head
// office: their results, texts and failures.
#include <gtest/gtest.h>

#include <chrono>

#include "exchange/ho_api_wrapper.hpp"
#include "exchange/interim_wrapper.hpp"
#include "exchange/interim_wrapper_core.hpp"
#include "exchange/soap_client.hpp"
#include "support/fb_test_database.hpp"
#include "support/head_office.hpp"

namespace kestrune {
namespace {

using nlohmann::json;

// A loopback address where nothing listens.
std::string deadAddress() {
  test::THeadOffice gone;
  return gone.base();
}

class Wrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    gInterimUrl = Office.interimDocumentUrl();
    gHOApiUrl = Office.hoApiUrl();
    gHOServicePwd = "TomLitUnRomanJaune";
  }
  void TearDown() override {
    StopQfCorpLogSender(std::chrono::seconds(10));
    DropInterimDocument(gInterimUrl);
  }

  const TInterimIdentity Who{"C1", "TomLitUnRomanJaune", "01", "0101"};
  test::THeadOffice Office;
};

TEST_F(Wrappers, ManageHandsTheResultBlockBack) {
  interim::TManageCashZInput cashZ;
  EXPECT_EQ(Manage(interim::kManageCashZ, cashZ, Who, gInterimUrl, nullptr).retcode, 201);
  const json sent = Office.callsOf("ManageCashZ").at(0).at("request").at("authInfo");
  EXPECT_EQ(sent, (json{{"qfclientID", "C1"},
                        {"password", "TomLitUnRomanJaune"},
                        {"branchid", "01"},
                        {"cashid", "0101"}}));

  Office.script(
      "ManageCashZ",
      json::array({{{"code", 405}, {"message", "M"}}, {{"noresult", true}}, {{"fault", "boom"}}}));
  const TManageResult refused = Manage(interim::kManageCashZ, cashZ, Who, gInterimUrl, nullptr);
  EXPECT_EQ(refused.retcode, 405);
  EXPECT_EQ(refused.msg, "M");
  const TManageResult none = Manage(interim::kManageCashZ, cashZ, Who, gInterimUrl, nullptr);
  EXPECT_EQ(none.retcode, 0);
  EXPECT_EQ(none.msg, "The answer has no result block.");
  EXPECT_THROW(Manage(interim::kManageCashZ, cashZ, Who, gInterimUrl, nullptr), soap::ESoapFault);
}

TEST_F(Wrappers, ManageOrderAndRentalDetailPrepareTheirRequests) {
  interim::TManageOrderInput order;
  order.orderHeader.emplace();
  order.orderHeader->lockcashid = "0102";
  order.orderHeader->lockdt = "2024-01-01 00:00:00";
  Manage(interim::kManageOrder, order, Who, gInterimUrl, nullptr);
  const json header = Office.callsOf("ManageOrder").at(0).at("request").at("orderHeader");
  EXPECT_EQ(header.at("lockcashid"), "");
  EXPECT_EQ(header.at("lockdt"), "");

  interim::TManageRentalDetailInput rental;
  try {
    Manage(interim::kManageRentalDetail, rental, Who, gInterimUrl, nullptr);
    FAIL() << "sent";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Rental Detail not specified in TManageRentalDetailInput");
  }
  rental.rentaldetail.emplace().rentaldetailid = "R9";
  EXPECT_EQ(Manage(interim::kManageRentalDetail, rental, Who, gInterimUrl, nullptr).retcode, 201);
  EXPECT_EQ(Office.callsOf("ManageRentalDetail").at(0).at("request").at("rentaldetailid"), "R9");
}

TEST(CorpLogLevel, FromText) {
  const std::pair<const char*, TQfCorpLogLevel> cases[] = {
      {" Warning ", clWarning}, {"INFO", clInfo},   {"debug", clDebug}, {"critical", clCritical},
      {"error", clError},       {"fatal", clError}, {"", clError}};
  for (const auto& [text, level] : cases) EXPECT_EQ(TextToQfCorpLogLevel(text), level) << text;
}

TStationLogEvent event(const std::string& message, TQfCorpLogLevel level = clUnknown) {
  TStationLogEvent e;
  e.moduleName = "kestrune";
  e.message = message;
  e.detail = "d";
  e.version = "1.0";
  e.clientId = "C1";
  e.branchId = "01";
  e.cashId = "0101";
  e.level = level;
  e.resultCode = 201;
  return e;
}

TEST_F(Wrappers, CorpLogSyncGivesTheCodeOrZero) {
  Office.script("WriteToQfCorpLog", json::array({{{"code", 204}}, {{"noresult", true}}}));
  EXPECT_EQ(WriteToQfCorpLogSync(event("a")), 204);
  const json sent = Office.callsOf("WriteToQfCorpLog").at(0).at("request");
  EXPECT_EQ(sent.at("level"), "error");
  EXPECT_EQ(sent.at("resultCode"), 201);
  EXPECT_EQ(WriteToQfCorpLogSync(event("b")), 0);
  gInterimUrl = deadAddress() + "/w/1.60/QFGSS?WSDL";
  EXPECT_EQ(WriteToQfCorpLogSync(event("c")), 0);
}

TEST_F(Wrappers, CorpLogAsyncEventsArriveInOrder) {
  for (int i = 0; i < 5; ++i) WriteToQfCorpLogAsync(event("e" + std::to_string(i), clInfo));
  const json calls = Office.awaitCalls("WriteToQfCorpLog", 5);
  ASSERT_EQ(calls.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i].at("request").at("eventMsg"), "e" + std::to_string(i));
    EXPECT_EQ(calls[i].at("request").at("level"), "info");
  }
}

TEST_F(Wrappers, CorpLogShutDownMidSendNeitherCrashesNorHangs) {
  Office.script("WriteToQfCorpLog", json::array({{{"delay", 120}}}));
  WriteToQfCorpLogAsync(event("held"));
  WriteToQfCorpLogAsync(event("queued"));
  ASSERT_FALSE(Office.awaitCalls("WriteToQfCorpLog", 1).empty());
  EXPECT_TRUE(StopQfCorpLogSender(std::chrono::seconds(10)));
  EXPECT_EQ(Office.callsOf("WriteToQfCorpLog").size(), 1u);
  // A new sender starts on the next event.
  WriteToQfCorpLogAsync(event("after"));
  EXPECT_EQ(Office.awaitCalls("WriteToQfCorpLog", 2).size(), 2u);
}

TEST_F(Wrappers, PRTablesUpdateSplitsTheNamesAndReadsTheRows) {
  Office.records(
      "PRTablesUpdate",
      {{"CurrentPbatch", 9},
       {"tables", json::array({{{"TableName", "PRPRICING"},
                                {"FieldsCSV", "A,B"},
                                {"rows", json::array({{{"pbatch", 3}, {"raw", "[1,\"x\"]"}},
                                                      {{"pbatch", 8}, {"raw", "[2,null]"}}})}}})}});
  const hoapi::TPRTablesUpdateOutput out =
      PRTablesUpdate("C1", "PRPRICING, PREMPLOYEE,,", 5, nullptr, nullptr);
  EXPECT_EQ(out.CurrentPbatch, 9);
  ASSERT_EQ(out.PRTableResultArray.size(), 1u);
  EXPECT_EQ(out.PRTableResultArray[0].RawValuesArray, std::vector<std::string>{"[2,null]"});
  const json sent = Office.callsOf("PRTablesUpdate").at(0).at("request");
  EXPECT_EQ(sent.at("PRTableNameRequestArray"), (json{"PRPRICING", " PREMPLOYEE", ""}));
  EXPECT_EQ(sent.at("PBatch"), 5);
  EXPECT_EQ(sent.at("AuthInfo"),
            (json{{"qfclientId", "C1"}, {"password", "TomLitUnRomanJaune"}, {"BranchId", ""}}));
}

TEST_F(Wrappers, HeadOfficeApiTexts) {
  Office.script("PRTablesUpdate", json::array({{{"code", 405}, {"message", "M"}},
                                               {{"code", 300}, {"message", "N"}},
                                               {{"noresult", true}}}));
  const auto pull = [] { return PRTablesUpdate("C1", "PRPRICING", 0, nullptr, nullptr); };
  try {
    pull();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PRTablesUpdate: Error occured at HO server side:\r\nM");
  }
  try {
    pull();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "N");
  }
  EXPECT_THROW(pull(), EApiServiceNotAvail);

  gHOApiUrl = deadAddress() + "/soap/IPOSApi";
  test::TMemoryLog log;
  try {
    GetDeploymentBranchInformation("C1", "01", &log, true, false, "", nullptr);
    FAIL();
  } catch (const EApiServiceNotAvail& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Deployment Branch Information is not available at the moment. \r\nDetail: ", 0),
              0u)
        << e.what();
  }
  ASSERT_EQ(log.Lines.size(), 1u);
  EXPECT_EQ(
      log.Lines[0].rfind(
          "Deployment Branch Information service is not available at the moment. Detail: ", 0),
      0u);
}

TEST_F(Wrappers, DeploymentInformationAndManageRecords) {
  Office.records("GetDeploymentBranchInformation",
                 {{"MaxTaxlCtrlID", "77"},
                  {"LatestCashzList", json::array({{{"CashUnit", "0101"}, {"ZStat", "X"}}})}});
  const auto info = GetDeploymentBranchInformation("C1", "01", nullptr, true, false, "", nullptr);
  EXPECT_EQ(info.MaxTaxlCtrlID, "77");
  ASSERT_EQ(info.LatestCashzList.size(), 1u);
  EXPECT_EQ(info.LatestCashzList[0].ZStat, "X");
  const json sent = Office.callsOf("GetDeploymentBranchInformation").at(0).at("request");
  EXPECT_EQ(sent.at("OptCashId"), "");
  EXPECT_EQ(sent.at("ReturnMaxTaxCtrlID"), true);

  hoapi::TManageRecordsInput records;
  records.RecordArray.resize(2);
  records.RecordArray[0].ManageRecordAction = hoapi::TManageRecordAction::MRADelete;
  EXPECT_EQ(ManageRecords(records, "C1", nullptr, nullptr), 2);
  EXPECT_EQ(Office.callsOf("ManageRecords")
                .at(0)
                .at("request")
                .at("RecordArray")[0]
                .at("ManageRecordAction"),
            "MRADelete");
}

}  // namespace
}  // namespace kestrune
