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

/// A person's first and last names, each trimmed, joined by a blank.
inline std::string PersonDisplayName(const std::string& firstName, const std::string& lastName) {
  return Trim(Trim(firstName) + " " + Trim(lastName));
}

/// The text without "(", ")", "-" and blanks.
inline std::string PhoneDigits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != '(' && c != ')' && c != '-' && c != ' ') digits += c;
  }
  return digits;
}

/// A North American number from the area code followed by the number, punctuation dropped:
/// "(514) 555-1234"; with fewer than 7 digits "(514) 555", with fewer than 3 the digits alone.
inline std::string FormatNorthAmericanPhone(const std::string& areaCodeAndNumber) {
  const std::string digits = PhoneDigits(areaCodeAndNumber);
  if (digits.size() < 3) return digits;
  std::string text = "(" + digits.substr(0, 3) + ") " + digits.substr(3, 3);
  if (digits.size() >= 7) text += "-" + digits.substr(6, 10);
  return text;
}

}  // namespace kestrune
