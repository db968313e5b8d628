#include "pns/aes_protocol.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kestrune {
namespace {

using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void Sha3(const std::string& data, uint8_t* out) {
  unsigned len = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &len, EVP_sha3_256(), nullptr) || len != 32)
    throw std::runtime_error("SHA3-256 failed");
}

}  // namespace

std::string_view ProtocolResultName(TProtocolResult result) {
  static constexpr std::array<std::string_view, 10> names = {"sprSuccess",
                                                             "sprBadRequest",
                                                             "sprUnsupported",
                                                             "sprUnexpectedAlgorithm",
                                                             "sprInvalidCertificate",
                                                             "sprInvalidSignature",
                                                             "sprInvalidEphemeralKey",
                                                             "sprInvalidPublicKey",
                                                             "sprInvalidPrivateKey",
                                                             "sprInvalidMAC"};
  return names[static_cast<size_t>(result)];
}

std::array<uint8_t, 32> DeriveAesKey(std::string_view keyText, std::string_view salt, int rounds) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 32> u{};
  std::string input(keyText);
  input.append(salt);
  for (int i = 0; i < rounds; ++i) {
    Sha3(input, u.data());
    for (size_t k = 0; k < 32; ++k) key[k] ^= u[k];
    input.assign(keyText);
    input.append(reinterpret_cast<const char*>(u.data()), u.size());
  }
  return key;
}

TProtocolAes::TProtocolAes(const uint8_t* key) { std::memcpy(FKey.data(), key, FKey.size()); }

std::string TProtocolAes::Ctr(const uint8_t* iv, std::string_view data) const {
  TCipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size(), '\0');
  int len = 0;
  if (!ctx || !EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, FKey.data(), iv) ||
      !EVP_EncryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(out.data()), &len,
                         reinterpret_cast<const uint8_t*>(data.data()),
                         static_cast<int>(data.size())) ||
      static_cast<size_t>(len) != data.size())
    throw std::runtime_error("AES-128-CTR failed");
  return out;
}

std::string TProtocolAes::Encrypt(std::string_view plain) const {
  uint8_t iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string padded(plain);
  size_t pad = 16 - plain.size() % 16;
  padded.append(pad, static_cast<char>(pad));
  std::string out(reinterpret_cast<const char*>(iv), sizeof iv);
  out += Ctr(iv, padded);
  return out;
}

TProtocolResult TProtocolAes::Decrypt(std::string_view cipher, std::string& plain) const {
  plain.clear();
  if (cipher.size() < 32 || cipher.size() % 16 != 0) return TProtocolResult::sprBadRequest;
  std::string padded;
  try {
    padded = Ctr(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.substr(16));
  } catch (const std::exception&) {
    return TProtocolResult::sprInvalidMAC;
  }
  auto pad = static_cast<uint8_t>(padded.back());
  if (pad == 0 || pad > 16) return TProtocolResult::sprBadRequest;
  for (size_t i = padded.size() - pad; i < padded.size(); ++i)
    if (static_cast<uint8_t>(padded[i]) != pad) return TProtocolResult::sprBadRequest;
  padded.resize(padded.size() - pad);
  if (padded.empty()) return TProtocolResult::sprBadRequest;
  plain = std::move(padded);
  return TProtocolResult::sprSuccess;
}

}  // namespace kestrune
