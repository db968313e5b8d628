/*
 * Adds rules to the store agenda's events and time slots. An event caches its branch and its list
 * of PRACTION actions; getActionsMap forces a fresh read, while actionsCount and
 * isCustomerRegistered reuse the last read. A time slot decides whether it applies to a date from
 * its active and deleted flags, its optional FROMDATE and TODATE, and its seven weekday flags. It
 * also renders its availability as text, and its times rounded to five seconds.
 */
#include "tables/store/agenda.hpp"

#include <array>

#include "bo/language_utils.hpp"
#include "common/format_settings.hpp"
#include "common/utils.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/rules_text.hpp"

namespace kestrune {

namespace {

/// A date field counts as set above this day number.
constexpr double kDateSet = 0.001;
// Written between the label and the availability text, and replaced by ". " in the one-line value.
constexpr const char* kLineBreak = "\r\n";

/// Nearest multiple of the agenda's five-second step.
TDateTime RoundToStep(double time) {
  // The step is five seconds as a fraction of a day (5/86400), computed once on first use.
  static const double kStep = StrToTime("00:00:05").Value;
  return TDateTime(RoundToMultiple(time, kStep));
}

}  // namespace

// ---- Events ----------------------------------------------------------------------------------

bool TBoPWSC_EVENT::isEffective() { return STATUS_Field().AsString() != "A"; }

TBoPRSALESBRANCH* TBoPWSC_EVENT::getBranch() {
  return FBranch.getOrLookup([&] {
    return TBoPRSALESBRANCH::getInstance(BRANCHID_Field().AsString(), anfLoadFromDB, afNothing);
  });
}

TBOMap* TBoPWSC_EVENT::getActionsMap() {
  // The reset makes ReadActions query the database again, which gives callers a fresh list.
  FActionsMap.Reset();
  return ReadActions();
}

TBOMap* TBoPWSC_EVENT::ReadActions() {
  return &FActionsMap.Load([&](TBOMap& actions) {
    actions.LoadBySQL("BO_PR", "select * from PRACTION where SCEVENTID=?",
                      {SCEVENTID_Field().AsString()}, TBoPRACTION::StaticClassInfo(), true, true,
                      true, false, true);
  });
}

std::size_t TBoPWSC_EVENT::actionsCount() { return ReadActions()->count(); }

bool TBoPWSC_EVENT::isCustomerRegistered(const std::string& custId) {
  TBOMap* actions = ReadActions();
  for (std::size_t i = 0; i < actions->count(); ++i) {
    auto* action = static_cast<TBoPRACTION*>(actions->getItem(i));
    // Only actions whose own isEffective holds are counted. A customer with only ineffective
    // actions is not registered.
    if (action->isEffective() && action->CUSTID_Field().AsString() == custId) return true;
  }
  return false;
}

// ---- Time slots ------------------------------------------------------------------------------

bool TBoPWSC_TIMESLOT::isActive() {
  // A row waiting to be deleted on the next write already counts as deleted.
  const bool deleted = DELETED_Field().AsString() == "Y" || OPTYPE_Field().AsString() == "D" ||
                       DeleteOnNextWriteToDb();
  return ISACTIVE_Field().AsString() == "Y" && !deleted && ISPRESET_Field().AsString() != "Y";
}

bool TBoPWSC_TIMESLOT::isOnWeekDay(TDateTime aDate) {
  // DayOfWeek counts from Sunday.
  const std::array<TBOStringField*, 7> flags = {
      &SUNDAY_Field(),   &MONDAY_Field(), &TUESDAY_Field(), &WEDNESDAY_Field(),
      &THURSDAY_Field(), &FRIDAY_Field(), &SATURDAY_Field()};
  // DayOfWeek returns 1 for Sunday, so subtracting 1 gives index 0 for the SUNDAY flag.
  return flags[static_cast<std::size_t>(DayOfWeek(aDate) - 1)]->AsString() == "Y";
}

bool TBoPWSC_TIMESLOT::hasWeekDays() {
  for (TBOStringField* flag :
       {&MONDAY_Field(), &TUESDAY_Field(), &WEDNESDAY_Field(), &THURSDAY_Field(), &FRIDAY_Field(),
        &SATURDAY_Field(), &SUNDAY_Field()}) {
    if (flag->AsString() == "Y") return true;
  }
  return false;
}

bool TBoPWSC_TIMESLOT::appliesToThisDate(TDateTime aDate) {
  if (!isActive()) return false;
  const double f = FROMDATE_Field().AsDateTime().Value;
  const double t = TODATE_Field().AsDateTime().Value;
  const double d = DateOf(aDate).Value;
  // An unset date field reads as 0, so any value up to kDateSet counts as not set.
  const bool fSet = f > kDateSet;
  const bool tSet = t > kDateSet;
  const bool weekDays = hasWeekDays();
  bool applies;
  // With both dates set, the range is inclusive at both ends. With only one date set, weekday
  // flags make it an open range. Without weekday flags, the slot applies only on that exact day.
  // For example, FROMDATE alone on a Monday applies to that Monday only; adding the MONDAY flag
  // makes it apply to every Monday from then on.
  if (fSet && tSet) {
    applies = f <= d && d <= t;
  } else if (fSet) {
    applies = weekDays ? f <= d : d == f;
  } else if (tSet) {
    applies = weekDays ? d <= t : d == t;
  } else {
    applies = true;
  }
  // The weekday flags filter the date result only when at least one of them is set.
  return applies && (!weekDays || isOnWeekDay(aDate));
}

std::string TBoPWSC_TIMESLOT::getAutoDesc(bool includeLabel) {
  const std::string avail = AVAIL_Field().AsString();
  std::string text;
  if (avail.empty()) {
    // An AVAIL other than empty, "Y" or "N" leaves the text empty.
    text = TranslateBOText("Available / Non-available ?", "Disponible / Non-disponible ?");
  } else if (avail == "Y") {
    text = TranslateBOText("Available", "Disponible");
  } else if (avail == "N") {
    text = TranslateBOText("Not available", "Non-disponible");
  }
  const std::string label = LABEL_Field().AsString();
  // For example, label "Lunch" with includeLabel gives "Lunch", a line break, then "Available". An
  // empty label gives the text alone.
  return includeLabel && !label.empty() ? label + kLineBreak + text : text;
}

TDateTime TBoPWSC_TIMESLOT::startTime() { return RoundToStep(FROMTIME_Field().AsFloat()); }

TDateTime TBoPWSC_TIMESLOT::endTime() { return RoundToStep(TOTIME_Field().AsFloat()); }

std::string TBoPWSC_TIMESLOT::getStrValue(const std::string& fieldOrValueName) {
  if (fieldOrValueName != "VAL_TS_DESC_NOLABEL_ONELINE") {
    return TBasePWSC_TIMESLOT::getStrValue(fieldOrValueName);
  }
  // Line breaks become ". ". The next two replacements then collapse the doubled periods that
  // appear where a piece already ended with one.
  std::string text = ReplaceAll(getAutoDesc(false), kLineBreak, ". ");
  text = ReplaceAll(text, "..", ".");
  return ReplaceAll(text, ". . ", ". ");
}

}  // namespace kestrune
