/*
 * Gives the reference rows that products point to (suppliers, suppliers' products, departments,
 * classes, subclasses and brands) their computed text values. Each getStrValue answers a few value
 * names itself and passes every other name to its generated base class. Department, class and
 * subclass display names go through DisplayCaption, which chooses between two captions by
 * language. A subclass asks its class for the class name, and a class asks its department.
 */
#include "tables/catalogue/reference.hpp"

#include "bo/language_utils.hpp"
#include "common/utils.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

namespace {

/// The caption pair in the user's language, cased.
template <typename TRow>
std::string DisplayCaption(TRow& row) {
  // Works for any row type with CAPTION_1 and CAPTION_2 fields, so departments, classes and
  // subclasses share one captioning rule.
  return getBilingualText(row.CAPTION_1_Field().AsString(), row.CAPTION_2_Field().AsString(), true);
}

}  // namespace

std::string TBoPRSUPPLIER::getAddressOnOneLine() { return getAddressOnMultipleLines(", "); }

std::string TBoPRSUPPLIER::getAddressOnMultipleLines(const std::string& linesep) {
  return FormatAddressBlock("", "", ADDRLINE1_Field().AsString(), ADDRLINE2_Field().AsString(),
                            CITY_Field().AsString(), STATEPROV_Field().AsString(), true,
                            ZIPCODE_Field().AsString(), true, AREACODE_Field().AsString(),
                            PRIMARYTEL_Field().AsString(), linesep);
}

std::string TBoPRSUPPLIER::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_SUPP_ADDRESS_ONE_LINE") return getAddressOnOneLine();
  if (valueName == "VAL_SUPP_NAME") return ProperCase(SUPPNAME_Field().AsString(), true);
  return TBasePRSUPPLIER::getStrValue(valueName);
}

std::string TBoPRSUPPPROD::getSuppProdId() {
  const std::string extended = SUPPPRODID_EXT_Field().AsString();
  // An empty extended id falls back to the short one, so a row with both ids empty yields empty.
  return extended.empty() ? SUPPPRODID_Field().AsString() : extended;
}

std::string TBoPRPMERCHDEPT::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_MERCH_DEPT_DISPLAY_NAME") return DisplayCaption(*this);
  return TBasePRPMERCHDEPT::getStrValue(valueName);
}

std::string TBoPRPCLASS::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_CLASS_DISPLAY_NAME") return DisplayCaption(*this);
  if (valueName == "VAL_MERCHDEPT_DISPLAY_NAME") {
    // The department is looked up with anfNilIfNotInDb, so a missing department gives an empty
    // name instead of an error.
    TBoPRPMERCHDEPT* dept = MERCHDEPTID_PRPMERCHDEPT(anfNilIfNotInDb, afNothing);
    return dept != nullptr ? DisplayCaption(*dept) : "";
  }
  return TBasePRPCLASS::getStrValue(valueName);
}

std::string TBoPRPSUBCLASS::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_SUBCLASS_DISPLAY_NAME") return DisplayCaption(*this);
  if (valueName == "VAL_CLASS_DISPLAY_NAME") {
    TBoPRPCLASS* pclass = PCLASSID_PRPCLASS(anfLoadFromDB, afNothing);
    // The same value name is passed on, so the class answers with its own caption. Without a class
    // row, the raw PCLASSID is shown instead.
    return pclass != nullptr ? pclass->getStrValue(valueName) : PCLASSID_Field().AsString();
  }
  return TBasePRPSUBCLASS::getStrValue(valueName);
}

std::string TBoPRBRAND::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_BRAND_DISPLAY_NAME") return ProperCase(CAPTION_1_Field().AsString(), true);
  return TBasePRBRAND::getStrValue(valueName);
}

}  // namespace kestrune
