// The store's customers.
#pragma once

#include <string>

#include "tables/generated/sales_tables.hpp"

namespace kestrune {

class TBoPWCUSTOMER final : public TBasePWCUSTOMER {
 public:
  TBoPWCUSTOMER(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWCUSTOMER(aPK, aBOAlias) {}
  /// FIRSTNAME, a blank and LASTNAME, each trimmed, the whole trimmed.
  std::string displayName();
  /// PRIMARYEMAILADDR.
  std::string primaryEmailAddr();
  /// The PWPHONENUMBER row of PRIMARYPHONEID (made empty when missing), or null without one.
  TBoPWPHONENUMBER* primaryPhoneNumberIfExists();
  /// The primary phone row's shown text; empty without one.
  std::string getFormattedPrimaryPhoneNumber();
};

}  // namespace kestrune
