/*
 * These methods build the display texts of addresses and phone numbers. Every one-line address
 * text goes through getAddressOnOneLineWithNames, and FormatAddressBlock does the layout for both
 * the one-line and the multi-line forms. Phone numbers are shown by getFormatted and entered
 * through SetFormatted. Both use IsForeignPhone to choose between North American and foreign
 * handling. Each getStrValue override answers its own value names and hands any other name to the
 * generated base class.
 */
#include "tables/sales/addresses.hpp"

#include "bo/language_utils.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/rules_text.hpp"
#include "tables/sales/customers.hpp"

namespace kestrune {

namespace {

/// The width of an address line.
constexpr std::size_t kAddressLineWidth = 30;

// Only a flag that is set to something other than "Y" marks a foreign number, so an empty flag
// gets North American formatting.
bool IsForeignPhone(const std::string& isNorthAmerica) {
  return !isNorthAmerica.empty() && isNorthAmerica != "Y";
}

}  // namespace

// ---- Addresses -------------------------------------------------------------------------------

std::string TBoPWADDR::getAddressOnOneLine(bool includeZipCode, bool includeName,
                                           bool removeApptIfApplicable,
                                           bool includeValidationCheckmark) {
  // When names are not asked for they are passed as empty texts, so the shared formatter builds
  // the same line without them.
  return getAddressOnOneLineWithNames(includeName ? ADDRNAME1_Field().AsString() : "",
                                      includeName ? ADDRNAME2_Field().AsString() : "",
                                      includeZipCode, removeApptIfApplicable,
                                      includeValidationCheckmark);
}

std::string TBoPWADDR::getAddressOnOneLineWithNames(const std::string& name1,
                                                    const std::string& name2, bool includeZipCode,
                                                    bool removeApptIfApplicable,
                                                    bool includeValidationCheckmark) {
  std::string line1 = ADDRLINE1_Field().AsString();
  const std::string civic = CIVICNUM_Field().AsString();
  const std::string street = STREETNAME_Field().AsString();
  if (removeApptIfApplicable && !APPT_Field().AsString().empty() && !street.empty() &&
      !civic.empty()) {
    line1 = civic + " " + street;
  }
  std::string text =
      FormatAddressBlock(name1, name2, line1, ADDRLINE2_Field().AsString(), CITY_Field().AsString(),
                         STATEPROV_Field().AsString(), includeZipCode, ZIPCODE_Field().AsString(),
                         false, "", "", ", ");
  const std::string validation = AVSTAT_Field().AsString();
  // Any validation status other than empty or "N" adds the checkmark.
  if (includeValidationCheckmark && !validation.empty() && validation != "N") text += " √";
  return text;
}

std::string TBoPWADDR::getAddressOnMultipleLines() {
  // Uses the same formatter as the one-line text, with "\r\n" as the separator, and always
  // includes the zip code.
  return FormatAddressBlock(ADDRNAME1_Field().AsString(), ADDRNAME2_Field().AsString(),
                            ADDRLINE1_Field().AsString(), ADDRLINE2_Field().AsString(),
                            CITY_Field().AsString(), STATEPROV_Field().AsString(), true,
                            ZIPCODE_Field().AsString(), false, "", "", "\r\n");
}

std::string TBoPWADDR::getFormattedLineFromCivicStreetApt() {
  // Only the civic number is trimmed; the street and apartment are used as stored.
  std::string text = Trim(CIVICNUM_Field().AsString());
  const std::string street = STREETNAME_Field().AsString();
  if (!street.empty()) {
    if (!text.empty()) text += " ";
    text += street;
  }
  const std::string appt = APPT_Field().AsString();
  if (!appt.empty()) {
    // The 7 is the length of ", APT. ". For example, a 20-character street line with a 4-character
    // apartment gives 31, which is over 30, so the shorter "#" form is appended with no separator.
    // That form is not checked against the width again.
    if (Utf8Length(text) + Utf8Length(appt) + 7 > kAddressLineWidth) {
      text += "#" + appt;
    } else {
      if (!text.empty()) text += ", ";
      text += "APT. " + appt;
    }
  }
  return text;
}

bool TBoPWADDR::isCompleteAddressForShipping() {
  // Returns false at the first empty field.
  for (TBOStringField* field : {&ADDRLINE1_Field(), &CITY_Field(), &STATEPROV_Field(),
                                &ZIPCODE_Field(), &COUNTRYID_Field()}) {
    if (field->AsString().empty()) return false;
  }
  return true;
}

std::string TBoPWADDR::getStrValue(const std::string& valueName) {
  // Includes the zip code and names, keeps ADDRLINE1 as stored, and adds the validation checkmark.
  if (valueName == "VAL_ADDRESS_ONE_LINE") return getAddressOnOneLine(true, true, false, true);
  return TBasePWADDR::getStrValue(valueName);
}

// ---- Ship-to addresses -----------------------------------------------------------------------

std::string TBoPWCUSTSHIPTO::getStrValue(const std::string& valueName) {
  if (valueName != "VAL_CUSTSHIPTO_ADDRESS_ONE_LINE") {
    return TBasePWCUSTSHIPTO::getStrValue(valueName);
  }
  // Without an address the value is empty. A missing customer only means the stored names are used
  // as they are.
  TBoPWADDR* address = ADDRID_PWADDR(anfLoadFromDB, afNothing);
  if (address == nullptr) return "";
  TBoPWCUSTOMER* customer = CUSTID_PWCUSTOMER(anfLoadFromDB, afNothing);
  std::string name1 = address->ADDRNAME1_Field().AsString();
  std::string name2 = address->ADDRNAME2_Field().AsString();
  // Each name is filled on its own, so an address with only ADDRNAME1 set takes the customer's
  // last name as name2.
  if (name1.empty() && customer != nullptr) name1 = customer->FIRSTNAME_Field().AsString();
  if (name2.empty() && customer != nullptr) name2 = customer->LASTNAME_Field().AsString();
  return address->getAddressOnOneLineWithNames(name1, name2, true, false, false);
}

// ---- Phone numbers ---------------------------------------------------------------------------

std::string TBoPWPHONENUMBER::getFormatted() {
  const std::string international = INTLFMTPHONE_Field().AsString();
  // A stored international text wins over the separate parts.
  if (!international.empty()) return international;
  const std::string areaCode = AREACODE_Field().AsString();
  const std::string number = PHONENUMBER_Field().AsString();
  if (IsForeignPhone(ISNORTHAMERICA_Field().AsString())) {
    // For example, area code "33" with number "1 23 45" gives "(33) 1 23 45".
    return areaCode.empty() ? number : "(" + areaCode + ") " + number;
  }
  // For example, area code "514" and number "555-1234" give the digits "5145551234", which become
  // "(514) 555-1234".
  return FormatNorthAmericanPhone(areaCode + number);
}

void TBoPWPHONENUMBER::SetFormatted(const std::string& fmtPhone) {
  const std::string digits = PhoneDigits(fmtPhone);
  // Exactly ten digits are needed; otherwise only INTLFMTPHONE changes, and AREACODE and
  // PHONENUMBER keep their old values.
  if (IsForeignPhone(ISNORTHAMERICA_Field().AsString()) || digits.size() != 10) {
    INTLFMTPHONE_Field().SetAsString(fmtPhone);
    return;
  }
  AREACODE_Field().SetAsString(digits.substr(0, 3));
  PHONENUMBER_Field().SetAsString(digits.substr(3, 3) + "-" + digits.substr(6, 4));
  // Because INTLFMTPHONE is also filled, getFormatted returns this text from now on instead of
  // rebuilding it from the parts.
  INTLFMTPHONE_Field().SetAsString("(" + AREACODE_Field().AsString() + ") " +
                                   PHONENUMBER_Field().AsString());
}

std::string TBoPWPHONENUMBER::getStrValue(const std::string& valueName) {
  if (valueName == "VAL_TYPE_TYPE_DESC") {
    const std::string telType = TELTYPE_Field().AsString();
    if (telType.empty()) return "";
    // With anfNothing the type is not loaded, so a type that is not already in memory gives an
    // empty text.
    TBoPRTELTYPE* type = TBoPRTELTYPE::getInstance(telType, anfNothing, afNothing);
    if (type == nullptr) return "";
    return getBilingualText(type->CAPTION_1_Field().AsString(), type->CAPTION_2_Field().AsString(),
                            true);
  }
  if (valueName == "VAL_PHONENUM_FORMATTED") return getFormatted();
  return TBasePWPHONENUMBER::getStrValue(valueName);
}

}  // namespace kestrune
