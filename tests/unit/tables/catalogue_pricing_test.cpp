// On the real server: the pricing row of a day by zone priority and its cache, the previous
// pricing row, price-list details and subsidy eligibility.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bo/bo_exceptions.hpp"
#include "bo/bo_repository.hpp"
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

/// A text as an SQL literal; NULL stays NULL.
std::string Q(const std::string& text) {
  // The word NULL is passed through unquoted, so a column can be set to NULL but never to the text
  // "NULL".
  if (text == "NULL") return text;
  std::string quoted = "'";
  // Each single quote is doubled, as SQL requires: O'K becomes 'O''K'.
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// Adds helpers that seed products and pricing rows and load products through the repository.
class CataloguePricing : public test::TCataloguePrTest {
 protected:
  // Each product gets its id as its code, class C1, subclass S1 and department 'D'.
  void Product(const std::string& id) {
    Exec({"INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT) VALUES (" +
          Q(id) + ", " + Q(id) + ", 'C1', 'S1', 'D')"});
  }
  // The price is pasted unquoted and must be numeric text. Every row gets change code 'PC', and
  // the element is NULL unless one is given.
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
  // Null is shown as "(none)" so a failed comparison still prints a readable id.
  static std::string Id(TBoPRPRICING* row) {
    return row != nullptr ? row->PRICINGID_Field().AsString() : "(none)";
  }
};

// The key joins the whole day number of the date, so the 15:30 time is ignored, then the branch
// zone, customer zone, element and a priority number. zpCust and zpGlobal share suffix 1, so they
// share cache entries.
TEST_F(CataloguePricing, CacheKey) {
  const TDateTime day = EncodeDateTime(2024, 12, 11, 15, 30, 0, 0);
  EXPECT_EQ(TBoPRPRODUCT::PricingCacheKey(day, "01", "05", "", zpCust), "45637_01_05__1");
  EXPECT_EQ(TBoPRPRODUCT::PricingCacheKey(day, "01", "05", "", zpGlobal), "45637_01_05__1");
  EXPECT_EQ(TBoPRPRODUCT::PricingCacheKey(day, "01", "", "RED", zpBestOfTwo), "45637_01__RED_3");
}

// For R2, starting in March, the previous row is R1 of zone 01: RZ of zone 02 is skipped, and so
// is R0, which starts earlier. R0 has no earlier row, and that empty answer is kept after RP is
// inserted.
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

// Each case gets its own product, and every row is valid from 2024-12-01 through the queried day.
// The expected value is the row id without the product prefix: for P11 a case expecting "05RD"
// wants row P105RD.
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
    // Splits the rows text at spaces. pos moves one past each space, so the loop ends after the
    // last token.
    for (std::size_t pos = 0; pos < rows.size();) {
      std::size_t end = rows.find(' ', pos);
      if (end == std::string::npos) end = rows.size();
      const std::string row = rows.substr(pos, end - pos);
      pos = end + 1;
      // The zone is always the first two characters, and the price starts at position 3 after the
      // first colon.
      const std::string zone = row.substr(0, 2);
      const std::size_t colon = row.find(':', 3);
      // With no second colon the length npos takes the rest of the token; otherwise it takes colon
      // - 3 characters. For "05:11:RD" the colon is at 5, giving price "11" and element "RD".
      const std::string price = row.substr(3, colon == std::string::npos ? colon : colon - 3);
      const std::string element = colon == std::string::npos ? "" : row.substr(colon + 1);
      Pricing(product + zone + element, product, zone, "2024-12-01", day, price,
              element.empty() ? "NULL" : element);
    }
    // The branch zone is always "05"; only the customer zone, element and priority vary by case.
    TBoPRPRICING* found = ProductObject(product)->getPricingForDate(
        EncodeDate(2024, 12, 11), "05", c.custZone, c.element, c.priority);
    const std::string expected =
        std::string(c.expected) == "(none)" ? "(none)" : product + c.expected;
    EXPECT_EQ(Id(found), expected) << c.name;
  }
}

// OLD ends on 2024-12-11 and covers that morning, while morning + 1 falls on NEXT's first day.
// Later lookups on a day already asked come from the cache, even after the row is deleted or the
// priority is zpGlobal. A day without a row is cached as none too.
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
  // getTodayPricing takes its day from the fake clock and finds the row valid only on that day.
  EXPECT_EQ(Id(ProductObject("P1")->getTodayPricing("05", "", "")), "TODAY");
}

