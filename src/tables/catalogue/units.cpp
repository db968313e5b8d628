/*
 * Converts quantities between units of measure. getConversionFactor tries the direct conversion
 * row first, then the reciprocal of the inverse row, then a two-row path through an intermediate
 * unit taken from the from-unit's own conversion rows. getQtyDesc uses that factor to render a
 * quantity, converting only when one of the two units prompts at scan. Every conversion row of the
 * table is loaded into memory before any lookup.
 */
#include "tables/catalogue/units.hpp"

#include "bo/bo_map.hpp"
#include "bo/bo_repository.hpp"
#include "bo/language_utils.hpp"
#include "common/format_settings.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

namespace {

/// The factor of row (from, to), or null when the row is not found by the action.
TBoPRUNITOFMEASURECONV* Conversion(const std::string& from, const std::string& to,
                                   TActionIfNotFound actionIfNotFound) {
  return TBoPRUNITOFMEASURECONV::getInstance(from, to, actionIfNotFound, afNothing);
}

}  // namespace

double TBoPRUNITOFMEASURE::getConversionFactor(TBoPRUNITOFMEASURE* fromUnit,
                                               TBoPRUNITOFMEASURE* toUnit,
                                               TActionIfNotFound actionIfNotFound) {
  // Missing or identical units give 1 before any table is touched, so converting a unit to itself
  // never reads conversion rows.
  if (fromUnit == nullptr || toUnit == nullptr || fromUnit == toUnit) return 1;
  // Every row in memory first, so that a first call that only looks in memory still finds the
  // direct row.
  gBORepository.MakeSureAllBoAreLoadedForTable("BO_PR", "PRUNITOFMEASURECONV", true, "*");
  const std::string from = fromUnit->UNITOFMEASUREID_Field().AsString();
  const std::string to = toUnit->UNITOFMEASUREID_Field().AsString();
  // The direct row's factor is returned as stored; for example, a row (A, B) holding 12 gives 12.
  if (TBoPRUNITOFMEASURECONV* direct = Conversion(from, to, actionIfNotFound)) {
    return direct->CONVERSIONFACTOR_Field().AsFloat();
  }
  TBoPRUNITOFMEASURECONV* inverse = Conversion(to, from, actionIfNotFound);
  // The zero test keeps the reciprocal finite; for example, only a row (B, A) holding 4 gives 1/4
  // = 0.25 for A to B.
  if (inverse != nullptr && inverse->CONVERSIONFACTOR_Field().AsFloat() != 0) {
    return 1 / inverse->CONVERSIONFACTOR_Field().AsFloat();
  }
  // Here 1 also means "no path found yet": the loop stops at the first path whose product differs
  // from 1.
  double result = 1;
  TBOMap* rows = fromUnit->UNITOFMEASUREID_PRUNITOFMEASURECONV_Map();
  for (std::size_t i = 0; i < rows->count() && result == 1; ++i) {
    auto* row = static_cast<TBoPRUNITOFMEASURECONV*>(rows->getItem(i));
    const std::string via = row->TO_UOFMID_Field().AsString();
    // A row leading from the unit back to itself cannot serve as an intermediate step.
    if (via == from) continue;
    const double first = row->CONVERSIONFACTOR_Field().AsFloat();
    // Intermediate lookups use anfNothing whatever action the caller passed. For example, with
    // rows (A, B) = 10 and (B, C) = 3, A to C gives 30.
    if (TBoPRUNITOFMEASURECONV* onward = Conversion(via, to, anfNothing)) {
      result = onward->CONVERSIONFACTOR_Field().AsFloat() * first;
    } else if (TBoPRUNITOFMEASURECONV* back = Conversion(to, via, anfNothing);
               back != nullptr && back->CONVERSIONFACTOR_Field().AsFloat() != 0) {
      // If only (C, B) = 0.5 exists, the path is 10 / 0.5 = 20.
      result = first / back->CONVERSIONFACTOR_Field().AsFloat();
    }
  }
  return result;
}

std::string TBoPRUNITOFMEASURE::getQtyDesc(std::int32_t quantity, TBoPRUNITOFMEASURE* fromUnit,
                                           TBoPRUNITOFMEASURE* toUnit,
                                           TActionIfNotFound actionIfNotFound, bool withUnitName) {
  std::string text = std::to_string(quantity);
  if (fromUnit == nullptr) return text;
  if (fromUnit->promptsAtScan()) text += " " + fromUnit->displayName();
  if (toUnit == nullptr || toUnit == fromUnit) return text;
  // The text is only converted when one of the units prompts at scan; otherwise it is the bare
  // number.
  if (!fromUnit->promptsAtScan() && !toUnit->promptsAtScan()) return text;
  // This replaces the text, dropping the from-unit name added above; for example, 3 with factor 12
  // gives "36".
  text = FormatFloat("0.###,", quantity * getConversionFactor(fromUnit, toUnit, actionIfNotFound));
  if (withUnitName) text += " " + toUnit->displayName();
  return text;
}

bool TBoPRUNITOFMEASURE::promptsAtScan() { return PROMPTATSCAN_Field().AsString() == "Y"; }

std::string TBoPRUNITOFMEASURE::displayName() {
  return getBilingualText(CAPTION_1_Field().AsString(), CAPTION_2_Field().AsString(), false);
}

}  // namespace kestrune
