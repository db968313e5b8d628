/*
 * Computes a SKU's derived values from its characteristic values, its product and its codes, and
 * decides which kinds of SKU it is. Most values are computed inside CachedText or CachedObject
 * callbacks and held in per-SKU F fields. The dimension elements (dim1 to dim3) feed the
 * descriptions, the sort keys and the embroidery checks. The product feeds the kinds and the
 * product-level texts. Warranty membership is loaded once per process into a set of keys that
 * every SKU shares.
 */
#include "tables/catalogue/sku.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "bo/bo_map.hpp"
#include "bo/language_utils.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "tables/catalogue/catalogue_cache.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

std::atomic<bool> gDescCaseEnabled{true};
std::string gProductDescMode = "N";

namespace {

// Passed as the not-computed marker for the dimension slots, whose fields start with this same
// text. This keeps an empty result (no element) apart from a value never looked up.
const std::string kNotComputed = "??????";

/// One characteristic value's element text for a SKU description; empty when left out.
std::string ElementText(std::string text) {
  // Only these three exact spellings are dropped. "n/a" in lower case is kept and cased like any
  // other text.
  if (text == "???" || text == "NA" || text == "N/A") return "";
  // The second argument is true only for text longer than two characters counted after UTF-8
  // decoding, so a two-letter text such as "XL" gets false.
  return ProperCase(text, Utf8Decode(text).size() > 2);
}

/// The order key of one dimension element: ORDERINDEX on at least 8 digits, "_", CAPTION_1.
std::string ElementOrderKey(const std::string& elementId) {
  if (elementId.empty()) return "";
  TBoPRSCARACTELEMENTS* element =
      TBoPRSCARACTELEMENTS::getInstance(elementId, anfNilIfNotInDb, afNothing);
  if (element == nullptr) return "";
  char order[16];
  // The precision pads with zeros to eight digits, so keys compare as text in ORDERINDEX order.
  // For example, 42 becomes "00000042", and the key is "00000042_" followed by the caption.
  std::snprintf(order, sizeof order, "%-8.8d", element->ORDERINDEX_Field().AsInteger());
  return std::string(order) + "_" + element->CAPTION_1_Field().AsString();
}

}  // namespace

TBoPRPRODUCT* TBoPRSKU::getProduct() {
  // A missing product comes back as null, so every caller below checks for it.
  return CachedObject(
      FProduct, [&] { return PRODUCTID_PRPRODUCT(anfNilIfNotInDb, afNothing); }, false);
}

// ---- Dimensions
// ------------------------------------------------------------------------------

std::string TBoPRSKU::Dim(int orderIndex) {
  // orderIndex must be 1, 2 or 3, since it indexes the three slots. The first value with a
  // matching ORDERINDEX wins, and no match gives an empty element id.
  return CachedText(FDim[orderIndex - 1], kNotComputed, [&] {
    TBOMap* values = PRSCARACTVALUE_Map();
    for (std::size_t i = 0; i < values->count(); ++i) {
      auto* value = static_cast<TBoPRSCARACTVALUE*>(values->getItem(i));
      if (value->ORDERINDEX_Field().AsInteger() == orderIndex) {
        return value->SELEMID_Field().AsString();
      }
    }
    return std::string();
  });
}

std::string TBoPRSKU::DimEleClass(int orderIndex) {
  // Reads the product's admissible characteristic at the same position, so dim1EleClass names the
  // characteristic whose element dim1 holds. No product or no such position gives empty.
  return CachedText(FDimEleClass[orderIndex - 1], kNotComputed, [&] {
    TBoPRPRODUCT* product = getProduct();
    if (product == nullptr) return std::string();
    TBOMap* positions = product->PRPRODUCTADMISSIBLESCARACT_Map();
    for (std::size_t i = 0; i < positions->count(); ++i) {
      auto* position = static_cast<TBoPRPRODUCTADMISSIBLESCARACT*>(positions->getItem(i));
      if (position->ORDERINDEX_Field().AsInteger() == orderIndex) {
        return position->SCARACTID_Field().AsString();
      }
    }
    return std::string();
  });
}

