#include "tools/tts/tts.h"

#include <stdexcept>

#include "core/ids.h"
#include "core/log.h"
#include "tools/tts/text_source.h"
#include "tools/tts/voices.h"
#include "unicode/unicode.h"
#include "worker/inputs.h"

namespace bexlo::tools::tts {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string output_name(const std::optional<std::string>& filename, const std::string& task_id) {
  // Stored inputs carry their file id already; pasted texts take their
  // task's, so two of them never share (and overwrite) one output.
  if (!filename) return "text_" + name_token(task_id) + "_tts.mp3";
  return fs::path(*filename).stem().string() + "_tts.mp3";
}

std::string speakable(const std::string& text) {
  std::u32string characters = unicode::decode(text);
  for (char32_t& c : characters) {
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    if (control && c != U'\n' && c != U'\t') c = U' ';
  }
  return unicode::encode(characters);
}

Json process_tts(const TtsRequest& request, const TtsSetup& setup) {
  std::string text;
  if (request.filename) {
    text = extract_text_from_file(worker::existing_input(setup.inputs, *request.filename));
  } else {
    text = request.raw_text.value_or("");
  }
  if (!has_speakable_text(text)) throw std::runtime_error("No text found to read.");
  text = speakable(text);

  const Voice& voice = voice_for(request.voice_name);
  const std::string name = output_name(request.filename, setup.task_id);
  fs::create_directories(setup.outputs);
  const fs::path output = setup.outputs / name;
  Json result = {{"output_file", name}, {"status", "Success"}};

  std::string offline_reason = "setting";
  if (!setup.offline_only) {
    try {
      synthesize_online(setup.service, text, voice, output, [&](std::size_t done, std::size_t total) {
        if (setup.progress && total > 1 && done < total)
          setup.progress("Speaking part " + std::to_string(done + 1) + " of " + std::to_string(total));
      });
      result["engine"] = "online";
      result["voice"] = voice.identifier;
      return result;
    } catch (const ServiceUnreachable& error) {
      log::warn("{} Speaking with the offline voice instead.", error.what());
      offline_reason = "unreachable";
    }
  }
  if (setup.progress) setup.progress("Speaking with the offline voice");
  synthesize_offline(text, voice, output, setup.offline);
  result["engine"] = "offline";
  result["voice"] = voice.offline_voice;
  result["offline_reason"] = offline_reason;
  return result;
}

}  // namespace bexlo::tools::tts
