// worker-kvkk through a real Redis: the recogniser comes from a loopback hub
// into the hub cache at the first task that needs it and is kept; tasks that
// do not need it never ask the hub.
#include "testkit/worker_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pdf/document.h"
#include "testkit/http_file_server.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/task_wait.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::HttpFileServer;

const fs::path labelled = fs::path(BEXLO_TINY_BERT) / "labelled";
constexpr const char* kRepo = "bexlo-tests/tiny-turkish-ner";

class KvkkWorker : public testkit::WorkerTest {
 protected:
  testkit::TempDir hf{"bexlo-hf"};
  HttpFileServer hub;

  std::string route(const std::string& file) const { return std::string("/") + kRepo + "/resolve/main/" + file; }
  void publish() {
    for (const char* file : {"config.json", "vocab.txt", "tokenizer_config.json", "pytorch_model.bin"})
      hub.set(route(file), HttpFileServer::Route::file(testkit::read_file(labelled / file)));
  }
  std::unique_ptr<testkit::WorkerProcess> start() {
    return start_worker("worker-kvkk", {{"HF_HOME", hf.path().string()},
                                        {"HF_ENDPOINT", hub.base_url()},
                                        {"BEXLO_NER_MODEL", kRepo},
                                        {"BEXLO_CPU_THREADS", "2"}});
  }
  std::string send(const fs::path& file, const Json& options) {
    return sender.send("kvkk_redactor_task", Json::array({file.string(), options}), Json::object(), "kvkk_redactor_q");
  }
  Json result(const std::string& id) {
    const auto status = testkit::wait_for_end(store, id, 60s);
    EXPECT_EQ(status.state, queue::TaskState::Success) << status.error;
    return status.result;
  }
};

TEST_F(KvkkWorker, RecogniserFetchedOnceWhenNeededAndKept) {
  auto worker = start();
  testkit::write_file(input("mail.txt"), "Ahmet Kaya: ahmet@example.com");
  // only e-mail: no hub involved, names stay
  EXPECT_EQ(result(send(input("mail.txt"), "[\"email\"]")).at("full_text"), "Ahmet Kaya: [MASKED]\n\n[...]");
  EXPECT_EQ(hub.gets(route("config.json")), 0);

  // names with the hub not answering yet: that request fails inside its record
  const Json unavailable = result(send(input("mail.txt"), "[\"name\"]"));
  ASSERT_TRUE(unavailable.contains("error")) << unavailable.dump();
  EXPECT_THAT(unavailable.at("error").get<std::string>(), testing::HasSubstr("config.json"));
  EXPECT_EQ(testkit::read_file(output("redacted_mail.txt")), "Ahmet Kaya: [MASKED]");  // the earlier answer stands

  publish();
  pdf::Document doc = pdf::Document::create();
  doc.append_text_page("Ahmet Kaya ve Ahmet Kaya gitti.");
  doc.append_text_page("Bu metin Ahmet Kaya ile Aselsan Holding.");
  doc.save(input("report.pdf"));
  EXPECT_EQ(result(send(input("report.pdf"), Json())), (Json{{"download_url", "/outputs/redacted_report.pdf"}}));
  const auto texts = testkit::page_texts(output("redacted_report.pdf"));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0] + texts[1], testing::Not(testing::HasSubstr("Ahmet")));
  EXPECT_THAT(texts[1], testing::Not(testing::HasSubstr("Aselsan")));
  EXPECT_THAT(texts[1], testing::HasSubstr("Bu metin"));

  EXPECT_EQ(result(send(input("mail.txt"), "[\"name\", \"email\"]")).at("full_text"), "[MASKED]: [MASKED]\n\n[...]");
  // the safetensors file was asked for once, then the PyTorch file; all kept
  EXPECT_EQ(hub.gets(route("pytorch_model.bin")), 1);
  EXPECT_EQ(hub.gets(route("config.json")), 2);  // the failed attempt and the load
  EXPECT_TRUE(
      fs::exists(hf / "hub" / "models--bexlo-tests--tiny-turkish-ner" / "snapshots" / "main" / "pytorch_model.bin"));
  EXPECT_TRUE(worker->running());
}

TEST_F(KvkkWorker, BadInputAnswersInsideTheRecordAndTheWorkerServesOn) {
  auto worker = start();
  testkit::write_file(input("latin1.txt"), "Ad: \xDE\xFD");
  testkit::write_file(input("broken.pdf"), "%PDF-1.4 nothing more");
  testkit::write_file(input("letter.docx"), "PK");
  testkit::write_file(input("good.csv"), "tc;10000000078\n");
  const auto latin = send(input("latin1.txt"), "[\"tc\"]");
  const auto broken = send(input("broken.pdf"), "[\"tc\"]");
  const auto docx = send(input("letter.docx"), Json());
  const auto good = send(input("good.csv"), "[\"tc\"]");
  EXPECT_THAT(result(latin).value("error", ""), testing::HasSubstr("not valid UTF-8"));
  EXPECT_TRUE(result(broken).contains("error"));
  EXPECT_EQ(result(docx), (Json{{"error", "Unsupported file format."}}));
  EXPECT_EQ(result(good).at("full_text"), "tc;[MASKED]\n\n\n[...]");
  EXPECT_EQ(outputs(), std::vector<std::string>{"redacted_good.csv"});
  EXPECT_TRUE(worker->running());
}

}  // namespace
}  // namespace bexlo
