// Addresses and phone numbers of the store's customers.
#pragma once

#include <string>

#include "tables/generated/sales_tables.hpp"

namespace kestrune {

class TBoPWPHONENUMBER final : public TBasePWPHONENUMBER {
 public:
  TBoPWPHONENUMBER(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWPHONENUMBER(aPK, aBOAlias) {}
  /// INTLFMTPHONE when set; outside North America "(AREACODE) PHONENUMBER"; else the digits of
  /// AREACODE and PHONENUMBER as "(514) 555-1234".
  std::string getFormatted();
};

}  // namespace kestrune
