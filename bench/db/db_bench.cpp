// Reference: BM_Direct for BM_Layer
// 100,000 rows inserted and read back through the db layer and through the Firebird client
// interface directly, on the server of KESTRUNE_FB_* / ISC_USER / ISC_PASSWORD, one run each.
#include <benchmark/benchmark.h>
#include <firebird/Interface.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "db/ibx_utils.hpp"

namespace kestrune {
namespace {

using namespace Firebird;

// Each iteration inserts this many rows and then reads them all back, inside one transaction that
// it commits at the end.
constexpr int kRows = 100000;

// An unset variable throws runtime_error. A variable that is set but empty is returned as it is.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

// A fresh database for each benchmark, so neither pays for the other's file growth.
class TBenchDatabase {
 public:
  // Each database file is named host/port:scratch/bench_<name>_<pid>.fdb, so each benchmark and
  // each process gets its own file. Both tables are created with the same transaction object,
  // which is started and committed once per table.
  explicit TBenchDatabase(const std::string& name) {
    Db.DatabaseName = env("KESTRUNE_FB_HOST") + "/" + env("KESTRUNE_FB_PORT") + ":" +
                      env("KESTRUNE_FB_SCRATCH") + "/bench_" + name + "_" +
                      std::to_string(getpid()) + ".fdb";
    Db.UserName = env("ISC_USER");
    Db.Password = env("ISC_PASSWORD");
    Db.CreateDatabase();
    TIBTransaction& t = CreateIBTransaction(Db, true, false);
    for (const char* table : {"LAYER_T", "DIRECT_T"}) {
      t.StartTransaction();
      TIBSQL sql(Db, &t);
      sql.SetSQL(std::string("create table ") + table +
                 " (ID integer, NAME varchar(30), AMOUNT numeric(15,2), TS timestamp)");
      sql.ExecQuery();
      t.Commit();
    }
    Db.FreeTransaction(t);
  }
  // Dropping the database when the benchmark function returns removes the scratch file along with
  // its 100,000 rows.
  ~TBenchDatabase() { Db.DropDatabase(); }
  TIBDatabase Db;
};

const TDateTime kStart = EncodeDateTime(2024, 1, 1, 0, 0, 0, 0);

void BM_Layer(benchmark::State& state) {
  TBenchDatabase bench("layer");
  TIBDatabase& db = bench.Db;
  for (auto _ : state) {
    TIBTransaction& t = CreateIBTransaction(db, true, false);
    t.StartTransaction();
    TIBSQL ins(db, &t);
    ins.SetSQL("insert into LAYER_T values (?, ?, ?, ?)");
    for (int i = 0; i < kRows; ++i) {
      ins.Param(0) = i;
      ins.Param(1) = "name " + std::to_string(i);
      ins.Param(2) = i / 100.0;
      // Each row's timestamp is kStart plus i/86,400,000 of the value's unit.
      ins.Param(3) = kStart + i / 86400000.0;
      ins.ExecQuery();
    }
    TIBSQL sel(db, &t);
    sel.SetSQL("select ID, NAME, AMOUNT, TS from LAYER_T");
    double sum = 0;
    std::size_t chars = 0;
    for (sel.ExecQuery(); !sel.Eof(); sel.Next()) {
      // The columns are folded into sum and chars, and both are passed to DoNotOptimize, so the
      // reads stay in the timed work.
      sum += sel.Field(0).AsInteger() + sel.Field(2).AsDouble() + sel.Field(3).AsDateTime().Value;
      chars += sel.Field(1).AsString().size();
    }
    sel.Close();
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(chars);
    t.Commit();
    db.FreeTransaction(t);
  }
}

void BM_Direct(benchmark::State& state) {
  TBenchDatabase bench("direct");
  IAttachment* att = bench.Db.Handle();
  IMaster* master = fb_get_master_interface();
  IUtil* util = master->getUtilInterface();
  ThrowStatusWrapper st(master->getStatus());
  for (auto _ : state) {
    // These are the same write, read_committed, rec_version and nowait options the layer's
    // transactions use elsewhere, here encoded as a raw transaction parameter block.
    const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                 isc_tpb_rec_version, isc_tpb_nowait};
    ITransaction* tra = att->startTransaction(&st, sizeof tpb, tpb);
    IStatement* ins = att->prepare(&st, tra, 0, "insert into DIRECT_T values (?, ?, ?, ?)", 3, 0);
    IMessageMetadata* in = ins->getInputMetadata(&st);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[in->getMessageLength(&st)]());
    const unsigned off[] = {in->getOffset(&st, 0), in->getOffset(&st, 1), in->getOffset(&st, 2),
                            in->getOffset(&st, 3)};
    // The null indicators are cleared once, marking all four parameters not null. The same buffer
    // is then reused for every row.
    for (unsigned i = 0; i < 4; ++i)
      *reinterpret_cast<short*>(buf.get() + in->getNullOffset(&st, i)) = 0;
    const ISC_DATE day = util->encodeDate(2024, 1, 1);
    for (int i = 0; i < kRows; ++i) {
      *reinterpret_cast<ISC_LONG*>(buf.get() + off[0]) = i;
      const std::string name = "name " + std::to_string(i);
      *reinterpret_cast<unsigned short*>(buf.get() + off[1]) =
          static_cast<unsigned short>(name.size());
      std::memcpy(buf.get() + off[1] + 2, name.data(), name.size());
      *reinterpret_cast<ISC_INT64*>(buf.get() + off[2]) = i;
      // ISC_TIME counts tenths of a millisecond, so i*10 puts row i at i milliseconds after
      // midnight.
      ISC_TIMESTAMP ts{day, static_cast<ISC_TIME>(i) * 10};
      std::memcpy(buf.get() + off[3], &ts, sizeof ts);
      ins->execute(&st, tra, in, buf.get(), nullptr, nullptr);
    }
    in->release();
    ins->free(&st);

