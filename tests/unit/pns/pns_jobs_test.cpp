// The two push jobs under a headless window with an injected clock: a store database on the
// Firebird server, the in-process test push server, the window's link as the agent wires it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/job_thread.hpp"
#include "agent/main_form.hpp"
#include "agent/thread_connection.hpp"
#include "common/format_settings.hpp"
#include "common/log_file.hpp"
#include "common/system_utils.hpp"
#include "db/bo_connections.hpp"
#include "db/local_database.hpp"
#include "peers/pns/test_pns_server.hpp"
#include "pns/pns_client.hpp"
#include "pns/pns_connect_job.hpp"
#include "pns/send_receive_messages_job.hpp"
#include "support/fake_clock.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "support/private_firebird.hpp"
#include "support/test_env.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::Env;

std::string KeyText() { return std::string(512, 'K'); }

// Waits for another thread's doing, within a generous bound.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

TDateTime At(const char* text) { return StrToDateTime(text); }

class PnsJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    RegisterTableClasses();
    const std::string tag = std::to_string(getpid()) + "_" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Station = fs::temp_directory_path() / ("kpns_" + tag);
    DbFolder = fs::path(Env("KESTRUNE_FB_SCRATCH")) / ("pns_" + tag);
    fs::create_directories(Station);
    fs::create_directories(DbFolder);
    chmod(DbFolder.c_str(), 0777);
    Pw = std::make_unique<test::TFbTestDatabase>("pw", DbFolder.string());
    // The message tables are all the two jobs touch.
    std::vector<std::string> tables;
    for (auto& statement : test::ScriptStatements("pw.sql"))
      if (statement.find("TABLE PWMSG") != std::string::npos) tables.push_back(statement);
    Pw->Exec(tables);
    // No FB_PORT: the station's server is on the client's default port, as a store's is (the
    // test server's port, by its firebird.conf), so a central path without a port names it.
    Params = {{"TEST_MODE", "Y"},
              {"POSPR_LOCAL_DB_FOLDER", DbFolder.string()},
              {"AGENT_DB_USER", Env("ISC_USER")},
              {"AGENT_DB_PWD", Env("ISC_PASSWORD")},
              {"CASH_ID", "0203"},
              {"PNS_SERVER", "127.0.0.1"},
              {"PNS_PORT", std::to_string(Server.Port())},
              {"PNS_KEY", KeyText()}};
    CentralPath = GetWorkstationName() + ":" + (DbFolder / "pw.fdb").string();
  }
  void TearDown() override {
    Main.ProcessPending();
    Form.reset();
    Client.reset();
    LogFile.reset();
    TableLock.reset();
    gBOLockRetryAttempts = FSavedLockRetries;
    Pw.reset();
    std::error_code ec;
    fs::remove_all(Station, ec);
    fs::remove_all(DbFolder, ec);
  }

  /// A window wired as the agent's main wires it, on the parameters of `Params`.
  void StartForm() {
    Form.reset();
    Client.reset();
    std::ofstream ini(Station / "Kestrune.ini");
    for (const auto& [k, v] : Params) ini << k << "=" << v << "\n";
    ini.close();
    LogFile = std::make_unique<TDayLogFile>((Station / "logs/").string(), "Kestrune");
    Form = std::make_unique<TfrmMainForm>(Main, Station / "Kestrune", *LogFile);
    Form->JobPause = [this](std::chrono::milliseconds d) {
      ++Pauses;
      if (CancelAtPause.exchange(false)) {
        // The user cancels the run while it waits between two attempts.
        Form->mainThread().invokeSync([this] { Form->CancelCurrentJob(); });
        return;
      }
      if (!HoldPauses) return Clock.advance(d);
      // Past the stall time-out, then held until the test lets go.
      Clock.advance(std::chrono::seconds(61));
      while (HoldPauses) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    Form->OnNotifyPos = [this](unsigned code) { Notified.push_back(code); };
    Client = std::make_shared<TPnsClient>(*Form, MaxQueued, MaxQueuedBytes);
    Client->ConnectTimeoutMs = LinkTimeoutMs;
    Client->ReceiveTimeoutMs = LinkTimeoutMs;
    Form->setPnsLink(Client);
    Form->Start();
    auto client = Client;
    Form->PnsConnectJob()->setThreadFactory(
        [client] { return std::make_shared<TPnsConnectJobThread>(client); });
    Form->SendReceiveMessagesJob()->setThreadFactory(
        [client] { return std::make_shared<TSendReceiveMessagesJobThread>(client); });
    Form->centralPWPath = CentralPath;
  }

  /// Runs the job now and drives the window until it has ended.
  void Run(TJob* job) {
    Form->RequestJob(job, "User (manually)", 0);
    Drive(job);
  }
  /// Moves the clock on by `sec` and drives the window until the job has run by itself.
  void RunWhenDue(TJob* job, int sec) {
    Clock.advance(std::chrono::seconds(sec));
    Drive(job);
  }
  /// Time passes while the store's till goes on asking for its messages; then a messages run.
  void Later(int sec) {
    Clock.advance(std::chrono::seconds(sec));
    Requested("STORE", "0203", 0);
    Drive(MessagesJob());
  }
  /// Drives the window until the job has started and ended.
  void Drive(TJob* job) {
    bool started = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      Form->timerSecTimer();
      Main.ProcessPending();
      if (Form->JobRunning() == job) started = true;
      if (started && !Form->JobRunning()) {
        Main.ProcessPending();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << job->JobName << " did not end";
  }
  void Connect() { Run(Form->PnsConnectJob()); }
  /// The store's context declared at the connect, whose request of messages the server has
  /// reported done.
  void ConnectTheStore() {
    Requested("STORE", "0203");
    StartForm();
    Connect();
    ASSERT_EQ(Server.ReportResult("RM1", 200, "Completed"), 200);
  }
  void Exchange() { Run(Form->SendReceiveMessagesJob()); }
  TJob* ConnectJob() { return Form->PnsConnectJob(); }
  TJob* MessagesJob() { return Form->SendReceiveMessagesJob(); }

  /// Seconds from now to the job's next run (86400 when nothing asked for it).
  long InSec(TJob* job) { return std::lround((job->NextRunDateTime - Now()) * kSecsPerDay); }

  /// Every line of the log tree, depth first, errors marked "E:".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::function<void(TLogNode)> walk = [&](TLogNode n) {
      const TNodeInfo* info = Form->LogTree().Find(n);
      out.push_back((info->logType == ltError ? "E:" : "") + info->msg);
      for (TLogNode c : info->children) walk(c);
    };
    for (TLogNode r : Form->LogTree().Roots()) walk(r);
    return out;
  }
  bool Logged(const std::string& part) const {
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string StatusOf(const std::string& line) const {
    std::string status;
    std::function<void(TLogNode)> walk = [&](TLogNode n) {
      const TNodeInfo* info = Form->LogTree().Find(n);
      if (status.empty() && info->msg == line) status = info->status;
      for (TLogNode c : info->children) walk(c);
    };
    for (TLogNode r : Form->LogTree().Roots()) walk(r);
    return status;
  }
  std::string AllLines() const {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }

  /// A station that (last) asked for the user's messages `agoSec` seconds ago (fake clock).
  void Requested(const std::string& type, const std::string& id, int agoSec = 30) {
    Pw->Exec(
        {"update or insert into PWMSGREQUEST2 (REQCASHID, VUSERTYPE, VUSERID, LASTREQDT) values "
         "('0203', '" +
         type + "', '" + id + "', '" +
         FormatDateTime("yyyy-mm-dd hh:nn:ss", Now() - agoSec / kSecsPerDay) + "')"});
  }
  /// Another writer reserves the table until UnlockTable: a store meeting it fails at once with a
  /// lock conflict, a passing failure (the retries are off until the test ends).
  void LockTable(const std::string& table) {
    TableLock = Pw->Connect();
    TIBTransaction& reserving = TableLock->AddTransaction();
    reserving.Params = {"write", "concurrency", "nowait", "lock_write=" + table, "protected"};
    reserving.StartTransaction();
    gBOLockRetryAttempts = 0;
  }
  void UnlockTable() { TableLock.reset(); }
  std::vector<std::string> Rows(const std::string& query) const { return Pw->Rows(query); }
  /// The pivot the last registration declared for its one context.
  std::string DeclaredPivot() const {
    const auto declared = Server.Registrations().back().ContextEntries;
    return declared.empty() ? "none"
                            : FormatDateTime("yyyy-mm-dd hh:nn:ss", declared[0].LastGmtDate);
  }
  /// The server answering the last connect's request, as it does: the request reported done,
  /// then every message of `all` dated after the pivot declared for the one context, in date
  /// order. The statuses of the deliveries.
  std::vector<int> SendAgainAfterDeclared(const std::vector<TWebSocketMSG>& all) {
    EXPECT_EQ(Server.ReportResult("RM1", 200, "Completed"), 200);
    const auto declared = Server.Registrations().back().ContextEntries;
    const TDateTime pivot = declared.empty() ? TDateTime() : declared[0].LastGmtDate;
    std::vector<TWebSocketMSG> after;
    // The link's dates are whole seconds.
    for (const TWebSocketMSG& m : all)
      if ((m.EDS_ - pivot) * kSecsPerDay > 0.5) after.push_back(m);
    std::stable_sort(
        after.begin(), after.end(),
        [](const TWebSocketMSG& a, const TWebSocketMSG& b) { return a.EDS_ < b.EDS_; });
    std::vector<int> statuses;
    for (const TWebSocketMSG& m : after) statuses.push_back(Server.DeliverMessage("RM1", m));
    return statuses;
  }
  std::string Pivot(const std::string& type, const std::string& id) const {
    auto rows = Rows(
        "select coalesce(cast(LASTDOWNLOADDT as varchar(30)), 'none') from "
        "PWMSGREQUEST2 where REQCASHID = 'AGEN' and VUSERTYPE = '" +
        type + "' and VUSERID = '" + id + "'");
    return rows.empty() ? "no row" : rows[0];
  }

  test::FakeClock Clock;
  TTestPnsServer Server{KeyText()};
  fs::path Station, DbFolder;
  std::string CentralPath;
  std::vector<std::pair<std::string, std::string>> Params;
  std::unique_ptr<test::TFbTestDatabase> Pw;
  std::unique_ptr<TIBDatabase> TableLock;
  const int FSavedLockRetries = gBOLockRetryAttempts;
  THeadlessMainThread Main;
  std::unique_ptr<TDayLogFile> LogFile;
  std::unique_ptr<TfrmMainForm> Form;
  std::shared_ptr<TPnsClient> Client;
  std::atomic<int> Pauses{0};
  std::atomic<bool> HoldPauses{false};
  std::atomic<bool> CancelAtPause{false};
  std::vector<unsigned> Notified;
  /// The caps of the received-message queue of the next StartForm.
  size_t MaxQueued = TPnsClient::kMaxQueuedMessages;
  size_t MaxQueuedBytes = TPnsClient::kMaxQueuedBytes;
  /// The link's connect and answer time-outs of the next StartForm: room for a loaded machine,
  /// short only where a test waits for one to run out.
  int LinkTimeoutMs = 10000;
};

void SetParam(std::vector<std::pair<std::string, std::string>>& params, const std::string& key,
              const std::string& value) {
  for (auto& [k, v] : params)
    if (k == key) {
      v = value;
      return;
    }
  params.emplace_back(key, value);
}

