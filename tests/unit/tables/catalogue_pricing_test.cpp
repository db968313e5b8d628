// On the real server: the pricing row of a day by zone priority and its cache, the previous
// pricing row, price-list details and subsidy eligibility.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bo/bo_exceptions.hpp"
#include "catalogue_pr_fixture.hpp"
#include "common/date_time.hpp"
#include "support/fake_clock.hpp"
#include "tables/catalogue/price_lists.hpp"
#include "tables/catalogue/pricing.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/reference.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

std::string Q(const std::string& text) { return text == "NULL" ? text : "'" + text + "'"; }

class CataloguePricing : public test::TCataloguePrTest {
 protected:
  void Product(const std::string& id) {
    Exec({"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) VALUES (" +
          Q(id) + ", " + Q(id) + ", 'C1', 'S1', 'D')"});
  }
  void Pricing(const std::string& id, const std::string& product, const std::string& zone,
               const std::string& start, const std::string& end, const std::string& price,
               const std::string& element = "NULL") {
    Exec(
        {"INSERT INTO PRPRICING (PRICINGID, PRODUCTID, EFDATESTART, EFDATEENDS, PKPRICE1, "
         "PRICECHANGECODE, PRICEZONEID, SELEMID) VALUES (" +
         Q(id) + ", " + Q(product) + ", " + Q(start) + ", " + Q(end) + ", " + price + ", 'PC', " +
         Q(zone) + ", " + Q(element) + ")"});
  }
  TBoPRPRODUCT* ProductObject(const std::string& id) {
    return TBoPRPRODUCT::getInstance(id, anfLoadFromDB, afNothing);
  }
  static std::string Id(TBoPRPRICING* row) {
    return row != nullptr ? row->PRICINGID_Field().AsString() : "(none)";
  }
};

TEST_F(CataloguePricing, CacheKey) {
  const TDateTime day = EncodeDateTime(2024, 12, 11, 15, 30, 0, 0);
  EXPECT_EQ(TBoPRPRODUCT::PricingCacheKey(day, "01", "05", "", zpCust), "45637_01_05__1");
  EXPECT_EQ(TBoPRPRODUCT::PricingCacheKey(day, "01", "05", "", zpGlobal), "45637_01_05__1");
  EXPECT_EQ(TBoPRPRODUCT::PricingCacheKey(day, "01", "", "RED", zpBestOfTwo), "45637_01__RED_3");
}

TEST_F(CataloguePricing, PreviousPricing) {
  Product("P1");
  Pricing("R0", "P1", "01", "2024-01-01", "2024-02-28", "9");
  Pricing("R1", "P1", "01", "2024-02-01", "2024-02-29", "10");
  Pricing("RZ", "P1", "02", "2024-02-01", "2024-02-29", "11");
  Pricing("R2", "P1", "01", "2024-03-01", "2024-12-31", "12");
  TBoPRPRICING* r2 = TBoPRPRICING::getInstance("R2", anfLoadFromDB, afNothing);
  EXPECT_EQ(Id(r2->prevPricing()), "R1");
  TBoPRPRICING* r0 = TBoPRPRICING::getInstance("R0", anfLoadFromDB, afNothing);
  EXPECT_EQ(r0->prevPricing(), nullptr);
  Pricing("RP", "P1", "01", "2023-01-01", "2023-12-31", "8");
  EXPECT_EQ(r0->prevPricing(), nullptr);  // kept
}

