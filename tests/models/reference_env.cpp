/*
 * Asks a shell script for the path of a Python interpreter and runs other scripts with it. Each
 * reference run repeats that query first, under its own twenty-minute limit, so the caller's limit
 * covers only the script itself.
 */
#include "reference_env.h"

#include <stdexcept>

#include "core/process.h"

namespace bexlo::models_test {

std::string reference_python() {
  process::Command command;
  command.argv = {"bash", BEXLO_REFERENCE_VENV_SCRIPT, "--python"};
  // the first run installs the libraries
  command.time_limit = std::chrono::minutes(20);
  command.output = process::Output::Combined;
  const process::Result r = process::run(command);
  if (!r.ok()) throw std::runtime_error("reference environment: " + r.error + "\n" + r.output);
  // the interpreter is the last line; pip's notes may come before it
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // With trailing newlines and spaces gone, the last break left is the one before the path:
  // "note\n/env/python\n" gives "/env/python", and a single line is returned whole.
  const std::size_t cut = out.rfind('\n');
  return cut == std::string::npos ? out : out.substr(cut + 1);
}

void run_reference_script(const std::string& script, const std::vector<std::string>& args,
                          std::chrono::minutes limit) {
  process::Command command;
  command.argv = {reference_python(), script};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.time_limit = limit;
  command.output = process::Output::Combined;
  command.env = {{"HF_HUB_OFFLINE", "1"}};
  const process::Result r = process::run(command);
  if (!r.ok()) throw std::runtime_error("reference run of " + script + ": " + r.error + "\n" + r.output);
}

}  // namespace bexlo::models_test
