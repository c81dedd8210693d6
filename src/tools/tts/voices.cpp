#include "tools/tts/voices.h"

namespace bexlo::tools::tts {

const std::vector<Voice>& voice_table() {
  // espeak-ng's variants f3 and m3 give the female voices, and the second
  // male voice of a language, a sound of their own.
  static const std::vector<Voice> voices = {
      {"Ahmet (Turkish - Male)", "tr-TR-AhmetNeural", "tr-TR", "tr"},
      {"Emel (Turkish - Female)", "tr-TR-EmelNeural", "tr-TR", "tr+f3"},
      {"Aria (English - Female)", "en-US-AriaNeural", "en-US", "en-us+f3"},
      {"Guy (English - Male)", "en-US-GuyNeural", "en-US", "en-us"},
      {"Klaus (German - Male)", "de-DE-KlausNeural", "de-DE", "de"},
      {"Conrad (German - Male)", "de-DE-ConradNeural", "de-DE", "de+m3"},
      {"Denise (French - Female)", "fr-FR-DeniseNeural", "fr-FR", "fr+f3"},
  };
  return voices;
}

const Voice& voice_for(std::string_view display_name) {
  for (const Voice& voice : voice_table()) {
    if (voice.display_name == display_name) return voice;
  }
  return voice_table().front();
}

}  // namespace bexlo::tools::tts
