// TDateTime: a point in time as days since 1899-12-30 (the fraction is the time of day), the scale
// on which the agent's thresholds, day numbers and "date-time zero" are defined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kestrune {

struct TDateTime {
  double Value = 0.0;

  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double v) : Value(v) {}

  friend constexpr auto operator<=>(TDateTime a, TDateTime b) = default;
  friend constexpr TDateTime operator+(TDateTime a, double days) {
    return TDateTime(a.Value + days);
  }
  friend constexpr TDateTime operator-(TDateTime a, double days) {
    return TDateTime(a.Value - days);
  }
  /// Difference in days.
  friend constexpr double operator-(TDateTime a, TDateTime b) { return a.Value - b.Value; }
};

inline constexpr double kHoursPerDay = 24.0;
inline constexpr double kSecsPerDay = 86400.0;
inline constexpr double kMSecsPerDay = 86400000.0;
/// 1970-01-01 on the TDateTime scale.
inline constexpr double kUnixDateDelta = 25569.0;

struct TDateParts {
  int Year = 0, Month = 0, Day = 0;
};
struct TTimeParts {
  int Hour = 0, Min = 0, Sec = 0, MSec = 0;
};

/// Raises std::invalid_argument for a date or time that does not exist.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
/// False instead of raising.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
/// True when the value, its time rounded to the millisecond, lies in years 1 to 9999: the
/// values EncodeDateTime can give and the decoders take (not NaN nor infinities).
bool DateTimeInRange(TDateTime dt);

/// The parts of a value, its time rounded to the nearest millisecond.
void DecodeDateTime(TDateTime dt, TDateParts& date, TTimeParts& time);
TDateParts DecodeDate(TDateTime dt);
TTimeParts DecodeTime(TDateTime dt);
/// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime dt);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

/// The date part (midnight of the same day).
TDateTime DateOf(TDateTime dt);
/// The time-of-day part.
TDateTime TimeOf(TDateTime dt);

/// Conversions from and to the system clock; "Local" uses the C library's local time zone.
TDateTime FromTimePointUTC(std::chrono::system_clock::time_point tp);
TDateTime FromTimePointLocal(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point ToTimePointUTC(TDateTime utc);

/// The clock every "now" of the program comes from; tests replace it.
using TClockFunction = std::function<std::chrono::system_clock::time_point()>;
/// Replaces the clock (an empty function restores the system clock). Not for use while other
/// threads read the clock.
void SetClock(TClockFunction clock);
std::chrono::system_clock::time_point ClockNow();

/// The monotonic clock every time-out, pause deadline and stall check reads: a step of the wall
/// clock (summer time, an NTP step at boot) moves none of them.
using TSteadyClockFunction = std::function<std::chrono::steady_clock::time_point()>;
/// Replaces the steady clock (an empty function restores the system's). Not for use while other
/// threads read the clock.
void SetSteadyClock(TSteadyClockFunction clock);
std::chrono::steady_clock::time_point SteadyNow();

/// The local wall-clock time of a GMT value and back, by the C library's time-zone rules for
/// that instant (so a daylight-saving change between two values is honoured).
TDateTime GMTToLocal(TDateTime gmt);
TDateTime LocalToGMT(TDateTime local);

/// Local now.
TDateTime Now();
/// Local today at midnight.
TDateTime Date();
/// UTC now.
TDateTime NowUTC();

/// Fixed-form text, independent of the locale: "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss",
/// "yyyy-mm-dd hh:nn:ss.zzz".
std::string FormatIsoDate(TDateTime dt);
std::string FormatIsoDateTime(TDateTime dt);
std::string FormatIsoDateTimeMs(TDateTime dt);
/// The head-office services' text for "no date-time".
inline constexpr const char* kNoIsoDateTime = "0000-00-00 00:00:00";

}  // namespace kestrune
