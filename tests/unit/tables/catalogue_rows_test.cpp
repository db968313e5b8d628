// Catalogue rules over rows alone, without a database: delivery zones.
#include <gtest/gtest.h>

#include <string>

#include "support/store_databases.hpp"
#include "tables/catalogue/shipping.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {
namespace {

using test::NewRow;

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
