/*
 * Builds the display names, the agreement price list, the active flag and the one-line address of
 * the head office's customer records from their stored fields.
 */
#include "tables/sales/head_office_customers.hpp"

#include "common/text_utils.hpp"
#include "common/utils.hpp"
#include "tables/generated/all_tables.hpp"

namespace kestrune {

namespace {

// Trims before title-casing. displayname does the opposite: it title-cases the raw last name and
// trims afterwards.
std::string TitleCased(TBOStringField& field) { return ProperCase(Trim(field.AsString()), true); }

}  // namespace

std::string TBoPRCUSTOMER::displayname() {
  return Trim(ProperCase(LASTNAME_Field().AsString(), true));
}

std::string TBoPRCUSTRESS::displayName() {
  // The outer trim drops the joining space when either name is empty.
  return Trim(TitleCased(RESSFIRSTNAME_Field()) + " " + TitleCased(RESSLASTNAME_Field()));
}

std::string TBoPRCUSTRESS::getPriceListId() {
  const std::string shipToId = SHIPTOID_Field().AsString();
  if (shipToId.empty()) return "";
  // SHIPTOID is the key used to find the site's agreement row.
  return TBoPRCUSTSHIPTO_AGR_PO::getInstance(shipToId, anfLoadFromDB, afNothing, BOAlias())
      ->PRICELISTID_Field()
      .AsString();
}

bool TBoPRCUSTRESS::isActive() { return PAYCODE_Field().AsString() == "1"; }

std::string TBoPRCUSTRENTALLIST::displayName() {
  return Trim(Trim(FIRST_NAME_Field().AsString()) + " " + Trim(LAST_NAME_Field().AsString()));
}

std::string TBoPRCUSTRENTALLIST::getAddressOnOneLine(bool includeZipCode, bool includeName) {
  // Without includeName, both name parts are passed empty.
  const std::string lastName = includeName ? LAST_NAME_Field().AsString() : "";
  const std::string firstName = includeName ? FIRST_NAME_Field().AsString() : "";
  return FormatAddressBlock(lastName, firstName, ADDRESS_1_Field().AsString(),
                            ADDRESS_2_Field().AsString(), CITY_Field().AsString(),
                            STATE_Field().AsString(), includeZipCode, ZIPCODE_Field().AsString(),
                            false, "", "", ", ");
}

}  // namespace kestrune
