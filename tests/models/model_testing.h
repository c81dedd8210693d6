#pragma once
// Shared pieces of the published-model tests: the prepared model files, the
// reference programs in the tests' Python environment, spoken test input and
// word error rates.
#include <filesystem>
#include <string>
#include <vector>

namespace bexlo::models_testing {

// BEXLO_MODEL_FIXTURES/<name>, which the prepare fixture made; throws
// std::runtime_error saying so when it is not there.
std::filesystem::path fixture(const std::string& name);

// Runs a script of tests/models with the tests' Python environment and
// returns its standard output; throws std::runtime_error with its standard
// error when it fails.
std::string run_script(const std::string& script, const std::vector<std::string>& args);

// espeak-ng speaks text with the voice into <dir>/<name>.wav at 16 kHz mono.
std::filesystem::path speak(const std::string& text, const std::string& voice, const std::filesystem::path& dir,
                            const std::string& name);

// The words of a text for comparison: case folded, punctuation dropped.
std::vector<std::u32string> words(const std::string& text);

// Word error rate of hypothesis against reference: (substitutions +
// deletions + insertions) / reference words.
double word_error_rate(const std::string& reference, const std::string& hypothesis);

// The text of a file.
std::string read_text(const std::filesystem::path& path);

}  // namespace bexlo::models_testing