    IStatement* sel = att->prepare(&st, tra, 0, "select ID, NAME, AMOUNT, TS from DIRECT_T", 3,
                                   IStatement::PREPARE_PREFETCH_METADATA);
    IMessageMetadata* out = sel->getOutputMetadata(&st);
    std::unique_ptr<unsigned char[]> row(new unsigned char[out->getMessageLength(&st)]());
    const unsigned o[] = {out->getOffset(&st, 0), out->getOffset(&st, 1), out->getOffset(&st, 2),
                          out->getOffset(&st, 3)};
    IResultSet* rs = sel->openCursor(&st, tra, nullptr, nullptr, out, 0);
    double sum = 0;
    std::size_t chars = 0;
    // The loop stops as soon as fetchNext returns anything other than RESULT_OK, which includes
    // the end of the cursor.
    while (rs->fetchNext(&st, row.get()) == IStatus::RESULT_OK) {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, row.get() + o[3], sizeof ts);
      sum += *reinterpret_cast<ISC_LONG*>(row.get() + o[0]) +
             static_cast<double>(*reinterpret_cast<ISC_INT64*>(row.get() + o[2])) / 100.0 +
             (ts.timestamp_date - 15018) + ts.timestamp_time / 864000000.0;
      // The string is rebuilt from its 2-byte length prefix, which mirrors the cost of the layer's
      // AsString.
      chars += std::string(reinterpret_cast<char*>(row.get() + o[1]) + 2,
                           *reinterpret_cast<unsigned short*>(row.get() + o[1]))
                   .size();
    }
    // The cursor, the metadata and the statement are all released before the commit, because they
    // belong to this transaction.
    rs->close(&st);
    out->release();
    sel->free(&st);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(chars);
    tra->commit(&st);
  }
  // The status object is shared by every call in every iteration and is disposed of only once,
  // after the loop.
  st.dispose();
}

// Each benchmark runs once on its own fresh database.
BENCHMARK(BM_Direct)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune
