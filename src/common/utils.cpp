#include "common/utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace kestrune {

namespace {

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// Replaces every occurrence in one left-to-right pass; a replacement is never searched again.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

std::string removeChars(std::string_view s, std::string_view chars) {
  std::string out;
  for (char c : s)
    if (chars.find(c) == std::string_view::npos) out += c;
  return out;
}

std::string replaceFirst(std::string s, char from, char to) {
  size_t pos = s.find(from);
  if (pos != std::string::npos) s[pos] = to;
  return s;
}

// Letters that take part in title casing: every character with a case (A to Z, the accented
// Latin letters and their lower-case forms).
bool isCasedLetter(char32_t c) { return UpperChar(c) != LowerChar(c); }

bool isAM(std::string_view part) {
  std::string u = UpperCase(part);
  return u == "AM" || u == "A";
}

bool isPM(std::string_view part) {
  std::string u = UpperCase(part);
  return u == "PM" || u == "P";
}

bool tryStrToInt(std::string_view s, int& value) {
  try {
    value = StrToInt(s);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

// A year is a part of 4 characters, or a number above 31 (strict) or above 59 (not strict).
bool isYear(std::string_view part, bool strict) {
  if (isAM(part) || isPM(part)) return false;
  if (Utf8Length(part) == 4) return true;
  int v;
  return tryStrToInt(part, v) && v > (strict ? 31 : 59);
}

}  // namespace

EVariableNilException::EVariableNilException(std::string_view name, std::string_view routine)
    : EVariableValidationException(
          fmt::format("Variable {} cannot be nil", name) +
          (routine.empty() ? std::string() : fmt::format(" in call to {}", routine))) {}

int TrimStrToInt(std::string_view text) {
  std::string s = Trim(text);
  return s.empty() ? 0 : StrToInt(s);
}

std::vector<std::string> SplitByDelimiters(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || delimiters.find(text[i]) != std::string_view::npos) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

TDateTime IsoDateTimeToDateTime(std::string_view text) {
  if (text.empty()) return {};
  auto fail = [&]() -> TDateTime {
    throw EConvertError(fmt::format("'{}' is not a valid date and time", text));
  };
  size_t pos = 0;
  auto digits = [&](size_t count, int& v) {
    if (pos + count > text.size()) return false;
    v = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += count;
    return true;
  };
  auto sep = [&](char c) { return pos < text.size() && text[pos] == c && ++pos; };
  int y, mo, d, h = 0, mi = 0, s = 0, ms = 0;
  if (!digits(4, y) || !sep('-') || !digits(2, mo) || !sep('-') || !digits(2, d)) return fail();
  if (sep('T')) {
    if (!digits(2, h) || !sep(':') || !digits(2, mi)) return fail();
    if (sep(':') && !digits(2, s)) return fail();
    if (sep('.')) {
      size_t start = pos;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
      if (pos == start) return fail();
      std::string frac(text.substr(start, std::min<size_t>(pos - start, 3)));
      frac.resize(3, '0');
      ms = std::atoi(frac.c_str());
    }
  }
  TDateTime date, time;
  if (!TryEncodeDate(y, mo, d, date) || !TryEncodeTime(h, mi, s, ms, time)) return fail();
  const TDateTime value = EncodeDateTime(y, mo, d, h, mi, s, ms);
  if (pos == text.size()) return value;
  if (sep('Z') && pos == text.size()) return GMTToLocal(value);
  int zh, zm = 0;
  char sign = text[pos];
  if ((sign != '+' && sign != '-') || (++pos, !digits(2, zh)) || (sep(':') && !digits(2, zm)) ||
      pos != text.size())
    return fail();
  const std::chrono::minutes offset((sign == '+' ? 1 : -1) * (zh * 60 + zm));
  return FromTimePointLocal(ToTimePointUTC(value) - offset);
}

TDateTime FlexStrToDateTime(std::string_view text) {
  auto layoutError = [&]() {
    throw EConvertError(fmt::format("'{}' is not a valid date and time", text));
  };
  std::string s = Trim(text);
  if (s.empty()) return {};
  if (contains(s, "T")) return IsoDateTimeToDateTime(s);
  const bool hasColon = contains(s, ":");
  const bool hasDateSep = contains(s, "-") || contains(s, "/");
  if (!hasColon && !hasDateSep) layoutError();

  // "10:30pm" reads like "10:30 pm".
  std::string spaced;
  for (char c : s) {
    if (c == 'a' || c == 'p') spaced += ' ';
    spaced += c;
  }
  spaced = replaceAll(spaced, "  ", " ");
  const std::vector<std::string> parts = SplitByDelimiters(spaced, "-/: ");
  const int n = static_cast<int>(parts.size());
  if (n < 2 || n > 7) layoutError();
  auto P = [&](int i) -> const std::string& { return parts[i - 1]; };
  auto num = [&](int i) { return StrToInt(P(i)); };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  TDateTime result;

  auto timeTail = [&]() {
    int limit = 0;
    if (n == 3 || n == 6) {
      minute = num(n - 1);
      if (isAM(P(n))) {
        hour = num(n - 2), limit = 13;
      } else if (!isPM(P(n))) {
        hour = num(n - 2), second = num(n);
      } else {
        hour = num(n - 2), limit = 24;
        if (hour != 12) hour += 12;
      }
    } else if (n == 4 || n == 7) {
      minute = num(n - 2), second = num(n - 1);
      if (isAM(P(n))) {
        hour = num(n - 3), limit = 13;
      } else if (isPM(P(n))) {
        hour = num(n - 3), limit = 24;
        if (hour != 12) hour += 12;
      } else {
        layoutError();
      }
    }
    if (limit && hour >= limit) layoutError();
  };

  // Day and month are told apart by a value of 13 or more; otherwise the settings' order decides.
  auto dayMonthYear = [&]() {
    if (!isYear(P(3), true) || !hasDateSep) layoutError();
    year = num(3);
    int p1 = num(1), p2 = num(2);
    if (p1 >= 13) {
      day = p1, month = p2;
    } else if (p2 >= 13) {
      day = p2, month = p1;
    } else if (n == 3) {
      const char sep = FormatSettings().DateSeparator;
      std::string local = spaced;
      std::replace(local.begin(), local.end(), '-', sep);
      std::replace(local.begin(), local.end(), '/', sep);
      result = StrToDate(local);
    } else {
      result = StrToDateTime(text);
    }
  };

  if (isYear(P(1), false)) {
    if (n < 3) layoutError();
    year = num(1), month = num(2), day = num(3);
    if (n == 5) {
      hour = num(4), minute = num(5);
    } else if (n >= 6) {
      timeTail();
    }
  } else if (n == 2) {
    if (!hasColon) layoutError();
    hour = num(1), minute = num(2);
  } else if (n == 3) {
    if (isYear(P(3), false)) {
      dayMonthYear();
    } else {
      if (!hasColon) layoutError();
      minute = num(2);
      hour = num(1);
      if (isPM(P(3))) {
        if (hour != 12) hour += 12;
      } else if (!isAM(P(3))) {
        second = num(3);
      }
    }
  } else if (n == 4) {
    timeTail();
  } else if (n == 5) {
    if (!hasColon || !hasDateSep || !isYear(P(3), true)) layoutError();
    year = num(3), hour = num(4), minute = num(5);
    int p1 = num(1), p2 = num(2);
    if (p1 < 13 && p2 < 13) {
      result = StrToDateTime(spaced);
    } else if (p1 >= 13) {
      day = p1, month = p2;
    } else {
      day = p2, month = p1;
    }
  } else {
    dayMonthYear();
    if (result.Value == 0) timeTail();
  }

  if (result.Value > 0) return result;
  if (month != 0 && day != 0) {
    if (year >= 50 && year <= 99)
      year += 1900;
    else if (year >= 1 && year <= 49)
      year += 2000;
    return EncodeDateTime(year, month, day, hour, minute, second, 0);
  }
  return EncodeTime(hour, minute, second, 0);
}

double FlexStrToFloat(std::string_view text) {
  std::string s = Trim(text);
  if (s.empty()) return 0;
  const char decimal = FormatSettings().DecimalSeparator;
  const size_t dot = s.find('.');
  const size_t comma = s.rfind(',');
  if (dot != std::string::npos && comma != std::string::npos && dot < comma) {
    // "1.234,56": left to the conversion as written.
  } else if (dot != std::string::npos) {
    s = replaceFirst(removeChars(s, ", "), '.', decimal);
  } else if (contains(s, " ")) {
    s = replaceFirst(removeChars(s, " "), ',', decimal);
  } else {
    // Commas that all stand before groups of exactly 3 digits separate thousands; a single comma
    // is the decimal mark.
    int commas = 0, digits = 0;
    bool groupsOfThree = true;
    for (char c : s) {
      if (c == ',') {
        if (commas > 0 && digits != 3) {
          groupsOfThree = false;
          break;
        }
        ++commas;
        digits = 0;
      } else if (c >= '0' && c <= '9') {
        ++digits;
      }
    }
    if (digits != 3) groupsOfThree = false;
    if (commas >= 2 && groupsOfThree)
      s = removeChars(s, ",");
    else if (commas == 1)
      s = replaceFirst(s, ',', decimal);
  }
  return StrToFloat(s);
}

std::string BoolToYN(bool value) { return value ? "Y" : "N"; }

bool YNToBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"Y", "1", "O", "T", "V", "TRUE"};
  std::string u = UpperCase(Trim(text));
  return std::find(kTrue.begin(), kTrue.end(), u) != kTrue.end();
}

