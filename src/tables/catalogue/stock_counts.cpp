/*
 * Finds each cycle count's SKU and builds the count's description, classification and product-code
 * texts from the SKU and its product. It also marks a count completed. An inventory transaction
 * resolves its SKU under the gBofSync write guard, and looks it up again whenever SKUID no longer
 * matches the held SKU. Both classes keep the SKU they found in an FSKU cache reference.
 */
#include "tables/catalogue/stock_counts.hpp"

#include "bo/language_utils.hpp"
#include "common/date_time.hpp"
#include "db/bof_sync.hpp"
#include "tables/catalogue/catalogue_cache.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/catalogue/reference.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

namespace {

/// The captions of a classification level in the user's language; empty when the level is
/// missing.
template <typename TLevel>
std::string LevelText(TLevel&& level) {
  // A level getter may raise EBONotFoundInDB or return none. Both cases give an empty caption, so
  // one missing level does not stop the rest of the classification text.
  try {
    auto* row = level();
    return row != nullptr ? getBilingualText(row->CAPTION_1_Field().AsString(),
                                             row->CAPTION_2_Field().AsString(), true)
                          : "";
  } catch (const EBONotFoundInDB&) {
    return "";
  }
}

}  // namespace

TBoPRSKU* TBoPRCYCLECOUNTS::getSku() {
  return CachedObject(FSKU, [&] {
    return TBoPRSKU::getInstance(SKUID_Field().AsString(), anfNilIfNotInDb, afNothing);
  });
}

std::string TBoPRCYCLECOUNTS::Classification(TBoPRSKU& sku) {
  TBoPRPRODUCT* product = sku.getProduct();
  if (product == nullptr) return "";
  // The classification is built from the parts in a fixed order. Example: department "Tools",
  // class "Saws", ids 12 and 3, subclass "Hand" give "Tools - Saws (12-3) Hand". A missing level
  // leaves its slot empty but keeps the separators.
  return LevelText([&] { return product->getDept(); }) + " - " +
         LevelText([&] { return product->getPClass(); }) + " (" +
         product->PCLASSID_Field().AsString() + "-" + product->PSUBCLASSID_Field().AsString() +
         ") " + LevelText([&] { return product->getPSubclass(); });
}

std::string TBoPRCYCLECOUNTS::getStrValue(const std::string& valueName) {
  const bool own = valueName == "VAL_CC_DESC" || valueName == "VAL_CC_CLASSIFICATION" ||
                   valueName == "VAL_CC_PRODUCT_CODE";
  // Names outside these three go to the base before any SKU lookup, so they never touch the
  // database here.
  if (!own) return TBasePRCYCLECOUNTS::getStrValue(valueName);
  TBoPRSKU* sku = getSku();
  if (sku == nullptr) return "";
  if (valueName == "VAL_CC_DESC") return sku->prodAndSkuDescSimple();
  if (valueName == "VAL_CC_CLASSIFICATION") return Classification(*sku);
  TBoPRPRODUCT* product = sku->getProduct();
  return product != nullptr ? product->PRODUCTCODE_Field().AsString() : "";
}

void TBoPRCYCLECOUNTS::MarkAsCompleted() {
  COMPLETED_Field().SetAsString("C");
  // The column holds the day only: the time of day would make the next write's check fail.
  COUNTTIME_Field().SetAsDateTime(DateOf(Now()));
  WriteToDB(boukUpdate, false, false, false, true);
}

TBoPRSKU* TBoPWINVSKUTR::getSku(TActionIfNotFound anf) {
  const std::string skuId = SKUID_Field().AsString();
  {
    // The guard is held only to read the cache and is released before getInstance. Two callers may
    // therefore both look up the SKU, and the later set wins.
    TSyncWriteGuard guard(gBofSync);
    TBoPRSKU* held = FSKU.get();
    // A held SKU is reused only while its id still equals SKUID. Changing SKUID makes the next
    // call look it up again.
    if (held != nullptr && held->SKUID_Field().AsString() == skuId) return held;
  }
  TBoPRSKU* sku = TBoPRSKU::getInstance(skuId, anf, afNothing);
  TSyncWriteGuard guard(gBofSync);
  FSKU.set(sku);
  return sku;
}

}  // namespace kestrune