// ---- Connect --------------------------------------------------------------------------------

TEST_F(PnsJobs, ConnectFailuresAndPrerequisites) {
  int silentPort = 0;
  const int silent = ListenOnLoopback(silentPort);
  const std::string job = "General error in job \"Push Notification Server (PNS) Connect Job\" : ";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;
    long retrySec;
    int pauses;
  };
  const Case cases[] = {
      {"satellite", [&] { CentralPath = "OTHERPC:/srv/pos/pw.fdb"; },
       "This is not the central station.", 86400, 0},
      {"unknown central path", [&] { CentralPath.clear(); },
       "Central PW path not determined. Please run the PR database job before attempting this "
       "job.",
       120, 0},
      {"no pw.fdb", [&] { SetParam(Params, "POSPR_LOCAL_DB_FOLDER", Station.string()); },
       (Station / "pw.fdb").string() + " file does not exist. Will be created by POS next "
                                       "execution.",
       120, 0},
      {"no host",
       [&] {
         SetParam(Params, "PNS_SERVER", "");
         Params.emplace_back("WS_HO", "http://hohost/soap/IPOSApi");
       },
       "E:" + job + "PNL Server not specified.", 120, 0},
      {"no key", [&] { SetParam(Params, "PNS_KEY", ""); }, "E:" + job + "PNS_KEY not specified.",
       120, 0},
      {"refused upgrades", [&] { Server.Switches().subProtocol = "other"; },
       "E:" + job + "Could not establish Websockets connection with 127.0.0.1:" +
           std::to_string(Server.Port()) + " Detail: ",
       120, 6},
      // Each of its 6 attempts waits for the answer's time-out.
      {"silent server",
       [&] {
         LinkTimeoutMs = 300;
         SetParam(Params, "PNS_SERVER", "");
         Params.emplace_back("WS_HO", "http://127.0.0.1:" + std::to_string(silentPort) + "/x");
         SetParam(Params, "PNS_PORT", std::to_string(silentPort));
       },
       "E:" + job + "Could not establish Websockets connection with 127.0.0.1:" +
           std::to_string(silentPort) + " Detail: ",
       120, 6},
  };
  const auto original = Params;
  const int linkTimeoutMs = LinkTimeoutMs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params = original;
    CentralPath = GetWorkstationName() + ":" + (DbFolder / "pw.fdb").string();
    Server.Switches().subProtocol = "synopsebin";
    Pauses = 0;
    LinkTimeoutMs = linkTimeoutMs;
    c.arrange();
    StartForm();
    Connect();
    EXPECT_TRUE(Logged(c.line)) << AllLines();
    EXPECT_EQ(InSec(ConnectJob()), c.retrySec);
    EXPECT_EQ(Pauses, c.pauses);
    EXPECT_FALSE(Logged("Killing job thread")) << AllLines();
    EXPECT_EQ(Client->ClientId(), "");
  }
  EXPECT_EQ(Server.Connections(), 0);
  ::close(silent);
}

TEST_F(PnsJobs, LinkComesBackAtTheNextAttempt) {
  // The store database's server, not up at the first connect.
  int port = 0;
  ::close(ListenOnLoopback(port));
  test::TPrivateFirebird firebird(Station / "firebird", port);
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> mend;
    std::string line;
  };
  const Case cases[] = {
      {"store database down",
       [&] {
         Pw->Detach();
         SetParam(Params, "FB_PORT", std::to_string(firebird.Port()));
         CentralPath = GetWorkstationName() + "/" + std::to_string(firebird.Port()) + ":" +
                       (DbFolder / "pw.fdb").string();
       },
       [&] { firebird.Start(); },
       "E:General error in job \"Push Notification Server (PNS) Connect Job\" : "},
      {"server refusing the upgrade", [&] { Server.Switches().subProtocol = "other"; },
       [&] { Server.Switches().subProtocol = "synopsebin"; },
       "Could not establish Websockets connection"},
      {"cancelled during the wait",
       [&] {
         CancelAtPause = true;
         Server.Switches().subProtocol = "other";
       },
       [] {}, "Job \"Push Notification Server (PNS) Connect Job\" cancelled."},
  };
  const auto original = Params;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params = original;
    CentralPath = GetWorkstationName() + ":" + (DbFolder / "pw.fdb").string();
    Server.Switches().subProtocol = "synopsebin";
    c.breakIt();
    StartForm();
    const std::size_t registered = Server.Registrations().size();
    Connect();
    EXPECT_TRUE(Logged(c.line)) << AllLines();
    EXPECT_EQ(Client->ClientId(), "");
    EXPECT_EQ(InSec(ConnectJob()), 120);
    // The messages job, finding no client, leaves the planned attempt where it is.
    Exchange();
    EXPECT_TRUE(Logged("E:WebSocketClientInfo is not ready."));
    EXPECT_EQ(InSec(ConnectJob()), 120);
    c.mend();
    Server.Switches().subProtocol = "synopsebin";
    RunWhenDue(ConnectJob(), 121);
    EXPECT_FALSE(Client->ClientId().empty()) << AllLines();
    EXPECT_EQ(Server.Registrations().size(), registered + 1);
    firebird.Stop();
  }
}

TEST_F(PnsJobs, ConnectRegistersWithRecentContexts) {
  Requested("STORE", "0203");
  Requested("EMP", "42");
  Requested("EMP", "77", 600);  // asked too long ago
  Pw->Exec(
      {"insert into PWMSGREQUEST2 (REQCASHID, VUSERTYPE, VUSERID, LASTDOWNLOADDT) values "
       "('AGEN', 'STORE', '0203', '2026-03-01 08:00:00.125')"});
  StartForm();
  Connect();
  EXPECT_TRUE(Logged("Connected successfully to PNS.")) << AllLines();
  EXPECT_TRUE(Logged("Declaring context STORE 0203 (pivot gmt 2026-03-01 08:00:00.125)"));
  const auto regs = Server.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].ClientName, "Agent 0203 (Value Not Available)");
  ASSERT_EQ(regs[0].ContextEntries.size(), 2u);
  std::map<std::string, TDateTime> pivots;
  for (const auto& e : regs[0].ContextEntries)
    pivots[e.EntityType + "/" + e.EntityId] = e.LastGmtDate;
  EXPECT_EQ(pivots.size(), 2u);
  // The link's dates travel in whole seconds.
  EXPECT_NEAR(pivots["STORE/0203"].Value, At("2026-03-01 08:00:00").Value, 1e-8);
  EXPECT_EQ(pivots["EMP/42"].Value, 0);
  EXPECT_EQ(Server.GeneralCallbackId(), 1);
  EXPECT_EQ(Server.MailingCallbackId(), 2);
  EXPECT_EQ(Client->ClientId(), "C-Agent 0203 (Value Not Available)");
  EXPECT_EQ(Client->RequestsInProgress(), std::vector<std::string>{"RM1"});
  EXPECT_EQ(InSec(MessagesJob()), 1);
  // The server's report ends the request; a result of 300 or more asks for a reconnect.
  EXPECT_EQ(Server.ReportResult("RM1", 200, "Completed"), 200);
  EXPECT_TRUE(Client->RequestsInProgress().empty());
  EXPECT_EQ(Server.ReportResult("RM2", 500, "Broken"), 200);
  ASSERT_TRUE(Eventually([&] {
    Main.ProcessPending();
    return Logged(
        "OnRequestResult. Request ID (RM2) - Code: 500 - Message: Broken - Requesting "
        "to reconnect to PNS.");
  }));
  EXPECT_EQ(InSec(ConnectJob()), 5);
  // The server's text is clipped in the log line.
  EXPECT_EQ(Server.ReportResult("RM3", 201, std::string(100000, 'x')), 200);
  ASSERT_TRUE(Eventually([&] {
    Main.ProcessPending();
    return Logged("Code: 201 - Message: " + std::string(4096, 'x') + "... (100000 bytes)");
  })) << AllLines().substr(0, 1000);
}

TEST_F(PnsJobs, HalfFailedDefinitionDefinesTheRest) {
  Server.Switches().failGeneralContract = 1;
  StartForm();
  Connect();
  EXPECT_TRUE(Logged("Connected successfully to PNS.")) << AllLines();
  const auto urls = Server.Urls();
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "root/WSSMailing._contract_"), 1);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "root/WSSGeneral._contract_"), 2);
}

TEST_F(PnsJobs, RequestReportedBeforeItsAnswerLeavesNothingInProgress) {
  Server.Switches().reportBeforeRequestAnswer = true;
  StartForm();
  Connect();
  EXPECT_TRUE(Logged("Connected successfully to PNS.")) << AllLines();
  EXPECT_TRUE(Client->RequestsInProgress().empty());
}

// The server reports other requests' results too, each with an id of its own: the client keeps
// the latest 16 reported before their answer, the oldest going first.
TEST_F(PnsJobs, RequestsReportedEarlyAreTheLatest16) {
  Server.Switches().reportBeforeRequestAnswer = true;
  for (const int others : {15, 16}) {
    SCOPED_TRACE(others);
    TearDown();
    SetUp();
    Server.Switches().otherReportsBeforeRequestAnswer = others;
    StartForm();
    Connect();
    EXPECT_TRUE(Logged("Connected successfully to PNS.")) << AllLines();
    EXPECT_EQ(Client->RequestsInProgress(),
              others < 16 ? std::vector<std::string>{} : std::vector<std::string>{"RM1"});
  }
}

// ---- Receive --------------------------------------------------------------------------------

TWebSocketMSG Header(const std::string& id, const char* eds) {
  TWebSocketMSG m;
  m.MsgId = id;
  m.Subject = "Subject " + id;
  m.MsgBody = "Body of " + id;
  m.Deleted = "N";
  m.PriorityLevel = "H";
  m.SenderName = "Head Office";
  m.SenderVUserType = "HO";
  m.SenderVUserid = "1";
  m.CDS_ = At("2026-03-05 11:00:00");
  m.EDS_ = At(eds);
  return m;
}

TWebSocketMSGTO To(const std::string& type, const std::string& id, int status) {
  TWebSocketMSGTO to;
  to.VUserType = type;
  to.VUserId = id;
  to.Status = status;
  return to;
}

/// The message's link to the SKU S1.
void LinkToShirt(TWebSocketMSG& m) {
  auto& link = m.MsgLinks.emplace_back();
  link.EntityType = "SKU";
  link.EntityKeyName = "SKUID";
  link.EntityKeyValue = "S1";
  link.EntityName = "Shirt";
}

/// A head-office message to the store 0203, sent (status 4).
TWebSocketMSG ToStore(const std::string& id, const char* eds) {
  TWebSocketMSG m = Header(id, eds);
  m.MsgTo.push_back(To("STORE", "0203", 4));
  return m;
}

/// Other traffic: `count` messages dated `eds` to a user the store does not declare, each queued.
void DeliverTraffic(TTestPnsServer& server, int count, const char* eds) {
  for (int i = 0; i < count; ++i) {
    TWebSocketMSG x = Header("X" + std::to_string(i), eds);
    x.MsgTo.push_back(To("EMP", "9", 4));
    ASSERT_EQ(server.DeliverMessage("RM1", x), 200);
  }
}