bool YNToBoolDef(std::string_view text, bool def) {
  return Trim(text).empty() ? def : YNToBool(text);
}

std::string RemoveLineBreaks(std::string_view text) { return removeChars(text, "\r\n"); }

std::string DropTrailingCRLF(std::string_view text) {
  if (text.size() > 2 && text.ends_with("\r\n")) text.remove_suffix(2);
  return std::string(text);
}

std::string NormalizeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      ++i;
    } else if (c == '\r' || c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ReplaceCharsInSet(std::string_view text, std::string_view chars, char32_t replacement) {
  std::u32string set = Utf8Decode(chars);
  std::u32string s = Utf8Decode(text);
  for (char32_t& c : s)
    if (c < 256 && set.find(c) != std::u32string::npos) c = replacement;
  return Utf8Encode(s);
}

std::string ReplaceControlChars(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\n' && c != '\r') c = ' ';
  return out;
}

std::string RemoveNulChars(std::string_view text) {
  return removeChars(text, std::string_view("\0", 1));
}

std::string CapitalizeFirst(std::string_view text) {
  std::string s = LowerCase(text);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 32);
  return s;
}

std::string ProperCase(std::string_view text, bool lowerRest) {
  std::u32string chars = Utf8Decode(text);
  bool wordStart = true;
  for (char32_t& c : chars) {
    bool letter = isCasedLetter(c);
    if (letter && wordStart) {
      c = UpperChar(c);
      wordStart = false;
    } else {
      if (lowerRest) c = LowerChar(c);
      if (!letter && c != '\'') wordStart = true;
    }
  }
  std::string s = Utf8Encode(chars);
  // Small words inside a title stay in lower case.
  for (std::string_view w :
       {"and", "of", "in", "for", "or", "a", "an", "at", "the", "to", "from", "nor", "on"}) {
    std::string lower = " " + std::string(w) + " ";
    std::string upper = lower;
    upper[1] = static_cast<char>(upper[1] - 32);
    s = replaceAll(s, upper, lower);
  }
  // Digits start words, so units and ordinals would read 10Mm and 1St.
  for (auto [from, to] : {std::pair{"Mm", "mm"}, {"1St", "1st"}, {"2Nd", "2nd"}, {"3Rd", "3rd"}})
    s = replaceAll(s, from, to);
  return s;
}

