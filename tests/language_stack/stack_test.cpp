// The language routes through the real `bexlo` stack with a real model: the
// native runtime starts the workers, which fetch a random-weight Qwen2
// fixture from a loopback hub into the data folder and run it on llama.cpp.
// Random weights say nothing sensible; these tests prove the path, not the
// words. The fixture is the one that favours ending its turn, so a reply
// stops within a few tokens instead of running to the token limit, which on
// a loaded machine takes minutes.
#include <gtest/gtest.h>
#include <signal.h>

#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "testkit/http_file_server.h"
#include "translate/docx_fixtures.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;

const std::string kModelPath = "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf";

std::string long_text() {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "Belediye " + std::to_string(i) + ". parkı bugün halka açtı ve herkes geldi. ";
  return text;
}

struct LanguageStack {
  testkit::HttpFileServer hub;
  BexloCommand bexlo;
  process::Child running;

  LanguageStack() {
    hub.set(kModelPath, testkit::HttpFileServer::Route::file(testkit::read_file(BEXLO_CLOSING_GGUF)));
    bexlo.env["HF_ENDPOINT"] = hub.base_url();
    bexlo.env["HF_HOME"] = std::nullopt;  // the data folder's, as a user's machine has it
    running = bexlo.spawn();
  }

  ~LanguageStack() {
    ::kill(running.pid(), SIGTERM);
    auto ended = running.wait_for(120s);
    EXPECT_TRUE(ended.has_value() && ended->exit_code == 0) << bexlo.output();
  }

  std::filesystem::path cached_model() const {
    return bexlo.data_dir() / "cache" / "huggingface" / "hub" / "models--Qwen--Qwen2.5-1.5B-Instruct-GGUF" /
           "snapshots" / "main" / "qwen2.5-1.5b-instruct-q4_k_m.gguf";
  }
};

TEST(LanguageStack, SummarizeAndMarkdownShareOneFetchedModel) {
  LanguageStack stack;
  ASSERT_TRUE(stack.bexlo.wait_for_output("Bexlo is running at", 200s)) << stack.bexlo.output();
  StackClient client(stack.bexlo.port());

  net::MultipartBody short_form;
  short_form.field("text", "Bir iki üç dört, bir iki üç dört. Son.");
  const Json short_done = client.run("/tasks/summarize", short_form);
  ASSERT_EQ(short_done.value("status", ""), "SUCCESS") << short_done.dump();
  EXPECT_EQ(short_done.at("result"),
            (Json{{"status", "Summary generated successfully"}, {"full_text", "Bir iki üç dört.\nSon."}}));
  EXPECT_EQ(stack.hub.gets(kModelPath), 0) << "short text needs no model";

  testkit::write_file(stack.bexlo.dir() / "long.txt", long_text());
  net::MultipartBody file_form;
  file_form.file_from_path("file", "long.txt", "text/plain", stack.bexlo.dir() / "long.txt");
  file_form.field("summary_language", "Turkish");
  const Json summary = client.run("/tasks/summarize", file_form);
  ASSERT_EQ(summary.value("status", ""), "SUCCESS") << summary.dump() << stack.bexlo.output();
  EXPECT_EQ(summary.at("result").at("status"), "Summary generated successfully");
  ASSERT_TRUE(summary.at("result").at("full_text").is_string());
  EXPECT_TRUE(std::filesystem::is_regular_file(stack.cached_model()));

  net::MultipartBody markdown_form;
  markdown_form.field("text", "Başlık\nBirinci satır.");
  const Json markdown = client.run("/tasks/text2markdown", markdown_form);
  ASSERT_EQ(markdown.value("status", ""), "SUCCESS") << markdown.dump();
  EXPECT_EQ(markdown.at("result").at("status"), "Markdown generated successfully");
  EXPECT_TRUE(markdown.at("result").at("full_text").is_string());
  EXPECT_EQ(stack.hub.gets(kModelPath), 1);
}

TEST(LanguageStack, TranslatesTextAndDocuments) {
  LanguageStack stack;
  ASSERT_TRUE(stack.bexlo.wait_for_output("Bexlo is running at", 200s)) << stack.bexlo.output();
  StackClient client(stack.bexlo.port());

  net::MultipartBody text_form;
  text_form.field("text", "Günaydın.").field("source_language", "Auto Detect").field("target_language", "English");
  const Json text = client.run("/tasks/translate-text", text_form);
  ASSERT_EQ(text.value("status", ""), "SUCCESS") << text.dump() << stack.bexlo.output();
  EXPECT_EQ(text.at("result").at("status"), "SUCCESS");
  EXPECT_EQ(text.at("result").at("original_text"), "Günaydın.");

  translate_testing::write_paragraphs_pdf(stack.bexlo.dir() / "letter.pdf", "Dear",
                                          {" reader,", "The second paragraph."});
  net::MultipartBody document_form;
  document_form.file_from_path("file", "letter.pdf", "application/pdf", stack.bexlo.dir() / "letter.pdf");
  document_form.field("source_language", "English").field("target_language", "Turkish");
  const Json document = client.run("/tasks/translate-document", document_form);
  ASSERT_EQ(document.value("status", ""), "SUCCESS") << document.dump() << stack.bexlo.output();
  const Json& result = document.at("result");
  EXPECT_EQ(result.at("status"), "Document translated successfully");
  const std::string url = result.at("download_url");
  ASSERT_TRUE(url.starts_with("/outputs/") && url.ends_with("_translated.pdf")) << url;
  ASSERT_TRUE(client.fetch(url, stack.bexlo.dir() / "translated.pdf"));
  EXPECT_EQ(testkit::read_file(stack.bexlo.dir() / "translated.pdf").substr(0, 5), "%PDF-");
  EXPECT_EQ(stack.hub.gets(kModelPath), 1);
}

}  // namespace
}  // namespace bexlo
