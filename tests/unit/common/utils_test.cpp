/*
 * Exercises the general helpers: flexible date, time and number parsing, GMT and ISO conversion in
 * a fixed zone, rounding, Y/N flags, title casing, line and character helpers, splitting, address
 * blocks, version keys and the nil-variable exception. The EasternTime fixture sets TZ to a POSIX
 * rule string and calls tzset, then restores or removes TZ after each test. Parse failures fall
 * into EConvertError when text fits no known layout, or std::invalid_argument when it fits but
 * names an impossible date or time.
 */
#include "common/utils.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <optional>

using namespace kestrune;

namespace {
// Local time zone fixed to Eastern time for the duration of a test, without tzdata.
class EasternTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // TZ is saved only when set, so TearDown can tell an unset variable from an empty one.
    if (tz) Saved = tz;
    // The POSIX rule gives UTC-5, and UTC-4 from the second Sunday of March to the first Sunday of
    // November, so no tz database is needed.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    // tzset makes the C library read TZ again; without it local conversions could keep the
    // previous zone.
    tzset();
  }
  void TearDown() override {
    // Puts back the saved value, or removes TZ if there was none, then rereads it.
    if (Saved)
      setenv("TZ", Saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> Saved;
};

// Value expects a parsed date, LayoutError an EConvertError and EncodeError a
// std::invalid_argument.
enum class Outcome { Value, LayoutError, EncodeError };
}  // namespace

TEST(FlexStrToDateTime, ReadsTheWaysDatesAreWritten) {
  struct Case {
    const char* text;
    Outcome outcome;
    const char* iso = "";
  };
  // A first field over 12 is the day, a second over 12 puts the month first, and when both are 12
  // or less the month comes first. A time alone lands on 1899-12-30, and pm adds 12 to hours below
  // 12 (10:30 pm gives 22:30). "31/02/2024" fits the layout but is no date, so it fails on
  // encoding.
  const std::vector<Case> cases = {
      {"2024-12-11 10:30:00", Outcome::Value, "2024-12-11 10:30:00"},
      {"2024-12-11 10:30", Outcome::Value, "2024-12-11 10:30:00"},
      {"2024/12/11", Outcome::Value, "2024-12-11 00:00:00"},
      {"2024-12-11T10:30:00", Outcome::Value, "2024-12-11 10:30:00"},
      {"25/12/2024", Outcome::Value, "2024-12-25 00:00:00"},
      {"12/25/2024", Outcome::Value, "2024-12-25 00:00:00"},
      {"  25-12-2024  ", Outcome::Value, "2024-12-25 00:00:00"},
      // Both below 13: the settings' month-first order.
      {"11/12/2024", Outcome::Value, "2024-11-12 00:00:00"},
      {"11-12-2024", Outcome::Value, "2024-11-12 00:00:00"},
      {"11/12/2024 10:30", Outcome::Value, "2024-11-12 10:30:00"},
      {"11/12/2024 10:30:15", Outcome::Value, "2024-11-12 10:30:15"},
      {"25/12/99", Outcome::Value, "1999-12-25 00:00:00"},
      {"25/12/2024 10:30", Outcome::Value, "2024-12-25 10:30:00"},
      {"12/25/2024 10:30", Outcome::Value, "2024-12-25 10:30:00"},
      {"25/12/2024 10:30 pm", Outcome::Value, "2024-12-25 22:30:00"},
      {"25/12/2024 10:30:15 pm", Outcome::Value, "2024-12-25 22:30:15"},
      {"25/12/2024 10:30:15 am", Outcome::Value, "2024-12-25 10:30:15"},
      {"10:30", Outcome::Value, "1899-12-30 10:30:00"},
      {"10:30:15", Outcome::Value, "1899-12-30 10:30:15"},
      {"10:30pm", Outcome::Value, "1899-12-30 22:30:00"},
      {"10:30 PM", Outcome::Value, "1899-12-30 22:30:00"},
      {"10:30:15 pm", Outcome::Value, "1899-12-30 22:30:15"},
      {"12:30 pm", Outcome::Value, "1899-12-30 12:30:00"},
      {"12:30 am", Outcome::Value, "1899-12-30 12:30:00"},
      {"25/12/45", Outcome::LayoutError},
      {"12/25/24 10:30", Outcome::LayoutError},
      {"25/12/2024 13:30 pm", Outcome::LayoutError},
      {"10:30:15 xx", Outcome::LayoutError},
      {"20241211", Outcome::LayoutError},
      {"1/2/3/4/5/6/7/8", Outcome::LayoutError},
      {"10:3x", Outcome::LayoutError},  // the integer conversion error
      {"13:30 pm", Outcome::EncodeError},
      {"31/02/2024", Outcome::EncodeError},
  };
  for (const Case& c : cases) {
    switch (c.outcome) {
      case Outcome::Value:
        // Compares through FormatIsoDateTime so the expected values read as text.
        EXPECT_EQ(FormatIsoDateTime(FlexStrToDateTime(c.text)), c.iso) << c.text;
        break;
      case Outcome::LayoutError:
        EXPECT_THROW(FlexStrToDateTime(c.text), EConvertError) << c.text;
        break;
      case Outcome::EncodeError:
        EXPECT_THROW(FlexStrToDateTime(c.text), std::invalid_argument) << c.text;
        break;
    }
  }
  // Blank text gives the value 0, not an error.
  EXPECT_EQ(FlexStrToDateTime("  ").Value, 0);
  try {
    FlexStrToDateTime(" 25/12/45");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    // The message quotes the text as given, leading space kept.
    EXPECT_STREQ(e.what(), "' 25/12/45' is not a valid date and time");
  }
}

