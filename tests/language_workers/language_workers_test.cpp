// worker-summarize and worker-translate as the stack runs them: their worker
// definitions taking tasks from a real Redis, reading inputs/ and writing
// outputs/, with a scripted model where llama.cpp would be.
#include <gtest/gtest.h>

#include <fstream>

#include "queue/task_queue.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/temp_dir.h"
#include "testkit/worker_process.h"
#include "tools/translate/docx_text.h"
#include "translate/docx_fixtures.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// One fresh set of Redis, shared folder and clients for a test. The order of the fields matters:
// the paths are built from shared, and sender and store take their address from redis.url(), so
// redis and shared must be declared before them. Destruction runs the other way, so the clients go
// before the server they talk to.
struct Stack {
  testkit::RedisServer redis;
  testkit::TempDir shared{"bexlo-language-shared"};
  fs::path inputs = shared / "inputs";
  fs::path outputs = shared / "outputs";
  fs::path script = shared / "model.json";
  queue::TaskSender sender{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};

  // Puts the model's answers on disk before a worker starts, as the worker process reads them when
  // it loads its model. Of the two data folders, inputs/ is made here and outputs/ is not.
  Stack(const Json& answers) {
    fs::create_directories(inputs);
    testkit::write_file(script, answers.dump());
  }

  // The same Redis is both broker and result store, and the script path reaches
  // load_scripted_model in the child process through its environment.
  testkit::WorkerProcess start(const char* executable) {
    return testkit::WorkerProcess(executable,
                                  {{"TASK_BROKER_URL", redis.url()},
                                   {"TASK_RESULT_URL", redis.url()},
                                   {"BEXLO_SHARED_DATA", shared.path().string()},
                                   {"BEXLO_TEST_MODEL_SCRIPT", script.string()}},
                                  shared / "worker.log");
  }

  // Blocks until the task ends or 60 seconds pass, so the tasks of a test run one after another
  // and take the scripted answers in the order written.
  queue::TaskStatus run(const std::string& task, const std::string& queue, const Json& kwargs) {
    return testkit::wait_for_end(store, sender.send(task, Json::array(), kwargs, queue), 60s);
  }

  // The name must match the one load_scripted_model builds, the script path plus ".calls". If no
  // call was made the file does not exist, the first getline fails and the result is empty.
  std::vector<Json> calls() const {
    std::vector<Json> all;
    std::ifstream in(script.string() + ".calls");
    std::string line;
    while (std::getline(in, line)) all.push_back(Json::parse(line));
    return all;
  }
};

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "kelime" + std::to_string(i) + " ";
  return text;
}

// Two answers serve five tasks. The first goes to the long file and the second to the Markdown
// task; the short text and the two refused tasks must ask the model for nothing.
TEST(SummarizeWorker, ServesBothTasksOnOneModelLoadedWhenFirstNeeded) {
  // The reason "length" marks an answer cut off by its token limit. The expected summary, "Kısa
  // özet.", has lost both the repeated sentence and the unfinished "Yarım cüm".
  Stack stack(Json::array({{{"text", "Kısa özet. Kısa özet. Yarım cüm"}, {"finish_reason", "length"}},
                           {{"text", "```markdown\n# Başlık\n```"}}}));
  testkit::WorkerProcess worker = stack.start(SCRIPTED_SUMMARIZE_WORKER);

  // As the orchestrator sends them, api_key included.
  const auto short_text = stack.run("summarize.process", "summarize_q",
                                    {{"filename", nullptr},
                                     {"raw_text", "Bir iki üç dört, bir iki üç dört. Son."},
                                     {"api_key", nullptr},
                                     {"summary_language", "Auto Detect"}});
  ASSERT_EQ(short_text.state, queue::TaskState::Success) << short_text.error;
  EXPECT_EQ(short_text.result,
            (Json{{"status", "Summary generated successfully"}, {"full_text", "Bir iki üç dört.\nSon."}}));
  // Has to be checked before the long text is sent, since that task makes the worker load its
  // model.
  EXPECT_EQ(count(worker.log(), "scripted model loaded"), 0u) << worker.log();

  testkit::write_file(stack.inputs / "long.txt", words(200));
  const auto summary = stack.run("summarize.process", "summarize_q",
                                 {{"filename", "long.txt"}, {"raw_text", nullptr}, {"summary_language", "Turkish"}});
  ASSERT_EQ(summary.state, queue::TaskState::Success) << summary.error;
  EXPECT_EQ(summary.result.at("full_text"), "Kısa özet.");

  const auto markdown = stack.run("text2markdown.process", "summarize_q", {{"raw_text", "Başlık"}, {"api_key", ""}});
  ASSERT_EQ(markdown.state, queue::TaskState::Success) << markdown.error;
  EXPECT_EQ(markdown.result, (Json{{"status", "Markdown generated successfully"}, {"full_text", "# Başlık"}}));

  const auto none = stack.run("summarize.process", "summarize_q", {{"filename", nullptr}, {"raw_text", nullptr}});
  EXPECT_EQ(none.state, queue::TaskState::Failure);
  EXPECT_EQ(none.error, "Either filename or raw_text must be provided");
  const auto blank = stack.run("text2markdown.process", "summarize_q", {{"raw_text", "  "}});
  EXPECT_EQ(blank.error, "No text provided to format.");

  EXPECT_EQ(count(worker.log(), "scripted model loaded: Qwen/Qwen2.5-1.5B-Instruct-GGUF"), 1u) << worker.log();
  EXPECT_EQ(count(worker.log(), "Downloading qwen2.5-1.5b-instruct-q4_k_m.gguf: 100%"), 1u) << worker.log();
  const auto calls = stack.calls();
  // Exactly two calls also shows that the refused tasks above did not reach the model.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at("max_tokens"), 180);  // 200 words: 60 target words
  EXPECT_NE(calls[0].at("prompt").get<std::string>().find("Write only in Turkish."), std::string::npos);
  EXPECT_EQ(calls[1].at("max_tokens"), 2048);
}

// The blank text takes no answer, the short text takes the first and the two paragraphs of the PDF
// take the others, one each. That leaves none for the last task, which is how its failure is
// brought about.
TEST(TranslateWorker, TranslatesTextsAndDocumentsOnOneModel) {
  Stack stack(Json::array({{{"text", "Good morning."}},
                           {{"text", "First paragraph, translated."}},
                           {{"text", "Second paragraph, translated."}}}));
  testkit::WorkerProcess worker = stack.start(SCRIPTED_TRANSLATE_WORKER);

  const auto blank = stack.run("translate_text.process", "translate_document_q",
                               {{"raw_text", "   "}, {"source_language", "auto"}, {"target_language", "English"}});
  ASSERT_EQ(blank.state, queue::TaskState::Success) << blank.error;
  // Blank text comes back unchanged, spaces included, and without the original_text field that a
  // translated text has.
  EXPECT_EQ(blank.result, (Json{{"status", "SUCCESS"}, {"full_text", "   "}}));
  EXPECT_EQ(count(worker.log(), "scripted model loaded"), 0u) << worker.log();

  const auto text =
      stack.run("translate_text.process", "translate_document_q",
                {{"raw_text", "Günaydın."}, {"source_language", "Auto Detect"}, {"target_language", "English"}});
  ASSERT_EQ(text.state, queue::TaskState::Success) << text.error;
  EXPECT_EQ(text.result, (Json{{"status", "SUCCESS"}, {"full_text", "Good morning."}, {"original_text", "Günaydın."}}));

  // The file must be in inputs/ before the task is sent, which names it without a folder. The
  // results are named after task_id, not after the source file.
  translate_testing::write_paragraphs_pdf(stack.inputs / "f00d_doc.pdf", "", {"Birinci paragraf.", "Ikinci paragraf."});
  const auto document = stack.run("translate_document.process", "translate_document_q",
                                  {{"task_id", "f00d"},
                                   {"source_language", "Turkish"},
                                   {"target_language", "English"},
                                   {"source_filename", "f00d_doc.pdf"}});
  ASSERT_EQ(document.state, queue::TaskState::Success) << document.error << worker.log();
  EXPECT_EQ(document.result,
            (Json{{"status", "Document translated successfully"}, {"download_url", "/outputs/f00d_translated.pdf"}}));
  EXPECT_TRUE(fs::is_regular_file(stack.outputs / "f00d_translated.pdf"));
  const auto docx = tools::translate::DocxText::open(stack.outputs / "f00d_translated.docx");
  // Asserted first because text(1), the second paragraph, would not exist in a shorter document.
  ASSERT_EQ(docx.paragraph_count(), 2u);
  EXPECT_EQ(docx.text(1), "Second paragraph, translated.");

  // No answer is left: the text task fails with the cause.
  const auto failed = stack.run("translate_text.process", "translate_document_q",
                                {{"raw_text", "Merhaba"}, {"source_language", "auto"}, {"target_language", "English"}});
  EXPECT_EQ(failed.state, queue::TaskState::Failure);
  EXPECT_EQ(failed.error, "Text translation failed: scripted model: no answer left");
  // Still one load: a failed answer does not make the worker load its model again.
  EXPECT_EQ(count(worker.log(), "scripted model loaded"), 1u) << worker.log();
}

}  // namespace
