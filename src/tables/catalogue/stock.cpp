/*
 * Computes stock figures from the quantity fields of stock rows: for a SKU at a branch, for a SKU
 * across branches, for bins, and for a product per branch. A kit's availability to sell is the
 * number of whole kits its components allow at the same branch, so availableToSell calls itself
 * through KitQuantity. A thread-local stack of rows under evaluation stops a kit that contains
 * itself. Related rows are held through CachedObject. A bin keeps its expected count in atomics
 * until it is invalidated.
 */
#include "tables/catalogue/stock.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "bo/bo_exceptions.hpp"
#include "bo/bo_map.hpp"
#include "common/utils.hpp"
#include "db/bo_connections.hpp"
#include "tables/catalogue/catalogue_cache.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/store/branches.hpp"

namespace kestrune {

namespace {

// The stock rows whose availability this thread is computing: a kit that contains itself,
// directly or through other kits, would otherwise recurse until the stack overflows.
thread_local std::vector<TBoPRSKUBYBRANCH*> gRowsBeingEvaluated;

// Pushes a row on construction and pops it on destruction, so the stack also unwinds when
// availableToSell throws. It cannot be copied, so no pop is ever doubled.
class TEvaluationMark {
 public:
  explicit TEvaluationMark(TBoPRSKUBYBRANCH* row) { gRowsBeingEvaluated.push_back(row); }
  ~TEvaluationMark() { gRowsBeingEvaluated.pop_back(); }
  TEvaluationMark(const TEvaluationMark&) = delete;
  TEvaluationMark& operator=(const TEvaluationMark&) = delete;
};

// A linear scan over a stack that is only as deep as the current kit nesting.
bool BeingEvaluated(TBoPRSKUBYBRANCH* row) {
  return std::find(gRowsBeingEvaluated.begin(), gRowsBeingEvaluated.end(), row) !=
         gRowsBeingEvaluated.end();
}

/// Whether the SKU's dimension elements equal every asked one that is not "*".
bool MatchesDims(TBoPRSKU& sku, const std::string& dim1, const std::string& dim2,
                 const std::string& dim3) {
  // "*" matches any element, including an empty one. For example, ("A", "*", "*") matches every
  // SKU whose dim1 is A.
  return (dim1 == "*" || sku.dim1() == dim1) && (dim2 == "*" || sku.dim2() == dim2) &&
         (dim3 == "*" || sku.dim3() == dim3);
}

bool AllDims(const std::string& dim1, const std::string& dim2, const std::string& dim3) {
  return dim1 == "*" && dim2 == "*" && dim3 == "*";
}

}  // namespace

// ---- Stock of a SKU at a branch
// --------------------------------------------------------------

std::int32_t TBoPRSKUBYBRANCH::availableToSell() {
  // Example: on hand 10, reserved 2, sales back orders 1 and quarantine 1 give 6. The result can
  // be negative.
  const std::int32_t own = ONHAND_Field().AsInteger() - RESERVED_Field().AsInteger() -
                           SALESBO_Field().AsInteger() - QUARANTINE_Field().AsInteger();
  getBranch();
  // The mark goes on before the kit components are read, so a component that leads back to this
  // row finds it under evaluation.
  TEvaluationMark mark(this);
  return KitQuantity(own, true);
}

std::int32_t TBoPRSKUBYBRANCH::onHandKitCompatible() {
  // Uses each component's raw ONHAND rather than its availableToSell, so there is no recursion and
  // no mark is needed.
  return KitQuantity(ONHAND_Field().AsInteger(), false);
}

std::int32_t TBoPRSKUBYBRANCH::KitQuantity(std::int32_t own, bool available) {
  TBoPRPRODUCT* product = getProduct();
  // A missing or non-kit product answers with the row's own quantity.
  if (product == nullptr || !product->isKit()) return own;
  TBOMap* kitRows = product->PRKIT_Map();
  std::int32_t kits = INT_MAX;
  const std::string branchId = BRANCHID_Field().AsString();
  for (std::size_t i = 0; i < kitRows->count(); ++i) {
    auto* kitRow = static_cast<TBoPRKIT*>(kitRows->getItem(i));
    const std::int32_t qty = kitRow->QTY_Field().AsInteger();
    // Kit lines with zero or negative quantity are ignored, which also avoids a division by zero.
    if (qty <= 0) continue;
    TBoPRSKUBYBRANCH* component = TBoPRSKUBYBRANCH::getInstance(
        kitRow->SKUID_Field().AsString(), branchId, anfNilIfNotInDb, afNothing);
    if (component == nullptr || (available && BeingEvaluated(component))) {
      // A missing component row or a cycle sets zero kits, but the loop goes on. A later negative
      // quotient can still lower the result below zero.
      kits = 0;
      continue;
    }
    const std::int32_t componentQty =
        available ? component->availableToSell() : component->ONHAND_Field().AsInteger();
    // Integer division rounds toward zero. For example, components with 7 and 10 available on
    // lines of 2 and 3 give min(3, 3) = 3 kits.
    kits = std::min(kits, componentQty / qty);
  }
  // If kits is still INT_MAX, no line had a positive quantity, so the row's own quantity is used.
  return kits == INT_MAX ? own : kits;
}

TBoPRPRODUCT* TBoPRSKUBYBRANCH::getProduct() {
  // Both the SKU and the product are looked up with anfNilIfNotInDb, so a missing SKU or product
  // gives null.
  return CachedObject(FProduct, [&]() -> TBoPRPRODUCT* {
    TBoPRSKU* sku = TBoPRSKU::getInstance(SKUID_Field().AsString(), anfNilIfNotInDb, afNothing);
    if (sku == nullptr) return nullptr;
    return TBoPRPRODUCT::getInstance(sku->PRODUCTID_Field().AsString(), anfNilIfNotInDb, afNothing);
  });
}

TBoPRSALESBRANCH* TBoPRSKUBYBRANCH::getBranch() {
  return CachedObject(
      FBranch,
      [&] {
        return TBoPRSALESBRANCH::getInstance(BRANCHID_Field().AsString(), anfLoadFromDB, afNothing);
      },
      false);
}

TBoPRSALESBRANCH* TBoPRSKUBYBRANCH::getDebitBranch() {
  return CachedObject(
      FDebitBranch,
      [&] {
        TBoPRSALESBRANCH* branch =
            TBoPRSALESBRANCH::getInstance(BRANCHID_Field().AsString(), anfLoadFromDB, afNothing);
        // The debit branch is the branch whose id the row's branch returns from getDebitBranchId.
        // The row's branch is looked up again here rather than through getBranch.
        return TBoPRSALESBRANCH::getInstance(branch->getDebitBranchId(), anfLoadFromDB, afNothing);
      },
      false);
}

TBoPRSKUBYBRANCH* TBoPRSKUBYBRANCH::getDebitSBB() {
  return CachedObject(
      FDebitSBB,
      [&] {
        // Finds this SKU's row at the debit branch, resolving getDebitBranch first.
        return TBoPRSKUBYBRANCH::getInstance(SKUID_Field().AsString(),
                                             getDebitBranch()->BRANCHID_Field().AsString(),
                                             anfLoadFromDB, afNothing);
      },
      false);
}

TBoPRSBBMINMAX* TBoPRSKUBYBRANCH::getSBBMinMax() {
  return CachedObject(FSBBMinMax, [&] {
    return TBoPRSBBMINMAX::getInstance(SKUID_Field().AsString(), BRANCHID_Field().AsString(),
                                       anfNilIfNotInDb, afNothing);
  });
}

double TBoPRSKUBYBRANCH::getSkuDaysOfStock() {
  // Nothing sold: 30 days per unit whatever the period, also for a period of 0 days.
  if (sd_isosales == 0) return availableToSell() * 30.0;
  // Example: 6 available, sd_isodays 30 and sd_isosales 10 give 6 × 30 / 10 = 18.0 days.
  return availableToSell() * (static_cast<double>(sd_isodays) / sd_isosales);
}

void TBoPRSKUBYBRANCH::ClearSdVariables() {
  // Resets the sd_ working values to zero or an empty date before a new stock-days pass.
  sd_lastreceipt = TDateTime();
  sd_lastsale = TDateTime();
  sd_prodsales = 0;
  sd_sales = 0;
  sd_isosales = 0;
  sd_isodays = 0;
  sd_prodavail = 0;
  sd_isoprodsales = 0;
  sd_points = 0;
}

std::string TBoPRSKUBYBRANCH::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_SBB_BR_ADDRESS_ONE_LINE") {
    return getBranch()->getAddressOnOneLine(false, true);
  }
  if (valueName == "VAL_SBB_AVAIL_TO_SELL") return std::to_string(availableToSell());
  if (valueName == "VAL_SBB_BR_DISPLAYNAME") return getBranch()->displayName();
  return TBasePRSKUBYBRANCH::getStrValue(valueName);
}

