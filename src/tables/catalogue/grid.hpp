// The SKU grid: characteristic elements with their dictionary entry, and the elements a
// dimension admits with the captions of both.
#pragma once

#include <string>

#include "bo/bo_cache_ref.hpp"
#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPRSCARACTELEMENTS final : public TBasePRSCARACTELEMENTS {
 public:
  TBoPRSCARACTELEMENTS(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRSCARACTELEMENTS(aPK, aBOAlias) {}

  /// The element dictionary entry of the same id, or none; looked up once.
  TBoPRELEM* getElem();
  /// "VAL_SCARACTELEMENTS_CAPTION_1": the dictionary entry's CAPTION_1 (empty without one);
  /// other names as the base.
  std::string getStrValue(const std::string& valueName) override;

 private:
  TBOCacheRef<TBoPRELEM> FElem;
};

class TBoPRDIMELEM final : public TBasePRDIMELEM {
 public:
  TBoPRDIMELEM(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRDIMELEM(aPK, aBOAlias) {}

  /// "VAL_DIMCAPTION1"/"VAL_ELEMCAPTION1": the dimension's or element's CAPTION_1 in title case;
  /// "VAL_DIMCAPTION2"/"VAL_ELEMCAPTION2": CAPTION_2 in sentence case (the rows must exist);
  /// other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

}  // namespace kestrune
