/*
 * Checks whether a campaign's date range covers today's date.
 */
#include "tables/catalogue/promotions.hpp"

#include "common/date_time.hpp"

namespace kestrune {

bool TBoPRCAMPAIGN::isActive() {
  const TDateTime today = Date();
  return DateOf(FROMDATE_Field().AsDateTime()) <= today &&
         TODATE_Field().AsDateTime() + 0.000001 >= today;
}

}  // namespace kestrune
