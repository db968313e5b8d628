// The order's side tables: line taxes, characteristic values of non-listed products and repair
// orders, non-listed products and the sales-representative split of a line.
#pragma once

#include <string>

#include "bo/bo_map.hpp"
#include "tables/generated/sales_tables.hpp"
#include "tables/loaded_map.hpp"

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
  /// Stores a text by the value type; raises for an integer that is no number.
  void setDisplayValue(const std::string& value);

 private:
  TCvValueType FCvValueType = cvtUnknown;
};

class TBoPWORDERDETAILTAXES final : public TBasePWORDERDETAILTAXES {
 public:
  TBoPWORDERDETAILTAXES(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWORDERDETAILTAXES(aPK, aBOAlias) {}

 protected:
  /// A tax that comes back may overwrite its stored "D".
  std::string getOpTypeWhereCondition() override;
};

class TBoPWNONLISTEDPROD final : public TBasePWNONLISTEDPROD {
 public:
  TBoPWNONLISTEDPROD(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWNONLISTEDPROD(aPK, aBOAlias) {}
  /// The product's characteristic value of that characteristic, or null.
  TBoPWCARACTVALUE* FindPWCaractValue(std::int32_t caractId);
  /// The product's pictures not marked deleted, read once from the reference database (again
  /// when the repository freed one).
  TBOMap& PictureMap();

 private:
  TLoadedMap FPictureMap;
};

class TBoPWODSPLITREP final : public TBasePWODSPLITREP {
 public:
  TBoPWODSPLITREP(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePWODSPLITREP(aPK, aBOAlias) {}
  /// "NAME": the employee's name when the employee is in memory, else empty; other names as
  /// the base.
  std::string getStrValue(const std::string& valueName) override;

 protected:
  /// A representative's share that comes back may overwrite its stored "D".
  std::string getOpTypeWhereCondition() override;
};

}  // namespace kestrune
