// Order lines: one sales line of a transaction.
#pragma once

#include <string>

#include "tables/generated/sales_tables.hpp"

namespace kestrune {

/// The SKU ids of repair-service lines and of trade-in lines; empty unless configured.
extern std::string gRepairServiceSkuId;
extern std::string gTradeInSkuId;

class TBOPWOrderDetail final : public TBasePWORDERDETAIL {
 public:
  TBOPWOrderDetail(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWORDERDETAIL(aPK, aBOAlias) {}
  /// The line counts: not to be deleted, OPTYPE not "D" and QTY not 0.
  bool isEffective();
};

}  // namespace kestrune
