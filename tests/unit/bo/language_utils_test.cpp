// The language of display texts: the user's language and the first column's language of the
// installed settings, and English when none are installed.
#include "bo/language_utils.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace kestrune {
namespace {

// Returns the two languages it was built with, so each case fixes the user's language and the
// first column's language without other setup.
class TFixedLanguageSettings : public ILanguageSettings {
 public:
  TFixedLanguageSettings(TLanguage user, TLanguage firstColumn)
      : FUser(user), FFirstColumn(firstColumn) {}
  TLanguage UserLanguage() const override { return FUser; }
  TLanguage FirstColumnLanguage() const override { return FFirstColumn; }

 private:
  TLanguage FUser;
  TLanguage FFirstColumn;
};

// One row of the parameterised test: the inputs, and the text each of the two functions must
// return for them.
struct TLangCase {
  const char* name;
  /// No settings when absent.
  std::optional<TLanguage> user;
  TLanguage firstColumn;
  const char* text1;
  const char* text2;
  bool changeCase;
  const char* langText;       // getLangText(text1, text2)
  const char* bilingualText;  // getBilingualText(text1, text2, changeCase)
};

// Read from the rows: getLangText gives text2 only to a French user whose text2 is not empty, else
// text1. getBilingualText gives the text in the user's language, taking text1 as the first
// column's language, and a Spanish user gets English. With changeCase, English results come back
// title-cased and French ones sentence-cased.
const TLangCase kCases[] = {
    {"NoSettingsIsEnglish", std::nullopt, lUnknown, "red wine", "vin rouge", false, "red wine",
     "red wine"},
    {"NoSettingsTitleCase", std::nullopt, lUnknown, "red WINE", "vin rouge", true, "red WINE",
     "Red Wine"},
    {"FrenchUser", lFrench, lEnglish, "red wine", "vin rouge", false, "vin rouge", "vin rouge"},
    {"FrenchUserEmptyFrench", lFrench, lEnglish, "red wine", "", false, "red wine", "red wine"},
    {"FrenchUserSentenceCase", lFrench, lEnglish, "RED wine", "VIN rouge DE france", true,
     "VIN rouge DE france", "Vin rouge de france"},
    {"EnglishUserTitleCase", lEnglish, lEnglish, "RED wine", "VIN rouge", true, "RED wine",
     "Red Wine"},
    {"FrenchFirstColumnEnglishUser", lEnglish, lFrench, "vin rouge", "red wine", false, "vin rouge",
     "red wine"},
    {"FrenchFirstColumnFrenchUser", lFrench, lFrench, "vin rouge", "red wine", false, "red wine",
     "vin rouge"},
    {"SpanishUserReadsEnglish", lSpanish, lEnglish, "red wine", "vin rouge", true, "red wine",
     "Red Wine"},
};

class LanguageTexts : public ::testing::TestWithParam<TLangCase> {
 protected:
  // Clears the global settings after every case, so a case with no user starts with none installed
  // and NoneInstalledAtStart holds whatever order the tests run in.
  void TearDown() override { SetLanguageSettings(nullptr); }
};

TEST_P(LanguageTexts, PicksAndCases) {
  const TLangCase& c = GetParam();
  // Settings are installed only when the case has a user; otherwise both functions run with none,
  // which the cases expect to behave as English.
  if (c.user) SetLanguageSettings(std::make_shared<TFixedLanguageSettings>(*c.user, c.firstColumn));
  EXPECT_EQ(getLangText(c.text1, c.text2), c.langText);
  EXPECT_EQ(getBilingualText(c.text1, c.text2, c.changeCase), c.bilingualText);
}

// Each case's name becomes its test name, so the names must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, LanguageTexts, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageSettings, NoneInstalledAtStart) { EXPECT_EQ(gLanguageSettings(), nullptr); }

}  // namespace
}  // namespace kestrune
