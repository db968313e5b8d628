/*
 * Display texts of the product characteristics. A characteristic value is rendered from the field
 * that its characteristic's VALUETYPE selects, translating lookup captions and yes/no answers. The
 * characteristic, template and template-line objects resolve their related group, template or
 * characteristic through the generated relation accessors to supply captions 1 or 2, chosen by the
 * last character of the value name.
 */
#include "tables/catalogue/characteristics.hpp"

#include "bo/bo_map.hpp"
#include "bo/language_utils.hpp"
#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

// Without a characteristic no type is known, so the value is an empty text.
std::string TBoPRPCARACTVALUE::displayValue() {
  TBoPRPCARACT* caract = PCARACTID_PRPCARACT(anfLoadFromDB, afNothing);
  if (caract == nullptr) return "";
  const std::string type = caract->VALUETYPE_Field().AsString();
  if (type == "I") return std::to_string(VALUEINT_Field().AsInteger());
  if (type == "F") return FloatToStr(VALUEFLOAT_Field().AsFloat());
  if (type == "D") return DateToStr(VALUEDATE_Field().AsDateTime());
  // Lookup type: the key is the characteristic's lookup group plus VALUEINT; VALUESTR is kept when
  // VALUEINT is empty or no lookup row exists.
  if (type == "L") {
    std::string text = VALUESTR_Field().AsString();
    if (!VALUEINT_Field().AsString().empty()) {
      TBoPRCLKVALS* value =
          TBoPRCLKVALS::getInstance(caract->LOOKUPGROUPID_Field().AsInteger(),
                                    VALUEINT_Field().AsInteger(), anfNilIfNotInDb, afNothing);
      if (value != nullptr) {
        text = TranslateBOText(value->CAPTION_1_Field().AsString(),
                               value->CAPTION_2_Field().AsString());
      }
    }
    return text;
  }
  // Only "Y" and "N" are translated; any other stored answer shows as an empty text.
  if (type == "B") {
    const std::string answer = VALUESTR_Field().AsString();
    if (answer == "Y") return TranslateBOText("Yes", "Oui");
    if (answer == "N") return TranslateBOText("No", "Non");
    return "";
  }
  if (type == "M") return VALUEMEMO_Field().AsString();
  // Any other type code, an empty one included, shows VALUESTR.
  return VALUESTR_Field().AsString();
}

bool TBoPRPCARACT::HideAtPos() { return HIDEATPOS_Field().AsString() == "Y"; }

std::string TBoPRPCARACT::getStrValue(const std::string& valueName) {
  // A missing group raises EBOException rather than returning an empty caption.
  if (valueName == "GROUP_CAPTION_1" || valueName == "GROUP_CAPTION_2") {
    TBoPRPCARACTGROUP* group = PCARACTGROUPID_PRPCARACTGROUP(anfLoadFromDB, afNothing);
    if (group == nullptr) {
      throw EBOException("Characteristic " + PCARACTID_Field().AsString() +
                         " has no characteristic group.");
    }
    return valueName.back() == '1' ? group->CAPTION_1_Field().AsString()
                                   : group->CAPTION_2_Field().AsString();
  }
  return TBasePRPCARACT::getStrValue(valueName);
}

std::string TBoPRPCTEMPLATE::getStrValue(const std::string& valueName) {
  // With captions of 40 characters each, the length is 40 after the first and 82 after the second,
  // both under 90, so a third is added, giving 124, and the loop stops.
  if (valueName == "VAL_CHARACT_NAMES_1" || valueName == "VAL_CHARACT_NAMES_2") {
    const bool first = valueName.back() == '1';
    TBOMap* rows = PRPCTEMPLATECARACTS_Map();
    std::string names;
    std::size_t listed = 0;
    // The limit is tested before each caption, so the last one may pass it.
    while (listed < rows->count() && Utf8Length(names) < 90) {
      auto* row = static_cast<TBoPRPCTEMPLATECARACTS*>(rows->getItem(listed));
      TBoPRPCARACT* caract = row->PCARACTID_PRPCARACT(anfLoadFromDB, afNothing);
      if (!names.empty()) names += ", ";
      names += first ? caract->CAPTION_1_Field().AsString() : caract->CAPTION_2_Field().AsString();
      ++listed;
    }
    // The ellipsis is added only when rows were left out.
    if (listed < rows->count()) names += ", ...";
    return names;
  }
  return TBasePRPCTEMPLATE::getStrValue(valueName);
}

// Each caption pair is read from the related template or characteristic, loaded from the database,
// and the last character of the name chooses caption 1 or 2.
std::string TBoPRPCTEMPLATECARACTS::getStrValue(const std::string& valueName) {
  if (valueName == "TEMPLATE_CAPTION_1" || valueName == "TEMPLATE_CAPTION_2") {
    TBoPRPCTEMPLATE* templ = PCTEMPLATEID_PRPCTEMPLATE(anfLoadFromDB, afNothing);
    return valueName.back() == '1' ? templ->CAPTION_1_Field().AsString()
                                   : templ->CAPTION_2_Field().AsString();
  }
  if (valueName == "CARACT_CAPTION_1" || valueName == "CARACT_CAPTION_2") {
    TBoPRPCARACT* caract = PCARACTID_PRPCARACT(anfLoadFromDB, afNothing);
    return valueName.back() == '1' ? caract->CAPTION_1_Field().AsString()
                                   : caract->CAPTION_2_Field().AsString();
  }
  return TBasePRPCTEMPLATECARACTS::getStrValue(valueName);
}

}  // namespace kestrune
