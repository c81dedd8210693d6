// worker-kvkk through a real Redis with the published English recogniser
// (BEXLO_NER_MODEL=dslim/bert-base-NER) from the hub cache the other
// published-model tests fill: a PDF with people, places and organisations
// comes back without them; and a damaged weights file fails one task with a
// record naming the file, after which the same worker, the file replaced,
// serves the next task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/settings.h"
#include "pdf/document.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/task_wait.h"
#include "testkit/worker_test.h"
#include "tools/kvkk/recogniser.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr const char* kRepo = "dslim/bert-base-NER";

class PublishedKvkkWorker : public testkit::WorkerTest {
 protected:
  static void SetUpTestSuite() {
    // through the hub client, into this run's cache (HF_HOME from CTest)
    files_ = tools::kvkk::fetch_model_files(kRepo, nullptr);
  }

  std::string send(const fs::path& file, const Json& options) {
    return sender.send("kvkk_redactor_task", Json::array({file.string(), options}), Json::object(), "kvkk_redactor_q");
  }
  Json result(const std::string& id) {
    // the first task loads the model; a loaded two-core machine takes a while
    const auto status = testkit::wait_for_end(store, id, 900s);
    EXPECT_EQ(status.state, queue::TaskState::Success) << status.error;
    return status.result;
  }

  static ml::BertFiles files_;
};
ml::BertFiles PublishedKvkkWorker::files_;

TEST_F(PublishedKvkkWorker, RedactsPeoplePlacesAndOrganisationsOfAPdf) {
  auto worker = start_worker("worker-kvkk", {{"HF_HOME", settings::hf_home().string()},
                                             {"HF_HUB_OFFLINE", "1"},
                                             {"BEXLO_NER_MODEL", kRepo},
                                             {"BEXLO_CPU_THREADS", "2"}});
  pdf::Document doc = pdf::Document::create();
  doc.append_text_page("Angela Merkel met Emmanuel Macron in Paris on Tuesday.");
  doc.append_text_page("The report by Amnesty International was sent to Siemens in Berlin.");
  doc.save(input("minutes.pdf"));
  EXPECT_EQ(result(send(input("minutes.pdf"), Json())), (Json{{"download_url", "/outputs/redacted_minutes.pdf"}}));
  const auto texts = testkit::page_texts(output("redacted_minutes.pdf"));
  ASSERT_EQ(texts.size(), 2u);
  for (const char* gone : {"Merkel", "Macron", "Paris"}) EXPECT_THAT(texts[0], testing::Not(testing::HasSubstr(gone)));
  for (const char* gone : {"Amnesty", "Siemens", "Berlin"})
    EXPECT_THAT(texts[1], testing::Not(testing::HasSubstr(gone)));
  EXPECT_THAT(texts[0], testing::HasSubstr("on Tuesday"));
  EXPECT_THAT(texts[1], testing::HasSubstr("The report by"));
  EXPECT_TRUE(worker->running());
}

TEST_F(PublishedKvkkWorker, DamagedWeightsFailOneTaskAndTheReplacedFileServesTheNext) {
  const testkit::TempDir home("bexlo-hf-damaged");
  const fs::path cached = home / "hub" / "models--dslim--bert-base-NER" / "snapshots" / "main";
  fs::create_directories(cached);
  for (const fs::path& f : {files_.config, files_.vocab, files_.tokenizer_config}) fs::copy_file(f, cached / f.filename());
  // a copy cut short, as a disk that filled up leaves it
  {
    std::ifstream in(files_.weights, std::ios::binary);
    std::string head(1 << 20, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    testkit::write_file(cached / "model.safetensors", head);
  }
  auto worker = start_worker("worker-kvkk", {{"HF_HOME", home.path().string()},
                                             {"HF_HUB_OFFLINE", "1"},
                                             {"BEXLO_NER_MODEL", kRepo},
                                             {"BEXLO_CPU_THREADS", "2"}});
  testkit::write_file(input("note.txt"), "Angela Merkel visited Berlin.");
  const Json failed = result(send(input("note.txt"), "[\"name\"]"));
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_THAT(failed.at("error").get<std::string>(), testing::HasSubstr((cached / "model.safetensors").string()));
  EXPECT_FALSE(fs::exists(output("redacted_note.txt")));

  fs::remove(cached / "model.safetensors");
  fs::create_symlink(files_.weights, cached / "model.safetensors");
  const Json done = result(send(input("note.txt"), "[\"name\", \"address\"]"));
  EXPECT_EQ(done.value("full_text", ""), "[MASKED] visited [MASKED].\n\n[...]") << done.dump();
  EXPECT_TRUE(worker->running());
}

}  // namespace
}  // namespace bexlo
