/*
 * Checks the UTF-8 text helpers: case mapping beyond ASCII, counting characters, trimming,
 * conversion to and from the Windows-1252 code page and clipping of long texts.
 */
#include "common/text_utils.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

TEST(TextUtils, CaseMappingCoversLatinLetters) {
  struct Case {
    std::string text, upper, lower;
  };
  // Characters with no one-letter case partner, such as ß and ×, and digits pass through both
  // mappings unchanged.
  for (const Case& c : std::vector<Case>{
           {"école", "ÉCOLE", "école"},
           {"Œuvre Ÿves", "ŒUVRE ŸVES", "œuvre ÿves"},
           {"Łódź ĳ", "ŁÓDŹ Ĳ", "łódź ĳ"},
           {"a1-z ß ×", "A1-Z ß ×", "a1-z ß ×"},
       }) {
    EXPECT_EQ(UpperCase(c.text), c.upper) << c.text;
    EXPECT_EQ(LowerCase(c.text), c.lower) << c.text;
  }
  EXPECT_TRUE(SameText("Crème", "CRÈME"));
  // SameText ignores only case, so an unaccented e does not match È.
  EXPECT_FALSE(SameText("Creme", "CRÈME"));
}

TEST(TextUtils, LengthsCountCharactersNotBytes) {
  EXPECT_EQ(Utf8Length("été"), 3u);
  EXPECT_EQ(Utf8Length("€"), 1u);
  // A stray 8-bit byte is one Latin-1 character, not lost.
  EXPECT_EQ(Utf8Decode("a\xE9z"), U"a\u00E9z");
  EXPECT_EQ(Utf8Encode(Utf8Decode("a\xE9z")), "aéz");
}

TEST(TextUtils, TrimRemovesBlanksAndControlCharacters) {
  EXPECT_EQ(Trim("\t a b \r\n"), "a b");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  // Control characters such as \x01 are trimmed along with blanks.
  EXPECT_EQ(TrimRight("  a \x01"), "  a");
  EXPECT_EQ(Trim(" é "), "é");
}

TEST(TextUtils, AnsiCodePageRoundTrip) {
  // Bytes 0x80 to 0x9F map through the code page to characters like € and œ, not to C1 controls.
  EXPECT_EQ(AnsiToUtf8("Cr\xE8me \x80\x9C"), "Crème €œ");
  EXPECT_EQ(Utf8ToAnsi("Crème €œ"), "Cr\xE8me \x80\x9C");
  // A character with no Windows-1252 byte throws std::invalid_argument instead of being replaced.
  EXPECT_THROW(Utf8ToAnsi("漢"), std::invalid_argument);
}

TEST(TextUtils, ClipKeepsAShortTextAndCutsALongOneAtACharacterWithItsSize) {
  struct Case {
    std::string text;
    size_t maxBytes;
    std::string clipped;
  };
  for (const Case& c : std::vector<Case>{
           {"abcd", 4, "abcd"},
           {"abcde", 4, "abcd... (5 bytes)"},
           // "é" is two bytes, "€" three: the cut never splits one.
           {"abcé", 4, "abc... (5 bytes)"},
           {"a€bcd", 3, "a... (7 bytes)"},
           // Bytes that are no character are cut where the count says.
           {std::string(8, '\x80'), 4, std::string(1, '\x80') + "... (8 bytes)"},
       }) {
    EXPECT_EQ(ClipText(c.text, c.maxBytes), c.clipped) << c.text;
  }
  const std::string big(32 << 20, 'x');
  // With no limit the text is cut at kOutsideTextBytes; 32 << 20 is 33554432, the size reported in
  // the suffix.
  EXPECT_EQ(ClipText(big), std::string(kOutsideTextBytes, 'x') + "... (33554432 bytes)");
}
