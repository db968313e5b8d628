/*
 * Converts TSynPersistent objects to and from JSON by walking their published properties: ToJson
 * passes a TJsonWriter to Published and returns the object it built, and FromJson passes a
 * TJsonReader that finds members in any case and keeps the first error it meets. Array properties
 * recurse into each item's own ToJson or FromJson. The free functions read scalars and write
 * date-times, and these reads decide what each walker accepts.
 */
#include "pns/json_props.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "common/text_utils.hpp"

namespace kestrune {
namespace {

// Indexed by the TWSResultType value; the array's size bounds the integers accepted, and a
// matching name gives its index.
constexpr std::array<std::string_view, 4> kResultTypeNames = {"wsrtUnknown", "wsrtResult",
                                                              "wsrtError", "wsrtCallCompleted"};

// Arrays are written as each item's own ToJson; a date-time is written as text, and an empty text
// stands for zero.
class TJsonWriter final : public TPropWalker {
 public:
  TJson out = TJson::object();
  void Prop(const char* name, std::string& v) override { out[name] = v; }
  void Prop(const char* name, int& v) override { out[name] = v; }
  void Prop(const char* name, bool& v) override { out[name] = v; }
  void Prop(const char* name, TDateTime& v) override { out[name] = DateTimeToJsonText(v); }
  void Prop(const char* name, TWSResultType& v) override { out[name] = static_cast<int>(v); }

 protected:
  void PropArray(const char* name, size_t count, const std::function<TSynPersistent&(size_t)>& at,
                 const std::function<void(size_t)>&) override {
    TJson arr = TJson::array();
    for (size_t i = 0; i < count; ++i) arr.push_back(at(i).ToJson());
    out[name] = std::move(arr);
  }
};

// A member that is absent leaves its property unchanged; once error is set, Member returns null,
// so every later property is skipped.
class TJsonReader final : public TPropWalker {
 public:
  TJsonReader(const nlohmann::json& object, std::string_view className)
      : FObject(object), FClass(className) {}
  std::string error;

  void Prop(const char* name, std::string& v) override { Read(name, v); }
  void Prop(const char* name, int& v) override { Read(name, v); }
  void Prop(const char* name, bool& v) override { Read(name, v); }
  void Prop(const char* name, TWSResultType& v) override { Read(name, v); }
  void Prop(const char* name, TDateTime& v) override {
    if (auto m = Member(name); m && !JsonToDateTime(*m, v)) Fail(name);
  }

 protected:
  void PropArray(const char* name, size_t, const std::function<TSynPersistent&(size_t)>& at,
                 const std::function<void(size_t)>& resize) override {
    auto m = Member(name);
    if (!m) return;
    // A null array empties the list instead of failing.
    if (m->is_null()) {
      resize(0);
      return;
    }
    if (!m->is_array()) return Fail(name);
    // Refused before resize, so the item count bounds what gets allocated.
    if (m->size() > kMaxArrayItems) {
      error = fmt::format("{}.{}: {} items, more than {}", FClass, name, m->size(), kMaxArrayItems);
      return;
    }
    // Every element is checked before the items are made: an array of something else would
    // otherwise cost an item each before it fails.
    for (size_t i = 0; i < m->size(); ++i)
      if (const auto& item = (*m)[i]; !item.is_object() && !item.is_null()) {
        error = fmt::format("{}.{}[{}]: JSON object expected", FClass, name, i);
        return;
      }
    resize(m->size());
    // Stops at the first item that fails, and reports its index.
    for (size_t i = 0; i < m->size() && error.empty(); ++i) {
      std::string itemError;
      if (!at(i).FromJson((*m)[i], itemError))
        error = fmt::format("{}.{}[{}]: {}", FClass, name, i, itemError);
    }
  }

 private:
  // Linear scan; the first key that matches in any case wins.
  const nlohmann::json* Member(const char* name) {
    if (!error.empty()) return nullptr;
    for (auto it = FObject.begin(); it != FObject.end(); ++it)
      if (SameText(it.key(), name)) return &it.value();
    return nullptr;
  }
  template <class T>
  void Read(const char* name, T& v) {
    if (auto m = Member(name); m && !JsonToValue(*m, v)) Fail(name);
  }
  void Fail(const char* name) { error = fmt::format("{}.{}: invalid value", FClass, name); }

  const nlohmann::json& FObject;
  std::string_view FClass;
};

// Needs exactly `count` digits and consumes them only on success, so "0042" with count 4 gives 42.
bool ReadDigits(std::string_view& s, size_t count, int& value) {
  if (s.size() < count) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  s.remove_prefix(count);
  return true;
}

bool Skip(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

TJson TSynPersistent::ToJson() const {
  TJsonWriter writer;
  // Walking only reads the properties here.
  const_cast<TSynPersistent*>(this)->Published(writer);
  return std::move(writer.out);
}

bool TSynPersistent::FromJson(const nlohmann::json& json, std::string& error) {
  // A null object succeeds and leaves every property as it was.
  if (json.is_null()) return true;
  if (!json.is_object()) {
    error = fmt::format("{}: JSON object expected", ClassName());
    return false;
  }
  TJsonReader reader(json, ClassName());
  Published(reader);
  error = reader.error;
  return error.empty();
}

std::string DateTimeToJsonText(TDateTime value) {
  // Zero, the 1899-12-30 origin at midnight, writes an empty string, and JsonToDateTime reads that
  // back as zero.
  if (value.Value == 0) return {};
  TDateParts d;
  TTimeParts t;
  DecodeDateTime(value, d, t);
  // The day is left out for the origin date, so a pure time writes "T08:30:00"; milliseconds are
  // never written.
  bool hasDay = !(d.Year == 1899 && d.Month == 12 && d.Day == 30);
  bool hasTime = t.Hour || t.Min || t.Sec || t.MSec;
  std::string out;
  if (hasDay) out = fmt::format("{:04}-{:02}-{:02}", d.Year, d.Month, d.Day);
  if (hasTime) out += fmt::format("T{:02}:{:02}:{:02}", t.Hour, t.Min, t.Sec);
  return out;
}

bool JsonToDateTime(const nlohmann::json& json, TDateTime& value) {
  // A number is taken as days since the origin and must pass DateTimeInRange.
  if (json.is_number()) {
    const TDateTime days(json.get<double>());
    if (!DateTimeInRange(days)) return false;
    value = days;
    return true;
  }
  if (!json.is_string()) return false;
  std::string_view s = json.get_ref<const std::string&>();
  TDateTime date, time;
  // An empty text or one starting with "T" has no date part; an empty string reads as zero.
  if (!s.empty() && s[0] != 'T') {
    int y, m, d;
    if (!ReadDigits(s, 4, y) || !Skip(s, '-') || !ReadDigits(s, 2, m) || !Skip(s, '-') ||
        !ReadDigits(s, 2, d) || !TryEncodeDate(y, m, d, date))
      return false;
  }
  if (Skip(s, 'T')) {
    int h, n, sec = 0, ms = 0;
    if (!ReadDigits(s, 2, h) || !Skip(s, ':') || !ReadDigits(s, 2, n)) return false;
    // Seconds and milliseconds are optional, but milliseconds need exactly three digits.
    if (Skip(s, ':') && !ReadDigits(s, 2, sec)) return false;
    if (Skip(s, '.') && !ReadDigits(s, 3, ms)) return false;
    if (!TryEncodeTime(h, n, sec, ms, time)) return false;
  }
  // Any text left over makes the whole value fail.
  if (!s.empty()) return false;
  // A negative date keeps its time as a positive fraction, so date -1 and time 0.25 give -1.25.
  value = TDateTime(date.Value + (date.Value < 0 ? -time.Value : time.Value));
  return true;
}

bool JsonToValue(const nlohmann::json& json, std::string& value) {
  if (json.is_null()) {
    value.clear();
    return true;
  }
  if (!json.is_string()) return false;
  value = json.get<std::string>();
  return true;
}

bool JsonToValue(const nlohmann::json& json, int& value) {
  if (json.is_number_integer()) {
    auto v = json.get<int64_t>();
    // Checked before the signed range, because get<int64_t> on a uint64 above INT64_MAX would wrap
    // to a negative value.
    if (json.is_number_unsigned() && json.get<uint64_t>() > INT32_MAX) return false;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    value = static_cast<int>(v);
    return true;
  }
  return false;
}

bool JsonToValue(const nlohmann::json& json, bool& value) {
  if (json.is_boolean()) {
    value = json.get<bool>();
    return true;
  }
  if (json.is_number_integer()) {
    // Any nonzero integer reads as true, so 2 gives true.
    value = json.get<int64_t>() != 0;
    return true;
  }
  return false;
}

bool JsonToValue(const nlohmann::json& json, TWSResultType& value) {
  if (json.is_number_integer()) {
    auto v = json.get<int64_t>();
    // An unsigned value too large becomes -1, which then maps to wsrtUnknown; an unknown integer
    // or name also reads as wsrtUnknown, and the read still succeeds.
    if (json.is_number_unsigned() && json.get<uint64_t>() > INT32_MAX) v = -1;
    value = v >= 0 && v < static_cast<int64_t>(kResultTypeNames.size())
                ? static_cast<TWSResultType>(v)
                : TWSResultType::wsrtUnknown;
    return true;
  }
  if (json.is_string()) {
    value = TWSResultType::wsrtUnknown;
    for (size_t i = 0; i < kResultTypeNames.size(); ++i)
      if (SameText(json.get_ref<const std::string&>(), kResultTypeNames[i]))
        value = static_cast<TWSResultType>(i);
    return true;
  }
  return false;
}

std::string DumpJson(const TJson& json) {
  // Compact output; invalid UTF-8 is replaced instead of throwing.
  return json.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

}  // namespace kestrune
