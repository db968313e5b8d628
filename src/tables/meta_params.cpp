/*
 * Finds the active value of a framework rule parameter. It goes from the rule and parameter id to
 * the parameter row, then to that parameter's value row in its ACTIVESUBSET, then to the
 * PARAMVALUE text. A missing row at any step yields null or empty text.
 */
#include "tables/meta_params.hpp"

#include "tables/generated/framework_tables.hpp"

namespace kestrune {

TBoBOPARAMVALUE* GetActiveBoParamValue(TBoBOPARAM* param) {
  if (param == nullptr) return nullptr;
  // The value row is keyed by rule, parameter and active subset, and is read through the
  // parameter's own alias.
  return TBoBOPARAMVALUE::getInstance(
      param->BORULEID_Field().AsInteger(), param->BOPARAMID_Field().AsInteger(),
      param->ACTIVESUBSET_Field().AsInteger(), anfNilIfNotInDb, afNothing, param->BOAlias());
}

TBoBOPARAMVALUE* GetActiveBoParamValue(TBoBORULE& rule, std::int32_t boParamId) {
  return GetActiveBoParamValue(TBoBOPARAM::getInstance(rule.BORULEID_Field().AsInteger(), boParamId,
                                                       anfNilIfNotInDb, afNothing, rule.BOAlias()));
}

std::string GetActiveParamValue(TBoBORULE& rule, std::int32_t boParamId) {
  TBoBOPARAMVALUE* value = GetActiveBoParamValue(rule, boParamId);
  return value == nullptr ? "" : value->PARAMVALUE_Field().AsString();
}

}  // namespace kestrune
