/*
 * Converts between TDateTime and calendar parts, std::chrono time points and ISO text. A TDateTime
 * counts days from 1899-12-30, and its fraction is the time of day. Encoders check ranges before
 * building a value. Decoders go through split(), which rounds to the millisecond and carries a
 * full day, so all of them agree on the day. Before the scale's zero the time of day counts away
 * from it, and each chrono conversion handles that sign itself. ClockNow and SteadyNow read
 * replaceable clocks, installed under one mutex.
 */
#include "common/date_time.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace kestrune {

namespace {
using namespace std::chrono;

constexpr int64_t kMSecsPerDayInt = 86400000;

// Guards both clock overrides. Overrides are also called with it held, so an override must not
// call SetClock, ClockNow, SetSteadyClock or SteadyNow.
std::mutex gClockMutex;
// An empty function means the system clock is used.
TClockFunction gClock;
TSteadyClockFunction gSteadyClock;

// Days since 1899-12-30 for a civil date.
int64_t dayNumber(int year, int month, int day) {
  // Called only with a date TryEncodeDate has checked. sys_days counts from 1970-01-01, so
  // kUnixDateDelta moves the count onto the 1899-12-30 scale.
  auto ymd =
      year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  return sys_days{ymd}.time_since_epoch().count() + static_cast<int64_t>(kUnixDateDelta);
}

// Splits a value into its day number and milliseconds of the day, the time rounded to the
// millisecond. The scale counts days from 1899-12-30 and the fraction is the time of day, counted
// away from that zero: -1.25 is 1899-12-29 06:00, so a negative value's time is its fraction's
// absolute value.
void split(TDateTime dt, int64_t& day, int64_t& msOfDay) {
  double whole = std::trunc(dt.Value);
  day = static_cast<int64_t>(whole);
  // The time can round up to a whole day. For example, 0.99999999999 gives 86400000 ms and becomes
  // day 1, 0 ms; -1.99999999999 becomes day -2, 0 ms.
  msOfDay = std::llround(std::fabs(dt.Value - whole) * kMSecsPerDay);
  if (msOfDay >= kMSecsPerDayInt) {
    msOfDay -= kMSecsPerDayInt;
    day += dt.Value < 0 ? -1 : 1;
  }
}
}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Returning 0 for a bad month makes every day fail TryEncodeDate's check.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return false;
  out = TDateTime(static_cast<double>(dayNumber(year, month, day)));
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999)
    return false;
  // For example, 12:00:00.000 is 43200000 ms, which gives 0.5.
  out = TDateTime(((hour * 3600000.0) + (min * 60000.0) + (sec * 1000.0) + msec) / kMSecsPerDay);
  return true;
}

bool DateTimeInRange(TDateTime dt) {
  // 0001-01-01 is day -693593 and 9999-12-31 day 2958465; half a millisecond short of the day
  // beyond either, the rounding of split() would name year 0 or year 10000.
  constexpr double kLowMs = -693594.0 * kMSecsPerDay + 0.5;
  constexpr double kHighMs = 2958466.0 * kMSecsPerDay - 0.5;
  const double ms = dt.Value * kMSecsPerDay;
  return ms > kLowMs && ms < kHighMs;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime dt;
  if (!TryEncodeDate(year, month, day, dt))
    throw std::invalid_argument(
        fmt::format("Invalid argument to date encode: {}-{}-{}", year, month, day));
  return dt;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime dt;
  if (!TryEncodeTime(hour, min, sec, msec, dt))
    throw std::invalid_argument(
        fmt::format("Invalid argument to time encode: {}:{}:{}.{}", hour, min, sec, msec));
  return dt;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  TDateTime d = EncodeDate(year, month, day);
  TDateTime t = EncodeTime(hour, min, sec, msec);
  // Before 1899-12-30 the time of day counts away from the zero: 06:00 on day -1 is -1.25.
  return TDateTime(d.Value >= 0 ? d.Value + t.Value : d.Value - t.Value);
}

void DecodeDateTime(TDateTime dt, TDateParts& date, TTimeParts& time) {
  int64_t day, ms;
  split(dt, day, ms);
  // Converts the scale's day number back to Unix days for the civil-date conversion.
  year_month_day ymd{sys_days{days{day - static_cast<int64_t>(kUnixDateDelta)}}};
  date.Year = static_cast<int>(ymd.year());
  date.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  date.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  // split leaves ms below a full day, so Hour stays within 0 to 23.
  time.Hour = static_cast<int>(ms / 3600000);
  time.Min = static_cast<int>(ms / 60000 % 60);
  time.Sec = static_cast<int>(ms / 1000 % 60);
  time.MSec = static_cast<int>(ms % 1000);
}

TDateParts DecodeDate(TDateTime dt) {
  TDateParts d;
  TTimeParts t;
  DecodeDateTime(dt, d, t);
  return d;
}

