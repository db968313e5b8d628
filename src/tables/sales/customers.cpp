#include "tables/sales/customers.hpp"

#include "common/text_utils.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

std::string TBoPWCUSTOMER::displayName() {
  return Trim(Trim(FIRSTNAME_Field().AsString()) + " " + Trim(LASTNAME_Field().AsString()));
}

std::string TBoPWCUSTOMER::primaryEmailAddr() { return PRIMARYEMAILADDR_Field().AsString(); }

TBoPWPHONENUMBER* TBoPWCUSTOMER::primaryPhoneNumberIfExists() {
  const std::string phoneId = PRIMARYPHONEID_Field().AsString();
  if (phoneId.empty()) return nullptr;
  return TBoPWPHONENUMBER::getInstance(phoneId, anfCreateEmptyIfNotInDB, afNothing, BOAlias());
}

std::string TBoPWCUSTOMER::getFormattedPrimaryPhoneNumber() {
  TBoPWPHONENUMBER* phone = primaryPhoneNumberIfExists();
  return phone != nullptr ? phone->getFormatted() : "";
}

}  // namespace kestrune
