// Small text pieces the rules classes build their texts from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text_utils.hpp"

namespace kestrune {

/// The first `count` characters of a UTF-8 text.
inline std::string FirstChars(const std::string& text, std::size_t count) {
  const std::u32string chars = Utf8Decode(text);
  return chars.size() <= count ? text : Utf8Encode(std::u32string_view(chars).substr(0, count));
}

/// Every occurrence of `from`, left to right, replaced by `to` (replaced text is not searched
/// again).
inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace kestrune
