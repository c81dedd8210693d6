// Times our merge and split against mutool and qpdf doing the same work on
// the same files in the same run, and prints medians and ratios
// (ours / reference; below 1 means we are faster).
//
// Usage: bench_pdf_tools [repetitions]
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

}  // namespace

int main(int argc, char** argv) {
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