// ---- Corporate availability of a SKU
// ---------------------------------------------------------

std::int32_t TBoPRSKU::getCorpAvailableToShip() {
  std::int32_t total = 0;
  TBOMap* rows = PRSKUBYBRANCH_Map();
  for (std::size_t i = 0; i < rows->count(); ++i) {
    auto* row = static_cast<TBoPRSKUBYBRANCH*>(rows->getItem(i));
    TBoPRSALESBRANCH* branch = row->BRANCHID_PRSALESBRANCH(anfNilIfNotInDb, afNothing);
    // Rows whose branch is missing or does not ship (CANSHIP not "Y") add nothing.
    if (branch == nullptr || branch->CANSHIP_Field().AsString() != "Y") continue;
    // A negative availability counts as zero, so an oversold branch does not lower the total. For
    // example, 5, -3 and 2 give 7.
    total += std::max(row->availableToSell(), 0);
  }
  return total;
}

std::int32_t TBoPRSKU::getCorpAvailToSell() {
  // A figure set from the head office replaces the branch sum entirely.
  if (tempCorpAvailSetFromHo) return tempCorpAvail;
  std::int32_t total = 0;
  TBOMap* rows = PRSKUBYBRANCH_Map();
  for (std::size_t i = 0; i < rows->count(); ++i) {
    total += std::max(static_cast<TBoPRSKUBYBRANCH*>(rows->getItem(i))->availableToSell(), 0);
  }
  return total;
}

