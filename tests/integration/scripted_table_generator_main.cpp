// worker-table-generator with a scripted model in place of the language
// model, for the tests that run it through the real queue. The answers are
// a JSON list of texts in the file BEXLO_TEST_MODEL_ANSWERS names; this
// executable is built for the tests only.
#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/json.h"
#include "core/log.h"
#include "ml/scripted_model.h"
#include "tools/tabular/worker.h"

int main() {
  using namespace bexlo;
  std::unique_ptr<ml::ScriptedModel> model;
  return worker::run(tools::tabular::table_generator_worker([&model](worker::TaskCall&) -> ml::TextModel& {
    if (!model) {
      log::info("Loading the scripted model");
      model = std::make_unique<ml::ScriptedModel>();
      const char* answers = std::getenv("BEXLO_TEST_MODEL_ANSWERS");
      if (answers != nullptr) {
        std::ifstream in(answers);
        for (const auto& answer : Json::parse(in)) model->push(answer.get<std::string>());
      }
    }
    return *model;
  }));
}
