// Text, date, Y/N flag and number helpers shared by every module. Texts are UTF-8; where a helper
// counts or changes characters it works on whole characters, not bytes. Numbers and dates are
// read and written with the fixed format settings, never the machine's locale.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.hpp"
#include "common/format_settings.hpp"
#include "common/text_utils.hpp"

namespace kestrune {

/// An argument that fails a routine's validation.
class EVariableValidationException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A required argument is missing.
class EVariableNilException : public EVariableValidationException {
 public:
  /// "Variable <name> cannot be nil", followed by " in call to <routine>" when one is named.
  explicit EVariableNilException(std::string_view name, std::string_view routine = {});
};

/// The trimmed text as an integer; 0 for an empty text; raises EConvertError for a non-number.
int TrimStrToInt(std::string_view text);
/// The pieces between the delimiter characters, empty pieces kept; nothing for an empty text.
std::vector<std::string> SplitByDelimiters(std::string_view text, std::string_view delimiters);
/// An XML Schema date-time ("yyyy-mm-ddThh:nn:ss[.zzz][Z|+hh:mm]"); 0 for an empty text. A text
/// with a zone is converted to local time. Raises EConvertError.
TDateTime IsoDateTimeToDateTime(std::string_view text);
/// Reads dates and times written in the many ways the stations' users and files write them
/// ("2024-12-11 10:30", "25/12/99", "10:30pm", ...). Raises EConvertError for an unreadable text
/// and std::invalid_argument for a date or time that does not exist.
TDateTime FlexStrToDateTime(std::string_view text);
/// Reads a number written with "," or "." as decimal mark and "," or blanks between digit
/// groups; 0 for an empty text; raises EConvertError.
double FlexStrToFloat(std::string_view text);

/// "Y" or "N".
std::string BoolToYN(bool value);
/// True for "Y", "1", "O", "T", "V" and "TRUE" (trimmed, any case).
bool YNToBool(std::string_view text);
/// The default for a blank text, else YNToBool.
bool YNToBoolDef(std::string_view text, bool def);

/// A message for a console: this system has none, so it goes nowhere.
void LogToConsole(std::string_view message);
/// Without any CR or LF.
std::string RemoveLineBreaks(std::string_view text);
/// A text longer than 2 characters ending with CR LF loses them; others unchanged.
std::string DropTrailingCRLF(std::string_view text);
/// Every lone LF and every lone CR becomes CR LF.
std::string NormalizeLineBreaks(std::string_view text);
/// Each character of `chars` (characters below 256 only) replaced by `replacement`.
std::string ReplaceCharsInSet(std::string_view text, std::string_view chars, char32_t replacement);
/// Every control character other than TAB, LF and CR becomes a blank.
std::string ReplaceControlChars(std::string_view text);
/// Without NUL characters.
std::string RemoveNulChars(std::string_view text);

/// Lower case, then the first character upper-cased when it is a to z.
std::string CapitalizeFirst(std::string_view text);
/// Title case for names and addresses ("The House of the Rising Sun", "L'école", "10mm").
std::string ProperCase(std::string_view text, bool lowerRest);
/// Appends the separator (when the target is not empty) and the value, when the value is not empty.
void AppendWithSeparator(std::string& target, std::string_view value, std::string_view separator);
/// A customer's name, address, zip and phone on one text, empty pieces left out.
std::string FormatAddressBlock(std::string_view lastName, std::string_view firstName,
                               std::string_view address1, std::string_view address2,
                               std::string_view city, std::string_view stateProv, bool withZip,
                               std::string_view zip, bool withPhone, std::string_view areaCode,
                               std::string_view phone, std::string_view separator);
/// The word with "s" when the absolute count is above 1.
std::string Pluralize(int count, std::string_view word);
/// A text of more than `limit` characters becomes "..." and its last 17 characters.
std::string ShortenWithEllipsis(std::string_view text, int limit);
/// The character repeated in front of the text up to `width` characters.
std::string PadLeft(std::string_view text, int width, char ch);
/// 1-based byte position of the last occurrence of an ASCII character; 0 when absent.
int LastCharPos(char ch, std::string_view text);

/// Nearest multiple of step, halves away from zero; the value itself for step 0.
double RoundToMultiple(double value, double step);
/// Equal within 1e-7.
bool SameFloat(double a, double b);

/// The date as an SQL literal 'mm/dd/yyyy', slashes whatever the settings.
std::string DateToSqlLiteral(TDateTime date);

/// A dotted version of up to four numbers as a 20-digit sortable key ("1.1.1.783" gives
/// "00001000010000100783"); raises EConvertError for a part that is not a number.
std::string VersionSortKey(std::string_view version);

class TArrayUtils {
 public:
  /// The parts between commas, untrimmed, empty ones kept except after the last comma.
  static std::vector<std::string> GetStringArrayFromCsv(std::string_view CsvValue);
};

}  // namespace kestrune
