/*
 * Builds a quick job's contact text, and works out once for each attribute its value type from the
 * VALUETYPE letter of its product characteristic.
 */
#include "tables/store/quick_jobs.hpp"

#include "common/utils.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

std::string TBoPWQUICKJOB::getContactText() {
  std::string text;
  for (TBOStringField* field : {&NAME_Field(), &EMAIL_Field(), &SMS_Field(), &NOTE_Field()}) {
    AppendWithSeparator(text, field->AsString(), "\r\n");
  }
  return text;
}

TQjValueType TBoPWQUICKJOBATTR::qjValueType() {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  if (!FqjValueType) {
    static constexpr char kLetters[] = "SIFDML";
    TBoPRPCARACT* characteristic =
        TBoPRPCARACT::getInstance(ATTR_ID_Field().AsInteger(), anfNilIfNotInDb, afNothing);
    const std::string letter =
        characteristic != nullptr ? characteristic->VALUETYPE_Field().AsString() : "";
    // The letter's index in kLetters follows the enum from qjvtString. "D" sits at index 3, giving
    // qjvtString + 3, which is qjvtDate. A missing row, an empty or longer text, or "B" gives
    // qjvtUnknown, and that result is cached too.
    const std::size_t position =
        letter.size() == 1 ? std::string_view(kLetters).find(letter[0]) : std::string_view::npos;
    FqjValueType = position == std::string_view::npos
                       ? qjvtUnknown
                       : static_cast<TQjValueType>(qjvtString + position);
  }
  return *FqjValueType;
}

}  // namespace kestrune
