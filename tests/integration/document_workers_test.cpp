// The document workers as the stack runs them: real executables taking
// tasks from a real Redis, writing into a shared-data folder, and serving on
// after a bad input.
#include <gtest/gtest.h>

#include "queue/task_queue.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/worker_process.h"
#include "testkit/worker_test.h"
#include "tools/doc_fixtures.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

class DocumentWorkers : public testkit::WorkerTest {
 protected:
  std::unique_ptr<testkit::WorkerProcess> start(const std::string& worker, Env extra = {}) {
    return start_worker(worker, std::move(extra));
  }
};

TEST_F(DocumentWorkers, CompressionFallsBackToMuPdfWhenGhostscriptIsNotOnThePath) {
  testkit::make_picture_pdf(input("photo.pdf"), 200);
  testkit::write_file(input("junk.pdf"), "not a PDF\n");
  const fs::path empty_path = shared / "no-programs";
  fs::create_directories(empty_path);
  auto worker = start("worker-compress", {{"PATH", empty_path.string()}});

  const auto bad = sender.send("compress_pdf_task", Json::array(), {{"filename", "junk.pdf"}}, "compress_pdf_q");
  const auto good = sender.send("compress_pdf_task", Json::array(), {{"filename", "photo.pdf"}, {"quality", "high"}},
                                "compress_pdf_q");
  auto failed = testkit::wait_for_end(store, bad);
  EXPECT_EQ(failed.state, queue::TaskState::Success);
  EXPECT_EQ(failed.result, (Json{{"error", "Failed to compress PDF."}}));
  auto done = testkit::wait_for_end(store, good);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  EXPECT_EQ(done.result,
            (Json{{"download_url", "/outputs/photo_compressed.pdf"}, {"output_file", "photo_compressed.pdf"}}));
  EXPECT_LT(fs::file_size(output("photo_compressed.pdf")), fs::file_size(input("photo.pdf")));
  EXPECT_EQ(testkit::pdf_picture_sizes(output("photo_compressed.pdf")), (std::vector<std::pair<int, int>>{{200, 200}}));
  const std::string log = worker->log();
  EXPECT_NE(log.find("Ghostscript (gs) is not installed."), std::string::npos) << log;
  EXPECT_EQ(outputs(), std::vector<std::string>{"photo_compressed.pdf"});
  EXPECT_TRUE(worker->running());
}

TEST_F(DocumentWorkers, CompressionWithGhostscriptDefaultsToTheExtremeLevel) {
  testkit::make_picture_pdf(input("photo.pdf"), 360);
  auto worker = start("worker-compress");
  const auto task = sender.send("compress_pdf_task", Json::array({"photo.pdf"}), Json::object(), "compress_pdf_q");
  auto done = testkit::wait_for_end(store, task);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  // No level given: "extreme", 120 dpi.
  EXPECT_EQ(testkit::pdf_picture_sizes(output("photo_compressed.pdf")), (std::vector<std::pair<int, int>>{{120, 120}}));
}

TEST_F(DocumentWorkers, PdfToPowerPointFailsTheTaskForLockedPdfsAndServesOn) {
  testkit::make_pdf(shared / "plain.pdf", 2, "secret");
  testkit::encrypt_pdf(shared / "plain.pdf", input("locked.pdf"));
  testkit::make_sized_pdf(input("deck.pdf"), {{595, 842}, {595, 842}});
  testkit::write_file(input("broken.pptx"), std::string("PK\x03\x04", 4) + "damaged");
  auto worker = start("worker-ppt2pdf", {{"PDF2PPT_DPI", "1000"}});

  const auto locked = sender.send("pdf2ppt.process", Json::array({"locked.pdf"}), Json::object(), "ppt2pdf_q");
  const auto broken = sender.send("ppt2pdf.process", Json::array({"broken.pptx"}), Json::object(), "ppt2pdf_q");
  const auto deck = sender.send("pdf2ppt.process", Json::array({"deck.pdf"}), Json::object(), "ppt2pdf_q");

  auto refused = testkit::wait_for_end(store, locked);
  EXPECT_EQ(refused.state, queue::TaskState::Failure);
  EXPECT_EQ(refused.error, "Password-protected PDFs are not supported.");
  EXPECT_FALSE(fs::exists(input("locked.pdf")));
  auto unreadable = testkit::wait_for_end(store, broken, 90s);
  EXPECT_EQ(unreadable.state, queue::TaskState::Failure);
  EXPECT_EQ(unreadable.error, "LibreOffice error: Error: source file could not be loaded");
  auto made = testkit::wait_for_end(store, deck, 60s);
  ASSERT_EQ(made.state, queue::TaskState::Success) << made.error;
  EXPECT_EQ(made.result, (Json{{"status", "PDF converted to PowerPoint successfully"},
                               {"download_url", "/outputs/deck.pptx"},
                               {"page_count", 2},
                               {"dpi", 600},
                               {"mixed_page_sizes", false}}));
  EXPECT_FALSE(fs::exists(input("deck.pdf")));
  EXPECT_EQ(outputs(), std::vector<std::string>{"deck.pptx"});
  EXPECT_TRUE(worker->running());
}