TEST_F(EasternTime, GmtAndIsoDateTimes) {
  // July is daylight time, UTC-4, so local noon is 16:00 GMT; January is standard time, UTC-5, so
  // 17:00 GMT is local noon.
  EXPECT_EQ(FormatIsoDateTime(LocalToGMT(EncodeDateTime(2024, 7, 1, 12, 0, 0, 0))),
            "2024-07-01 16:00:00");
  EXPECT_EQ(FormatIsoDateTime(GMTToLocal(EncodeDateTime(2024, 1, 15, 17, 0, 0, 0))),
            "2024-01-15 12:00:00");
  struct Case {
    const char* text;
    const char* local;
  };
  // Offsets are turned into local time: 15:30Z is 10:30 EST, and 15:30+01:00 is 14:30Z, so 09:30
  // local. Text with no offset is taken as local, ".25" becomes 250 ms and a date alone is
  // midnight.
  for (const Case& c : std::vector<Case>{{"2024-12-11T15:30:00Z", "2024-12-11 10:30:00.000"},
                                         {"2024-12-11T15:30:00+01:00", "2024-12-11 09:30:00.000"},
                                         {"2024-12-11T15:30:00-05:00", "2024-12-11 15:30:00.000"},
                                         {"2024-12-11T10:30:00", "2024-12-11 10:30:00.000"},
                                         {"2024-12-11T10:30:00.25", "2024-12-11 10:30:00.250"},
                                         {"2024-12-11", "2024-12-11 00:00:00.000"}}) {
    EXPECT_EQ(FormatIsoDateTimeMs(IsoDateTimeToDateTime(c.text)), c.local) << c.text;
  }
  // Empty text gives 0; a T with no time, month 13, a one-digit offset and a lone T each throw
  // EConvertError.
  EXPECT_EQ(IsoDateTimeToDateTime("").Value, 0);
  for (const char* bad : {"2024-12-11T", "2024-13-11T10:00:00", "2024-12-11T10:00:00+1", "T"})
    EXPECT_THROW(IsoDateTimeToDateTime(bad), EConvertError) << bad;
}

// Before 1899-12-30 the time of day counts away from zero on the scale; before 1970 the system
// clock's seconds are negative.
TEST_F(EasternTime, ConversionsBeforeTheScalesZeroAndTheEpoch) {
  struct Case {
    const char* what;
    TDateTime value;
    const char* local;
  };
  // Every case must land on local noon, or on 17:00 GMT for LocalToGMT, the 5-hour winter offset,
  // whichever sign the day one before the scale's zero carries.
  for (const Case& c : std::vector<Case>{
           {"plain", IsoDateTimeToDateTime("1899-12-29T12:00:00"), "1899-12-29 12:00:00.000"},
           {"Z", IsoDateTimeToDateTime("1899-12-29T17:00:00Z"), "1899-12-29 12:00:00.000"},
           {"offset", IsoDateTimeToDateTime("1899-12-29T18:00:00+01:00"),
            "1899-12-29 12:00:00.000"},
           {"GMTToLocal", GMTToLocal(EncodeDateTime(1899, 12, 29, 17, 0, 0, 0)),
            "1899-12-29 12:00:00.000"},
           {"LocalToGMT", LocalToGMT(EncodeDateTime(1899, 12, 29, 12, 0, 0, 0)),
            "1899-12-29 17:00:00.000"},
           {"pre-epoch ms", IsoDateTimeToDateTime("1969-12-31T23:59:59.500Z"),
            "1969-12-31 18:59:59.500"}}) {
    // Milliseconds are shown so the pre-epoch case proves the half second survives: 23:59:59.500Z
    // minus 5 hours is 18:59:59.500.
    EXPECT_EQ(FormatIsoDateTimeMs(c.value), c.local) << c.what;
  }
}

