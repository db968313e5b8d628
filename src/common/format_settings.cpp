#include "common/format_settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kestrune {

namespace {

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool startsWithNoCase(std::string_view s, size_t pos, std::string_view what) {
  if (pos + what.size() > s.size()) return false;
  for (size_t i = 0; i < what.size(); ++i)
    if (upperAscii(s[pos + i]) != upperAscii(what[i])) return false;
  return true;
}

// ---- Date-time patterns ----

struct TDateTimeParts {
  TDateParts d;
  TTimeParts t;
  int dayOfWeek;
};

// Whether an am/pm marker follows in the pattern: it makes "h" a 12-hour clock.
bool hasAmPmAhead(std::string_view f, size_t pos) {
  char quote = 0;
  for (size_t i = pos; i < f.size(); ++i) {
    char c = f[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (startsWithNoCase(f, i, "am/pm") || startsWithNoCase(f, i, "a/p") ||
               startsWithNoCase(f, i, "ampm")) {
      return true;
    }
  }
  return false;
}

void formatInto(std::string& out, std::string_view f, const TDateTimeParts& p, int depth) {
  const TFormatSettings& fs = FormatSettings();
  auto nested = [&](std::string_view pattern) {
    if (depth < 2) formatInto(out, pattern, p, depth + 1);
  };
  auto number = [&](int v, size_t count) {
    out += count == 1 ? fmt::format("{}", v) : fmt::format("{:02}", v);
  };
  bool use12Hour = false;
  char lastToken = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    char token = upperAscii(c);
    size_t n = 1;
    while (i + n < f.size() && upperAscii(f[i + n]) == token) ++n;
    if (token >= 'A' && token <= 'Z') {
      if (token == 'M' && lastToken == 'H') token = 'N';
      lastToken = token;
    }
    switch (token) {
      case '"':
      case '\'': {
        size_t end = f.find(c, i + 1);
        if (end == std::string_view::npos) end = f.size();
        out.append(f.substr(i + 1, end - i - 1));
        i = end + 1;
        continue;
      }
      case 'Y':
        out += n <= 2 ? fmt::format("{:02}", p.d.Year % 100) : fmt::format("{:04}", p.d.Year);
        break;
      case 'M':
        if (n <= 2)
          number(p.d.Month, n);
        else
          out += (n == 3 ? fs.ShortMonthNames : fs.LongMonthNames)[p.d.Month - 1];
        break;
      case 'D':
        if (n <= 2)
          number(p.d.Day, n);
        else if (n == 3)
          out += fs.ShortDayNames[p.dayOfWeek - 1];
        else if (n == 4)
          out += fs.LongDayNames[p.dayOfWeek - 1];
        else
          nested(n == 5 ? fs.ShortDateFormat : fs.LongDateFormat);
        break;
      case 'H': {
        use12Hour = hasAmPmAhead(f, i);
        int h = p.t.Hour;
        if (use12Hour) h = h % 12 == 0 ? 12 : h % 12;
        number(h, n);
        break;
      }
      case 'N':
        number(p.t.Min, n);
        break;
      case 'S':
        number(p.t.Sec, n);
        break;
      case 'Z':
        out += n == 1 ? fmt::format("{}", p.t.MSec) : fmt::format("{:03}", p.t.MSec);
        break;
      case 'T':
        nested(n == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat);
        break;
      case 'C':
        nested(fs.ShortDateFormat);
        if (p.t.Hour || p.t.Min || p.t.Sec || p.t.MSec) {
          out += ' ';
          nested(fs.LongTimeFormat);
        }
        n = 1;
        break;
      case 'A': {
        bool pm = p.t.Hour >= 12;
        if (startsWithNoCase(f, i, "am/pm")) {
          out.append(f.substr(pm ? i + 3 : i, 2));
          n = 5;
        } else if (startsWithNoCase(f, i, "a/p")) {
          out += f[pm ? i + 2 : i];
          n = 3;
        } else if (startsWithNoCase(f, i, "ampm")) {
          out += pm ? fs.TimePMString : fs.TimeAMString;
          n = 4;
        } else {
          out += c;
          n = 1;
        }
        break;
      }
      case '/':
        out += fs.DateSeparator;
        n = 1;
        break;
      case ':':
        out += fs.TimeSeparator;
        n = 1;
        break;
      default:
        out += c;
        n = 1;
    }
    i += n;
  }
}

// ---- Date-time reading ----

struct TScanner {
  std::string_view s;
  size_t pos = 0;

