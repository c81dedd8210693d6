// The PDF-to-Word route through the real `bexlo` stack: upload, the
// orchestrator queues, the native runtime starts worker-pdf2word, the
// result record and the download.
#include <gtest/gtest.h>
#include <signal.h>

#include "native/bexlo_command.h"
#include "native/native_testing.h"
#include "native/stack_client.h"
#include "net/client.h"
#include "net/multipart_body.h"
#include "pdf_to_docx/office.h"
#include "pdf_to_docx/source_document.h"
#include "testkit/pdf_fixtures.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;

// One upload that can't be converted and one that can go through the same running stack, the bad
// one first, so the good one also shows that a refusal leaves the stack usable.
TEST(Pdf2WordStack, UploadConvertAndDownload) {
  BexloCommand bexlo;
  testkit::make_pdf(bexlo.dir() / "minutes.pdf", 2, "Minutes");
  testkit::write_file(bexlo.dir() / "broken.pdf", "not a PDF\n");
  process::Child running = bexlo.spawn();
  // Uploads need the stack up, so the test ends here, with the output so far, if this text hasn't
  // appeared within 200 seconds.
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();

  StackClient client(bexlo.port());
  auto submit = [&](const std::string& name) {
    net::MultipartBody form;
    form.file_from_path("file", name, "application/pdf", bexlo.dir() / name);
    return client.run("/tasks/pdf2word", form);
  };

  // A refused file still ends as SUCCESS; only the result, an object whose single key is "error",
  // tells it from a conversion.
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
  // The stored base has 36 characters and ".docx" adds 5, so 41 in all; "minutes.docx", with 12,
  // would fail.
  EXPECT_TRUE(name.size() == 36 + 5 && name.ends_with(".docx")) << "the stored name's base: " << name;

  ASSERT_TRUE(
      client.fetch(result.at("download_url").get<std::string>() + "?download=true", bexlo.dir() / "minutes.docx"));
  EXPECT_EQ(docx_testing::normal_words(docx_testing::pandoc_read(bexlo.dir() / "minutes.docx", "plain")),
            docx_testing::normal_words("Minutes page 1 Minutes page 2"));

  // SIGTERM must end the stack with exit code 0 within 120 seconds; an empty wait result means it
  // was still running.
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