std::int32_t TBoPRSKU::getCorpAvailForPreSale() {
  std::int32_t total = 0;
  TBOMap* rows = PRSKUBYBRANCH_Map();
  for (std::size_t i = 0; i < rows->count(); ++i) {
    auto* row = static_cast<TBoPRSKUBYBRANCH*>(rows->getItem(i));
    TBoPRSALESBRANCH* branch = row->BRANCHID_PRSALESBRANCH(anfNilIfNotInDb, afNothing);
    if (branch == nullptr) continue;
    // Only warehouses (BRANCHTYPE "W") add ONHAND and ONORDER, but every row with a known branch
    // subtracts its reservations and back orders, so the total may be negative.
    if (branch->BRANCHTYPE_Field().AsString() == "W") {
      total += row->ONHAND_Field().AsInteger() + row->ONORDER_Field().AsInteger();
    }
    total -= row->RESERVED_Field().AsInteger() + row->SALESBO_Field().AsInteger();
  }
  return total;
}

// ---- Bins
// ------------------------------------------------------------------------------------

std::string TBOPRBin::displayName() {
  const std::string binId = BINID_Field().AsString();
  const std::string description = DESCRIPTION_Field().AsString();
  // Example: BINID "A1" with description "Shelf" gives "A1 - Shelf". A description that already
  // contains "A1" is shown alone, and no description gives "A1".
  if (description.empty()) return binId;
  if (description.find(binId) != std::string::npos) return description;
  return binId + " - " + description;
}