TEST(FlexStrToFloat, CommaOrPointAsDecimalMark) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // A single comma is the decimal mark ("1,234" gives 1.234), while several commas in groups of
  // three separate thousands. A point after such commas is the decimal mark and spaces also group
  // thousands. Groups of the wrong size or a point followed by a comma throw, and empty text gives
  // 0.
  for (const Case& c : std::vector<Case>{{"1,234,567", 1234567},
                                         {"1,5", 1.5},
                                         {"1,234", 1.234},
                                         {"1,234.56", 1234.56},
                                         {"1 234,56", 1234.56},
                                         {"1 234 567", 1234567},
                                         {" -12.5 ", -12.5},
                                         {"", 0},
                                         {"7", 7},
                                         {"1,23,4", std::nullopt},
                                         {"1,234,56", std::nullopt},
                                         {"1.234,56", std::nullopt},
                                         {"abc", std::nullopt}}) {
    if (c.value)
      EXPECT_DOUBLE_EQ(FlexStrToFloat(c.text), *c.value) << c.text;
    else
      EXPECT_THROW(FlexStrToFloat(c.text), EConvertError) << c.text;
  }
}

TEST(Numbers, RoundToMultipleHalvesAwayFromZero) {
  struct Case {
    double value, step, expected;
  };
  // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. 2.675 and 1.005 are stored just below
  // their halves as doubles, yet still round up to 2.68 and 1.01. A step of 0 returns the value
  // unchanged, and 12 by 5 gives 10.
  for (const Case& c : std::vector<Case>{{2.675, 0.01, 2.68},
                                         {-0.125, 0.01, -0.13},
                                         {2.9985, 0.01, 3.0},
                                         {-2.5, 1, -3},
                                         {2.5, 1, 3},
                                         {2.4, 1, 2},
                                         {0, 0.01, 0},
                                         {7.3, 0, 7.3},
                                         {1.005, 0.01, 1.01},
                                         {12, 5, 10}}) {
    EXPECT_DOUBLE_EQ(RoundToMultiple(c.value, c.step), c.expected) << c.value << " by " << c.step;
  }
  // For 1, a difference of 5e-8 counts as equal and 2e-7 does not.
  EXPECT_TRUE(SameFloat(1, 1 + 5e-8));
  EXPECT_FALSE(SameFloat(1, 1 + 2e-7));
  EXPECT_EQ(TrimStrToInt(" 42 "), 42);
  EXPECT_EQ(TrimStrToInt("\t-7\r\n"), -7);
  // Blank text gives 0, while text with a stray letter throws EConvertError.
  EXPECT_EQ(TrimStrToInt("  "), 0);
  EXPECT_THROW(TrimStrToInt("4x2"), EConvertError);
}

TEST(YNFlags, ReadAndWrite) {
  struct Case {
    const char* text;
    bool value;
  };
  // After trimming, o, y, 1, T, v and the word true are true; yes, N, empty and 0 are false.
  for (const Case& c : std::vector<Case>{{" o ", true},
                                         {"y", true},
                                         {"1", true},
                                         {"T", true},
                                         {"v", true},
                                         {"true", true},
                                         {"yes", false},
                                         {"N", false},
                                         {"", false},
                                         {"0", false}}) {
    EXPECT_EQ(YNToBool(c.text), c.value) << c.text;
  }
  // YNToBoolDef returns the default only for blank text; an explicit N or Y decides.
  EXPECT_TRUE(YNToBoolDef("  ", true));
  EXPECT_FALSE(YNToBoolDef("N", true));
  EXPECT_TRUE(YNToBoolDef("Y", false));
  EXPECT_EQ(BoolToYN(true), "Y");
  EXPECT_EQ(BoolToYN(false), "N");
}