  void blanks() {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
  bool atEnd() const { return pos == s.size(); }
  bool ch(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Up to 9 digits, so the value always fits.
  bool number(int& value, int& digits) {
    size_t b = pos;
    value = 0;
    while (pos < s.size() && isDigit(s[pos]) && pos - b < 9) value = value * 10 + (s[pos++] - '0');
    digits = static_cast<int>(pos - b);
    return digits > 0;
  }
};

enum class TDateOrder { MDY, DMY, YMD };

TDateOrder shortDateOrder() {
  for (char c : FormatSettings().ShortDateFormat) {
    switch (upperAscii(c)) {
      case 'M':
        return TDateOrder::MDY;
      case 'D':
        return TDateOrder::DMY;
      case 'Y':
        return TDateOrder::YMD;
    }
  }
  return TDateOrder::MDY;
}

int expandTwoDigitYear(int year) {
  int pivot = DecodeDate(Date()).Year - FormatSettings().TwoDigitYearCenturyWindow;
  year += pivot / 100 * 100;
  if (FormatSettings().TwoDigitYearCenturyWindow > 0 && year < pivot) year += 100;
  return year;
}

bool scanDate(TScanner& sc, TDateTime& out) {
  int n1, n2, n3 = 0, l1, l2, l3 = 0;
  if (!sc.number(n1, l1)) return false;
  char sep = sc.ch('/') ? '/' : sc.ch('-') ? '-' : 0;
  if (!sep || !sc.number(n2, l2)) return false;
  bool hasYear = sc.ch(sep);
  if (hasYear && !sc.number(n3, l3)) return false;
  int y, m, d, yearDigits;
  TDateOrder order = shortDateOrder();
  if (!hasYear) {
    y = DecodeDate(Date()).Year, yearDigits = 4;
    if (order == TDateOrder::DMY)
      d = n1, m = n2;
    else
      m = n1, d = n2;
  } else if (l1 > 2 || order == TDateOrder::YMD) {
    y = n1, m = n2, d = n3, yearDigits = l1;
  } else if (order == TDateOrder::DMY) {
    d = n1, m = n2, y = n3, yearDigits = l3;
  } else {
    m = n1, d = n2, y = n3, yearDigits = l3;
  }
  if (yearDigits <= 2) y = expandTwoDigitYear(y);
  return TryEncodeDate(y, m, d, out);
}

bool scanMarker(TScanner& sc, bool& am, bool& pm) {
  const TFormatSettings& fs = FormatSettings();
  for (auto [text, isPm] : {std::pair{std::string_view(fs.TimeAMString), false},
                            {std::string_view(fs.TimePMString), true},
                            {std::string_view("AM"), false},
                            {std::string_view("PM"), true},
                            {std::string_view("A"), false},
                            {std::string_view("P"), true}}) {
    if (!text.empty() && startsWithNoCase(sc.s, sc.pos, text)) {
      sc.pos += text.size();
      (isPm ? pm : am) = true;
      return true;
    }
  }
  return false;
}

bool scanTime(TScanner& sc, TDateTime& out) {
  int h, m = 0, s = 0, ms = 0, digits;
  if (!sc.number(h, digits)) return false;
  bool hasMinutes = false;
  if (sc.ch(FormatSettings().TimeSeparator)) {
    if (!sc.number(m, digits)) return false;
    hasMinutes = true;
    if (sc.ch(FormatSettings().TimeSeparator)) {
      if (!sc.number(s, digits)) return false;
      if (sc.ch('.')) {
        if (!sc.number(ms, digits) || digits > 3) return false;
        while (digits++ < 3) ms *= 10;
      }
    }
  }
  sc.blanks();
  bool am = false, pm = false;
  if (!scanMarker(sc, am, pm) && !hasMinutes) return false;
  if (am || pm) {
    if (h > 12) return false;
    if (am && h == 12) h = 0;
    if (pm && h < 12) h += 12;
  }
  return TryEncodeTime(h, m, s, ms, out);
}

[[noreturn]] void raiseConvert(std::string_view pattern, std::string_view text) {
  throw EConvertError(fmt::format(fmt::runtime(pattern), text));
}

// ---- Numbers ----

// The value's 15 significant digits and the power of ten of the first one.
void decimalDigits(double value, std::string& digits, int& exponent) {
  std::string e = fmt::format("{:.14e}", std::fabs(value));
  size_t ePos = e.find('e');
  digits = e.substr(0, 1) + e.substr(2, ePos - 2);
  exponent = std::atoi(e.c_str() + ePos + 1);
}

// Rounds the digits, half away from zero, to `decimals` places after the decimal point.
void roundDigits(std::string& digits, int& exponent, int decimals) {
  int keep = exponent + 1 + decimals;
  if (keep >= static_cast<int>(digits.size())) return;
  if (keep < 0) {
    digits.clear();
    return;
  }
  bool up = digits[keep] >= '5';
  digits.resize(keep);
  if (!up) return;
  int i = keep - 1;
  while (i >= 0 && digits[i] == '9') digits[i--] = '0';
  if (i >= 0) {
    ++digits[i];
  } else {
    digits.insert(digits.begin(), '1');
    ++exponent;
  }
}

std::string groupThousands(const std::string& intDigits) {
  std::string out;
  for (size_t i = 0; i < intDigits.size(); ++i) {
    if (i > 0 && (intDigits.size() - i) % 3 == 0) out += FormatSettings().ThousandSeparator;
    out += intDigits[i];
  }
  return out;
}

// Copies literal pattern text, quoted parts unquoted, group marks dropped.
std::string patternLiteral(std::string_view f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '"' || f[i] == '\'') {
      size_t end = f.find(f[i], i + 1);
      if (end == std::string_view::npos) end = f.size();
      out.append(f.substr(i + 1, end - i - 1));
      i = end;
    } else if (f[i] != ',') {
      out += f[i];
    }
  }
  return out;
}

}  // namespace