/// One price-list detail; text columns as SQL literals or NULL.
struct TDetail {
  int id;
  const char* dept = "NULL";
  const char* pclass = "NULL";
  const char* psubclass = "NULL";
  const char* brand = "NULL";
  const char* product = "NULL";
  const char* start = "2026-01-01";
  const char* limit = "-";
  const char* subsidyGroup = "NULL";
  const char* colourKind = "NULL";
  const char* colours = "NULL";
  const char* heights = "NULL";
  const char* safety1 = "NULL";
};

// The fake clock is a member, so each test of this fixture and its subclass sees today as
// 2026-03-10.
class CataloguePriceLists : public CataloguePricing {
 protected:
  // Today is 2026-03-10.
  test::FakeClock clock;

  // Every detail ends on 2026-12-31 and has type 'E', value 0 and elig group 'G'; only the fields
  // of TDetail vary.
  void PriceList(const std::string& id, const std::vector<TDetail>& details) {
    Exec({"INSERT INTO PRPRICELIST (PRICELISTID) VALUES (" + Q(id) + ")"});
    for (const TDetail& d : details) {
      const std::string dept = d.dept;
      Exec(
          {"INSERT INTO PRPRICELISTDETAIL (PRICELISTDETAILID, PRICELISTID, MERCHDEPTID, PCLASSID, "
           "PSUBCLASSID, BRANDID, PRODUCTID, EFDATESTART, EFDATEENDS, PLD_TYPE, PLD_VALUE, "
           "ELIG_GRP, LIMIT_TYPE, SUBSIDYGROUP, RCOLOR_IE, RESTRICTCOLOR, RESTRICTHEIGHT, "
           "RESTRICTSAFETY1) VALUES (" +
           std::to_string(d.id) + ", " + Q(id) + ", " + dept + ", " + Q(d.pclass) + ", " +
           Q(d.psubclass) + ", " + Q(d.brand) + ", " + Q(d.product) + ", " + Q(d.start) +
           ", '2026-12-31', 'E', 0, 'G', " + Q(d.limit) + ", " + d.subsidyGroup + ", " +
           Q(d.colourKind) + ", " + Q(d.colours) + ", " + Q(d.heights) + ", " + Q(d.safety1) +
           ")"});
    }
  }
  TBoPRPRICELIST* List(const std::string& id) {
    return TBoPRPRICELIST::getInstance(id, anfLoadFromDB, afNothing);
  }
  static int IdOf(TBoPRPRICELISTDETAIL* detail) {
    return detail != nullptr ? detail->PRICELISTDETAILID_Field().AsInteger() : 0;
  }
};

// getPld takes the detail type, elig group, limit type, department, class, subclass, brand and
// product, with "*" as a wildcard; the case's group field is the department. Among several matches
// the lowest id wins. A detail starting today counts as inactive. A stored class is trimmed but
// the criterion is not. The department matches as decimal text, and a null department matches only
// an empty criterion.
TEST_F(CataloguePriceLists, Search) {
  const struct {
    const char* name;
    std::vector<TDetail> details;
    bool raiseIfMany, mustBeActive;
    const char *limit, *group, *pclass;
    int expected;  // 0: none
  } cases[] = {
      {"first in id order", {{.id = 11}, {.id = 10}}, false, false, "A", "*", "*", 10},
      {"the inactive one does not count",
       {{.id = 20, .start = "2026-03-10"}, {.id = 21}},
       true,
       true,
       "A",
       "*",
       "*",
       21},
      {"dash serves every limit",
       {{.id = 30, .limit = "B"}, {.id = 31}},
       false,
       false,
       "A",
       "*",
       "*",
       31},
      {"own limit", {{.id = 40, .limit = "B"}}, false, false, "B", "*", "*", 40},
      {"stored class trimmed", {{.id = 50, .pclass = "C1  "}}, false, false, "A", "*", "C1", 50},
      {"criterion not trimmed", {{.id = 60, .pclass = "C1"}}, false, false, "A", "*", "C1 ", 0},
      {"department as decimal text", {{.id = 70, .dept = "7"}}, false, false, "A", "7", "*", 70},
      {"no leading zeros", {{.id = 80, .dept = "7"}}, false, false, "A", "07", "*", 0},
      {"null department, empty group", {{.id = 90}}, false, false, "A", "", "*", 90},
      {"null department, a group", {{.id = 95}}, false, false, "A", "7", "*", 0},
      {"empty is no wildcard", {{.id = 96, .pclass = "C1"}}, false, false, "A", "*", "", 0},
  };
  // Each case seeds its own list, so earlier cases' details stay in the table without affecting
  // this list.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "L" + std::to_string(++n);
    PriceList(id, c.details);
    EXPECT_EQ(IdOf(List(id)->getPld(c.raiseIfMany, false, c.mustBeActive, "E", "*", c.limit,
                                    c.group, c.pclass, "*", "*", "*")),
              c.expected)
        << c.name;
  }
}

