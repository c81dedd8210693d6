// Text to Excel through the real `bexlo` stack: the form, the orchestrator's
// queue, worker-excel started on demand, the result record and the download.
#include <gtest/gtest.h>
#include <signal.h>

#include "native/bexlo_command.h"
#include "native/native_testing.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "tools/tabular/workbook.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;

TEST(TabularStack, TextToExcelFromFormToDownload) {
  BexloCommand bexlo;
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();
  StackClient client(bexlo.port());

  net::MultipartBody nothing;
  nothing.field("text", "only words, no keys");
  const Json refused = client.run("/tasks/text2excel", nothing);
  EXPECT_EQ(refused.value("status", ""), "FAILURE") << refused.dump();
  EXPECT_EQ(refused.value("error", ""), "Text to Excel conversion failed: No valid key:value pairs found in the text.");

  net::MultipartBody form;
  form.field("text", "Şehir: Ankara, İzmir\nNüfus: 5\n");
  const Json done = client.run("/tasks/text2excel", form);
  ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump();
  const Json& result = done.at("result");
  const Json data = Json::parse(R"({"Şehir": ["Ankara", "İzmir"], "Nüfus": ["5", ""]})");
  EXPECT_EQ(result.at("data"), data);
  EXPECT_EQ(result.at("status"), "SUCCESS");
  const std::string name = result.at("output_file");
  EXPECT_TRUE(name.size() == 36 + 5 && name.ends_with(".xlsx")) << "a file id and .xlsx: " << name;
  EXPECT_EQ(result.at("download_url"), "/outputs/" + name);

  const auto saved = client.download(done, bexlo.dir() / "downloads");
  EXPECT_EQ(saved.extension(), ".xlsx");
  EXPECT_EQ(tools::tabular::workbook_preview(saved), data);

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

// The route, the worker started on demand, its model found in the hub cache
// and loaded, and both the first answer and the repair asked in JSON mode:
// a random-weight model answers "{}" to both, which is no table, so the task
// must fail with the tool's message rather than build an empty workbook.
TEST(TabularStack, TableGeneratorRunsItsModelAndReportsAnUnusableAnswer) {
  BexloCommand bexlo;
  const auto cached = bexlo.data_dir() / "cache" / "huggingface" / "hub" /
                      "models--Qwen--Qwen2.5-Coder-1.5B-Instruct-GGUF" / "snapshots" / "main" /
                      "qwen2.5-coder-1.5b-instruct-q4_k_m.gguf";
  bexlo.env["HF_HUB_OFFLINE"] = "1";
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();
  StackClient client(bexlo.port());

  net::MultipartBody form;
  form.field("text", "Two columns, Ad and Puan, with Ali 3 twice");
  // Offline and not cached yet: the load fails the task, and keeps nothing,
  // so the next task tries again.
  const Json missing = client.run("/tasks/table_generator", form);
  EXPECT_EQ(missing.value("status", ""), "FAILURE") << missing.dump();
  const std::string why = missing.value("error", "");
  EXPECT_TRUE(why.starts_with("Table Generation failed: ") &&
              why.find("qwen2.5-coder-1.5b-instruct-q4_k_m.gguf") != std::string::npos)
      << why;

  std::filesystem::create_directories(cached.parent_path());
  std::filesystem::copy_file(BEXLO_CLOSING_GGUF, cached);
  const Json done = client.run("/tasks/table_generator", form);
  EXPECT_EQ(done.value("status", ""), "FAILURE") << done.dump();
  EXPECT_EQ(done.value("error", ""), "Table Generation failed: The generated table has no headers.") << done.dump();
  const std::string log = testkit::read_file(bexlo.data_dir() / "logs" / "worker-table-generator.log");
  EXPECT_NE(log.find("asking once for a repair"), std::string::npos) << log;

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
