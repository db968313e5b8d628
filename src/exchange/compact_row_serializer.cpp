#include "exchange/compact_row_serializer.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "common/bounded_json.hpp"
#include "common/format_settings.hpp"
#include "common/text_utils.hpp"
#include "db/ib_sql.hpp"

namespace kestrune {

namespace {

// A row is one array of values: nothing in it nests.
constexpr std::size_t kCompactRowMaxDepth = 1;
// What an error shows of a row that does not read: enough to tell it, never the whole row.
constexpr std::size_t kRowEchoBytes = 100;

// Firebird's type codes; BOOLEAN has the old code and the one Firebird 3 reports.
enum : unsigned {
  kVarying = 448,
  kText = 452,
  kDouble = 480,
  kFloat = 482,
  kLong = 496,
  kShort = 500,
  kTimestamp = 510,
  kBlob = 520,
  kDFloat = 530,
  kQuad = 550,
  kTime = 560,
  kDate = 570,
  kInt64 = 580,
  kBooleanOld = 590,
  kBoolean = 32764,
};

void appendEscaped(std::string& out, std::uint32_t code) {
  switch (code) {
    case 8:
      out += "\\b";
      return;
    case 9:
      out += "\\t";
      return;
    case 10:
      out += "\\n";
      return;
    case 12:
      out += "\\f";
      return;
    case 13:
      out += "\\r";
      return;
    case '"':
    case '/':
    case '\\':
      out += '\\';
      out += static_cast<char>(code);
      return;
    default:
      break;
  }
  if (code >= 32 && code < 128) {
    out += static_cast<char>(code);
  } else if (code > 0xFFFF) {
    code -= 0x10000;
    out += fmt::format("\\u{:04X}\\u{:04X}", 0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF));
  } else {
    out += fmt::format("\\u{:04X}", code);
  }
}

// A text between double quotes; a byte that is no part of a UTF-8 character is written as the
// code of that byte.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char32_t c : Utf8Decode(text)) appendEscaped(out, c);
  return out + "\"";
}

// A binary blob between double quotes, each byte as the character of its code.
std::string quoted(const TBytes& bytes) {
  std::string out = "\"";
  for (std::uint8_t b : bytes) appendEscaped(out, b);
  return out + "\"";
}

// A scaled integer's exact text without trailing zeros of its fraction: "12.00" gives 12,
// "12.50" 12.5.
std::string scaledNumber(std::string text) {
  if (text.find('.') == std::string::npos) return text;
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// An element as an error shows it: a text clipped before it is quoted, so a value of megabytes is
// never copied whole.
std::string echo(const nlohmann::json& e) {
  if (!e.is_string()) return ClipText(e.dump(), kRowEchoBytes);
  return "\"" + ClipText(e.get_ref<const std::string&>(), kRowEchoBytes) + "\"";
}

// The text of a number or date-time element; a text longer than any such value is refused
// before it is copied or read.
std::string shortText(const nlohmann::json& e, const char* what) {
  if (!e.is_string()) return e.dump();
  const std::string& text = e.get_ref<const std::string&>();
  if (text.size() > kRowEchoBytes) throw std::invalid_argument(echo(e) + " is not " + what);
  return text;
}

// A blob's bytes from its text, each character the byte of its code. The parser has checked the
// text as UTF-8, so a character up to U+00FF is one byte, or the two bytes C2 or C3 and one more;
// decoded in place, the value costs its size once more.
TBytes blobBytes(const nlohmann::json& e) {
  const std::string& text = e.get_ref<const std::string&>();
  TBytes bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      bytes.push_back(lead);
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
      bytes.push_back(static_cast<std::uint8_t>(((lead & 0x03) << 6) |
                                                (static_cast<std::uint8_t>(text[++i]) & 0x3F)));
    } else {
      throw std::invalid_argument(echo(e) + " holds a character beyond a byte");
    }
  }
  return bytes;
}

TDbValue readElement(const nlohmann::json& e, TCompactKind kind) {
  switch (kind) {
    case TCompactKind::ckText:
      if (!e.is_string()) throw std::invalid_argument(echo(e) + " is not a text");
      return TDbValue(e.get<std::string>());
    case TCompactKind::ckBlob:
      if (!e.is_string()) throw std::invalid_argument(echo(e) + " is not a text");
      return TDbValue(blobBytes(e));
    case TCompactKind::ckInteger: {
      const std::string text = shortText(e, "a decimal integer");
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        throw std::invalid_argument(echo(e) + " is not a decimal integer");
      return TDbValue(v);
    }
    case TCompactKind::ckFloat:
      if (e.is_number()) return TDbValue(e.get<double>());
      if (!e.is_string()) throw std::invalid_argument(echo(e) + " is not a number");
      return TDbValue(StrToFloat(shortText(e, "a number")));
    case TCompactKind::ckDateTime: {
      if (!e.is_string()) throw std::invalid_argument(echo(e) + " is not a date-time text");
      const std::string text = shortText(e, "a date-time text");
      return TDbValue(text.empty() ? TDateTime() : StrToDateTime(text));
    }
    case TCompactKind::ckNone:
      break;
  }
  throw std::logic_error("a kind without value");
}

}  // namespace