std::string TBoPRSKU::dim1() { return Dim(1); }
std::string TBoPRSKU::dim2() { return Dim(2); }
std::string TBoPRSKU::dim3() { return Dim(3); }
std::string TBoPRSKU::dim1EleClass() { return DimEleClass(1); }
std::string TBoPRSKU::dim2EleClass() { return DimEleClass(2); }
std::string TBoPRSKU::dim3EleClass() { return DimEleClass(3); }

// ---- Descriptions
// ----------------------------------------------------------------------------

std::string TBoPRSKU::skuDesc1() {
  return CachedText(FSkuDesc1, "", [&] {
    std::string desc;
    TBOMap* values = PRSCARACTVALUE_Map();
    for (std::size_t i = 0; i < values->count(); ++i) {
      auto* value = static_cast<TBoPRSCARACTVALUE*>(values->getItem(i));
      const std::string elementId = value->SELEMID_Field().AsString();
      // Values without an element are skipped rather than shown as blanks.
      if (elementId.empty()) continue;
      // The element is loaded with anfLoadFromDB and used at once, so each non-empty SELEMID must
      // name an element row. An element with no caption shows its id instead.
      std::string caption =
          value->SELEMID_PRSCARACTELEMENTS(anfLoadFromDB, afNothing)->CAPTION_1_Field().AsString();
      if (caption.empty()) caption = elementId;
      AppendWithSeparator(desc, ElementText(caption), ", ");
    }
    return desc;
  });
}

std::string TBoPRSKU::skuDesc2() {
  return CachedText(FSkuDesc2, "", [&] {
    std::string desc;
    TBOMap* values = PRSCARACTVALUE_Map();
    for (std::size_t i = 0; i < values->count(); ++i) {
      auto* value = static_cast<TBoPRSCARACTVALUE*>(values->getItem(i));
      if (value->SELEMID_Field().AsString().empty()) continue;
      TBoPRSCARACTELEMENTS* element = value->SELEMID_PRSCARACTELEMENTS(anfLoadFromDB, afNothing);
      // Unlike skuDesc1, a missing language-2 caption falls back to the language-1 caption, not to
      // the element id.
      std::string caption = element->CAPTION_2_Field().AsString();
      if (caption.empty()) caption = element->CAPTION_1_Field().AsString();
      AppendWithSeparator(desc, ElementText(caption), ", ");
    }
    return desc;
  });
}

std::string TBoPRSKU::skuText() { return getBilingualText(skuDesc1(), skuDesc2(), false); }

std::string TBoPRSKU::productAndSkuDesc() {
  TBoPRPRODUCT* product = getProduct();
  std::string text = product != nullptr ? product->getDesc(true, lUnknown) : "";
  // The SKUID sits between the product description and the SKU text. prodAndSkuDescSimple below
  // builds the same text without it.
  AppendWithSeparator(text, SKUID_Field().AsString(), " - ");
  AppendWithSeparator(text, skuText(), " - ");
  return text;
}

std::string TBoPRSKU::prodAndSkuDescSimple() {
  TBoPRPRODUCT* product = getProduct();
  std::string text = product != nullptr ? product->getDesc(true, lUnknown) : "";
  AppendWithSeparator(text, skuText(), " - ");
  return text;
}

std::string TBoPRSKU::getStrValue(const std::string& valueName) {
  // Reports whatever callers last stored, as a decimal integer. It is 0 until set.
  if (valueName == "VAL_LAST_INV_ADJ_QTY_FETCHED") return std::to_string(latestInvAdjQtyFetched);
  if (valueName == "VAL_PROD_AND_SKU_DESC_1") return productAndSkuDesc();
  if (valueName == "VAL_PROD_AND_SKU_DESC_SIMPLE") return prodAndSkuDescSimple();
  if (valueName == "VAL_SKU_DESC") return skuText();
  if (valueName == "VAL_PRODUCT_CODE") {
    TBoPRPRODUCT* product = getProduct();
    return product != nullptr ? product->PRODUCTCODE_Field().AsString() : "";
  }
  return TBasePRSKU::getStrValue(valueName);
}