// With raiseIfMany, two details of department 7 raise a runtime_error listing the criteria joined
// by CR LF. With the second flag set, a type with no detail raises the "not found" error.
TEST_F(CataloguePriceLists, SearchFailures) {
  PriceList("L1", {{.id = 1, .dept = "7"}, {.id = 2, .dept = "7"}});
  try {
    List("L1")->getPld(true, false, false, "E", "*", "A", "7", "", "", "", "");
    FAIL() << "several matches";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Unexpected more than one price list detail match the criteria.\r\n"
                 "Price List: L1\r\nDetail:\r\n- PLD Type: E\r\n- Limit Type: A\r\n"
                 "- Elig Group: *\r\n- Merch Dept: 7\r\n- Class: \r\n- Subclass: \r\n"
                 "- Brand: \r\n- Product ID: ");
  }
  try {
    List("L1")->getPld(false, true, false, "X", "*", "A", "7", "", "", "", "");
    FAIL() << "no match";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No price list / contract detail found for criteria.");
  }
}

// Department 7's detail names group 0, and its own department 7 comes back. Department 9 names
// group 8, which exists, so 8 comes back. Department 4 has two details and throws.
TEST_F(CataloguePriceLists, SubsidyGroupDepartment) {
  Exec({"INSERT INTO PRPMERCHDEPT (MERCHDEPTID, CAPTION_1) VALUES (7, 'TOOLS')",
        "INSERT INTO PRPMERCHDEPT (MERCHDEPTID, CAPTION_1) VALUES (8, 'GEAR')"});
  PriceList("L1", {{.id = 1, .dept = "7", .subsidyGroup = "0"},
                   {.id = 2, .dept = "9", .subsidyGroup = "8"},
                   {.id = 3, .dept = "8"},
                   {.id = 4, .dept = "6", .subsidyGroup = "5"},
                   {.id = 5, .dept = "4"},
                   {.id = 6, .dept = "4"}});
  const auto dept = [](TBoPRPMERCHDEPT* d) {
    return d != nullptr ? d->MERCHDEPTID_Field().AsInteger() : 0;
  };
  EXPECT_EQ(dept(List("L1")->getSubsidyGroupDept(7, "A")), 7);
  EXPECT_EQ(dept(List("L1")->getSubsidyGroupDept(9, "A")), 8);
  EXPECT_EQ(dept(List("L1")->getSubsidyGroupDept(6, "A")), 0);  // no 6, group 5 has no detail
  EXPECT_THROW(List("L1")->getSubsidyGroupDept(4, "A"), std::runtime_error);
}

// Seeds product P1 with its department, class and subclass, plus resource R1 on ship-to SH1 at
// branch 01 with limit type A.
class CatalogueSubsidy : public CataloguePriceLists {
 protected:
  void SetUp() override {
    CataloguePriceLists::SetUp();
    // Product P1: department 7, class C1, subclass S1, brand ACME, colour blue.
    Exec({"INSERT INTO PRPMERCHDEPT (MERCHDEPTID, CAPTION_1) VALUES (7, 'TOOLS')",
          "INSERT INTO PRPCLASS (PCLASSID, CAPTION_1, MERCHDEPTID, TAXCLASSID) "
          "VALUES ('C1', 'HAND TOOLS', 7, 'T')",
          "INSERT INTO PRPSUBCLASS (PCLASSID, PSUBCLASSID, CAPTION_1, TAXCLASSID) "
          "VALUES ('C1', 'S1', 'HAMMERS', 'T')",
          "INSERT INTO PRPRODUCT (PRODUCTID, PRODUCTCODE, PCLASSID, PSUBCLASSID, DEPT, BRANDID, "
          "NHG1) VALUES ('P1', 'A100', 'C1', 'S1', 'D', 'ACME', 'blue')",
          "INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID, LIMIT_TYPE) "
          "VALUES ('R1', 'SH1', '01', 'A')"});
  }
  // The ship-to is linked to exactly one list. All objects are then freed from memory so the next
  // check reads the new contract instead of a kept answer.
  void Contract(const std::string& list) {
    Exec({"DELETE FROM PRCUSTSHIPTO_AGR_PO",
          "INSERT INTO PRCUSTSHIPTO_AGR_PO (SHIPTOID, PRICELISTID) VALUES ('SH1', " + Q(list) +
              ")"});
    gBORepository.RemoveAllBOFromMemory();
  }
};

