// The petty-cash confirmation number, without a database.
#include <gtest/gtest.h>

#include <string>

#include "common/date_time.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/cash_z.hpp"

namespace kestrune {
namespace {

// The cases show that at most the id's first two characters come before the time part: an
// eight-character id keeps two, "Z" keeps one, and an empty id leaves the time part alone.
TEST(CashZRows, ConfirmationNumberOfPettyCash) {
  struct TCase {
    const char* cashZId;
    const char* confNo;
  };
  const TCase cases[] = {
      {"Z1000001", "Z1250102-030405"},
      {"Z", "Z250102-030405"},
      {"", "250102-030405"},
  };
  // The expected texts carry none of the 600 milliseconds: the time part is two digits each of
  // year, month and day, a hyphen, then two digits each of hour, minute and second.
  const TDateTime entry = EncodeDateTime(2025, 1, 2, 3, 4, 5, 600);
  for (const TCase& c : cases) {
    auto pettyCash = test::NewRow<TBoPWPCASH>({std::string(c.cashZId), entry});
    pettyCash->CASHZID_Field().SetAsString(c.cashZId);
    pettyCash->ENTRYDATETIME_Field().SetAsDateTime(entry);
    EXPECT_EQ(pettyCash->getConfNo(), c.confNo);
  }
}

}  // namespace
}  // namespace kestrune
