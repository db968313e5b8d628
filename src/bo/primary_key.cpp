/*
 * Makes every key text through KeyText, so values typed by a caller and values read from a query
 * row give the same text. PKValueText turns a typed value into a TDbValue and formats it; for
 * integer, float and date-time kinds it then reads that text back and formats it again, so "1.50"
 * and 1.5 agree. joinedKey builds both getBOKeyFromPK and BOKeyText, which differ only in
 * escaping. The WHERE builders either write checked values into the text or bind them, and
 * GetBOIndexKey reads the object's fields while holding its read guard.
 */
#include "bo/primary_key.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "bo/bo_exceptions.hpp"
#include "bo/bo_field_owner.hpp"
#include "common/format_settings.hpp"
#include "common/sync_objects.hpp"
#include "common/text_utils.hpp"
#include "common/utils.hpp"

namespace kestrune {

namespace {

// Shifts 32-bit integers and scaled floats into non-negative numbers so their texts sort in
// numeric order.
constexpr std::uint32_t kIndexKeyOffset = 2000000000u;
// A float of 1.5 becomes 1500000 before it is padded.
constexpr double kIndexKeyScale = 1000000.0;

// Joins the lambdas below into one visitor; for bool, char and TDbValue the non-template lambdas
// win over the generic one, which takes the remaining kinds.
template <class... Ts>
struct TOverloaded : Ts... {
  using Ts::operator()...;
};

// The value rounded to the millisecond, as DateTimeToStr writes it plus ".zzz" when the
// milliseconds are not zero.
std::string DateTimeKeyText(TDateTime dt) {
  TDateParts d;
  TTimeParts t;
  DecodeDateTime(dt, d, t);
  // Rebuilt from its parts so that the text and the appended milliseconds rest on one millisecond
  // value.
  TDateTime rounded = EncodeDateTime(d.Year, d.Month, d.Day, t.Hour, t.Min, t.Sec, t.MSec);
  std::string text = DateTimeToStr(rounded);
  if (t.MSec != 0) text += fmt::format(".{:03}", t.MSec);
  return text;
}

// The one formatter of key value texts.
std::string KeyText(const TDbValue& v) {
  switch (v.Kind()) {
    case TDbValueKind::Double:
      // FloatToStr drops trailing zeros, so 1.50 and 1.5 give the same "1.5".
      return FloatToStr(v.AsDouble());
    case TDbValueKind::DateTime:
      return DateTimeKeyText(v.AsDateTime());
    default:
      return v.ToText();
  }
}

TDbValue ToDbValue(const TPKValue& value) {
  return std::visit(TOverloaded{
                        [](bool b) { return TDbValue(BoolToYN(b)); },
                        [](char c) { return TDbValue(std::string(1, c)); },
                        [](const TDbValue& v) { return v; },
                        [](const auto& v) { return TDbValue(v); },
                    },
                    value);
}

// The key text read back as the column's kind; raises EConvertError when it is not one.
TDbValue KeyValue(TBOFieldType kind, const std::string& text) {
  // String and other kinds keep their text unparsed, so a string key is never read as a number.
  switch (kind) {
    case bftInteger:
      return TDbValue(StrToInt(text));
    case bftFloat:
      return TDbValue(StrToFloat(text));
    case bftDateTime:
      return TDbValue(StrToDateTime(text));
    default:
      return TDbValue(text);
  }
}

// The number's digits padded with zeros to at least `width` digits, a minus sign in front of
// them (-42 with width 5 gives "-00042"); the sign does not count towards the width.
std::string ZeroPadded(std::int64_t n, int width) {
  // Negating in unsigned arithmetic avoids overflow for the most negative 64-bit value; -42 gives
  // a magnitude of 42.
  std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : n;
  return (n < 0 ? "-" : "") + fmt::format("{:0{}}", magnitude, width);
}

std::string IndexKeyPart(IBOFieldOwner& bo, TBOField& field) {
  switch (field.DataType()) {
    case bftString:
      return field.AsString();
    case bftInteger: {
      // The add wraps in 32 bits: -5 becomes 4294967291, plus 2000000000 wraps to 1999999995,
      // written "1999999995"; 0 gives "2000000000".
      std::uint32_t shifted =
          static_cast<std::uint32_t>(static_cast<TBOIntegerField&>(field).AsInteger()) +
          kIndexKeyOffset;
      return ZeroPadded(static_cast<std::int32_t>(shifted), 10);
    }
    case bftDateTime:
      // A date-time of 1.5 gives 1500000, written "000000001500000".
      return ZeroPadded(
          std::llrint(static_cast<TBODateTimeField&>(field).AsDateTime().Value * kIndexKeyScale),
          15);
    case bftFloat:
      // A float of 1.5 gives 1500000 + 2000000000 = 2001500000, written "000002001500000".
      return ZeroPadded(std::llrint(static_cast<TBOFloatField&>(field).AsFloat() * kIndexKeyScale) +
                            kIndexKeyOffset,
                        15);
    default:
      // Blob fields and any other kind have no sortable text.
      throw EBOException("Unsupported Field Type in GetBOIndexKey.", bo.AsBusinessObject());
  }
}

}  // namespace

// The count comes from values alone; SetPKLength keeps the three arrays the same length.
std::size_t PKCount(const TPrimaryKey& key) { return key.values.size(); }

void SetPKLength(TPrimaryKey& key, std::size_t count) {
  key.values.resize(count);
  key.fieldNames.resize(count);
  // New positions get an empty value, an empty name and bftUnknown; shrinking drops the trailing
  // columns.
  key.fieldtypes.resize(count, bftUnknown);
}

std::string PKValuesCSV(const TPrimaryKey& key) {
  return fmt::format("{}", fmt::join(key.values, ","));
}

std::string PKFieldNamesCSV(const TPrimaryKey& key) {
  return fmt::format("{}", fmt::join(key.fieldNames, ", "));
}

std::string PKValueText(TBOFieldType kind, const TPKValue& value) {
  std::string text = KeyText(ToDbValue(value));
  // An empty text is returned as it is, so a missing value is not parsed and raises nothing; a
  // string-kind "1.50" stays "1.50", a float-kind "1.50" becomes "1.5".
  if (text.empty() || (kind != bftInteger && kind != bftFloat && kind != bftDateTime)) return text;
  return KeyText(KeyValue(kind, text));
}

TPrimaryKey initPkValues(const TPrimaryKey& structure, const std::vector<TPKValue>& values) {
  // Checked before copying, so a mismatch leaves nothing half built.
  if (values.size() != PKCount(structure))
    throw std::logic_error("PK Structure mismatch in call to initPkValues");
  TPrimaryKey key = structure;
  for (std::size_t i = 0; i < values.size(); ++i)
    key.values[i] = PKValueText(key.fieldtypes[i], values[i]);
  return key;
}

TPrimaryKey initPkValues(const TPrimaryKey& structure, std::string_view value) {
  // Passes a single string value, so a structure of two or more columns raises the mismatch error.
  return initPkValues(structure, std::vector<TPKValue>{std::string(value)});
}

namespace {

std::string joinedKey(const std::string& tableName, const TPrimaryKey& key,
                      const std::string& alias, bool escaped) {
  if (tableName.empty()) throw std::logic_error("Table name must be assigned to build a BOKey.");
  if (alias.empty()) throw std::logic_error("BOAlias must be assigned to build a BOKey.");
  // One value cannot be read two ways: only the values of a key of several columns need it.
  escaped = escaped && PKCount(key) > 1;
  std::string boKey;
  for (std::size_t i = 0; i < PKCount(key); ++i) {
    // The first empty value raises before any key text is returned.
    if (key.values[i].empty())
      throw EBOInvalidBOKey("Field: " + key.fieldNames[i] +
                            " must contain a value in call to getBOKeyFromPK.");
    if (!boKey.empty()) boKey += "_";
    for (char c : key.values[i]) {
      // With escaping, ("A_B", "C") gives "A\_B_C" and ("A", "B_C") gives "A_B\_C".
      if (escaped && (c == '_' || c == '\\')) boKey += '\\';
      boKey += c;
    }
  }
  // Only the table and the alias are upper-cased: key "12", table "orders" and alias "main" give
  // "12_ORDERS_MAIN".
  return boKey + "_" + UpperCase(tableName) + "_" + UpperCase(alias);
}

}  // namespace

std::string getBOKeyFromPK(const std::string& tableName, const TPrimaryKey& key,
                           const std::string& alias) {
  return joinedKey(tableName, key, alias, true);
}

std::string BOKeyText(const std::string& tableName, const TPrimaryKey& key,
                      const std::string& alias) {
  return joinedKey(tableName, key, alias, false);
}

std::string QuotedSQLStr(std::string_view text) {
  // O'Brien becomes 'O''Brien'.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string PKWhereClause(const TPrimaryKey& key) {
  std::string where;
  for (std::size_t i = 0; i < PKCount(key); ++i) {
    if (!where.empty()) where += " and ";
    where += key.fieldNames[i] + "=";
    const std::string& value = key.values[i];
    switch (key.fieldtypes[i]) {
      case bftString:
        where += QuotedSQLStr(value);
        break;
      case bftInteger:
      case bftFloat:
        where += KeyText(KeyValue(key.fieldtypes[i], value));
        break;
      case bftDateTime: {
        TDateTime dt = StrToDateTime(value);
        // A date with no time part is written through DateToSqlLiteral; otherwise the format stops
        // at seconds, so the milliseconds are dropped.
        if (dt.Value == std::trunc(dt.Value))
          where += DateToSqlLiteral(dt);
        else
          where += "'" + FormatDateTime(R"(mm"/"dd"/"yyyy hh":"nn":"ss)", dt) + "'";
        break;
      }
      default:
        break;
    }
  }
  return where;
}

std::string PKWhereClauseParams(const TPrimaryKey& key, TParams& params) {
  std::string where;
  for (std::size_t i = 0; i < PKCount(key); ++i) {
    if (!where.empty()) where += " and ";
    where += key.fieldNames[i] + " = ?";
    // Parameters are appended in the same order as the "?" marks; KeyValue raises EConvertError
    // for a value its kind cannot read.
    params.push_back({key.fieldNames[i], KeyValue(key.fieldtypes[i], key.values[i])});
  }
  return where;
}

std::string GetBOIndexKey(IBOFieldOwner& bo, const std::string& indexFieldsCSV) {
  // The read guard is held until every part has been read.
  TSyncReadGuard guard(bo.BofSync(), bo.UseBofSync());
  std::string indexKey;
  bool first = true;
  // Names are trimmed, so "CODE, DATE_FROM" finds both fields.
  for (const std::string& part : SplitByDelimiters(indexFieldsCSV, ",")) {
    std::string name = Trim(part);
    TBOField* field = bo.FindField(name);
    if (!field) throw EBONotFound("Field not found: " + name, bo.AsBusinessObject());
    if (!first) indexKey += "_";
    indexKey += IndexKeyPart(bo, *field);
    first = false;
  }
  return indexKey;
}

}  // namespace kestrune