TEST_F(DocumentWorkers, MarkdownToWordAnswersFailuresInsideTheRecord) {
  testkit::write_file(input("latin.md"), "caf\xE9\n");
  auto worker = start("worker-md2word");
  const auto latin =
      sender.send("md2word_task", Json::array(), {{"filename", "latin.md"}, {"raw_text", nullptr}}, "md2word_q");
  const auto none =
      sender.send("md2word_task", Json::array(), {{"filename", nullptr}, {"raw_text", nullptr}}, "md2word_q");
  const auto pasted =
      sender.send("md2word_task", Json::array(), {{"filename", nullptr}, {"raw_text", "# Merhaba"}}, "md2word_q");
  const auto second =
      sender.send("md2word_task", Json::array(), {{"filename", nullptr}, {"raw_text", "# Güle güle"}}, "md2word_q");
  EXPECT_EQ(testkit::wait_for_end(store, latin).result, (Json{{"error", "The Markdown file is not UTF-8 text."}}));
  EXPECT_EQ(testkit::wait_for_end(store, none).result, (Json{{"error", "No input provided."}}));
  // two pastes in the queue at once: each task's document under its own name
  for (const auto& [task, words] : {std::pair{pasted, "Merhaba"}, std::pair{second, "Güle güle"}}) {
    auto done = testkit::wait_for_end(store, task);
    ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
    const std::string name = "pasted_text_" + task + "_converted.docx";
    EXPECT_EQ(done.result, (Json{{"download_url", "/outputs/" + name}, {"output_file", name}}));
    const std::string text = testkit::command_output({"pandoc", "-f", "docx", "-t", "plain", output(name)});
    EXPECT_NE(text.find(words), std::string::npos) << text;
    EXPECT_EQ(text.find(task == pasted ? "Güle" : "Merhaba"), std::string::npos) << text;
  }
  EXPECT_TRUE(worker->running());
}

TEST_F(DocumentWorkers, TextRecognitionReadsPdfsRefusesABrokenOneAndServesOn) {
  testkit::make_pdf(input("doc.pdf"), 1, "a document");
  testkit::write_file(input("broken.pdf"), "%PDF-1.4\nno objects at all\n");
  testkit::render_html_to_png("<p>Küçük bir örnek metin.</p>", input("note.png"), 100);
  auto worker = start("worker-ocr");
  const auto pdf = sender.send("ocr.process", Json::array({"doc.pdf"}), Json::object(), "ocr_q");
  const auto broken = sender.send("ocr.process", Json::array({"broken.pdf"}), Json::object(), "ocr_q");
  const auto image = sender.send("ocr.process", Json::array({"note.png"}), Json::object(), "ocr_q");
  auto document = testkit::wait_for_end(store, pdf, 60s);
  ASSERT_EQ(document.state, queue::TaskState::Success) << document.error;
  EXPECT_EQ(document.result.at("full_text"), "a document page 1\n");
  EXPECT_EQ(document.result.at("pdf_url"), "/outputs/doc_ocr.pdf");
  auto refused = testkit::wait_for_end(store, broken, 60s);
  EXPECT_EQ(refused.state, queue::TaskState::Failure);
  EXPECT_EQ(refused.error.rfind("The PDF could not be read: ", 0), 0u) << refused.error;
  auto read = testkit::wait_for_end(store, image, 60s);
  ASSERT_EQ(read.state, queue::TaskState::Success) << read.error;
  EXPECT_EQ(read.result.at("full_text"), "Küçük bir örnek metin.\n");
  EXPECT_EQ(read.result.at("output_file"), "note_ocr.md");
  EXPECT_EQ(read.result.at("pdf_url"), "/outputs/note_ocr.pdf");
  EXPECT_EQ(outputs(), (std::vector<std::string>{"doc_ocr.md", "doc_ocr.pdf", "note_ocr.md", "note_ocr.pdf"}));
  EXPECT_TRUE(worker->running());
}

}  // namespace
