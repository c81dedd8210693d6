// Markdown to Word with the real Pandoc; the results are read back by Pandoc.
#include "tools/md2word/md2word.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "doc_fixtures.h"
#include "testkit/temp_dir.h"

namespace bexlo::tools::md2word {
namespace {

namespace fs = std::filesystem;

class MarkdownToWord : public testkit::ToolFolders {
 protected:
  MarkdownToWord() : ToolFolders("bexlo-md2word") {}

  std::string docx_text(const std::string& name) {
    return testkit::command_output({"pandoc", "-f", "docx", "-t", "plain", (outputs / name).string()});
  }
};

TEST_F(MarkdownToWord, AStoredFileWinsOverAPastedText) {
  testkit::write_file(inputs / "notes.MD", "# Başlık\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```cpp\nint x = 1;\n```\n");
  const Json result = markdown_to_word(std::string("notes.MD"), std::string("ignored text"), inputs, outputs);
  EXPECT_EQ(result, (Json{{"download_url", "/outputs/notes_converted.docx"}, {"output_file", "notes_converted.docx"}}));
  const std::string text = docx_text("notes_converted.docx");
  EXPECT_NE(text.find("Başlık"), std::string::npos) << text;
  EXPECT_NE(text.find("int x = 1;"), std::string::npos) << text;
  EXPECT_EQ(text.find("ignored"), std::string::npos) << text;
  EXPECT_EQ(folder(outputs), std::vector<std::string>{"notes_converted.docx"});
}

// Two pastes converted at once: each input and each output under its task's
// id, so each job downloads its own document.
TEST_F(MarkdownToWord, PastesAreStoredAndConvertedUnderTheirTasksNames) {
  auto first = std::async(std::launch::async, [&] {
    return markdown_to_word(std::nullopt, std::string("first *paste*"), inputs, outputs, {}, "task-1");
  });
  auto second = std::async(std::launch::async, [&] {
    return markdown_to_word(std::nullopt, std::string("second **paste**"), inputs, outputs, {}, "task-2");
  });
  EXPECT_EQ(first.get(), (Json{{"download_url", "/outputs/pasted_text_task-1_converted.docx"},
                               {"output_file", "pasted_text_task-1_converted.docx"}}));
  EXPECT_EQ(second.get(), (Json{{"download_url", "/outputs/pasted_text_task-2_converted.docx"},
                                {"output_file", "pasted_text_task-2_converted.docx"}}));
  EXPECT_EQ(folder(inputs), (std::vector<std::string>{"pasted_text_task-1.md", "pasted_text_task-2.md"}));
  EXPECT_EQ(testkit::read_file(inputs / "pasted_text_task-1.md"), "first *paste*");
  EXPECT_EQ(testkit::read_file(inputs / "pasted_text_task-2.md"), "second **paste**");
  const std::string one = docx_text("pasted_text_task-1_converted.docx");
  const std::string two = docx_text("pasted_text_task-2_converted.docx");
  EXPECT_NE(one.find("first paste"), std::string::npos) << one;
  EXPECT_EQ(one.find("second"), std::string::npos) << one;
  EXPECT_NE(two.find("second paste"), std::string::npos) << two;
  EXPECT_EQ(two.find("first"), std::string::npos) << two;
}

// A task id that cannot stand in a file name is never put into one.
TEST_F(MarkdownToWord, AnIdThatIsNoPlainNameGivesAFreshOne) {
  for (const std::string& id : std::vector<std::string>{"", "../../etc/x", "a b", std::string(65, 'a')}) {
    const Json result = markdown_to_word(std::nullopt, std::string("text"), inputs, outputs, {}, id);
    const std::string name = result.value("output_file", "");
    ASSERT_EQ(name.rfind("pasted_text_", 0), 0u) << result.dump();
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find(' '), std::string::npos) << name;
    EXPECT_TRUE(fs::is_regular_file(outputs / name)) << name;
  }
  EXPECT_EQ(folder(outputs).size(), 4u);
}

TEST_F(MarkdownToWord, PicturesNeverPullOtherFilesIntoTheDocument) {
  testkit::write_file(dir / "private.png", std::string("\x89PNG\r\n\x1a\n", 8) + "private bytes");
  const std::string markdown = "See ![the private file](" + (dir / "private.png").string() +
                               ") and ![a web picture](http://127.0.0.1:9/x.png).\n";
  const Json result = markdown_to_word(std::nullopt, markdown, inputs, outputs, {}, "p1");
  ASSERT_EQ(result.value("output_file", ""), "pasted_text_p1_converted.docx") << result.dump();
  const Json package = testkit::read_ooxml_package(outputs / "pasted_text_p1_converted.docx");
  for (const auto& part : package.at("parts")) EXPECT_EQ(part.get<std::string>().find("media/"), std::string::npos);
  const std::string text = docx_text("pasted_text_p1_converted.docx");
  EXPECT_NE(text.find("See the private file and a web picture."), std::string::npos) << text;
}

TEST_F(MarkdownToWord, BadInputIsAnsweredInsideTheRecord) {
  EXPECT_EQ(markdown_to_word(std::string("absent.md"), std::nullopt, inputs, outputs),
            (Json{{"error", "Input file not found."}}));
  EXPECT_EQ(markdown_to_word(std::nullopt, std::nullopt, inputs, outputs), (Json{{"error", "No input provided."}}));
  EXPECT_EQ(markdown_to_word(std::nullopt, std::string(), inputs, outputs), (Json{{"error", "No input provided."}}));
  // Windows-1254 Turkish: Pandoc would read it as Latin-1 and garble it.
  testkit::write_file(inputs / "cp1254.md",
                      "# \xDE"
                      "ehir \xFD\xF0\xFE\n");
  EXPECT_EQ(markdown_to_word(std::string("cp1254.md"), std::nullopt, inputs, outputs),
            (Json{{"error", "The Markdown file is not UTF-8 text."}}));
  Md2WordOptions broken;
  broken.pandoc = "false";
  testkit::write_file(inputs / "ok.md", "fine\n");
  EXPECT_EQ(markdown_to_word(std::string("ok.md"), std::nullopt, inputs, outputs, broken),
            (Json{{"error", "Pandoc conversion failed: exit status 1"}}));
  EXPECT_EQ(folder(outputs), std::vector<std::string>{});
}

// Markdown of about `bytes` bytes: headings, paragraphs with emphasis, lists.
std::string long_markdown(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i)
    text += "## Section " + std::to_string(i) +
            "\n\nSome *emphasis*, some **strong** words and `code` in a paragraph that goes on.\n\n- one\n- two\n\n";
  return text;
}

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

