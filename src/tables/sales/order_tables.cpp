#include "tables/sales/order_tables.hpp"

#include <string_view>

#include "bo/language_utils.hpp"
#include "common/format_settings.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

TCvValueType TBoPWCARACTVALUE::valueType() {
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  if (FCvValueType == cvtUnknown) {
    static constexpr std::string_view kLetters = "SIFDML";
    const std::string letter =
        TBoPRPCARACT::getInstance(CARACTID_Field().AsInteger(), anfLoadFromDB, afNothing)
            ->VALUETYPE_Field()
            .AsString();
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
      return VALUEFLOAT_Field().isNull() ? "" : FloatToStr(VALUEFLOAT_Field().AsFloat());
    case cvtDate:
      return VALUEDATE_Field().isNull() ? "" : DateToStr(VALUEDATE_Field().AsDateTime());
    case cvtMemo:
      return VALUEMEMO_Field().AsString();
    case cvtLookup: {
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

}  // namespace kestrune