TEST_F(PnsJobs, ReceivedMessagesLandInTheStoreDatabase) {
  Requested("STORE", "0203");
  // Read at the store (7) and not yet uploaded; the server still says sent.
  Pw->Exec(
      {"insert into PWMSG (MSGID, SUBJECT, SENDERNAME, SENDERVUSERTYPE, SENDERVUSERID) "
       "values ('M2', 'Old', 'Head Office', 'HO', '1')",
       "insert into PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS) values ('STORE', '0203', "
       "'M2', 7)"});
  StartForm();
  Connect();
  ASSERT_EQ(Server.ReportResult("RM1", 200, "Completed"), 200);

  TWebSocketMSG m1 = Header("M1", "2026-03-05 12:00:00");
  m1.MsgChannels.emplace_back().ChannelId = "CH1";
  LinkToShirt(m1);
  m1.MsgTo.push_back(To("STORE", "0203", 4));
  TWebSocketMSG m2;  // status only, older: the pivot stays at M1's
  m2.MsgId = "M2";
  m2.EDS_ = At("2026-03-04 09:00:00");
  m2.MsgTo.push_back(To("STORE", "0203", 4));
  // An id far too long for its column, clipped in the log.
  const TWebSocketMSG bad = ToStore(std::string(5000, 'L'), "2026-03-06 08:00:00");
  const TWebSocketMSG m3 = ToStore("M3", "2026-03-07 08:00:00");
  ASSERT_EQ(Server.DeliverMessage("RM1", m1), 200);
  ASSERT_EQ(Server.DeliverMessage("", m2), 200);
  Exchange();
  EXPECT_EQ(Notified, std::vector<unsigned>{kMsgNewMessagesStored});
  EXPECT_EQ(StatusOf("Processing 2 received messages..."), "1 processed, 0 failed, 1 ignored.")
      << AllLines();
  EXPECT_EQ(Rows("select SUBJECT || '|' || coalesce(nullif(OPTYPE, ''), '-') from PWMSG where "
                 "MSGID = 'M1'"),
            std::vector<std::string>{"Subject M1|-"});
  EXPECT_EQ(Rows("select CHANNELID || '|' || coalesce(nullif(OPTYPE, ''), '-') from PWMSGCHANNELS"),
            std::vector<std::string>{"CH1|-"});
  EXPECT_EQ(Rows("select ENTITYNAME || '|' || coalesce(nullif(OPTYPE, ''), '-') from PWMSGLINKS"),
            std::vector<std::string>{"Shirt|-"});
  EXPECT_EQ(Rows("select STATUS || '|' || coalesce(nullif(OPTYPE, ''), '-') from PWMSGTO where "
                 "MSGID = 'M1'"),
            std::vector<std::string>{"4|-"});
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 12:00:00.0000");
  // M2's recipient went from 7 to 6 with an upload mark, so the same run sent it and cleared it.
  const auto sent = Server.Received();
  ASSERT_EQ(sent.size(), 1u) << AllLines();
  EXPECT_EQ(sent[0].MsgId, "M2");
  ASSERT_EQ(sent[0].MsgTo.size(), 1u);
  EXPECT_EQ(sent[0].MsgTo[0].Status, 6);
  EXPECT_EQ(sent[0].MsgTo[0].OpType, "U");
  EXPECT_EQ(Rows("select STATUS || '|' || coalesce(nullif(OPTYPE, ''), '-') from PWMSGTO where "
                 "MSGID = 'M2'"),
            std::vector<std::string>{"6|-"});

  // A message whose id its column cannot hold is refused when it comes, its id clipped in the
  // log; later messages pass it.
  ASSERT_EQ(Server.DeliverMessage("", bad), 500);
  ASSERT_EQ(Server.DeliverMessage("", m3), 200);
  Exchange();
  EXPECT_TRUE(Logged("E:OnReceiveMessage: message #" + std::string(4096, 'L') +
                     "... (5000 bytes) refused: its PWMSG.MSGID of 5000 characters is longer than "
                     "its column (10)."))
      << AllLines().substr(0, 2000);
  EXPECT_EQ(Rows("select count(*) from PWMSG where MSGID = 'M3'"), std::vector<std::string>{"1"});
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-07 08:00:00.0000");
}

// A flood stops at the queue's caps, by count or by size, everything an entry holds counted
// (its request id too): each message past them is answered with an error, logged once, and keeps
// its users' pivots a second before it; once the run stored the queue it asks for a reconnect,
// which asks the server again from there, and the server sends everything after that pivot.
// Reconnects, each a minute after the last, go on while they make progress, until everything is
// stored: a message the store cannot hold, ahead of the flood, is refused when it comes (and
// takes no room), and brings no loop.
// A request id past 256 bytes is refused before anything is queued.
TEST_F(PnsJobs, TheQueueStopsAtItsCaps) {
  // What the queue counts for a message of the flood with a request id of 256 bytes.
  const size_t footprint = [] {
    TAgentWebSocketMsg m;
    m.Assign(ToStore("M1", "2026-03-05 12:00:00"));
    m.requestid.assign(kMaxCallbackRequestIdBytes, 'r');
    return TReceivedMsgQueue::Footprint(m);
  }();
  struct Case {
    const char* name;
    size_t count, bytes;
    std::vector<size_t> bodies, requestIds;
    std::vector<int> statuses;
    const char* pivot;  // after the run
    int reconnects;
    bool firstUnstorable = false;  // an id its column cannot hold
  };
  const Case cases[] = {
      {"count",
       3,
       TPnsClient::kMaxQueuedBytes,
       {10, 10, 10, 10, 10},
       {3, 3, 3, 3, 3},
       {200, 200, 200, 500, 500},
       "2026-03-05 14:00:00",
       1},
      {"size",
       100,
       64u << 10,
       {40u << 10, 40u << 10, 10},
       {3, 3, 3},
       {200, 500, 200},
       "2026-03-05 12:59:59",
       1},
      {"request ids",
       100,
       4 * footprint - 1,
       {10, 10, 10, 10, 10},
       {256, 256, 256, 256, 64u << 10},
       {200, 200, 200, 500, 500},
       "2026-03-05 14:00:00",
       1},
      {"an unstorable message ahead",
       3,
       TPnsClient::kMaxQueuedBytes,
       {10, 10, 10, 10, 10, 10, 10},
       {3, 3, 3, 3, 3, 3, 3},
       {500, 200, 200, 200, 500, 500, 500},
       "2026-03-05 15:00:00",
       2,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Requested("STORE", "0203");
    MaxQueued = c.count;
    MaxQueuedBytes = c.bytes;
    StartForm();
    Connect();
    ASSERT_EQ(Server.ReportResult("RM1", 200, "Completed"), 200);
    std::vector<int> statuses;
    std::vector<std::string> stored;
    std::vector<TWebSocketMSG> all;
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      const std::string id =
          i == 0 && c.firstUnstorable ? "UNSTORABLE1" : "M" + std::to_string(i + 1);
      TWebSocketMSG m = ToStore(id, "2026-03-05 12:00:00");
      m.EDS_ = m.EDS_ + i / 24.0;
      m.MsgBody.assign(c.bodies[i], 'b');
      all.push_back(m);
      statuses.push_back(Server.DeliverMessage(std::string(c.requestIds[i], 'r'), m));
      if (statuses.back() == 200 && !(i == 0 && c.firstUnstorable)) stored.push_back(id);
    }
    EXPECT_EQ(statuses, c.statuses);
    Exchange();
    EXPECT_EQ(Rows("select MSGID from PWMSG order by 1"), stored);
    EXPECT_EQ(Pivot("STORE", "0203"), std::string(c.pivot) + ".0000");
    const auto lines = Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.starts_with("E:OnReceiveMessage: message #") &&
                                     l.ends_with(" received messages wait to be stored.");
                            }),
              1)
        << AllLines();
    EXPECT_TRUE(
        Logged("Received messages were refused or could not be stored. Requesting PNS "
               "reconnection to receive them again..."))
        << AllLines();
    EXPECT_EQ(InSec(ConnectJob()), 1);
    // Each reconnect declares the pivot, and the server sends everything after it (a later
    // message too): what it queues is stored, and the pivot moves on.
    all.push_back(ToStore("M9", "2026-03-07 08:00:00"));
    int reconnects = 0;
    while (reconnects <= c.reconnects) {
      if (reconnects > 0 && InSec(ConnectJob()) != 1) RunWhenDue(MessagesJob(), 60);
      if (InSec(ConnectJob()) != 1) break;
      RunWhenDue(ConnectJob(), 2);
      if (++reconnects == 1) {
        EXPECT_EQ(DeclaredPivot(), c.pivot);
      }
      SendAgainAfterDeclared(all);
      Exchange();
    }
    EXPECT_EQ(reconnects, c.reconnects);
    EXPECT_EQ(Rows("select count(*) from PWMSG"),
              std::vector<std::string>{std::to_string(all.size() - (c.firstUnstorable ? 1 : 0))});
    EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-07 08:00:00.0000");
    EXPECT_FALSE(Logged("Killing job thread")) << AllLines();
  }
}

// A message refused at the caps (R) keeps its users' pivots before it through the reconnect
// that asks for it again, for the messages that came before that reconnect: here one that came
// on the old link after the reconnect was asked (M5) is stored after it, and the server's
// second R is refused again (other traffic filled the queue). The pivot stays before R, so the
// next request, a minute after the last, asks for it again.
TEST_F(PnsJobs, AHoldOutlivesTheReconnectForTheOldLinksMessages) {
  MaxQueued = 3;
  ConnectTheStore();
  std::vector<TWebSocketMSG> all;
  for (const char* id : {"M1", "M2", "M3", "R"})
    all.push_back(ToStore(id, ("2026-03-05 12:00:0" + std::to_string(all.size() + 1)).c_str()));
  for (const TWebSocketMSG& m : all)
    ASSERT_EQ(Server.DeliverMessage("RM1", m), m.MsgId == "R" ? 500 : 200);
  Exchange();
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 12:00:03.0000");
  EXPECT_EQ(InSec(ConnectJob()), 1);
  all.push_back(ToStore("M5", "2026-03-05 12:00:05"));
  ASSERT_EQ(Server.DeliverMessage("", all.back()), 200);
  RunWhenDue(ConnectJob(), 2);
  EXPECT_EQ(DeclaredPivot(), "2026-03-05 12:00:03");
  ASSERT_EQ(Server.ReportResult("RM1", 200, "Completed"), 200);
  Exchange();
  EXPECT_EQ(Rows("select MSGID from PWMSG order by 1"),
            (std::vector<std::string>{"M1", "M2", "M3", "M5"}));
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 12:00:03.0000");
  for (int i = 0; i < 3; ++i) {
    TWebSocketMSG x = Header("X" + std::to_string(i), "2026-03-05 12:00:03");
    x.MsgTo.push_back(To("EMP", "9", 4));
    ASSERT_EQ(Server.DeliverMessage("RM1", x), 200);
  }
  ASSERT_EQ(Server.DeliverMessage("RM1", all[3]), 500);
  Exchange();
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 12:00:03.0000");
  EXPECT_GT(InSec(ConnectJob()), 60);
  RunWhenDue(MessagesJob(), 60);
  EXPECT_EQ(InSec(ConnectJob()), 1);
  RunWhenDue(ConnectJob(), 2);
  EXPECT_EQ(DeclaredPivot(), "2026-03-05 12:00:03");
  EXPECT_EQ(SendAgainAfterDeclared(all), (std::vector<int>{200, 200}));
  Exchange();
  EXPECT_EQ(Rows("select count(*) from PWMSG where MSGID = 'R'"), std::vector<std::string>{"1"});
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 12:00:05.0000");
}

