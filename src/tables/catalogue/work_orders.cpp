/*
 * Implements bill-of-material template lines and logo work orders. A level-2 line finds its
 * level-1 parent: same template, same ATYPEID, lowest ORDERINDEX. getPrice recurses through that
 * parent, so a level-2 price is a percentage of the parent's price, and the parent's price comes
 * from the tempKitValue set on the parent line. Logo work-order states are read from the WO_TYPE
 * and PRSTATUS codes. finalSku remembers which FINALSKU value its cached SKU belongs to, reading
 * and writing that cache under gBofSync.
 */
#include "tables/catalogue/work_orders.hpp"

#include "bo/bo_map.hpp"
#include "common/utils.hpp"
#include "db/bof_sync.hpp"
#include "tables/catalogue/catalogue_cache.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

// ---- Bill-of-material template lines
// ---------------------------------------------------------

bool TBoPRBOMTEMPLDETS::isLevel1() { return CTYPEID_Field().AsString().empty(); }

bool TBoPRBOMTEMPLDETS::isLevel2() { return !isLevel1(); }

TBoPRBOMTEMPLDETS* TBoPRBOMTEMPLDETS::getParentDet() {
  return CachedObject(FParentDet, [&]() -> TBoPRBOMTEMPLDETS* {
    if (!isLevel2()) return nullptr;
    // The template is loaded from the database when it is not in memory.
    TBOMap* lines = BOMTEMPLATEID_PRBOMTEMPLATE(anfLoadFromDB, afNothing)->PRBOMTEMPLDETS_Map();
    const std::string type = ATYPEID_Field().AsString();
    // The database gives the lines in no set order: the lowest index wins.
    TBoPRBOMTEMPLDETS* parent = nullptr;
    for (std::size_t i = 0; i < lines->count(); ++i) {
      auto* line = static_cast<TBoPRBOMTEMPLDETS*>(lines->getItem(i));
      // For example, two level-1 lines of the same ATYPEID with ORDERINDEX 5 and 2 give the one
      // with 2, whatever order the map holds them in.
      if (line->isLevel1() && line->ATYPEID_Field().AsString() == type &&
          (parent == nullptr ||
           line->ORDERINDEX_Field().AsInteger() < parent->ORDERINDEX_Field().AsInteger())) {
        parent = line;
      }
    }
    return parent;
  });
}

double TBoPRBOMTEMPLDETS::getPrice() {
  double price = 0;
  if (isLevel1()) {
    // For example, ATYPEPERC 40 and tempKitValue 250 give 100.00. A level-2 line with CTYPEPERC 25
    // under that parent then gives 25.00.
    price = ATYPEPERC_Field().AsFloat() / 100 * tempKitValue;
  } else if (TBoPRBOMTEMPLDETS* parent = getParentDet()) {
    price = CTYPEPERC_Field().AsFloat() / 100 * parent->getPrice();
  }
  // Each level is rounded before a child applies its percentage, so a level-2 price is based on
  // the parent's rounded price.
  return RoundToMultiple(price, 0.01);
}

// ---- Logo work orders
// ------------------------------------------------------------------------

bool TBoPWLOGO_WORKORDER::isRequest() { return WO_TYPE_Field().AsString() == "REQ"; }

bool TBoPWLOGO_WORKORDER::isSalesBo() { return WO_TYPE_Field().AsString() == "SBO"; }

bool TBoPWLOGO_WORKORDER::isOpen() { return PRSTATUS_Field().AsString() == "O"; }

bool TBoPWLOGO_WORKORDER::isCompletedButNotGivenToCustomer() {
  return PRSTATUS_Field().AsString() == "C";
}

bool TBoPWLOGO_WORKORDER::isGivenToCustomer() { return PRSTATUS_Field().AsString() == "G"; }

bool TBoPWLOGO_WORKORDER::isCompletedOrGivenToCustomer() {
  return isCompletedButNotGivenToCustomer() || isGivenToCustomer();
}

bool TBoPWLOGO_WORKORDER::canBeDeleted() { return isRequest() && isOpen(); }

// A sales back-order keeps its quantity even while open.
bool TBoPWLOGO_WORKORDER::canEditQty() { return !isCompletedOrGivenToCustomer() && !isSalesBo(); }

TBoPRSKU* TBoPWLOGO_WORKORDER::finalSku() {
  const std::string skuId = FINALSKU_Field().AsString();
  {
    TSyncWriteGuard guard(gBofSync);
    // An empty FINALSKU never counts as cached, so it is resolved again on each call, to null
    // without any lookup.
    if (!FLastFinalSkuIdResolved.empty() && FLastFinalSkuIdResolved == skuId &&
        FFinalSku.LookedUp()) {
      return FFinalSku.get();
    }
  }
  // The lookup runs with gBofSync released. Two threads may both look up the SKU, and the last one
  // to store its result wins.
  TBoPRSKU* sku =
      skuId.empty() ? nullptr : TBoPRSKU::getInstance(skuId, anfNilIfNotInDb, afNothing);
  TSyncWriteGuard guard(gBofSync);
  // Storing the id with the result makes a later change of FINALSKU miss the cache and look up
  // again.
  FLastFinalSkuIdResolved = skuId;
  FFinalSku.set(sku);
  return sku;
}

}  // namespace kestrune
