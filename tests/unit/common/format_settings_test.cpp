/*
 * Checks that date, time and number texts follow one fixed convention whatever the machine's
 * locale is. That convention is month/day/year, a 24-hour default, a point decimal and comma
 * grouping. The pattern tests pin down how each format letter behaves. The parsing tests fix the
 * clock so that two-digit and missing years resolve the same on every run. The last test takes a
 * set of texts under the starting locale, switches both the C and the C++ global locale to a
 * decimal-comma one, requires the same texts, and then restores both locales.
 */
#include "common/format_settings.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <sstream>

#include "common/utils.hpp"

using namespace kestrune;

namespace {
// Wednesday 2024-12-11 22:05:09.042.
const TDateTime kEvening = EncodeDateTime(2024, 12, 11, 22, 5, 9, 42);

// The texts that must not change with the machine's locale.
std::vector<std::string> localeSensitiveTexts() {
  // Each text involves a decimal point, a grouping separator, day or month names or the month/day
  // order. The last one sums three parsed values and formats the sum back, so the reading
  // functions are covered too.
  return {FormatFloat("$0.00,", 1234.5),
          FloatToStr(12.5),
          FormatDateTime("dddd, mmmm d, yyyy - hh:nn:ss am/pm", kEvening),
          DateTimeToStr(kEvening),
          FormatIsoDateTime(StrToDateTime("12/11/2024 10:05:09 pm")),
          FloatToStr(StrToFloat("12.5") + FlexStrToFloat("1,5") + FlexStrToFloat("1 234,56"))};
}

// A decimal comma and a point between digit groups, as French and German locales have.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // "\3" is a single group size of three, repeated for every group.
  std::string do_grouping() const override { return "\3"; }
};
}  // namespace

TEST(FormatSettings, DateTimePatterns) {
  struct Case {
    const char* pattern;
    const char* text;
  };
  // The cases show that "mm" right after an hour means minutes, that double or single quotes make
  // literal text, that am/pm markers switch to 12-hour time and keep their own case, and that "z"
  // gives unpadded milliseconds while "zzz" pads them to three.
  for (const Case& c : std::vector<Case>{
           {"ddd, mmm d, yyyy - hh:nn:ss am/pm", "Wed, Dec 11, 2024 - 10:05:09 pm"},
           {"yyyy-mm-dd hh:nn:ss", "2024-12-11 22:05:09"},
           {"mm\"/\"dd\"/\"yyyy hh:nn:ss", "12/11/2024 22:05:09"},
           {"HH:nn", "22:05"},
           {"hh:mm", "22:05"},
           {"dddd d mmmm yy", "Wednesday 11 December 24"},
           {"h:n:s.zzz", "22:5:9.042"},
           {"h:n:s.z", "22:5:9.42"},
           {"'T'hh 'yyyy'", "T22 yyyy"},
           {"h a/p", "10 p"},
           {"hh AMPM", "10 PM"},
           {"c", "12/11/2024 22:05:09"},
           {"ddddd", "12/11/2024"},
           {"dddddd", "Wednesday, December 11, 2024"},
           {"t|tt", "22:05|22:05:09"},
       }) {
    EXPECT_EQ(FormatDateTime(c.pattern, kEvening), c.text) << c.pattern;
  }
  // In 12-hour form both midnight and noon show as 12.
  EXPECT_EQ(FormatDateTime("hh:nn am/pm", EncodeTime(0, 15, 0, 0)), "12:15 am");
  EXPECT_EQ(FormatDateTime("h AM/PM", EncodeTime(12, 0, 0, 0)), "12 PM");
}

TEST(FormatSettings, DefaultDateTimeText) {
  EXPECT_EQ(DateTimeToStr(kEvening), "12/11/2024 22:05:09");
  EXPECT_EQ(DateTimeToStr(DateOf(kEvening)), "12/11/2024");
  EXPECT_EQ(DateToStr(kEvening), "12/11/2024");
  EXPECT_EQ(TimeToStr(kEvening), "22:05:09");
}

TEST(FormatSettings, ReadsDatesAndTimes) {
  // With today fixed at 2025-06-01, "99" reads as 1999 while "24" and "74" read as 2024 and 2074,
  // and "3/4" takes the year 2025.
  SetClock([] { return std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}; });
  struct Case {
    const char* text;
    const char* iso;  // nullptr: raises
  };
  // Text holding only a time gets the date 1899-12-30. A lone number, trailing text, month 13 and
  // "13:00 pm" all raise.
  for (const Case& c : std::vector<Case>{
           {"12/11/2024", "2024-12-11 00:00:00"},
           {" 12-11-2024 ", "2024-12-11 00:00:00"},
           {"2024-12-11", "2024-12-11 00:00:00"},
           {"1/2/99", "1999-01-02 00:00:00"},
           {"1/2/24", "2024-01-02 00:00:00"},
           {"1/2/74", "2074-01-02 00:00:00"},
           {"3/4", "2025-03-04 00:00:00"},
           {"12/11/2024 22:05:09", "2024-12-11 22:05:09"},
           {"12/11/2024 10:05pm", "2024-12-11 22:05:00"},
           {"12/11/2024 12:05 AM", "2024-12-11 00:05:00"},
           {"10:30", "1899-12-30 10:30:00"},
           {"10 pm", "1899-12-30 22:00:00"},
           {"10:30:15.5", "1899-12-30 10:30:15"},
           {"13/13/2024", nullptr},
           {"13:00 pm", nullptr},
           {"12/11/2024 x", nullptr},
           {"10", nullptr},
           {"", nullptr},
       }) {
    if (c.iso)
      EXPECT_EQ(FormatIsoDateTime(StrToDateTime(c.text)), c.iso) << c.text;
    else
      EXPECT_THROW(StrToDateTime(c.text), EConvertError) << c.text;
  }
  EXPECT_EQ(FormatIsoDateTimeMs(StrToTime("10:30:15.5")), "1899-12-30 10:30:15.500");
  EXPECT_THROW(StrToDate("10:30"), EConvertError);
  EXPECT_THROW(StrToTime("12/11/2024"), EConvertError);
  // The round trip drops the 42 ms, because DateTimeToStr writes only whole seconds.
  SetClock(nullptr);
  EXPECT_EQ(StrToDateTime(DateTimeToStr(kEvening)).Value,
            DateOf(kEvening).Value + EncodeTime(22, 5, 9, 0).Value);
}

