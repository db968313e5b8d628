/*
 * Adds to the warranty plan class a periodic-visit test and one extra string value formatted from
 * the caller-set tempPrice.
 */
#include "tables/store/warranties.hpp"

#include "common/format_settings.hpp"

namespace kestrune {

bool TBoPRWARR::isPeriodicVisitPkg() {
  const std::string control = VISITCTRLTYPE_Field().AsString();
  return control == "WEEK" || control == "WEEKS";
}

std::string TBoPRWARR::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_PRICE_FOR_OD") return FormatFloat("0.00,", tempPrice);
  return TBasePRWARR::getStrValue(valueName);
}

}  // namespace kestrune
