// Times the document tools against the programs they stand beside, on the
// same files in the same run, and prints medians and ratios (ours /
// reference; below 1 means we are faster):
//   compression at each level against plain `gs` with the same arguments,
//   text recognition against the `tesseract` program on the same prepared
//   picture, and PDF to PowerPoint per page against `mutool draw` at the
//   same resolution, with its peak memory for a short and a 200-page PDF.
//
// Usage: bench_document_tools [repetitions]
//        bench_document_tools fixed [rounds]
// The second form times only the compression task's own cost beyond
// Ghostscript: a small PDF (about 260 KB) compressed by the task and by
// plain `gs` with the same arguments, in interleaved rounds, and each step
// of the task on its own.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.h"
#include "testkit/pdf_objects.h"
#include "tools/ocr/ocr.h"
#include "tools/pdf_compress/compress.h"
#include "tools/ppt2pdf/conversions.h"

namespace fs = std::filesystem;
using namespace bexlo;

namespace {

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// `pages` A4 pages, each with a picture of `pixels` × `pixels` (none for 0),
// a few lines of text and some shapes.
void make_pdf(const fs::path& path, int pages, int pixels) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    const int first = static_cast<int>(objects.size()) + 1;
    kids += std::to_string(first) + " 0 R ";
    std::string content = "0.2 0.4 0.8 rg 40 40 515 60 re f BT /F1 18 Tf 0 g 60 780 Td (Page " + std::to_string(p + 1) +
                          " of a benchmark document) Tj ";
    for (int line = 0; line < 30; ++line) content += "0 -22 Td (The quick brown fox jumps over the lazy dog.) Tj ";
    content += "ET";
    std::string resources = "/Font << /F1 3 0 R >>";
    if (pixels > 0) {
      content += " q 300 0 0 300 250 120 cm /Im0 Do Q";
      resources += " /XObject << /Im0 " + std::to_string(first + 2) + " 0 R >>";
    }
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << " + resources +
                      " >> /Contents " + std::to_string(first + 1) + " 0 R >>");
    objects.push_back(testkit::pdf_stream("", content));
    if (pixels > 0) {
      std::string samples;
      for (int y = 0; y < pixels; ++y) {
        for (int x = 0; x < pixels; ++x) {
          samples += static_cast<char>((x * 255 / pixels + p * 40) & 255);
          samples += static_cast<char>((y * 255) / pixels);
          samples += static_cast<char>(((x / 8 + y / 8) % 2) * 200);
        }
      }
      objects.push_back(testkit::pdf_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(pixels) +
                                                " /Height " + std::to_string(pixels) +
                                                " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                                            samples));
    }
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  write(path, testkit::assemble_pdf(objects, "/Root 1 0 R", "%PDF-1.4\n"));
}

void run_program(const std::vector<std::string>& argv) {
  process::Command command;
  command.argv = argv;
  command.output = process::Output::Combined;
  const process::Result result = process::run(command);
  if (!result.ok()) throw std::runtime_error(argv.front() + " failed: " + result.error + "\n" + result.output);
}

double median_ms(int repetitions, const std::function<void()>& run) {
  run();  // warm-up: page cache, fonts, the programs' first start
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

// How far the resident memory of a child process rises above where it
// started while it runs `work`, in MiB. The child starts with the peak
// reset to its current size (clear_refs 5), so what the parent held before
// the fork does not count.
double peak_growth_mib_in_child(const std::function<void()>& work) {
  malloc_trim(0);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    try {
      std::ofstream("/proc/self/clear_refs") << "5";
      const long long start = status_kib("VmRSS:");
      work();
      const long long peak = status_kib("VmHWM:");
      std::ofstream(std::getenv("BEXLO_BENCH_PEAK_FILE")) << (peak - start);
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(1);
    }
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the measured child failed");
  }
  std::ifstream in(std::getenv("BEXLO_BENCH_PEAK_FILE"));
  long long kib = 0;
  in >> kib;
  return static_cast<double>(kib) / 1024.0;
}

void row(const std::string& what, double ours, double reference, const std::string& unit = "ms") {
  std::printf("%-44s ours %9.1f %s   reference %9.1f %s   ratio %.3f\n", what.c_str(), ours, unit.c_str(), reference,
              unit.c_str(), ours / reference);
}

