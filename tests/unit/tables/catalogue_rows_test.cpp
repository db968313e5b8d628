// Catalogue rules over rows alone, without a database: transfer texts and job reception,
// delivery zones.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "support/fake_clock.hpp"
#include "support/store_databases.hpp"
#include "tables/catalogue/shipping.hpp"
#include "tables/catalogue/transfers.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

using test::NewRow;

std::unique_ptr<TBoPWTRANSFER> Transfer(const std::string& status, const std::string& direct,
                                        bool owned, bool webOrder) {
  auto transfer = NewRow<TBoPWTRANSFER>({TPKValue(std::string("T1"))});
  transfer->TRANSSTAT_Field().SetAsString(status);
  transfer->DIRECT_CUST_SHIP_Field().SetAsString(direct);
  transfer->OWNERSHIP_Field().SetAsString(owned ? "0101" : "");
  transfer->FLOORCODE_Field().SetAsString(webOrder ? "2" : "1");
  return transfer;
}

TEST(CatalogueRows, TransferStatusAndTypeTexts) {
  struct TCase {
    const char* status;
    const char* direct;
    bool owned;
    bool web;
    const char* plain;      // no suffixes
    const char* withText;   // text suffixes
    const char* withIcons;  // "VAL_TR_STAT_DESC"
    const char* type;
  };
  const TCase cases[] = {
      {"0", "", true, true, "Packing", "Packing (in progress) (web order)",
       "Packing  \u270E \u2601", "Corporate Ship"},
      {"0", "", false, false, "Open transfer", "Open transfer", "Open transfer", "Corporate Ship"},
      {"1", "P", false, false, "Customer Pickup-up", "Customer Pickup-up", "Customer Pickup-up",
       "Customer Pickup"},
      {"1", "S", false, true, "Ship to customer", "Ship to customer (web order)",
       "Ship to customer  \u2601", "Ship to Customer"},
      {"1", "", true, false, "Request from Head-Office", "Request from Head-Office (in progress)",
       "Request from Head-Office  \u270E", "Corporate Ship"},
      {"2", "", true, true, "Shipped Head-Office request", "Shipped Head-Office request",
       "Shipped Head-Office request", "Corporate Ship"},
      {"5", "P", false, false, "Ready for pick-up", "Ready for pick-up", "Ready for pick-up",
       "Customer Pickup"},
      {"5", "S", true, false, "Ship to customer", "Ship to customer (in progress)",
       "Ship to customer  \u270E", "Ship to Customer"},
      {"9", "S", true, true, "Shipped to customer.", "Shipped to customer.", "Shipped to customer.",
       "Ship to Customer"},
      {"9", "", false, false, "Received transfer completed", "Received transfer completed",
       "Received transfer completed", "Corporate Receive"},
      {"", "", false, false, "", "", "", "Corporate Ship"},
      {"", "", true, true, "", " (in progress) (web order)", "\u270E \u2601", "Corporate Ship"},
      {"7", "", false, true, "", " (web order)", "\u2601", "Corporate Receive"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.direct + "/" + std::to_string(c.owned) +
                 std::to_string(c.web));
    auto transfer = Transfer(c.status, c.direct, c.owned, c.web);
    EXPECT_EQ(transfer->getStatDesc(false, false), c.plain);
    EXPECT_EQ(transfer->getStatDesc(true, false), c.withText);
    EXPECT_EQ(transfer->getStrValue("VAL_TR_STAT_DESC"), c.withIcons);
    EXPECT_EQ(transfer->getTypeDesc(), c.type);
  }
}

TEST(CatalogueRows, PosOnlyOperationsRaise) {
  auto corporate = Transfer("5", "", false, false);
  const std::string fromText =
      "The isFromOurDebitBranch function can only be called from within the POS application.";
  const std::string toText =
      "The isToOurDebitBranch function can only be called from within the POS application.";
  for (const auto& [call, text] : {std::pair<std::function<void()>, std::string>{
                                       [&] { corporate->getStatDesc(false, false); }, fromText},
                                   {[&] { corporate->getStrValue("VAL_TR_STAT_DESC"); }, fromText},
                                   {[&] { corporate->isFromOurDebitBranch(); }, fromText},
                                   {[&] { corporate->isToOurDebitBranch(); }, toText},
                                   {[&] { corporate->getTrFilterTypes(); }, toText},
                                   {[&] { corporate->getTrTileTypes(); }, toText}}) {
    try {
      call();
      ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(CatalogueRows, JobReceptionOnATransfer) {
  test::FakeClock clock;
  auto job = NewRow<TBoPWTRREPHDR>({TPKValue(std::string("T1")), TPKValue(std::string("R1"))});
  job->SCANRECVDBY_Field().SetAsString("E7");
  job->SCANRECVD_Field().SetAsDateTime(TDateTime(0.0005));
  EXPECT_EQ(job->qtyreceived(), 0);

  job->setQtyreceived(1);
  EXPECT_EQ(job->qtyreceived(), 1);
  EXPECT_EQ(job->SCANRECVD_Field().AsDateTime(), Now());
  EXPECT_EQ(job->SCANRECVDBY_Field().AsString(), "E7");

  const TDateTime stamped = job->SCANRECVD_Field().AsDateTime();
  try {
    job->setQtyreceived(2);
    ADD_FAILURE() << "2 was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Quantity received must be either 0 or 1 for a job.");
  }
  EXPECT_EQ(job->SCANRECVD_Field().AsDateTime(), stamped);
  EXPECT_EQ(job->SCANRECVDBY_Field().AsString(), "E7");

  job->setQtyreceived(0);
  EXPECT_EQ(job->qtyreceived(), 0);
  EXPECT_TRUE(job->SCANRECVD_Field().isNull());
  EXPECT_TRUE(job->SCANRECVDBY_Field().isNull());
}

TEST(CatalogueRows, ZoneShipsToCustomerOnlyForStdInCapitals) {
  for (const auto& [orderType, shipsToCustomer] :
       {std::pair<std::string, bool>{"STD", true}, {"std", false}, {"", false}, {"STD ", false}}) {
    auto zone = NewRow<TBoPROD_ZONE>({TPKValue(std::string("Z1"))}, "BO_PR");
    zone->OD_ORDER_TYPE_Field().SetAsString(orderType);
    EXPECT_EQ(zone->isShipToCustomer(), shipsToCustomer) << orderType;
  }
}

TEST(CatalogueRows, SkuQuantitiesAreFoundWithoutCase) {
  TSkuQtyList list;
  list.add("abc1", 3);
  list.add("ABC1", 7);
  ASSERT_NE(list.find("Abc1"), nullptr);
  EXPECT_EQ(*list.find("Abc1"), 3);
  EXPECT_EQ(list.find("abc"), nullptr);
}

}  // namespace
}  // namespace kestrune