TTimeParts DecodeTime(TDateTime dt) {
  TDateParts d;
  TTimeParts t;
  DecodeDateTime(dt, d, t);
  return t;
}

int DayOfWeek(TDateTime dt) {
  int64_t day, ms;
  split(dt, day, ms);
  // 1899-12-30 was a Saturday (7).
  int64_t w = (day + 6) % 7;
  if (w < 0) w += 7;
  return static_cast<int>(w) + 1;
}

TDateTime DateOf(TDateTime dt) {
  int64_t day, ms;
  split(dt, day, ms);
  return TDateTime(static_cast<double>(day));
}

TDateTime TimeOf(TDateTime dt) {
  int64_t day, ms;
  split(dt, day, ms);
  // The result is never negative: -1.25 gives 0.25.
  return TDateTime(static_cast<double>(ms) / kMSecsPerDay);
}

TDateTime FromTimePointUTC(system_clock::time_point tp) {
  auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  const double days = kUnixDateDelta + static_cast<double>(ms) / kMSecsPerDay;
  if (days >= 0) return TDateTime(days);
  // Before the scale's zero the time of day counts away from it.
  const double day = std::floor(days);
  // For example, 1899-12-29 18:00 UTC is -0.25 days; floor gives -1, and the result is -1 - 0.75 =
  // -1.75.
  return TDateTime(day - (days - day));
}

TDateTime FromTimePointLocal(system_clock::time_point tp) {
  // Whole seconds rounded down, so a time before 1970 keeps its second.
  const auto secs = floor<seconds>(tp);
  std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&t, &local);
  const auto ms = duration_cast<milliseconds>(tp - secs).count();
  // Raises std::invalid_argument when the local year falls outside 1 to 9999.
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<int>(ms));
}

system_clock::time_point ToTimePointUTC(TDateTime utc) {
  double days = utc.Value;
  if (days < 0) {
    const double day = std::trunc(days);
    // Inverse of FromTimePointUTC's negative case: -1.75 gives -1 + 0.75 = -0.25 days.
    days = day + (day - days);
  }
  auto ms = std::llround((days - kUnixDateDelta) * kMSecsPerDay);
  return system_clock::time_point{milliseconds{ms}};
}

TDateTime GMTToLocal(TDateTime gmt) { return FromTimePointLocal(ToTimePointUTC(gmt)); }

TDateTime LocalToGMT(TDateTime local) {
  TDateParts d;
  TTimeParts t;
  DecodeDateTime(local, d, t);
  std::tm tm{};
  tm.tm_year = d.Year - 1900;
  tm.tm_mon = d.Month - 1;
  tm.tm_mday = d.Day;
  tm.tm_hour = t.Hour;
  tm.tm_min = t.Min;
  tm.tm_sec = t.Sec;
  // Lets mktime decide whether daylight saving time applies to this local time.
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  // std::tm holds only whole seconds, so the milliseconds are added back here.
  return FromTimePointUTC(system_clock::from_time_t(secs) + milliseconds{t.MSec});
}

void SetClock(TClockFunction clock) {
  std::lock_guard g(gClockMutex);
  gClock = std::move(clock);
}

system_clock::time_point ClockNow() {
  std::lock_guard g(gClockMutex);
  return gClock ? gClock() : system_clock::now();
}

void SetSteadyClock(TSteadyClockFunction clock) {
  std::lock_guard g(gClockMutex);
  gSteadyClock = std::move(clock);
}

steady_clock::time_point SteadyNow() {
  std::lock_guard g(gClockMutex);
  return gSteadyClock ? gSteadyClock() : steady_clock::now();
}

// Local time from ClockNow, so an installed clock also drives Now, Date and NowUTC.
TDateTime Now() { return FromTimePointLocal(ClockNow()); }
TDateTime Date() { return DateOf(Now()); }
TDateTime NowUTC() { return FromTimePointUTC(ClockNow()); }

std::string FormatIsoDate(TDateTime dt) {
  auto d = DecodeDate(dt);
  return fmt::format("{:04}-{:02}-{:02}", d.Year, d.Month, d.Day);
}

std::string FormatIsoDateTime(TDateTime dt) {
  TDateParts d;
  TTimeParts t;
  DecodeDateTime(dt, d, t);
  // Shows whole seconds; the milliseconds, already rounded by split, are dropped.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.Year, d.Month, d.Day, t.Hour, t.Min,
                     t.Sec);
}

std::string FormatIsoDateTimeMs(TDateTime dt) {
  TDateParts d;
  TTimeParts t;
  DecodeDateTime(dt, d, t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", d.Year, d.Month, d.Day, t.Hour,
                     t.Min, t.Sec, t.MSec);
}

}  // namespace kestrune