const TFormatSettings& FormatSettings() {
  static const TFormatSettings settings;
  return settings;
}

std::string FormatDateTime(std::string_view format, TDateTime dt) {
  TDateTimeParts p;
  DecodeDateTime(dt, p.d, p.t);
  p.dayOfWeek = DayOfWeek(dt);
  std::string out;
  formatInto(out, format, p, 0);
  return out;
}

std::string DateToStr(TDateTime dt) { return FormatDateTime(FormatSettings().ShortDateFormat, dt); }
std::string TimeToStr(TDateTime dt) { return FormatDateTime(FormatSettings().LongTimeFormat, dt); }
std::string DateTimeToStr(TDateTime dt) { return FormatDateTime("c", dt); }

TDateTime StrToDate(std::string_view text) {
  TScanner sc{text};
  TDateTime d;
  sc.blanks();
  if (!scanDate(sc, d) || (sc.blanks(), !sc.atEnd()))
    raiseConvert("'{}' is not a valid date", text);
  return d;
}

TDateTime StrToTime(std::string_view text) {
  TScanner sc{text};
  TDateTime t;
  sc.blanks();
  if (!scanTime(sc, t) || (sc.blanks(), !sc.atEnd()))
    raiseConvert("'{}' is not a valid time", text);
  return t;
}

TDateTime StrToDateTime(std::string_view text) {
  TScanner sc{text};
  TDateTime d, t;
  sc.blanks();
  size_t start = sc.pos;
  bool ok;
  if (scanDate(sc, d)) {
    sc.blanks();
    ok = sc.atEnd() || scanTime(sc, t);
  } else {
    sc.pos = start;
    ok = scanTime(sc, t);
  }
  sc.blanks();
  if (!ok || !sc.atEnd()) raiseConvert("'{}' is not a valid date and time", text);
  return TDateTime(d.Value >= 0 ? d.Value + t.Value : d.Value - t.Value);
}

