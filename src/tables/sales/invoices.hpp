// Invoices: the tax totals of an invoice.
#pragma once

#include <cstdint>
#include <string>

#include "tables/generated/sales_tables.hpp"

namespace kestrune {

class TBoPWINVOICETAXES final : public TBasePWINVOICETAXES {
 public:
  TBoPWINVOICETAXES(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWINVOICETAXES(aPK, aBOAlias) {}

  // Working fields of the order's tax accumulators; never stored.
  /// The highest application order the tax has among the lines' definitions.
  std::int32_t tempApplyOrder = 0;
  /// The rounded line amounts the tax applies to.
  double tempSubTotalForTax = 0;
  /// AMOUNT over tempSubTotalForTax, to 7 decimals.
  double tempReversedTaxRate = 0;
};

}  // namespace kestrune
