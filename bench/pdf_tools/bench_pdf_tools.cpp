// Times our merge and split against mutool and qpdf doing the same work on
// the same files in the same run, and prints medians and ratios
// (ours / reference; below 1 means we are faster).
//
// Usage: bench_pdf_tools [repetitions]
//        bench_pdf_tools large [pages] [reference limit in seconds]
// The second form times split, merge and delete on one document of many
// pages (200,000 by default) in a flat page tree, where any per-page walk of
// the tree makes the cost grow with the square of the pages; a reference
// still running at the limit is stopped and shown as "> limit".
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pdf/document.h"
#include "testkit/pdf_objects.h"
#include "tools/pdf_merge/merge.h"
#include "tools/pdf_split/split.h"

namespace fs = std::filesystem;
using bexlo::pdf::Document;

namespace {

void make_pdf(const fs::path& path, int pages, const std::string& label) {
  Document document = Document::create();
  for (int page = 1; page <= pages; ++page) document.append_text_page(label + " page " + std::to_string(page));
  document.save(path);
}

void shell(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

double median_ms(int repetitions, const std::function<void()>& run) {
  run();  // warm-up: page cache, MuPDF's font loading, the programs' first start
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Row {
  std::string what;
  double ms;
};

void report(const std::string& title, double ours, const std::vector<Row>& references) {
  std::printf("\n%s\n  %-44s %9.2f ms\n", title.c_str(), "ours", ours);
  for (const Row& row : references) {
    std::printf("  %-44s %9.2f ms   ours/this = %.2f\n", row.what.c_str(), row.ms, ours / row.ms);
  }
}

// A flat page tree of `pages` pages, each with its own one-line content,
// written directly: building it page by page would itself be the slow part.
void make_flat_pdf(const fs::path& path, int pages) {
  std::vector<std::string> objects;
  objects.reserve(3 + 2 * static_cast<std::size_t>(pages));
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int page = 0; page < pages; ++page) kids += std::to_string(4 + 2 * page) + " 0 R ";
  objects.push_back("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int page = 1; page <= pages; ++page) {
    const int contents = 5 + 2 * (page - 1);
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
        std::to_string(contents) + " 0 R >>");
    objects.push_back(
        bexlo::testkit::pdf_stream("", "BT /F1 24 Tf 72 712 Td (page " + std::to_string(page) + ") Tj ET"));
  }
  const std::string out = bexlo::testkit::assemble_pdf(objects);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file) != 0) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

