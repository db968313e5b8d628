#include "tables/catalogue/shipping.hpp"

#include "common/text_utils.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

const std::int32_t* TSkuQtyList::find(const std::string& skuId) const {
  for (const auto& [id, qty] : FItems) {
    if (SameText(id, skuId)) return &qty;
  }
  return nullptr;
}

// ---- Delivery zones
// --------------------------------------------------------------------------

bool TBoPROD_ZONE::isShipToCustomer() { return OD_ORDER_TYPE_Field().AsString() == "STD"; }

bool TBoPROD_ZONE::hasCheckmarkForSku(const std::string& skuid) {
  if (skuid.empty()) return false;
  TBoPRSKU* sku = TBoPRSKU::getInstance(skuid, anfNilIfNotInDb, afNothing);
  if (sku == nullptr) return false;
  const std::int32_t* held = tempSkuQtySL.find(skuid);
  return held != nullptr && *held >= sku->requiredQtyToShip;
}

}  // namespace kestrune
