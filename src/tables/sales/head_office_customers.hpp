// The customers the head office manages: corporate customers, the resources buying under a
// site's agreement, and the rental list.
#pragma once

#include <string>

#include "tables/generated/sales_tables.hpp"

namespace kestrune {

class TBoPRCUSTOMER final : public TBasePRCUSTOMER {
 public:
  TBoPRCUSTOMER(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRCUSTOMER(aPK, aBOAlias) {}
  /// LASTNAME title-cased, trimmed: a corporate customer is named by its last name alone.
  std::string displayname();
};

class TBoPRCUSTRESS final : public TBasePRCUSTRESS {
 public:
  TBoPRCUSTRESS(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRCUSTRESS(aPK, aBOAlias) {}
  /// First name and last name, each title-cased and trimmed, the whole trimmed.
  std::string displayName();
  /// PRICELISTID of the site's agreement; empty without SHIPTOID. A site without agreement
  /// raises the framework's not-found error.
  std::string getPriceListId();
  /// PAYCODE is exactly "1".
  bool isActive();
};

class TBoPRCUSTRENTALLIST final : public TBasePRCUSTRENTALLIST {
 public:
  TBoPRCUSTRENTALLIST(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRCUSTRENTALLIST(aPK, aBOAlias) {}
  /// FIRST_NAME and LAST_NAME trimmed, the whole trimmed.
  std::string displayName();
  /// Name (first name first, when asked), address, city, state and optionally zip code,
  /// separated by ", ".
  std::string getAddressOnOneLine(bool includeZipCode, bool includeName);
};

}  // namespace kestrune
