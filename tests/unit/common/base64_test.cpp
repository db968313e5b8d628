/*
 * Checks the Base64 codec both ways and its rejection of malformed text, then the stored-password
 * form built on it. A stored password is "qf1" followed by the Base64 of its Windows-1252 bytes,
 * and any text without that prefix decodes to itself.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include "common/stored_password.hpp"

using namespace kestrune;

// The lengths cover each padding case: three bytes give four characters, two give one '=', one
// gives two '=', and empty stays empty. The last binary case holds a zero byte and high bytes.
TEST(Base64, EncodesAndDecodesBack) {
  struct Case {
    std::string bytes, text;
  };
  for (const Case& c : std::vector<Case>{{"abc", "YWJj"},
                                         {"ab", "YWI="},
                                         {"a", "YQ=="},
                                         {"", ""},
                                         {std::string("\x00\xFF\xFE", 3), "AP/+"},
                                         {"secret!", "c2VjcmV0IQ=="}}) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, InvalidTextRaises) {
  // Each input breaks one rule: a length not a multiple of four, a space, data after '=', three
  // pads, a leading pad, data after a padded group, and bytes outside the alphabet.
  for (std::string bad : {"abcde", "YW J", "YQ=A", "Y===", "=QWE", "YQ==YWJj", "YW\xC3\xA9"}) {
    try {
      DecodeBase64(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const EBase64Error& e) {
      EXPECT_STREQ(e.what(), "Base64: Incorrect string format");
    }
  }
}

TEST(StoredPassword, Qf1Form) {
  EXPECT_EQ(EncodeStoredPassword(""), "qf1");
  EXPECT_EQ(DecodeStoredPassword("qf1"), "");
  EXPECT_EQ(EncodeStoredPassword("abc"), "qf1YWJj");
  // The bytes are Windows-1252, as the stations wrote them.
  EXPECT_EQ(EncodeStoredPassword("é€"), "qf16YA=");
  EXPECT_EQ(DecodeStoredPassword("qf16YA="), "é€");
  EXPECT_EQ(DecodeStoredPassword(EncodeStoredPassword("Crème brûlée")), "Crème brûlée");
  // Only the exact lowercase prefix "qf1" marks the encoded form, so "QF1…" and a bare "qf" come
  // back unchanged.
  for (std::string plain : {"secret", "QF1YWJj", "", "qf"})
    EXPECT_EQ(DecodeStoredPassword(plain), plain);
  // Malformed Base64 after the prefix raises rather than being passed through.
  EXPECT_THROW(DecodeStoredPassword("qf1YWJ"), EBase64Error);
  EXPECT_THROW(EncodeStoredPassword("漢字"), std::invalid_argument);
}

TEST(StoredPassword, UnscrambleTriplets) {
  // Each full group of three characters is reversed and a shorter tail is kept: "abcdefgh" gives
  // "cba" + "fed" + "gh", so applying it twice restores the text.
  EXPECT_EQ(UnscrambleTriplets("abcdefgh"), "cbafedgh");
  EXPECT_EQ(UnscrambleTriplets("abcdef"), "cbafed");
  EXPECT_EQ(UnscrambleTriplets("ab"), "ab");
  EXPECT_EQ(UnscrambleTriplets(UnscrambleTriplets("YWJjZGVm")), "YWJjZGVm");
}
