// Dated selling prices of products by price zone; a product's choice among them lives with the
// product (getPricingForDate).
#pragma once

#include <string>

#include "bo/bo_cache_ref.hpp"
#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPRPRICING final : public TBasePRPRICING {
 public:
  TBoPRPRICING(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPRICING(aPK, aBOAlias) {}

  /// The row of the same product and zone that ended the day before this one started, none
  /// when there is none; looked up once.
  TBoPRPRICING* prevPricing();

 private:
  TBOCacheRef<TBoPRPRICING> FPrevPricing;
};

}  // namespace kestrune
