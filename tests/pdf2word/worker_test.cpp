// worker-pdf2word as the stack runs it: the real executable taking tasks
// from a real Redis, reading inputs/ and writing outputs/ of a shared folder.
#include <gtest/gtest.h>

#include "core/process.h"
#include "pdf/document.h"
#include "pdf_to_docx/office.h"
#include "pdf_to_docx/source_document.h"
#include "queue/task_queue.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/worker_process.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

// Runs qpdf with the given arguments and a 30 second limit. ASSERT_TRUE needs a function that
// returns void, and a failure leaves this helper only, not the test that called it.
void run_qpdf(const std::vector<std::string>& args) {
  process::Command command;
  command.argv = {"qpdf"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.time_limit = 30s;
  const auto result = process::run(command);
  ASSERT_TRUE(result.ok()) << result.error << "\n" << result.output;
}

// Four files that must be refused and two that must convert go one after another to a single
// worker process, which has to survive them all.
TEST(Pdf2WordWorker, ConvertsAndAnswersBadInputInsideTheRecord) {
  testkit::RedisServer redis;
  testkit::TempDir shared("bexlo-shared");
  const auto inputs = shared / "inputs";
  const auto outputs = shared / "outputs";
  // This three-page file is also the source of locked.pdf and open.pdf below, so it has to exist
  // before qpdf runs.
  testkit::make_pdf(inputs / "good.pdf", 3, "Letter");
  testkit::write_file(inputs / "damaged.pdf", "%PDF-1.7\nthis file was cut short\n");
  // The catalog and page tree are there but the tree has no kids, so the expected refusal is about
  // missing pages and not about a damaged file.
  testkit::write_file(inputs / "empty.pdf",
                      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                      "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
                      "trailer\n<< /Root 1 0 R >>\n%%EOF\n");
  // qpdf takes the user password, the owner password and the key length, and "--" closes the
  // encryption options before the input and output paths.
  run_qpdf({"--encrypt", "user-secret", "owner-secret", "256", "--", (inputs / "good.pdf").string(),
            (inputs / "locked.pdf").string()});
  // Encrypted, but with an empty user password: it opens without asking.
  run_qpdf(
      {"--encrypt", "", "owner-secret", "256", "--", (inputs / "good.pdf").string(), (inputs / "open.pdf").string()});

  // Declared after the Redis server and the shared folder, the worker is destroyed before both, as
  // locals go in reverse order.
  testkit::WorkerProcess worker(testkit::worker_executable("worker-pdf2word"),
                                {{"TASK_BROKER_URL", redis.url()},
                                 {"TASK_RESULT_URL", redis.url()},
                                 {"BEXLO_SHARED_DATA", shared.path().string()}},
                                shared / "worker.log");
  queue::TaskSender sender{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  // Only the bare file name is sent; the worker finds it under inputs/ of the folder it was given
  // in BEXLO_SHARED_DATA.
  auto send = [&](const std::string& name) {
    return sender.send("pdf2word.process", Json::array({name}), Json::object(), "pdf2word_q");
  };

  // Bad inputs first: the worker must still serve the good one after them.
  const struct {
    std::string input;
    std::string error;  // empty: MuPDF's own message about the file
  } refusals[] = {
      {"damaged.pdf", ""},
      {"locked.pdf", pdf::Document::kPasswordProtected},
      {"empty.pdf", "The PDF contains no pages."},
      {"absent.pdf", "Input file not found: " + (inputs / "absent.pdf").string()},
  };
  for (const auto& refusal : refusals) {
    const auto status = testkit::wait_for_end(store, send(refusal.input));
    // A refusal is a finished task, not a failed one: the state is Success and the record holds
    // the error alone.
    ASSERT_EQ(status.state, queue::TaskState::Success) << refusal.input << ": " << status.error;
    ASSERT_EQ(status.result.size(), 1u) << status.result.dump();
    if (refusal.error.empty()) {
      // The wording belongs to MuPDF, so it is not fixed here: mutool reads the same file and the
      // worker's error must equal one of its messages.
      const auto mupdf_says = testkit::mutool_errors(inputs / refusal.input);
      const std::string error = status.result.at("error");
      EXPECT_NE(std::find(mupdf_says.begin(), mupdf_says.end(), error), mupdf_says.end()) << error;
    } else {
      EXPECT_EQ(status.result, (Json{{"error", refusal.error}}));
    }
  }
  // This has to come before the good files, whose results fill outputs/. The folder may also be
  // absent, as no conversion has succeeded yet.
  EXPECT_TRUE(!std::filesystem::exists(outputs) || std::filesystem::is_empty(outputs))
      << "nothing, not even a part file, is left of a failed conversion";

  for (const char* name : {"good", "open"}) {
    const auto status = testkit::wait_for_end(store, send(std::string(name) + ".pdf"));
    ASSERT_EQ(status.state, queue::TaskState::Success) << status.error;
    const std::string docx = std::string(name) + ".docx";
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(status.result.dump(), R"({"status":"PDF converted successfully","output_file":")" + docx +
                                        R"(","download_url":"/outputs/)" + docx + R"("})");
    EXPECT_EQ(docx_testing::normal_words(docx_testing::pandoc_read(outputs / docx, "plain")),
              docx_testing::normal_words("Letter page 1 Letter page 2 Letter page 3"));
  }
  EXPECT_TRUE(worker.running());
}

}  // namespace
