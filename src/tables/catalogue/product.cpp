/*
 * Builds a product's texts, related rows, kind flags, units and cost from its own fields and a few
 * globals. Descriptions pass through getProductLangText, which picks one of two language columns
 * and may recase the result. The classification lookups form a chain: the department comes through
 * the class, and the class through the subclass. Each link is stored in its own TBOCacheRef field
 * by CachedObject, and dispUofM likewise falls back on storageUofM. CachedText stores flags as
 * text in a string field, and its second argument matches that field's initial value.
 */
#include "tables/catalogue/product.hpp"

#include <algorithm>

#include "bo/bo_map.hpp"
#include "common/utils.hpp"
#include "tables/catalogue/catalogue_cache.hpp"
#include "tables/catalogue/sku.hpp"
#include "tables/catalogue/units.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

std::string getProductLangText(const std::string& text1, const std::string& text2, bool changeCase,
                               TLanguage specificLang) {
  // Without language settings both languages count as English, so for lUnknown text1 is passed
  // first.
  const auto settings = gLanguageSettings();
  const TLanguage userLanguage = settings ? settings->UserLanguage() : lEnglish;
  const TLanguage firstColumn = settings ? settings->FirstColumnLanguage() : lEnglish;
  // Any language but English or French, such as lUnknown, means the user's language.
  const TLanguage language =
      specificLang == lEnglish || specificLang == lFrench ? specificLang : userLanguage;
  // Decides the argument order for getLangText. Example: a French user with first column English
  // and specificLang lUnknown gives language French, equal to the user's, with first column
  // English, so text1 goes first. Asking lEnglish for that user makes language differ from the
  // user's and puts text2 first.
  const bool text1IsEnglish =
      language == userLanguage && (firstColumn == lEnglish || language == lEnglish);
  std::string text = text1IsEnglish ? getLangText(text1, text2) : getLangText(text2, text1);
  // French text only gets its first letter raised; every other language gets ProperCase.
  if (changeCase && gDescCaseEnabled.load()) {
    text = language == lFrench ? CapitalizeFirst(text) : ProperCase(text, true);
  }
  return text;
}

// ---- Descriptions
// ----------------------------------------------------------------------------

std::string TBoPRPRODUCT::getDesc(bool titleCaseOrSentenceCase, TLanguage specificLang) {
  // Each mode is an exact, case-sensitive code; mode "Y" with an empty DESCONINVOICE matches
  // nothing below and ends in the caption pair.
  const std::string& mode = gProductDescMode;
  if (mode == "Y" && !DESCONINVOICE_Field().AsString().empty()) {
    const std::string text = DESCONINVOICE_Field().AsString();
    // The same text fills both slots, so the language cannot change it; only the casing can.
    return getProductLangText(text, text, titleCaseOrSentenceCase, specificLang);
  }
  // "U" returns the stored text uncased, even when it is empty.
  if (mode == "U") return DESCONINVOICE_Field().AsString();
  if (mode == "PC") return PRODUCTCODE_Field().AsString();
  if (mode == "S") return DEFSUPPPRODID_Field().AsString();
  if (mode == "SPC") {
    const std::string supplierCode = DEFSUPPPRODID_Field().AsString();
    // Example: an empty supplier code falls back to the product code.
    return supplierCode.empty() ? PRODUCTCODE_Field().AsString() : supplierCode;
  }
  if (mode == "E") return "";
  // Any other mode, the empty one included, reads the two caption columns.
  return getProductLangText(CAPTION_1_Field().AsString(), CAPTION_2_Field().AsString(),
                            titleCaseOrSentenceCase, specificLang);
}

std::string TBoPRPRODUCT::getStrValue(const std::string& valueName) {
  // No casing and lUnknown, so the text comes in the user's language.
  if (valueName == "VAL_PROD_DESC_1") return getDesc(false, lUnknown);
  return TBasePRPRODUCT::getStrValue(valueName);
}

// ---- Classification
// --------------------------------------------------------------------------