double once_ms(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A reference command's time, or a negative value when it was still running
// at `limit_s` and was stopped.
double reference_ms(const std::string& command, int limit_s) {
  double ms = 0;
  int status = 0;
  ms = once_ms([&] {
    status = std::system(("timeout " + std::to_string(limit_s) + " " + command + " >/dev/null 2>&1").c_str());
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 124) return -1;
  if (status != 0) throw std::runtime_error("failed: " + command);
  return ms;
}

void report_large(const std::string& title, double ours, const std::vector<std::pair<std::string, double>>& references,
                  int limit_s) {
  std::printf("\n%s\n  %-52s %10.0f ms\n", title.c_str(), "ours", ours);
  for (const auto& [what, ms] : references) {
    if (ms < 0) {
      std::printf("  %-52s %10s      ours/this < %.3f (stopped at %d s)\n", what.c_str(), "> limit",
                  ours / (limit_s * 1000.0), limit_s);
    } else {
      std::printf("  %-52s %10.0f ms   ours/this = %.2f\n", what.c_str(), ms, ours / ms);
    }
  }
}

int large(int pages, int limit_s) {
  const fs::path work = fs::temp_directory_path() / ("bexlo-bench-pdf-large-" + std::to_string(::getpid()));
  const fs::path in = work / "in", out = work / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  make_flat_pdf(in / "flat.pdf", pages);
  make_pdf(in / "small.pdf", 3, "Small");
  const std::string flat = (in / "flat.pdf").string(), small = (in / "small.pdf").string(), o = out.string();
  std::printf("pdf_tools, many pages: one document of %d pages in a flat tree (%.1f MB), one run each\n", pages,
              static_cast<double>(fs::file_size(in / "flat.pdf")) / 1e6);

  const int step = pages / 10;
  std::vector<long long> points;
  for (int i = 1; i < 10; ++i) points.push_back(static_cast<long long>(i) * step);
  const double split_ours = once_ms([&] { bexlo::tools::pdf_split::split_pdf("s", "flat.pdf", points, in, out); });
  const double split_qpdf =
      reference_ms("qpdf " + flat + " --split-pages=" + std::to_string(step) + " " + o + "/q-%d.pdf", limit_s);
  const double split_mutool =
      reference_ms("mutool merge -o " + o + "/m1.pdf " + flat + " 1-" + std::to_string(step), limit_s);
  report_large("split into 10 parts (ours also writes the stored zip)", split_ours,
               {{"qpdf --split-pages, one run for all parts", split_qpdf},
                {"mutool merge of the first part alone", split_mutool}},
               limit_s);

  const double merge_ours = once_ms([&] {
    bexlo::tools::pdf_merge::merge_pdfs("m", {"flat.pdf", "small.pdf"}, in, out);
  });
  const double merge_qpdf = reference_ms("qpdf --empty --pages " + flat + " " + small + " -- " + o + "/q.pdf", limit_s);
  const double merge_mutool = reference_ms("mutool merge -o " + o + "/m.pdf " + flat + " " + small, limit_s);
  report_large("merge it with a 3-page document", merge_ours,
               {{"qpdf --empty --pages", merge_qpdf}, {"mutool merge", merge_mutool}}, limit_s);

  const std::string kept_ranges = "1," + std::to_string(step + 1) + "-" + std::to_string(pages);
  const double delete_ours = once_ms(
      [&] { bexlo::tools::pdf_split::delete_pdf_pages("d", "flat.pdf", "2-" + std::to_string(step), in, out); });
  const double delete_qpdf =
      reference_ms("qpdf --empty --pages " + flat + " " + kept_ranges + " -- " + o + "/qd.pdf", limit_s);
  const double delete_mutool = reference_ms("mutool merge -o " + o + "/md.pdf " + flat + " " + kept_ranges, limit_s);
  report_large("delete pages 2-" + std::to_string(step), delete_ours,
               {{"qpdf --pages", delete_qpdf}, {"mutool merge of the kept pages", delete_mutool}}, limit_s);
  fs::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "large") {
    return large(argc > 2 ? std::max(10, std::atoi(argv[2])) : 200000,
                 argc > 3 ? std::max(1, std::atoi(argv[3])) : 120);
  }
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const fs::path work = fs::temp_directory_path() / ("bexlo-bench-pdf-" + std::to_string(::getpid()));
  fs::create_directories(work / "in");
  const fs::path in = work / "in";
  const fs::path out = work / "out";
  fs::create_directories(out);

  make_pdf(in / "a.pdf", 100, "A");
  make_pdf(in / "b.pdf", 100, "B");
  make_pdf(in / "c.pdf", 100, "C");
  make_pdf(in / "big.pdf", 300, "Big");
  const std::string a = (in / "a.pdf").string(), b = (in / "b.pdf").string(), c = (in / "c.pdf").string();
  const std::string big = (in / "big.pdf").string(), o = out.string();
  std::printf("pdf_tools benchmark: %d repetitions, median of each; inputs 3 x 100 pages and 1 x 300 pages\n",
              repetitions);

  const double start_mutool = median_ms(repetitions, [] { shell("mutool -v"); });
  const double start_qpdf = median_ms(repetitions, [] { shell("qpdf --version"); });

  const double merge_ours = median_ms(repetitions, [&] {
    bexlo::tools::pdf_merge::merge_pdfs("bench", {"a.pdf", "b.pdf", "c.pdf"}, in, out);
  });
  const double merge_mutool =
      median_ms(repetitions, [&] { shell("mutool merge -o " + o + "/m.pdf " + a + " " + b + " " + c); });
  const double merge_qpdf =
      median_ms(repetitions, [&] { shell("qpdf --empty --pages " + a + " " + b + " " + c + " -- " + o + "/q.pdf"); });
  report("merge 3 x 100 pages", merge_ours, {{"mutool merge", merge_mutool}, {"qpdf --empty --pages", merge_qpdf}});

  const double split_ours = median_ms(repetitions, [&] {
    bexlo::tools::pdf_split::split_pdf("bench", "big.pdf", {100, 200}, in, out);
  });
  const double split_mutool = median_ms(repetitions, [&] {
    for (const char* range : {"1-100", "101-200", "201-300"}) {
      shell("mutool merge -o " + o + "/ms-" + range + ".pdf " + big + " " + range);
    }
  });
  const double split_qpdf = median_ms(repetitions, [&] {
    for (const char* range : {"1-100", "101-200", "201-300"}) {
      shell("qpdf --empty --pages " + big + " " + range + " -- " + o + "/qs-" + range + ".pdf");
    }
  });
  report("split 300 pages at 100,200 (ours also writes the stored zip)", split_ours,
         {{"mutool merge, 3 runs", split_mutool}, {"qpdf --pages, 3 runs", split_qpdf}});

  std::printf(
      "\nprocess start alone: mutool -v %.2f ms, qpdf --version %.2f ms (included in their figures;\n"
      "ours run in-process and fsync each output before renaming it into place)\n",
      start_mutool, start_qpdf);
  fs::remove_all(work);
  return 0;
}