TEST(FormatSettings, Numbers) {
  struct FloatCase {
    double value;
    const char* text;
  };
  // Up to fifteen significant digits are printed. 1e15 and 1.5e-7 switch to exponent form, while
  // 0.00001 stays fixed.
  for (const FloatCase& c : std::vector<FloatCase>{{10.0, "10"},
                                                   {12.5, "12.5"},
                                                   {-2.5, "-2.5"},
                                                   {0.1, "0.1"},
                                                   {1.0 / 3, "0.333333333333333"},
                                                   {123456789012345.0, "123456789012345"},
                                                   {1e15, "1E15"},
                                                   {0.00001, "0.00001"},
                                                   {1.5e-7, "1.5E-7"},
                                                   {0.0, "0"}}) {
    EXPECT_EQ(FloatToStr(c.value), c.text);
  }

  struct FormatCase {
    const char* pattern;
    double value;
    const char* text;
  };
  // A "," anywhere turns grouping on. Rounding is half away from zero, so 2.675 gives 2.68 even
  // though the nearest double lies just below it. -0.001 loses its sign, and 999999.999 gains a
  // digit group.
  for (const FormatCase& c : std::vector<FormatCase>{{"0.00,", 1234.5, "1,234.50"},
                                                     {"$0.00,", 1234.5, "$1,234.50"},
                                                     {"$0.00,", -1234567.891, "-$1,234,567.89"},
                                                     {"0.###,", 1234.5, "1,234.5"},
                                                     {"0.###,", 2, "2"},
                                                     {"0.0000", 12.5, "12.5000"},
                                                     {"0.00", 2.675, "2.68"},
                                                     {"0.00", -0.001, "0.00"},
                                                     {"0.00,", 999999.999, "1,000,000.00"},
                                                     {"#.##", 0.5, ".5"},
                                                     {"0", 999.5, "1000"},
                                                     {"0.00 'pcs'", 3, "3.00 pcs"}}) {
    EXPECT_EQ(FormatFloat(c.pattern, c.value), c.text) << c.pattern << " " << c.value;
  }

  EXPECT_DOUBLE_EQ(StrToFloat(" 12.5 "), 12.5);
  EXPECT_DOUBLE_EQ(StrToFloat("+1e3"), 1000);
  EXPECT_DOUBLE_EQ(StrToFloat("-.5"), -0.5);
  for (const char* bad : {"", "1,5", "inf", "nan", "1.2.3", "+-1", "12 5"})
    EXPECT_THROW(StrToFloat(bad), EConvertError) << bad;
  // Leading spaces are accepted but trailing ones are not, and 2147483648 is one past the largest
  // 32-bit int.
  EXPECT_EQ(StrToInt(" 42"), 42);
  EXPECT_EQ(StrToInt("-7"), -7);
  EXPECT_EQ(StrToInt("+7"), 7);
  for (const char* bad : {"", "4x", "42 ", "2147483648", "1.0", "+-1"})
    EXPECT_THROW(StrToInt(bad), EConvertError) << bad;
  try {
    StrToInt("abc");
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
}

// The machine's locale never reaches the texts. This machine may have no French or German
// locale installed; then C.UTF-8 is set and a decimal-comma C++ global locale stands in for one.
TEST(FormatSettings, IndependentOfTheMachineLocale) {
  const std::vector<std::string> expected = localeSensitiveTexts();
  // The name is copied because a later setlocale call may overwrite the text that the returned
  // pointer refers to.
  const std::string savedC = std::setlocale(LC_ALL, nullptr);
  // A default-constructed std::locale is a copy of the current global locale.
  const std::locale savedCpp;

  const char* used = nullptr;
  for (const char* name : {"fr_FR.UTF-8", "fr_CA.UTF-8", "de_DE.UTF-8"})
    if (std::setlocale(LC_ALL, name)) {
      used = name;
      break;
    }
  if (!used) {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    used = "C.UTF-8 with a decimal-comma C++ locale";
  }
  // The combined locale has no name, so std::locale::global leaves the C locale chosen above in
  // place.
  std::locale::global(std::locale(std::locale(), new CommaDecimal));
  // A new stream takes the global locale, so "1,5" proves the decimal comma is in effect.
  std::ostringstream probe;
  probe << 1.5;
  ASSERT_EQ(probe.str(), "1,5") << "the stand-in locale is not in effect";

  EXPECT_EQ(localeSensitiveTexts(), expected) << "under " << used;

  std::locale::global(savedCpp);
  std::setlocale(LC_ALL, savedC.c_str());
}
