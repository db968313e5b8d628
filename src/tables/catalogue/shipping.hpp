// How goods leave a store: delivery zones with the SKU quantities a shipment needs, carrier
// services with their carrier's name, and the manifests exchanged with suppliers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

/// SKU ids, each with a quantity; looked up without regard to case, first entry first.
class TSkuQtyList {
 public:
  /// Appends a SKU id with its quantity.
  void add(const std::string& skuId, std::int32_t qty) { FItems.emplace_back(skuId, qty); }
  /// The quantity of the first entry named `skuId` in any case; null when none.
  const std::int32_t* find(const std::string& skuId) const;
  /// Removes every entry.
  void clear() { FItems.clear(); }
  /// The number of entries.
  std::size_t count() const { return FItems.size(); }

 private:
  std::vector<std::pair<std::string, std::int32_t>> FItems;
};

class TBoPROD_ZONE final : public TBasePROD_ZONE {
 public:
  TBoPROD_ZONE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePROD_ZONE(aPK, aBOAlias) {}

  /// OD_ORDER_TYPE is exactly "STD".
  bool isShipToCustomer();
  /// The zone holds at least the SKU's requiredQtyToShip of `skuid` in tempSkuQtySL; false for
  /// an empty or unknown SKU or one without entry.
  bool hasCheckmarkForSku(const std::string& skuid);

  /// The SKUs a shipment from this zone would take, with their quantities; filled by callers.
  TSkuQtyList tempSkuQtySL;
};

}  // namespace kestrune
