#pragma once
// The language of what a run of `bexlo` tells its user (progress on the
// terminal, the address it serves at): one per run, so English lines are not
// mixed with Turkish ones. Diagnostics in the logs stay English.
#include <string>

namespace bexlo::native {

enum class Language { english, turkish };

// BEXLO_LANG ("tr" or "en", the interface's language for this run), else the
// system locale (LC_ALL, LC_MESSAGES, LANG, the first set), Turkish when it
// names Turkish and English otherwise.
Language run_language();
Language language_of(const std::string& setting, const std::string& locale);

struct RunTexts {
  const char* starting;      // followed by the data folder and "..."
  const char* starting_end;  // closes what `starting` opened
  const char* not_started;   // followed by the cause
  const char* interrupted;
  const char* ready;
  const char* data_folder;   // followed by the folder
  const char* running_at;    // followed by the address
};
const RunTexts& texts(Language language);

}  // namespace bexlo::native
