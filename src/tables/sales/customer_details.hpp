// The detail rows of a store customer that carry rules: contacts, loyalty cards and the
// customer's user-defined element values.
#pragma once

#include <string>

#include "tables/generated/sales_tables.hpp"

namespace kestrune {

/// The value type of an element value: VALUETYPE "S", "I", "F", "D", "M" of its element.
enum class TCevValueType { cvtUnknown, cvtString, cvtInteger, cvtFloat, cvtDate, cvtMemo };

class TBoPWCONTACT final : public TBasePWCONTACT {
 public:
  TBoPWCONTACT(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWCONTACT(aPK, aBOAlias) {}
  /// First and last name in title case, then ", " and TITLE when both are there.
  std::string displayName();
  /// "VAL_CONTACT_DISPLAYNAME"; other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPWCUSTOMERBYROLE final : public TBasePWCUSTOMERBYROLE {
 public:
  TBoPWCUSTOMERBYROLE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWCUSTOMERBYROLE(aPK, aBOAlias) {}
  /// The names of the two related customers, as the store's screens fill them.
  std::string Cust_a_Name;
  std::string Cust_b_Name;
};

class TBoPWCUSTLOYALTY final : public TBasePWCUSTLOYALTY {
 public:
  TBoPWCUSTLOYALTY(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWCUSTLOYALTY(aPK, aBOAlias) {}
  /// Started (no STARTDATE: always) and not expired: a card is still active on its EXPIRYDATE.
  bool isActive();
};

class TBoPWCUSTELEMVALUE final : public TBasePWCUSTELEMVALUE {
 public:
  TBoPWCUSTELEMVALUE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWCUSTELEMVALUE(aPK, aBOAlias) {}
  /// The element's value type, read once it is known; a missing element raises.
  TCevValueType valueType();
  /// The value column of the type as text (dates in the short date form).
  std::string displayValue();
  /// Converts the text into the value column of the type; a text that does not convert raises
  /// and leaves the column as it was.
  void setDisplayValue(const std::string& value);

 private:
  TCevValueType FCevValueType = TCevValueType::cvtUnknown;
};

}  // namespace kestrune
