// Reference: BM_PlainEventCollectors for BM_UploadEventCollectors
// Reference: BM_PlainCashZ for BM_UploadCashZ
// 10,000 rows marked, sent and cleared by the upload job: 10,000 event collectors (a call each)
// and 1,000 Z reports of 10 detail rows (a call each), against a responder in this program that
// answers each operation with its own record and 201; the reference is the plain database work on
// the same server (one UPDATE marking, the marked rows selected, each cleared by key with a
// prepared statement). BM_SoapCallsOnly gives the share of the 10,000 calls alone. Needs the
// Firebird server of the test environment (KESTRUNE_FB_HOST, KESTRUNE_FB_PORT, KESTRUNE_FB_SCRATCH,
// ISC_USER, ISC_PASSWORD).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_status.hpp"
#include "agent/main_form.hpp"
#include "agent/main_thread.hpp"
#include "common/log_file.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "exchange/contract/hoapi_contract.hpp"
#include "exchange/interim_wrapper.hpp"
#include "exchange/soap_client.hpp"
#include "exchange/upload_job.hpp"
#include "job_run.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// 10,000 event rows, and 1,000 Z heads with 10 detail rows each (10,000 details), so the Z
// benchmarks count 1,000 × (10 + 1) = 11,000 items per run.
constexpr int kEvents = 10000;
constexpr int kCashZ = 1000;
constexpr int kDetailsPerZ = 10;
// Used both as the namespace of every interim answer and as the targetNamespace of the service
// document, so the two agree.
constexpr const char* kNs = "urn:bench-interim";
// The POST handler gives head-office answers only to this exact path; every other path is answered
// from the interim map.
constexpr const char* kHOApiPath = "/soap/IPOSApi";

// An unset or empty variable throws, so a station built without the test environment fails in
// station() rather than connecting with blank values.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

/// One operation's answer: its own record with the result block 201.
template <class Request, class Response>
std::pair<std::string, std::string> answerOf(const soap::TOperation<Request, Response>& op,
                                             const soap::TServiceNamespaces& ns) {
  // Interim records name their result block requestResult and head-office records RequestResult;
  // the requires-expression picks the member at compile time, and the rest of the record stays
  // default-constructed.
  Response out;
  if constexpr (requires { out.requestResult; })
    out.requestResult = interim::TRequestResult{201, ""};
  else
    out.RequestResult = hoapi::TRequestResult{201, ""};
  // The key is the operation's name, later matched against the text after '#' in SOAPAction; the
  // body is wrapped as "<name>Response" with the part "return".
  return {op.name, soap::WriteRequest(ns, std::string(op.name) + "Response", "return",
                                      soap::TypeOf<Response>(), &out)
                       .xml};
}

