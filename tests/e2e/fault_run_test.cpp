// The fault run: the built agent works a store station while, one after the other, the head office
// answers 500, hangs and refuses logins, the FTP server goes away mid-download, the Firebird server
// restarts, the push server drops the link, and the agent is killed mid-upload and started again.
// The faults hit a Firebird and an FTP server of the test's own on free ports, never the shared
// ones. Afterwards every change reached the head office, no marker went without an acceptance, no
// file is half-written, and the log tells the story.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>

#include "store_station.hpp"
#include "support/private_firebird.hpp"
#include "support/private_ftp.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

int FreePort() {
  int port = 0;
  ::close(ListenOnLoopback(port));
  return port;
}

/// One uploaded table: the operation, where the fake shows the row's id and value, and the
/// row's id, marker and value in pw.fdb.
struct TUploadedTable {
  const char* operation;
  const char* item;
  const char* idField;
  const char* valueField;
  const char* rows;
};

const TUploadedTable kTables[] = {
    {"ManageEventCollector", "eventCollector", "eventid", "comment",
     "SELECT EVENTID || '|' || COALESCE(TRIM(OPTYPE), '') || '|' || COALESCE(COMMENT, '') FROM "
     "PWEVENTCOLLECTOR"},
    {"ManageGiftCert", "giftCert", "giftcertid", "certbalance",
     "SELECT GIFTCERTID || '|' || COALESCE(TRIM(OPTYPE), '') || '|' || CAST(CERTBALANCE AS "
     "INTEGER) "
     "FROM PWGIFTCERT"},
};

/// A value as the fake shows it, as text ("20" for 20.0).
std::string valueText(const json& v) {
  if (v.is_number()) return std::to_string(std::lround(v.get<double>()));
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const bool number = !s.empty() && s.find_first_not_of("0123456789.-") == std::string::npos;
    return number ? std::to_string(std::lround(std::stod(s))) : s;
  }
  return v.dump();
}

constexpr int kRate = 1 << 20;

class FaultRun : public TStoreStation {
 protected:
  void SetUp() override {
    Root = fs::path("/var/tmp") / ("kfault_" + std::to_string(getpid()));
    fs::create_directories(Root);
    fs::permissions(Root, fs::perms::all);
    Firebird = std::make_unique<TPrivateFirebird>(Root / "fb", FreePort());
    ASSERT_NO_FATAL_FAILURE(Firebird->Start());
    setenv("KESTRUNE_FB_PORT", std::to_string(Firebird->Port()).c_str(), 1);
    setenv("KESTRUNE_FB_SCRATCH", Firebird->Scratch().c_str(), 1);
    Ftp = std::make_unique<TPrivateFtp>(
        Root / "ftp", FreePort(), std::vector<std::string>{"FTP_RATE=" + std::to_string(kRate)});
    ASSERT_NO_FATAL_FAILURE(Ftp->Start());
    setenv("KESTRUNE_FTP_ROOT", Ftp->Root().c_str(), 1);
    setenv("KESTRUNE_FTP_PYFTPD_PORT", std::to_string(Ftp->Port()).c_str(), 1);
    TStoreStation::SetUp();
  }
  void TearDown() override {
    if (Pw) TStoreStation::TearDown();
    Ftp.reset();
    Firebird.reset();
    std::error_code ec;
    fs::remove_all(Root, ec);
  }

  /// Waits within `limit` and within what is left of the run's ten minutes.
  bool Await(const std::function<bool()>& condition, seconds limit) {
    const auto left =
        std::chrono::duration_cast<seconds>(FDeadline - std::chrono::steady_clock::now());
    return WaitUntil(condition, std::max(seconds(0), std::min(limit, left)));
  }