bool TBOPRBin::canBeAManualMoveSource(TBOPRBin* destBin) {
  // Pipes around the flag make the lookup match whole tokens only. "|REC|" is found only in the
  // longer list, and an empty flag becomes "||", which is in neither list, so that bin may be a
  // source.
  const std::string flag = "|" + SYSTEMFLAG_Field().AsString() + "|";
  // A move into a TROT bin also rules out REC and RSTK bins as sources.
  if (destBin != nullptr && destBin->SYSTEMFLAG_Field().AsString() == "TROT") {
    return std::string("|REC|RSTK|TRIN|TROT|LAY|SPCO|").find(flag) == std::string::npos;
  }
  return std::string("|TRIN|TROT|LAY|SPCO|").find(flag) == std::string::npos;
}

std::int32_t TBOPRBin::expectedCount() {
  // While not invalidated, returns the last stored count without a query.
  if (!FExpectedCountInvalidated.load()) return FExpectedCount.load();
  const std::int32_t count = TrimStrToInt(BoGetSqlValueStr(
      "BO_PR", "select sum(binlevel) from PRBINSKU where branchid = ? and binid = ?", false, "0",
      {TDbValue(BRANCHID_Field().AsString()), TDbValue(BINID_Field().AsString())}));
  // The queried sum is stored but the invalidated flag is not cleared, so each call queries again
  // until setExpectedCount clears it.
  FExpectedCount.store(count);
  return count;
}

void TBOPRBin::setExpectedCount(std::int32_t value) {
  FExpectedCount.store(value);
  FExpectedCountInvalidated.store(false);
}

void TBOPRBin::InvalidateExpectedCount() { FExpectedCountInvalidated.store(true); }

std::int32_t TBOPRBin::manualCount() {
  std::int32_t total = 0;
  TBOMap* rows = PRBINSKU_Map();
  for (std::size_t i = 0; i < rows->count(); ++i) {
    // Sums the manualcount member of each row in the bin's PRBINSKU map.
    total += static_cast<TBoPRBINSKU*>(rows->getItem(i))->manualcount;
  }
  return total;
}

std::string TBOPRBin::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_BIN_DESC") return DESCRIPTION_Field().AsString();
  return TBasePRBIN::getStrValue(valueName);
}

// ---- SKUs in bins
// ----------------------------------------------------------------------------

TBoPRBINSKU* TBoPRBINSKU::getInstance(const std::string& BINID, const std::string& SKUID,
                                      TActionIfNotFound actionIfNotFound,
                                      TActionIfFound actionIfFound, const std::string& aBOAlias) {
  // Builds the primary key from BINID then SKUID, in that order, against the class's PK structure.
  // It goes through the overload below so BRANCHID gets filled in.
  return getInstance(
      initPkValues(StaticClassInfo().PKStructure, std::vector<TPKValue>{BINID, SKUID}),
      actionIfNotFound, actionIfFound, aBOAlias);
}

TBoPRBINSKU* TBoPRBINSKU::getInstance(const TPrimaryKey& aPK, TActionIfNotFound actionIfNotFound,
                                      TActionIfFound actionIfFound, const std::string& aBOAlias) {
  TBoPRBINSKU* row = TBasePRBINSKU::getInstance(aPK, actionIfNotFound, actionIfFound, aBOAlias);
  // A row found without a BRANCHID takes its bin's BRANCHID, so callers that compare bin rows by
  // branch can match it.
  if (row != nullptr) row->MakeSureBranchIdIsResolvedIfNecessary();
  return row;
}

