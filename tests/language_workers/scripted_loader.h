#pragma once
// The model of the scripted test workers: a ScriptedModel whose answers come
// from the JSON file named by BEXLO_TEST_MODEL_SCRIPT, an array of
// {"text", "finish_reason"}. Each load prints "scripted model loaded: <repo>";
// each call is appended to <script>.calls as one JSON line
// ({"chat", "prompt" | "messages", "max_tokens"}), for the test to read.
#include <memory>

#include "ml/models.h"

namespace bexlo::language_testing {

std::unique_ptr<ml::TextModel> load_scripted_model(const ml::ModelFile& file);

}  // namespace bexlo::language_testing
