// JSON text from a peer, parsed with a bound on how deep its arrays and objects nest and, where
// its reader asks, on how many values it holds. The library's parser does not recurse, but
// writing a parsed value back out (dump) and copying it do: some 100,000 nested arrays, about
// 200 KB of text, overflow the stack there. And each parsed value costs some 100 bytes however
// short its text ("{}," makes an object): a reader that keeps memory in proportion to its text
// bounds the values. Every reader of a peer's JSON parses it here, with the bounds its format
// needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kestrune {

/// How ParseBoundedJson ended.
enum class TJsonParse { Parsed, NotJson, TooDeep, TooManyValues };

/// Parses `text` into `value` unless its arrays and objects nest more than `maxDepth` deep, or it
/// holds more than `maxValues` values (both checked first, on the text), or it is not JSON;
/// `value` is then a discarded value. The values are counted from above: the root, each array
/// or object, and one more after each comma.
TJsonParse ParseBoundedJson(std::string_view text, std::size_t maxDepth, nlohmann::json& value,
                            std::size_t maxValues = SIZE_MAX);

}  // namespace kestrune
