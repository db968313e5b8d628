// The order's side tables: characteristic values of products, repair orders and non-listed
// products.
#pragma once

#include <optional>
#include <string>

#include "tables/generated/sales_tables.hpp"

namespace kestrune {

/// The value type of a characteristic value: VALUETYPE "S", "I", "F", "D", "M", "L".
enum TCvValueType { cvtUnknown, cvtString, cvtInteger, cvtFloat, cvtDate, cvtMemo, cvtLookup };

class TBoPWCARACTVALUE final : public TBasePWCARACTVALUE {
 public:
  TBoPWCARACTVALUE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWCARACTVALUE(aPK, aBOAlias) {}
  /// The value type of the characteristic (PRPCARACT of CARACTID, read from the database when
  /// missing, which raises when there is no row); an unknown type is asked again next time.
  TCvValueType valueType();
  /// The value as text by its type; a lookup shows its value's caption when there is one.
  std::string displayValue();

 private:
  TCvValueType FCvValueType = cvtUnknown;
};

}  // namespace kestrune
