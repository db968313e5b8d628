// Reference: BM_DirectSQL for BM_BusinessObjects
// Reference: BM_BusinessObjects for BM_ObjectsInMemory
// Reference: BM_BusinessObjects for BM_ObjectConstruction
// Loading, changing and writing back 10,000 rows as business objects, against the same
// statements run directly through the database layer, and the framework's in-memory part alone.
// Needs the Firebird server of the test environment (KESTRUNE_FB_HOST, KESTRUNE_FB_PORT,
// KESTRUNE_FB_SCRATCH, ISC_USER, ISC_PASSWORD).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "bo/bo_sql.hpp"
#include "bo/business_object.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"

namespace kestrune {
namespace {

constexpr int kRows = 10000;
constexpr const char* kAlias = "BO_BENCH";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

const TBOClassInfo& BenchClass() {
  static const auto cls = [] {
    auto c = std::make_unique<TBOClassInfo>("TBOBOBENCH", "BOBENCH", kAlias);
    const struct {
      const char* name;
      TBOFieldType kind;
      const char* type;
      int size;
    } columns[] = {
        {"ID", bftInteger, "INTEGER NOT NULL", 0}, {"CODE", bftString, "VARCHAR(10)", 10},
        {"NAME", bftString, "VARCHAR(30)", 30},    {"AMOUNT", bftFloat, "DOUBLE PRECISION", 0},
        {"STAMP", bftDateTime, "TIMESTAMP", 0},    {"OPTYPE", bftString, "CHAR(1)", 1}};
    int index = 0;
    for (const auto& col : columns) {
      AddFieldInfo(&c->FieldsInfos, kAlias, "BOBENCH", col.name, col.kind, col.type, col.size,
                   index == 0, "", index);
      ++index;
    }
    c->FieldsInfos.Sort();
    c->PKStructure = {{""}, {"ID"}, {bftInteger}};
    return c;
  }();
  return *cls;
}

class TBoBench : public TBusinessObject {
 public:
  explicit TBoBench(int id)
      : TBusinessObject(BenchClass(), initPkValues(BenchClass().PKStructure, {TPKValue(id)}),
                        kAlias) {}
  TBOStringField& NAME_Field() { return static_cast<TBOStringField&>(Field(2)); }
};

/// The scratch database with kRows rows, registered for the benchmark thread; dropped at exit.
class TBenchDatabase {
 public:
  TBenchDatabase() {
    FOwner.DatabaseName = Env("KESTRUNE_FB_HOST") + "/" + Env("KESTRUNE_FB_PORT") + ":" +
                          Env("KESTRUNE_FB_SCRATCH") + "/bo_bench_" + std::to_string(getpid()) +
                          ".fdb";
    FOwner.UserName = Env("ISC_USER");
    FOwner.Password = Env("ISC_PASSWORD");
    FOwner.CreateDatabase();
    Run("CREATE TABLE BOBENCH (ID INTEGER NOT NULL, CODE VARCHAR(10), NAME VARCHAR(30), "
        "AMOUNT DOUBLE PRECISION, STAMP TIMESTAMP, OPTYPE CHAR(1), "
        "CONSTRAINT PKBOBENCH PRIMARY KEY (ID))",
        0);
    Run("insert into BOBENCH (ID, CODE, NAME, AMOUNT, STAMP, OPTYPE) "
        "values (?, 'C', 'name', 12.5, current_timestamp, 'U')",
        kRows);
    RegisterBOConnection(kAlias, FOwner);
  }
  ~TBenchDatabase() {
    UnregisterBOConnection(kAlias, FOwner);
    FOwner.DropDatabase();
  }

 private:
  /// Runs the text once, or once per id from 1 to count binding the id, in one transaction.
  void Run(const std::string& text, int count) {
    TIBTransaction& trx = FOwner.AddTransaction();
    trx.Params = {"write", "read_committed", "rec_version", "nowait"};
    trx.StartTransaction();
    {
      TIBSQL sql(FOwner, &trx);
      sql.SetSQL(text);
      for (int id = 1; id <= std::max(count, 1); ++id) {
        if (count > 0) sql.Param(0) = TDbValue(id);
        sql.ExecQuery();
      }
    }
    trx.Commit();
    FOwner.FreeTransaction(trx);
  }