// Case by case: a line for the product itself wins over department restrictions. A department with
// no line of limit A fails. Colours match regardless of case, even with quotes stored around them.
// Blank heights restrict nothing. Class, subclass and brand lines restrict the product only within
// its own department 7.
TEST_F(CatalogueSubsidy, Eligibility) {
  const char* noDept =
      "Item sub-classification not eligible for subsidy as per contract (eg. "
      "class, subclass, brand).";
  const struct {
    const char* name;
    std::vector<TDetail> details;
    bool eligible;
    const char* reason;
  } cases[] = {
      {"product line beats a colour restriction",
       {{.id = 1, .product = "P1", .limit = "A"}, {.id = 2, .dept = "7", .colours = "RED"}},
       true,
       ""},
      {"no settings",
       {{.id = 1, .dept = "8"}},
       false,
       "No eligibility specified for limit type A for dept 7."},
      {"colour listed, case aside", {{.id = 1, .dept = "7", .colours = "RED, BLUE"}}, true, ""},
      {"colour not listed",
       {{.id = 1, .dept = "7", .colours = "RED, GREEN"}},
       false,
       "Does not meet \"Color\" requirement."},
      {"colour excluded",
       {{.id = 1, .dept = "7", .colourKind = "E", .colours = "'BLUE'"}},
       false,
       "Restricted \"Color\" value."},
      {"colour not excluded",
       {{.id = 1, .dept = "7", .colourKind = "E", .colours = "RED"}},
       true,
       ""},
      {"blank heights", {{.id = 1, .dept = "7", .heights = "   "}}, true, ""},
      {"safety not given",
       {{.id = 1, .dept = "7", .safety1 = "S"}},
       false,
       "Does not meet \"Safety 1\" requirement."},
      {"other subclass",
       {{.id = 1, .dept = "7"}, {.id = 2, .dept = "7", .pclass = "C1", .psubclass = "S2"}},
       false,
       noDept},
      {"its subclass",
       {{.id = 1, .dept = "7"},
        {.id = 2, .dept = "7", .pclass = "C1", .psubclass = "S2"},
        {.id = 3, .dept = "7", .pclass = "C1", .psubclass = "S1"}},
       true,
       ""},
      {"brand and class",
       {{.id = 1, .dept = "7"}, {.id = 2, .dept = "7", .pclass = "C1", .brand = "ACME"}},
       true,
       ""},
      {"brand and other class",
       {{.id = 1, .dept = "7"}, {.id = 2, .dept = "7", .pclass = "C2", .brand = "ACME"}},
       false,
       noDept},
      {"brand in the department",
       {{.id = 1, .dept = "7"}, {.id = 2, .dept = "7", .brand = "ACME"}},
       true,
       ""},
      {"other brand in the department",
       {{.id = 1, .dept = "7"}, {.id = 2, .dept = "7", .brand = "ZETA"}},
       false,
       noDept},
      {"a line of another department",
       {{.id = 1, .dept = "7"}, {.id = 2, .dept = "8", .pclass = "C9"}},
       true,
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string list = "L" + std::to_string(++n);
    // Details are cleared so only this case's lines exist. reason starts as "?" so the test also
    // checks that success leaves it empty.
    Exec({"DELETE FROM PRPRICELISTDETAIL"});
    PriceList(list, c.details);
    Contract(list);
    std::string reason = "?";
    TBoPRPRODUCT* product = ProductObject("P1");
    EXPECT_EQ(product->isEligibleForSubsidy("R1", reason), c.eligible) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// The answer for R1 is kept, so clearing the colour restriction is not seen, and an empty resource
// neither uses nor changes it. Failed lookups are not kept: the unknown resource R9 and R2, whose
// ship-to SH9 has no contract row, throw EBONotFoundInDB on every call.
TEST_F(CatalogueSubsidy, KeptPerResource) {
  PriceList("L1", {{.id = 1, .dept = "7", .colours = "GREEN"}});
  Contract("L1");
  TBoPRPRODUCT* product = ProductObject("P1");
  std::string reason;
  EXPECT_FALSE(product->isEligibleForSubsidy("R1", reason));
  // Kept: the contract's change is not seen, an empty resource changes nothing.
  Exec({"UPDATE PRPRICELISTDETAIL SET RESTRICTCOLOR = NULL"});
  EXPECT_FALSE(product->isEligibleForSubsidy("", reason));
  EXPECT_EQ(reason, "No resource specified.");
  EXPECT_FALSE(product->isEligibleForSubsidy("R1", reason));
  EXPECT_EQ(reason, "Does not meet \"Color\" requirement.");
  // A failed lookup is no answer: it raises again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(product->isEligibleForSubsidy("R9", reason), EBONotFoundInDB);
  }
  Exec(
      {"INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID, LIMIT_TYPE) "
       "VALUES ('R2', 'SH9', '01', 'A')"});
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(product->isEligibleForSubsidy("R2", reason), EBONotFoundInDB);
  }
}

}  // namespace
}  // namespace kestrune
