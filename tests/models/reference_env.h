#pragma once
// The test-only reference environment (scripts/reference-venv-vision): its
// interpreter, made on first use, and a script run in it.
#include <chrono>
#include <string>
#include <vector>

namespace bexlo::models_test {

// The environment's python, making the environment first when it is missing.
// Throws std::runtime_error with the script's output when that fails.
std::string reference_python();

// Runs `python script args...` offline (the model folder is already filled
// by our hub client); throws std::runtime_error with its output on failure.
void run_reference_script(const std::string& script, const std::vector<std::string>& args,
                          std::chrono::minutes limit);

}  // namespace bexlo::models_test
