// Orders: one sales transaction of the store, the header of its lines, payments and deliveries.
#pragma once

#include <string>

#include "tables/generated/sales_tables.hpp"

namespace kestrune {

class TBoPWORDER final : public TBasePWORDER {
 public:
  TBoPWORDER(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePWORDER(aPK, aBOAlias) {}
  /// The order is invoiced: INVOICEID is neither empty, "NA" nor "N/A".
  bool isClosed();
};

}  // namespace kestrune
