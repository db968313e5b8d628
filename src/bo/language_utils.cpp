/*
 * Stores the settings in an atomic shared pointer, so installing and reading need no lock. Every
 * text choice reads the settings afresh and falls back to English when none are installed.
 */
#include "bo/language_utils.hpp"

#include <atomic>

#include "common/utils.hpp"

namespace kestrune {

namespace {

std::atomic<std::shared_ptr<const ILanguageSettings>> gSettings;

// With no settings installed the answer is lEnglish, so getLangText returns the English text.
TLanguage UserLanguage() {
  const auto settings = gLanguageSettings();
  return settings ? settings->UserLanguage() : lEnglish;
}

}  // namespace

void SetLanguageSettings(std::shared_ptr<const ILanguageSettings> settings) {
  gSettings.store(std::move(settings));
}

std::shared_ptr<const ILanguageSettings> gLanguageSettings() { return gSettings.load(); }

std::string getLangText(const std::string& englishText, const std::string& frenchText) {
  // For a French reader an empty French text still gives the English one: ("Save", "") yields
  // "Save".
  return UserLanguage() == lFrench && !frenchText.empty() ? frenchText : englishText;
}

std::string TranslateBOText(const std::string& englishText, const std::string&) {
  return englishText;
}

std::string getBilingualText(const std::string& text1, const std::string& text2, bool changeCase) {
  const auto settings = gLanguageSettings();
  // With no settings the pair is taken as (English, French), matching callers that pass the
  // English text first.
  const bool firstIsEnglish = !settings || settings->FirstColumnLanguage() == lEnglish;
  // When the first column is French, text2 is passed as the English text: a French reader then
  // gets text1.
  const std::string text = firstIsEnglish ? getLangText(text1, text2) : getLangText(text2, text1);
  if (!changeCase) return text;
  return UserLanguage() == lFrench ? CapitalizeFirst(text) : ProperCase(text, true);
}

}  // namespace kestrune
