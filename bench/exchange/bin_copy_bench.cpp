// Reference: BM_PlainBinCopy/* for BM_HoToPrBinCopy/*
// The bin assignments of a go-live copied into PRPRODBYBRANCH: the "HO to PR" job's run on a
// branch that uses them (BININFO "J2"), with 2,000 and 8,000 products of one new assignment each
// and a head office that answers every line without rows; the reference is the plain database
// work on the same server (the assignments read in order, one UPDATE OR INSERT a product, one
// transaction). The ratio stays the same at both sizes while the job's cost per product does not
// grow with the products. The head office is a responder in this program. Needs the Firebird
// server of the test environment (KESTRUNE_FB_HOST, KESTRUNE_FB_PORT, KESTRUNE_FB_SCRATCH,
// ISC_USER, ISC_PASSWORD).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/main_form.hpp"
#include "agent/main_thread.hpp"
#include "bo/bo_repository.hpp"
#include "common/log_file.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"
#include "exchange/contract/hoapi_contract.hpp"
#include "exchange/ho_to_pr_job.hpp"
#include "exchange/soap_client.hpp"
#include "job_run.hpp"
#include "support/generated_scripts.hpp"
#include "tables/table_decl.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

/// The head-office API: every PRTablesUpdate answered 201 without rows or batch number.
class THeadOffice {
 public:
  THeadOffice() {
    hoapi::TPRTablesUpdateOutput out;
    out.RequestResult = hoapi::TRequestResult{201, ""};
    const std::string answer =
        soap::WriteRequest({hoapi::kInterfaceNs, hoapi::kInterfaceNs}, "PRTablesUpdateResponse",
                           "return", soap::TypeOf<hoapi::TPRTablesUpdateOutput>(), &out)
            .xml;
    FServer.Post(".*", [answer](const httplib::Request&, httplib::Response& res) {
      res.set_content(answer, "text/xml; charset=utf-8");
    });
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::jthread([this] { FServer.listen_after_bind(); });
  }
  ~THeadOffice() { FServer.stop(); }
  std::string hoApiUrl() const {
    return "http://127.0.0.1:" + std::to_string(FPort) + "/soap/IPOSApi";
  }

 private:
  httplib::Server FServer;
  int FPort = 0;
  std::jthread FThread;
};

/// The station: its reference database, its parameter file, a window running the job.
class TBenchStation {
 public:
  TBenchStation() {
    RegisterTableClasses();
    FFolder = fs::path(env("KESTRUNE_FB_SCRATCH")) / ("bin_copy_bench_" + std::to_string(getpid()));
    fs::create_directories(FFolder);
    chmod(FFolder.c_str(), 0777);
    auto db = connection();
    db->CreateDatabase();
    std::vector<std::string> statements = test::ReferenceDatabaseStatements(5);
    statements.push_back("INSERT INTO PRPARAM (PARAMID, VALUETYPE) VALUES ('BININFO', 'S')");
    statements.push_back(
        "INSERT INTO PRPARAMVALUEBYLEVEL (PARAMID, LEVELCODE, LEVELID, VALUESTR) VALUES "
        "('BININFO', 'GLO', 'GLO', 'J2')");
    exec(statements);

    fs::create_directories(FFolder / "station");
    std::ofstream(FFolder / "station/Kestrune.ini")
        << "TEST_MODE=Y\nPOSPR_LOCAL_DB_FOLDER=" << FFolder.string()
        << "\nWS_HO=" << FOffice.hoApiUrl()
        << "\nCASH_ID=0203\nQFCLID=BENCH\nFB_PORT=" << env("KESTRUNE_FB_PORT")
        << "\nAGENT_DB_USER=" << env("ISC_USER") << "\nAGENT_DB_PWD=" << env("ISC_PASSWORD")
        << "\n";
    FLog = std::make_unique<TDayLogFile>((FFolder / "station/logs/").string(), "Kestrune");
    FForm = std::make_unique<TfrmMainForm>(FMain, FFolder / "station/Kestrune", *FLog);
    FForm->Start();
    ApplyHeadOfficeSettings(FForm->params());
    InstallHoToPrJob(*FForm->HoToPrJob());
  }
  ~TBenchStation() {
    FForm.reset();
    gBORepository.RemoveAllBOFromMemory();
    try {
      auto db = connection();
      db->Open();
      db->DropDatabase();
    } catch (const std::exception&) {
    }
    std::error_code ec;
    fs::remove_all(FFolder, ec);
  }