void bench_compression(const fs::path& dir, int repetitions) {
  const fs::path inputs = dir / "inputs";
  const fs::path outputs = dir / "outputs";
  fs::create_directories(inputs);
  make_pdf(inputs / "pictures.pdf", 10, 600);
  std::printf("compression: 10 pages with a 600 x 600 picture each, %.1f MiB\n",
              static_cast<double>(fs::file_size(inputs / "pictures.pdf")) / (1 << 20));
  for (const char* level : {"extreme", "high", "normal"}) {
    const double ours = median_ms(repetitions, [&] {
      const Json result = tools::pdf_compress::compress_pdf("pictures.pdf", level, inputs, outputs);
      if (!result.contains("output_file")) throw std::runtime_error(result.dump());
    });
    const fs::path plain = dir / "plain.pdf";
    std::vector<std::string> argv = {"gs"};
    for (auto& arg : tools::pdf_compress::ghostscript_arguments(level, inputs / "pictures.pdf", plain)) {
      argv.push_back(arg);
    }
    const double reference = median_ms(repetitions, [&] { run_program(argv); });
    row(std::string("compress ") + level + " vs gs", ours, reference);
    const auto ours_size = fs::file_size(outputs / "pictures_compressed.pdf");
    const auto gs_size = std::min(fs::file_size(plain), fs::file_size(inputs / "pictures.pdf"));
    std::printf("%-44s ours %9ju B    gs %9ju B    %s\n", "  output size", static_cast<std::uintmax_t>(ours_size),
                static_cast<std::uintmax_t>(gs_size), ours_size == gs_size ? "equal" : "DIFFERENT");
  }
}

void bench_ocr(const fs::path& dir, int repetitions) {
  const fs::path inputs = dir / "ocr-in";
  const fs::path outputs = dir / "ocr-out";
  fs::create_directories(inputs);
  std::string body;
  for (int i = 0; i < 6; ++i) {
    body +=
        "<p>Çalışma odasında ılık bir çay içtik; İstanbul'un öğle güneşi şöyle parlıyordu. "
        "The quick brown fox jumps over the lazy dog, and the office printer hums along.</p>";
  }
  write(inputs / "page.xhtml",
        "<html><body style=\"font-family: sans-serif; font-size: 12pt\">" + body + "</body></html>");
  run_program({"mutool", "draw", "-q", "-r", "100", "-o", (inputs / "page.png").string(),
               (inputs / "page.xhtml").string(), "1"});
  // The picture exactly as the tool prepares it, for the program: enlarged,
  // grey and smoothed where its text is small, else the picture itself.
  const cv::Mat colour = cv::imread((inputs / "page.png").string(), cv::IMREAD_COLOR);
  cv::Mat grey, prepared;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  const double scale = tools::ocr::enlargement_for(tools::ocr::text_height(grey), static_cast<double>(grey.total()));
  if (scale > 1) {
    cv::Mat enlarged;
    cv::resize(grey, enlarged, cv::Size(), scale, scale, cv::INTER_CUBIC);
    cv::GaussianBlur(enlarged, prepared, cv::Size(3, 3), 0);
  } else {
    prepared = colour;
  }
  cv::imwrite((dir / "prepared.png").string(), prepared);
  std::printf("text recognition: %d x %d picture, prepared %d x %d\n", colour.cols, colour.rows, prepared.cols,
              prepared.rows);

  tools::ocr::Recognizer recognizer;
  const double ours = median_ms(repetitions, [&] { recognizer.recognize_file("page.png", inputs, outputs); });
  const double reference = median_ms(repetitions, [&] {
    run_program({"tesseract", (dir / "prepared.png").string(), (dir / "cli").string(), "-l", "tur+eng", "--oem", "3",
                 "--psm", "3", "--dpi", std::to_string(static_cast<int>(std::lround(100 * scale)))});
  });
  row("ocr task (text + searchable PDF) vs tesseract", ours, reference);
  const double first = [&] {
    const auto start = std::chrono::steady_clock::now();
    tools::ocr::Recognizer fresh;
    fresh.recognize_file("page.png", inputs, outputs);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }();
  row("  first task of a worker (loads the data)", first, reference);
}

