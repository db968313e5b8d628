// The built agent, headless, uploading for real: message 1001 on the station bus starts the upload
// job against the fake head office; SIGKILLed at seeded random points of a long run and started
// again, it never clears a row the head office did not take with its current values, nor
// carries an agent request out twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "support/agent_process.hpp"
#include "upload_station.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UploadEndToEnd : public TUploadStation {
 protected:
  void SetUp() override {
    TUploadStation::SetUp();
    Agent = std::make_unique<TAgentProcess>(KESTRUNE_PATH, Station,
                                            "Kup" + std::to_string(getpid() % 1000000), Bus());
    WriteFile(Agent->Ini(), Params());
  }
  void TearDown() override {
    Agent.reset();
    TUploadStation::TearDown();
  }

  /// Starts the agent and asks it for an upload as the POS does.
  void Start() {
    ASSERT_TRUE(Agent->Start());
    ASSERT_TRUE(Agent->Notify(1001));
  }
  void Stop(int signal) { Agent->Stop(signal); }

  /// The event collectors' marker and comment, by id.
  std::map<std::string, std::pair<std::string, std::string>> Rows() const {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& r : PwRows("SELECT EVENTID || '|' || COALESCE(TRIM(OPTYPE), '') || '|' || "
                                "COALESCE(COMMENT, '') FROM PWEVENTCOLLECTOR")) {
      const auto a = r.find('|'), b = r.find('|', a + 1);
      out[r.substr(0, a)] = {r.substr(a + 1, b - a - 1), r.substr(b + 1)};
    }
    return out;
  }
  /// Per event id, every comment the head office answered 201 to.
  std::map<std::string, std::vector<std::string>> Accepted() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& c : Office->callsOf("ManageEventCollector")) {
      if (!c.contains("answer") || c.value("script", json::object()).value("code", 201) != 201)
        continue;
      const auto& item = c.at("request").at("eventCollector");
      out[item.at("eventid")].push_back(item.at("comment"));
    }
    return out;
  }

  std::unique_ptr<TAgentProcess> Agent;
};

TEST_F(UploadEndToEnd, Message1001StartsTheUploadInTheHeadlessAgent) {
  Pw->Exec({"INSERT INTO PWEVENTCOLLECTOR (EVENTID, COMMENT, OPTYPE) VALUES ('E1', 'a', 'I')",
            "INSERT INTO PWADDR (ADDRID, TAXZONEID, OPTYPE) VALUES ('A3', 'QC', 'D')",
            "INSERT INTO PWADDR (ADDRID, TAXZONEID, OPTYPE) VALUES ('A1', 'QC', '')",
            "INSERT INTO PWCUSTOMER (CUSTID, BILLTOADDRID, LANGUAGE, ACCOUNTTYPEID, OPTYPE) "
            "VALUES ('C1', 'A1', 'F', 'R', '')",
            "INSERT INTO PWCUSTSHIPTO (CUSTID, ADDRID, OPTYPE) VALUES ('C1', 'A3', 'D')",
            "INSERT INTO PWSTATIONLOG (KEYDATEGMT, MODULENAME, MSGTYPE, RESULTCODE, LOGLEVEL, "
            "TOSEND) VALUES (CURRENT_DATE, 'pos', 'Drawer opened', 201, 'info', 'Y')"});
  Start();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return PwValue(
                   "SELECT STATUSCODE FROM PWAGENTSTATUS WHERE AGENTSTATUSID = "
                   "'KS_STAT_POLL'") != "<none>" &&
               PwValue("SELECT COUNT(*) FROM PWSTATIONLOG WHERE TOSEND = 'Y'") == "0";
      },
      std::chrono::seconds(90)));
  Stop(SIGTERM);
  EXPECT_EQ(PwValue("SELECT STATUSCODE FROM PWAGENTSTATUS WHERE AGENTSTATUSID = 'KS_STAT_POLL'"),
            "1");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWEVENTCOLLECTOR WHERE OPTYPE <> ''"), "0");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWADDR WHERE ADDRID = 'A3'"), "0");
  EXPECT_EQ(PwValue("SELECT COUNT(*) FROM PWCUSTSHIPTO"), "0");
  EXPECT_EQ(Requests("ManageCustomer").size(), 1u);
  bool sentLog = false;
  for (const auto& r : Requests("WriteToQfCorpLog"))
    sentLog = sentLog || r.value("eventMsg", "") == "Drawer opened";
  EXPECT_TRUE(sentLog);
}

