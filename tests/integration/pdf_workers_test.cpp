// The PDF workers as the stack runs them: real executables taking tasks
// from a real Redis and writing into a shared-data folder.
#include <gtest/gtest.h>

#include "queue/task_queue.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/worker_process.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

class PdfWorkers : public ::testing::Test {
 protected:
  testkit::RedisServer redis;
  testkit::TempDir shared{"bexlo-shared"};
  queue::TaskSender sender{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};

  std::filesystem::path input(const std::string& name) { return shared / "inputs" / name; }
  std::filesystem::path output(const std::string& name) { return shared / "outputs" / name; }

  std::unique_ptr<testkit::WorkerProcess> start(const std::string& worker) {
    return std::make_unique<testkit::WorkerProcess>(
        testkit::worker_executable(worker),
        std::map<std::string, std::optional<std::string>>{{"TASK_BROKER_URL", redis.url()},
                                                          {"TASK_RESULT_URL", redis.url()},
                                                          {"BEXLO_SHARED_DATA", shared.path().string()}},
        shared / (worker + ".log"));
  }
};

TEST_F(PdfWorkers, MergeKeepsEveryPageInListOrderAndSurvivesADamagedInput) {
  testkit::make_pdf(input("f_0.pdf"), 2, "A");
  testkit::make_pdf(input("f_1.pdf"), 3, "B");
  testkit::make_pdf(input("f_2.pdf"), 1, "C");
  testkit::write_file(input("broken.pdf"), "this is not a PDF at all\n");
  auto worker = start("worker-merge");

  const auto bad = sender.send("merge_pdf.process", Json::array(),
                               {{"task_id", "bad"}, {"file_names", {"f_0.pdf", "broken.pdf"}}}, "merge_pdf_q");
  auto failed = testkit::wait_for_end(store, bad);
  ASSERT_EQ(failed.state, queue::TaskState::Failure);
  const auto mupdf_says = testkit::mutool_errors(input("broken.pdf"));
  EXPECT_NE(std::find(mupdf_says.begin(), mupdf_says.end(), failed.error), mupdf_says.end())
      << "the task's error is the PDF library's own message: " << failed.error;
  EXPECT_FALSE(std::filesystem::exists(output("bad_merged.pdf")));

  const auto empty = sender.send("merge_pdf.process", Json::array(),
                                 {{"task_id", "none"}, {"file_names", Json::array()}}, "merge_pdf_q");
  EXPECT_EQ(testkit::wait_for_end(store, empty).error, "No files provided for merging.");

  const auto good = sender.send("merge_pdf.process", Json::array(),
                                {{"task_id", "f"}, {"file_names", {"f_0.pdf", "f_1.pdf", "f_2.pdf"}}}, "merge_pdf_q");
  auto merged = testkit::wait_for_end(store, good);
  ASSERT_EQ(merged.state, queue::TaskState::Success) << merged.error;
  EXPECT_EQ(merged.result.dump(), R"({"status":"PDFs merged successfully","download_url":"/outputs/f_merged.pdf"})");
  EXPECT_EQ(testkit::page_texts(output("f_merged.pdf")),
            (std::vector<std::string>{"A page 1", "A page 2", "B page 1", "B page 2", "B page 3", "C page 1"}));
  EXPECT_TRUE(worker->running());
}

