// Damaged, crafted and encrypted PDFs given to the page tools: each either
// works on the pages the file really holds or fails with a clear message,
// and a failure leaves nothing in the outputs folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "output_files.h"
#include "pdf/document.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/pdf_objects.h"
#include "testkit/temp_dir.h"
#include "tools/pdf_merge/merge.h"
#include "tools/pdf_split/split.h"

namespace bexlo::tools {
namespace {

using pdf::Document;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::TempDir;

// Object k (from 1) is objects[k - 1]; the catalogue is object 1 unless
// `trailer` says otherwise.
std::string raw_pdf(const std::vector<std::string>& objects, const std::string& trailer = "/Root 1 0 R") {
  return testkit::assemble_pdf(objects, trailer);
}

// A page showing `text`, whose font and media box may come from its parent.
std::string page(const std::string& parent, const std::string& contents, bool own_resources = true) {
  return "<< /Type /Page /Parent " + parent + " /Contents " + contents +
         (own_resources ? " /MediaBox [0 0 612 792] /Resources << /Font << /F1 9 0 R >> >>" : "") + " >>";
}
std::string contents(const std::string& text) {
  const std::string stream = "BT /F1 24 Tf 72 712 Td (" + text + ") Tj ET";
  return "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream";
}
const std::string kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

// Objects 1 catalogue, 2 root node, 3-5 pages, 6-8 their contents, 9 the
// font; `root` is the root node's dictionary.
std::vector<std::string> three_pages(const std::string& root) {
  return {"<< /Type /Catalog /Pages 2 0 R >>",
          root,
          page("2 0 R", "6 0 R"),
          page("2 0 R", "7 0 R"),
          page("2 0 R", "8 0 R"),
          contents("one"),
          contents("two"),
          contents("three"),
          kFont};
}

// What a program prints, and whether it ended well.
std::pair<std::string, bool> run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>/dev/null").c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, got);
  const int status = ::pclose(pipe.release());
  return {out, status == 0};
}

// The page count qpdf reads, an independent check of what we wrote.
int qpdf_pages(const std::filesystem::path& path) {
  auto [out, ok] = run("qpdf --show-npages '" + path.string() + "'");
  return ok ? std::stoi(out) : -1;
}

class HostilePdf : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path inputs = dir / "inputs";
  std::filesystem::path outputs = dir / "outputs";