/// The interim service as the job sees it (its document, a 201 to every Manage call and to the
/// corporate log) and the head-office API on the same port (no agent request for the station),
/// each operation answered with its own record, as the head office does; any other call gets a
/// 500.
class TResponder {
 public:
  // All answers are built and the maps filled before the listening thread starts; after that the
  // handlers only read the maps.
  TResponder() {
    const soap::TServiceNamespaces interimNs{kNs, kNs};
    // Fourteen interim operations: the thirteen Manage calls and the corporate log.
    for (auto answer :
         {answerOf(interim::kManageCashZ, interimNs), answerOf(interim::kManageOrder, interimNs),
          answerOf(interim::kManageCustomer, interimNs),
          answerOf(interim::kManageCreditNote, interimNs),
          answerOf(interim::kManageGiftCert, interimNs),
          answerOf(interim::kManageEventCollector, interimNs),
          answerOf(interim::kManageTimeCard, interimNs),
          answerOf(interim::kManagePicture, interimNs),
          answerOf(interim::kManageQuickJob, interimNs),
          answerOf(interim::kManageRentalDetail, interimNs),
          answerOf(interim::kManageMsg, interimNs), answerOf(interim::kManageScTimeSlot, interimNs),
          answerOf(interim::kManageScEvent, interimNs),
          answerOf(interim::kWriteToQfCorpLog, interimNs)})
      FInterim.insert(std::move(answer));
    // The head-office side answers only the agent-request call, with 201 and no request for the
    // station.
    FHOApi.insert(answerOf(hoapi::kGetAgentRequest, {hoapi::kInterfaceNs, hoapi::kInterfaceNs}));
    // Any GET gets the service document, built on each call because it embeds FPort, which is only
    // known after binding.
    FServer.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(document(), "text/xml; charset=utf-8");
    });
    FServer.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Example: a header "urn:bench-interim#ManageCashZ" with quotes gives `ManageCashZ"` after
      // '#', then "ManageCashZ" once the closing quote is dropped; a header without '#' gives "",
      // which matches no entry and gets a 500.
      const std::string action = req.get_header_value("SOAPAction");
      const auto hash = action.find('#');
      std::string op = hash == std::string::npos ? "" : action.substr(hash + 1);
      if (!op.empty() && op.back() == '"') op.pop_back();
      const auto& answers = req.path == kHOApiPath ? FHOApi : FInterim;
      const auto answer = answers.find(op);
      if (answer == answers.end()) {
        res.status = 500;
        res.set_content("No answer for " + op, "text/plain");
        return;
      }
      res.set_content(answer->second, "text/xml; charset=utf-8");
    });
    // Disables Nagle's algorithm, so each small answer leaves at once instead of waiting on the
    // socket across 10,000 calls.
    FServer.set_tcp_nodelay(true);
    // Binding happens in the constructor before the thread starts, so FPort is valid when the
    // station writes the URLs into its parameter file; FResponder is built before the station's
    // constructor body runs.
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::jthread([this] { FServer.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return, so FThread, destroyed before FServer, can join.
  ~TResponder() { FServer.stop(); }
  std::string documentUrl() const {
    return "http://127.0.0.1:" + std::to_string(FPort) + "/webservice_interim/1.60/QFGSS?WSDL";
  }
  std::string hoApiUrl() const { return "http://127.0.0.1:" + std::to_string(FPort) + kHOApiPath; }

 private:
  // The address points at /webservice_interim/SOAP/QFGSS/ on this port, a path other than
  // kHOApiPath, so calls made through the document land on the interim answers.
  std::string document() const {
    return std::string(
               "<?xml version=\"1.0\"?><definitions xmlns=\"http://schemas.xmlsoap.org/"
               "wsdl/\" xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
               "targetNamespace=\"") +
           kNs +
           "\"><service name=\"QFGSSService\"><port name=\"QFGSSPort\"><soap:address "
           "location=\"http://127.0.0.1:" +
           std::to_string(FPort) +
           "/webservice_interim/SOAP/QFGSS/\"/></port></service></definitions>";
  }
  /// The answer of each operation, by service.
  std::map<std::string, std::string> FInterim, FHOApi;
  httplib::Server FServer;
  int FPort = 0;
  std::jthread FThread;
};

// Each statement runs and commits in its own transaction, so a table defined by one script line
// exists, committed, before the next line uses it.
void exec(TIBDatabase& db, const std::vector<std::string>& statements) {
  for (const auto& text : statements) {
    TIBTransaction& t = CreateIBTransaction(db, true, false);
    t.StartTransaction();
    TIBSQL sql(db, &t);
    sql.SetSQL(text);
    sql.ExecQuery();
    t.Commit();
    db.FreeTransaction(t);
  }
}

// One statement per non-empty line, cut at its last ';'; a line without ';' is kept whole, and a
// file that cannot be opened gives an empty list.
std::vector<std::string> scriptStatements(const std::string& file) {
  std::ifstream in(std::string(KESTRUNE_SQL_DIR) + "/" + file);
  std::vector<std::string> statements;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) statements.push_back(line.substr(0, line.rfind(';')));
  return statements;
}

