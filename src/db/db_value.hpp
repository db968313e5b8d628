// A value bound to a statement parameter or read from a result column: null, a 64-bit integer,
// a double, text, a date-time or raw bytes. The framework's fields and the SQL helpers exchange
// values in this form.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/date_time.hpp"

namespace kestrune {

using TBytes = std::vector<std::uint8_t>;

/// The kind of a TDbValue, in the order of its alternatives.
enum class TDbValueKind { Null, Int64, Double, String, DateTime, Bytes };

class TDbValue {
 public:
  /// Null.
  TDbValue() = default;
  TDbValue(int v) : FValue(std::int64_t{v}) {}
  TDbValue(std::int64_t v) : FValue(v) {}
  TDbValue(double v) : FValue(v) {}
  TDbValue(std::string v) : FValue(std::move(v)) {}
  TDbValue(const char* v) : FValue(std::string(v)) {}
  TDbValue(TDateTime v) : FValue(v) {}
  TDbValue(TBytes v) : FValue(std::move(v)) {}

  /// The null value, for call sites where TDbValue() would read poorly.
  static TDbValue Null() { return {}; }

  TDbValueKind Kind() const { return static_cast<TDbValueKind>(FValue.index()); }
  bool IsNull() const { return Kind() == TDbValueKind::Null; }

  /// The stored alternative; raises std::bad_variant_access for another kind.
  std::int64_t AsInt64() const { return std::get<std::int64_t>(FValue); }
  double AsDouble() const { return std::get<double>(FValue); }
  const std::string& AsString() const { return std::get<std::string>(FValue); }
  TDateTime AsDateTime() const { return std::get<TDateTime>(FValue); }
  const TBytes& AsBytes() const { return std::get<TBytes>(FValue); }

  /// Display text: empty for null, decimal integers, doubles with up to 15 significant digits,
  /// date-times as "yyyy-mm-dd hh:nn:ss.zzz", bytes as they are.
  std::string ToText() const;

  friend bool operator==(const TDbValue&, const TDbValue&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, TDateTime, TBytes> FValue;
};

/// One entry of a parameter list: a name (for messages and the display copy of a statement)
/// and its value. Entries bind to the statement's "?" markers by position.
struct TParam {
  std::string Name;
  TDbValue Value;
};
using TParams = std::vector<TParam>;

}  // namespace kestrune
