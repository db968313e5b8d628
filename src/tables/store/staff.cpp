/*
 * Turns an action's separate DATE and CHAR(5) time columns into date-times and back, builds and
 * caches an employee's printed name forms, and maps a day to that weekday's allotted hours. The
 * three cache strings are filled only through Cached, under the object's write guard. Action
 * checks combine the status column, the pending-delete flag and the date-times built here.
 */
#include "tables/store/staff.hpp"

#include <optional>

#include "bo/language_utils.hpp"
#include "common/format_settings.hpp"
#include "common/utils.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/rules_text.hpp"

namespace kestrune {

namespace {

/// The time of day of a CHAR(5) column; none when it is empty, ":" or no time.
std::optional<double> TimeOfDay(TBOStringField& time) {
  const std::string text = Trim(time.AsString());
  // Both an empty text and a lone ":" count as no time; text that StrToTime rejects also gives
  // none instead of raising.
  if (text.empty() || text == ":") return std::nullopt;
  try {
    // The value is a fraction of a day, so "12:00" gives 0.5.
    return StrToTime(text).Value;
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

/// The date of a DATE column plus a CHAR(5) time of day.
TDateTime DatePlusTime(TBODateTimeField& date, TBOStringField& time) {
  // DateOf drops any time held in the DATE column, so only the CHAR(5) time is added; no time adds
  // 0.
  return DateOf(date.AsDateTime()) + TimeOfDay(time).value_or(0);
}

void SetDateAndTime(TDateTime value, TBODateTimeField& date, TBOStringField& time) {
  date.SetAsDateTime(DateOf(value));
  // Seconds are dropped: 14:05:59 is stored as "14:05".
  time.SetAsString(FormatDateTime("hh:nn", value));
}

}  // namespace

// ---- Employees
// -------------------------------------------------------------------------------

template <typename TCompute>
std::string TBoPREMPLOYEE::Cached(std::string& cache, TCompute&& compute) {
  // The guard spans both the emptiness test and the fill of the cache.
  TSyncWriteGuard guard(BofSync(), UseBofSync());
  // An empty result is never kept: with no first and no last name, displayName trims " " to "" and
  // computes again on each call.
  if (cache.empty()) cache = compute();
  return cache;
}

std::string TBoPREMPLOYEE::displayName() {
  return Cached(FDisplayName, [&] {
    return ProperCase(Trim(FIRSTNAME_Field().AsString() + " " + LASTNAME_Field().AsString()), true);
  });
}

std::string TBoPREMPLOYEE::getFirstNameAndFirstDigitOfLastName() {
  return Cached(FFirstNameAndInitial, [&] {
    const std::string first = FIRSTNAME_Field().AsString();
    const std::string last = LASTNAME_Field().AsString();
    // Without a first name, the last name comes back as stored, not title-cased.
    if (first.empty()) return last;
    std::string text = ProperCase(first, true);
    if (!last.empty()) text += " " + FirstChars(last, 1) + ".";
    return text;
  });
}

std::string TBoPREMPLOYEE::veryShortDisplayName() {
  return Cached(FVeryShortDisplayName, [&] {
    const std::string first = FIRSTNAME_Field().AsString();
    // "anne" and "dupont" give "A. " + "Dup" + "." = "A. Dup."; with no first name the result is
    // just "Dup.".
    std::string text = first.empty() ? "" : UpperCase(FirstChars(first, 1)) + ". ";
    return text + FirstChars(ProperCase(LASTNAME_Field().AsString(), true), 3) + ".";
  });
}

TBoPREMPLFUNCTIONS* TBoPREMPLOYEE::getEmplFunction() {
  const std::string position = EMPPOSITION_Field().AsString();
  if (position.empty()) return nullptr;
  return TBoPREMPLFUNCTIONS::getInstance(position, anfNilIfNotInDb, afNothing);
}

std::string TBoPREMPLOYEE::getStrValue(const std::string& valueName) {
  if (valueName == "DISPLAYNAME") return displayName();
  if (valueName == "BRANCHDESC" || valueName == "VAL_BRANCHDESC_AND_EMPLNAME_THIS_STORE_FIRST") {
    TBoPRSALESBRANCH* branch = BRANCHID_PRSALESBRANCH(anfNilIfNotInDb, afNothing);
    return branch != nullptr ? branch->BRANCHNAME_Field().AsString() : "";
  }
  if (valueName == "VAL_EMPL_FUNC_DESC") {
    TBoPREMPLFUNCTIONS* function = getEmplFunction();
    return function != nullptr ? getBilingualText(function->DESC_1_Field().AsString(),
                                                  function->DESC_2_Field().AsString(), false)
                               : "";
  }
  return TBasePREMPLOYEE::getStrValue(valueName);
}

bool TBoPREMPLOYEE::canShareDrawer() { return CANSHAREDRAWER_Field().AsString() == "Y"; }

bool TBoPREMPLOYEE::isActive() {
  const std::string status = EMPSTATUSID_Field().AsString();
  // Any other status, the empty one included, counts as active.
  return status != "HS" && status != "TE";
}

double TBoPREMPLOYEE::allottedHours(TDateTime aDay) {
  // Monday first: DayOfWeek counts from Sunday.
  TBOFloatField* hours[] = {&MON_ALLOC_HRS_Field(), &TUE_ALLOC_HRS_Field(), &WED_ALLOC_HRS_Field(),
                            &THU_ALLOC_HRS_Field(), &FRI_ALLOC_HRS_Field(), &SAT_ALLOC_HRS_Field(),
                            &SUN_ALLOC_HRS_Field()};
  // Sunday is 1, so Monday (2) maps to (2+5)%7 = 0, MON, and Sunday maps to (1+5)%7 = 6, SUN.
  const int monday0 = (DayOfWeek(aDay) + 5) % 7;
  return hours[monday0]->AsFloat();
}

TDateTime TBoPREMPLOYEE::employeeDayEndTime(TDateTime aDay) {
  // Hours become a fraction of a day: 8 hours after 9:00 gives 9/24 + 8/24, 17:00, with no date
  // part.
  return employeeDayStartTime + allottedHours(aDay) / 24;
}

// SameFloat absorbs rounding in the stored hours.
bool TBoPREMPLOYEE::isOffDay(TDateTime aDay) { return SameFloat(allottedHours(aDay), 0); }

// ---- Actions
// ---------------------------------------------------------------------------------

TDateTime TBoPRACTION::StartDateTime() {
  return DatePlusTime(STARTDATE_Field(), STARTTIME_Field());
}

TDateTime TBoPRACTION::EndDateTime() { return DatePlusTime(ENDDATE_Field(), ENDTIME_Field()); }

void TBoPRACTION::setStartDateTime(TDateTime value) {
  SetDateAndTime(value, STARTDATE_Field(), STARTTIME_Field());
}

void TBoPRACTION::setEndDateTime(TDateTime value) {
  SetDateAndTime(value, ENDDATE_Field(), ENDTIME_Field());
}

TActionGrp TBoPRACTION::getActGrp() {
  TBoPRACTIONTYPE* type = ACTIONTYPEID_PRACTIONTYPE(anfNilIfNotInDb, afNothing);
  const std::string group = type != nullptr ? type->ACTGRP_Field().AsString() : "";
  if (group == "A") return agAppointment;
  if (group == "C") return agCall;
  if (group == "P") return agPromocode;
  // A missing type row gives an empty group, which also ends here.
  return agUnknown;
}

bool TBoPRACTION::isEffective() {
  const std::string status = ACTIONSTATUS_Field().AsString();
  // "A" and "C" statuses are not effective, and neither is a row marked for deletion even when its
  // status is fine.
  return status != "A" && status != "C" && !DeleteOnNextWriteToDb();
}

bool TBoPRACTION::isEffectiveAndInItsActivePeriod() {
  if (!isEffective()) return false;
  const TDateTime now = Now();
  if (now < StartDateTime()) return false;
  const TDateTime endDay = DateOf(ENDDATE_Field().AsDateTime());
  // An end date below 0.001 is taken as unset, so the action never ends.
  if (endDay.Value < 0.001) return true;
  // A missing end time adds 1, a whole day, so an end day D without time lasts until D+1; "18:00"
  // ends at D+0.75.
  return now < endDay + TimeOfDay(ENDTIME_Field()).value_or(1);
}

std::string TBoPRACTION::getCustDisplayName() {
  return PersonDisplayName(CUSTFIRSTNAME_Field().AsString(), CUSTLASTNAME_Field().AsString());
}

std::string TBoPRACTION::getFormattedPhoneNum() {
  // The area code is put in front of the number before formatting.
  return FormatNorthAmericanPhone(CUSTAREACODE_Field().AsString() +
                                  CUSTPRIMARYTEL_Field().AsString());
}

TBoPRSALESBRANCH* TBoPRACTION::getStore() {
  return BRANCHID_PRSALESBRANCH(anfNilIfNotInDb, afNothing);
}

TBoPREMPLOYEE* TBoPRACTION::getEmpl() { return EMPLOYEEID_PREMPLOYEE(anfNilIfNotInDb, afNothing); }

}  // namespace kestrune