/// The station: its databases with the rows, its parameter file, a window running the job.
class TBenchStation {
 public:
  // Order matters: databases and rows first, then the parameter file (it needs the responder's
  // port), then the window and the job.
  TBenchStation() {
    RegisterTableClasses();
    FFolder = fs::path(env("KESTRUNE_FB_SCRATCH")) / ("upload_bench_" + std::to_string(getpid()));
    fs::create_directories(FFolder);
    chmod(FFolder.c_str(), 0777);
    for (const char* name : {"pw", "pr"}) {
      auto db = connection(name);
      db->CreateDatabase();
      exec(*db, scriptStatements(std::string(name) + ".sql"));
      db->Close();
    }
    auto pw = connection("pw");
    pw->Open();
    // All 21,000 seed rows go in through one prepared statement per table and one commit.
    TIBTransaction& t = CreateIBTransaction(*pw, true, false);
    t.StartTransaction();
    TIBSQL ins(*pw, &t);
    ins.SetSQL(
        "INSERT INTO PWEVENTCOLLECTOR (EVENTID, CASHID, COMMENT, EVENTCODE, EVENTTIME) "
        "VALUES (?, '0203', 'bench', 3, CURRENT_TIMESTAMP)");
    for (int i = 0; i < kEvents; ++i) {
      // 100000 + i for i below 10,000 keeps every key six digits long, E100000 to E109999; Z heads
      // likewise run Z10000 to Z10999.
      ins.Param(0) = std::string("E") + std::to_string(100000 + i);
      ins.ExecQuery();
    }
    ins.SetSQL(
        "INSERT INTO PWCASHZ (CASHZID, CASHID, RECCREATE, FLOATIN) VALUES (?, '0203', "
        "CURRENT_DATE, 100)");
    for (int z = 0; z < kCashZ; ++z) {
      ins.Param(0) = std::string("Z") + std::to_string(10000 + z);
      ins.ExecQuery();
    }
    ins.SetSQL(
        "INSERT INTO PWCASHZDETAIL (CASHZID, PAYMENTTYPEID, CURRENCYID, SYSTOTAL, "
        "MANUALTOTAL) VALUES (?, ?, 'CAD', 10, 10)");
    for (int z = 0; z < kCashZ; ++z)
      for (int d = 0; d < kDetailsPerZ; ++d) {
        ins.Param(0) = std::string("Z") + std::to_string(10000 + z);
        // Detail rows are keyed by (CASHZID, P0..P9), ten distinct pairs per head.
        ins.Param(1) = std::string("P") + std::to_string(d);
        ins.ExecQuery();
      }
    t.Commit();
    pw->Close();

    fs::create_directories(FFolder / "station");
    std::ofstream(FFolder / "station/Kestrune.ini")
        << "TEST_MODE=Y\nPOSPR_LOCAL_DB_FOLDER=" << FFolder.string()
        << "\nWS_INTERIM=" << FResponder.documentUrl() << "\nWS_HO=" << FResponder.hoApiUrl()
        << "\nPOS_TO_INTERIM_SEND_FREQUENCY=30\nCASH_ID=0203\nQFCLID=BENCH\nFB_PORT="
        << env("KESTRUNE_FB_PORT") << "\nAGENT_DB_USER=" << env("ISC_USER")
        << "\nAGENT_DB_PWD=" << env("ISC_PASSWORD") << "\n";
    FLog = std::make_unique<TDayLogFile>((FFolder / "station/logs/").string(), "Kestrune");
    FForm = std::make_unique<TfrmMainForm>(FMain, FFolder / "station/Kestrune", *FLog);
    FForm->Start();
    FForm->FileVersion = "1.0.0.0";
    FForm->setStatusWriter(&FStatus);
    ApplyHeadOfficeSettings(FForm->params());
    InstallUploadJob(*FForm->POSDataToInterimJob());
    gLastRunningLogTime = Now();
  }
  // The window and its job go first, before the databases they use are dropped; drop failures are
  // swallowed so the folder is still removed.
  ~TBenchStation() {
    FForm.reset();
    for (const char* name : {"pw", "pr"}) {
      try {
        auto db = connection(name);
        db->Open();
        db->DropDatabase();
      } catch (const std::exception&) {
      }
    }
    std::error_code ec;
    fs::remove_all(FFolder, ec);
  }

  // Returns an unopened handle named "host/port:path"; callers open it, or create the database
  // with it.
  std::unique_ptr<TIBDatabase> connection(const std::string& name) const {
    auto db = std::make_unique<TIBDatabase>();
    db->DatabaseName = env("KESTRUNE_FB_HOST") + "/" + env("KESTRUNE_FB_PORT") + ":" +
                       (FFolder / (name + ".fdb")).string();
    db->UserName = env("ISC_USER");
    db->Password = env("ISC_PASSWORD");
    return db;
  }

  /// One run of the job, to its end.
  void runJob() {
    TJob* job = FForm->POSDataToInterimJob();
    RunJobToItsEnd(*FForm, FMain, job);
    if (job->LastErrorCount > 0) throw std::runtime_error("the upload run logged errors");
  }

  /// Runs one statement on the store database in its own transaction.
  void pwExec(const std::string& text) {
    // A fresh connection per call, opened and closed with the returned handle.
    auto db = connection("pw");
    db->Open();
    exec(*db, {text});
  }

