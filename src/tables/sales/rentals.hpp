// Rentals and memberships: late days, damage fees, the membership's scan price and their texts.
#pragma once

#include <cstdint>
#include <string>

#include "bo/bo_cache_ref.hpp"
#include "tables/catalogue/product.hpp"
#include "tables/generated/sales_tables.hpp"

namespace kestrune {

class TBoPRSKU;

class TBoPRDAMAGECODE final : public TBasePRDAMAGECODE {
 public:
  TBoPRDAMAGECODE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRDAMAGECODE(aPK, aBOAlias) {}
  /// "VAL_DAMAGE_FEE": "No fee", the percentage or the amount; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPWRENTALDETAIL final : public TBasePWRENTALDETAIL {
 public:
  TBoPWRENTALDETAIL(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWRENTALDETAIL(aPK, aBOAlias) {}
  /// Whole days from the due date to the return (or today), never negative.
  std::int32_t getRealLateDays();
  /// getRealLateDays capped by the rental type's MAXDAYS when above 0.
  std::int32_t getLateDaysMaxed();
  /// The rented SKU, read once.
  TBoPRSKU* getSKU();
  /// The rented SKU's product, or null.
  TBoPRPRODUCT* getProduct();
  /// The fee of the damage code the rental came back with: a percentage of today's price (to the
  /// cent) wins over an amount. zonePriority takes no part.
  double getDamageFee(const std::string& branchPriceZone, const std::string& custPriceZone,
                      TZonePriority zonePriority);
  /// "VAL_RD_LINE1", "VAL_RD_LINE2", "VAL_RD_FULLDESC", "VAL_RD_RETURN_CONDITION",
  /// "VAL_LATE_TEMP_DAYS", "VAL_LATE_FEE"; other names as the base.
  std::string getStrValue(const std::string& valueName) override;

  /// Days taken off the billable late days in the late-fee text.
  std::int32_t tempGraceDays = 0;

 private:
  TBOCacheRef<TBoPRSKU> FRentedSKU;
};

class TBoPRMEMBERSHIPTYPE final : public TBasePRMEMBERSHIPTYPE {
 public:
  TBoPRMEMBERSHIPTYPE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRMEMBERSHIPTYPE(aPK, aBOAlias) {}
  /// Today's price of the type's SKU in the default zones; raises without SKU or price.
  double getScanPrice();
  /// "VAL_MSCANPRICE": the scan price, or the error's message; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPWMEMBERSHIP final : public TBasePWMEMBERSHIP {
 public:
  TBoPWMEMBERSHIP(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWMEMBERSHIP(aPK, aBOAlias) {}
  /// A price valid today in the zones says 0; false without such a price.
  bool isFreeMembership(const std::string& branchPriceZone, const std::string& custPriceZone);
};

}  // namespace kestrune