TEST_F(UploadEndToEnd, KilledAtRandomPointsItNeverClearsWhatTheHeadOfficeDidNotTake) {
  constexpr int kRows = 150;
  std::vector<std::string> inserts;
  for (int i = 0; i < kRows; ++i)
    inserts.push_back("INSERT INTO PWEVENTCOLLECTOR (EVENTID, COMMENT, OPTYPE) VALUES ('E" +
                      std::to_string(1000 + i) + "', 'v0', 'I')");
  Pw->Exec(inserts);
  // Each answer takes a little while, so a run is long enough to be cut anywhere.
  Office->script("ManageEventCollector", json(std::vector<json>(4000, json{{"delay", 0.02}})));
  // KESTRUNE_TEST_SEED replays the kill points and changes of an earlier run.
  const std::string given = Env("KESTRUNE_TEST_SEED");
  const unsigned seed =
      given.empty() ? std::random_device{}() : static_cast<unsigned>(std::stoul(given));
  std::printf("seed %u (KESTRUNE_TEST_SEED=%u replays it)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);

  auto checkCleared = [&](int round) {
    const auto accepted = Accepted();
    for (const auto& [id, row] : Rows()) {
      if (!row.first.empty()) continue;
      const auto it = accepted.find(id);
      ASSERT_TRUE(it != accepted.end()) << "round " << round << ": " << id << " cleared unsent";
      EXPECT_NE(std::find(it->second.begin(), it->second.end(), row.second), it->second.end())
          << "round " << round << ": " << id << " cleared without its values " << row.second;
    }
  };

  for (int round = 1; round <= 10 && std::chrono::steady_clock::now() < deadline; ++round) {
    const std::size_t before = Office->callsOf("ManageEventCollector").size();
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Office->callsOf("ManageEventCollector").size() > before; },
                          std::chrono::seconds(60)));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    Stop(SIGKILL);
    checkCleared(round);
    // The POS changes a few rows meanwhile.
    for (int n = 0; n < 5; ++n)
      Pw->Exec({"UPDATE PWEVENTCOLLECTOR SET COMMENT = 'v" + std::to_string(round) +
                "', OPTYPE = 'U' WHERE EVENTID = 'E" +
                std::to_string(1000 + std::uniform_int_distribution<int>(0, kRows - 1)(random)) +
                "'"});
  }

  Start();
  EXPECT_TRUE(WaitUntil(
      [&] { return PwValue("SELECT COUNT(*) FROM PWEVENTCOLLECTOR WHERE OPTYPE <> ''") == "0"; },
      std::chrono::seconds(120)));
  Stop(SIGKILL);
  checkCleared(0);
  // The head office holds every row's last values.
  const auto accepted = Accepted();
  for (const auto& [id, row] : Rows()) {
    ASSERT_TRUE(accepted.contains(id)) << id;
    EXPECT_EQ(accepted.at(id).back(), row.second) << id;
  }
}

TEST_F(UploadEndToEnd, KilledWhileReportingAnAgentRequestItHasRunTheStatementOnce) {
  Pw->Exec({"INSERT INTO PWEVENTCOLLECTOR (EVENTID, COMMENT, OPTYPE) VALUES ('E1', 'a', '')"});
  // The agent runs on the real clock.
  const TDateTime now = FromTimePointUTC(std::chrono::system_clock::now());
  Office->records(
      "GetAgentRequest",
      json::array({{{"AGENTREQUESTID", "R1"},
                    {"REQUESTDATETIME", FormatIsoDateTime(now - 0.1)},
                    {"REQUESTTYPE", "PW_STATEMENT"},
                    {"OPTCASHID", "0203"},
                    {"REQUESTPARAMS", "UPDATE PWEVENTCOLLECTOR SET COMMENT = COMMENT || 'x'"}}}));
  Office->script("PostAgentRequestStatus", json::array({{{"hold", "status"}}}));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return !Office->callsOf("PostAgentRequestStatus").empty(); },
                        std::chrono::seconds(90)));
  Stop(SIGKILL);

  Start();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return PwValue(
                   "SELECT STATUSCODE FROM PWAGENTSTATUS WHERE AGENTSTATUSID = "
                   "'KS_STAT_POLL'") != "<none>";
      },
      std::chrono::seconds(90)));
  Stop(SIGTERM);
  Office->release("status");
  EXPECT_EQ(PwValue("SELECT COMMENT FROM PWEVENTCOLLECTOR"), "ax");
  EXPECT_EQ(PwValue("SELECT EXECUTIONSTATUS FROM PWAGENTREQUEST"), "SUCCESS - 1 rows affected.");
  // The report cut by the kill goes again after the restart, as it was.
  const auto reports = Requests("PostAgentRequestStatus");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], reports[0]);
}

}  // namespace
}  // namespace kestrune::test