  /// No assignment and no product row, then one new assignment for each of `products`.
  void assign(int products) {
    gBORepository.RemoveAllBOFromMemory();
    exec({"DELETE FROM PRUPD_INVBOBRSUMM_LOG", "DELETE FROM PRPRODBYBRANCH",
          "UPDATE PRDATABASEINFO SET LASTPBATCH = 5",
          "EXECUTE BLOCK AS DECLARE i INT = 0; BEGIN WHILE (i < " + std::to_string(products) +
              ") DO BEGIN INSERT INTO PRUPD_INVBOBRSUMM_LOG (PRODUCTID, BRANCHID, BIN, CDS_, "
              "PBATCH_) VALUES ('P' || :i, '02', 'B1', CURRENT_TIMESTAMP, 6); i = i + 1; END "
              "END"});
  }

  /// One run of the job, to its end.
  void runJob() {
    TJob* job = FForm->HoToPrJob();
    RunJobToItsEnd(*FForm, FMain, job);
    if (job->LastErrorCount > 0) throw std::runtime_error("the HO to PR run logged errors");
  }

  /// The reference: the assignments read in order and each product's latest written.
  void plainCopy() {
    auto db = connection();
    db->Open();
    TIBTransaction& t = CreateIBTransaction(*db, true, false);
    t.StartTransaction();
    TIBSQL read(*db, &t), write(*db, &t);
    read.SetSQL(
        "SELECT PRODUCTID, BRANCHID, BIN FROM PRUPD_INVBOBRSUMM_LOG WHERE PBATCH_ > 5 ORDER BY "
        "PRODUCTID, BRANCHID, CDS_, PBATCH_");
    write.SetSQL(
        "UPDATE OR INSERT INTO PRPRODBYBRANCH (PRODUCTID, BRANCHID, BINMAJ, ONHAND) VALUES (?, ?, "
        "?, 0) MATCHING (PRODUCTID, BRANCHID)");
    for (read.ExecQuery(); !read.Eof(); read.Next()) {
      for (int i = 0; i < 3; ++i) write.Param(i) = read.Field(i).AsValue();
      write.ExecQuery();
    }
    t.Commit();
  }

 private:
  std::unique_ptr<TIBDatabase> connection() const {
    auto db = std::make_unique<TIBDatabase>();
    db->DatabaseName = env("KESTRUNE_FB_HOST") + "/" + env("KESTRUNE_FB_PORT") + ":" +
                       (FFolder / "pr.fdb").string();
    db->UserName = env("ISC_USER");
    db->Password = env("ISC_PASSWORD");
    return db;
  }
  void exec(const std::vector<std::string>& statements) {
    auto db = connection();
    db->Open();
    TIBTransaction& t = CreateIBTransaction(*db, true, false);
    for (const std::string& text : statements) {
      t.StartTransaction();
      TIBSQL sql(*db, &t);
      sql.SetSQL(text);
      sql.ExecQuery();
      t.Commit();
    }
  }

  fs::path FFolder;
  THeadOffice FOffice;
  THeadlessMainThread FMain;
  std::unique_ptr<TDayLogFile> FLog;
  std::unique_ptr<TfrmMainForm> FForm;
};

TBenchStation& station() {
  static TBenchStation s;
  return s;
}

void BM_HoToPrBinCopy(benchmark::State& state) {
  auto& s = station();
  for (auto _ : state) {
    state.PauseTiming();
    s.assign(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    s.runJob();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HoToPrBinCopy)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlainBinCopy(benchmark::State& state) {
  auto& s = station();
  for (auto _ : state) {
    state.PauseTiming();
    s.assign(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    s.plainCopy();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainBinCopy)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kestrune