  void write(const std::string& name, const std::string& bytes) { testkit::write_file(inputs / name, bytes); }
  // Runs `work`, which must fail with exactly `message` and leave no output.
  template <class Work>
  void expect_refused(Work work, const std::string& message) {
    try {
      work();
      ADD_FAILURE() << "succeeded";
    } catch (const pdf::PdfError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_THAT(files_in(outputs), IsEmpty());
  }
};

TEST_F(HostilePdf, ClaimedCountsAreIgnoredForTheRealTree) {
  // A few hundred bytes claiming a billion pages, or a negative count: the
  // tools see the pages the tree holds, at once.
  for (const std::string count : {"1000000000", "-5", "0"}) {
    SCOPED_TRACE(count);
    std::filesystem::remove_all(outputs);
    write("claims.pdf", raw_pdf(three_pages("<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count " + count + " >>")));
    EXPECT_EQ(Document::open(inputs / "claims.pdf").page_count(), 3);

    const auto start = std::chrono::steady_clock::now();
    pdf_split::delete_pdf_pages("d", "claims.pdf", "2", inputs, outputs);
    EXPECT_THAT(testkit::page_texts(outputs / "d_deleted.pdf"), ElementsAre("one", "three"));
    EXPECT_EQ(qpdf_pages(outputs / "d_deleted.pdf"), 2) << "the output claims its true count";

    pdf_split::split_pdf("s", "claims.pdf", {1}, inputs, outputs);
    EXPECT_THAT(testkit::page_texts(outputs / "s_part2_2-3.pdf"), ElementsAre("two", "three"));
    EXPECT_EQ(qpdf_pages(outputs / "s_part2_2-3.pdf"), 2);
    // A billion pages walked or allocated would take far longer than this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST_F(HostilePdf, DamagedOrEmptyTreesFailClearlyAndLeaveNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> objects;
    std::string message;
  };
  auto with_root = [](const std::string& root) { return three_pages(root); };
  std::vector<std::string> no_catalogue = three_pages("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  no_catalogue[0] = "42";
  std::vector<std::string> no_pages_key = three_pages("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  no_pages_key[0] = "<< /Type /Catalog >>";
  // Object 4 becomes an inner node holding the pages 3 and 5 below the root.
  std::vector<std::string> shared = three_pages("<< /Type /Pages /Kids [4 0 R 4 0 R] /Count 4 >>");
  shared[3] = "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 5 0 R] /Count 2 >>";
  const Case cases[] = {
      {"cycle through the root", with_root("<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>"), Document::kDamagedTree},
      {"a subtree met twice", shared, Document::kDamagedTree},
      {"a page met twice", with_root("<< /Type /Pages /Kids [3 0 R 4 0 R 3 0 R] /Count 3 >>"), Document::kDamagedTree},
      {"a kid that is a stream", with_root("<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 2 >>"), Document::kDamagedTree},
      {"a kid that is a font", with_root("<< /Type /Pages /Kids [3 0 R 9 0 R] /Count 2 >>"), Document::kDamagedTree},
      {"a kid that is a number", with_root("<< /Type /Pages /Kids [3 0 R 42] /Count 2 >>"), Document::kDamagedTree},
      {"a kid that is missing", with_root("<< /Type /Pages /Kids [3 0 R 77 0 R] /Count 2 >>"), Document::kDamagedTree},
      {"a catalogue that is a number", no_catalogue, Document::kDamagedTree},
      {"a catalogue without pages", no_pages_key, Document::kDamagedTree},
      {"no page at all", with_root("<< /Type /Pages /Kids [] /Count 0 >>"), Document::kNoPages},
      {"a root without kids", with_root("<< /Type /Pages /Count 3 >>"), Document::kNoPages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(outputs);
    write("bad.pdf", raw_pdf(c.objects));
    // Part 1 would be written before the damage is met, were the tree read page by page.
    expect_refused([&] { pdf_split::split_pdf("s", "bad.pdf", {1, 2}, inputs, outputs); }, c.message);
    expect_refused([&] { pdf_split::delete_pdf_pages("d", "bad.pdf", "1", inputs, outputs); }, c.message);
  }
}

TEST_F(HostilePdf, APartOfAFailedSplitIsRemoved) {
  testkit::make_pdf(inputs / "in.pdf", 4, "P");
  // A folder where the second part would go makes its save fail after the first was written.
  std::filesystem::create_directories(outputs / "s_part2_3-4.pdf");
  EXPECT_ANY_THROW(pdf_split::split_pdf("s", "in.pdf", {2}, inputs, outputs));
  EXPECT_EQ(files_in(outputs), std::vector<std::string>{"s_part2_3-4.pdf"}) << "only the folder that was there";
}

TEST_F(HostilePdf, AFullDiskFailsClearlyLeavesNoPartAndWorksOnceSpaceIsFreed) {
  const std::filesystem::path disk = dir / "disk";
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "mounting a small file system needs privileges this run lacks";
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::filesystem::path on_disk = disk / "outputs";
  testkit::make_pdf(inputs / "in.pdf", 60, "P");
  testkit::write_file(disk / "filler", std::string(240 * 1024, 'f'));

  for (const bool split : {true, false}) {
    SCOPED_TRACE(split ? "split" : "delete");
    try {
      if (split) {
        pdf_split::split_pdf("s", "in.pdf", {20, 40}, inputs, on_disk);
      } else {
        pdf_split::delete_pdf_pages("d", "in.pdf", "1", inputs, on_disk);
      }
      ADD_FAILURE() << "succeeded on a full disk";
    } catch (const std::exception& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
    EXPECT_THAT(files_in(on_disk), IsEmpty()) << "no part and no .part file";
  }

  std::filesystem::remove(disk / "filler");
  pdf_split::split_pdf("s", "in.pdf", {20, 40}, inputs, on_disk);
  EXPECT_EQ(files_in(on_disk),
            (std::vector<std::string>{"s_part1_1-20.pdf", "s_part2_21-40.pdf", "s_part3_41-60.pdf", "s_split.zip"}));
}

TEST_F(HostilePdf, InheritedPageAttributesSurviveTheNewTree) {
  // The font and media box live on an inner node: pages kept or copied
  // without them would show nothing.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 3 >>",
                                      page("4 0 R", "6 0 R", false),
                                      "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] "
                                      "/Resources << /Font << /F1 9 0 R >> >> >>",
                                      "<< /Type /Pages /Parent 2 0 R /Kids [10 0 R 11 0 R] /Count 2 /MediaBox [0 0 "
                                      "612 792] /Resources << /Font << /F1 9 0 R >> >> >>",
                                      contents("one"),
                                      contents("two"),
                                      contents("three"),
                                      kFont,
                                      page("5 0 R", "7 0 R", false),
                                      page("5 0 R", "8 0 R", false)};
  write("nested.pdf", raw_pdf(objects));
  pdf_split::delete_pdf_pages("d", "nested.pdf", "2", inputs, outputs);
  EXPECT_THAT(testkit::page_texts(outputs / "d_deleted.pdf"), ElementsAre("one", "three"));
  pdf_split::split_pdf("s", "nested.pdf", {2}, inputs, outputs);
  EXPECT_THAT(testkit::page_texts(outputs / "s_part1_1-2.pdf"), ElementsAre("one", "two"));
  pdf_merge::merge_pdfs("m", {"nested.pdf", "nested.pdf"}, inputs, outputs);
  EXPECT_THAT(testkit::page_texts(outputs / "m_merged.pdf"), ElementsAre("one", "two", "three", "one", "two", "three"));
  EXPECT_EQ(qpdf_pages(outputs / "m_merged.pdf"), 6);
}

TEST_F(HostilePdf, APasswordToOpenFailsClearlyAnOwnerPasswordAloneDoesNot) {
  testkit::make_pdf(inputs / "plain.pdf", 2, "Plain");
  testkit::make_pdf(dir / "source.pdf", 3, "Locked");
  const std::string source = (dir / "source.pdf").string();
  ASSERT_TRUE(
      run("qpdf --encrypt secret owner 256 -- '" + source + "' '" + (inputs / "user.pdf").string() + "'").second);
  ASSERT_TRUE(run("qpdf --encrypt '' owner 256 -- '" + source + "' '" + (inputs / "owner.pdf").string() + "'").second);

  const char* locked = Document::kPasswordProtected;
  expect_refused([&] { pdf_merge::merge_pdfs("m", {"plain.pdf", "user.pdf"}, inputs, outputs); }, locked);
  expect_refused([&] { pdf_merge::merge_pdfs("m", {"user.pdf", "plain.pdf"}, inputs, outputs); }, locked);
  expect_refused([&] { pdf_split::split_pdf("s", "user.pdf", {1}, inputs, outputs); }, locked);
  expect_refused([&] { pdf_split::delete_pdf_pages("d", "user.pdf", "1", inputs, outputs); }, locked);

  // Opens without a password: worked on, and the output reads without one,
  // checked by programs other than ours.
  auto readable = [&](const std::filesystem::path& path, const std::string& expected_text, int pages) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(qpdf_pages(path), pages);
    auto [text, ok] = run("mutool draw -q -F txt -o - '" + path.string() + "'");
    EXPECT_TRUE(ok);
    EXPECT_NE(text.find(expected_text), std::string::npos) << text;
  };
  pdf_merge::merge_pdfs("m1", {"owner.pdf", "plain.pdf"}, inputs, outputs);
  readable(outputs / "m1_merged.pdf", "Plain page 2", 5);
  readable(outputs / "m1_merged.pdf", "Locked page 3", 5);
  pdf_merge::merge_pdfs("m2", {"plain.pdf", "owner.pdf"}, inputs, outputs);
  readable(outputs / "m2_merged.pdf", "Locked page 1", 5);
  pdf_split::split_pdf("s", "owner.pdf", {1}, inputs, outputs);
  readable(outputs / "s_part2_2-3.pdf", "Locked page 3", 2);
  pdf_split::delete_pdf_pages("d", "owner.pdf", "1", inputs, outputs);
  readable(outputs / "d_deleted.pdf", "Locked page 2", 2);
  EXPECT_EQ(std::string(testkit::page_texts(outputs / "d_deleted.pdf").at(0)), "Locked page 2");
}

}  // namespace
}  // namespace bexlo::tools
