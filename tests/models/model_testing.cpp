/*
 * Makes spoken input for model tests and scores the text that comes back. Speech passes through
 * two external programs in turn, and scoring cuts both texts into case-folded words before
 * counting edits between them. Each program runs under a time limit, and a failed one becomes a
 * std::runtime_error carrying what it wrote.
 */
#include "model_testing.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "core/process.h"
#include "unicode/unicode.h"

namespace bexlo::models_testing {

std::filesystem::path fixture(const std::string& name) {
  const auto path = std::filesystem::path(BEXLO_MODEL_FIXTURES) / name;
  if (!std::filesystem::exists(path)) {
    throw std::runtime_error(path.string() + " is missing: the models_prepare fixture did not make it");
  }
  return path;
}

std::string run_script(const std::string& script, const std::vector<std::string>& args) {
  process::Command command;
  const std::string python = fixture("python").string();
  const std::string path = (std::filesystem::path(BEXLO_MODEL_SCRIPTS) / script).string();
  // Its log goes to a file that a failure shows.
  const auto log = std::filesystem::temp_directory_path() / ("bexlo-" + script + "-" + std::to_string(::getpid()) + ".log");
  // The shell is there only to redirect standard error. The interpreter arrives as $0 and the
  // script with its arguments as "$@", so their spaces and quotes are not parsed again.
  command.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"" + log.string() + "\"", python, path};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.output = process::Output::Stdout;
  command.time_limit = std::chrono::minutes(10);
  const auto result = process::run(command);
  // Read and removed before the result is checked, so a failed run leaves no log behind either.
  const std::string errors = read_text(log);
  std::filesystem::remove(log);
  if (!result.ok()) throw std::runtime_error(script + " failed (" + result.error + "): " + errors);
  return result.output;
}

std::filesystem::path speak(const std::string& text, const std::string& voice, const std::filesystem::path& dir,
                            const std::string& name) {
  // ffmpeg cannot convert a file onto itself, so the voice's own output gets a separate name.
  const auto raw = dir / (name + "_voice.wav");
  const auto wav = dir / (name + ".wav");
  process::Command say;
  say.argv = {"espeak-ng", "-v", voice, "-w", raw.string(), text};
  say.time_limit = std::chrono::minutes(1);
  auto result = process::run(say);
  if (!result.ok()) throw std::runtime_error("espeak-ng failed: " + result.output + result.error);
  process::Command convert;
  convert.argv = {"ffmpeg", "-loglevel", "error", "-y", "-i", raw.string(), "-ar", "16000", "-ac", "1",
                  "-c:a",   "pcm_s16le", wav.string()};
  convert.time_limit = std::chrono::minutes(1);
  result = process::run(convert);
  if (!result.ok()) throw std::runtime_error("ffmpeg failed: " + result.output + result.error);
  return wav;
}

std::vector<std::u32string> words(const std::string& text) {
  std::vector<std::u32string> out;
  std::u32string word;
  for (char32_t c : unicode::casefold(unicode::decode(text))) {
    // An apostrophe inside a word ("İstanbul'da") keeps the word whole.
    if (unicode::is_word_char(c) || c == U'\'' || c == U'\u2019') {
      // Both apostrophe forms become one, so texts that differ only in that still match.
      if (c == U'\u2019') c = U'\'';
      word += c;
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(word);
  // Quote marks around a word were kept by the loop above: 'fox' becomes fox here, and a lone
  // apostrophe becomes empty and is erased below.
  for (auto& w : out) {
    while (!w.empty() && w.back() == U'\'') w.pop_back();
    while (!w.empty() && w.front() == U'\'') w.erase(w.begin());
  }
  std::erase_if(out, [](const std::u32string& w) { return w.empty(); });
  return out;
}

double word_error_rate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = words(reference);
  const auto hyp = words(hypothesis);
  if (ref.empty()) return hyp.empty() ? 0.0 : 1.0;
  // One row of the edit-distance table: after pass i, row[j] is the fewest edits between the first
  // i reference words and the first j hypothesis words. For "a b c" against "a c" the rows go 0 1
  // 2, 1 0 1, 2 1 1, 3 2 1, giving 1/3. Many extra words can push the rate above 1.
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      // Saved before it is overwritten, because the next column needs it as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return static_cast<double>(row[hyp.size()]) / static_cast<double>(ref.size());
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace bexlo::models_testing