TBoPRPSUBCLASS* TBoPRPRODUCT::getPSubclass() {
  return CachedObject(FPSubclass,
                      [&] { return PCLASSID_PSUBCLASSID_PRPSUBCLASS(anfLoadFromDB, afNothing); });
}

TBoPRPCLASS* TBoPRPRODUCT::getPClass() {
  // Going through getPSubclass reuses its cached subclass; a null subclass gives a null class
  // without a query.
  return CachedObject(FPClass, [&]() -> TBoPRPCLASS* {
    TBoPRPSUBCLASS* subclass = getPSubclass();
    return subclass != nullptr ? subclass->PCLASSID_PRPCLASS(anfLoadFromDB, afNothing) : nullptr;
  });
}

TBoPRPMERCHDEPT* TBoPRPRODUCT::getDept() {
  // Same pattern one level up: a null class gives a null department.
  return CachedObject(FDept, [&]() -> TBoPRPMERCHDEPT* {
    TBoPRPCLASS* pclass = getPClass();
    return pclass != nullptr ? pclass->MERCHDEPTID_PRPMERCHDEPT(anfLoadFromDB, afNothing) : nullptr;
  });
}

TBoPRBRAND* TBoPRPRODUCT::getBrand() {
  return CachedObject(FBrand, [&]() -> TBoPRBRAND* {
    // An empty BRANDID skips the lookup; a BRANDID with no row gives null rather than raising.
    if (BRANDID_Field().AsString().empty()) return nullptr;
    return BRANDID_PRBRAND(anfNilIfNotInDb, afNothing);
  });
}

TBoPRPSEASON* TBoPRPRODUCT::getPSeason() {
  return CachedObject(FPSeason, [&]() -> TBoPRPSEASON* {
    if (PSEASONID_Field().AsString().empty()) return nullptr;
    return PSEASONID_PRPSEASON(anfNilIfNotInDb, afNothing);
  });
}

// ---- Kinds
// -----------------------------------------------------------------------------------

bool TBoPRPRODUCT::isKit() { return EXPLODEKITATSALE_Field().AsString() == "Y"; }

bool TBoPRPRODUCT::isAssemblyKit() {
  const std::string explode = EXPLODEKITATSALE_Field().AsString();
  // Example: BMKS "K" with EXPLODEKITATSALE "Y" counts for isKit but not here; with "N" or empty
  // it is an assembly kit.
  return explode == "A" || (BMKS_Field().AsString() == "K" && (explode == "N" || explode.empty()));
}

bool TBoPRPRODUCT::isBomKit() { return !BOMTEMPLATEID_Field().AsString().empty(); }

bool TBoPRPRODUCT::isGiftCertificate() {
  return BMKS_Field().AsString() == "S" && GIFTCERTFLAG_Field().AsString() == "C";
}

bool TBoPRPRODUCT::isSerialNumberProduct() {
  const std::string enforce = ENFORCESERIAL_Field().AsString();
  return BMKS_Field().AsString() == "S" || isGiftCertificate() || enforce == "Y" || enforce == "S";
}

bool TBoPRPRODUCT::isShipAlone() { return SHIPALONE_Field().AsString() == "Y"; }

bool TBoPRPRODUCT::isEligibleForClydeWarranty() { return WARRANTYCODE_Field().AsString() == "CLY"; }

bool TBoPRPRODUCT::isBinable() {
  return YNToBool(CachedText(FBinable, "", [&] {
    std::string binable = BINABLE_Field().AsString();
    if (binable.empty()) {
      // Read with anfNilIfNotInDb and not through getPSubclass, so a missing subclass yields no
      // value instead of raising, and FPSubclass stays untouched.
      TBoPRPSUBCLASS* subclass = PCLASSID_PSUBCLASSID_PRPSUBCLASS(anfNilIfNotInDb, afNothing);
      if (subclass != nullptr) binable = subclass->BINABLE_Field().AsString();
    }
    // The fallback is turned into its text form so the cached value has one shape whatever its
    // source.
    return binable.empty() ? BoolToYN(gDefaultBinable) : binable;
  }));
}

