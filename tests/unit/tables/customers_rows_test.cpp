// The customer rules that need no database: names, address lines, phone numbers, loyalty card
// dates.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/date_time.hpp"
#include "support/fake_clock.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/addresses.hpp"
#include "tables/sales/customer_details.hpp"
#include "tables/sales/head_office_customers.hpp"

namespace kestrune {
namespace {

using test::NewRow;

// With an area code and no international text, the area goes in parentheses before the number.
// With ISNORTHAMERICA 'Y', a seven-digit number gets a dash after its third digit. Numbers that
// fit no pattern print as stored. A non-empty INTLFMTPHONE is shown as is, whatever the other
// columns hold.
TEST(CustomerRows, PhoneShownFromItsColumns) {
  struct TCase {
    const char* intl;
    const char* northAmerica;
    const char* area;
    const char* number;
    const char* shown;
  };
  const TCase cases[] = {
      {"", "", "514", "555-1234", "(514) 555-1234"},
      {"", "Y", "514", "5551234", "(514) 555-1234"},
      {"", "Y", "", "51", "51"},
      {"", "", "514", "55", "(514) 55"},
      {"", "N", "44", "20 7946 0000", "(44) 20 7946 0000"},
      {"", "N", "", "20 7946 0000", "20 7946 0000"},
      {"+44 20 7946 0000", "N", "514", "555-1234", "+44 20 7946 0000"},
  };
  for (const TCase& c : cases) {
    // Each case starts from a new row, so no column set by an earlier case leaks into the next.
    auto phone = NewRow<TBoPWPHONENUMBER>({std::string("P1")});
    phone->INTLFMTPHONE_Field().SetAsString(c.intl);
    phone->ISNORTHAMERICA_Field().SetAsString(c.northAmerica);
    phone->AREACODE_Field().SetAsString(c.area);
    phone->PHONENUMBER_Field().SetAsString(c.number);
    EXPECT_EQ(phone->getFormatted(), c.shown) << c.number;
    // The computed VAL_PHONENUM_FORMATTED column gives the same text as getFormatted.
    EXPECT_EQ(phone->getStrValue("VAL_PHONENUM_FORMATTED"), c.shown);
  }
}

TEST(CustomerRows, PhoneEntered) {
  struct TCase {
    const char* northAmerica;
    const char* entered;
    const char* area;
    const char* number;
    const char* intl;
  };
  // Every phone starts with AREACODE 450 and PHONENUMBER 111-2222.
  const TCase cases[] = {
      {"", "(514) 555-1234", "514", "555-1234", "(514) 555-1234"},
      {"Y", "514 555 1234", "514", "555-1234", "(514) 555-1234"},
      {"", "1 514 555 1234", "450", "111-2222", "1 514 555 1234"},
      {"Y", "555-1234", "450", "111-2222", "555-1234"},
      {"N", "5145551234", "450", "111-2222", "5145551234"},
  };
  for (const TCase& c : cases) {
    auto phone = NewRow<TBoPWPHONENUMBER>({std::string("P1")});
    phone->ISNORTHAMERICA_Field().SetAsString(c.northAmerica);
    phone->AREACODE_Field().SetAsString("450");
    phone->PHONENUMBER_Field().SetAsString("111-2222");
    // Ten digits with no leading 1, unless the flag is 'N', are split into area 514 and number
    // 555-1234, and INTLFMTPHONE gets the normalized text. Entries with a leading 1, only seven
    // digits, or the 'N' flag leave the area and number unchanged and are kept in INTLFMTPHONE as
    // typed.
    phone->SetFormatted(c.entered);
    EXPECT_EQ(phone->AREACODE_Field().AsString(), c.area) << c.entered;
    EXPECT_EQ(phone->PHONENUMBER_Field().AsString(), c.number) << c.entered;
    EXPECT_EQ(phone->INTLFMTPHONE_Field().AsString(), c.intl) << c.entered;
  }
}

TEST(CustomerRows, AddressOnOneLine) {
  // One address serves every case. In the text, ADDRNAME2 comes before ADDRNAME1, both with words
  // capitalized.
  auto address = NewRow<TBoPWADDR>({std::string("A1")});
  address->ADDRNAME1_Field().SetAsString("SMITH");
  address->ADDRNAME2_Field().SetAsString("john");
  address->ADDRLINE1_Field().SetAsString("12 MAIN STREET APT 4");
  address->CIVICNUM_Field().SetAsString("12");
  address->STREETNAME_Field().SetAsString("Main Street");
  address->APPT_Field().SetAsString("4");
  address->CITY_Field().SetAsString("montreal");
  address->STATEPROV_Field().SetAsString("QC");
  address->ZIPCODE_Field().SetAsString("123456789");
  struct TCase {
    const char* avStat;
    bool zip, name, removeAppt, mark;
    const char* text;
  };
  const TCase cases[] = {
      {"Y", true, true, false, true, "John Smith, 12 Main Street Apt 4, Montreal, QC 12345-6789 √"},
      {"N", true, true, false, true, "John Smith, 12 Main Street Apt 4, Montreal, QC 12345-6789"},
      {"", false, false, true, true, "12 Main Street, Montreal, QC"},
      {"Y", false, false, true, false, "12 Main Street, Montreal, QC"},
  };
  for (const TCase& c : cases) {
    address->AVSTAT_Field().SetAsString(c.avStat);
    EXPECT_EQ(address->getAddressOnOneLine(c.zip, c.name, c.removeAppt, c.mark), c.text);
  }
  // The computed column matches the all-true case. AVSTAT is still 'Y' from the last case, so the
  // mark shows.
  EXPECT_EQ(address->getStrValue("VAL_ADDRESS_ONE_LINE"),
            "John Smith, 12 Main Street Apt 4, Montreal, QC 12345-6789 √");
  // Without a civic number the apartment stays in line 1; a short zip prints as stored.
  address->CIVICNUM_Field().SetAsString("");
  // A six-character zip is not split into two groups.
  address->ZIPCODE_Field().SetAsString("H2X1Y4");
  EXPECT_EQ(address->getAddressOnOneLine(true, false, true, false),
            "12 Main Street Apt 4, Montreal, QC H2X1Y4");
  // Lines are joined with CR LF. This form carries no check mark, although AVSTAT is still 'Y'.
  EXPECT_EQ(address->getAddressOnMultipleLines(),
            "John Smith\r\n12 Main Street Apt 4\r\nMontreal, QC H2X1Y4");
}

TEST(CustomerRows, StreetLineFromItsParts) {
  struct TCase {
    const char* civic;
    const char* street;
    const char* appt;
    const char* line;
  };
  // The line joins civic number, street and apartment. The worked counts show where the form
  // changes: at 30 characters the apartment follows as ", APT. ", and at 31 it is joined with "#".
  const TCase cases[] = {
      {"1234", "Long Avenue Name", "12", "1234 Long Avenue Name, APT. 12"},   // 21 + 2 + 7
      {"", "Twenty Characters St", "1234", "Twenty Characters St#1234"},      // 20 + 4 + 7
      {"", "Twenty Characters St", "123", "Twenty Characters St, APT. 123"},  // 20 + 3 + 7
      {" 12 ", "", "", "12"},
      {"", "", "7", "APT. 7"},
  };
  for (const TCase& c : cases) {
    auto address = NewRow<TBoPWADDR>({std::string("A1")});
    address->CIVICNUM_Field().SetAsString(c.civic);
    address->STREETNAME_Field().SetAsString(c.street);
    address->APPT_Field().SetAsString(c.appt);
    // Spaces around the civic number are trimmed, and an apartment on its own gets no leading
    // comma.
    EXPECT_EQ(address->getFormattedLineFromCivicStreetApt(), c.line);
  }
}

TEST(CustomerRows, AddressCompleteForShipping) {
  auto address = NewRow<TBoPWADDR>({std::string("A1")});
  EXPECT_FALSE(address->isCompleteAddressForShipping());
  address->ADDRLINE1_Field().SetAsString("1 Main");
  address->CITY_Field().SetAsString("Laval");
  address->STATEPROV_Field().SetAsString("QC");
  address->ZIPCODE_Field().SetAsString("H7N1A1");
  EXPECT_FALSE(address->isCompleteAddressForShipping());
  address->COUNTRYID_Field().SetAsString("CA");
  EXPECT_TRUE(address->isCompleteAddressForShipping());
}

TEST(CustomerRows, NamesOfContactsResourcesAndCustomers) {
  struct TCase {
    const char* first;
    const char* last;
    const char* title;
    const char* contact;
  };
  // Contact names are capitalized word by word and followed by ", " and the title, which is kept
  // as typed. With no names the title stands alone, and with no title no comma is added.
  const TCase contacts[] = {
      {"JEAN", "TREMBLAY", "Sales MGR", "Jean Tremblay, Sales MGR"},
      {"", "", "Manager", "Manager"},
      {" marie ", "", "", "Marie"},
  };
  for (const TCase& c : contacts) {
    auto contact = NewRow<TBoPWCONTACT>({std::string("C1")});
    contact->FIRSTNAME_Field().SetAsString(c.first);
    contact->LASTNAME_Field().SetAsString(c.last);
    contact->TITLE_Field().SetAsString(c.title);
    EXPECT_EQ(contact->getStrValue("VAL_CONTACT_DISPLAYNAME"), c.contact);
  }

  auto resource = NewRow<TBoPRCUSTRESS>({std::string("R1")}, "BO_PR");
  resource->RESSFIRSTNAME_Field().SetAsString("");
  resource->RESSLASTNAME_Field().SetAsString(" O'NEIL ");
  // Spaces are trimmed, and only the first letter of each word is upper case, so the letter after
  // the apostrophe becomes lower case.
  EXPECT_EQ(resource->displayName(), "O'neil");
  resource->RESSFIRSTNAME_Field().SetAsString("ann");
  EXPECT_EQ(resource->displayName(), "Ann O'neil");
  // Only the exact text "1" marks the resource active. A space before or after it, or an empty
  // code, does not.
  for (const auto& [payCode, active] : {std::pair{"1", true}, std::pair{" 1", false},
                                        std::pair{"", false}, std::pair{"1 ", false}}) {
    resource->PAYCODE_Field().SetAsString(payCode);
    EXPECT_EQ(resource->isActive(), active) << "'" << payCode << "'";
  }

  auto corporate = NewRow<TBoPRCUSTOMER>({std::string("C1")}, "BO_PR");
  corporate->LASTNAME_Field().SetAsString("ACME TOOLS INC ");
  corporate->FIRSTNAME_Field().SetAsString("ignored");
  // Only LASTNAME is used, trimmed and capitalized word by word. FIRSTNAME is left out.
  EXPECT_EQ(corporate->displayname(), "Acme Tools Inc");

  auto rental = NewRow<TBoPRCUSTRENTALLIST>({std::string("K1")}, "BO_PR");
  rental->LAST_NAME_Field().SetAsString("Smith");
  EXPECT_EQ(rental->displayName(), "Smith");
  rental->FIRST_NAME_Field().SetAsString("John");
  rental->ADDRESS_1_Field().SetAsString("1 main");
  rental->CITY_Field().SetAsString("laval");
  rental->STATE_Field().SetAsString("QC");
  rental->ZIPCODE_Field().SetAsString("123456789");
  // Once a first name is set, the rental name puts it before the last name.
  EXPECT_EQ(rental->displayName(), "John Smith");
  // Both flags true add the name and the split zip. Both false drop them.
  EXPECT_EQ(rental->getAddressOnOneLine(true, true), "John Smith, 1 Main, Laval, QC 12345-6789");
  EXPECT_EQ(rental->getAddressOnOneLine(false, false), "1 Main, Laval, QC");
}

TEST(CustomerRows, LoyaltyCardActiveBetweenItsDates) {
  test::FakeClock clock;  // 2026-03-10 10:00
  const TDateTime today = Date();
  struct TCase {
    const char* name;
    double start;  // 0: none
    double expiry;
    bool active;
  };
  // Dates are compared by day. A start of today or an expiry of today both count as active at the
  // clock's hour, while a start tomorrow or an expiry yesterday do not. A missing date sets no
  // bound.
  const TCase cases[] = {
      {"starts tomorrow", today.Value + 1, 0, false},
      {"started today", today.Value, 0, true},
      {"no dates", 0, 0, true},
      {"expires today", today.Value - 10, today.Value, true},
      {"expired yesterday", today.Value - 10, today.Value - 1, false},
      {"expires tomorrow, no start", 0, today.Value + 1, true},
  };
  for (const TCase& c : cases) {
    auto card = NewRow<TBoPWCUSTLOYALTY>({std::string("123")});
    // Zero leaves the field unset rather than storing a zero date.
    if (c.start != 0) card->STARTDATE_Field().SetAsDateTime(TDateTime(c.start));
    if (c.expiry != 0) card->EXPIRYDATE_Field().SetAsDateTime(TDateTime(c.expiry));
    EXPECT_EQ(card->isActive(), c.active) << c.name;
  }
}

}  // namespace
}  // namespace kestrune
