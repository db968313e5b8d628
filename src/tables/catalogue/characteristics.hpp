// Product characteristics: a product's value of one characteristic as shown, the characteristic's
// flags and group captions, and the templates' lists of characteristics.
#pragma once

#include <string>

#include "tables/generated/catalogue_tables.hpp"

namespace kestrune {

class TBoPRPCARACTVALUE final : public TBasePRPCARACTVALUE {
 public:
  TBoPRPCARACTVALUE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPCARACTVALUE(aPK, aBOAlias) {}

  /// The value as text by the characteristic's VALUETYPE (raises when the characteristic is
  /// missing): "I", "F", "D" formatted, "L" the lookup caption, "B" "Yes"/"No", "M" the memo,
  /// others VALUESTR.
  std::string displayValue();
  /// The value is not written through its text: does nothing.
  void setDisplayValue(const std::string& /*value*/) {}
};

class TBoPRPCARACT final : public TBasePRPCARACT {
 public:
  TBoPRPCARACT(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPCARACT(aPK, aBOAlias) {}

  /// HIDEATPOS is "Y".
  bool HideAtPos();
  /// "GROUP_CAPTION_1", "GROUP_CAPTION_2": the group's captions (raises when the group is
  /// missing); other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPRPCTEMPLATE final : public TBasePRPCTEMPLATE {
 public:
  TBoPRPCTEMPLATE(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPCTEMPLATE(aPK, aBOAlias) {}

  /// "VAL_CHARACT_NAMES_1", "VAL_CHARACT_NAMES_2": the characteristics' captions, ", " between,
  /// stopped once 90 characters are reached and then followed by ", ..."; other names as the
  /// base.
  std::string getStrValue(const std::string& valueName) override;
};

class TBoPRPCTEMPLATECARACTS final : public TBasePRPCTEMPLATECARACTS {
 public:
  TBoPRPCTEMPLATECARACTS(const TPrimaryKey& aPK, const std::string& aBOAlias)
      : TBasePRPCTEMPLATECARACTS(aPK, aBOAlias) {}

  /// "TEMPLATE_CAPTION_1"/"_2", "CARACT_CAPTION_1"/"_2": the template's and the
  /// characteristic's captions (raise when missing); other names as the base.
  std::string getStrValue(const std::string& valueName) override;
};

}  // namespace kestrune