  /// Scripts every uploaded table's operation to answer `answer` from now on; null: 201 again.
  void HeadOfficeAnswers(const json& answer) {
    for (const auto& t : kTables)
      Office->script(t.operation,
                     answer.is_null() ? json::array() : json(std::vector<json>(5000, answer)));
  }
  /// The calls the head office holds unanswered.
  int HeldCalls() const {
    int held = 0;
    for (const auto& t : kTables)
      for (const auto& c : Office->callsOf(t.operation))
        held += c.value("script", json::object()).contains("hold") ? 1 : 0;
    return held;
  }
  /// Rows of the uploaded tables by "table/id": marker and value.
  std::map<std::string, std::pair<std::string, std::string>> Rows() const {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& t : kTables)
      for (const auto& r : PwRows(t.rows)) {
        const auto a = r.find('|'), b = r.find('|', a + 1);
        out[std::string(t.operation) + "/" + r.substr(0, a)] = {r.substr(a + 1, b - a - 1),
                                                                r.substr(b + 1)};
      }
    return out;
  }
  int Marked() const {
    const auto rows = Rows();
    return static_cast<int>(std::count_if(rows.begin(), rows.end(),
                                          [](const auto& r) { return !r.second.first.empty(); }));
  }
  /// Per "table/id", every value the head office answered 201 to, in order.
  std::map<std::string, std::vector<std::string>> Accepted() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& t : kTables)
      for (const auto& c : Office->callsOf(t.operation)) {
        const json script = c.value("script", json::object());
        if (!c.contains("answer") || script.value("code", 201) != 201 ||
            script.value("status", 200) != 200)
          continue;
        const json& item = c.at("request").at(t.item);
        out[std::string(t.operation) + "/" + item.at(t.idField).get<std::string>()].push_back(
            valueText(item.at(t.valueField)));
      }
    return out;
  }
  /// No marker is cleared unless the head office took the row with its current values.
  void CheckCleared(const std::string& when) const {
    const auto accepted = Accepted();
    for (const auto& [id, row] : Rows()) {
      if (!row.first.empty()) continue;
      const auto it = accepted.find(id);
      ASSERT_TRUE(it != accepted.end()) << when << ": " << id << " cleared unsent";
      EXPECT_NE(std::find(it->second.begin(), it->second.end(), row.second), it->second.end())
          << when << ": " << id << " cleared without its values " << row.second;
    }
  }
  /// The POS changes `count` random rows of each table (and marks them).
  void PosChanges(int round, int count) {
    std::vector<std::string> updates;
    for (int n = 0; n < count; ++n) {
      updates.push_back("UPDATE PWEVENTCOLLECTOR SET COMMENT = 'v" + std::to_string(round) +
                        "', OPTYPE = 'U' WHERE EVENTID = 'E" +
                        std::to_string(1000 + std::uniform_int_distribution<int>(0, 29)(Random)) +
                        "'");
      updates.push_back("UPDATE PWGIFTCERT SET CERTBALANCE = " + std::to_string(50 - round) +
                        ", OPTYPE = 'U' WHERE GIFTCERTID = 'G" +
                        std::to_string(std::uniform_int_distribution<int>(1, 3)(Random)) + "'");
    }
    Pw->Exec(updates);
  }
  /// The agent's log lines that hold one of `parts`.
  std::string LogLines(const std::vector<std::string>& parts) const {
    std::istringstream log(Agent->LogText());
    std::string out;
    for (std::string line; std::getline(log, line);)
      if (std::any_of(parts.begin(), parts.end(),
                      [&](const std::string& p) { return line.find(p) != std::string::npos; }))
        out += line + "\n";
    return out;
  }
  /// Runs of the upload job that have ended, by the agent's log.
  int UploadRunsEnded() const {
    const std::string log = Agent->LogText();
    const std::string line = "Job \"Send POS Data To Interim Job\" thread terminated.";
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  fs::path Root;
  std::unique_ptr<TPrivateFirebird> Firebird;
  std::unique_ptr<TPrivateFtp> Ftp;
  std::mt19937 Random{std::random_device{}()};
  std::chrono::steady_clock::time_point FDeadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(9);
};