// ---- Units of measure
// ------------------------------------------------------------------------

TBoPRUNITOFMEASURE* TBoPRPRODUCT::storageUofM() {
  return CachedObject(FstorageUofM, [&]() -> TBoPRUNITOFMEASURE* {
    const std::string unit = UNITOFMEASURE_Field().AsString();
    if (unit.empty()) return nullptr;
    return TBoPRUNITOFMEASURE::getInstance(unit, anfNilIfNotInDb, afNothing);
  });
}

TBoPRUNITOFMEASURE* TBoPRPRODUCT::dispUofM() {
  return CachedObject(FdispUofM, [&]() -> TBoPRUNITOFMEASURE* {
    const std::string unit = DISPUOFM_Field().AsString();
    TBoPRUNITOFMEASURE* found =
        unit.empty() ? nullptr : TBoPRUNITOFMEASURE::getInstance(unit, anfNilIfNotInDb, afNothing);
    // storageUofM may itself be null, so the display unit can be null too.
    return found != nullptr ? found : storageUofM();
  });
}

bool TBoPRPRODUCT::isSpecialUnitOfMeasure() {
  TBoPRUNITOFMEASURE* unit = storageUofM();
  return unit != nullptr && unit->promptsAtScan();
}

bool TBoPRPRODUCT::isExplodableToOtherUofM() {
  return YNToBool(CachedText(FIsExplodableToOtherUofM, "", [&] {
    const std::string group = COORDINATEGRP_Field().AsString();
    // Without a coordinate group no other product shares one.
    if (group.empty() || group == "NA" || group == "-") return BoolToYN(false);
    TBOMap others(false, true);
    // Every other product of the group is loaded, this one excluded by productid, and each checks
    // its own storage unit; the loop stops at the first special one.
    others.LoadBySQL("BO_PR", "select * from PRProduct where coordinategrp = ? and productid <> ?",
                     {TDbValue(group), TDbValue(PRODUCTID_Field().AsString())},
                     TBoPRPRODUCT::StaticClassInfo(), true, true, true, false, true);
    for (std::size_t i = 0; i < others.count(); ++i) {
      if (static_cast<TBoPRPRODUCT*>(others.getItem(i))->isSpecialUnitOfMeasure()) {
        return BoolToYN(true);
      }
    }
    return BoolToYN(false);
  }));
}

double TBoPRPRODUCT::dispUofMPrice(double storagevalue) {
  const double factor =
      TBoPRUNITOFMEASURE::getConversionFactor(dispUofM(), storageUofM(), anfNothing);
  // A factor treated as 0 leaves the value as it is; example: factor 12 turns 2.5 into 30.
  return SameFloat(factor, 0) ? storagevalue : storagevalue * factor;
}

// ---- Cost
// ------------------------------------------------------------------------------------

double TBoPRPRODUCT::getCost(TCPLCostMethod costMethod, double pkPrice) {
  const double commission = COMMCOST_Field().AsFloat();
  const double landed = LASTLANDEDCOST_Field().AsFloat();
  const double average = AVGCOST_Field().AsFloat();
  switch (costMethod) {
    case cmCommissionnableCost:
      // A commission cost below 0.00001, zero or negative included, counts as none and gives
      // pkPrice.
      return commission < 0.00001 ? pkPrice : commission;
    case cmHighestCost:
      // No threshold applies here: if all three costs are 0 the result is 0, not pkPrice.
      return std::max({landed, commission, average});
    case cmLowestCost:
      // Lowest cost, and any value outside the three cases, continues to the loop below.
      break;
  }
  double lowest = 0;
  bool found = false;
  for (const double cost : {commission, landed, average}) {
    // Costs at or under 0.0001 are skipped. Example: commission 0, landed 12.5 and average 10 give
    // 10.
    if (cost > 0.0001 && (!found || cost < lowest)) {
      lowest = cost;
      found = true;
    }
  }
  // When every cost was skipped, pkPrice is returned.
  return found ? lowest : pkPrice;
}

}  // namespace kestrune
