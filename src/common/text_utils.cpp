#include "common/text_utils.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace kestrune {

namespace {
// Windows-1252 bytes 0x80 to 0x9F; the five bytes the code page leaves undefined map to the C1
// control of the same value, as Windows' own conversion does.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Length of the valid UTF-8 sequence at `pos` and its code point; 0 when the bytes there are not
// one.
size_t decodeOne(std::string_view s, size_t pos, char32_t& ch) {
  auto b = static_cast<unsigned char>(s[pos]);
  size_t len;
  char32_t min;
  if (b < 0x80) {
    ch = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, ch = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, ch = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, ch = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) return 0;
    ch = (ch << 6) | (c & 0x3F);
  }
  if (ch < min || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return 0;
  return len;
}

bool isTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }

template <typename F>
std::string mapChars(std::string_view text, F f) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : Utf8Decode(text)) AppendUtf8(out, f(c));
  return out;
}
}  // namespace

std::u32string Utf8Decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t ch;
    size_t len = decodeOne(text, pos, ch);
    if (len == 0) {
      ch = static_cast<unsigned char>(text[pos]);
      len = 1;
    }
    out.push_back(ch);
    pos += len;
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

std::string Utf8Encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) AppendUtf8(out, c);
  return out;
}

size_t Utf8Length(std::string_view text) { return Utf8Decode(text).size(); }

namespace {
// Latin Extended-A pairs: in some ranges the upper-case letter has the even code, in others the
// odd.
int extendedAUpperParity(char32_t c) {
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return 0;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return 1;
  return -1;
}
}  // namespace

char32_t UpperChar(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  int parity = extendedAUpperParity(c);
  return parity >= 0 && c % 2 != static_cast<char32_t>(parity) ? c - 1 : c;
}

char32_t LowerChar(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  int parity = extendedAUpperParity(c);
  return parity >= 0 && c % 2 == static_cast<char32_t>(parity) ? c + 1 : c;
}

std::string UpperCase(std::string_view text) { return mapChars(text, UpperChar); }
std::string LowerCase(std::string_view text) { return mapChars(text, LowerChar); }

bool SameText(std::string_view a, std::string_view b) { return UpperCase(a) == UpperCase(b); }

std::string TrimLeft(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && isTrimmed(text[b])) ++b;
  return std::string(text.substr(b));
}

std::string TrimRight(std::string_view text) {
  size_t e = text.size();
  while (e > 0 && isTrimmed(text[e - 1])) --e;
  return std::string(text.substr(0, e));
}

std::string Trim(std::string_view text) { return TrimLeft(TrimRight(text)); }

std::string ClipText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t cut = maxBytes;
  // Back to the start of the character the cut falls in (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
    --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) {
    auto b = static_cast<unsigned char>(c);
    AppendUtf8(out, b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : char32_t{b});
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char32_t c : Utf8Decode(utf8)) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    size_t i = 0;
    while (i < kCp1252High.size() && kCp1252High[i] != c) ++i;
    if (i == kCp1252High.size())
      throw std::invalid_argument(
          fmt::format("Character U+{:04X} has no Windows-1252 form", static_cast<uint32_t>(c)));
    out.push_back(static_cast<char>(0x80 + i));
  }
  return out;
}

int IndexOfName(const std::vector<std::string>& lines, std::string_view name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto eq = lines[i].find('=');
    if (eq != std::string::npos && SameText(std::string_view(lines[i]).substr(0, eq), name))
      return static_cast<int>(i);
  }
  return -1;
}

}  // namespace kestrune