TBoPRSKU* TBoPRBINSKU::getSKU() {
  return CachedObject(FSKU, [&] { return SKUID_PRSKU(anfNilIfNotInDb, afNothing); });
}

TBOPRBin* TBoPRBINSKU::getBin() {
  return CachedObject(FBin, [&] { return BINID_PRBIN(anfNilIfNotInDb, afNothing); });
}

TBoPRPRODUCT* TBoPRBINSKU::getProduct() {
  TBoPRSKU* sku = getSKU();
  return sku != nullptr ? sku->getProduct() : nullptr;
}

void TBoPRBINSKU::MakeSureBranchIdIsResolvedIfNecessary() {
  // Rows that already carry a BRANCHID are left untouched, and a missing bin leaves the field
  // empty.
  if (!BRANCHID_Field().AsString().empty()) return;
  TBOPRBin* bin = BINID_PRBIN(anfLoadFromDB, afNothing);
  if (bin != nullptr) BRANCHID_Field().SetAsString(bin->BRANCHID_Field().AsString());
}

std::string TBoPRBINSKU::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_BIN_DESC") {
    TBOPRBin* bin = BINID_PRBIN(anfLoadFromDB, afNothing);
    return bin != nullptr ? bin->DESCRIPTION_Field().AsString() : "";
  }
  return TBasePRBINSKU::getStrValue(valueName);
}

// ---- Serialised kit components
// -----------------------------------------------------------------------

std::string TBoPRKITCSERIAL::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_KITC_DESC") {
    const std::string productId = KITC_PRODUCTID_Field().AsString();
    if (productId.empty()) return "";
    TBoPRPRODUCT* product = TBoPRPRODUCT::getInstance(productId, anfNilIfNotInDb, afNothing);
    return product != nullptr ? product->getDesc(false, lUnknown) : "";
  }
  return TBasePRKITCSERIAL::getStrValue(valueName);
}

// ---- A product's stock per branch
// ----------------------------------------------------------------

void TBoPRPRODBYBRANCH::SyncOnHandFromSkuByBranchInDatabase() {
  // Recomputes the product's on-hand quantity at this branch as the sum over all of its SKUs' rows
  // at that branch.
  const std::int32_t sum = TrimStrToInt(BoGetSqlValueStr(
      BOAlias(),
      "select sum(sbb.onhand) from prsku s join prskubybranch sbb on (s.skuid = sbb.skuid) "
      "where s.productid = ? and sbb.branchid = ?",
      false, "0", {TDbValue(PRODUCTID_Field().AsString()), TDbValue(BRANCHID_Field().AsString())}));
  // The row is written only when the sum differs, so an unchanged value causes no database write.
  if (sum == ONHAND_Field().AsInteger()) return;
  ONHAND_Field().SetAsInteger(sum);
  WriteToDBRefreshOnOptLock();
}

TBoPRPRODBYBRANCH* TBoPRPRODUCT::prodByBranch(const std::string& aBranchid) {
  {
    // A one-entry cache of the last branch asked for, read and written under gBofSync. The lookup
    // itself runs outside the lock.
    TSyncWriteGuard guard(gBofSync);
    TBoPRPRODBYBRANCH* held = FProdByBranch.get();
    if (held != nullptr && held->BRANCHID_Field().AsString() == aBranchid) return held;
  }
  TBoPRPRODBYBRANCH* row = TBoPRPRODBYBRANCH::getInstance(PRODUCTID_Field().AsString(), aBranchid,
                                                          anfNilIfNotInDb, afNothing);
  TSyncWriteGuard guard(gBofSync);
  // A null result is stored too, so the next call for that branch misses the cache and looks it up
  // again.
  FProdByBranch.set(row);
  return row;
}

