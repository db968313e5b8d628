// Stock figures: the quantities of a SKU at a branch with its availability to sell (kits from
// their components), the bins of a branch with their expected and counted quantities, the
// quantity of a SKU in a bin, serialised kit components, and a product's on-hand row per branch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bo/bo_cache_ref.hpp"
#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPRSKUBYBRANCH final : public TBasePRSKUBYBRANCH {
 public:
  TBoPRSKUBYBRANCH(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRSKUBYBRANCH(aPK, aBOAlias) {}

  /// ONHAND − RESERVED − SALESBO − QUARANTINE, or for a kit the fewest kits its components'
  /// availability makes. Raises EBONotFoundInDB when the branch is missing.
  std::int32_t availableToSell();
  /// ONHAND, or for a kit the fewest kits its components' ONHAND makes.
  std::int32_t onHandKitCompatible();
  /// The product of the SKU; none when the SKU or the product is missing. Looked up once.
  TBoPRPRODUCT* getProduct();
  /// The branch (raises when missing); kept once found.
  TBoPRSALESBRANCH* getBranch();
  /// The branch that the branch's stock is debited to (raises when missing); kept once found.
  TBoPRSALESBRANCH* getDebitBranch();
  /// This SKU's row at the debit branch (raises when missing); kept once found.
  TBoPRSKUBYBRANCH* getDebitSBB();
  /// The minimum and maximum levels of the SKU at the branch, none when missing. Looked up once.
  TBoPRSBBMINMAX* getSBBMinMax();
  /// availableToSell in days of sales (sd_isodays days sold sd_isosales units); × 30 when nothing
  /// was sold.
  double getSkuDaysOfStock();
  /// Zeroes the sales figures, sd_lastFetch excepted.
  void ClearSdVariables();
  /// The branch's one-line address and display name, the availability; other names as the base.
  std::string getStrValue(const std::string& valueName) override;

  // Sales figures that callers fill and read.
  TDateTime sd_lastFetch;
  TDateTime sd_lastreceipt;
  TDateTime sd_lastsale;
  std::int32_t sd_prodsales = 0;
  std::int32_t sd_sales = 0;
  std::int32_t sd_isosales = 0;
  std::int32_t sd_isodays = 0;
  std::int32_t sd_prodavail = 0;
  std::int32_t sd_isoprodsales = 0;
  double sd_points = 0;

  // Working values that callers fill and read; no rule here reads them.

  /// The quantity sold since the last purchase-request generation, and when it was read.
  std::int32_t qtySoldFromLastPrGen = 0;
  TDateTime lastReadQtySoldFromLastPrGen;
  /// The next purchase order's arrival and quantity, and the quantity on order.
  bool tempPoInfoIsSet = false;
  TDateTime tempPoNxArrDate;
  std::int32_t tempPoNxQty = 0;
  std::int32_t tempPoOnOrder = 0;
  /// The availability given by the head office, when set.
  bool tempCorpAvailSetFromHo = false;
  std::int32_t tempCorpAvail = 0;
  std::int32_t tempSimOnOrder = 0;
  std::int32_t tempDip = 0;
  /// The fulfilment availability and what remains to allocate.
  std::int32_t tempMfsAvail = 0;
  std::int32_t tempMfsRemainToAllocate = 0;

 private:
  /// own for a product that is no kit or whose kit rows all have no quantity, else the fewest
  /// kits the components make: their availability, or their ONHAND when not `available`.
  std::int32_t KitQuantity(std::int32_t own, bool available);

  TBOCacheRef<TBoPRPRODUCT> FProduct;
  TBOCacheRef<TBoPRSALESBRANCH> FBranch;
  TBOCacheRef<TBoPRSALESBRANCH> FDebitBranch;
  TBOCacheRef<TBoPRSKUBYBRANCH> FDebitSBB;
  TBOCacheRef<TBoPRSBBMINMAX> FSBBMinMax;
};