void AppendWithSeparator(std::string& target, std::string_view value, std::string_view separator) {
  if (value.empty()) return;
  if (!target.empty()) target += separator;
  target += value;
}

std::string FormatAddressBlock(std::string_view lastName, std::string_view firstName,
                               std::string_view address1, std::string_view address2,
                               std::string_view city, std::string_view stateProv, bool withZip,
                               std::string_view zip, bool withPhone, std::string_view areaCode,
                               std::string_view phone, std::string_view separator) {
  std::string result;
  AppendWithSeparator(result, ProperCase(Trim(Trim(firstName) + " " + Trim(lastName)), true), ", ");
  for (std::string_view line : {address1, address2, city})
    AppendWithSeparator(result, ProperCase(Trim(line), true), separator);
  AppendWithSeparator(result, Trim(stateProv), ", ");
  if (withZip) {
    std::string z = Trim(zip);
    if (z.size() == 9) z = z.substr(0, 5) + "-" + z.substr(5);
    AppendWithSeparator(result, z, " ");
  }
  std::string tel = Trim(phone);
  if (withPhone && !tel.empty()) {
    std::string area = Trim(areaCode);
    if (!area.empty()) tel = "(" + area + ") " + tel;
    std::string upper = UpperCase(tel);
    if (!contains(tel, ":") && !contains(upper, "TEL") && !contains(upper, "FAX"))
      tel = "Tel: " + tel;
    AppendWithSeparator(result, tel, separator);
  }
  return result;
}

