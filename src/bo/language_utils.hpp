// Display texts in the user's language: the English or the French text of a pair, either two
// literal texts or the two columns of a bilingual column pair (DESC_1 and DESC_2). The choice
// follows one process-wide language settings object; without one the user's language is English.
#pragma once

#include <memory>
#include <string>

namespace kestrune {

enum TLanguage { lUnknown, lEnglish, lFrench, lSpanish };

/// What the language choice asks of the process's language settings.
class ILanguageSettings {
 public:
  virtual ~ILanguageSettings() = default;
  /// The language the user reads.
  virtual TLanguage UserLanguage() const = 0;
  /// The language of the first column of a bilingual column pair.
  virtual TLanguage FirstColumnLanguage() const = 0;
};

/// Installs the process's settings (null: none, the state at start-up). Safe on any thread.
void SetLanguageSettings(std::shared_ptr<const ILanguageSettings> settings);
/// The installed settings, or null.
std::shared_ptr<const ILanguageSettings> gLanguageSettings();

/// The French text when the user reads French and it is not empty, else the English text.
std::string getLangText(const std::string& englishText, const std::string& frenchText);
/// A fixed message of the framework and the table classes in the user's language: no translator
/// is installed in this system, so it is always the English text.
std::string TranslateBOText(const std::string& englishText, const std::string& frenchText);
/// getLangText of a bilingual pair: text1 is English when the first column is English (or no
/// settings are installed, as callers pass the English text first), else text2 is. changeCase
/// puts the result in sentence case for a French reader and in title case otherwise.
std::string getBilingualText(const std::string& text1, const std::string& text2, bool changeCase);

}  // namespace kestrune