TEST(TitleCase, ProperCaseAndCapitalizeFirst) {
  struct Case {
    const char* text;
    bool lowerRest;
    const char* expected;
  };
  // With lowerRest, of, the and and stay lower inside the text but the last word is capitalised
  // ("of The"). Letters after a digit stay lower ("10mm") and so does the letter after an
  // apostrophe ("L'école"). Without it, later letters keep their case ("McDONALD") and other words
  // such as de are still capitalised.
  for (const Case& c : std::vector<Case>{
           {"NORD-EST", true, "Nord-Est"},
           {"L'ÉCOLE DU VILLAGE", true, "L'école Du Village"},
           {"THE HOUSE OF THE RISING SUN", true, "The House of the Rising Sun"},
           {"10MM", true, "10mm"},
           {"1ST AND 22ND STREET", true, "1st and 22nd Street"},
           {"3RD FLOOR OF THE", true, "3rd Floor of The"},
           {"ŒUVRES COMPLÈTES À ÉTÉ", true, "Œuvres Complètes À Été"},
           {"rue de l'église", false, "Rue De L'église"},
           {"McDONALD of the bay", false, "McDONALD of the Bay"},
           {"WAR OF OF THE WORLDS", true, "War of Of the Worlds"},
           {"", true, ""},
       }) {
    EXPECT_EQ(ProperCase(c.text, c.lowerRest), c.expected) << c.text;
  }
  // Only the first letter stays upper case; the rest of the text is lowered.
  EXPECT_EQ(CapitalizeFirst("HELLO World"), "Hello world");
  EXPECT_EQ(CapitalizeFirst("ÉCOLE"), "école");
  EXPECT_EQ(CapitalizeFirst(""), "");
}

TEST(TextHelpers, LinesAndCharacters) {
  EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc\r"), "abc");
  EXPECT_EQ(DropTrailingCRLF("ab\r\n"), "ab");
  EXPECT_EQ(DropTrailingCRLF("a\r\n"), "a");
  // A text that is only CRLF comes back unchanged, and a lone LF is not dropped.
  EXPECT_EQ(DropTrailingCRLF("\r\n"), "\r\n");
  EXPECT_EQ(DropTrailingCRLF("ab\n"), "ab\n");
  // LF, CR and CRLF each become CRLF; "\n\r" counts as two breaks.
  EXPECT_EQ(NormalizeLineBreaks("a\nb\rc\r\nd\n\r"), "a\r\nb\r\nc\r\nd\r\n\r\n");
  EXPECT_EQ(ReplaceCharsInSet("a-b/c é", "-/é", U'_'), "a_b_c _");
  EXPECT_EQ(ReplaceCharsInSet("a€", "€", U'_'), "a€");  // only characters below 256
  // Control characters other than tab, LF and CR become spaces.
  EXPECT_EQ(ReplaceControlChars(std::string("a\x01\tb\x1F\né\r", 9)), "a \tb \né\r");
  EXPECT_EQ(RemoveNulChars(std::string("a\0b\0", 4)), "ab");
  // Positions are 1-based: the last '/' in "a/b/c" is at 4, and 0 means not found.
  EXPECT_EQ(LastCharPos('/', "a/b/c"), 4);
  EXPECT_EQ(LastCharPos('x', "abc"), 0);
  EXPECT_EQ(PadLeft("7", 3, '0'), "007");
  // Width counts characters, so the two-byte é still gets two spaces to reach 3; a longer text is
  // not cut.
  EXPECT_EQ(PadLeft("é", 3, ' '), "  é");
  EXPECT_EQ(PadLeft("1234", 3, '0'), "1234");
  EXPECT_EQ(Pluralize(2, "day"), "days");
  // Counts of 0 and 1 keep the singular; -2 adds an s like 2.
  EXPECT_EQ(Pluralize(-2, "day"), "days");
  EXPECT_EQ(Pluralize(1, "day"), "day");
  EXPECT_EQ(Pluralize(0, "day"), "day");
  EXPECT_EQ(ShortenWithEllipsis("short", 20), "short");
  // The head is cut and "..." prepended: "logs/Kestrune.log" is 17 characters, plus 3 makes 20.
  EXPECT_EQ(ShortenWithEllipsis("/home/station/logs/Kestrune.log", 20), "...logs/Kestrune.log");
  EXPECT_EQ(ShortenWithEllipsis("abcdef", 3), "...abcdef");
  const std::string accents = "àéèêëîïôùûüçàéèêëîïô";  // 20 characters, 40 bytes
  EXPECT_EQ(ShortenWithEllipsis(accents, 20), accents);
  // Length counts characters: 20 accented letters fit in 20 though they take 40 bytes. Adding z
  // makes 21, so the first four go and the last 17 follow "...".
  EXPECT_EQ(ShortenWithEllipsis(accents + "z", 20), "...ëîïôùûüçàéèêëîïôz");
  std::string block;
  // An empty piece is skipped, and the separator goes only between pieces.
  AppendWithSeparator(block, "", ", ");
  AppendWithSeparator(block, "a", ", ");
  AppendWithSeparator(block, "b", ", ");
  EXPECT_EQ(block, "a, b");
  // The date is quoted month first with a four-digit year, and the time is dropped.
  EXPECT_EQ(DateToSqlLiteral(EncodeDateTime(2024, 12, 25, 10, 0, 0, 0)), "'12/25/2024'");
}

