// Reference: BM_AvailablePlainSql for BM_AvailableCold
// Reference: BM_AvailablePlainSql for BM_AvailableWarm
// Reference: BM_PricingPlainSql for BM_PricingFirst
// Reference: BM_PricingPlainSql for BM_PricingCached
// Availability to sell over the 10,000 stock rows of one branch (a tenth of them kits of two
// components) and the pricing row of a day for 10,000 products: through the rules classes cold
// (objects and caches empty) and warm or cached, against plain queries reading the same rows.
// Needs the Firebird server of the test environment (KESTRUNE_FB_HOST, KESTRUNE_FB_PORT,
// KESTRUNE_FB_SCRATCH, ISC_USER, ISC_PASSWORD).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "common/date_time.hpp"
#include "db/bo_connections.hpp"
#include "db/ib_database.hpp"
#include "db/ib_sql.hpp"
#include "db/ib_transaction.hpp"
#include "scratch_pr_database.hpp"
#include "tables/catalogue/pricing.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/stock.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

constexpr int kRows = 10000;

std::string Id(const char* prefix, int n) { return prefix + std::to_string(n); }

/// A scratch reference database: branch 01 in price zone 05; products P<n> with one SKU S<n>
/// each, stocked at branch 01; every tenth product a kit of the next two SKUs (quantities 1
/// and 2); per product one price in zone 05 and one in zone 07.
class TStockDatabase : public TScratchPrDatabase {
 public:
  TStockDatabase()
      : TScratchPrDatabase("stock_bench", {"PRSALESBRANCH", "PRPRODUCT", "PRSKU", "PRSKUBYBRANCH",
                                           "PRKIT", "PRPRICING", "PRSCARACTVALUE"}) {
    Run("insert into PRSALESBRANCH (BRANCHID, PRICEZONEID, CURRENCYID) values ('01', '05', 'C')",
        {});
    std::vector<std::vector<TDbValue>> products, skus, stock, kits, prices;
    for (int n = 0; n < kRows; ++n) {
      const bool kit = n % 10 == 0;
      products.push_back({Id("P", n), kit ? "Y" : "N"});
      skus.push_back({Id("S", n), Id("P", n)});
      stock.push_back({Id("S", n), 20 + n % 7});
      if (kit) {
        kits.push_back({Id("P", n), Id("S", n + 1), 1});
        kits.push_back({Id("P", n), Id("S", n + 2), 2});
      }
      prices.push_back({Id("B", n), Id("P", n), "05", 10.0 + n % 3});
      prices.push_back({Id("C", n), Id("P", n), "07", 11.0});
    }
    Run("insert into PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, "
        "EXPLODEKITATSALE) values (?, 'CODE', 'C', 'S', 'D', ?)",
        products);
    Run("insert into PRSKU (SKUID, PRODUCTID, ONHANDCORP, ONORDERCORP, RESERVEDCORP, "
        "SALESBOCORP) values (?, ?, 0, 0, 0, 0)",
        skus);
    Run("insert into PRSKUBYBRANCH (SKUID, BRANCHID, ONHAND, RESERVED, SALESBO, ONORDER) "
        "values (?, '01', ?, 1, 1, 0)",
        stock);
    Run("insert into PRKIT (PRODUCTID, SKUID, QTY) values (?, ?, ?)", kits);
    // The lookups by product of the reference database's pricing rows.
    Run("create index PRPRICING_PRODUCTID on PRPRICING (PRODUCTID)", {});
    Run("insert into PRPRICING (PRICINGID, PRODUCTID, PRICEZONEID, PKPRICE1, EFDATESTART, "
        "EFDATEENDS, PRICECHANGECODE) values (?, ?, ?, ?, '2020-01-01', '2030-12-31', 'PC')",
        prices);
    Register();
  }
};

TStockDatabase& Database() {
  static TStockDatabase database;
  return database;
}

/// The branch's stock rows through the rules classes; answers the sum of their availability.
std::int64_t AvailableThroughClasses() {
  TBOMap rows(false, true);
  rows.LoadBySQL("BO_PR", "select * from PRSKUBYBRANCH where branchid = ?", {TDbValue("01")},
                 TBoPRSKUBYBRANCH::StaticClassInfo(), true, true, true, false, true);
  if (rows.count() != kRows) throw std::runtime_error("stock rows missing");
  std::int64_t total = 0;
  for (std::size_t i = 0; i < rows.count(); ++i) {
    total += static_cast<TBoPRSKUBYBRANCH*>(rows.getItem(i))->availableToSell();
  }
  return total;
}