std::string Pluralize(int count, std::string_view word) {
  std::string s(word);
  if (std::abs(static_cast<long long>(count)) > 1) s += 's';
  return s;
}

void LogToConsole(std::string_view) {}

std::string ShortenWithEllipsis(std::string_view text, int limit) {
  std::u32string chars = Utf8Decode(text);
  if (static_cast<long long>(chars.size()) <= limit) return std::string(text);
  size_t keep = std::min<size_t>(17, chars.size());
  return "..." + Utf8Encode(std::u32string_view(chars).substr(chars.size() - keep));
}

std::string PadLeft(std::string_view text, int width, char ch) {
  long long missing = width - static_cast<long long>(Utf8Length(text));
  return missing > 0 ? std::string(missing, ch) + std::string(text) : std::string(text);
}

int LastCharPos(char ch, std::string_view text) {
  size_t pos = text.rfind(ch);
  return pos == std::string_view::npos ? 0 : static_cast<int>(pos) + 1;
}

double RoundToMultiple(double value, double step) {
  if (step == 0) return value;
  constexpr double kBias = 1e-11;
  if (value > 0) return step * std::trunc((value + kBias + step / 2) / step);
  return step * std::trunc((value - kBias - step / 2) / step);
}

bool SameFloat(double a, double b) { return std::fabs(a - b) < 1e-7; }

std::string DateToSqlLiteral(TDateTime date) {
  return "'" + FormatDateTime("mm\"/\"dd\"/\"yyyy", date) + "'";
}

std::string VersionSortKey(std::string_view version) {
  std::vector<std::string> parts = SplitByDelimiters(version, ".");
  std::string key;
  for (size_t i = 0; i < 4; ++i) {
    long long v = i < parts.size() ? TrimStrToInt(parts[i]) : 0;
    key += v < 0 ? fmt::format("-{:05}", -v) : fmt::format("{:05}", v);
  }
  return key;
}

std::vector<std::string> TArrayUtils::GetStringArrayFromCsv(std::string_view CsvValue) {
  std::vector<std::string> parts = SplitByDelimiters(CsvValue, ",");
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

}  // namespace kestrune
