// The redaction route through the real `bexlo` stack: uploads of a PDF and a
// text file, the native runtime starts worker-kvkk, whose recogniser comes
// from a loopback hub into the data folder's hub cache; the records and the
// downloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "pdf/document.h"
#include "testkit/http_file_server.h"
#include "testkit/pdf_fixtures.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;

constexpr const char* kRepo = "bexlo-tests/tiny-turkish-ner";

TEST(KvkkStack, RedactPdfAndTextFile) {
  testkit::HttpFileServer hub;
  const fs::path labelled = fs::path(BEXLO_TINY_BERT) / "labelled";
  for (const char* file : {"config.json", "vocab.txt", "tokenizer_config.json", "pytorch_model.bin"})
    hub.set(std::string("/") + kRepo + "/resolve/main/" + file,
            testkit::HttpFileServer::Route::file(testkit::read_file(labelled / file)));
  BexloCommand bexlo;
  bexlo.env["HF_ENDPOINT"] = hub.base_url();
  bexlo.env["BEXLO_NER_MODEL"] = kRepo;
  bexlo.env["BEXLO_CPU_THREADS"] = "2";
  {
    pdf::Document doc = pdf::Document::create();
    doc.append_text_page("Ahmet Kaya ve Ahmet Kaya gitti, e-posta ahmet@example.com.");
    doc.save(bexlo.dir() / "rapor.pdf");
  }
  testkit::write_file(bexlo.dir() / "notlar.txt", "Ahmet Kaya aradı: 0532 123 45 67\nTC 10000000078\n");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();

  StackClient client(bexlo.port());
  auto submit = [&](const std::string& name, const std::string& type, const std::optional<std::string>& options) {
    net::MultipartBody form;
    form.file_from_path("file", name, type, bexlo.dir() / name);
    if (options) form.field("options", *options);
    return client.run("/api/kvkk-redact", form);
  };

  const Json text = submit("notlar.txt", "text/plain", "[\"name\", \"phone\"]");
  ASSERT_EQ(text.value("status", ""), "SUCCESS") << text.dump();
  const Json& text_result = text.at("result");
  EXPECT_EQ(text_result.at("full_text"), "[MASKED] aradı: [MASKED]\nTC 10000000078\n\n\n[...]");
  const std::string text_url = text_result.at("download_url");
  EXPECT_THAT(text_url, testing::StartsWith("/outputs/redacted_"));
  EXPECT_THAT(text_url, testing::EndsWith("notlar.txt"));
  ASSERT_TRUE(client.fetch(text_url, bexlo.dir() / "got.txt"));
  EXPECT_EQ(testkit::read_file(bexlo.dir() / "got.txt"), "[MASKED] aradı: [MASKED]\nTC 10000000078\n");

  const Json pdf = submit("rapor.pdf", "application/pdf", std::nullopt);
  ASSERT_EQ(pdf.value("status", ""), "SUCCESS") << pdf.dump();
  const std::string pdf_url = pdf.at("result").at("download_url");
  EXPECT_THAT(pdf_url, testing::EndsWith("rapor.pdf"));
  ASSERT_TRUE(client.fetch(pdf_url, bexlo.dir() / "got.pdf"));
  const auto texts = testkit::page_texts(bexlo.dir() / "got.pdf");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], testing::HasSubstr("gitti"));
  EXPECT_THAT(texts[0], testing::Not(testing::HasSubstr("Ahmet")));
  EXPECT_THAT(texts[0], testing::Not(testing::HasSubstr("example.com")));

  // the recogniser was fetched once into the data folder's hub cache
  EXPECT_EQ(hub.gets(std::string("/") + kRepo + "/resolve/main/pytorch_model.bin"), 1);
  EXPECT_TRUE(fs::exists(bexlo.data_dir() / "cache" / "huggingface" / "hub" / "models--bexlo-tests--tiny-turkish-ner" /
                         "snapshots" / "main" / "pytorch_model.bin"));

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