std::string FloatToStr(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";
  std::string digits;
  int exp;
  decimalDigits(value, digits, exp);
  digits.erase(digits.find_last_not_of('0') + 1);
  std::string out = value < 0 ? "-" : "";
  const char sep = FormatSettings().DecimalSeparator;
  if (exp >= 15 || exp < -5) {
    out += digits[0];
    if (digits.size() > 1) out += sep + digits.substr(1);
    return out + "E" + std::to_string(exp);
  }
  if (exp < 0) return out + "0" + sep + std::string(-exp - 1, '0') + digits;
  if (digits.size() <= static_cast<size_t>(exp) + 1)
    return out + digits + std::string(exp + 1 - digits.size(), '0');
  return out + digits.substr(0, exp + 1) + sep + digits.substr(exp + 1);
}

std::string FormatFloat(std::string_view format, double value) {
  // The layout: literal prefix, digit places with an optional point, literal suffix.
  size_t first = std::string_view::npos, last = 0, point = std::string_view::npos;
  bool groups = false;
  char quote = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '0' || c == '#' || (c == '.' && point == std::string_view::npos)) {
      if (c == '.') point = i;
      if (first == std::string_view::npos) first = i;
      last = i;
    } else if (c == ',') {
      groups = true;
    }
  }
  if (first == std::string_view::npos) return patternLiteral(format);
  int minInt = 0, minDec = 0, maxDec = 0;
  for (size_t i = first; i <= last; ++i) {
    char c = format[i];
    if (c != '0' && c != '#') continue;
    if (point == std::string_view::npos || i < point) {
      minInt += c == '0';
    } else {
      ++maxDec;
      if (c == '0') minDec = maxDec;
    }
  }

  std::string digits;
  int exp = 0;
  if (std::isfinite(value) && value != 0) {
    decimalDigits(value, digits, exp);
    roundDigits(digits, exp, maxDec);
  }
  std::string intDigits, decDigits;
  if (!digits.empty() && exp >= 0) {
    intDigits = digits.substr(0, std::min<size_t>(digits.size(), exp + 1));
    intDigits.resize(exp + 1, '0');
    if (digits.size() > static_cast<size_t>(exp) + 1) decDigits = digits.substr(exp + 1);
  } else if (!digits.empty()) {
    decDigits = std::string(-exp - 1, '0') + digits;
  }
  decDigits.resize(maxDec, '0');
  while (static_cast<int>(decDigits.size()) > minDec && decDigits.back() == '0')
    decDigits.pop_back();
  if (static_cast<int>(intDigits.size()) < minInt)
    intDigits.insert(0, minInt - intDigits.size(), '0');

  bool nonZero = digits.find_first_not_of('0') != std::string::npos;
  std::string out = value < 0 && nonZero ? "-" : "";
  out += patternLiteral(format.substr(0, first));
  out += groups ? groupThousands(intDigits) : intDigits;
  if (!decDigits.empty()) out += FormatSettings().DecimalSeparator + decDigits;
  out += patternLiteral(format.substr(last + 1));
  return out;
}

double StrToFloat(std::string_view text) {
  size_t b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
  std::string_view t = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
  if (t.size() > 1 && t[0] == '+' && t[1] != '-') t.remove_prefix(1);
  bool valid = !t.empty() && t.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
  double value = 0;
  if (valid) {
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    valid = ec == std::errc() && ptr == t.data() + t.size();
  }
  if (!valid) raiseConvert("'{}' is not a valid floating point value", text);
  return value;
}

int StrToInt(std::string_view text) {
  size_t b = text.find_first_not_of(' ');
  std::string_view t = b == std::string_view::npos ? std::string_view() : text.substr(b);
  if (t.size() > 1 && t[0] == '+' && t[1] != '-') t.remove_prefix(1);
  int value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size())
    raiseConvert("'{}' is not a valid integer value", text);
  return value;
}

}  // namespace kestrune