TCompactKind TCompactIBSQLRowSerializer::KindOfSqlType(unsigned sqlType, int scale) {
  switch (sqlType & ~1u) {
    case kVarying:
    case kText:
    case kBooleanOld:
    case kBoolean:
      return TCompactKind::ckText;
    case kLong:
      return scale == 0 ? TCompactKind::ckInteger : TCompactKind::ckFloat;
    case kShort:
    case kInt64:
      return TCompactKind::ckInteger;
    case kDouble:
    case kFloat:
    case kDFloat:
    case kQuad:
      return TCompactKind::ckFloat;
    case kTimestamp:
    case kTime:
    case kDate:
      return TCompactKind::ckDateTime;
    case kBlob:
      return TCompactKind::ckBlob;
    default:
      return TCompactKind::ckNone;
  }
}

std::string TCompactIBSQLRowSerializer::SerializeRow(const TIBSQL& cursor) {
  std::string out = "[";
  bool first = true;
  for (int i = 0; i < cursor.FieldCount(); ++i) {
    const TIBXSQLVAR f = cursor.Field(i);
    const TCompactKind kind = KindOfSqlType(f.SqlType(), f.SqlScale());
    if (kind == TCompactKind::ckNone) continue;
    std::string element;
    if (f.IsNull() || (kind != TCompactKind::ckBlob && f.AsString().empty())) {
      element = "null";
    } else {
      switch (kind) {
        case TCompactKind::ckText:
          element = quoted(f.AsString());
          break;
        case TCompactKind::ckBlob: {
          // A text blob by its characters, a binary one by its bytes.
          const TDbValue v = f.AsValue();
          element = v.Kind() == TDbValueKind::Bytes ? quoted(v.AsBytes()) : quoted(v.AsString());
          break;
        }
        case TCompactKind::ckInteger:
          element = f.SqlScale() == 0 ? std::to_string(f.AsInt64()) : scaledNumber(f.AsString());
          break;
        case TCompactKind::ckFloat:
          element = FloatToStr(f.AsDouble());
          break;
        case TCompactKind::ckDateTime:
          element = "\"" + FormatIsoDateTime(f.AsDateTime()) + "\"";
          break;
        case TCompactKind::ckNone:
          break;
      }
    }
    out += (first ? "" : ",") + element;
    first = false;
  }
  return out + "]";
}

void TCompactIBSQLRowSerializer::DeserializeRow(const std::string& CompactSerializedRow,
                                                TIBSQL& statement,
                                                const std::vector<TCompactKind>& ParamTypeList,
                                                const std::vector<int>& PositionList) {
  nlohmann::json row;
  // A row holds a value per field at most: counted on the text, with the array itself.
  const TJsonParse parsed =
      ParseBoundedJson(CompactSerializedRow, kCompactRowMaxDepth, row, ParamTypeList.size() + 1);
  if (parsed == TJsonParse::TooDeep)
    throw std::invalid_argument("The compact row nests arrays or objects, which no column holds: " +
                                ClipText(CompactSerializedRow, kRowEchoBytes));
  if (parsed == TJsonParse::TooManyValues)
    throw std::invalid_argument("The compact row holds more values than its " +
                                std::to_string(ParamTypeList.size()) +
                                " fields: " + ClipText(CompactSerializedRow, kRowEchoBytes));
  if (!row.is_array())
    throw std::invalid_argument("The compact row is not a JSON array: " +
                                ClipText(CompactSerializedRow, kRowEchoBytes));
  const int count = statement.ParamCount();
  for (int i = 0; i < count; ++i) {
    if (static_cast<size_t>(i) >= PositionList.size())
      throw std::invalid_argument("No row position for parameter " + std::to_string(i) + ".");
    const int pos = PositionList[i];
    if (pos < 0 || static_cast<size_t>(pos) >= row.size() ||
        static_cast<size_t>(pos) >= ParamTypeList.size())
      throw std::invalid_argument("The compact row has no element " + std::to_string(pos) + ": " +
                                  ClipText(CompactSerializedRow, kRowEchoBytes));
    const TCompactKind kind = ParamTypeList[pos];
    const nlohmann::json& e = row[pos];
    if (e.is_null()) {
      statement.Param(i) = TDbValue();
      continue;
    }
    if (kind == TCompactKind::ckNone) continue;
    try {
      statement.Param(i) = readElement(e, kind);
    } catch (const std::invalid_argument& err) {
      throw std::invalid_argument("Element " + std::to_string(pos) +
                                  " of the compact row: " + ClipText(err.what()));
    } catch (const EConvertError& err) {
      throw std::invalid_argument("Element " + std::to_string(pos) +
                                  " of the compact row: " + ClipText(err.what()));
    }
  }
}

}  // namespace kestrune
