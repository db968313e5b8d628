/*
 * Encodes bytes to Base64 and decodes them back. EncodeBase64 turns each three bytes into four
 * alphabet characters and pads a short last group with '='. DecodeBase64 reverses this using a
 * lookup table built at compile time, which also checks every character as it goes.
 */
#include "common/base64.hpp"

#include <array>

namespace kestrune {

namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value in kAlphabet, or to -1 for any byte outside it, so a single
// lookup both decodes and validates.
constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr std::array<int, 256> kDecode = makeDecodeTable();

[[noreturn]] void incorrectFormat() { throw EBase64Error("Base64: Incorrect string format"); }
}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t left = bytes.size() - i;
    // Packs up to three bytes into 24 bits, highest first. For example, 'M' alone gives 0x4D0000,
    // whose top two sextets 19 and 16 read "TQ", followed by two '=' because left is 1.
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  return out;
}

std::string DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) incorrectFormat();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Padding: "xx==" gives one byte, "xxx=" two; only the last group may carry it.
    size_t pad = last && text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padded places count as zero bits. Any '=' the pad did not account for, as in "x=x=" or in
      // an earlier group, decodes to -1 and raises.
      int v = k < 4 - pad ? kDecode[static_cast<unsigned char>(text[i + k])] : 0;
      if (v < 0) incorrectFormat();
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace kestrune