void BM_AvailableCold(benchmark::State& state) {
  Database();
  for (auto _ : state) {
    state.PauseTiming();
    gBORepository.RemoveAllBOFromMemory();
    state.ResumeTiming();
    benchmark::DoNotOptimize(AvailableThroughClasses());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_AvailableCold)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_AvailableWarm(benchmark::State& state) {
  Database();
  AvailableThroughClasses();
  for (auto _ : state) benchmark::DoNotOptimize(AvailableThroughClasses());
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_AvailableWarm)->Unit(benchmark::kMillisecond);

// The same rows by two plain queries: the stock with the product's kit flag, then the kit rows.
void BM_AvailablePlainSql(benchmark::State& state) {
  TStockDatabase& database = Database();
  for (auto _ : state) {
    std::map<std::string, std::int32_t> own;
    std::map<std::string, std::string> productOf;
    std::set<std::string> kitProducts;
    std::map<std::string, std::vector<std::pair<std::string, std::int32_t>>> components;
    database.Read([&](TIBTransaction& trx) {
      TIBSQL sql(database.Db(), &trx);
      sql.SetSQL(
          "select sbb.SKUID, sbb.ONHAND - sbb.RESERVED - sbb.SALESBO - "
          "coalesce(sbb.QUARANTINE, 0), s.PRODUCTID, p.EXPLODEKITATSALE from PRSKUBYBRANCH sbb "
          "left join PRSKU s on s.SKUID = sbb.SKUID left join PRPRODUCT p on p.PRODUCTID = "
          "s.PRODUCTID where sbb.BRANCHID = '01'");
      for (sql.ExecQuery(); !sql.Eof(); sql.Next()) {
        const std::string sku = sql.Field(0).AsString();
        own[sku] = sql.Field(1).AsInteger();
        productOf[sku] = sql.Field(2).AsString();
        if (sql.Field(3).AsString() == "Y") kitProducts.insert(sql.Field(2).AsString());
      }
      sql.Close();
      sql.SetSQL("select PRODUCTID, SKUID, QTY from PRKIT");
      for (sql.ExecQuery(); !sql.Eof(); sql.Next()) {
        components[sql.Field(0).AsString()].emplace_back(sql.Field(1).AsString(),
                                                         sql.Field(2).AsInteger());
      }
    });
    std::int64_t total = 0;
    for (const auto& [sku, figure] : own) {
      const auto kit = components.find(productOf[sku]);
      if (kitProducts.count(productOf[sku]) == 0 || kit == components.end()) {
        total += figure;
        continue;
      }
      std::int32_t kits = INT_MAX;
      for (const auto& [component, qty] : kit->second) {
        const auto found = own.find(component);
        kits = std::min(kits, found == own.end() ? 0 : found->second / qty);
      }
      total += kits;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_AvailablePlainSql)->Unit(benchmark::kMillisecond);

const TDateTime kDay = EncodeDate(2026, 3, 10);

/// Every product's best price of zones 05 and 07 through the rules classes.
double PricesThroughClasses() {
  TBOMap& products = gBORepository.MakeSureAllBoAreLoadedForTable("BO_PR", "PRPRODUCT", false, "*");
  double total = 0;
  for (std::size_t i = 0; i < products.count(); ++i) {
    TBoPRPRICING* row = static_cast<TBoPRPRODUCT*>(products.getItem(i))
                            ->getPricingForDate(kDay, "05", "07", "", zpBestOfTwo);
    total += row->PKPRICE1_Field().AsFloat();
  }
  return total;
}

void BM_PricingFirst(benchmark::State& state) {
  Database();
  for (auto _ : state) {
    state.PauseTiming();
    gBORepository.RemoveAllBOFromMemory();
    gBORepository.MakeSureAllBoAreLoadedForTable("BO_PR", "PRPRODUCT", false, "*");
    state.ResumeTiming();
    benchmark::DoNotOptimize(PricesThroughClasses());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PricingFirst)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PricingCached(benchmark::State& state) {
  Database();
  PricesThroughClasses();
  for (auto _ : state) benchmark::DoNotOptimize(PricesThroughClasses());
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PricingCached)->Unit(benchmark::kMillisecond);

// The same two queries per product, prepared once and run through the database layer.
void BM_PricingPlainSql(benchmark::State& state) {
  TStockDatabase& database = Database();
  const std::string query =
      "SELECT PKPRICE1 FROM prpricing WHERE productid = ? AND %ZONE% AND CAST(? AS DATE) "
      "BETWEEN efdatestart AND efdateends AND ((selemid IS NULL) OR (selemid = '')) ORDER BY "
      "pricezoneid DESC, selemid DESC, efdateends DESC ROWS 1";
  const auto withZone = [&](const std::string& zone) {
    std::string text = query;
    return text.replace(text.find("%ZONE%"), 6, zone);
  };
  for (auto _ : state) {
    double total = 0;
    database.Read([&](TIBTransaction& trx) {
      TIBSQL cust(database.Db(), &trx);
      TIBSQL branch(database.Db(), &trx);
      cust.SetSQL(withZone("(pricezoneid = ?)"));
      branch.SetSQL(withZone("(pricezoneid = '00' OR pricezoneid = ?)"));
      for (int n = 0; n < kRows; ++n) {
        double prices[2] = {0, 0};
        TIBSQL* both[2] = {&cust, &branch};
        for (int q = 0; q < 2; ++q) {
          both[q]->Param(0) = TDbValue(Id("P", n));
          both[q]->Param(1) = TDbValue(q == 0 ? "07" : "05");
          both[q]->Param(2) = TDbValue(kDay);
          both[q]->ExecQuery();
          if (!both[q]->Eof()) prices[q] = both[q]->Field(0).AsDouble();
          both[q]->Close();
        }
        total += prices[1] > prices[0] ? prices[0] : prices[1];
      }
    });
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PricingPlainSql)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune
