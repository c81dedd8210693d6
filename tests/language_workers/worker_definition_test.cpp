// The language workers' definitions called directly: what a task says when
// the loader gives no model or fails, and that a failed load is tried again.
#include <gtest/gtest.h>

#include "ml/scripted_model.h"
#include "queue/protocol.h"
#include "tools/summarize/worker.h"
#include "tools/translate/worker.h"
#include "worker/frame.h"

using namespace bexlo;

namespace {

// Sixty words, enough for summarize.process to ask for its model. A very short text can be
// answered without one, and the loader's errors would then not appear.
std::string long_text() {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "kelime ";
  return text;
}

// Runs one task of `def` in this process, without a result store.
Json run(const worker::WorkerDef& def, const std::string& task, const Json& kwargs) {
  for (const auto& t : def.tasks) {
    if (t.name != task) continue;
    queue::TaskMessage message;
    message.id = "t";
    message.task = task;
    message.kwargs = kwargs;
    worker::TaskCall call(message, t.params, nullptr);
    return t.handler(call);
  }
  // A name that no task has is a mistake in the test itself. Under error_of it turns into the text
  // "no task ...", which matches none of the expected messages.
  throw std::logic_error("no task " + task);
}

// Turns the outcome into one string, so a task that unexpectedly succeeds fails the comparison
// with "(no error)" instead of passing unnoticed.
std::string error_of(const worker::WorkerDef& def, const std::string& task, const Json& kwargs) {
  try {
    run(def, task, kwargs);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

using Loader = std::function<std::unique_ptr<ml::TextModel>(const ml::ModelFile&, const download::Options&)>;

// A loader that returns null gets a message that depends on the task, while an exception keeps its
// own text. The translate task puts "Text translation failed: " before either; the summarize task
// passes the exception's text on as it is.
TEST(LanguageWorkerDefinitions, SayWhichModelIsMissing) {
  const Loader nothing = [](const ml::ModelFile&, const download::Options&) { return nullptr; };
  // The return type has to be written out: the body only throws, so it would be deduced as void
  // and the lambda would not convert to Loader.
  const Loader failing = [](const ml::ModelFile& file, const download::Options&) -> std::unique_ptr<ml::TextModel> {
    throw std::runtime_error("cannot fetch " + file.file);
  };
  const Json summary{{"raw_text", long_text()}};
  const Json markdown{{"raw_text", "Başlık"}};
  const Json text{{"raw_text", "Merhaba"}, {"source_language", "auto"}, {"target_language", "English"}};
  const struct {
    worker::WorkerDef def;
    std::string task;
    Json kwargs;
    std::string error;
  } cases[] = {
      {tools::summarize::summarize_worker(nothing), "summarize.process", summary, "Yerel özetleme modeli yüklenemedi."},
      {tools::summarize::summarize_worker(nothing), "text2markdown.process", markdown,
       "Yerel Markdown modeli yüklenemedi."},
      {tools::translate::translate_worker(nothing), "translate_text.process", text,
       "Text translation failed: The local translation model could not be loaded."},
      {tools::summarize::summarize_worker(failing), "summarize.process", summary,
       "cannot fetch qwen2.5-1.5b-instruct-q4_k_m.gguf"},
      {tools::translate::translate_worker(failing), "translate_text.process", text,
       "Text translation failed: cannot fetch qwen2.5-1.5b-instruct-q4_k_m.gguf"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.def, c.task, c.kwargs), c.error) << c.task;
}

TEST(LanguageWorkerDefinitions, LoadOnceAndTryAgainAfterAFailure) {
  // Counts the loader's calls across three tasks: the first throws, the second gives the model,
  // and the Markdown task must reuse that model, so the count ends at 2.
  int loads = 0;
  const Loader flaky = [&](const ml::ModelFile& file, const download::Options& options) {
    EXPECT_EQ(file.repo, "Qwen/Qwen2.5-1.5B-Instruct-GGUF");
    EXPECT_TRUE(options.on_progress) << "downloads report their progress";
    if (++loads == 1) throw std::runtime_error("network is down");
    auto model = std::make_unique<ml::ScriptedModel>();
    // One answer for each of the two tasks that succeed, in the order they run.
    model->push("Özet bir.");
    model->push("# Başlık");
    return model;
  };
  const worker::WorkerDef def = tools::summarize::summarize_worker(flaky);
  EXPECT_EQ(error_of(def, "summarize.process", {{"raw_text", long_text()}}), "network is down");
  EXPECT_EQ(run(def, "summarize.process", {{"raw_text", long_text()}, {"api_key", nullptr}}).at("full_text"),
            "Özet bir.");
  EXPECT_EQ(run(def, "text2markdown.process", {{"raw_text", "Başlık"}}).at("full_text"), "# Başlık");
  EXPECT_EQ(loads, 2);
}

}  // namespace
