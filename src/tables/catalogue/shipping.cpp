/*
 * Answers questions about delivery zones, carrier services and supplier manifests from their
 * fields and related rows. A zone's checkmark compares the quantity callers stored for a SKU in
 * tempSkuQtySL with that SKU's requiredQtyToShip. A manifest's direction is written once through
 * setDirection. Its supplier and employee are looked up by id, and an empty id gives none.
 */
#include "tables/catalogue/shipping.hpp"

#include <stdexcept>

#include "common/text_utils.hpp"
#include "tables/catalogue/reference.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/store/staff.hpp"

namespace kestrune {

// Scans in insertion order with SameText, so with duplicate ids the first one wins. The returned
// pointer points into the vector and holds only until the next add or clear.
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
  // Example: with requiredQtyToShip 3, a held quantity of 3 gives true and a held quantity of 2
  // gives false.
  return held != nullptr && *held >= sku->requiredQtyToShip;
}

// ---- Carrier services
// ------------------------------------------------------------------------

std::string TBoPRCARRIERSERVICE::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_CARRIER_NAME") {
    const std::string carrierId = CARRIERID_Field().AsString();
    // An empty CARRIERID skips the lookup, and an unknown one gives null, so the name falls back
    // to empty in both cases.
    TBoPRCARRIER* carrier = carrierId.empty()
                                ? nullptr
                                : TBoPRCARRIER::getInstance(carrierId, anfNilIfNotInDb, afNothing);
    return carrier != nullptr ? carrier->CARRIERNAME_Field().AsString() : "";
  }
  return TBasePRCARRIERSERVICE::getStrValue(valueName);
}

// ---- Manifests
// -------------------------------------------------------------------------------

bool TBoPWMANIFEST::isInManifest() { return MANIFESTTYPE_Field().AsString() == "IN"; }
bool TBoPWMANIFEST::isOutManifest() { return MANIFESTTYPE_Field().AsString() == "OUT"; }
void TBoPWMANIFEST::setIsInManifest(bool value) { setDirection(value ? "IN" : "OUT"); }
// setIsOutManifest(false) asks for "IN", so both setters reach the same rule: they can only fill
// an empty type or confirm the one already set.
void TBoPWMANIFEST::setIsOutManifest(bool value) { setDirection(value ? "OUT" : "IN"); }

void TBoPWMANIFEST::setDirection(const std::string& wanted) {
  const std::string current = MANIFESTTYPE_Field().AsString();
  if (current.empty()) {
    MANIFESTTYPE_Field().SetAsString(wanted);
  } else if (current != wanted) {
    throw std::runtime_error("Cannot change a manifest type after its original assignment.");
  }
}

TBoPRSUPPLIER* TBoPWMANIFEST::getSupplier() {
  const std::string suppId = SUPPID_Field().AsString();
  return suppId.empty() ? nullptr : TBoPRSUPPLIER::getInstance(suppId, anfLoadFromDB, afNothing);
}

TBoPREMPLOYEE* TBoPWMANIFEST::getEmployee() {
  const std::string emplId = EMPLID_Field().AsString();
  return emplId.empty() ? nullptr : TBoPREMPLOYEE::getInstance(emplId, anfLoadFromDB, afNothing);
}

// Any OPDATE value above 0.001 counts as submitted, so an unset date of 0 does not.
bool TBoPWMANIFEST::hasBeenSubmitted() { return OPDATE_Field().AsDateTime().Value > 0.001; }

bool TBoPWMANIFEST::isEditable() { return !hasBeenSubmitted() && !isReadOnly(); }

std::string TBoPWMANIFEST::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_MANIFEST_SUPP_NAME") {
    TBoPRSUPPLIER* supplier = getSupplier();
    return supplier != nullptr ? supplier->getStrValue("VAL_SUPP_NAME") : "";
  }
  if (valueName == "VAL_MANIFEST_EMPL_NAME") {
    const std::string emplId = EMPLID_Field().AsString();
    // The employee is looked up with anfNilIfNotInDb, unlike in getEmployee, so an unknown EMPLID
    // gives an empty name.
    TBoPREMPLOYEE* employee =
        emplId.empty() ? nullptr : TBoPREMPLOYEE::getInstance(emplId, anfNilIfNotInDb, afNothing);
    return employee != nullptr ? employee->displayName() : "";
  }
  if (valueName == "VAL_MANIFEST_BALANCE_DUE") return "";
  return TBasePWMANIFEST::getStrValue(valueName);
}

}  // namespace kestrune
