// Extended warranties sold to customers: the repair orders and repair lines a warranty has
// covered so far, the item's kit serials and pictures, and a printable description.
#pragma once

#include <string>

#include "bo/bo_map.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/loaded_map.hpp"

namespace kestrune {

class TBoPWEXTWARR final : public TBasePWEXTWARR {
 public:
  TBoPWEXTWARR(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWEXTWARR(aPK, aBOAlias) {}

  /// CANCELLEDON is set and today is on or after it.
  bool isCancelled();
  /// ENDSON is set and today is after it, or cancelled.
  bool isExpiredOrCancelled();
  /// The plan (read from the database) is a periodic visit package; false without WARRID.
  bool isPeriodicVisitPkg();
  /// The plan covers that repair type, as far as the rows in memory tell (nothing is read).
  bool isCompatibleWithRepairType(const std::string& repairtypeid);

  /// The customer's repair orders of this item (same serial number) or of this warranty (same
  /// EXTWARRID); none when the customer is not in memory. Rebuilt at each call.
  TBOMap* getBorhMap();
  /// The effective lines of those repair orders that are not cancelled. Rebuilt at each call.
  TBOMap* getAllRds();
  /// The SKU lines the warranty covered, reversals cancelled in pairs; none once expired or
  /// cancelled. Rebuilt at each call; sets the lines' tempActiveKnowledge.
  TBOMap* getActiveRds();
  /// QORDERED x SELLPRICE over getActiveRds.
  double getTotalOfActiveRds();
  /// The item's kit component serials (PRKITCSERIAL), read once (again when the repository freed
  /// one).
  TBOMap* getKitCSerialsMap();
  /// SERIALNUM when the item's product is an assembly with components ("C"), else empty.
  std::string getMasterC_OD_sn();
  /// The item's description, else the plan's, else a text naming the SKU.
  std::string getSmartDesc(TActionIfNotFound actionIfItemSkuNotFound);

  /// The pictures of the item's order line, product, repair orders and covered SKUs, each once;
  /// read on first use (again when the repository freed one).
  TBOMap* pictureMap();
  /// The pictures are read and none was freed since.
  bool pictureMapLoaded() const { return FPictureMap.isLoaded(); }
  /// False makes the next pictureMap read them again.
  void SetpictureMapLoaded(bool value) { value ? FPictureMap.setLoaded() : FPictureMap.Reset(); }

  // State for callers.
  double tempItemScanPrice = 0;
  double tempItemSellPrice = 0;
  double tempRenewalPrice = 0;
  double tempSpiffAmnt = 0;
  bool tempRenewalAcceptedOnCustomerScreen = false;

 private:
  TLoadedMap FKitCSerialsMap;
  TBOMap FBORHMap{false, true};
  TBOMap FAllRdsMap{false, true};
  TBOMap FActiveRdsMap{false, true};
  TLoadedMap FPictureMap;
};

}  // namespace kestrune