void bench_pdf2ppt(const fs::path& dir, int repetitions) {
  const fs::path inputs = dir / "ppt-in";
  const fs::path outputs = dir / "ppt-out";
  fs::create_directories(inputs);
  const int pages = 10;
  make_pdf(dir / "pages.pdf", pages, 200);
  const int dpi = 300;
  const double ours = median_ms(repetitions, [&] {
    fs::copy_file(dir / "pages.pdf", inputs / "pages.pdf", fs::copy_options::overwrite_existing);
    tools::ppt2pdf::pdf_to_presentation("pages.pdf", inputs, outputs, dpi);
  });
  const double reference = median_ms(repetitions, [&] {
    run_program({"mutool", "draw", "-q", "-r", std::to_string(dpi), "-o", (dir / "page%d.png").string(),
                 (dir / "pages.pdf").string()});
  });
  row("pdf2ppt per page at 300 dpi vs mutool draw", ours / pages, reference / pages);

  // Peak memory: 20 pages against 200 pages, at the same resolution; both
  // files are made first so the parent looks the same at both forks.
  make_pdf(dir / "20.pdf", 20, 200);
  make_pdf(dir / "200.pdf", 200, 200);
  setenv("BEXLO_BENCH_PEAK_FILE", (dir / "peak").c_str(), 1);
  std::vector<double> peaks;
  for (const char* name : {"20.pdf", "200.pdf"}) {
    peaks.push_back(peak_growth_mib_in_child([&] {
      fs::copy_file(dir / name, inputs / name, fs::copy_options::overwrite_existing);
      tools::ppt2pdf::pdf_to_presentation(name, inputs, outputs, 150);
    }));
  }
  row("pdf2ppt memory growth, 200 pages vs 20 pages", peaks[1], peaks[0], "MiB");
}

double ms_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void bench_compression_fixed_cost(const fs::path& dir, int rounds) {
  const fs::path inputs = dir / "inputs";
  const fs::path outputs = dir / "outputs";
  fs::create_directories(inputs);
  // Three pages with a 170 x 170 picture each: about 260 KB, where
  // Ghostscript's own run is short and the task's fixed cost shows.
  make_pdf(inputs / "small.pdf", 3, 170);
  const fs::path plain = dir / "plain.pdf";
  std::vector<std::string> argv = {"gs"};
  for (auto& arg : tools::pdf_compress::ghostscript_arguments("extreme", inputs / "small.pdf", plain))
    argv.push_back(arg);
  auto task = [&] {
    const Json result = tools::pdf_compress::compress_pdf("small.pdf", "extreme", inputs, outputs);
    if (!result.contains("output_file")) throw std::runtime_error(result.dump());
  };
  auto reference = [&] { run_program(argv); };
  task();
  reference();
  std::vector<double> ours, gs, extra;
  for (int i = 0; i < rounds; ++i) {
    // Alternating which goes first, so neither always meets a warmer cache.
    double a = 0, b = 0;
    if (i % 2 == 0) {
      a = ms_of(task);
      b = ms_of(reference);
    } else {
      b = ms_of(reference);
      a = ms_of(task);
    }
    ours.push_back(a);
    gs.push_back(b);
    extra.push_back(a - b);
  }
  std::printf("compression fixed cost: %s of %.0f KB, %d interleaved rounds, medians\n", "3 pages",
              static_cast<double>(fs::file_size(inputs / "small.pdf")) / 1000.0, rounds);
  row("compress extreme (small) vs gs", median_of(ours), median_of(gs));
  std::printf("%-44s %9.1f ms (median of the per-round differences; target <= 30 ms)\n", "  task above gs",
              median_of(extra));
  std::printf("%-44s ours %9ju B    gs %9ju B\n", "  output size",
              static_cast<std::uintmax_t>(fs::file_size(outputs / "small_compressed.pdf")),
              static_cast<std::uintmax_t>(std::min(fs::file_size(plain), fs::file_size(inputs / "small.pdf"))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "fixed") {
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    char pattern[] = "/tmp/bexlo-bench-docs-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return 1;
    int status = 0;
    try {
      bench_compression_fixed_cost(made, rounds);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench failed: %s\n", e.what());
      status = 1;
    }
    fs::remove_all(made);
    return status;
  }
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/bexlo-bench-docs-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) return 1;
  const fs::path dir = made;
  int status = 0;
  try {
    bench_compression(dir, repetitions);
    bench_ocr(dir, repetitions);
    bench_pdf2ppt(dir, repetitions);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(dir);
  return status;
}
