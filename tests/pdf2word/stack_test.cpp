// The PDF-to-Word route through the real `bexlo` stack: upload, the
// orchestrator queues, the native runtime starts worker-pdf2word, the
// result record and the download.
#include <gtest/gtest.h>
#include <signal.h>

#include "native/bexlo_command.h"
#include "native/native_testing.h"
#include "net/client.h"
#include "net/multipart_body.h"
#include "pdf_to_docx/office.h"
#include "pdf_to_docx/source_document.h"
#include "testkit/pdf_fixtures.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;

Json follow(std::uint16_t port, const std::string& task_id) {
  net::ClientRequest poll;
  poll.port = port;
  poll.target = "/tasks/" + task_id;
  Json status;
  EXPECT_TRUE(native::testing::eventually(
      [&] {
        status = net::http_request(poll).json();
        return status.value("status", "") == "SUCCESS" || status.value("status", "") == "FAILURE";
      },
      120s))
      << status.dump();
  return status;
}

TEST(Pdf2WordStack, UploadConvertAndDownload) {
  BexloCommand bexlo;
  testkit::make_pdf(bexlo.dir() / "minutes.pdf", 2, "Minutes");
  testkit::write_file(bexlo.dir() / "broken.pdf", "not a PDF\n");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();

  auto submit = [&](const std::string& name) {
    net::MultipartBody form;
    form.file_from_path("file", name, "application/pdf", bexlo.dir() / name);
    net::ClientRequest post;
    post.method = net::http::verb::post;
    post.port = bexlo.port();
    post.target = "/tasks/pdf2word";
    post.timeout = 60s;
    const auto answer = net::http_request(post, form);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return follow(bexlo.port(), answer.json().at("task_id").get<std::string>());
  };

  const Json broken = submit("broken.pdf");
  EXPECT_EQ(broken.value("status", ""), "SUCCESS") << broken.dump();
  EXPECT_EQ(broken.at("result").size(), 1u) << broken.dump();
  EXPECT_TRUE(broken.at("result").contains("error")) << broken.dump();

  const Json done = submit("minutes.pdf");
  ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump();
  const Json& result = done.at("result");
  EXPECT_EQ(result.at("status"), "PDF converted successfully");
  const std::string name = result.at("output_file");
  EXPECT_EQ(result.at("download_url"), "/outputs/" + name);
  EXPECT_TRUE(name.size() == 36 + 5 && name.ends_with(".docx")) << "the stored name's base: " << name;

  net::ClientRequest get;
  get.port = bexlo.port();
  get.target = result.at("download_url").get<std::string>() + "?download=true";
  const auto file = net::http_request(get);
  ASSERT_EQ(file.status, 200u);
  testkit::write_file(bexlo.dir() / "minutes.docx", file.body);
  EXPECT_EQ(docx_testing::normal_words(docx_testing::pandoc_read(bexlo.dir() / "minutes.docx", "plain")),
            docx_testing::normal_words("Minutes page 1 Minutes page 2"));

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
