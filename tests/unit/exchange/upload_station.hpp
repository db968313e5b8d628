// A station for the upload job's tests: its pw.fdb and pr.fdb on the Firebird peer (made from the
// generated scripts), a head office of its own on the fake, and a main window that runs the job.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent_status.hpp"
#include "exchange/soap_client.hpp"
#include "exchange/soap_transport.hpp"
#include "exchange/upload_groups.hpp"
#include "exchange/upload_job.hpp"
#include "support/fb_test_database.hpp"
#include "support/generated_scripts.hpp"
#include "support/head_office.hpp"
#include "tables/table_decl.hpp"
#include "unit/agent/agent_station.hpp"

namespace kestrune::test {

class TUploadStation : public TAgentStation {
 protected:
  void SetUp() override {
    TAgentStation::SetUp();
    ASSERT_FALSE(Env("ISC_PASSWORD").empty()) << "start tests/peers/firebird and source its env";
    RegisterTableClasses();
    static std::atomic<int> counter{0};
    DbFolder = std::filesystem::path(Env("KESTRUNE_FB_SCRATCH")) /
               ("upload_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
    std::filesystem::create_directories(DbFolder);
    chmod(DbFolder.c_str(), 0777);
    Pw = std::make_unique<TFbTestDatabase>("pw", DbFolder.string());
    Pr = std::make_unique<TFbTestDatabase>("pr", DbFolder.string());
    Pw->Exec(ScriptStatements("pw.sql"));
    Pr->Exec(ScriptStatements("pr.sql"));
    Office = std::make_unique<THeadOffice>();
    gLastRunningLogTime = TDateTime();
  }
  void TearDown() override {
    TAgentStation::TearDown();
    Office.reset();
    Pw.reset();
    Pr.reset();
    std::error_code ec;
    std::filesystem::remove_all(DbFolder, ec);
  }

  /// The station's parameter file: `extra` lines (the first value of a name holds), the
  /// databases, the fake's interim service (with an old version segment, which the job
  /// rewrites) and API.
  std::string Params(const std::string& extra = "") const {
    return extra + "TEST_MODE=Y\nPOSPR_LOCAL_DB_FOLDER=" + DbFolder.string() +
           "\nWS_INTERIM=" + Office->interimDocumentUrl("1.42") + "\nWS_HO=" + Office->hoApiUrl() +
           "\nPOS_TO_INTERIM_SEND_FREQUENCY=30\nCASH_ID=0203\nQFCLID=CLIENT1\nFB_PORT=" +
           (OnDefaultPort ? "" : Env("KESTRUNE_FB_PORT")) + "\nAGENT_DB_USER=" + Env("ISC_USER") +
           "\nAGENT_DB_PWD=" + Env("ISC_PASSWORD") + "\n";
  }

  /// One run of the job in the window (started on the first run).
  void Run(const std::string& extraParams = "",
           const std::function<std::shared_ptr<TJobThread>()>& makeThread = {}) {
    if (!Form) {
      WriteFile(Ini(), Params(extraParams));
      StartForm();
      Form->FileVersion = "1.2.3.4";
      Form->setStatusWriter(&Status);
      ApplyHeadOfficeSettings(Form->params());
    }
    Form->POSDataToInterimJob()->setThreadFactory(makeThread ? makeThread : [m = Memory] {
      return std::make_shared<TPosDataToInterimJobThread>(m);
    });
    Form->centralPWPath = CentralPWPath;
    RunJob(Job());
  }
  TJob* Job() const { return Form->POSDataToInterimJob(); }

  /// Rows of a query on the store database, first column, "<null>" for null.
  std::vector<std::string> PwRows(const std::string& query) const { return Pw->Rows(query); }
  std::string PwValue(const std::string& query) const {
    auto rows = Pw->Rows(query);
    return rows.empty() ? "<none>" : rows.front();
  }
  /// Seconds of the job's next run from now, rounded.
  long NextRunInSec() const { return std::lround((Job()->NextRunDateTime - Now()) * 86400.0); }
  /// The requests of an operation that the fake received, as it read them.
  std::vector<nlohmann::json> Requests(const std::string& operation) const {
    std::vector<nlohmann::json> out;
    for (const auto& c : Office->callsOf(operation)) out.push_back(c.at("request"));
    return out;
  }

  /// Runs `run` while the head office holds the answer of `operation`: `change` runs once the
  /// call has arrived (the POS changing the store database meanwhile), then the answer goes.
  void WhileHeld(const std::string& operation, const std::function<void()>& change,
                 const std::function<void()>& run) {
    Office->script(operation, nlohmann::json::array({nlohmann::json{{"hold", "pos"}}}));
    std::jthread pos([&](std::stop_token stop) {
      while (!stop.stop_requested() && Office->callsOf(operation).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      change();
      Office->release("pos");
    });
    run();
  }

  /// Runs `run` while the head office holds the answers scripted with a "hold" of each name of
  /// `late`, of any operation: each goes, in that order, once its call has arrived and the
  /// program's clock has moved by its time, as if the call had taken that long.
  void WhileLate(const std::vector<std::pair<std::string, std::chrono::milliseconds>>& late,
                 const std::function<void()>& run) {
    std::jthread office([&](std::stop_token stop) {
      for (const auto& [name, took] : late) {
        const auto arrived = [&, &name = name] {
          for (const auto& c : Office->calls())
            if (c.contains("script") && c["script"].value("hold", "") == name) return true;
          return false;
        };
        while (!arrived()) {
          if (stop.stop_requested()) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Clock.advance(took);
        Office->release(name);
      }
    });
    run();
  }

  /// The calls' deadlines while a test keeps an answer past them: several seconds, so that every
  /// other exchange of the run ends well within them on a loaded machine too.
  static constexpr std::chrono::seconds kShortDeadline{5};
  /// One run in which the calls scripted with a "hold" of `name` get no answer before their
  /// deadline (kShortDeadline); the office lets them go once the run has ended.
  void RunPastDeadline(const std::string& name, const std::string& extraParams = "") {
    struct TLimits {
      soap::THttpLimits saved = soap::gHttpLimits;
      ~TLimits() { soap::gHttpLimits = saved; }
    } limits;
    soap::gHttpLimits.manageDeadline = kShortDeadline;
    soap::gHttpLimits.standardDeadline = kShortDeadline;
    Run(extraParams);
    Office->release(name);
  }

  /// What the job remembers across its runs, as the agent's one job does.
  std::shared_ptr<TUploadMemory> Memory = std::make_shared<TUploadMemory>();
  /// What the window knows of the central store database's path at each run.
  std::string CentralPWPath;
  /// Without FB_PORT the station's server is on the client's default port, as a store's is (the
  /// test server's, by the env's FIREBIRD root): a central path without a port names it.
  bool OnDefaultPort = false;
  std::filesystem::path DbFolder;
  std::unique_ptr<TFbTestDatabase> Pw, Pr;
  std::unique_ptr<THeadOffice> Office;
  TPwAgentStatusWriter Status;
  /// The program's time stands still unless a test moves it: the next-run delays read exactly.
  FakeClock Clock{TodayAt(10)};
};

}  // namespace kestrune::test
