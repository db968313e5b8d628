/*
 * Converts between the head office's date texts and TDateTime, and fills business-object fields
 * from answer texts. The date reader works by fixed character positions and turns any failure into
 * a zero date; the date-time reader drops a fraction, picks positions by length and raises on text
 * it cannot read. The field setters pick a reader by the text's length.
 */
#include "exchange/wrapper_common.hpp"

#include <cmath>

#include "common/format_settings.hpp"

namespace kestrune {

namespace {

// Characters [from, from + count) (1-based) read as a whole number.
int numberAt(const std::string& text, size_t from, size_t count) {
  // from is 1-based, so from 9 with count 2 needs at least 10 characters; the EConvertError is
  // caught by HOTextToDate.
  if (text.size() < from - 1 + count) throw EConvertError("'" + text + "' is too short");
  return StrToInt(std::string_view(text).substr(from - 1, count));
}

}  // namespace

std::string DateToHOText(TDateTime value) {
  return std::fabs(value.Value) < 0.0001 ? std::string() : FormatIsoDate(value);
}

std::string DateTimeToHOText(TDateTime value) {
  return std::fabs(value.Value) < 0.001 ? std::string() : FormatIsoDateTime(value);
}

TDateTime HOTextToDate(const std::string& text) {
  if (text.empty() || text == kNoIsoDateTime) return TDateTime();
  TDateTime out;
  try {
    // TryEncodeDate refuses an impossible month or day, which falls through to the zero date.
    if (TryEncodeDate(numberAt(text, 1, 4), numberAt(text, 6, 2), numberAt(text, 9, 2), out))
      return out;
  } catch (const EConvertError&) {
  }
  return TDateTime();
}

TDateTime HOTextToDateTime(const std::string& raw) {
  if (raw.empty()) return TDateTime();
  // "yyyy-mm-dd hh:nn:ss.123" becomes the 19-character text before the length test.
  const std::string text = raw.substr(0, raw.find('.'));
  // Positions of hour, minute and second: two-digit or one-digit hour.
  size_t hour = 12, hourLen = 2, minute = 15, second = 18;
  if (text.size() == 19) {
    if (text == "0000-00-00 00:00:00") return TDateTime();
  } else if (text.size() == 18) {
    if (text == "0000-00-00 0:00:00") return TDateTime();
    // With a one-digit hour at position 12, the minute and second each start one character
    // earlier.
    hourLen = 1;
    minute = 14;
    second = 17;
  } else {
    return TDateTime();
  }
  try {
    return EncodeDateTime(numberAt(text, 1, 4), numberAt(text, 6, 2), numberAt(text, 9, 2),
                          numberAt(text, hour, hourLen), numberAt(text, minute, 2),
                          numberAt(text, second, 2), 0);
  } catch (const std::exception&) {
    // Catches the too-short and the non-numeric errors alike, so the caller sees one message
    // carrying the text.
    throw EConvertError("Unexpected date format from server: \"" + text +
                        "\". Expected: yyyy-mm-dd hh:nn:ss or yyyy-mm-dd h:nn:ss");
  }
}

void SetDateFieldFromText(TBODateTimeField* field, const std::string& text) {
  if (!field) return;
  if (text.empty())
    field->Clear();
  else
    field->SetAsDateTime(HOTextToDate(text));
}

void SetDateTimeFieldFromText(TBODateTimeField* field, const std::string& text) {
  if (!field) return;
  const size_t n = text.size();
  if (n == 0)
    field->Clear();
  else if (n == 10)
    field->SetAsDateTime(HOTextToDate(text));
  else if (n >= 9 && n <= 21)
    field->SetAsDateTime(HOTextToDateTime(text));
}

void SetStringFieldFromText(TBOStringField* field, const std::string& text) {
  if (!field) return;
  if (text.empty())
    field->Clear();
  else
    field->SetAsString(text);
}

}  // namespace kestrune
