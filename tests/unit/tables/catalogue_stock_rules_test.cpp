// The stock, pricing and promotion rules that need no database: bin names and move sources,
// activity around midnight, restriction lists.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "common/date_time.hpp"
#include "support/fake_clock.hpp"
#include "support/store_databases.hpp"
#include "tables/catalogue/price_lists.hpp"
#include "tables/catalogue/pricing.hpp"
#include "tables/catalogue/promotions.hpp"
#include "tables/catalogue/stock.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

using test::NewRow;

// Builds an in-memory bin row with key binId on the BO_PR alias, setting only its system flag and
// description, so the rule tests below need no database rows.
std::unique_ptr<TBOPRBin> Bin(const std::string& binId, const std::string& flag,
                              const std::string& description = "") {
  auto bin = NewRow<TBOPRBin>({TPKValue(binId)}, "BO_PR");
  bin->SYSTEMFLAG_Field().SetAsString(flag);
  bin->DESCRIPTION_Field().SetAsString(description);
  return bin;
}

TEST(CatalogueStockRules, BinDisplayName) {
  // In these cases the description is kept as it stands when it already holds the bin id in upper
  // case, anywhere in the text. Otherwise "A12 - " is put in front. An empty description gives the
  // bare id. The match is case-sensitive, so "a12 shelf" still gets the prefix.
  const struct {
    const char* description;
    const char* expected;
  } cases[] = {{"A12 shelf", "A12 shelf"},
               {"Shelf", "A12 - Shelf"},
               {"", "A12"},
               {"Top A12", "Top A12"},
               {"a12 shelf", "A12 - a12 shelf"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Bin("A12", "", c.description)->displayName(), c.expected) << c.description;
  }
}

TEST(CatalogueStockRules, ManualMoveSource) {
  // Flags are matched exactly, so a lower-case "rec" source behaves like no flag (allowed into
  // TROT), and a lower-case "trot" destination behaves like an ordinary bin.
  const struct {
    const char* source;
    const char* dest;  // nullptr: no destination bin
    bool allowed;
  } cases[] = {
      {"REC", "LAY", true},    {"REC", nullptr, true},  {"REC", "TROT", false},
      {"LAY", nullptr, false}, {"LAY", "REC", false},   {"", "TROT", true},
      {"", nullptr, true},     {"RSTK", "TROT", false}, {"RSTK", "", true},
      {"SPCO", "", false},     {"rec", "TROT", true},   {"REC", "trot", true},
  };
  for (const auto& c : cases) {
    auto source = Bin("B1", c.source);
    // An empty unique_ptr yields nullptr from get(), which is how the "no destination bin" cases
    // reach canBeAManualMoveSource.
    auto dest = c.dest != nullptr ? Bin("B2", c.dest) : nullptr;
    EXPECT_EQ(source->canBeAManualMoveSource(dest.get()), c.allowed)
        << c.source << " -> " << (c.dest != nullptr ? c.dest : "(none)");
  }
}

// Members initialise in declaration order, so clock is set up before today reads Date(); swapping
// them would take today from the real clock.
class ActivityAroundMidnight : public ::testing::Test {
 protected:
  // 2026-03-10 10:00 local.
  test::FakeClock clock;
  const TDateTime today = Date();
};

TEST_F(ActivityAroundMidnight, Campaigns) {
  // TDateTime offsets are in days, so one minute is 1/1440 of a day; 1 - minute is today at 23:59.
  const double minute = 1.0 / 1440;
  const struct {
    const char* name;
    double fromOffset, toOffset;  // days from today's midnight; NAN: null
    bool todayActive, tomorrowActive;
  } cases[] = {
      {"starts today 23:59", 1 - minute, 5, true, true},
      {"ends today 00:00", -5, 0, true, false},
      {"ends today 23:59", -5, 1 - minute, true, false},
      {"starts tomorrow", 1, 5, false, true},
      {"ended yesterday 23:59", -5, -minute, false, false},
      {"no start", NAN, 5, true, true},
      {"no end", -5, NAN, false, false},
  };
  for (const auto& c : cases) {
    auto campaign = NewRow<TBoPRCAMPAIGN>({TPKValue("C1")}, "BO_PR");
    if (!std::isnan(c.fromOffset)) campaign->FROMDATE_Field().SetAsDateTime(today + c.fromOffset);
    if (!std::isnan(c.toOffset)) campaign->TODATE_Field().SetAsDateTime(today + c.toOffset);
    EXPECT_EQ(campaign->isActive(), c.todayActive) << c.name;
    // Moves the fake clock a full day ahead to ask the same campaign about tomorrow. The step back
    // restores the clock, so every case starts from the same today.
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(campaign->isActive(), c.tomorrowActive) << c.name << ", tomorrow";
    clock.advance(-std::chrono::hours(24));
  }
}

// Per these cases, a detail that starts today is not yet active but one ending today still is, so
// the start bound is strict and the end bound inclusive.
TEST_F(ActivityAroundMidnight, PriceListDetails) {
  const struct {
    const char* name;
    int startOffset, endOffset;
    bool active;
  } cases[] = {
      {"starts today", 0, 5, false},    {"started yesterday", -1, 5, true},
      {"ends today", -5, 0, true},      {"ended yesterday", -5, -1, false},
      {"starts tomorrow", 1, 5, false},
  };
  for (const auto& c : cases) {
    auto detail = NewRow<TBoPRPRICELISTDETAIL>({TPKValue(1)}, "BO_PR");
    detail->EFDATESTART_Field().SetAsDateTime(today + c.startOffset);
    detail->EFDATEENDS_Field().SetAsDateTime(today + c.endOffset);
    EXPECT_EQ(detail->isActive(), c.active) << c.name;
  }
}

// Items are split on commas or spaces, and single and double quotes are dropped. Empty items
// between or after commas are kept, and empty input gives no items. For example, "  'A'B\"C "
// gives the single item "ABC".
TEST(CatalogueStockRules, RestrictionLists) {
  using Items = std::vector<std::string>;
  const struct {
    const char* list;
    Items items;
  } cases[] = {
      {"RED, BLUE", {"RED", "BLUE"}},
      {"'RED'", {"RED"}},
      {"\"DARK RED\",BLUE", {"DARK RED", "BLUE"}},
      {"RED BLUE", {"RED", "BLUE"}},
      {"RED,,BLUE", {"RED", "", "BLUE"}},
      {"RED,", {"RED", ""}},
      {"  'A'B\"C ", {"ABC"}},
      {"\"SAY \"\"HI\"\"\"", {"SAY HI"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RestrictionItems(c.list), c.items) << c.list;
}

}  // namespace
}  // namespace kestrune