  TIBDatabase FOwner;
};

void EnsureDatabase() {
  // As the agent runs: its main window turns the milliseconds stripping off.
  gStripMSecondsInWhere = false;
  static TBenchDatabase database;
}

/// Both of the thread's transactions held open around one pass, as a job's hot transaction.
class THotPass {
 public:
  THotPass() {
    StartHotTransaction(kAlias, false);
    StartHotTransaction(kAlias, true);
  }
  ~THotPass() {
    CommitHotTransaction(kAlias, true);
    CommitHotTransaction(kAlias, false);
  }
};

// Read by key, change one column, write back with the optimistic check and the reload.
void BM_BusinessObjects(benchmark::State& state) {
  EnsureDatabase();
  int pass = 0;
  for (auto _ : state) {
    THotPass hot;
    const std::string name = "n" + std::to_string(++pass);
    for (int id = 1; id <= kRows; ++id) {
      TBoBench bo(id);
      bo.ReadFromDB(true, false, false, true);
      bo.NAME_Field().SetAsString(name);
      bo.WriteToDB();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BusinessObjects)->Unit(benchmark::kMillisecond)->Iterations(3);

// The statements the objects run (select, update with the same condition, reload select),
// written by hand over the database layer.
void BM_DirectSQL(benchmark::State& state) {
  EnsureDatabase();
  TIBDatabase& db = *GetBOConnection(kAlias, true);
  int pass = 0;
  const std::string select = "SELECT * FROM BOBENCH WHERE ID = ?";
  for (auto _ : state) {
    THotPass hot;
    const std::string name = "d" + std::to_string(++pass);
    TIBTransaction& read = GetBOTransaction(kAlias, false);
    TIBTransaction& write = GetBOTransaction(kAlias, true);
    for (int id = 1; id <= kRows; ++id) {
      TIBSQL query(db, &read);
      query.SetSQL(select);
      query.Param(0) = TDbValue(id);
      query.ExecQuery();
      const TDbValue code = query.FieldByName("CODE").AsValue();
      const TDbValue oldName = query.FieldByName("NAME").AsValue();
      const double amount = query.FieldByName("AMOUNT").AsDouble();
      const TDbValue stamp = query.FieldByName("STAMP").AsValue();
      query.Close();
      const TParams params = {{"NAME", name},
                              {"ID_OLD", id},
                              {"CODE_OLD", code},
                              {"NAME_OLD", oldName},
                              {"STAMP_OLD", stamp}};
      const std::string update =
          "update BOBENCH set NAME = ? where ID = ? and CODE = ? and NAME = ? and " +
          FloatWhereTerm("AMOUNT", amount) +
          " and STAMP = ? and (((opType is null) or (opType <> 'D' and opType <> 'I')))";
      if (BoExecSQL(kAlias, update, true, &params, true) != 1) state.SkipWithError("no row");
      TIBSQL reload(db, &write);
      reload.SetSQL(select);
      reload.Param(0) = TDbValue(id);
      reload.ExecQuery();
      benchmark::DoNotOptimize(reload.FieldByName("NAME").AsString());
      reload.Close();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DirectSQL)->Unit(benchmark::kMillisecond)->Iterations(3);

// The framework's own share: objects built, values set as a read sets them, the update text and
// parameters generated; no database round trip.
void BM_ObjectsInMemory(benchmark::State& state) {
  EnsureDatabase();
  for (auto _ : state) {
    for (int id = 1; id <= kRows; ++id) {
      TBoBench bo(id);
      for (std::size_t i = 1; i < bo.Fields().size(); ++i) {
        TBOField& field = bo.Field(i);
        field.SetAsVariant(field.DataType() == bftDateTime ? TDbValue(TDateTime(45000.5))
                           : field.DataType() == bftString ? TDbValue("U")
                                                           : TDbValue(1.5));
      }
      bo.SyncOldToNew();
      bo.SetDBStatus(dsExists);
      bo.NAME_Field().SetAsString("changed");
      TParams params;
      benchmark::DoNotOptimize(bo.GenerateUpdateSQL(params, true));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ObjectsInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// Construction alone: six field objects and the key assigned to its read-only field.
void BM_ObjectConstruction(benchmark::State& state) {
  EnsureDatabase();
  for (auto _ : state) {
    for (int id = 1; id <= kRows; ++id) {
      TBoBench bo(id);
      benchmark::DoNotOptimize(&bo);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ObjectConstruction)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestrune
