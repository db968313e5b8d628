// Units of measure: the factor between two units, found directly, inversely or through one
// unit in between, and a quantity's text in the display unit.
#pragma once

#include <cstdint>
#include <string>

#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPRUNITOFMEASURE final : public TBasePRUNITOFMEASURE {
 public:
  TBoPRUNITOFMEASURE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRUNITOFMEASURE(aPK, aBOAlias) {}

  /// The factor turning a quantity in `fromUnit` into one in `toUnit`; 1 when either is none,
  /// both are the same or no path of at most two rows leads from one to the other.
  static double getConversionFactor(TBoPRUNITOFMEASURE* fromUnit, TBoPRUNITOFMEASURE* toUnit,
                                    TActionIfNotFound actionIfNotFound);
  /// The quantity as shown in `toUnit`: converted (at most three decimals, digit groups) only
  /// when one of the units prompts at scan, with the unit's name when `withUnitName`.
  static std::string getQtyDesc(std::int32_t quantity, TBoPRUNITOFMEASURE* fromUnit,
                                TBoPRUNITOFMEASURE* toUnit, TActionIfNotFound actionIfNotFound,
                                bool withUnitName);
  /// PROMPTATSCAN is "Y".
  bool promptsAtScan();
  /// The unit's name in the user's language.
  std::string displayName();
};

}  // namespace kestrune
