// Pages per second of our PDF-to-DOCX conversion on a 50-page text PDF,
// against LibreOffice's own PDF import saving DOCX on the same file, in the
// same run. LibreOffice's figure includes its start-up, so a one-page
// conversion is timed too and its time shown as the start-up share.
//
// Usage: bench_pdf2word [repetitions]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pdf/document.h"
#include "pdf_to_docx/convert.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPages = 50;

void shell(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string soffice(const fs::path& dir) {
  return "soffice -env:UserInstallation=file://" + (dir / "profile").string() + " --headless --norestore ";
}

// Running text in paragraphs of varied length, set by LibreOffice into a
// PDF and cut to kPages pages.
fs::path make_text_pdf(const fs::path& dir) {
  const char* words[] = {"report",  "quarter", "figures", "office",   "customers", "budget",  "planning", "review",
                         "results", "during",  "the",     "and",      "of",        "with",    "new",      "market",
                         "growth",  "team",    "project", "schedule", "delivery",  "quality", "service",  "regional"};
  std::ofstream text(dir / "long.txt");
  unsigned seed = 11;
  for (int p = 0; p < 700; ++p) {
    seed = seed * 1103515245u + 12345u;
    const int length = 20 + static_cast<int>((seed >> 16) % 90);
    for (int w = 0; w < length; ++w) {
      seed = seed * 1103515245u + 12345u;
      text << (w ? " " : "") << words[(seed >> 16) % std::size(words)];
    }
    text << ".\n";
  }
  text.close();
  shell(soffice(dir) + "--convert-to pdf --outdir " + dir.string() + " " + (dir / "long.txt").string());
  bexlo::pdf::Document document = bexlo::pdf::Document::open(dir / "long.pdf");
  if (document.page_count() < kPages) throw std::runtime_error("the text set into fewer pages than needed");
  std::vector<int> keep;
  for (int i = 0; i < kPages; ++i) keep.push_back(i);
  document.keep_pages(keep);
  document.save(dir / "text50.pdf");
  bexlo::pdf::Document one = bexlo::pdf::Document::open(dir / "long.pdf");
  one.keep_pages({0});
  one.save(dir / "text1.pdf");
  return dir / "text50.pdf";
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("bench-pdf2word-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  try {
    const fs::path pdf = make_text_pdf(dir);

    bexlo::pdf_to_docx::convert_pdf_to_docx(pdf, dir / "warm.docx");  // fonts and page cache
    std::vector<double> ours;
    for (int i = 0; i < repetitions; ++i) {
      ours.push_back(seconds([&] { bexlo::pdf_to_docx::convert_pdf_to_docx(pdf, dir / "ours.docx"); }));
    }
    std::sort(ours.begin(), ours.end());
    const double ours_s = ours[ours.size() / 2];

    const std::string import = soffice(dir) + "--infilter=writer_pdf_import --convert-to docx --outdir ";
    fs::create_directories(dir / "lo");
    shell(import + (dir / "lo").string() + " " + (dir / "text1.pdf").string());  // first start makes the profile
    const double lo_one = seconds([&] { shell(import + (dir / "lo").string() + " " + (dir / "text1.pdf").string()); });
    const double lo_all = seconds([&] { shell(import + (dir / "lo").string() + " " + pdf.string()); });
    if (!fs::exists(dir / "lo" / "text50.docx")) throw std::runtime_error("LibreOffice wrote no DOCX");

    std::printf("PDF to DOCX, %d-page text PDF (median of %d for ours, one run of LibreOffice)\n", kPages, repetitions);
    std::printf("  ours                          %8.3f s  %8.1f pages/s\n", ours_s, kPages / ours_s);
    std::printf("  LibreOffice PDF import        %8.3f s  %8.1f pages/s  (one-page run: %.3f s)\n", lo_all,
                kPages / lo_all, lo_one);
    std::printf("  LibreOffice without start-up  %8.3f s  %8.1f pages/s\n", lo_all - lo_one,
                (kPages - 1) / std::max(1e-3, lo_all - lo_one));
    std::printf("  speed ratio ours/LibreOffice: %.1f (whole run), %.1f (start-up taken out)\n", lo_all / ours_s,
                ((lo_all - lo_one) / (kPages - 1)) / (ours_s / kPages));
    std::printf("  output size: ours %ju bytes, LibreOffice %ju bytes\n",
                static_cast<std::uintmax_t>(fs::file_size(dir / "ours.docx")),
                static_cast<std::uintmax_t>(fs::file_size(dir / "lo" / "text50.docx")));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pdf2word: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