std::int32_t TBoPRPRODUCT::getTotalInStoreOnHand(const std::string& branchid,
                                                 const std::string& dim1, const std::string& dim2,
                                                 const std::string& dim3) {
  // When all three dimensions are "*", the product-level row's ONHAND is read directly. Otherwise
  // the matching SKU rows at the branch are summed, and missing rows add 0.
  if (AllDims(dim1, dim2, dim3)) {
    TBoPRPRODBYBRANCH* row = TBoPRPRODBYBRANCH::getInstance(PRODUCTID_Field().AsString(), branchid,
                                                            anfNilIfNotInDb, afNothing);
    return row != nullptr ? row->ONHAND_Field().AsInteger() : 0;
  }
  std::int32_t total = 0;
  TBOMap* skus = PRSKU_Map();
  for (std::size_t i = 0; i < skus->count(); ++i) {
    auto* sku = static_cast<TBoPRSKU*>(skus->getItem(i));
    if (!MatchesDims(*sku, dim1, dim2, dim3)) continue;
    TBoPRSKUBYBRANCH* row = TBoPRSKUBYBRANCH::getInstance(sku->SKUID_Field().AsString(), branchid,
                                                          anfNilIfNotInDb, afNothing);
    if (row != nullptr) total += row->ONHAND_Field().AsInteger();
  }
  return total;
}

std::int32_t TBoPRPRODUCT::getTotalCorpOnHand(const std::string& dim1, const std::string& dim2,
                                              const std::string& dim3) {
  // When all three dimensions are "*", the product's own ONHAND is returned. Otherwise ONHANDCORP
  // of the matching SKUs is summed.
  if (AllDims(dim1, dim2, dim3)) return ONHAND_Field().AsInteger();
  std::int32_t total = 0;
  TBOMap* skus = PRSKU_Map();
  for (std::size_t i = 0; i < skus->count(); ++i) {
    auto* sku = static_cast<TBoPRSKU*>(skus->getItem(i));
    if (MatchesDims(*sku, dim1, dim2, dim3)) total += sku->ONHANDCORP_Field().AsInteger();
  }
  return total;
}

bool TBoPRPRODUCT::hasBinLevelsInTheStore(const std::string& branchId, bool includeBinLevelsAtZero,
                                          bool refreshBinSkuMapFromDb) {
  if (branchId.empty()) return false;
  TBOMap* skus = PRSKU_Map();
  for (std::size_t i = 0; i < skus->count(); ++i) {
    // The whole map, filtered here: a map filtered by branch would answer for that branch only.
    TBOMap* bins =
        static_cast<TBoPRSKU*>(skus->getItem(i))->PRBINSKU_Map("", refreshBinSkuMapFromDb);
    for (std::size_t j = 0; j < bins->count(); ++j) {
      auto* bin = static_cast<TBoPRBINSKU*>(bins->getItem(j));
      // With includeBinLevelsAtZero false, only non-zero levels count. The first qualifying bin
      // row at the branch ends the search.
      if ((includeBinLevelsAtZero || bin->BINLEVEL_Field().AsInteger() != 0) &&
          bin->BRANCHID_Field().AsString() == branchId) {
        return true;
      }
    }
  }
  return false;
}

bool TBoPRPRODUCT::CanBeSoldBySellingLocation(TBoPRSALESBRANCH* sellingLocation) {
  const std::string status = INVCREATESTAT_Field().AsString();
  // Statuses "X" and "K" block the sale everywhere, before the location is considered.
  if (status == "X" || status == "K") return false;
  if (sellingLocation == nullptr) return true;
  TBoPRPRODBYBRANCH* row = TBoPRPRODBYBRANCH::getInstance(
      PRODUCTID_Field().AsString(), sellingLocation->BRANCHID_Field().AsString(), anfNilIfNotInDb,
      afNothing);
  // A missing product row at the location allows the sale. Only a STOCKFLAG of exactly "N" forbids
  // it.
  return row == nullptr || row->STOCKFLAG_Field().AsString() != "N";
}

}  // namespace kestrune