TEST_F(MarkdownToWord, PandocOverItsMemoryLimitFailsWithAClearMessageAndTheNextTaskRuns) {
  // About 3 MiB: Pandoc needs some 500 MiB for it, far above the limit set here.
  testkit::write_file(inputs / "big.md", long_markdown(3 * 1024 * 1024));
  {
    ScopedEnv limit("BEXLO_PROGRAM_MEMORY_MB", "200");
    EXPECT_EQ(markdown_to_word(std::string("big.md"), std::nullopt, inputs, outputs),
              (Json{{"error",
                     "The conversion needed more memory than its limit of 200 MiB; try a smaller Markdown file."}}));
    EXPECT_EQ(folder(outputs), std::vector<std::string>{});
  }
  // The process that ran it goes on, and so does the next conversion.
  testkit::write_file(inputs / "small.md", "# Still here\n");
  EXPECT_EQ(markdown_to_word(std::string("small.md"), std::nullopt, inputs, outputs).value("output_file", ""),
            "small_converted.docx");
  EXPECT_NE(docx_text("small_converted.docx").find("Still here"), std::string::npos);
}

TEST_F(MarkdownToWord, MarkdownOverTheSizeCapIsRefusedBeforePandocRuns) {
  Md2WordOptions options;
  options.max_input_bytes = 2 * 1024 * 1024;
  options.pandoc = "pandoc-must-not-run";  // a start would be answered as "Pandoc conversion failed"
  const std::string text = long_markdown(3 * 1024 * 1024);
  testkit::write_file(inputs / "big.md", text);
  const Json from_file = markdown_to_word(std::string("big.md"), std::nullopt, inputs, outputs, options);
  EXPECT_EQ(from_file.value("error", ""), "The Markdown text is too large (3.0 MiB); at most 2 MiB can be converted.");
  const Json pasted = markdown_to_word(std::nullopt, text, inputs, outputs, options);
  EXPECT_EQ(pasted, from_file);
  EXPECT_EQ(folder(outputs), std::vector<std::string>{});
}

}  // namespace
}  // namespace bexlo::tools::md2word
