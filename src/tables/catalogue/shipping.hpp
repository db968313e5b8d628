// How goods leave a store: delivery zones with the SKU quantities a shipment needs, carrier
// services with their carrier's name, and the manifests exchanged with suppliers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bo/bo_map.hpp"
#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPREMPLOYEE;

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
  /// Callers mark the zones they keep.
  bool tempZoneToKeep = false;
};

class TBoPRCARRIERSERVICE final : public TBasePRCARRIERSERVICE {
 public:
  TBoPRCARRIERSERVICE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRCARRIERSERVICE(aPK, aBOAlias) {}

  /// "VAL_CARRIER_NAME": the carrier's name, empty without carrier; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPWMANIFEST final : public TBasePWMANIFEST {
 public:
  TBoPWMANIFEST(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWMANIFEST(aPK, aBOAlias) {}

  /// MANIFESTTYPE is exactly "IN".
  bool isInManifest();
  /// MANIFESTTYPE is exactly "OUT".
  bool isOutManifest();
  /// Sets the direction to "IN" (true) or "OUT" (false); see setDirection.
  void setIsInManifest(bool value);
  /// Sets the direction to "OUT" (true) or "IN" (false); see setDirection.
  void setIsOutManifest(bool value);
  /// The supplier; none without SUPPID, raises when SUPPID names no supplier.
  TBoPRSUPPLIER* getSupplier();
  /// The employee; none without EMPLID, raises when EMPLID names no employee.
  TBoPREMPLOYEE* getEmployee();
  /// OPDATE is after 0.001.
  bool hasBeenSubmitted();
  /// Neither submitted nor read-only.
  bool isEditable();
  /// "VAL_MANIFEST_SUPP_NAME", "VAL_MANIFEST_EMPL_NAME", "VAL_MANIFEST_BALANCE_DUE" (empty);
  /// other names as the base.
  std::string getStrValue(const std::string& valueName) override;
  /// The manifest's repair jobs, as callers collect them; not owned.
  TBOMap& RepairMap() { return FRepairMap; }

 private:
  TBOMap FRepairMap{false, true};
  /// An empty type takes `wanted`; the same type stays; another type raises and stays.
  void setDirection(const std::string& wanted);
};

}  // namespace kestrune