// ---- Sort keys and codes
// ---------------------------------------------------------------------

std::string TBoPRSKU::SortKeyByProductCodeElementOrders() {
  return CachedText(FSortKeyByProductCodeElementOrders, "", [&] {
    TBoPRPRODUCT* product = getProduct();
    std::string key = product != nullptr ? product->PRODUCTCODE_Field().AsString() : "";
    // Each dimension adds its "_" even when empty, so every key keeps three slots. For example,
    // product code P with only dim1 set gives "P_00000042_X__".
    for (const std::string& element : {dim1(), dim2(), dim3()}) {
      key += "_" + ElementOrderKey(element);
    }
    return key;
  });
}

std::string TBoPRSKU::SortKeyByDeptClSclProductCodeElementOrders() {
  return CachedText(FSortKeyByDeptClSclProductCodeElementOrders, "", [&] {
    TBoPRPRODUCT* product = getProduct();
    // Without a product, the department, class and subclass parts are empty, leaving three "_"
    // separators before the product-code key.
    if (product == nullptr) return "___" + SortKeyByProductCodeElementOrders();
    TBoPRPMERCHDEPT* dept = product->getDept();
    const std::string deptId = dept != nullptr ? dept->MERCHDEPTID_Field().AsString() : "";
    return deptId + "_" + product->PCLASSID_Field().AsString() + "_" +
           product->PSUBCLASSID_Field().AsString() + "_" + SortKeyByProductCodeElementOrders();
  });
}

std::string TBoPRSKU::getVendorBarcode() {
  return CachedText(FVendorBarcode, "", [&] {
    const std::string skuId = SKUID_Field().AsString();
    std::string otherCode;
    TBOMap* codes = PRSKUCODE_Map();
    for (std::size_t i = 0; i < codes->count(); ++i) {
      auto* code = static_cast<TBoPRSKUCODE*>(codes->getItem(i));
      const std::string text = code->SKUCODE_Field().AsString();
      // The first code flagged "Y" is returned at once. Otherwise the last code that differs from
      // SKUID is kept. Example: codes SKUID, A and B with no flag give B, and SKUID alone gives
      // SKUID.
      if (code->VENDORBARCODE_Field().AsString() == "Y") return text;
      if (text != skuId) otherCode = text;
    }
    return otherCode.empty() ? skuId : otherCode;
  });
}

// ---- Kinds
// -----------------------------------------------------------------------------------

bool TBoPRSKU::isAssemblyKit() {
  TBoPRPRODUCT* product = getProduct();
  return product != nullptr && product->isAssemblyKit();
}

bool TBoPRSKU::isBomKit() {
  TBoPRPRODUCT* product = getProduct();
  return product != nullptr && product->isBomKit();
}

bool TBoPRSKU::isBinable() {
  // The answer is held in FBinable as "Y" or "N" text and turned back into a bool on every call.
  return YNToBool(CachedText(FBinable, "", [&] {
    TBoPRPRODUCT* product = getProduct();
    return BoolToYN(product != nullptr ? product->isBinable() : gDefaultBinable);
  }));
}

TBoPRPCLASS* TBoPRSKU::getPClass() {
  TBoPRPRODUCT* product = getProduct();
  if (product == nullptr) return nullptr;
  TBoPRPSUBCLASS* subclass = product->PCLASSID_PSUBCLASSID_PRPSUBCLASS(anfLoadFromDB, afNothing);
  // Goes through the product's subclass rather than the product's own PCLASSID, and gives null
  // when the product or the subclass is missing.
  return subclass != nullptr ? subclass->PCLASSID_PRPCLASS(anfLoadFromDB, afNothing) : nullptr;
}

bool TBoPRSKU::isEligibleToOptoPromo() {
  TBoPRPRODUCT* product = getProduct();
  if (product == nullptr) return false;
  TBoPRPSUBCLASS* subclass = product->PCLASSID_PSUBCLASSID_PRPSUBCLASS(anfLoadFromDB, afNothing);
  return subclass != nullptr && subclass->OPTOPROMO_Field().AsString() == "Y";
}

