#include "speech/whisper.h"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "core/hub.h"
#include "core/model_table.h"
#include "core/limits.h"
#include "core/log.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"

namespace bexlo::speech {

namespace {

std::chrono::milliseconds time_limit() { return std::chrono::seconds(settings::speech_time_limit_seconds()); }

std::string describe(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// What a program said on failing, its end kept where it said a lot (the
// reason comes last); all of it goes to the log.
std::string said(const std::string& output) {
  constexpr std::size_t kLongest = 2000;
  const std::string_view text = text::trim(output);
  if (text.size() <= kLongest) return std::string(text);
  std::size_t from = text.size() - kLongest;
  const auto line = text.find('\n', from);
  if (line != std::string_view::npos && line + 1 < text.size()) from = line + 1;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return "..." + std::string(text.substr(from));
}

// The failure as the user reads it: the program's own words first.
[[noreturn]] void fail(const process::Command& command, const process::Result& result) {
  const std::string output = utf8_text(result.output);
  std::string message = said(output);
  if (!message.empty()) log::error("{} failed ({}):\n{}", describe(command.argv), result.error, output);
  if (message.empty()) {
    if (!result.started)
      message = result.error;
    else if (result.exit_code >= 0)
      message = "command " + describe(command.argv) + " exited with status " + std::to_string(result.exit_code);
    else
      message = "command " + describe(command.argv) + " ended: " + result.error;
  }
  throw ProgramFailed(message);
}

// A relative name beginning with "-" would read as an option.
std::string path_argument(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (!text.empty() && text.front() == '-') return "./" + text;
  return text;
}

}  // namespace

void prepare_process_env() {
  const std::string bin = settings::whisper_bin_dir().string();
  ::setenv("GGML_BACKEND_PATH", bin.c_str(), 1);
  // Ahead of whatever the process was given, which stays usable for the
  // other programs it starts.
  std::string libraries = bin;
  if (auto old = settings::env("LD_LIBRARY_PATH"); old && *old != bin) libraries += ":" + *old;
  ::setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
}

std::filesystem::path whisper_cli() { return settings::whisper_bin_dir() / "whisper-cli"; }

std::string language_code(const std::string& language) {
  if (language == "Turkish") return "tr";
  if (language == "English") return "en";
  return "auto";
}

namespace {
const models::Model& speech_model() { return models::get("whisper-large-v3-turbo"); }
}  // namespace

std::filesystem::path local_model_path() {
  return settings::speech_models_dir() / speech_model().files.front().name;
}

std::filesystem::path resolve_model_path(std::function<void(const download::Progress&)> on_progress) {
  const auto local = local_model_path();
  std::error_code ec;
  if (std::filesystem::is_regular_file(local, ec)) {
    const auto size = std::filesystem::file_size(local, ec);
    if (!ec && size >= kMinimumModelBytes) return local;
  }
  log::info("{}", kModelFallbackMessage);
  download::Options options;
  options.on_progress = std::move(on_progress);
  options.check_content = check_model_file;
  const models::Model& model = speech_model();
  const auto path = hub::cached_file(models::repo(model), model.files.front().name, "main", options);
  check_model_file(path);
  return path;
}

void check_model_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the speech model " + path.string());
  // "ggml" as a little-endian 32-bit number, then eleven 32-bit settings.
  char head[48] = {};
  in.read(head, sizeof head);
  if (in.gcount() < static_cast<std::streamsize>(sizeof head) || std::string_view(head, 4) != "lmgg") {
    throw std::runtime_error("the speech model " + path.string() +
                             " is not a whisper.cpp model file (cut short or another kind of file); remove it so "
                             "that it is fetched again, or put the right file there");
  }
}

void to_wav16k(const std::filesystem::path& in, const std::filesystem::path& wav) {
  process::Command command;
  // Errors only: its banner and settings would bury the reason in a message.
  command.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",        "-i",
                  path_argument(in), "-ar", "16000",   "-ac",   "1",  "-c:a", "pcm_s16le", path_argument(wav)};
  command.output = process::Output::Stderr;
  command.time_limit = time_limit();
  command.memory_limit = limits::program_memory(0, 0);  // FFmpeg streams: its needs do not grow with the file
  const auto result = process::run(command);
  if (!result.ok()) fail(command, result);
}

std::string run_whisper_cli(const std::vector<std::string>& args) {
  process::Command command;
  command.argv.push_back(whisper_cli().string());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.working_dir = settings::whisper_work_dir();
  command.output = process::Output::Stderr;
  command.time_limit = time_limit();
  // The recogniser holds its whole model in memory, and its log (which the
  // callers read the language from) stays short whatever the audio.
  std::uint64_t model_bytes = 0;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    std::error_code ec;
    if (args[i] == "-m" || args[i] == "--model") model_bytes = std::filesystem::file_size(args[i + 1], ec);
    if (ec) model_bytes = 0;
  }
  command.memory_limit = limits::program_memory(model_bytes, 2);
  command.output_limit = 16 * 1024 * 1024;
  const auto result = process::run(command);
  if (!result.ok()) fail(command, result);
  return utf8_text(result.output);
}

std::string utf8_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (true) {
    const auto end = bytes.find('\n');
    out += text::clean_utf8(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    out += '\n';
    bytes.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace bexlo::speech
