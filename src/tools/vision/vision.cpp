#include "tools/vision/vision.h"

#include <unicode/uchar.h>

#include <memory>
#include <stdexcept>

#include "core/hub.h"
#include "core/log.h"
#include "core/model_table.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/web_client.h"
#include "image/image.h"
#include "image/tool_files.h"
#include "tools/translate/translate.h"
#include "unicode/unicode.h"
#include "worker/inputs.h"

namespace bexlo::tools::vision {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrompt = "a detailed picture of";

// Everything but letters, digits and "-._~" as %XX, as the services expect.
std::string escape(const std::string& text) { return web::percent_encode(text); }

// No translation answer is larger.
constexpr std::uint64_t kMaxAnswerBytes = 4u << 20;

}  // namespace

std::string caption_sentence(std::string_view raw_caption) {
  std::string text(text::trim(raw_caption));
  if (text::ascii_lower(text.substr(0, kPrompt.size())) == kPrompt) {
    text = std::string(text::trim(std::string_view(text).substr(kPrompt.size())));
  }
  std::u32string letters = unicode::decode(text);
  for (std::size_t i = 0; i < letters.size(); ++i) {
    letters[i] = static_cast<char32_t>(i == 0 ? u_toupper(static_cast<UChar32>(letters[i]))
                                              : u_tolower(static_cast<UChar32>(letters[i])));
  }
  text = unicode::encode(letters);
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

Fetch http_fetch(std::chrono::milliseconds timeout) {
  return [timeout](const std::string& url) {
    web::Request request;
    request.url = url;
    request.headers = {{"User-Agent", "Mozilla/5.0"}};
    request.time_limit = timeout;
    request.follow_redirects = true;
    request.max_body_bytes = kMaxAnswerBytes;
    web::Response answer = web::send(request);
    if (answer.status < 200 || answer.status > 299)
      throw std::runtime_error("the service answered HTTP " + std::to_string(answer.status));
    return std::move(answer.body);
  };
}

TranslationServices services_from_settings() { return {settings::google_translate_url(), settings::mymemory_url()}; }

std::string google_request(const std::string& base, const std::string& text) {
  return base + "?client=gtx&sl=en&tl=tr&dt=t&q=" + escape(text);
}

std::string mymemory_request(const std::string& base, const std::string& text) {
  return base + "?q=" + escape(text) + "&langpair=" + escape("en-US|tr-TR");
}

std::string google_answer(const std::string& body) {
  // [[["translated part", "source part", ...], ...], null, "en", ...]
  const Json answer = Json::parse(body, nullptr, false);
  if (!answer.is_array() || answer.empty() || !answer[0].is_array()) {
    throw std::runtime_error("the answer holds no translation");
  }
  std::string text;
  for (const Json& part : answer[0]) {
    if (part.is_array() && !part.empty() && part[0].is_string()) text += part[0].get<std::string>();
  }
  if (text::trim(text).empty()) throw std::runtime_error("the answer holds no translation");
  return std::string(text::trim(text));
}

std::string mymemory_answer(const std::string& body) {
  const Json answer = Json::parse(body, nullptr, false);
  if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
  const Json status = answer.value("responseStatus", Json());
  const bool ok = (status.is_number_integer() && status.get<long long>() == 200) ||
                  (status.is_string() && status.get<std::string>() == "200");
  if (!ok) throw std::runtime_error("the service answered status " + status.dump());
  const Json data = answer.value("responseData", Json::object());
  if (!data.is_object() || !data.contains("translatedText") || !data["translatedText"].is_string()) {
    throw std::runtime_error("the answer holds no translation");
  }
  std::string text(text::trim(data["translatedText"].get<std::string>()));
  // The free quota's notice comes back in place of a translation.
  if (text.empty() || text.rfind("MYMEMORY WARNING", 0) == 0)
    throw std::runtime_error("the answer holds no translation");
  return text;
}

Translation to_turkish(const std::string& english, const TranslationServices& services, const Fetch& fetch,
                       const LocalModel& local) {
  try {
    return {google_answer(fetch(google_request(services.google_url, english))), "google"};
  } catch (const std::exception& error) {
    log::warn("Google Translate failed: {}", error.what());
  }
  try {
    return {mymemory_answer(fetch(mymemory_request(services.mymemory_url, english))), "mymemory"};
  } catch (const std::exception& error) {
    log::warn("MyMemory failed: {}", error.what());
  }
  try {
    if (ml::TextModel* model = local ? local() : nullptr) {
      std::string text = translate::translate_block(*model, english, "English", "Turkish");
      if (!text.empty()) return {std::move(text), "local"};
    }
  } catch (const std::exception& error) {
    log::warn("The local translation failed: {}", error.what());
  }
  return {english, "none"};
}

ml::RgbImage open_rgb(const fs::path& file) {
  image::LoadOptions options;
  options.upright = true;
  const image::Pixels pixels = image::to_pixels(image::to_rgb(image::load(file, options)));
  if (pixels.channels != 3) throw image::ImageError("the picture could not be turned into RGB");
  return {pixels.width, pixels.height, pixels.data};
}

Json analyze_image(const std::string& stored_name, const std::string& language, const AnalyzeContext& context) {
  const fs::path input = worker::existing_input(context.inputs_dir, stored_name);
  ml::BlipCaptioner& captioner = context.captioner();
  ml::RgbImage picture;
  try {
    picture = open_rgb(input);
  } catch (const image::ImageError& error) {
    throw std::runtime_error("The file is not an image that can be read: " + std::string(error.what()));
  }
  const std::string raw = captioner.caption(picture, ml::kBlipPrompt, ml::kBlipMaxNewTokens);
  std::string sentence = caption_sentence(raw);
  log::info("Caption: {}", sentence);
  if (text::ascii_lower(language) == "turkish") {
    Translation turkish = to_turkish(sentence, context.services, context.fetch, context.local);
    log::info("Turkish caption by {}", turkish.engine);
    sentence = std::move(turkish.text);
  }
  return Json{{"status", kStatus}, {"full_text", sentence}};
}

fs::path fetch_model(const std::string& repo,
                     const std::function<void(const std::string&, const download::Progress&)>& on_progress) {
  fs::path folder;
  for (const models::FileSpec& spec : models::get("blip-captioning").files) {
    const std::string& file = spec.name;
    download::Options options;
    if (on_progress) options.on_progress = [&on_progress, &file](const download::Progress& p) { on_progress(file, p); };
    folder = hub::cached_file(repo, file, "main", options).parent_path();
  }
  return folder;
}

}  // namespace bexlo::tools::vision
