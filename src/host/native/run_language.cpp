/*
 * Picks the language of a run's messages and supplies the matching texts. run_language() only
 * reads the environment and leaves the choice to language_of(), which depends on nothing but its
 * arguments; texts() then returns one of two constant tables.
 */
#include "host/native/run_language.h"

#include <cstdlib>

namespace bexlo::native {
namespace {

// Changes ASCII letters only, whatever the C locale is; the bytes of other UTF-8 characters stay
// as they are.
std::string lowered(std::string text) {
  for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// An unset variable reads like an empty one; a std::string must not be built from a null pointer.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Filled by position, so both tables must follow the field order of RunTexts.
const RunTexts kEnglish{"Starting the local services (data folder: ", ")...",
                        "The local services could not be started: ", "Start-up stopped.",
                        "The services are ready.", "Data folder: ", "Bexlo is running at "};
const RunTexts kTurkish{"Yerel servisler başlatılıyor (veri klasörü: ", ")...", "Yerel servisler başlatılamadı: ",
                        "Başlatma durduruldu.", "Servisler hazır.", "Veri klasörü: ",
                        "Bexlo şu adreste çalışıyor: "};

}  // namespace

Language language_of(const std::string& setting, const std::string& locale) {
  // A setting other than "tr" or "en", such as "de", falls through to the locale.
  const auto chosen = lowered(setting);
  if (chosen == "tr") return Language::turkish;
  if (chosen == "en") return Language::english;
  // "tr_TR.UTF-8", "tr", "Turkish_Turkey.1254"
  const auto name = lowered(locale);
  return name.rfind("tr", 0) == 0 ? Language::turkish : Language::english;
}

Language run_language() {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = env(name);
    if (!locale.empty()) break;
  }
  return language_of(env("BEXLO_LANG"), locale);
}

const RunTexts& texts(Language language) { return language == Language::turkish ? kTurkish : kEnglish; }

}  // namespace bexlo::native