  /// The reference: the marked rows of `table` selected and cleared by key one by one.
  void plainClear(const std::string& table, const std::vector<std::string>& keys) {
    auto db = connection("pw");
    db->Open();
    TIBTransaction& t = CreateIBTransaction(*db, true, false);
    t.StartTransaction();
    // All keys are gathered and the select's statement ends with its block before any update runs.
    std::vector<std::vector<std::string>> rows;
    {
      TIBSQL sel(*db, &t);
      sel.SetSQL("SELECT " + keys[0] + (keys.size() > 1 ? ", " + keys[1] : "") + " FROM " + table +
                 " WHERE OPTYPE IS NOT NULL AND OPTYPE <> ''");
      sel.ExecQuery();
      for (; !sel.Eof(); sel.Next()) {
        std::vector<std::string> key;
        for (std::size_t i = 0; i < keys.size(); ++i)
          key.push_back(sel.Field(static_cast<int>(i)).AsString());
        rows.push_back(std::move(key));
      }
    }
    TIBSQL upd(*db, &t);
    std::string where = keys[0] + " = ?";
    if (keys.size() > 1) where += " AND " + keys[1] + " = ?";
    upd.SetSQL("UPDATE " + table + " SET OPTYPE = '' WHERE " + where);
    for (const auto& key : rows) {
      for (std::size_t i = 0; i < key.size(); ++i) upd.Param(static_cast<int>(i)) = key[i];
      upd.ExecQuery();
    }
    // One commit for every cleared row, against the job's own transactions.
    t.Commit();
  }

  TResponder& responder() { return FResponder; }

 private:
  fs::path FFolder;
  TResponder FResponder;
  THeadlessMainThread FMain;
  std::unique_ptr<TDayLogFile> FLog;
  std::unique_ptr<TfrmMainForm> FForm;
  TPwAgentStatusWriter FStatus;
};

TBenchStation& station() {
  static TBenchStation s;
  return s;
}

void BM_UploadEventCollectors(benchmark::State& state) {
  auto& s = station();
  for (auto _ : state) {
    // The marking UPDATE is not paused, so it is timed here and in the plain reference alike.
    s.pwExec("UPDATE PWEVENTCOLLECTOR SET OPTYPE = 'U'");
    s.runJob();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_UploadEventCollectors)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlainEventCollectors(benchmark::State& state) {
  auto& s = station();
  for (auto _ : state) {
    s.pwExec("UPDATE PWEVENTCOLLECTOR SET OPTYPE = 'U'");
    s.plainClear("PWEVENTCOLLECTOR", {"EVENTID"});
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_PlainEventCollectors)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UploadCashZ(benchmark::State& state) {
  auto& s = station();
  for (auto _ : state) {
    // Details are marked before their heads; both updates fall in the timed region.
    s.pwExec("UPDATE PWCASHZDETAIL SET OPTYPE = 'U'");
    s.pwExec("UPDATE PWCASHZ SET OPTYPE = 'U'");
    s.runJob();
  }
  state.SetItemsProcessed(state.iterations() * kCashZ * (kDetailsPerZ + 1));
}
BENCHMARK(BM_UploadCashZ)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlainCashZ(benchmark::State& state) {
  auto& s = station();
  for (auto _ : state) {
    s.pwExec("UPDATE PWCASHZDETAIL SET OPTYPE = 'U'");
    s.pwExec("UPDATE PWCASHZ SET OPTYPE = 'U'");
    // Details are cleared before heads, the same order as the marking.
    s.plainClear("PWCASHZDETAIL", {"CASHZID", "PAYMENTTYPEID"});
    s.plainClear("PWCASHZ", {"CASHZID"});
  }
  state.SetItemsProcessed(state.iterations() * kCashZ * (kDetailsPerZ + 1));
}
BENCHMARK(BM_PlainCashZ)->Unit(benchmark::kMillisecond)->Iterations(1);

// The calls alone: 10,000 ManageEventCollector requests on the same responder.
void BM_SoapCallsOnly(benchmark::State& state) {
  auto& s = station();
  // "BENCH" and "0203" are the same values as QFCLID and CASH_ID in the station's parameter file.
  const TInterimIdentity who{"BENCH", gHOServicePwd, "02", "0203"};
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      interim::TManageEventCollectorInput request;
      // These keys differ from the seeded rows; the responder picks its answer by operation only
      // and never reads the body.
      request.eventCollector.emplace().eventid = "E" + std::to_string(i);
      // Any result other than 201 ends the benchmark with an exception instead of counting a
      // failed call.
      if (Manage(interim::kManageEventCollector, request, who, s.responder().documentUrl(), nullptr)
              .retcode != 201)
        throw std::runtime_error("the responder did not answer 201");
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_SoapCallsOnly)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kestrune
