// Base64 of 8-bit text: the RFC 4648 alphabet with "=" padding and no line breaks.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune {

/// Text that is not Base64.
class EBase64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// 4 * ((n + 2) / 3) characters for n bytes.
std::string EncodeBase64(std::string_view bytes);
/// The bytes of a Base64 text; raises EBase64Error "Base64: Incorrect string format" for a length
/// that is not a multiple of 4, a character outside the alphabet, or padding anywhere but at the
/// end.
std::string DecodeBase64(std::string_view text);

}  // namespace kestrune
