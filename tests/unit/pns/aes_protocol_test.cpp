#include "pns/aes_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(AesProtocolTest, KeyDerivationFromTheKeyText) {
  std::string keyText;
  for (int i = 0; i < 32; ++i) keyText += "0123456789ABCDEF";
  auto key = DeriveAesKey(keyText, "4B93D1F0-7A5E-42C8-B61D-09E3F7A2C5D8", 1024);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data()), 16),
            Hex("459069A8A89FD66F03B18FDFCECA74B2"));
}

TEST(AesProtocolTest, CounterModeMeetsNistVector) {
  // NIST SP 800-38A, F.5.1 CTR-AES128.Encrypt.
  std::string key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  std::string iv = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::string plain =
      Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  std::string cipher =
      Hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
          "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
  TProtocolAes aes(U8(key));
  EXPECT_EQ(aes.Ctr(U8(iv), plain), cipher);
  EXPECT_EQ(aes.Ctr(U8(iv), cipher), plain);
}

TEST(AesProtocolTest, WholeCounterBlockCarries) {
  std::string key = Hex("000102030405060708090a0b0c0d0e0f");
  TProtocolAes aes(U8(key));
  std::string iv = Hex("1111111111111111ffffffffffffffff");
  std::string next =
      Hex("1111111111111112"
          "0000000000000000");
  std::string zeros(32, '\0');
  EXPECT_EQ(aes.Ctr(U8(iv), zeros).substr(16), aes.Ctr(U8(next), zeros.substr(16)));
}

TEST(AesProtocolTest, EncryptPadsAndDecryptRestores) {
  std::string key(16, 'k');
  TProtocolAes aes(U8(key));
  for (size_t n : {1, 15, 16, 17, 31, 32, 1000}) {
    std::string plain(n, 'p');
    std::string cipher = aes.Encrypt(plain);
    EXPECT_EQ(cipher.size(), 16 + (n / 16 + 1) * 16) << n;
    EXPECT_NE(aes.Encrypt(plain).substr(0, 16), cipher.substr(0, 16)) << "IV per frame";
    std::string back;
    EXPECT_EQ(aes.Decrypt(cipher, back), TProtocolResult::sprSuccess);
    EXPECT_EQ(back, plain);
  }
}

TEST(AesProtocolTest, BadPaddingOrLengthGivesEmpty) {
  std::string key(16, 'k');
  TProtocolAes aes(U8(key));
  std::string iv(16, '\x01');
  auto frame = [&](const std::string& padded) { return iv + aes.Ctr(U8(iv), padded); };
  struct Case {
    const char* what;
    std::string cipher;
  };
  const Case cases[] = {
      {"pad byte 0", frame(std::string(15, 'a') + '\0')},
      {"pad byte 17", frame(std::string(15, 'a') + '\x11')},
      {"pad bytes differ", frame(std::string(13, 'a') + "\x02\x03\x03")},
      {"nothing but padding", frame(std::string(16, '\x10'))},
      {"no cipher block", iv},
      {"not whole blocks", frame(std::string(15, 'a') + '\x01') + "x"},
  };
  for (const auto& c : cases) {
    std::string plain = "left over";
    EXPECT_EQ(aes.Decrypt(c.cipher, plain), TProtocolResult::sprBadRequest) << c.what;
    EXPECT_EQ(plain, "") << c.what;
  }
  std::string good;
  EXPECT_EQ(aes.Decrypt(frame(std::string(15, 'a') + '\x01'), good), TProtocolResult::sprSuccess);
  EXPECT_EQ(good, std::string(15, 'a'));
}

}  // namespace
}  // namespace kestrune
