// The tabular workers as the stack runs them: real processes taking tasks
// from a real Redis and writing their workbooks into a shared-data folder.
#include <gtest/gtest.h>

#include "queue/task_queue.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/temp_dir.h"
#include "testkit/worker_process.h"
#include "tools/tabular/workbook.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

class TabularWorkers : public ::testing::Test {
 protected:
  testkit::RedisServer redis;
  testkit::TempDir shared{"bexlo-shared"};
  queue::TaskSender sender{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};

  std::unique_ptr<testkit::WorkerProcess> start(const fs::path& executable, const std::string& log_name,
                                                std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env{{"TASK_BROKER_URL", redis.url()},
                                                          {"TASK_RESULT_URL", redis.url()},
                                                          {"BEXLO_SHARED_DATA", shared.path().string()}};
    env.merge(extra);
    return std::make_unique<testkit::WorkerProcess>(executable, env, shared / log_name);
  }
  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    if (fs::exists(shared / "outputs")) {
      for (const auto& entry : fs::directory_iterator(shared / "outputs"))
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(TabularWorkers, TextToExcelWritesTheWorkbookAndReportsItsColumns) {
  auto worker = start(testkit::worker_executable("worker-excel"), "worker-excel.log");
  const auto bad =
      sender.send("text2excel.process", Json::array(), {{"task_id", "f1"}, {"raw_text", "no pairs"}}, "excel_q");
  const auto escape =
      sender.send("text2excel.process", Json::array(), {{"task_id", "../escaped"}, {"raw_text", "a: b"}}, "excel_q");
  const auto number = sender.send("text2excel.process", Json::array(), {{"task_id", "f3"}, {"raw_text", 5}}, "excel_q");
  const auto good = sender.send("text2excel.process", Json::array(),
                                {{"task_id", "f2"}, {"raw_text", "Şehir: Ankara, İzmir\nNüfus: 5"}}, "excel_q");

  const auto failed = testkit::wait_for_end(store, bad);
  EXPECT_EQ(failed.state, queue::TaskState::Failure);
  EXPECT_EQ(failed.error, "Text to Excel conversion failed: No valid key:value pairs found in the text.");
  const auto refused = testkit::wait_for_end(store, escape);
  EXPECT_EQ(refused.state, queue::TaskState::Failure);
  EXPECT_EQ(refused.error, "Text to Excel conversion failed: The task id \"../escaped\" is not a plain file name.");
  EXPECT_FALSE(fs::exists(shared / "escaped.xlsx"));
  const auto wrong = testkit::wait_for_end(store, number);
  EXPECT_EQ(wrong.state, queue::TaskState::Failure);
  EXPECT_EQ(wrong.error,
            "Text to Excel conversion failed: The argument 'raw_text' of text2excel.process must be a text, not a "
            "whole number.");

  const auto done = testkit::wait_for_end(store, good);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  const Json data = Json::parse(R"({"Şehir": ["Ankara", "İzmir"], "Nüfus": ["5", ""]})");
  EXPECT_EQ(
      done.result,
      (Json{{"output_file", "f2.xlsx"}, {"download_url", "/outputs/f2.xlsx"}, {"data", data}, {"status", "SUCCESS"}}));
  EXPECT_EQ(tools::tabular::workbook_preview(shared / "outputs" / "f2.xlsx"), data);
  EXPECT_EQ(outputs(), std::vector<std::string>{"f2.xlsx"});
  EXPECT_TRUE(worker->running());
}

TEST_F(TabularWorkers, TableGeneratorRepairsAuditsAndBuildsThroughTheQueue) {
  const std::string three_cells = R"({"headers": ["Ad", "Puan"], "rows": [["Ali", 3, 4]]})";
  const std::string fixed = R"(```json
{"sheet_name": "Puanlar", "headers": ["Ad", "Puan"], "rows": [["Ali", 3], ["Ali", 3]],
 "styles": {"highlight_rules": [{"column": "Ad", "operator": "duplicate"}]}}
```)";
  testkit::write_file(shared / "answers.json", Json::array({three_cells, fixed, fixed}).dump());
  auto worker = start(SCRIPTED_TABLE_GENERATOR, "worker-table-generator.log",
                      {{"BEXLO_TEST_MODEL_ANSWERS", (shared / "answers.json").string()}});

  const auto blank =
      sender.send("table_generator.process", Json::array(), {{"task_id", "t0"}, {"prompt", "  "}}, "table_generator_q");
  const auto good =
      sender.send("table_generator.process", Json::array(),
                  {{"task_id", "t1"}, {"prompt", "Ali 3 puan, iki kez; tekrarları vurgula"}}, "table_generator_q");
  const auto spent = sender.send("table_generator.process", Json::array(), {{"task_id", "t2"}, {"prompt", "one more"}},
                                 "table_generator_q");

  const auto refused = testkit::wait_for_end(store, blank);
  EXPECT_EQ(refused.state, queue::TaskState::Failure);
  EXPECT_EQ(refused.error, "A table description is required.");

  const auto done = testkit::wait_for_end(store, good);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  EXPECT_EQ(done.result, (Json{{"output_file", "t1.xlsx"},
                               {"download_url", "/outputs/t1.xlsx"},
                               {"data", Json::parse(R"({"Ad": ["Ali", "Ali"], "Puan": [3, 3]})")},
                               {"status", "SUCCESS"}}));

  // The script is used up: the model's failure fails the task with the tool's prefix.
  const auto failed = testkit::wait_for_end(store, spent);
  EXPECT_EQ(failed.state, queue::TaskState::Failure);
  EXPECT_EQ(failed.error, "Table Generation failed: scripted model: no answer left");
  EXPECT_EQ(outputs(), std::vector<std::string>{"t1.xlsx"});

  const std::string log = worker->log();
  EXPECT_NE(log.find("asking once for a repair"), std::string::npos) << log;
  // Loaded at the first task that needed it, and only once.
  const auto first = log.find("Loading the scripted model");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Loading the scripted model", first + 1), std::string::npos) << log;
  EXPECT_TRUE(worker->running());
}

}  // namespace
