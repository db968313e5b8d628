// Reference: BM_Join for BM_SkuTextsCold
// Reference: BM_Join for BM_SkuTextsWarm
// The texts an order-line list shows for 10,000 SKUs (productAndSkuDesc and dim1..dim3): read
// cold through the rules classes (objects and caches empty), warm (every value cached, the
// connection withdrawn so that any query would fail), and by one join reading the same captions.
// Needs the Firebird server of the test environment (KESTRUNE_FB_HOST, KESTRUNE_FB_PORT,
// KESTRUNE_FB_SCRATCH, ISC_USER, ISC_PASSWORD).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "common/utils.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "scratch_pr_database.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

constexpr int kSkus = 10000;
constexpr int kSkusPerProduct = 100;
constexpr int kElementsPerAxis = 10;

std::string Id(const char* prefix, int n) { return prefix + std::to_string(n); }

/// The grid tables of the generated script: 100 products of 100 SKUs each, every SKU one of 10
/// colours and one of 10 sizes.
class TBenchDatabase : public TScratchPrDatabase {
 public:
  TBenchDatabase()
      : TScratchPrDatabase("catalogue_bench", {"PRPRODUCT", "PRSKU", "PRSCARACTVALUE",
                                               "PRSCARACTELEMENTS", "PRPRODUCTADMISSIBLESCARACT"}) {
    std::vector<std::vector<TDbValue>> rows;
    for (int p = 0; p < kSkus / kSkusPerProduct; ++p) {
      rows.push_back({Id("P", p), Id("CODE", p), "PRODUCT NUMBER " + std::to_string(p)});
    }
    Run("insert into PRPRODUCT (PRODUCTID, PRODUCTCODE, CAPTION_1, PCLASSID, PSUBCLASSID, DEPT) "
        "values (?, ?, ?, 'C', 'S', 'D')",
        rows);
    rows.clear();
    for (int e = 0; e < kElementsPerAxis; ++e) {
      rows.push_back({Id("C", e), "COL", "COLOUR " + std::to_string(e)});
      rows.push_back({Id("Z", e), "SIZ", "SIZE " + std::to_string(e)});
    }
    Run("insert into PRSCARACTELEMENTS (SELEMID, SCARACTID, CAPTION_1) values (?, ?, ?)", rows);
    rows.clear();
    for (int s = 0; s < kSkus; ++s) rows.push_back({Id("S", s), Id("P", s / kSkusPerProduct)});
    Run("insert into PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
        "SALESBOCORP) values (?, ?, 0, 0, 0, 0)",
        rows);
    rows.clear();
    for (int s = 0; s < kSkus; ++s) {
      const std::string product = Id("P", s / kSkusPerProduct);
      rows.push_back({Id("S", s), Id("C", s % kElementsPerAxis), product, "COL", 1});
      rows.push_back(
          {Id("S", s), Id("Z", (s / kElementsPerAxis) % kElementsPerAxis), product, "SIZ", 2});
    }
    Run("insert into PRSCARACTVALUE (SKUID, SELEMID, PRODUCTID, SCARACTID, ORDERINDEX) "
        "values (?, ?, ?, ?, ?)",
        rows);
    Register();
  }
};

TBenchDatabase& Database() {
  static TBenchDatabase database;
  return database;
}

/// Every SKU's texts through the rules classes; answers the characters read.
std::size_t ReadSkuTexts() {
  TBOMap& skus = gBORepository.MakeSureAllBoAreLoadedForTable("BO_PR", "PRSKU", false, "*");
  std::size_t chars = 0;
  for (std::size_t i = 0; i < skus.count(); ++i) {
    auto* sku = static_cast<TBoPRSKU*>(skus.getItem(i));
    chars += sku->productAndSkuDesc().size() + sku->dim1().size() + sku->dim2().size() +
             sku->dim3().size();
  }
  if (skus.count() != kSkus) throw std::runtime_error("SKUs missing");
  return chars;
}

// Objects and caches empty: every SKU, product, grid row and element read from the server.
void BM_SkuTextsCold(benchmark::State& state) {
  Database();
  for (auto _ : state) {
    state.PauseTiming();
    gBORepository.RemoveAllBOFromMemory();
    state.ResumeTiming();
    benchmark::DoNotOptimize(ReadSkuTexts());
  }
  state.SetItemsProcessed(state.iterations() * kSkus);
}
BENCHMARK(BM_SkuTextsCold)->Unit(benchmark::kMillisecond)->Iterations(2);

// Every value cached: the connection is withdrawn, so a query would raise.
void BM_SkuTextsWarm(benchmark::State& state) {
  TBenchDatabase& database = Database();
  ReadSkuTexts();
  UnregisterBOConnection("BO_PR", database.Db());
  for (auto _ : state) benchmark::DoNotOptimize(ReadSkuTexts());
  RegisterBOConnection("BO_PR", database.Db());
  state.SetItemsProcessed(state.iterations() * kSkus);
}
BENCHMARK(BM_SkuTextsWarm)->Unit(benchmark::kMillisecond);

// The same texts from one join over the same rows.
void BM_Join(benchmark::State& state) {
  TIBDatabase& db = Database().Db();
  for (auto _ : state) {
    TIBTransaction& trx = db.AddTransaction();
    trx.Params = {"read", "read_committed", "rec_version", "nowait"};
    trx.StartTransaction();
    std::size_t chars = 0;
    {
      TIBSQL sql(db, &trx);
      sql.SetSQL(
          "select s.SKUID, p.CAPTION_1, v1.SELEMID, e1.CAPTION_1, v2.SELEMID, e2.CAPTION_1, "
          "v3.SELEMID, e3.CAPTION_1 from PRSKU s join PRPRODUCT p on p.PRODUCTID = s.PRODUCTID "
          "left join PRSCARACTVALUE v1 on v1.SKUID = s.SKUID and v1.ORDERINDEX = 1 "
          "left join PRSCARACTELEMENTS e1 on e1.SELEMID = v1.SELEMID "
          "left join PRSCARACTVALUE v2 on v2.SKUID = s.SKUID and v2.ORDERINDEX = 2 "
          "left join PRSCARACTELEMENTS e2 on e2.SELEMID = v2.SELEMID "
          "left join PRSCARACTVALUE v3 on v3.SKUID = s.SKUID and v3.ORDERINDEX = 3 "
          "left join PRSCARACTELEMENTS e3 on e3.SELEMID = v3.SELEMID");
      for (sql.ExecQuery(); !sql.Eof(); sql.Next()) {
        std::string text = ProperCase(sql.Field(1).AsString(), true);
        AppendWithSeparator(text, sql.Field(0).AsString(), " - ");
        std::string skuText;
        for (int axis = 0; axis < 3; ++axis) {
          AppendWithSeparator(skuText, ProperCase(sql.Field(3 + 2 * axis).AsString(), true), ", ");
          chars += sql.Field(2 + 2 * axis).AsString().size();
        }
        AppendWithSeparator(text, skuText, " - ");
        chars += text.size();
      }
    }
    trx.Commit();
    db.FreeTransaction(trx);
    benchmark::DoNotOptimize(chars);
  }
  state.SetItemsProcessed(state.iterations() * kSkus);
}
BENCHMARK(BM_Join)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune
