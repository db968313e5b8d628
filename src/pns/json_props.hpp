// The JSON form of the link's data classes: every published property, in declaration order
// (those of the ancestor classes first), by its own kind.
//   text       JSON string                       integer   JSON number
//   boolean    true / false                      enum      ordinal number (reads a name too)
//   date-time  "yyyy-mm-dd", "Thh:nn:ss", both joined, or "" for zero; no milliseconds
//   array      JSON array of the item objects, [] when empty
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.hpp"

namespace kestrune {

/// JSON with members kept in the order they were added, as the link writes it.
using TJson = nlohmann::ordered_json;

/// Most items an array property makes when it is read (a message's recipients, channels or
/// links): each costs an object of its class, however short its JSON.
inline constexpr size_t kMaxArrayItems = 16384;

/// The order of the result kinds, as they travel (ordinals).
enum class TWSResultType { wsrtUnknown, wsrtResult, wsrtError, wsrtCallCompleted };

class TSynPersistent;

/// Walks the published properties of an object, to write or to read them.
class TPropWalker {
 public:
  virtual ~TPropWalker() = default;
  virtual void Prop(const char* name, std::string& value) = 0;
  virtual void Prop(const char* name, int& value) = 0;
  virtual void Prop(const char* name, bool& value) = 0;
  virtual void Prop(const char* name, TDateTime& value) = 0;
  virtual void Prop(const char* name, TWSResultType& value) = 0;
  /// An array of objects of one class, seen through `at` (item i) and `resize`.
  template <class T>
  void Prop(const char* name, std::vector<T>& items) {
    PropArray(
        name, items.size(), [&](size_t i) -> TSynPersistent& { return items[i]; },
        [&](size_t n) { items.assign(n, T()); });
  }

 protected:
  virtual void PropArray(const char* name, size_t count,
                         const std::function<TSynPersistent&(size_t)>& at,
                         const std::function<void(size_t)>& resize) = 0;
};

/// A data class of the link: its published properties travel as one JSON object.
class TSynPersistent {
 public:
  virtual ~TSynPersistent() = default;
  /// The class name, for error texts.
  virtual std::string_view ClassName() const = 0;
  /// Visits the published properties in order; a subclass visits its base's first.
  virtual void Published(TPropWalker& walker) = 0;

  /// Every published property as a JSON object, in order.
  TJson ToJson() const;
  /// Reads a JSON object member by member into this instance: members matched to properties in
  /// any letter case, unknown members skipped, properties without a member left as they were.
  /// False (with `error`) for anything but an object or null, or a value that cannot be read.
  bool FromJson(const nlohmann::json& json, std::string& error);
};

/// The JSON text of a date-time (seconds truncated, after rounding to the millisecond).
std::string DateTimeToJsonText(TDateTime value);
/// Reads an ISO 8601 text ("yyyy-mm-dd", "Thh:nn:ss[.zzz]", both joined by "T", or "" for zero)
/// or a JSON number of days in years 1 to 9999, as the text can name; false for anything else,
/// never another date.
bool JsonToDateTime(const nlohmann::json& json, TDateTime& value);

/// Reads a JSON value of the text, integer, boolean or result-kind form; false when it has
/// another form.
bool JsonToValue(const nlohmann::json& json, std::string& value);
bool JsonToValue(const nlohmann::json& json, int& value);
bool JsonToValue(const nlohmann::json& json, bool& value);
bool JsonToValue(const nlohmann::json& json, TWSResultType& value);

/// Compact JSON text; text that is not UTF-8 has its bad bytes replaced instead of failing.
std::string DumpJson(const TJson& json);

}  // namespace kestrune
