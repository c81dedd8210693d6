// The document tools through the whole stack: the real `bexlo` command, its
// orchestrator, Redis and the workers it starts on demand.
#include <gtest/gtest.h>
#include <signal.h>

#include "bexlo_command.h"
#include "native_testing.h"
#include "net/client.h"
#include "net/multipart_body.h"
#include "stack_client.h"
#include "testkit/pdf_fixtures.h"
#include "tools/doc_fixtures.h"
#include "tools/ppt2pdf/conversions.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;
using testing::BexloCommand;
using testing::StackClient;

// Fixtures are made first, then one running stack serves every conversion in turn. Each step posts
// a form, waits for the task's last record, downloads the result and opens it with an independent
// reader, so a SUCCESS record with a broken file still fails.
TEST(DocumentToolsEndToEnd, EveryRouteWorksThroughTheStack) {
  BexloCommand bexlo;
  const auto files = bexlo.dir() / "files";
  std::filesystem::create_directories(files / "in");
  testkit::make_picture_pdf(files / "photo.pdf", 360);
  // Two landscape pages and one portrait page: the slides step below expects three slides and
  // mixed_page_sizes true from exactly this list.
  testkit::make_sized_pdf(files / "slides.pdf", {{842, 595}, {842, 595}, {595, 842}});
  testkit::render_html_to_png("<p>Yarın sabah İzmir'e gidiyoruz.</p>", files / "note.png", 100);
  // A presentation of our own making for the PowerPoint route.
  testkit::make_sized_pdf(files / "in" / "source.pdf", {{720, 405}, {720, 405}});
  // Reads source.pdf from the "in" folder and leaves source.pptx in `files`, where the ppt2pdf
  // upload picks it up. Its two pages are the two pages expected of talk.pdf.
  tools::ppt2pdf::pdf_to_presentation("source.pdf", files / "in", files, 144);

  process::Child running = bexlo.spawn();
  // The port is of no use until the banner appears, so a stack that doesn't come up ends the test
  // here with its output.
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();
  StackClient stack(bexlo.port());

  net::MultipartBody compress;
  compress.file_from_path("file", "photo.pdf", "application/pdf", files / "photo.pdf");
  compress.field("quality", "high");
  Json compressed = stack.run("/tasks/compress-pdf", compress);
  // A task that ended in FAILURE is also returned by run(), so the status is asserted before
  // anything under "result" is read.
  ASSERT_EQ(compressed.value("status", ""), "SUCCESS") << compressed.dump();
  stack.fetch(compressed.at("result").at("download_url"), files / "small.pdf");
  // Compares the whole list of pictures: one of 150 by 150 and nothing else.
  EXPECT_EQ(testkit::pdf_picture_sizes(files / "small.pdf"), (std::vector<std::pair<int, int>>{{150, 150}}));

  net::MultipartBody to_slides;
  to_slides.file_from_path("file", "slides.pdf", "application/pdf", files / "slides.pdf");
  Json slides = stack.run("/tasks/pdf2ppt", to_slides);
  ASSERT_EQ(slides.value("status", ""), "SUCCESS") << slides.dump();
  EXPECT_EQ(slides.at("result").at("page_count"), 3);
  EXPECT_EQ(slides.at("result").at("dpi"), 300);
  EXPECT_EQ(slides.at("result").at("mixed_page_sizes"), true);
  stack.fetch(slides.at("result").at("download_url"), files / "slides.pptx");
  int slide_parts = 0;
  const Json package = testkit::read_ooxml_package(files / "slides.pptx");
  for (const auto& part : package.at("parts")) {
    const std::string name = part;
    // Counts the slides themselves: ppt/slides/slide1.xml matches, while
    // ppt/slides/_rels/slide1.xml.rels fails the prefix and the ending.
    if (name.rfind("ppt/slides/slide", 0) == 0 && name.ends_with(".xml")) ++slide_parts;
  }
  EXPECT_EQ(slide_parts, 3);

  net::MultipartBody to_pdf;
  // Uploaded as talk.pptx although the file on disk is source.pptx; the form carries its own name
  // for the file.
  to_pdf.file_from_path("file", "talk.pptx",
                        "application/vnd.openxmlformats-officedocument.presentationml.presentation",
                        files / "source.pptx");
  Json pdf = stack.run("/tasks/ppt2pdf", to_pdf);
  ASSERT_EQ(pdf.value("status", ""), "SUCCESS") << pdf.dump();
  EXPECT_EQ(pdf.at("result").at("status"), "PowerPoint converted to PDF successfully");
  stack.fetch(pdf.at("result").at("download_url"), files / "talk.pdf");
  EXPECT_EQ(testkit::page_count(files / "talk.pdf"), 2);

  net::MultipartBody markdown;
  markdown.field("text", "# Toplantı notları\n\n- **kalın** madde\n");
  Json word = stack.run("/tasks/md2word", markdown);
  ASSERT_EQ(word.value("status", ""), "SUCCESS") << word.dump();
  // Pasted text has no file name to build on, so the output name is expected to carry the task's
  // id.
  EXPECT_EQ(word.at("result").at("output_file"), "pasted_text_" + word.value("task_id", "") + "_converted.docx");
  stack.fetch(word.at("result").at("download_url"), files / "notes.docx");
  EXPECT_NE(testkit::command_output({"pandoc", "-f", "docx", "-t", "plain", (files / "notes.docx").string()})
                .find("Toplantı notları"),
            std::string::npos);

  net::MultipartBody ocr;
  ocr.file_from_path("file", "note.png", "image/png", files / "note.png");
  Json text = stack.run("/tasks/ocr", ocr);
  ASSERT_EQ(text.value("status", ""), "SUCCESS") << text.dump();
  // An exact match, final newline included, so losing the dotless ı or the dotted İ fails the
  // test.
  EXPECT_EQ(text.at("result").at("full_text"), "Yarın sabah İzmir'e gidiyoruz.\n");
  // The Markdown result is given as a bare file name, unlike pdf_url, so the /outputs/ path is put
  // in front here.
  stack.fetch("/outputs/" + text.at("result").at("output_file").get<std::string>(), files / "note.md");
  EXPECT_EQ(testkit::read_file(files / "note.md"), "Yarın sabah İzmir'e gidiyoruz.\n");
  stack.fetch(text.at("result").at("pdf_url"), files / "note.pdf");
  // Finding the word through mutool's text output shows that the PDF holds real text and not just
  // the picture of it.
  EXPECT_NE(
      testkit::command_output({"mutool", "draw", "-q", "-F", "txt", (files / "note.pdf").string()}).find("İzmir'e"),
      std::string::npos);

  // Each tool's worker was started on demand through the control server.
  for (const char* worker : {"worker-compress", "worker-ppt2pdf", "worker-md2word", "worker-ocr"}) {
    const auto log = bexlo.data_dir() / "logs" / (std::string(worker) + ".log");
    // The worker's name is part of the expected line, as in "worker-ocr ready on queue", so
    // another worker's message can't satisfy it.
    EXPECT_NE(testkit::read_file(log).find(std::string(worker) + " ready on queue"), std::string::npos) << worker;
  }
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  // Empty when the command is still running after two minutes; the exit code can be read only
  // after this.
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo::native
