#include "common/bounded_json.hpp"

namespace kestrune {

TJsonParse ParseBoundedJson(std::string_view text, std::size_t maxDepth, nlohmann::json& value,
                            std::size_t maxValues) {
  value = nlohmann::json(nlohmann::json::value_t::discarded);
  // Brackets and commas inside strings do not count; whether the brackets match is the parser's
  // to say. Every value is the root, the first of its array or object, or follows a comma.
  std::size_t depth = 0, values = 1;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return TJsonParse::TooDeep;
      if (++values > maxValues) return TJsonParse::TooManyValues;
    } else if (c == ',') {
      if (++values > maxValues) return TJsonParse::TooManyValues;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  value = nlohmann::json::parse(text, nullptr, false);
  return value.is_discarded() ? TJsonParse::NotJson : TJsonParse::Parsed;
}

}  // namespace kestrune
