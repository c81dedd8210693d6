#pragma once
// The video translation task: speech to timed subtitles with whisper.cpp's
// command-line program, the subtitles translated on the 7B language model,
// then a subtitled video, SRT, WebVTT, both texts and a ZIP of the main ones.
#include <filesystem>
#include <functional>
#include <string>

#include "core/download.h"
#include "core/json.h"
#include "tools/video_translate/subtitle_translation.h"

namespace bexlo::tools::video_translate {

struct Request {
  std::string filename;              // the video in the inputs folder
  std::string target_lang = "tr";    // "tr" gives Turkish, anything else English
  std::string output_type = "soft";  // "soft" adds a subtitle track, anything else burns them in
};

struct Context {
  std::filesystem::path inputs;
  std::filesystem::path outputs;
  std::function<void(const std::string&)> progress;               // the task's PROGRESS step
  std::function<void(const download::Progress&)> model_download;  // the speech model's fetch, when needed
  ModelFactory load_model;                                        // the translation model, for this task only
};

// The steps the task reports, in order.
inline constexpr const char* kSteps[] = {"Extracting audio...",     "Transcribing speech...",
                                         "Detecting language...",   "Translating...",
                                         "Generating subtitles...", "Embedding subtitles into video...",
                                         "Finalizing output..."};

// The speech model: the one in the speech models folder when it is a regular
// file of any size, else the model hub's copy, fetched once.
std::filesystem::path resolve_whisper_model(const std::function<void(const download::Progress&)>& on_progress = {});

// Throws std::runtime_error with the message the user sees. Whatever the
// task made (temporary files in inputs, partial results in outputs) is
// removed on every path; the input video is left alone.
Json process_video_translate(const Request& request, const Context& context);

}  // namespace bexlo::tools::video_translate
