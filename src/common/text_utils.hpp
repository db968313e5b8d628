// Text primitives over std::string holding UTF-8: character counts, Latin case mapping, trimming
// and the ANSI code page (Windows-1252) the stations' files were written in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

/// The code points of a UTF-8 text. A byte that does not start a valid sequence is read as the
/// Latin-1 character of that value, so text from an 8-bit file is never lost.
std::u32string Utf8Decode(std::string_view text);
/// The UTF-8 form of code points.
std::string Utf8Encode(std::u32string_view chars);
/// Appends one code point in UTF-8.
void AppendUtf8(std::string& out, char32_t ch);
/// The number of characters (code points) of a UTF-8 text.
size_t Utf8Length(std::string_view text);

/// Case mapping of one character: ASCII, Latin-1 and Latin Extended-A letters; others unchanged.
char32_t UpperChar(char32_t ch);
char32_t LowerChar(char32_t ch);
/// Case mapping of a whole text with UpperChar/LowerChar.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
/// Equal without regard to case.
bool SameText(std::string_view a, std::string_view b);
/// Index of the first "Name=Value" line whose name is `name` (compared as SameText); -1 when none.
int IndexOfName(const std::vector<std::string>& lines, std::string_view name);

/// Without leading and trailing blanks and control characters (every byte up to the blank).
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

/// How much of a text from outside (a head office's message or row) an error or a log line keeps.
inline constexpr std::size_t kOutsideTextBytes = 4096;
/// How much of one line the log file and the log tree keep.
inline constexpr std::size_t kLogLineBytes = 16384;
/// The text itself when it holds at most maxBytes, else its first maxBytes at most (never a part
/// of a character) followed by "... (<size> bytes)".
std::string ClipText(std::string_view text, std::size_t maxBytes = kOutsideTextBytes);

/// Windows-1252 bytes to UTF-8.
std::string AnsiToUtf8(std::string_view ansi);
/// UTF-8 to Windows-1252 bytes; raises std::invalid_argument for a character the code page lacks,
/// since a silently replaced character would change a password.
std::string Utf8ToAnsi(std::string_view utf8);

}  // namespace kestrune
