// Cycle counts of a SKU in a branch and the SKU inventory transactions of the store: their SKU,
// the texts of a count and its completion.
#pragma once

#include <string>

#include "bo/bo_cache_ref.hpp"
#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPRCYCLECOUNTS final : public TBasePRCYCLECOUNTS {
 public:
  TBoPRCYCLECOUNTS(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRCYCLECOUNTS(aPK, aBOAlias) {}

  /// The SKU, none when missing; looked up once.
  TBoPRSKU* getSku();
  /// "VAL_CC_DESC", "VAL_CC_CLASSIFICATION", "VAL_CC_PRODUCT_CODE" (empty without SKU); other
  /// names as the base.
  std::string getStrValue(const std::string& valueName) override;
  /// COMPLETED "C" and COUNTTIME today, written as an update with the optimistic check.
  void MarkAsCompleted();

 private:
  /// Department - class (class-subclass ids) subclass of the SKU's product; a missing level is
  /// left empty.
  std::string Classification(TBoPRSKU& sku);

  TBOCacheRef<TBoPRSKU> FSKU;
};

class TBoPWINVSKUTR final : public TBasePWINVSKUTR {
 public:
  TBoPWINVSKUTR(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWINVSKUTR(aPK, aBOAlias) {}

  /// The SKU of SKUID, looked up with `anf` unless the held one still has that id.
  TBoPRSKU* getSku(TActionIfNotFound anf);

  /// The head office has the row; callers set it.
  bool isAtHo = false;

 private:
  TBOCacheRef<TBoPRSKU> FSKU;
};

}  // namespace kestrune
