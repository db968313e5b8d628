// Repair lines: a part, labour, service item or repair code of a repair order, and the rule that
// picks the part and labour SKUs a line is billed as.
#pragma once

#include <string>

#include "bo/bo_cache_ref.hpp"
#include "tables/generated/store_tables.hpp"

namespace kestrune {

class TBOPRBin;
class TBoPRPRODUCT;
class TBoPRSKU;

/// What is known of a line's activity.
enum TRDActiveKnowledge { akUnknown, akActive, akInactive };

class TBoPWREPAIRDETAIL final : public TBasePWREPAIRDETAIL {
 public:
  TBoPWREPAIRDETAIL(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWREPAIRDETAIL(aPK, aBOAlias) {}

  /// QORDERED not 0, OPTYPE not "D", not to be deleted.
  bool isEffective();
  /// REPAIRCODE is set.
  bool isRepairCode();
  /// A SKU line kept apart from the repair (MERGEINREPAIR "N") with a quantity.
  bool isToExtractAsODatFinalizationTime();
  /// A positive SKU line debited to that branch.
  bool isEnclosed(const std::string& branchid);
  /// QORDERED and QSHIPPED to 0; nothing is written.
  void Delete();
  /// The repair order (in memory), kept once found; null without one.
  TBoPWREPAIRHEADER* getRepair();
  /// The PRSKU of SKUID, or null when empty or missing.
  TBoPRSKU* getSKU();
  /// The product of that SKU, or null.
  TBoPRPRODUCT* getProduct();
  /// "VAL_RD_PROD_AND_SKU_DESC_1": the SKU's product-and-SKU description, else REPAIRDETID;
  /// other names as the base.
  std::string getStrValue(const std::string& valueName) override;
  /// The bin of BINID (read from the reference database), kept while BINID stays; null without.
  TBOPRBin* getBin();
  /// Fills PART_SKU, LABOR_SKU and SKUID from the warranty's bill families, the warranty's or the
  /// repair type's bill SKU; raises when none gives a SKU. Nothing is written.
  void SetPartAndLaborSku();

  TRDActiveKnowledge tempActiveKnowledge = akUnknown;
  bool tempMatched = false;

 private:
  TBOCacheRef<TBoPWREPAIRHEADER> FRepair;
  TBOCacheRef<TBOPRBin> FBin;
};

}  // namespace kestrune