TEST_F(FaultRun, EveryChangeReachesTheHeadOfficeThroughTheFaults) {
  // The POS's sales of the day so far.
  std::vector<std::string> inserts;
  for (int i = 0; i < 30; ++i)
    inserts.push_back("INSERT INTO PWEVENTCOLLECTOR (EVENTID, COMMENT, OPTYPE) VALUES ('E" +
                      std::to_string(1000 + i) + "', 'v0', 'I')");
  for (int i = 1; i <= 3; ++i)
    inserts.push_back(
        "INSERT INTO PWGIFTCERT (GIFTCERTID, CREATIONDATE, BRANCHID, CERTCREDLIMIT, CERTBALANCE, "
        "OPTYPE) VALUES ('G" +
        std::to_string(i) + "', CURRENT_DATE, '02', 50, 50, 'I')");
  Pw->Exec(inserts);
  // A newer reference package, large enough to take seconds at the server's rate.
  constexpr const char* kGenerated = "2026-03-01 05:00:00";
  std::string filler(3 * kRate, '\0');
  for (auto& c : filler) c = static_cast<char>(Random());
  PublishReference(kGenerated, 4, {{"filler.bin", filler, kStored}});
  Pr->Detach();
  const fs::path part = DbFolder / "pr.zip.part";
  const std::string params = "DEMO_MODE=Y\nPOS_TO_INTERIM_SEND_FREQUENCY=2\n";

  // The head office answers 500; the FTP server goes away while the package comes down.
  HeadOfficeAnswers({{"status", 500}, {"fault", "Internal Server Error"}});
  StartAgent(params);
  ASSERT_TRUE(Await(
      [&] {
        std::error_code ec;
        return fs::file_size(part, ec) > 0 && !ec;
      },
      seconds(90)));
  Ftp->Kill();
  ASSERT_TRUE(Await([&] { return JobStatus("POSPR Database") == "ERR"; }, seconds(90)));
  ASSERT_TRUE(Agent->Notify(1001));
  ASSERT_TRUE(Await([&] { return UploadRunsEnded() >= 1; }, seconds(90)));
  CheckCleared("head office answering 500");
  EXPECT_EQ(Marked(), 33);

  // The head office hangs; the agent is killed while it waits for the answer.
  HeadOfficeAnswers({{"hold", "hang"}, {"status", 500}, {"fault", "Too late"}});
  PosChanges(1, 5);
  ASSERT_TRUE(Agent->Notify(1001));
  ASSERT_TRUE(Await([&] { return HeldCalls() > 0; }, seconds(90)));
  Agent->Stop(SIGKILL);
  Office->release("hang");
  CheckCleared("killed while the head office hung");

  // Started again with the FTP server back: the head office refuses the logins.
  ASSERT_NO_FATAL_FAILURE(Ftp->Start());
  HeadOfficeAnswers({{"code", 403}, {"message", "Login refused: unknown user or password"}});
  const int runsBefore = UploadRunsEnded();
  const std::size_t linksBefore = Push.Registrations().size();
  // A link is up once its connect run asked for messages: a link dropped before that fails the
  // run, which tries again only 120 s later.
  const auto requests = [&] {
    const auto urls = Push.Urls();
    return std::count(urls.begin(), urls.end(), "root/WSSMailing.RequestMessages");
  };
  const auto requestsBefore = requests();
  StartAgent(params);
  ASSERT_TRUE(Agent->Notify(1001));
  ASSERT_TRUE(Await([&] { return UploadRunsEnded() > runsBefore; }, seconds(120)));
  CheckCleared("logins refused");

  // The head office is back. The push server drops the link once it is up; the agent connects
  // again and a message gets through.
  HeadOfficeAnswers(nullptr);
  ASSERT_TRUE(Await([&] { return Push.Registrations().size() > linksBefore; }, seconds(120)))
      << "the push link never came up";
  ASSERT_TRUE(Await([&] { return requests() > requestsBefore; }, seconds(150)))
      << LogLines({"PNS", "Messages Job"});
  const auto requestsUp = requests();
  Push.CloseLink();
  ASSERT_TRUE(Await([&] { return Push.Registrations().size() > linksBefore + 1; }, seconds(120)))
      << LogLines({"PNS", "Messages Job"});
  // The message goes to the mailing callback, which the new link has once it asked for messages.
  ASSERT_TRUE(Await([&] { return requests() > requestsUp; }, seconds(150)))
      << LogLines({"PNS", "Messages Job"});
  const TWebSocketMSG message = StoreMessage("M7", "Back online", "Links restored.");
  ASSERT_EQ(Push.DeliverMessage("", message), 200);
  EXPECT_TRUE(Await([&] { return PwValue("SELECT COUNT(*) FROM PWMSG WHERE MSGID = 'M7'") == "1"; },
                    seconds(90)))
      << LogLines({"Messages Job", "essage"});

  // The Firebird server restarts under the agent once the reference database is in place.
  ASSERT_TRUE(
      Await([&] { return fs::exists(DbFolder / "LastPrDownloadCompleted.txt"); }, seconds(120)));
  // The test's own attachment would not survive the restart either.
  Pw->Detach();
  Firebird->Stop();
  std::this_thread::sleep_for(seconds(3));
  ASSERT_NO_FATAL_FAILURE(Firebird->Start());
  PosChanges(2, 5);
  ASSERT_TRUE(Agent->Notify(1001));

  // The last sales of the day; everything gets through.
  PosChanges(3, 5);
  ASSERT_TRUE(Agent->Notify(1001));
  EXPECT_TRUE(Await([&] { return Marked() == 0; }, seconds(180)))
      << Marked() << " rows marked\n"
      << LogLines({"Event collector", "Gift Cert", "General error", "Send POS Data", "started"});
  EXPECT_TRUE(Await([&] { return PwValue("SELECT COUNT(*) FROM PWMSG WHERE MSGID = 'M7'") == "1"; },
                    seconds(60)));
  EXPECT_TRUE(
      Await([&] { return fs::exists(DbFolder / "LastPrDownloadCompleted.txt"); }, seconds(60)));
  Agent->Stop(SIGTERM);

  // Every change reached the head office, which holds the last values.
  CheckCleared("at the end");
  const auto accepted = Accepted();
  for (const auto& [id, row] : Rows()) {
    ASSERT_TRUE(accepted.contains(id)) << id;
    EXPECT_EQ(accepted.at(id).back(), row.second) << id;
  }
  // No file is half-written.
  for (const auto& f : fs::directory_iterator(DbFolder))
    EXPECT_TRUE(f.path().extension() != ".part" && f.path().extension() != ".unzip") << f.path();
  EXPECT_EQ(ReadFile(DbFolder / "pr.zip"), ReadFile(Remote / "posdb/pr.zip"));
  EXPECT_EQ(ReadFile(DbFolder / "LastPrDownloadCompleted.txt"), std::string(kGenerated) + "\r\n");
  EXPECT_EQ(Pr->Rows("SELECT LASTPBATCH FROM PRDATABASEINFO"), std::vector<std::string>{"4"});
  // The log tells what happened.
  const std::string log = Agent->LogText();
  for (const char* line : {"Internal Server Error", "Login refused: unknown user or password",
                           "PNS Ping Error", "LastPrDownloadCompleted.txt saved successfully."})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace kestrune::test
