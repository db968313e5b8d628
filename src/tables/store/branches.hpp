// The chain's sales branches: the texts a branch is shown with, and its shifts
// placed on a date.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bo/bo_map.hpp"
#include "common/date_time.hpp"
#include "tables/generated/store_tables.hpp"
#include "tables/loaded_map.hpp"

namespace kestrune {

class TBoPRSALESBRANCH final : public TBasePRSALESBRANCH {
 public:
  TBoPRSALESBRANCH(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRSALESBRANCH(aPK, aBOAlias) {}

  /// ABBR, " - ", BRANCHNAME, as stored.
  std::string displayName();
  /// Address, city, province, optionally zip code and "Tel: " with the phone,
  /// on one line, blank pieces left out.
  std::string getAddressOnOneLine(bool includeZipCode, bool includeTel);
  /// The address lines and the city each on their own line ("\r\n"), the province and the zip
  /// code behind the city, as a customer's address is printed.
  std::string getAddressOnMultipleLines();
  /// LONGPHONE1, else "(AREACODE) PRIMARYTEL"; the prefix goes in front unless
  /// the phone already names itself (":", the prefix, "TEL" or "FAX").
  std::string getPhoneStr(const std::string& prefixToAddIfApplicable);
  /// DEBITBRANCHID trimmed, else BRANCHID.
  std::string getDebitBranchId();
  /// CANSHIP is "Y" or "P".
  bool canShipAPosOrder();
  /// BRANCHNAME of the MASTERBRANCH branch; empty without that branch's row.
  std::string getCompanyName();
  /// The branch of getDebitBranchId, none without its row.
  TBoPRSALESBRANCH* getDebitBranch();
  /// The branches of the same STOREZONE (this one included), read again on each call.
  TBOMap* getSameZoneStoresMap();
  /// The branch's suppliers (PRSUPPBRDROP) of the supplier type named by the parameter
  /// SUPPLIER_REPAIR_SUPP_TYPE; read once (again when the repository freed one). Raises
  /// std::runtime_error when the parameter is empty.
  TBOMap* RepairSuppliersMap();
  /// "VAL_BR_ADDRESS_ONE_LINE", "VAL_BR_LAST_AVAIL_TO_SELL",
  /// "VAL_BR_DISPLAYNAME"; other names as the base.
  std::string getStrValue(const std::string& valueName) override;

  /// The last availability a SKU analysis found for this branch.
  std::int32_t TempLastAnalysedSkuAvailableToSell = 0;

  // Kept for the store's screens (shipping and provisioning, repairs, rentals, stock
  // statistics, agenda); no rule here reads them. The maps hold repository objects.

  /// The orders assigned to the branch to ship, and to provision.
  TBOMap mapOfOdsAssignedToShip{false, true};
  TBOMap mapOfOdsAssignedToProvision{false, true};
  /// The branch's repair orders and rentals.
  TBOMap RepairMap{false, true};
  TBOMap RentalsMap{false, true};
  /// SKU quantities as text lines.
  std::vector<std::string> tempSkuQtySL;
  /// Stock statistics: total points, average points per represented SKU and over all SKUs, and
  /// the number of SKUs.
  double sd_totalpoints = 0;
  double sd_avg_pts_per_represented_sku = 0;
  double sd_avg_pts_for_all_skus = 0;
  std::int32_t sd_skucount = 0;
  /// The branch's colour in the agenda (an RGB value), and whether the agenda shows it.
  std::uint32_t agendaColor = 0;
  bool displayInAgenda = true;
  /// A moment the store's screens note for the branch; 0 until they set it.
  TDateTime lastStoreEdsFetched;

 private:
  TBOMap FSameZoneStoresMap{false, true};
  TLoadedMap FRepairSuppliersMap;
};

class TBoPRBRANCHSHIFT final : public TBasePRBRANCHSHIFT {
 public:
  TBoPRBRANCHSHIFT(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRBRANCHSHIFT(aPK, aBOAlias) {}

  /// The shift's start on the reference date (0: today), whose weekday must be
  /// DAYOFWEEK; raises std::runtime_error "Error determining shift start date
  /// for shift ..." otherwise.
  TDateTime startDateTime(TDateTime referenceDate);
  /// The shift's end: ENDTIME on the reference date (0: today), or on the next
  /// day when STARTTIME is not before ENDTIME; a "soft" end adds
  /// softDurationIfApplicable (days) when above 0.
  TDateTime endDateTime(TDateTime referenceDate, double softDurationIfApplicable);
  /// STARTTIME is strictly after ENDTIME.
  bool isCrossDateShift();
};

}  // namespace kestrune