TEST(TextHelpers, SplittingAndCsv) {
  using V = std::vector<std::string>;
  // Each delimiter ends a field, so adjacent ones give an empty field and a leading or trailing
  // one gives an empty field at that end; empty input gives none.
  EXPECT_EQ(SplitByDelimiters("a,b;;c", ",;"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(SplitByDelimiters(",a,", ","), (V{"", "a", ""}));
  EXPECT_EQ(SplitByDelimiters("", ","), V{});
  // Unlike SplitByDelimiters, a trailing comma adds no empty field, and spaces around values are
  // kept.
  EXPECT_EQ(TArrayUtils::GetStringArrayFromCsv("a,,b,"), (V{"a", "", "b"}));
  EXPECT_EQ(TArrayUtils::GetStringArrayFromCsv(" a , b"), (V{" a ", " b"}));
  EXPECT_EQ(TArrayUtils::GetStringArrayFromCsv(","), V{""});
  EXPECT_EQ(TArrayUtils::GetStringArrayFromCsv(""), V{});
}

TEST(TextHelpers, FormatAddressBlock) {
  struct Case {
    const char *last, *first, *addr1, *addr2, *city, *state;
    bool withZip;
    const char* zip;
    bool withPhone;
    const char *area, *phone, *expected;
  };
  // Names and address lines are trimmed and title-cased, first name first. With withZip, a
  // nine-digit zip becomes 12345-6789 and others are trimmed. An area code adds "Tel: (area) "
  // before the phone, and a phone without one is printed as given. Empty parts are left out with
  // their separators.
  for (const Case& c : std::vector<Case>{
           {" TREMBLAY ", "JEAN", "123 RUE DE LA GARE", "", "MONTRÉAL", "QC", true, "123456789",
            true, "514", "555-1234",
            "Jean Tremblay | 123 Rue De La Gare | Montréal, QC 12345-6789 | Tel: (514) 555-1234"},
           {"SMITH", "", "", "APT 3", "", "", false, "H2X 1Y4", true, "", "fax 555-1234",
            "Smith | Apt 3 | fax 555-1234"},
           {"", "", "", "", "", "ON", true, " K1A0B1 ", false, "613", "555", "ON K1A0B1"},
           {"", "", "", "", "", "", true, "", true, "613", "", ""},
           {"DOE", "JO", "", "", "", "", false, "", true, "", "Cell: 555", "Jo Doe | Cell: 555"},
       }) {
    EXPECT_EQ(FormatAddressBlock(c.last, c.first, c.addr1, c.addr2, c.city, c.state, c.withZip,
                                 c.zip, c.withPhone, c.area, c.phone, " | "),
              c.expected);
  }
}

TEST(VersionSortKey, TwentyDigitKeys) {
  struct Case {
    const char* version;
    const char* key;
  };
  // Up to four parts are each padded to five digits: missing or blank parts count as 0, spaces are
  // ignored and a fifth part is dropped. A part over five digits makes the key longer, 21 digits
  // for "123456.1".
  for (const Case& c : std::vector<Case>{{"1.1.1.783", "00001000010000100783"},
                                         {"2.10", "00002000100000000000"},
                                         {"1.2.3.4.5", "00001000020000300004"},
                                         {" 3 . 4 ", "00003000040000000000"},
                                         {"1..2", "00001000000000200000"},
                                         {"", "00000000000000000000"},
                                         {"123456.1", "123456000010000000000"}}) {
    EXPECT_EQ(VersionSortKey(c.version), c.key) << c.version;
  }
  // Zero-padding makes string order follow numeric order: 00009 sorts before 00010.
  EXPECT_LT(VersionSortKey("1.9.0.0"), VersionSortKey("1.10.0.0"));
  // A part that is not a number throws EConvertError.
  EXPECT_THROW(VersionSortKey("7b"), EConvertError);
  EXPECT_THROW(VersionSortKey("1.2.x"), EConvertError);
}

TEST(VariableExceptions, NilMessage) {
  // With a method name, the message adds " in call to" and that name.
  EXPECT_STREQ(EVariableNilException("aClass", "EnableInvalidation").what(),
               "Variable aClass cannot be nil in call to EnableInvalidation");
  EXPECT_STREQ(EVariableNilException("aBO").what(), "Variable aBO cannot be nil");
  // EVariableNilException can be caught as an EVariableValidationException.
  EXPECT_THROW(throw EVariableNilException("x"), EVariableValidationException);
}