class TBOPRBin final : public TBasePRBIN {
 public:
  TBOPRBin(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePRBIN(aPK, aBOAlias) {}

  /// BINID, DESCRIPTION, or "BINID - DESCRIPTION" when the description does not hold the id.
  std::string displayName();
  /// Whether items may be moved by hand out of this bin into destBin (none: anywhere).
  bool canBeAManualMoveSource(TBOPRBin* destBin);
  /// The sum of the bin's levels, queried on every read until a value is written.
  std::int32_t expectedCount();
  /// Stores the count; reads return it until InvalidateExpectedCount.
  void setExpectedCount(std::int32_t value);
  /// Reads query the levels again.
  void InvalidateExpectedCount();
  /// The sum of the manual counts of the bin's SKU rows.
  std::int32_t manualCount();
  /// "VAL_BIN_DESC": DESCRIPTION; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
  /// A scratch list of SKUs for callers.
  std::vector<std::string>& tempSkuSL() { return FTempSkuSL; }

 private:
  std::vector<std::string> FTempSkuSL;
  std::atomic<std::int32_t> FExpectedCount{0};
  std::atomic<bool> FExpectedCountInvalidated{true};
};

class TBoPRBINSKU final : public TBasePRBINSKU {
 public:
  TBoPRBINSKU(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePRBINSKU(aPK, aBOAlias) {}

  /// The row of these key values, its BRANCHID taken from the bin when empty.
  static TBoPRBINSKU* getInstance(const std::string& BINID, const std::string& SKUID,
                                  TActionIfNotFound actionIfNotFound, TActionIfFound actionIfFound,
                                  const std::string& aBOAlias = "");
  /// The row of this key, its BRANCHID taken from the bin when empty.
  static TBoPRBINSKU* getInstance(const TPrimaryKey& aPK, TActionIfNotFound actionIfNotFound,
                                  TActionIfFound actionIfFound, const std::string& aBOAlias = "");

  /// The SKU, none when missing; looked up once.
  TBoPRSKU* getSKU();
  /// The bin, none when missing; looked up once.
  TBOPRBin* getBin();
  /// The SKU's product, none without SKU or product.
  TBoPRPRODUCT* getProduct();
  /// An empty BRANCHID takes the bin's (raises EBONotFoundInDB when the bin is missing).
  void MakeSureBranchIdIsResolvedIfNecessary();
  /// "VAL_BIN_DESC": the bin's DESCRIPTION (raises when the bin is missing); other names as the
  /// base.
  std::string getStrValue(const std::string& valueName) override;

  /// A count in progress, filled by callers.
  std::int32_t manualcount = 0;
  /// A quantity to move out of this bin, filled by callers.
  std::int32_t tempQtyToMoveFromThisBin = 0;

 private:
  TBOCacheRef<TBoPRSKU> FSKU;
  TBOCacheRef<TBOPRBin> FBin;
};

class TBoPRSERIALNUM final : public TBasePRSERIALNUM {
 public:
  TBoPRSERIALNUM(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRSERIALNUM(aPK, aBOAlias) {}

  /// When the serial number entered its bin (UTC), as callers set it.
  TDateTime tempBinUtcTimestamp;
};

class TBoPRKITCSERIAL final : public TBasePRKITCSERIAL {
 public:
  TBoPRKITCSERIAL(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRKITCSERIAL(aPK, aBOAlias) {}

  /// "VAL_KITC_DESC": the component product's description, empty without it; other names as
  /// the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPRPRODBYBRANCH final : public TBasePRPRODBYBRANCH {
 public:
  TBoPRPRODBYBRANCH(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPRODBYBRANCH(aPK, aBOAlias) {}

  /// Sets ONHAND to the sum of the product's SKU quantities at the branch and writes the row
  /// when it differs (once more after a concurrent change).
  void SyncOnHandFromSkuByBranchInDatabase();
};

}  // namespace kestrune