TEST_F(PdfWorkers, SplitAndDeleteThroughTheQueue) {
  testkit::make_pdf(input("doc.pdf"), 20, "D");
  auto worker = start("worker-split");

  const auto split =
      sender.send("split_pdf.process", Json::array(),
                  {{"task_id", "s"}, {"file_name", "doc.pdf"}, {"split_points", {10, 5, 5, 25}}}, "split_pdf_q");
  const auto remove = sender.send(
      "delete_pdf_pages.process", Json::array(),
      {{"task_id", "d"}, {"file_name", "doc.pdf"}, {"pages_to_delete_str", "2, 4-6, x, 1-2-3"}}, "split_pdf_q");
  const auto everything = sender.send("delete_pdf_pages.process", Json::array({"e", "doc.pdf", "1-999999999"}),
                                      Json::object(), "split_pdf_q");
  const auto wrong = sender.send("split_pdf.process", Json::array(),
                                 {{"task_id", "w"}, {"file_name", "doc.pdf"}, {"split_points", "5,10"}}, "split_pdf_q");

  auto split_status = testkit::wait_for_end(store, split);
  ASSERT_EQ(split_status.state, queue::TaskState::Success) << split_status.error;
  EXPECT_EQ(split_status.result.dump(), R"({"status":"PDF split successfully","download_url":"/outputs/s_split.zip"})");
  std::vector<std::string> entries;
  for (const auto& entry : testkit::read_zip(output("s_split.zip"))) {
    entries.push_back(entry.name);
    EXPECT_EQ(entry.method, 0) << "parts are stored, not compressed";
  }
  // Sent without the user's file name: the entries fall back to "document".
  EXPECT_EQ(entries, (std::vector<std::string>{"document_1-5.pdf", "document_6-10.pdf", "document_11-20.pdf"}));
  EXPECT_EQ(testkit::page_count(output("s_part3_11-20.pdf")), 10);

  auto removed = testkit::wait_for_end(store, remove);
  ASSERT_EQ(removed.state, queue::TaskState::Success) << removed.error;
  EXPECT_EQ(removed.result["download_url"], "/outputs/d_deleted.pdf");
  auto kept = testkit::page_texts(output("d_deleted.pdf"));
  EXPECT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.at(1), "D page 3");
  EXPECT_EQ(kept.at(2), "D page 7");

  auto all = testkit::wait_for_end(store, everything);
  EXPECT_EQ(all.state, queue::TaskState::Success);
  EXPECT_EQ(all.result, (Json{{"status", "Error: Cannot delete all pages."}}));
  EXPECT_FALSE(std::filesystem::exists(output("e_deleted.pdf")));

  auto refused = testkit::wait_for_end(store, wrong);
  EXPECT_EQ(refused.state, queue::TaskState::Failure);
  EXPECT_EQ(refused.error,
            "The argument 'split_points' of split_pdf.process must be a list of whole numbers, not a text.");
  EXPECT_TRUE(worker->running());
}

TEST_F(PdfWorkers, LockedAndCraftedFilesFailWithTheirMessageAndLeaveNoOutput) {
  testkit::make_pdf(shared / "plain.pdf", 3, "L");
  std::filesystem::create_directories(shared / "inputs");
  const std::string plain = (shared / "plain.pdf").string();
  ASSERT_EQ(std::system(
                ("qpdf --encrypt secret owner 256 -- '" + plain + "' '" + input("locked.pdf").string() + "'").c_str()),
            0);
  // A root node claiming a billion pages that points at itself.
  const std::string cyclic =
      "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [2 0 R] "
      "/Count 1000000000 >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  testkit::write_file(input("cyclic.pdf"), cyclic);
  auto worker = start("worker-split");
  struct Case {
    std::string task, file, message;
  };
  const Case cases[] = {
      {"split_pdf.process", "locked.pdf", "The PDF is password-protected."},
      {"delete_pdf_pages.process", "locked.pdf", "The PDF is password-protected."},
      {"split_pdf.process", "cyclic.pdf", "The PDF is damaged: its page tree cannot be read."},
      {"delete_pdf_pages.process", "cyclic.pdf", "The PDF is damaged: its page tree cannot be read."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task + " " + c.file);
    Json kwargs{{"task_id", "t"}, {"file_name", c.file}};
    if (c.task == "split_pdf.process") {
      kwargs["split_points"] = {1};
    } else {
      kwargs["pages_to_delete_str"] = "1";
    }
    auto status = testkit::wait_for_end(store, sender.send(c.task, Json::array(), kwargs, "split_pdf_q"));
    EXPECT_EQ(status.state, queue::TaskState::Failure);
    EXPECT_EQ(status.error, c.message);
  }
  EXPECT_TRUE(!std::filesystem::exists(shared / "outputs") || std::filesystem::is_empty(shared / "outputs"));
  EXPECT_TRUE(worker->running());
}

}  // namespace
