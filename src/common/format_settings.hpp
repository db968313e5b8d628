// The one set of format settings behind every number and date text of the program, and the
// conversions that use it. The machine's locale is never consulted: the stations ran with fixed
// English settings and the texts the agent writes and reads depend on them.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/date_time.hpp"

namespace kestrune {

/// A text that is not a number, date or time of the expected form.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Separators, names and default patterns (patterns as FormatDateTime reads them).
struct TFormatSettings {
  /// Decimal mark of numbers.
  char DecimalSeparator = '.';
  /// Digit-group mark of numbers.
  char ThousandSeparator = ',';
  /// What "/" in a date pattern stands for.
  char DateSeparator = '/';
  /// What ":" in a time pattern stands for.
  char TimeSeparator = ':';
  /// Month before day, as in the "mm/dd/yyyy" literals of the stations' SQL.
  std::string ShortDateFormat = "mm/dd/yyyy";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  /// 24-hour forms, so that a written date-time reads back unchanged.
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::array<std::string, 12> ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames = {"January",   "February", "March",    "April",
                                                "May",       "June",     "July",     "August",
                                                "September", "October",  "November", "December"};
  /// Sunday first, as DayOfWeek counts.
  std::array<std::string, 7> ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
  /// A two-digit year is placed within this many years before today and the century after.
  int TwoDigitYearCenturyWindow = 50;
};

/// The process's settings.
const TFormatSettings& FormatSettings();

/// Date-time text by pattern: d dd ddd dddd ddddd dddddd, m mm mmm mmmm (minutes after h),
/// yy yyyy, h hh, n nn, s ss, z zzz, t tt, c, am/pm a/p ampm (12-hour clock), "/" ":",
/// and literal text in single or double quotes.
std::string FormatDateTime(std::string_view format, TDateTime dt);
/// The short date form.
std::string DateToStr(TDateTime dt);
/// The long time form.
std::string TimeToStr(TDateTime dt);
/// The short date, then a blank and the long time unless the time is exactly midnight.
std::string DateTimeToStr(TDateTime dt);

/// Reads a date in the short date order ("/" or "-" between the parts; a first part of three or
/// more digits is a year-month-day date); raises EConvertError.
TDateTime StrToDate(std::string_view text);
/// Reads "h:nn[:ss[.zzz]]" with an optional AM/PM marker; raises EConvertError.
TDateTime StrToTime(std::string_view text);
/// Reads a date, a time, or a date followed by a time; raises EConvertError.
TDateTime StrToDateTime(std::string_view text);

/// Shortest text with up to 15 significant digits: 10 for 10.0, 12.5, 1E15, 1.5E-7.
std::string FloatToStr(double value);
/// Number text by pattern: "0" and "#" digit places, "." decimal point, any "," for digit
/// groups, other characters and quoted text copied ("$0.00," gives $1,234.50).
std::string FormatFloat(std::string_view format, double value);
/// Reads a decimal number with "." as decimal mark, surrounding blanks allowed; raises
/// EConvertError.
double StrToFloat(std::string_view text);
/// Reads a 32-bit decimal integer, leading blanks allowed; raises EConvertError.
int StrToInt(std::string_view text);

}  // namespace kestrune