TEST_F(CataloguePricing, ZonePriorities) {
  const std::string day = "2024-12-11";
  const struct {
    const char* name;
    const char* custZone;  // branch zone is 05
    const char* element;
    TZonePriority priority;
    const char* rows;  // zone:price[:element] of rows valid on the day
    const char* expected;
  } cases[] = {
      {"customer row first", "07", "", zpCust, "07:10 05:12", "07"},
      {"no customer row", "07", "", zpCust, "05:12", "05"},
      {"branch only", "07", "", zpBranch, "07:10 05:12", "05"},
      {"best of two, customer cheaper", "07", "", zpBestOfTwo, "07:10 05:12", "07"},
      {"best of two, branch cheaper", "07", "", zpBestOfTwo, "07:12 05:10", "05"},
      {"best of two, tie", "07", "", zpBestOfTwo, "07:10 05:10", "05"},
      {"best of two, customer alone", "07", "", zpBestOfTwo, "07:10", "07"},
      {"branch zone above 00", "", "", zpCust, "00:8 05:12", "05"},
      {"00 alone", "", "", zpCust, "00:8", "00"},
      {"customer zone is the branch's", "05", "", zpBestOfTwo, "05:12", "05"},
      {"element row first", "", "RD", zpCust, "05:12 05:11:RD", "05RD"},
      {"other element", "", "RD", zpCust, "05:12 05:11:BL", "05"},
      {"dashes: no element", "", "------", zpCust, "05:11:RD", "(none)"},
      {"global is customer", "07", "", zpGlobal, "07:10 05:12", "07"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string product = "P" + std::to_string(++n);
    Product(product);
    std::string rows = c.rows;
    for (std::size_t pos = 0; pos < rows.size();) {
      std::size_t end = rows.find(' ', pos);
      if (end == std::string::npos) end = rows.size();
      const std::string row = rows.substr(pos, end - pos);
      pos = end + 1;
      const std::string zone = row.substr(0, 2);
      const std::size_t colon = row.find(':', 3);
      const std::string price = row.substr(3, colon == std::string::npos ? colon : colon - 3);
      const std::string element = colon == std::string::npos ? "" : row.substr(colon + 1);
      Pricing(product + zone + element, product, zone, "2024-12-01", day, price,
              element.empty() ? "NULL" : element);
    }
    TBoPRPRICING* found = ProductObject(product)->getPricingForDate(
        EncodeDate(2024, 12, 11), "05", c.custZone, c.element, c.priority);
    const std::string expected =
        std::string(c.expected) == "(none)" ? "(none)" : product + c.expected;
    EXPECT_EQ(Id(found), expected) << c.name;
  }
}

TEST_F(CataloguePricing, WindowAndCache) {
  Product("P1");
  Pricing("OLD", "P1", "05", "2024-01-01", "2024-12-11", "12");
  Pricing("NEXT", "P1", "05", "2024-12-12", "2024-12-31", "11");
  TBoPRPRODUCT* product = ProductObject("P1");
  const TDateTime morning = EncodeDateTime(2024, 12, 11, 8, 0, 0, 0);
  EXPECT_EQ(Id(product->getPricingForDate(morning, "05", "", "", zpCust)), "OLD");
  EXPECT_EQ(Id(product->getPricingForDate(morning + 1, "05", "", "", zpCust)), "NEXT");
  // Same day later, and with zpGlobal: from the cache, whatever the table holds now.
  Exec({"DELETE FROM PRPRICING WHERE PRICINGID = 'OLD'"});
  EXPECT_EQ(Id(product->getPricingForDate(morning + 0.5, "05", "", "", zpGlobal)), "OLD");
  // A day without row stays without row.
  EXPECT_EQ(product->getPricingForDate(morning - 400, "05", "", "", zpCust), nullptr);
  Pricing("FOUND", "P1", "05", "2023-01-01", "2023-12-31", "9");
  EXPECT_EQ(product->getPricingForDate(morning - 400, "05", "", "", zpCust), nullptr);
  // A new generation asks again.
  gPriceCacheGeneration = 101;
  EXPECT_EQ(Id(product->getPricingForDate(morning - 400, "05", "", "", zpCust)), "FOUND");
  gPriceCacheGeneration = 100;
}

TEST_F(CataloguePricing, TodayFromTheClock) {
  test::FakeClock clock;  // 2026-03-10
  Product("P1");
  Pricing("TODAY", "P1", "05", "2026-03-10", "2026-03-10", "5");
  EXPECT_EQ(Id(ProductObject("P1")->getTodayPricing("05", "", "")), "TODAY");
}

}  // namespace
}  // namespace kestrune