bool TBoPRSKU::isEmbroiderySourceSku() {
  const std::string kind = dim3EleClass();
  const std::string element = dim3();
  // The third dimension decides. Characteristic "EMB" or "SCR" with its neutral element "EMBNA" or
  // "SCRNA" is a source; any other element of those two characteristics is final.
  return (kind == "EMB" && element == "EMBNA") || (kind == "SCR" && element == "SCRNA");
}

bool TBoPRSKU::isEmbroideryFinalSku() {
  const std::string kind = dim3EleClass();
  const std::string element = dim3();
  return (kind == "EMB" && element != "EMBNA") || (kind == "SCR" && element != "SCRNA");
}

bool TBoPRSKU::isEmbroideryCompatible() {
  return isEmbroiderySourceSku() || isEmbroideryFinalSku();
}

TBoPRSKU* TBoPRSKU::getEmbroiderySourceSku() {
  const std::string skuId = SKUID_Field().AsString();
  if (!isEmbroideryCompatible()) {
    throw std::runtime_error("Could not resolve the embroidery source SKU for SKU " + skuId +
                             " since it is not embroidery compatible.");
  }
  if (isEmbroiderySourceSku()) return this;
  TBoPRPRODUCT* product = getProduct();
  // The source shares dim1 and dim2 and takes the neutral element of the same characteristic. A
  // missing product counts as no source and raises below.
  TBoPRSKU* source = product == nullptr
                         ? nullptr
                         : product->getSkuMatchingDims(dim1(), dim2(),
                                                       dim3EleClass() == "EMB" ? "EMBNA" : "SCRNA");
  if (source == nullptr) {
    throw std::runtime_error("Could not find generic source SKU for final SKU " + skuId + ".");
  }
  return source;
}

TBOMap* TBoPRSKU::getRentalTypes() {
  TBoPRPRODUCT* product = getProduct();
  return product != nullptr ? product->getRentalTypes() : nullptr;
}

std::string TBoPRSKU::getAttrVal(std::int32_t attrId) {
  TBoPRPRODUCT* product = getProduct();
  return product != nullptr ? product->getAttrVal(attrId) : "";
}

std::string TBoPRSKU::getAttrDisplayValue(std::int32_t attrId, bool titleCaseOrSentenceCase) {
  TBoPRPRODUCT* product = getProduct();
  return product != nullptr ? product->getAttrDisplayValue(attrId, titleCaseOrSentenceCase) : "";
}

// ---- Warranty SKUs
// ---------------------------------------------------------------------------

namespace {

// The keys, not the objects: the repository may drop the SKUs, the answer stays.
std::mutex gWarrantySkuLoad;
std::set<std::string> gWarrantySkuKeys;
std::atomic<bool> gWarrantySkuMapLoaded{false};

}  // namespace

bool TBoPRSKU::isWarrantySku() {
  if (!gWarrantySkuMapLoaded.load()) {
    // The first callers wait for one load; a failed load is tried again by the next call.
    std::lock_guard<std::mutex> load(gWarrantySkuLoad);
    if (!gWarrantySkuMapLoaded.load()) {
      TBOMap skus(false, true);
      // A SKU without an alias loads through "BO_PR". The loaded keys then answer for every SKU,
      // whatever its alias.
      const std::string alias = BOAlias().empty() ? "BO_PR" : BOAlias();
      skus.LoadBySQL(alias, "select s.* from PRWarr w join PRSKU s on (w.skuid = s.skuid)", {},
                     TBoPRSKU::StaticClassInfo(), true, true, true, false, true);
      std::set<std::string> keys;
      // Only the BOKey values are kept, so the temporary map can be dropped at the end of the
      // block.
      for (std::size_t i = 0; i < skus.count(); ++i) keys.insert(skus.getItem(i)->BOKey());
      // The set is filled before the flag is stored, so a thread that sees the flag true outside
      // the lock reads a complete set.
      gWarrantySkuKeys = std::move(keys);
      gWarrantySkuMapLoaded.store(true);
    }
  }
  // Membership is tested by BOKey, the same key recorded during the load.
  return gWarrantySkuKeys.count(BOKey()) > 0;
}

}  // namespace kestrune