// A refused message for none of the store's users (other traffic) asks for no reconnect: the
// reconnect asks again only for the store's users, so it could not bring that message back.
TEST_F(PnsJobs, ARefusedMessageOfNoDeclaredUserAsksNoReconnect) {
  MaxQueued = 3;
  ConnectTheStore();
  for (int i = 0; i < 4; ++i) {
    TWebSocketMSG x = Header("X" + std::to_string(i), "2026-03-05 12:00:00");
    x.MsgTo.push_back(To("EMP", "9", 4));
    ASSERT_EQ(Server.DeliverMessage("RM1", x), i < 3 ? 200 : 500);
  }
  Exchange();
  EXPECT_FALSE(Logged("Requesting PNS reconnection to receive them again")) << AllLines();
  EXPECT_GT(InSec(ConnectJob()), 60);
}

// A message lost to a passing failure (another writer holds its channels' table) keeps its
// users' pivots a second before it and asks for a reconnect, which asks the server for it again.
// Lost again, it is asked for again a minute after the last request, not before: the same
// message failing the same way brings no reconnect loop, and is stored once the table is free.
TEST_F(PnsJobs, ALostMessageIsAskedForAgainAMinuteLater) {
  ConnectTheStore();
  TWebSocketMSG m1 = ToStore("M1", "2026-03-05 12:00:00");
  m1.MsgChannels.emplace_back().ChannelId = "CH1";
  const std::vector<TWebSocketMSG> all = {m1, ToStore("M2", "2026-03-05 13:00:00")};
  for (const TWebSocketMSG& m : all) ASSERT_EQ(Server.DeliverMessage("RM1", m), 200);
  LockTable("PWMSGCHANNELS");
  Exchange();
  EXPECT_TRUE(
      Logged("E:Error with Msg #M1  (by Head Office) : lock conflict on no wait "
             "transaction"))
      << AllLines();
  EXPECT_EQ(Rows("select count(*) from PWMSGCHANNELS"), std::vector<std::string>{"0"});
  EXPECT_EQ(Rows("select MSGID from PWMSGTO order by 1"), std::vector<std::string>{"M2"});
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 11:59:59.0000");
  const std::string asked =
      "Received messages were refused or could not be stored. Requesting PNS reconnection to "
      "receive them again...";
  EXPECT_TRUE(Logged(asked)) << AllLines();
  EXPECT_EQ(InSec(ConnectJob()), 1);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    RunWhenDue(ConnectJob(), 2);
    EXPECT_EQ(DeclaredPivot(), "2026-03-05 11:59:59");
    EXPECT_EQ(SendAgainAfterDeclared(all), (std::vector<int>{200, 200}));
    if (attempt == 2) UnlockTable();
    Exchange();
    RunWhenDue(MessagesJob(), 50);
    EXPECT_GT(InSec(ConnectJob()), 60);
    RunWhenDue(MessagesJob(), 10);
    EXPECT_EQ(InSec(ConnectJob()) == 1, attempt == 1);
    const auto lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), asked), 2) << AllLines();
  }
  EXPECT_EQ(Rows("select MSGID || '|' || CHANNELID from PWMSGCHANNELS"),
            std::vector<std::string>{"M1|CH1"});
  EXPECT_EQ(Rows("select MSGID from PWMSGTO order by 1"), (std::vector<std::string>{"M1", "M2"}));
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 13:00:00.0000");
}

// Other traffic fills the queue ahead of R at every reconnect, so the server's R is refused each
// time and no pivot passes it. The reconnects asked for it back off rather than loop: the second
// a minute after the first, each next one twice as long after the last, up to 30 minutes. Once
// the traffic is gone the next one brings R, which is stored; its pivot passed what was asked,
// so a later refusal is asked for again a minute on.
TEST_F(PnsJobs, AMessageRefusedAtEveryReconnectBacksTheRequestsOff) {
  MaxQueued = 3;
  ConnectTheStore();
  const TWebSocketMSG r = ToStore("R", "2026-03-05 12:00:00");
  const auto traffic = [&] { DeliverTraffic(Server, 3, "2026-03-05 12:00:00"); };
  traffic();
  ASSERT_EQ(Server.DeliverMessage("RM1", r), 500);
  Exchange();
  EXPECT_EQ(InSec(ConnectJob()), 1);
  for (const int gapSec : {60, 120, 240, 480, 960, 1800, 1800}) {
    SCOPED_TRACE(gapSec);
    RunWhenDue(ConnectJob(), 2);
    traffic();
    EXPECT_EQ(SendAgainAfterDeclared({r}), std::vector<int>{500});
    Exchange();
    Later(gapSec - 10);
    EXPECT_GT(InSec(ConnectJob()), 60);
    Later(10);
    EXPECT_EQ(InSec(ConnectJob()), 1);
  }
  RunWhenDue(ConnectJob(), 2);
  EXPECT_EQ(SendAgainAfterDeclared({r}), std::vector<int>{200});
  Exchange();
  EXPECT_EQ(Rows("select count(*) from PWMSG where MSGID = 'R'"), std::vector<std::string>{"1"});
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 12:00:00.0000");
  traffic();
  const TWebSocketMSG s = ToStore("S", "2026-03-05 13:00:00");
  ASSERT_EQ(Server.DeliverMessage("RM1", s), 500);
  Exchange();
  Later(60);
  EXPECT_EQ(InSec(ConnectJob()), 1);
  RunWhenDue(ConnectJob(), 2);
  EXPECT_EQ(SendAgainAfterDeclared({r, s}), std::vector<int>{200});
  Exchange();
  EXPECT_EQ(Rows("select MSGID from PWMSGTO where VUSERTYPE = 'STORE' order by 1"),
            (std::vector<std::string>{"R", "S"}));
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 13:00:00.0000");
  const auto lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Received messages were refused or could not be stored. Requesting PNS "
                       "reconnection to receive them again..."),
            9)
      << AllLines();
}

// A received message never writes over a row changed here and not sent yet: the message marked
// "U" keeps its subject, the link marked "D" stays deleted, and the same run sends both.
TEST_F(PnsJobs, AReceivedMessageKeepsTheLocalChangesStillToSend) {
  Requested("STORE", "0203");
  Pw->Exec(
      {"insert into PWMSG (MSGID, SUBJECT, SENDERNAME, SENDERVUSERTYPE, SENDERVUSERID, OPTYPE) "
       "values ('M5', 'Mine', 'Head Office', 'HO', '1', 'U')",
       "insert into PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS) values ('STORE', '0203', 'M5', "
       "4)",
       "insert into PWMSG (MSGID, SUBJECT, SENDERNAME, SENDERVUSERTYPE, SENDERVUSERID) values "
       "('M6', 'Six', 'Head Office', 'HO', '1')",
       "insert into PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS) values ('STORE', '0203', 'M6', "
       "4)",
       "insert into PWMSGLINKS (MSGID, ENTITYTYPE, ENTITYKEYNAME, ENTITYKEYVALUE, ENTITYNAME, "
       "OPTYPE) values ('M6', 'SKU', 'SKUID', 'S1', 'Shirt', 'D')"});
  StartForm();
  Connect();
  ASSERT_EQ(Server.ReportResult("RM1", 200, "Completed"), 200);
  TWebSocketMSG m6 = ToStore("M6", "2026-03-05 12:00:00");
  LinkToShirt(m6);
  ASSERT_EQ(Server.DeliverMessage("RM1", ToStore("M5", "2026-03-05 11:00:00")), 200);
  ASSERT_EQ(Server.DeliverMessage("RM1", m6), 200);
  Exchange();

  EXPECT_EQ(StatusOf("Processing 2 received messages..."), "2 processed, 0 failed, 0 ignored.")
      << AllLines();
  std::map<std::string, TWebSocketMSG> sent;
  for (const TWebSocketMSG& m : Server.Received()) sent[m.MsgId] = m;
  ASSERT_TRUE(sent.contains("M5")) << AllLines();
  EXPECT_EQ(sent["M5"].Subject, "Mine");
  EXPECT_EQ(sent["M5"].OpType, "U");
  ASSERT_TRUE(sent.contains("M6")) << AllLines();
  ASSERT_EQ(sent["M6"].MsgLinks.size(), 1u);
  EXPECT_EQ(sent["M6"].MsgLinks[0].OpType, "D");
  EXPECT_EQ(Rows("select SUBJECT || '|' || coalesce(nullif(OPTYPE, ''), '-') from PWMSG order by "
                 "MSGID"),
            (std::vector<std::string>{"Mine|-", "Subject M6|-"}));
  EXPECT_EQ(Rows("select count(*) from PWMSGLINKS"), std::vector<std::string>{"0"});
}

/// `count` recipients of the message: the store, then employees 1, 2, ...
void ToStoreAndStaff(TWebSocketMSG& m, int count) {
  m.MsgTo.push_back(To("STORE", "0203", 4));
  for (int i = 1; i < count; ++i) m.MsgTo.push_back(To("EMP", std::to_string(i), 4));
}

// A messages run takes the queued messages only as far as their rows stay within its bound (a
// message of more goes alone, and is stored whole): the rest wait for the next run, a second
// later, and no pivot passes them meanwhile. Nothing is refused for its rows. The shut-down takes
// only what fits the bound, so the quit stays short: a message of more rows, and what comes after
// it, stay for the server to send again. (The bound is 2,000 rows; 5 here.)
TEST_F(PnsJobs, AMessagesRunTakesABoundedNumberOfRows) {
  ConnectTheStore();
  Client->MaxRowsPerRun = 5;
  // The message, a channel, a link and two recipients: 5 rows.
  TWebSocketMSG m1 = Header("M1", "2026-03-05 12:00:00");
  m1.MsgChannels.emplace_back().ChannelId = "CH1";
  LinkToShirt(m1);
  ToStoreAndStaff(m1, 2);
  // The message and six recipients: 7 rows.
  TWebSocketMSG m2 = Header("M2", "2026-03-05 13:00:00");
  ToStoreAndStaff(m2, 6);
  // Two rows each.
  const std::vector<TWebSocketMSG> all = {m1, m2, ToStore("M3", "2026-03-05 14:00:00"),
                                          ToStore("M4", "2026-03-05 15:00:00")};
  for (const TWebSocketMSG& m : all) ASSERT_EQ(Server.DeliverMessage("RM1", m), 200);
  const struct {
    std::vector<std::string> stored;
    const char* pivot;
  } runs[] = {{{"M1"}, "2026-03-05 12:00:00"},
              {{"M1", "M2"}, "2026-03-05 13:00:00"},
              {{"M1", "M2", "M3", "M4"}, "2026-03-05 15:00:00"}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.pivot);
    Exchange();
    EXPECT_EQ(Rows("select MSGID from PWMSG order by 1"), run.stored);
    EXPECT_EQ(Pivot("STORE", "0203"), std::string(run.pivot) + ".0000");
    EXPECT_EQ(InSec(MessagesJob()), 1);
  }
  EXPECT_EQ(Rows("select count(*) from PWMSGTO where MSGID = 'M2'"), std::vector<std::string>{"6"});
  const auto lines = Lines();
  std::vector<std::string> processing;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(processing),
               [](const std::string& l) { return l.starts_with("Processing "); });
  EXPECT_EQ(processing, (std::vector<std::string>{"Processing 1 received messages...",
                                                  "Processing 1 received messages...",
                                                  "Processing 2 received messages..."}));
  EXPECT_EQ(Client->MsgListCount(), 0);

  m2.MsgId = "M5";
  ASSERT_EQ(Server.DeliverMessage("RM1", m2), 200);
  ASSERT_EQ(Server.DeliverMessage("RM1", ToStore("M6", "2026-03-05 16:00:00")), 200);
  Form.reset();
  EXPECT_EQ(Rows("select MSGID from PWMSG order by 1"),
            (std::vector<std::string>{"M1", "M2", "M3", "M4"}));
  EXPECT_EQ(Client->MsgListCount(), 2);
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 15:00:00.0000");
}

