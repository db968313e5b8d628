// Purchase orders, their receipts and receipt lines, returns to vendor and the quantities by
// branch: when a receipt may still change, whether an order is a return order or may take a new
// receipt, and the texts of receipt lines.
#pragma once

#include <string>

#include "bo/bo_cache_ref.hpp"
#include "bo/bo_map.hpp"
#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPWPO final : public TBasePWPO {
 public:
  TBoPWPO(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePWPO(aPK, aBOAlias) {}

  /// The order type (looked up once, by PORDERTYPE) is a return-order type.
  bool isReturnPo();
  /// tempHasOpenReceipts: some receipt of the order is still editable.
  void UpdateHasOpenReceipts();
  /// True without open receipts (as last updated); else false with the reason in `reason`.
  bool canAddPoRec(std::string& reason);

  /// Set by UpdateHasOpenReceipts.
  bool tempHasOpenReceipts = false;

 private:
  TBOCacheRef<TBoPRPORDERTYPE> FBoPrPOrderType;
};

class TBoPWPOREC final : public TBasePWPOREC {
 public:
  TBoPWPOREC(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePWPOREC(aPK, aBOAlias) {}

  /// The order when it is in memory; kept once found.
  TBoPWPO* getPO();
  /// MARKED is "5".
  bool isCompleted();
  /// Not completed, and its order (when in memory) has PORDERSTAT "2".
  bool isEditable();
  /// INVOICED is "Y".
  bool isInvoiced();
  /// The order is in memory and is a return order.
  bool isReturnPoRec();
  /// Marks a receipt whose MARKED is "2" or empty as edited ("3").
  void NotifyQtyEdited();

  /// A total quantity callers use as they wish.
  std::int32_t tempTotQty = 0;

 private:
  TBOCacheRef<TBoPWPO> FPO;
};

class TBoPWPORECDET final : public TBasePWPORECDET {
 public:
  TBoPWPORECDET(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWPORECDET(aPK, aBOAlias) {}

  /// "VAL_PRD_ABS_QTY": QTY without sign; "VAL_PRD_PRODDESC_LINE1", "VAL_PRD_PRODCODES_LINE2":
  /// empty; other names as the base.
  std::string getStrValue(const std::string& valueName) override;

  /// The expected and back-ordered quantities and the product line's comment, as callers use
  /// them.
  std::int32_t tempExpQty = 0;
  std::int32_t tempSalesBo = 0;
  std::string tempProdLineCom;
};

class TBoPWRTV final : public TBasePWRTV {
 public:
  TBoPWRTV(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePWRTV(aPK, aBOAlias) {}

  /// PROCESSFLAG is empty.
  bool isEditable();
  /// The receipts the return concerns, put in by callers; owns none of them.
  TBOMap& PoRecMap() { return FPoRecMap; }

 private:
  TBOMap FPoRecMap{false, true};
};

class TBoPWPODETAILBYBRANCH final : public TBasePWPODETAILBYBRANCH {
 public:
  TBoPWPODETAILBYBRANCH(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWPODETAILBYBRANCH(aPK, aBOAlias) {}

  /// The SKU of SKUID, none when empty or missing; looked up once.
  TBoPRSKU* getSku();

 private:
  TBOCacheRef<TBoPRSKU> FSku;
};

}  // namespace kestrune
