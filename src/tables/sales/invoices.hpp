// Invoices: the picking values of an invoice and its tax totals.
#pragma once

#include <cstdint>
#include <string>

#include "common/date_time.hpp"
#include "tables/generated/sales_tables.hpp"

namespace kestrune {

class TBoPWINVOICE final : public TBasePWINVOICE {
 public:
  TBoPWINVOICE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWINVOICE(aPK, aBOAlias) {}

  // Working values of the picking screens; never stored, no rule here reads them.
  /// The warehouse shipment the invoice is picked for.
  std::string topick_wsship;
  /// When the customer picks the invoice up.
  TDateTime topick_pickupdate;
  /// The employee who released the invoice for picking.
  std::string topick_releasedByEmplId;
};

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
