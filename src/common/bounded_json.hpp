// JSON text from a peer, parsed with a bound on how deep its arrays and objects nest. The
// library's parser does not recurse, but writing a parsed value back out (dump) and copying it do:
// some 100,000 nested arrays, about 200 KB of text, overflow the stack there. Every reader of a
// peer's JSON parses it here, with the depth its format needs.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kestrune {

/// How ParseBoundedJson ended.
enum class TJsonParse { Parsed, NotJson, TooDeep };

/// Parses `text` into `value` unless its arrays and objects nest more than `maxDepth` deep
/// (checked first, on the text) or it is not JSON; `value` is then a discarded value.
TJsonParse ParseBoundedJson(std::string_view text, std::size_t maxDepth, nlohmann::json& value);

}  // namespace kestrune
