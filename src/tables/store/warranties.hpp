// Warranty plans of the reference database: what a plan covers and how its visits are counted.
#pragma once

#include <string>

#include "tables/generated/store_tables.hpp"

namespace kestrune {

class TBoPRWARR final : public TBasePRWARR {
 public:
  TBoPRWARR(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePRWARR(aPK, aBOAlias) {}

  /// VISITCTRLTYPE is "WEEK" or "WEEKS" (case counts).
  bool isPeriodicVisitPkg();
  /// "VAL_PRICE_FOR_OD": tempPrice as "0.00,"; other names as the base.
  std::string getStrValue(const std::string& valueName) override;

  /// The plan's price for the item at hand; set by callers.
  double tempPrice = 0;
  /// The seller's spiff on that price; set by callers.
  double tempSpiffAmnt = 0;
};

}  // namespace kestrune
