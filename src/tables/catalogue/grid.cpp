/*
 * Supplies derived caption values for SKU grid rows. A characteristic-element row finds its
 * element dictionary entry once, through the FElem cached reference, and gives that entry's first
 * caption. A dimension-element row loads its dimension or element each time a caption is asked for
 * and reformats it. Names that neither handles fall through to the base getStrValue.
 */
#include "tables/catalogue/grid.hpp"

#include "common/utils.hpp"
#include "tables/catalogue/catalogue_cache.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

TBoPRELEM* TBoPRSCARACTELEMENTS::getElem() {
  return CachedObject(FElem, [&] {
    // A missing entry gives null here, which getStrValue turns into an empty caption.
    return TBoPRELEM::getInstance(SELEMID_Field().AsString(), anfNilIfNotInDb, afNothing);
  });
}

std::string TBoPRSCARACTELEMENTS::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_SCARACTELEMENTS_CAPTION_1") {
    TBoPRELEM* element = getElem();
    return element != nullptr ? element->CAPTION_1_Field().AsString() : "";
  }
  return TBasePRSCARACTELEMENTS::getStrValue(valueName);
}

std::string TBoPRDIMELEM::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_DIMCAPTION1" || valueName == "VAL_DIMCAPTION2") {
    TBoPRDIM* dimension = DIMID_PRDIM(anfLoadFromDB, afNothing);
    if (dimension == nullptr) return "";
    // Caption 1 goes through ProperCase; caption 2 only has its first letter raised by
    // CapitalizeFirst.
    return valueName == "VAL_DIMCAPTION1"
               ? ProperCase(dimension->CAPTION_1_Field().AsString(), true)
               : CapitalizeFirst(dimension->CAPTION_2_Field().AsString());
  }
  if (valueName == "VAL_ELEMCAPTION1" || valueName == "VAL_ELEMCAPTION2") {
    TBoPRELEM* element = ELEMID_PRELEM(anfLoadFromDB, afNothing);
    if (element == nullptr) return "";
    return valueName == "VAL_ELEMCAPTION1" ? ProperCase(element->CAPTION_1_Field().AsString(), true)
                                           : CapitalizeFirst(element->CAPTION_2_Field().AsString());
  }
  return TBasePRDIMELEM::getStrValue(valueName);
}

}  // namespace kestrune
