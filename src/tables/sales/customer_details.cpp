/*
 * Adds rules to three detail rows of a customer: a contact's printed name, whether a loyalty card
 * is active today, and an element value read and written as text. An element value's column is
 * picked by the value type letter of its element, which valueType looks up and caches in
 * FCevValueType. displayValue and setDisplayValue both switch on that cached type, and any letter
 * outside the known list falls back to the string column.
 */
#include "tables/sales/customer_details.hpp"

#include <string_view>

#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

// ---- Contacts --------------------------------------------------------------------------------

std::string TBoPWCONTACT::displayName() {
  // Trimming after the join drops the blank when one name is empty: first "" and last "smith" give
  // "Smith" before any title is added.
  std::string text =
      ProperCase(Trim(FIRSTNAME_Field().AsString() + " " + LASTNAME_Field().AsString()), true);
  const std::string title = TITLE_Field().AsString();
  // The separator goes in only when both parts are there, so a contact with only a TITLE returns
  // just the title.
  if (!text.empty() && !title.empty()) text += ", ";
  return text + title;
}

std::string TBoPWCONTACT::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_CONTACT_DISPLAYNAME") return displayName();
  return TBasePWCONTACT::getStrValue(valueName);
}

// ---- Loyalty cards ---------------------------------------------------------------------------

bool TBoPWCUSTLOYALTY::isActive() {
  if (Now() < STARTDATE_Field().AsDateTime()) return false;
  const TDateTime expiry = EXPIRYDATE_Field().AsDateTime();
  // An expiry at or near zero (Value at most 0.001) means the card never expires; otherwise it is
  // compared with today's Date(), so a card whose expiry equals today's date is still active.
  return expiry.Value <= 0.001 || Date() <= expiry;
}

// ---- Element values --------------------------------------------------------------------------

TCevValueType TBoPWCUSTELEMVALUE::valueType() {
  // The element is looked up only while the type is unknown; a letter outside the list leaves
  // cvtUnknown, so the next call looks it up again.
  if (FCevValueType == TCevValueType::cvtUnknown) {
    static constexpr std::string_view kLetters = "SIFDM";
    const std::string letter =
        TBoPRELEM::getInstance(ELEMID_Field().AsString(), anfLoadFromDB, afNothing)
            ->VALUETYPE_Field()
            .AsString();
    // A one-character letter's position in "SIFDM" plus one is its enum value: "S" at 0 gives
    // cvtString, "D" at 3 gives cvtDate. Longer or empty text gives npos and stays unknown.
    const std::size_t position = letter.size() == 1 ? kLetters.find(letter[0]) : kLetters.npos;
    if (position != kLetters.npos) FCevValueType = static_cast<TCevValueType>(position + 1);
  }
  return FCevValueType;
}

std::string TBoPWCUSTELEMVALUE::displayValue() {
  switch (valueType()) {
    case TCevValueType::cvtInteger:
      return VALUEINT_Field().AsString();
    case TCevValueType::cvtFloat:
      // A null float or date shows as empty text rather than as zero.
      return VALUEFLOAT_Field().isNull() ? "" : FloatToStr(VALUEFLOAT_Field().AsFloat());
    case TCevValueType::cvtDate:
      return VALUEDATE_Field().isNull() ? "" : DateToStr(VALUEDATE_Field().AsDateTime());
    case TCevValueType::cvtMemo:
      return VALUEMEMO_Field().AsString();
    default:
      return VALUESTR_Field().AsString();
  }
}

void TBoPWCUSTELEMVALUE::setDisplayValue(const std::string& value) {
  switch (valueType()) {
    case TCevValueType::cvtInteger:
      VALUEINT_Field().SetAsInteger(TrimStrToInt(value));
      break;
    case TCevValueType::cvtFloat:
      VALUEFLOAT_Field().SetAsFloat(FlexStrToFloat(value));
      break;
    case TCevValueType::cvtDate:
      // Empty text stores TDateTime(0) in the date column instead of clearing it.
      VALUEDATE_Field().SetAsDateTime(value.empty() ? TDateTime(0) : StrToDate(value));
      break;
    case TCevValueType::cvtMemo:
      VALUEMEMO_Field().SetAsString(value);
      break;
    default:
      VALUESTR_Field().SetAsString(value);
  }
}

}  // namespace kestrune