// What the store can hold is decided when a message comes, before the server takes it for
// delivered: a key text longer than its column (the other texts are cut to theirs) or empty is
// answered with an error that says why and logged; nothing of it is queued or written, later
// messages pass it, and no reconnect asks for it.
TEST_F(PnsJobs, AMessageTheStoreCannotHoldIsRefusedWhenItComes) {
  ConnectTheStore();
  struct Case {
    const char* name;
    std::function<void(TWebSocketMSG&)> spoil;
    std::string error;
  };
  const std::string longer = " characters is longer than its column (";
  // The link to the shirt, one of its keys `length` characters long.
  const auto linkKey = [](std::string TWebSocketMSGLINKS::*key, size_t length) {
    return [key, length](TWebSocketMSG& m) {
      LinkToShirt(m);
      (m.MsgLinks[0].*key).assign(length, 'k');
    };
  };
  const Case cases[] = {
      {"message id", [](TWebSocketMSG& m) { m.MsgId = "M1-45678901"; },
       "its PWMSG.MSGID of 11" + longer + "10)"},
      {"no message id", [](TWebSocketMSG& m) { m.MsgId.clear(); }, "its PWMSG.MSGID is empty"},
      {"channel", [](TWebSocketMSG& m) { m.MsgChannels.emplace_back().ChannelId = "CHAN"; },
       "its PWMSGCHANNELS.CHANNELID of 4" + longer + "3)"},
      {"no channel id", [](TWebSocketMSG& m) { m.MsgChannels.emplace_back(); },
       "its PWMSGCHANNELS.CHANNELID is empty"},
      {"link type", linkKey(&TWebSocketMSGLINKS::EntityType, 21),
       "its PWMSGLINKS.ENTITYTYPE of 21" + longer + "20)"},
      {"link key name", linkKey(&TWebSocketMSGLINKS::EntityKeyName, 51),
       "its PWMSGLINKS.ENTITYKEYNAME of 51" + longer + "50)"},
      {"link key value", linkKey(&TWebSocketMSGLINKS::EntityKeyValue, 51),
       "its PWMSGLINKS.ENTITYKEYVALUE of 51" + longer + "50)"},
      {"no link key value", linkKey(&TWebSocketMSGLINKS::EntityKeyValue, 0),
       "its PWMSGLINKS.ENTITYKEYVALUE is empty"},
      {"recipient type",
       [](TWebSocketMSG& m) { m.MsgTo.push_back(To(std::string(13, 'T'), "1", 4)); },
       "its PWMSGTO.VUSERTYPE of 13" + longer + "12)"},
      {"recipient id", [](TWebSocketMSG& m) { m.MsgTo.push_back(To("EMP", "1234567890123", 4)); },
       "its PWMSGTO.VUSERID of 13" + longer + "12)"},
      {"recipient without a type", [](TWebSocketMSG& m) { m.MsgTo.push_back(To("", "1", 4)); },
       "its PWMSGTO.VUSERTYPE is empty"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TWebSocketMSG m = ToStore("M" + std::to_string(++n), "2026-03-05 12:00:00");
    m.EDS_ = m.EDS_ + n / 24.0;
    c.spoil(m);
    std::string answer;
    EXPECT_EQ(Server.DeliverMessage("RM1", m, &answer), 500);
    EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
    Main.ProcessPending();
    EXPECT_TRUE(Logged("E:OnReceiveMessage: message #" + m.MsgId + " refused: " + c.error + "."))
        << AllLines();
  }
  EXPECT_EQ(Client->MsgListCount(), 0);
  ASSERT_EQ(Server.DeliverMessage("RM1", ToStore("M20", "2026-03-06 08:00:00")), 200);
  Exchange();
  EXPECT_EQ(Rows("select MSGID from PWMSG"), std::vector<std::string>{"M20"});
  EXPECT_EQ(Rows("select count(*) from PWMSGTO"), std::vector<std::string>{"1"});
  EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-06 08:00:00.0000");
  EXPECT_FALSE(Logged("Requesting PNS reconnection")) << AllLines();
}

// A store failure not decided to be the content's holds the message's users' pivots before it,
// and a reconnect with the back-off asks for it again; the store's other messages, and a status
// update of the message (its id without its header), still come. The pivots pass it only after a
// day of failing, logged with its id, so no user is held for good: the day counts the gaps between
// its failures that were neither passing (another writer's lock) nor the content's, each up to an
// hour, whatever kind follows (a column a POS upgrade added, NOT NULL, which the agent does not
// fill; a column narrower than the agent's description of it); a night the agent was off adds
// nothing, and an outage longer than the hour counts the hour without beginning the day again.
TEST_F(PnsJobs, AStoreFailureNotOfTheContentHoldsThePivotsForADay) {
  enum class TFault { Lock, NotNull, Narrow };
  struct TAttempt {
    /// Minutes after the first attempt.
    int at;
    TFault fault;
    /// The agent was stopped after the last attempt and started again for this one.
    bool restarted = false;
  };
  // Attempts every hour, from `from` to `to`.
  const auto hourly = [](int from, int to, TFault fault, std::vector<TAttempt> attempts = {}) {
    for (int at = from; at <= to; at += 60) attempts.push_back({at, fault, false});
    return attempts;
  };
  // 300 minutes from 60 to 360, nothing for the 10 hours off, 540 to 1500, 60 for the 90-minute
  // outage to 1590, and 540 more to 2130: the day. Counted from the first failure on the wall
  // clock it would have passed at 1500; begun again after the outage, not before 3030.
  auto aDayOfFailing = hourly(60, 360, TFault::NotNull, {{0, TFault::Lock}});
  aDayOfFailing.push_back({960, TFault::Narrow, true});
  aDayOfFailing = hourly(1020, 1500, TFault::Narrow, aDayOfFailing);
  aDayOfFailing = hourly(1590, 2130, TFault::Narrow, aDayOfFailing);
  const struct {
    const char* name;
    std::vector<TAttempt> attempts;
    bool passed;
  } cases[] = {
      {"a day of failing", aDayOfFailing, true},
      {"a failure long ago",
       {{0, TFault::NotNull}, {1390, TFault::NotNull}, {1440, TFault::NotNull}},
       false},
  };
  TWebSocketMSG m1 = ToStore("M1", "2026-03-05 12:00:00");
  m1.Subject = "A subject of thirty-three letters";
  m1.MsgChannels.emplace_back().ChannelId = "CH1";
  TWebSocketMSG statusOfM1;
  statusOfM1.MsgId = "M1";
  statusOfM1.EDS_ = At("2026-03-05 12:30:00");
  statusOfM1.MsgTo.push_back(To("STORE", "0203", 6));
  const std::vector<TWebSocketMSG> all = {m1, statusOfM1, ToStore("M2", "2026-03-05 13:00:00")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::optional<TFault> tables;
    int last = 0;
    for (const TAttempt& a : c.attempts) {
      SCOPED_TRACE(a.at);
      if (a.at == 0) {
        ConnectTheStore();
        for (const TWebSocketMSG& m : all) ASSERT_EQ(Server.DeliverMessage("RM1", m), 200);
      } else if (a.restarted) {
        Main.ProcessPending();
        Form.reset();
        Clock.advance(std::chrono::minutes(a.at - last));
      } else {
        EXPECT_EQ(InSec(ConnectJob()), 1);
        Clock.advance(std::chrono::minutes(a.at - last));
      }
      last = a.at;
      if (a.fault == TFault::Lock) {
        LockTable("PWMSGCHANNELS");
      } else if (tables != a.fault) {
        if (tables == TFault::NotNull) Pw->Exec({"alter table PWMSGCHANNELS drop POSCOLOR"});
        Pw->Exec(a.fault == TFault::NotNull
                     ? std::vector<std::string>{"alter table PWMSGCHANNELS add POSCOLOR "
                                                "varchar(7) not null"}
                     : std::vector<std::string>{"alter table PWMSG drop SUBJECT",
                                                "alter table PWMSG add SUBJECT varchar(20)"});
        tables = a.fault;
      }
      if (a.at != 0) {
        Requested("STORE", "0203", 0);
        if (a.restarted) {
          StartForm();
          Connect();
        } else {
          RunWhenDue(ConnectJob(), 2);
        }
        EXPECT_EQ(DeclaredPivot(), "2026-03-05 11:59:59");
        EXPECT_EQ(SendAgainAfterDeclared(all), (std::vector<int>{200, 200, 200}));
      }
      Exchange();
      UnlockTable();
      EXPECT_TRUE(Logged("E:Error with Msg #M1  (by Head Office) ")) << AllLines();
      EXPECT_EQ(Rows("select MSGID || ' ' || STATUS from PWMSGTO order by 1"),
                (std::vector<std::string>{"M1 6", "M2 4"}));
      if (c.passed && &a == &c.attempts.back()) break;
      EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 11:59:59.0000");
      EXPECT_FALSE(Logged("passed)")) << AllLines();
    }
    if (!c.passed) continue;
    EXPECT_TRUE(
        Logged("E:Error with Msg #M1  (by Head Office)  (STORE 0203 pivot updated to "
               "2026-03-05 12:00:00 gmt) : Dynamic SQL Error\n-SQL error code = -303\n"
               "-arithmetic exception, numeric overflow, or string truncation\n-string "
               "right truncation\n-expected length 20, actual 33 (failing for 24 hours: "
               "passed)"))
        << AllLines();
    EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 13:00:00.0000");
  }
}

// A store failure passes its message at once only when decided to be the content's (here a
// subject the column's character set cannot hold): logged with its id, it would fail however
// often it came, and no reconnect asks for it. A text longer than a column narrower than the
// agent's description of it is the station's fault: the server had its 200 and nothing of the
// message is stored, so its pivots stay before it and a reconnect asks for it again.
TEST_F(PnsJobs, OnlyAValueTheStoreCannotConvertPassesItsMessage) {
  const struct {
    const char* name;
    std::string subjectColumn;
    std::string subject;
    std::string error;
    bool passed;
  } cases[] = {
      {"a character its set cannot hold", "varchar(250) character set ASCII", "Caf\u00e9",
       "arithmetic exception, numeric overflow, or string truncation\n-Cannot transliterate "
       "character between character sets",
       true},
      {"a column narrower than described", "varchar(20)", "A subject of thirty-three letters",
       "Dynamic SQL Error\n-SQL error code = -303\n-arithmetic exception, numeric overflow, or "
       "string truncation\n-string right truncation\n-expected length 20, actual 33",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ConnectTheStore();
    Pw->Exec(
        {"alter table PWMSG drop SUBJECT", "alter table PWMSG add SUBJECT " + c.subjectColumn});
    TWebSocketMSG m1 = ToStore("M1", "2026-03-05 12:00:00");
    m1.Subject = c.subject;
    for (const TWebSocketMSG& m : {m1, ToStore("M2", "2026-03-05 13:00:00")})
      ASSERT_EQ(Server.DeliverMessage("RM1", m), 200);
    Exchange();
    EXPECT_TRUE(Logged("E:Error with Msg #M1  (by Head Office) " +
                       std::string(c.passed ? " (STORE 0203 pivot updated to 2026-03-05 "
                                              "12:00:00 gmt) "
                                            : "") +
                       ": " + c.error))
        << AllLines();
    EXPECT_EQ(Rows("select MSGID from PWMSG"), std::vector<std::string>{"M2"});
    EXPECT_EQ(Rows("select MSGID from PWMSGTO"), std::vector<std::string>{"M2"});
    EXPECT_EQ(Pivot("STORE", "0203"),
              c.passed ? "2026-03-05 13:00:00.0000" : "2026-03-05 11:59:59.0000");
    EXPECT_EQ(Logged("Requesting PNS reconnection"), !c.passed) << AllLines();
  }
}

// A store of the queue as the messages job runs it, on a run of its own that notes, at each sign
// of life, how many message rows the store database holds.
class TRowCountingRun final : public TJobThread {
 public:
  TRowCountingRun(std::shared_ptr<TPnsClient> client, std::function<int()> rows)
      : FClient(std::move(client)), FRows(std::move(rows)) {
    standardLogging = false;
  }
  void NotifyAlive() override {
    const int rows = FRows();
    {
      std::lock_guard lock(FLock);
      FSeen.push_back(rows);
    }
    TJobThread::NotifyAlive();
  }
  /// The rows seen at each sign of life.
  std::vector<int> Seen() {
    std::lock_guard lock(FLock);
    return FSeen;
  }

 protected:
  void Execute() override {
    const TThreadBOConnection store(
        "BO_PW", CreateLocalConnection(getParamValue("FB_PORT"), getPwLocalFileNameExpected()));
    FClient->ProcessMsgListToReceiveIfApplicable(*this);
  }

 private:
  std::shared_ptr<TPnsClient> FClient;
  std::function<int()> FRows;
  std::mutex FLock;
  std::vector<int> FSeen;
};

// A message of many rows signals life before each: the run, which may stay silent 40 s, is not
// taken for stalled however long the message takes.
TEST_F(PnsJobs, StoringSignalsLifePerRow) {
  ConnectTheStore();
  TWebSocketMSG m = Header("M1", "2026-03-05 12:00:00");
  m.MsgChannels.emplace_back().ChannelId = "CH1";
  m.MsgChannels.emplace_back().ChannelId = "CH2";
  LinkToShirt(m);
  ToStoreAndStaff(m, 6);
  ASSERT_EQ(Server.DeliverMessage("RM1", m), 200);
  const auto rows = [&] {
    return std::stoi(
        Rows("select (select count(*) from PWMSG) + (select count(*) from PWMSGCHANNELS) + (select "
             "count(*) from PWMSGLINKS) + (select count(*) from PWMSGTO) from RDB$DATABASE")[0]);
  };
  const auto run = std::make_shared<TRowCountingRun>(Client, rows);
  run->Start(*MessagesJob(), *Form);
  // The run's thread holds it until it ended.
  ASSERT_TRUE(Eventually([&] {
    Main.ProcessPending();
    return run.use_count() == 1;
  }));
  // The message, two channels, a link and six recipients: a sign of life before each row.
  EXPECT_EQ(rows(), 10);
  const std::vector<int> seen = run->Seen();
  for (int row = 0; row < 10; ++row)
    EXPECT_NE(std::find(seen.begin(), seen.end(), row), seen.end()) << "no sign before row " << row;
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// A message dated far ahead of the server's clock moves the pivot no further than 5 minutes past
// that clock, so the user's later messages still come and move it on. The server's clock is
// read at the connect and follows the steady clock: our wall clock set back a day after it moves
// nothing.
TEST_F(PnsJobs, APivotStaysNearTheServersClock) {
  ConnectTheStore();
  // The test server's clock is this process's.
  const TDateTime fiveMinutesOn = NowUTC() + 5 / 1440.0;
  Clock.step(-std::chrono::hours(24));
  ASSERT_EQ(Server.DeliverMessage("RM1", ToStore("M1", "2099-01-01 00:00:00")), 200);
  Exchange();
  EXPECT_EQ(Pivot("STORE", "0203").substr(0, 16),
            FormatDateTime("yyyy-mm-dd hh:nn", fiveMinutesOn));
  Clock.advance(std::chrono::hours(1));
  // Dated now by the server's clock, in the whole seconds the link carries.
  const std::string now = FormatDateTime("yyyy-mm-dd hh:nn:ss", NowUTC() + 1.0);
  const TWebSocketMSG m2 = ToStore("M2", now.c_str());
  ASSERT_EQ(Server.DeliverMessage("RM1", m2), 200);
  Exchange();
  EXPECT_EQ(Pivot("STORE", "0203"), now + ".0000");
}

// With no clock of the server's (it refused "/timestamp" at the connect) the station's stands in:
// a message dated far ahead moves the pivot no further than 5 minutes past the station's clock,
// and with that clock set back behind the pivot, the pivot stays. The next connect asks the
// server's clock again, which then bounds the pivot whatever the station's clock says.
TEST_F(PnsJobs, WithoutTheServersClockAPivotMovesNoFurtherThanTheStationsClock) {
  Server.Switches().refuseTimestamp = true;
  ConnectTheStore();
  const auto minute = [](TDateTime t) { return FormatDateTime("yyyy-mm-dd hh:nn", t); };
  const TDateTime fiveMinutesOn = NowUTC() + 5 / 1440.0;
  const std::string dayAhead = FormatDateTime("yyyy-mm-dd hh:nn:ss", NowUTC() + 1.0);
  ASSERT_EQ(Server.DeliverMessage("RM1", ToStore("M1", dayAhead.c_str())), 200);
  Exchange();
  EXPECT_EQ(Pivot("STORE", "0203").substr(0, 16), minute(fiveMinutesOn));
  const std::string pivot = Pivot("STORE", "0203");

  Clock.step(-std::chrono::hours(24 * 30));
  ASSERT_EQ(Server.DeliverMessage("RM1", ToStore("M2", dayAhead.c_str())), 200);
  Exchange();
  EXPECT_EQ(Rows("select count(*) from PWMSG"), std::vector<std::string>{"2"});
  EXPECT_EQ(Pivot("STORE", "0203"), pivot);

  Clock.step(std::chrono::hours(24 * 30));
  Clock.advance(std::chrono::hours(1));
  Server.Switches().refuseTimestamp = false;
  Requested("STORE", "0203");
  Connect();
  ASSERT_EQ(Server.ReportResult("RM1", 200, "Completed"), 200);
  const TDateTime serverFiveMinutesOn = NowUTC() + 5 / 1440.0;
  // Our wall clock a day back now moves nothing: the server's was read at the connect.
  Clock.step(-std::chrono::hours(24));
  ASSERT_EQ(Server.DeliverMessage("RM1", ToStore("M3", "2099-01-01 00:00:00")), 200);
  Exchange();
  EXPECT_EQ(Pivot("STORE", "0203").substr(0, 16), minute(serverFiveMinutesOn));
}

// Without the server's clock, the station's an hour behind it: R is refused at every reconnect
// (other traffic fills the queue ahead of it), and an earlier message M0 the server sends again
// each time moves the pivot on to 5 minutes past the station's clock. That pivot never reaches R,
// so the reconnects asked for it still back off, each twice as long after the last.
TEST_F(PnsJobs, WithoutTheServersClockAMessageRefusedAtEveryReconnectBacksTheRequestsOff) {
  MaxQueued = 3;
  Server.Switches().refuseTimestamp = true;
  ConnectTheStore();
  // The station's clock `minutes` on, in the whole seconds the link carries.
  const auto stationOn = [](int minutes) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", NowUTC() + minutes / 1440.0);
  };
  // Dated by the server's clock an hour ahead: 10 and 5 minutes before its now.
  const TWebSocketMSG m0 = ToStore("M0", stationOn(50).c_str());
  const TWebSocketMSG r = ToStore("R", stationOn(55).c_str());
  const std::string trafficDate = stationOn(60);
  DeliverTraffic(Server, 2, trafficDate.c_str());
  ASSERT_EQ(Server.DeliverMessage("RM1", m0), 200);
  ASSERT_EQ(Server.DeliverMessage("RM1", r), 500);
  Exchange();
  EXPECT_EQ(InSec(ConnectJob()), 1);
  for (const int gapSec : {60, 120, 240, 480}) {
    SCOPED_TRACE(gapSec);
    RunWhenDue(ConnectJob(), 2);
    DeliverTraffic(Server, 2, trafficDate.c_str());
    EXPECT_EQ(SendAgainAfterDeclared({m0, r}), (std::vector<int>{200, 500}));
    Exchange();
    EXPECT_EQ(Pivot("STORE", "0203"), stationOn(5) + ".0000");
    Later(gapSec - 10);
    ASSERT_GT(InSec(ConnectJob()), 60);
    Later(10);
    ASSERT_EQ(InSec(ConnectJob()), 1);
  }
  EXPECT_EQ(Rows("select count(*) from PWMSG where MSGID = 'R'"), std::vector<std::string>{"0"});
}

TEST_F(PnsJobs, PushedMessageWhileARequestIsInProgressLeavesThePivot) {
  Requested("STORE", "0203");
  StartForm();
  Connect();
  ASSERT_EQ(Client->RequestsInProgress().size(), 1u);
  TWebSocketMSG m = Header("M9", "2026-03-05 12:00:00");
  m.MsgTo.push_back(To("STORE", "0203", 4));
  ASSERT_EQ(Server.DeliverMessage("", m), 200);
  Exchange();
  EXPECT_TRUE(
      Logged("(ignored because request in progress and no request id provided, pivot not "
             "updated, will be treated on next reconnect)"))
      << AllLines();
  EXPECT_EQ(Rows("select count(*) from PWMSG"), std::vector<std::string>{"1"});
  EXPECT_EQ(Pivot("STORE", "0203"), "no row");
}

// A request for missed messages that fails (answered with an error, with the server's time-out,
// or with an id past 256 bytes) leaves the link up with its client id: a message pushed
// meanwhile is stored but moves no pivot until a connect's request succeeds, which declares the
// pivot before it, so the message the server still holds for the store from an outage comes
// then. A connect in between that registers (a client id again) and fails before its request
// (the subscription refused) moves no pivot either: the old link's push, still queued, is stored
// on the new link.
TEST_F(PnsJobs, AFailedRequestForMissedMessagesMovesNoPivot) {
  using TAnswer = TTestPnsServer::TSwitches::TRequestMessagesAnswer;
  const struct {
    const char* name;
    TAnswer answer;
    std::string error;
    bool thenSubscriptionRefused;
  } cases[] = {
      {"error", TAnswer::Error,
       "Error calling WssMailing.RequestMessages. code:503 message: Busy with a backlog", false},
      {"time-out", TAnswer::TimeOut, "returned status 'Request Timeout' (408)", false},
      {"long id", TAnswer::LongId,
       "Error calling WssMailing.RequestMessages: a request id of 257 bytes is refused (at most "
       "256)",
       false},
      {"error, then a connect refused its subscription", TAnswer::Error,
       "Error calling WssMailing.RequestMessages. code:503 message: Busy with a backlog", true},
  };
  const TWebSocketMSG missed = ToStore("M1", "2026-03-05 12:00:00");
  const TWebSocketMSG pushed = ToStore("M2", "2026-03-05 13:00:00");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Requested("STORE", "0203");
    Pw->Exec(
        {"insert into PWMSGREQUEST2 (REQCASHID, VUSERTYPE, VUSERID, LASTDOWNLOADDT) values "
         "('AGEN', 'STORE', '0203', '2026-03-05 10:00:00')"});
    Server.Switches().requestMessages = c.answer;
    StartForm();
    Connect();
    EXPECT_TRUE(Logged("E:General error in job \"Push Notification Server (PNS) Connect Job\" : "))
        << AllLines();
    EXPECT_TRUE(Logged(c.error)) << AllLines();
    EXPECT_FALSE(Client->ClientId().empty());
    EXPECT_TRUE(Client->HasRequestsInProgress());
    EXPECT_EQ(InSec(ConnectJob()), 120);
    ASSERT_EQ(Server.DeliverMessage("", pushed), 200);
    if (c.thenSubscriptionRefused) {
      Server.Switches().refuseSubscribe = true;
      RunWhenDue(ConnectJob(), 121);
      Server.Switches().refuseSubscribe = false;
      EXPECT_TRUE(Logged("Error calling WssMailing.Subscribe. code:503 message: Busy"))
          << AllLines();
      EXPECT_FALSE(Client->ClientId().empty());
      EXPECT_EQ(Client->MsgListCount(), 1);
    }
    Exchange();
    EXPECT_EQ(Rows("select MSGID from PWMSG"), std::vector<std::string>{"M2"});
    EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 10:00:00.0000");
    Server.Switches().requestMessages = TAnswer::Usual;
    Requested("STORE", "0203", 0);
    RunWhenDue(ConnectJob(), 121);
    EXPECT_EQ(DeclaredPivot(), "2026-03-05 10:00:00");
    EXPECT_EQ(SendAgainAfterDeclared({missed, pushed}), (std::vector<int>{200, 200}));
    Exchange();
    EXPECT_EQ(Rows("select MSGID from PWMSG order by 1"), (std::vector<std::string>{"M1", "M2"}));
    EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 13:00:00.0000");
  }
}

TEST_F(PnsJobs, NothingReceivedIsLost) {
  Requested("STORE", "0203");
  StartForm();
  Connect();
  ASSERT_EQ(Server.ReportResult("RM1", 200, "Completed"), 200);
  // A newer message ahead of an older one lost to a passing failure (another writer holds its
  // channels' table): the pivot waits for the older.
  TWebSocketMSG m2 = ToStore("M2", "2026-03-06 08:00:00");
  m2.MsgChannels.emplace_back().ChannelId = "CH1";
  ASSERT_EQ(Server.DeliverMessage("RM1", ToStore("M3", "2026-03-07 08:00:00")), 200);
  ASSERT_EQ(Server.DeliverMessage("RM1", m2), 200);
  LockTable("PWMSGCHANNELS");
  Exchange();
  UnlockTable();
  EXPECT_TRUE(
      Logged("E:Error with Msg #M2  (by Head Office) : lock conflict on no wait "
             "transaction"))
      << AllLines();
  EXPECT_EQ(Rows("select count(*) from PWMSG where MSGID = 'M3'"), std::vector<std::string>{"1"});
  EXPECT_EQ(Pivot("STORE", "0203"), "no row");

  // Messages still queued when the agent quits are stored on the way out.
  ASSERT_EQ(Server.DeliverMessage("RM1", ToStore("M4", "2026-03-08 08:00:00")), 200);
  ASSERT_EQ(Client->MsgListCount(), 1);
  Form.reset();
  EXPECT_EQ(Rows("select SUBJECT from PWMSG where MSGID = 'M4'"),
            std::vector<std::string>{"Subject M4"});
  EXPECT_EQ(Rows("select STATUS from PWMSGTO where MSGID = 'M4'"), std::vector<std::string>{"4"});
  EXPECT_EQ(Client->MsgListCount(), 0);
}

// A messages run's store of the queue, run by the test beside a killed run, which the scheduler
// never does: the queue's sharing must not count on that. It opens its connection at once (that
// needs the framework's lock, which a stalled store holds), stores the queue once let go, and
// records its log lines.
class TBesideRun final : public TJobThread {
 public:
  explicit TBesideRun(std::shared_ptr<TPnsClient> client) : FClient(std::move(client)) {
    standardLogging = false;
  }
  void Go() { FGo.set_value(); }
  TLogNode Log(const std::string& msg, TLogNode parentNode, TLogType logType) override {
    {
      std::lock_guard lock(FLock);
      FLines.push_back(msg);
    }
    return TJobThread::Log(msg, parentNode, logType);
  }
  bool Logged(const std::string& line) {
    std::lock_guard lock(FLock);
    return std::find(FLines.begin(), FLines.end(), line) != FLines.end();
  }
  std::string AllLines() {
    std::lock_guard lock(FLock);
    std::string all;
    for (const auto& l : FLines) all += l + "\n";
    return all;
  }

 protected:
  void Execute() override {
    const TThreadBOConnection store(
        "BO_PW", CreateLocalConnection(getParamValue("FB_PORT"), getPwLocalFileNameExpected()));
    Log("Connected.", kNoNode, TLogType::ltNormal);
    FGo.get_future().wait();
    FClient->ProcessMsgListToReceiveIfApplicable(*this);
  }

 private:
  std::shared_ptr<TPnsClient> FClient;
  std::promise<void> FGo;
  std::mutex FLock;
  std::vector<std::string> FLines;
};

// Two consumers of the queue at once: a messages run killed while its store stalls on a locked
// table goes on beside the next consumer. Each message is stored by the one consumer that holds
// it, a killed run stops between messages, and no pivot passes a message still queued. Each case
// forces one order: the next run, which starts only once the killed run ended, finds what it
// gave back; a run beside it, or the shut-down, takes only what it does not hold.
TEST_F(PnsJobs, ConsumersOfTheQueueShareItWithoutLoss) {
  const int savedDelay = gBOLockRetryDelayMS;
  enum class TNext { Run, RunBeside, ShutDown };
  for (const TNext next : {TNext::Run, TNext::RunBeside, TNext::ShutDown}) {
    SCOPED_TRACE(next == TNext::Run         ? "next run"
                 : next == TNext::RunBeside ? "run beside"
                                            : "shut-down");
    TearDown();
    SetUp();
    // The stalled store waits on the lock for as long as the test holds it, however slow the
    // machine (TearDown puts the attempts back).
    gBOLockRetryAttempts = 100000;
    gBOLockRetryDelayMS = 10;
    Requested("STORE", "0203");
    StartForm();
    Connect();
    ASSERT_EQ(Server.ReportResult("RM1", 200, "Completed"), 200);
    // Only M1 has a channel: its store waits while another attachment holds that table.
    TWebSocketMSG m1 = ToStore("M1", "2026-03-05 10:00:00");
    m1.MsgChannels.emplace_back().ChannelId = "CH1";
    ASSERT_EQ(Server.DeliverMessage("RM1", m1), 200);
    ASSERT_EQ(Server.DeliverMessage("RM1", ToStore("M2", "2026-03-05 11:00:00")), 200);
    auto holder = Pw->Connect();
    TIBTransaction& reserving = holder->AddTransaction();
    reserving.Params = {"write", "concurrency", "nowait", "lock_write=PWMSGCHANNELS", "protected"};
    reserving.StartTransaction();
    std::shared_ptr<TBesideRun> beside;
    if (next == TNext::RunBeside) {
      beside = std::make_shared<TBesideRun>(Client);
      beside->Start(*MessagesJob(), *Form);
      ASSERT_TRUE(Eventually([&] {
        Main.ProcessPending();
        return beside->Logged("Connected.");
      })) << beside->AllLines();
    }

    // The first run takes M1 and M2 and stalls in M1 until the stall check kills it.
    Form->RequestJob(MessagesJob(), "User (manually)", 0);
    ASSERT_TRUE(Eventually([&] {
      Form->timerSecTimer();
      Main.ProcessPending();
      return Rows("select count(*) from PWMSG where MSGID = 'M1'") == std::vector<std::string>{"1"};
    })) << AllLines();
    Clock.advance(std::chrono::seconds(41));
    ASSERT_TRUE(Eventually([&] {
      Form->timerSecTimer();
      Main.ProcessPending();
      return Form->hasLiveKilledRuns();
    })) << AllLines();
    ASSERT_EQ(Server.DeliverMessage("RM1", ToStore("M3", "2026-03-05 12:00:00")), 200);

    if (next == TNext::Run) {
      // The next run waits for the killed one to end: by then it stored M1 and gave M2 back.
      Form->RequestJob(MessagesJob(), "User (manually)", 0);
      for (int i = 0; i < 20; ++i) {
        Form->timerSecTimer();
        Main.ProcessPending();
      }
      EXPECT_EQ(Form->JobRunning(), nullptr);
      EXPECT_TRUE(
          Logged("No job starts until the killed run of job \"Send/Receive Messages "
                 "Job\" has ended."));
      reserving.Commit();
      Drive(MessagesJob());
    } else if (next == TNext::RunBeside) {
      // A run beside the killed one takes M3 alone, and waits for the killed one's store.
      beside->Go();
      ASSERT_TRUE(Eventually([&] {
        Main.ProcessPending();
        return beside->Logged("Processing 1 received messages...");
      })) << beside->AllLines();
      const std::weak_ptr<TJobThread> run = beside;
      beside.reset();
      reserving.Commit();
      ASSERT_TRUE(Eventually([&] {
        Main.ProcessPending();
        return run.expired();
      }));
    } else {
      // The shut-down takes only M3, and the table is let go once it did: its store then waits
      // for the killed run's, which gives M2 back after that.
      Form->setLogTreeListener([&](TLogNode node) {
        const TNodeInfo* info = Form->LogTree().Find(node);
        if (info && info->msg == "Storing 1 received messages..." && reserving.InTransaction())
          reserving.Commit();
      });
      Client->ShutDown();
      Form->setLogTreeListener(nullptr);
      EXPECT_FALSE(reserving.InTransaction());
    }
    ASSERT_TRUE(Eventually([&] {
      Main.ProcessPending();
      return !Form->hasLiveKilledRuns();
    }));
    EXPECT_EQ(Rows("select MSGID || '|' || CHANNELID from PWMSGCHANNELS"),
              std::vector<std::string>{"M1|CH1"});
    if (next == TNext::ShutDown) {
      // M1 and M3 stored; M2, given back by the killed run after the shut-down took M3, waits
      // in the queue. The contexts went with the last registration: nothing moved a pivot.
      EXPECT_EQ(Rows("select MSGID from PWMSG order by 1"), (std::vector<std::string>{"M1", "M3"}));
      EXPECT_EQ(Client->MsgListCount(), 1);
      EXPECT_EQ(Pivot("STORE", "0203"), "no row");
      continue;
    }
    if (next == TNext::RunBeside) {
      // M2 waits in the queue, and the pivot before it.
      EXPECT_EQ(Rows("select MSGID from PWMSG order by 1"), (std::vector<std::string>{"M1", "M3"}));
      EXPECT_EQ(Client->MsgListCount(), 1);
      EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 10:00:00.0000");
    } else {
      EXPECT_EQ(Client->MsgListCount(), 0);
      EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 12:00:00.0000");
    }
    Exchange();
    EXPECT_EQ(Rows("select MSGID from PWMSG order by 1"),
              (std::vector<std::string>{"M1", "M2", "M3"}));
    EXPECT_EQ(Client->MsgListCount(), 0);
    EXPECT_EQ(Pivot("STORE", "0203"), "2026-03-05 12:00:00.0000");
  }
  gBOLockRetryDelayMS = savedDelay;
}

// ---- Send -----------------------------------------------------------------------------------

TEST_F(PnsJobs, SendOutcomes) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> arrange;
    long messagesSec;
    long connectSec;
    std::function<void()> check;
  };
  const auto seed = [&] {
    Pw->Exec(
        {"insert into PWMSG (MSGID, SUBJECT, SENDERNAME, SENDERVUSERTYPE, SENDERVUSERID) "
         "values ('M5', 'Hello', 'Store 0203', 'STORE', '0203')",
         "insert into PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS, OPTYPE) values ('EMP', "
         "'42', 'M5', 2, 'U')",
         "insert into PWMSGLINKS (MSGID, ENTITYTYPE, ENTITYKEYNAME, ENTITYKEYVALUE, OPTYPE) "
         "values ('M5', 'SKU', 'SKUID', 'S1', 'D')",
         "insert into PWMSG (MSGID, SUBJECT, OPTYPE) values ('M6', 'Draft', 'I')",
         "insert into PWMSGTO (VUSERTYPE, VUSERID, MSGID, STATUS, OPTYPE) values ('EMP', "
         "'42', 'GHOST', 2, 'U')"});
  };
  std::size_t sentBefore = 0, urlsBefore = 0;
  const auto marks = [&] {
    return Rows(
        "select 'TO ' || MSGID || ' ' || coalesce(nullif(OPTYPE, ''), '-') from PWMSGTO union all "
        "select 'MSG ' || MSGID || ' ' || coalesce(nullif(OPTYPE, ''), '-') from PWMSG union all "
        "select 'LINK ' || MSGID || ' ' || coalesce(nullif(OPTYPE, ''), '-') from PWMSGLINKS "
        "order by 1");
  };
  const auto keptMarks = [&](const std::string& error) {
    EXPECT_TRUE(Logged("E:Error occured while calling SendMessage for msg #M5: " + error))
        << AllLines();
    EXPECT_EQ(marks(), (std::vector<std::string>{"LINK M5 D", "MSG M5 -", "MSG M6 I", "TO GHOST U",
                                                 "TO M5 U"}));
  };
  const Case cases[] = {
      {"every message sent", [] {}, [] {}, 1, 86400,
       [&] {
         const auto sent = Server.Received();
         ASSERT_EQ(sent.size(), sentBefore + 1);
         EXPECT_EQ(sent[0].MsgId, "M5");
         EXPECT_EQ(sent[0].OpType, "");
         EXPECT_EQ(sent[0].Subject, "Hello");
         ASSERT_EQ(sent[0].MsgTo.size(), 1u);
         EXPECT_EQ(sent[0].MsgTo[0].OpType, "U");
         ASSERT_EQ(sent[0].MsgLinks.size(), 1u);
         EXPECT_EQ(sent[0].MsgLinks[0].OpType, "D");
         // The "D" link is gone, the draft and the orphan keep their marks.
         EXPECT_EQ(marks(),
                   (std::vector<std::string>{"MSG M5 -", "MSG M6 I", "TO GHOST U", "TO M5 -"}));
         EXPECT_TRUE(Logged("Message M5 sent successfully to server (request id SENT-M5)."));
         EXPECT_TRUE(Logged("Message GHOST of the changed PWMSGTO row"));
         EXPECT_EQ(StatusOf("Send/Receive Messages Job"), "1 processed, 0 in error, 1 drafts");
       }},
      {"refused", [] {}, [&] { Server.Switches().refuseSendMessage = true; }, 40, 30,
       [&] {
         EXPECT_TRUE(
             Logged("E:Error occured while calling SendMessage for msg #M5: SendMessage "
                    "error code 500: message: Refused"))
             << AllLines();
         EXPECT_EQ(marks(), (std::vector<std::string>{"LINK M5 D", "MSG M5 -", "MSG M6 I",
                                                      "TO GHOST U", "TO M5 U"}));
       }},
      // Only a result filled in as done, with a code below 300, counts as sent.
      {"null result", [] {}, [&] { Server.Switches().sendMessageResult = "[null]"; }, 40, 30,
       [&] { keptMarks("SendMessage error code 201"); }},
      {"empty result", [] {}, [&] { Server.Switches().sendMessageResult = "[{}]"; }, 40, 30,
       [&] { keptMarks("SendMessage error code 201"); }},
      {"unknown result type", [] {},
       [&] { Server.Switches().sendMessageResult = R"([{"ResultType":9,"ResultCode":200}])"; }, 40,
       30, [&] { keptMarks("SendMessage error code 200"); }},
      {"code 300", [] {},
       [&] {
         Server.Switches().sendMessageResult =
             R"([{"ResultType":1,"ResultCode":300,"ResultMessage":"Moved"}])";
       },
       40, 30, [&] { keptMarks("SendMessage error code 300: message: Moved"); }},
      // The server's request id is clipped in the log line.
      {"long request id", [] {},
       [&] {
         Server.Switches().sendMessageResult =
             R"([{"ResultType":1,"ResultCode":200,"RequestId":")" + std::string(100000, 'r') +
             "\"}]";
       },
       1, 86400,
       [&] {
         EXPECT_TRUE(Logged("Message M5 sent successfully to server (request id " +
                            std::string(4096, 'r') + "... (100000 bytes))."));
       }},
      {"call completed", [] {},
       [&] {
         Server.Switches().sendMessageResult = R"({"result":{"ResultType":3,"ResultCode":299}})";
       },
       1, 86400,
       [&] {
         EXPECT_EQ(marks(),
                   (std::vector<std::string>{"MSG M5 -", "MSG M6 I", "TO GHOST U", "TO M5 -"}));
       }},
      {"row changed while sent", [] {},
       [&] {
         Server.Switches().onSendMessage = [&] {
           Pw->Exec({"update PWMSGTO set STATUS = 3 where MSGID = 'M5'"});
         };
       },
       1, 86400,
       [&] {
         // The changed recipient keeps its mark and goes again; the message's other rows clear.
         EXPECT_EQ(marks(),
                   (std::vector<std::string>{"MSG M5 -", "MSG M6 I", "TO GHOST U", "TO M5 U"}));
         EXPECT_EQ(Rows("select STATUS from PWMSGTO where MSGID = 'M5'"),
                   std::vector<std::string>{"3"});
       }},
      {"new context", [] {}, [&] { Requested("EMP", "42"); }, 18, 16,
       [&] { EXPECT_TRUE(Logged("Detected new context: EMP 42.")); }},
      {"stale context", [] {}, [&] { Clock.advance(std::chrono::minutes(4)); }, 18, 16,
       [&] {
         EXPECT_TRUE(
             Logged("Context STORE 0203 not requested for a while. Considered disconnected."));
       }},
      {"ping on a closed link", [] {},
       [&] {
         Server.CloseLink();
         ASSERT_TRUE(Eventually([&] { return !Client->LinkConnected(); }));
       },
       70, 10,
       [&] {
         EXPECT_TRUE(
             Logged("E:General error in job \"Send/Receive Messages Job\" : PNS Ping "
                    "Error: "))
             << AllLines();
         EXPECT_EQ(Server.Received().size(), sentBefore);
       }},
      {"interim", [&] { Params.emplace_back("INTERIM_MSG", "Y"); }, [] {}, 300, 86400,
       [&] {
         EXPECT_EQ(Server.Urls().size(), urlsBefore);
         EXPECT_EQ(Server.Received().size(), sentBefore);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Server.Switches().refuseSendMessage = false;
    Server.Switches().sendMessageResult.clear();
    Server.Switches().onSendMessage = nullptr;
    Requested("STORE", "0203");
    seed();
    c.before();
    StartForm();
    Connect();
    ASSERT_FALSE(Client->ClientId().empty()) << AllLines();
    c.arrange();
    sentBefore = Server.Received().size();
    urlsBefore = Server.Urls().size();
    Exchange();
    EXPECT_EQ(InSec(MessagesJob()), c.messagesSec) << AllLines();
    EXPECT_EQ(InSec(ConnectJob()), c.connectSec);
    c.check();
  }
}

