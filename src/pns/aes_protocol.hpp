// The push link's frame encryption: AES-128 in counter mode over the PKCS#7-padded payload.
//
//   [16]  initial counter block, random for every frame; the whole block counts up as one
//         big-endian number
//   [n]   cipher text of the padded payload (n a multiple of 16, at least 16)
//
// The frames carry no MAC; the server speaks this form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

/// The outcome of a decryption (and of the key exchanges this link never uses).
enum class TProtocolResult {
  sprSuccess,
  sprBadRequest,
  sprUnsupported,
  sprUnexpectedAlgorithm,
  sprInvalidCertificate,
  sprInvalidSignature,
  sprInvalidEphemeralKey,
  sprInvalidPublicKey,
  sprInvalidPrivateKey,
  sprInvalidMAC
};

/// The result's name, for error texts.
std::string_view ProtocolResultName(TProtocolResult result);

/// 32 bytes from a key text: U1 = SHA3-256(key text + salt), Ui = SHA3-256(key text + Ui-1), the
/// exclusive-or of U1 to U`rounds`.
std::array<uint8_t, 32> DeriveAesKey(std::string_view keyText, std::string_view salt, int rounds);

/// AES-128-CTR with PKCS#7 padding under one key. Each call uses its own cipher context, so the
/// object may be used by several threads at once.
class TProtocolAes {
 public:
  /// Keyed with the first 16 bytes of `key`.
  explicit TProtocolAes(const uint8_t* key);

  /// A random initial counter block followed by the cipher text of the padded data.
  std::string Encrypt(std::string_view plain) const;
  /// sprSuccess with the plain data; sprBadRequest (and an empty result) for a wrong length or
  /// padding or nothing left; sprInvalidMAC when the cipher fails.
  TProtocolResult Decrypt(std::string_view cipher, std::string& plain) const;
  /// The counter-mode transform itself, from a given initial counter block (no padding).
  std::string Ctr(const uint8_t* iv, std::string_view data) const;

 private:
  std::array<uint8_t, 16> FKey;
};

}  // namespace kestrune
