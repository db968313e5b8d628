/*
 * Answers whether a repair type is a periodic visit package from its warranty-plan links, and
 * gives repair codes a formatted retail price value.
 */
#include "tables/store/repair_types.hpp"

#include "common/format_settings.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/store/warranties.hpp"

namespace kestrune {

bool TBoPRREPAIRTYPE::isPeriodicVisitPkg() {
  TBOMap* links = PRWARRREPAIRTYPE_Map();
  // With no links the loop never runs and the answer stays false; otherwise a single non-periodic
  // plan turns it false.
  bool periodic = links->count() > 0;
  for (std::size_t i = 0; i < links->count(); ++i) {
    auto* link = static_cast<TBoPRWARRREPAIRTYPE*>(links->getItem(i));
    // Every plan is looked at, even once the answer is known.
    const bool linkPeriodic = link->WARRID_PRWARR(anfLoadFromDB, afNothing)->isPeriodicVisitPkg();
    periodic = periodic && linkPeriodic;
  }
  return periodic;
}

std::string TBoPRREPAIRCODE::getStrValue(const std::string& fieldOrValueName) {
  if (fieldOrValueName == "VAL_FORMATTED_RETAILPRICE") {
    return FormatFloat("0.00,", RETAILPRICE_Field().AsFloat());
  }
  return TBasePRREPAIRCODE::getStrValue(fieldOrValueName);
}

}  // namespace kestrune