// ---- Kill and shut-down ---------------------------------------------------------------------

TEST_F(PnsJobs, KilledConnectRunThenANewRun) {
  Server.Switches().subProtocol = "other";
  StartForm();
  // The first run waits after a refused upgrade until the stall check kills it.
  HoldPauses = true;
  Form->RequestJob(ConnectJob(), "User (manually)", 0);
  ASSERT_TRUE(Eventually([&] {
    Form->timerSecTimer();
    Main.ProcessPending();
    return Logged(
        "Job \"Push Notification Server (PNS) Connect Job\" killed. Resuming normal "
        "operations.");
  })) << AllLines();
  // A killed run plans no attempt, and nothing starts while it still waits in the old link's
  // retry.
  EXPECT_GT(InSec(ConnectJob()), 3600);
  Form->RequestJob(MessagesJob(), "User (manually)", 0);
  for (int i = 0; i < 50; ++i) {
    Form->timerSecTimer();
    Main.ProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(Form->JobRunning(), nullptr);
  HoldPauses = false;
  ASSERT_TRUE(Eventually([&] {
    Main.ProcessPending();
    return !Form->hasLiveKilledRuns();
  }));
  // Then the messages job, finding no client, asks for one, and a new run connects.
  Drive(MessagesJob());
  EXPECT_EQ(InSec(ConnectJob()), 120);
  Server.Switches().subProtocol = "synopsebin";
  Connect();
  EXPECT_TRUE(Logged("Connected successfully to PNS.")) << AllLines();
  EXPECT_FALSE(Client->ClientId().empty());
  EXPECT_EQ(Server.Registrations().size(), 1u);
}

TEST_F(PnsJobs, ShutDownRegistersWithoutContextsWhileACallbackArrives) {
  Requested("STORE", "0203");
  StartForm();
  Connect();
  ASSERT_FALSE(Client->ClientId().empty());
  // The server calls back before it answers the last registration.
  Server.Switches().callbackBeforeAnswer = true;
  Form.reset();
  const auto regs = Server.Registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].ContextEntries.size(), 1u);
  EXPECT_TRUE(regs[1].ContextEntries.empty());
  EXPECT_EQ(Client->ClientId(), "");
}

// At quit the farewell registration gets a few seconds: a server that takes it and never answers
// holds the agent's end for neither the link's answer time-out (30 s) nor its retry.
TEST_F(PnsJobs, AFarewellNobodyAnswersHoldsTheQuitOnlyAFewSeconds) {
  Requested("STORE", "0203");
  StartForm();
  Connect();
  ASSERT_FALSE(Client->ClientId().empty());
  Server.Switches().dropRegistration = true;
  const auto start = std::chrono::steady_clock::now();
  Form.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(Server.Registrations().size(), 2u) << "the farewell was sent";
  EXPECT_EQ(Client->ClientId(), "");
}

}  // namespace
}  // namespace kestrune
