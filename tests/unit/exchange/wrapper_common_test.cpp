// The head office's date texts, their readers and the field setters of fetched rows.
#include "exchange/wrapper_common.hpp"

#include <gtest/gtest.h>

#include "common/format_settings.hpp"
#include "unit/bo/fake_owner.hpp"

namespace kestrune {
namespace {

TEST(HODateTexts, Writing) {
  EXPECT_EQ(DateToHOText(TDateTime(0.00005)), "");
  EXPECT_EQ(DateToHOText(TDateTime(-0.00005)), "");
  EXPECT_EQ(DateToHOText(TDateTime(0.0002)), "1899-12-30");
  EXPECT_EQ(DateToHOText(EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)), "2024-03-05");
  EXPECT_EQ(DateTimeToHOText(TDateTime(0.0005)), "");
  EXPECT_EQ(DateTimeToHOText(TDateTime(0.0025)), "1899-12-30 00:03:36");
  EXPECT_EQ(DateTimeToHOText(EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)), "2024-03-05 07:08:09");
}

struct TReadCase {
  const char* text;
  bool raises;
  TDateTime expected;
};

TEST(HODateTexts, ReadingDateTimes) {
  const TDateTime day = EncodeDate(2024, 3, 5);
  const TDateTime at = EncodeDateTime(2024, 3, 5, 7, 8, 9, 0);
  const TReadCase cases[] = {
      {"", false, TDateTime()},
      {"2024-03-05 07:08:09", false, at},
      {"2024-03-05 7:08:09", false, at},
      {"2024-03-05 07:08:09.250", false, at},
      {"2024-03-05 7:08:09.9", false, at},
      {"2024-03-05 00:00:00", false, day},
      {"0000-00-00 00:00:00", false, TDateTime()},
      {"0000-00-00 0:00:00", false, TDateTime()},
      {"2024-03-05T07:08:09Z", false, TDateTime()},
      {"2024-03-05", false, TDateTime()},
      {"2024-13-01 00:00:00", true, TDateTime()},
      {"2024-03-05 25:00:00", true, TDateTime()},
      {"2024-03-xx 07:08:09", true, TDateTime()},
      {"0000-00-00 00:00:01", true, TDateTime()},
  };
  for (const TReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.raises) {
      try {
        HOTextToDateTime(c.text);
        ADD_FAILURE() << "read";
      } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("Unexpected date format from server: \"") + c.text +
                      "\". Expected: yyyy-mm-dd hh:nn:ss or yyyy-mm-dd h:nn:ss");
      }
    } else {
      EXPECT_DOUBLE_EQ(HOTextToDateTime(c.text).Value, c.expected.Value);
    }
  }
}

TEST(HODateTexts, ReadingDatesNeverRaises) {
  const TDateTime day = EncodeDate(2024, 3, 5);
  const std::pair<const char*, TDateTime> cases[] = {
      {"", TDateTime()},
      {"0000-00-00 00:00:00", TDateTime()},
      {"0000-00-00", TDateTime()},
      {"2024-03-05", day},
      {"2024-03-05 07:08:09", day},
      {"2024-13-01", TDateTime()},
      {"2024-02-30", TDateTime()},
      {"20x4-03-05", TDateTime()},
      {"2024-03", TDateTime()},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_DOUBLE_EQ(HOTextToDate(text).Value, expected.Value) << text;
}

class FieldSetters : public test::TFakeRowTest {};

TEST_F(FieldSetters, DateTimeFieldByLength) {
  const TDateTime before = EncodeDateTime(2001, 1, 1, 1, 1, 1, 0);
  struct TCase {
    const char* text;
    bool null;
    TDateTime expected;
  };
  const TCase cases[] = {
      {"2024-03-05", false, EncodeDate(2024, 3, 5)},
      {"2024-03-05 7:08:09", false, EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)},
      {"12345678", false, before},
      {"", true, TDateTime()},
      {"2024-03-05T07:08:09Z", false, TDateTime()},
      {"2024-03-05 07:08:09.1", false, EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)},
      {"2024-03-05 07:08:09.12", false, before},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    When.SetAsDateTime(before);
    SetDateTimeFieldFromText(&When, c.text);
    EXPECT_EQ(When.isNull(), c.null);
    if (!c.null) {
      EXPECT_DOUBLE_EQ(When.AsDateTime().Value, c.expected.Value);
    }
  }
  SetDateTimeFieldFromText(nullptr, "2024-03-05");
}

TEST_F(FieldSetters, DateAndTextFields) {
  SetDateFieldFromText(&When, "2024-03-05 07:08:09");
  EXPECT_DOUBLE_EQ(When.AsDateTime().Value, EncodeDate(2024, 3, 5).Value);
  SetDateFieldFromText(&When, "2024-99-05");
  EXPECT_FALSE(When.isNull());
  EXPECT_DOUBLE_EQ(When.AsDateTime().Value, 0.0);
  SetDateFieldFromText(&When, "");
  EXPECT_TRUE(When.isNull());
  SetStringFieldFromText(&Code, "A\r\nb");
  EXPECT_EQ(Code.AsString(), "A\r\nb");
  SetStringFieldFromText(&Code, "");
  EXPECT_TRUE(Code.isNull());
  SetDateFieldFromText(nullptr, "2024-03-05");
  SetStringFieldFromText(nullptr, "x");
}

}  // namespace
}  // namespace kestrune
