#pragma once
// Image description: one English sentence from the captioning network, and
// for a Turkish answer that sentence translated online (one service, then
// the other), by the local language model when neither answers and one is
// on this computer, or left in English as the last resort.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/download.h"
#include "core/json.h"
#include "ml/blip.h"
#include "ml/text_model.h"

namespace bexlo::tools::vision {

inline constexpr const char* kStatus = "Image analyzed successfully";

// The network's caption as the user reads it: a leading "a detailed picture
// of" (any letter case) removed and the rest trimmed, the first character
// upper case and every other one lower case, and a closing ".".
std::string caption_sentence(std::string_view raw_caption);

// GET `url`, the answer's body; throws std::runtime_error on a connection
// failure, a time-out or a status other than 2xx.
using Fetch = std::function<std::string(const std::string& url)>;
// libcurl, HTTPS with the system's certificates, redirects followed.
Fetch http_fetch(std::chrono::milliseconds timeout);

struct TranslationServices {
  std::string google_url;    // the translate_a/single address
  std::string mymemory_url;  // the get address
};
TranslationServices services_from_settings();

// The request addresses for English to Turkish, the text escaped.
std::string google_request(const std::string& base, const std::string& text);
std::string mymemory_request(const std::string& base, const std::string& text);
// The translated text of each service's answer; throws std::runtime_error
// when the answer holds none (garbage, an error status, an empty text).
std::string google_answer(const std::string& body);
std::string mymemory_answer(const std::string& body);

// The local language model when one is present, else nullptr.
using LocalModel = std::function<ml::TextModel*()>;

struct Translation {
  std::string text;
  std::string engine;  // "google", "mymemory", "local" or "none" (the English kept)
};
Translation to_turkish(const std::string& english, const TranslationServices& services, const Fetch& fetch,
                       const LocalModel& local);

// Opens a picture upright by its EXIF orientation, in RGB whatever its mode.
// Throws image::ImageError when it is not an image that can be read.
ml::RgbImage open_rgb(const std::filesystem::path& file);

// The captioning network, loaded by the first task and kept.
using CaptionerSource = std::function<ml::BlipCaptioner&()>;

struct AnalyzeContext {
  std::filesystem::path inputs_dir;
  CaptionerSource captioner;
  TranslationServices services;
  Fetch fetch;
  LocalModel local;
};

// The task: {"status": "Image analyzed successfully", "full_text": sentence}.
// Throws std::runtime_error("Input file not found: " + path) for a missing
// input, and the reason for a picture that cannot be read.
Json analyze_image(const std::string& stored_name, const std::string& language, const AnalyzeContext& context);

// Fetches the model repository's files into the hub cache (progress through
// `on_progress`, may be empty) and returns the folder that holds them.
std::filesystem::path fetch_model(
    const std::string& repo,
    const std::function<void(const std::string& file, const download::Progress&)>& on_progress);

}  // namespace bexlo::tools::vision
