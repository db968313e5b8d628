// Addresses and phone numbers of the store's customers: the one-line and multi-line address
// texts, the street line built from its parts, and a phone number shown and entered.
#pragma once

#include <string>

#include "tables/generated/sales_tables.hpp"

namespace kestrune {

class TBoPWADDR final : public TBasePWADDR {
 public:
  TBoPWADDR(const TPrimaryKey& aPK, const std::string& aBOAlias) : TBasePWADDR(aPK, aBOAlias) {}
  /// Names (when asked), address lines, city, province and zip code (when asked) on one line;
  /// removeApptIfApplicable prints the civic number and street instead of ADDRLINE1 when the
  /// apartment, street and civic number are all set; a validated address can carry " √".
  std::string getAddressOnOneLine(bool includeZipCode, bool includeName,
                                  bool removeApptIfApplicable, bool includeValidationCheckmark);
  /// The same text with names given by the caller instead of ADDRNAME1 and ADDRNAME2, for a
  /// ship-to address printed with its customer's names.
  std::string getAddressOnOneLineWithNames(const std::string& name1, const std::string& name2,
                                           bool includeZipCode, bool removeApptIfApplicable,
                                           bool includeValidationCheckmark);
  /// Name, lines and city each on their own line ("\r\n"), province and zip behind the city.
  std::string getAddressOnMultipleLines();
  /// CIVICNUM, STREETNAME and APPT as one street line of at most 30 characters where possible.
  std::string getFormattedLineFromCivicStreetApt();
  /// ADDRLINE1, CITY, STATEPROV, ZIPCODE and COUNTRYID are all set.
  bool isCompleteAddressForShipping();
  /// "VAL_ADDRESS_ONE_LINE"; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPWCUSTSHIPTO final : public TBasePWCUSTSHIPTO {
 public:
  TBoPWCUSTSHIPTO(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWCUSTSHIPTO(aPK, aBOAlias) {}
  /// "VAL_CUSTSHIPTO_ADDRESS_ONE_LINE": the address on one line with the zip code, an empty
  /// name taken from the customer (the address row is left unchanged); other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPWPHONENUMBER final : public TBasePWPHONENUMBER {
 public:
  TBoPWPHONENUMBER(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWPHONENUMBER(aPK, aBOAlias) {}
  /// INTLFMTPHONE when set; outside North America "(AREACODE) PHONENUMBER"; else the digits of
  /// AREACODE and PHONENUMBER as "(514) 555-1234".
  std::string getFormatted();
  /// Stores an entered number: ten digits of a North American number fill AREACODE,
  /// PHONENUMBER and INTLFMTPHONE; any other text goes to INTLFMTPHONE alone.
  void SetFormatted(const std::string& fmtPhone);
  /// "VAL_TYPE_TYPE_DESC" (the phone type's caption, only when the type is already in memory),
  /// "VAL_PHONENUM_FORMATTED"; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

}  // namespace kestrune
