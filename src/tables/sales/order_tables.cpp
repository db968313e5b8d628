/*
 * Characteristic values resolve their value type once from their characteristic row, then read and
 * write the one VALUE column that type uses. Tax rows and representative split rows fall back to
 * the base OPTYPE write condition only when RevivedOpTypeWhereCondition gives nothing for their
 * OPTYPE. A non-listed product finds its characteristic values by scanning its loaded map and
 * loads its pictures on demand. A split row adds a computed "NAME" value through getStrValue.
 */
#include "tables/sales/order_tables.hpp"

#include <string_view>

#include "bo/bo_map.hpp"
#include "bo/language_utils.hpp"
#include "common/format_settings.hpp"
#include "common/utils.hpp"
#include "tables/catalogue/pictures.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/revived_row.hpp"
#include "tables/sales/row_helpers.hpp"
#include "tables/store/staff.hpp"

namespace kestrune {

TCvValueType TBoPWCARACTVALUE::valueType() {
  // The guard covers FCvValueType, which the first successful read fills and later calls only
  // return.
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  if (FCvValueType == cvtUnknown) {
    // The letter's position, added to cvtString, gives the type: "D" sits at position 3, so
    // cvtString + 3 is cvtDate. The string's order must stay in step with TCvValueType.
    static constexpr std::string_view kLetters = "SIFDML";
    const std::string letter =
        TBoPRPCARACT::getInstance(CARACTID_Field().AsInteger(), anfLoadFromDB, afNothing)
            ->VALUETYPE_Field()
            .AsString();
    // An empty letter, a longer text or a letter not listed (the test is case-sensitive, so "d"
    // fails) leaves cvtUnknown, and the next call reads the characteristic again.
    const std::size_t position = letter.size() == 1 ? kLetters.find(letter[0]) : kLetters.npos;
    if (position != kLetters.npos) FCvValueType = static_cast<TCvValueType>(cvtString + position);
  }
  return FCvValueType;
}

std::string TBoPWCARACTVALUE::displayValue() {
  switch (valueType()) {
    case cvtInteger:
      return VALUEINT_Field().AsString();
    case cvtFloat:
      // A null float or date shows as empty text rather than as a zero or a base date.
      return VALUEFLOAT_Field().isNull() ? "" : FloatToStr(VALUEFLOAT_Field().AsFloat());
    case cvtDate:
      return VALUEDATE_Field().isNull() ? "" : DateToStr(VALUEDATE_Field().AsDateTime());
    case cvtMemo:
      return VALUEMEMO_Field().AsString();
    case cvtLookup: {
      // VALUEINT holds the lookup value inside the characteristic's LOOKUPGROUPID; without it, or
      // without a matching lookup row, the stored VALUESTR is shown instead.
      if (!VALUEINT_Field().isNull()) {
        TBoPRPCARACT* characteristic =
            TBoPRPCARACT::getInstance(CARACTID_Field().AsInteger(), anfLoadFromDB, afNothing);
        TBoPRCLKVALS* lookup =
            TBoPRCLKVALS::getInstance(characteristic->LOOKUPGROUPID_Field().AsInteger(),
                                      VALUEINT_Field().AsInteger(), anfNilIfNotInDb, afNothing);
        if (lookup != nullptr) {
          return TranslateBOText(lookup->CAPTION_1_Field().AsString(),
                                 lookup->CAPTION_2_Field().AsString());
        }
      }
      return VALUESTR_Field().AsString();
    }
    default:
      return VALUESTR_Field().AsString();
  }
}

// A lookup or an unknown type falls to the default case, so only VALUESTR is written for it, cut
// to its first 255 characters.
void TBoPWCARACTVALUE::setDisplayValue(const std::string& value) {
  switch (valueType()) {
    case cvtInteger:
      VALUEINT_Field().SetAsInteger(TrimStrToInt(value));
      break;
    case cvtFloat:
      VALUEFLOAT_Field().SetAsFloat(FlexStrToFloat(value));
      break;
    case cvtDate:
      // Empty text stores TDateTime(0) rather than leaving the column null.
      VALUEDATE_Field().SetAsDateTime(value.empty() ? TDateTime(0) : StrToDate(value));
      break;
    case cvtMemo:
      VALUEMEMO_Field().SetAsString(value);
      break;
    default:
      VALUESTR_Field().SetAsString(value.substr(0, 255));
  }
}

std::string TBoPWORDERDETAILTAXES::getOpTypeWhereCondition() {
  std::string condition = RevivedOpTypeWhereCondition(OPTYPE_Field());
  return condition.empty() ? TBasePWORDERDETAILTAXES::getOpTypeWhereCondition() : condition;
}

std::string TBoPWODSPLITREP::getOpTypeWhereCondition() {
  std::string condition = RevivedOpTypeWhereCondition(OPTYPE_Field());
  return condition.empty() ? TBasePWODSPLITREP::getOpTypeWhereCondition() : condition;
}

// The first value in the loaded map whose NLP_ID equals this product's ORDERDETAILID and whose
// CARACTID matches wins; values of other products in the map are skipped.
TBoPWCARACTVALUE* TBoPWNONLISTEDPROD::FindPWCaractValue(std::int32_t caractId) {
  TBOMap* values = PWCARACTVALUE_Map();
  const std::string id = ORDERDETAILID_Field().AsString();
  for (std::size_t i = 0; i < values->count(); ++i) {
    auto* value = static_cast<TBoPWCARACTVALUE*>(values->getItem(i));
    if (value->NLP_ID_Field().AsString() == id && value->CARACTID_Field().AsInteger() == caractId) {
      return value;
    }
  }
  return nullptr;
}

TBOMap& TBoPWNONLISTEDPROD::PictureMap() {
  return FPictureMap.Load([&](TBOMap& pictures) {
    // Pictures are keyed by the entity kind "NLP" and the product's ORDERDETAILID.
    LoadEntityPictures(pictures, "NLP", ORDERDETAILID_Field().AsString());
  });
}

std::string TBoPWODSPLITREP::getStrValue(const std::string& valueName) {
  if (valueName != "NAME") return TBasePWODSPLITREP::getStrValue(valueName);
  const std::string employeeId = EMPLOYEEID_Field().AsString();
  if (employeeId.empty()) return "";
  // anfNothing takes the employee only from memory, so an employee not loaded yields empty text
  // instead of a database read.
  TBoPREMPLOYEE* employee = TBoPREMPLOYEE::getInstance(employeeId, anfNothing, afNothing);
  return employee != nullptr ? employee->displayName() : "";
}

}  // namespace kestrune
