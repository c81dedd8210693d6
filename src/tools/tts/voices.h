#pragma once
// The voices the speech tool offers: each display name with the online
// service's voice identifier and the offline voice that stands in for it.
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::tools::tts {

struct Voice {
  std::string display_name;   // as the voice picker shows it, e.g. "Ahmet (Turkish - Male)"
  std::string identifier;     // the online service's voice, e.g. "tr-TR-AhmetNeural"
  std::string locale;         // the SSML language of the voice, e.g. "tr-TR"
  std::string offline_voice;  // espeak-ng's voice and variant, e.g. "tr" or "tr+f3"
};

// Every voice, in the order the picker lists them.
const std::vector<Voice>& voice_table();

// The voice of a display name; any other name speaks with the first voice
// ("Ahmet (Turkish - Male)", "tr-TR-AhmetNeural").
const Voice& voice_for(std::string_view display_name);

}  // namespace bexlo::tools::tts
