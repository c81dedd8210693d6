// How well and how fast the text recognition tool reads, against plain
// Tesseract on the same pictures in the same run:
//   - a corpus of pages from Debian's own PDF documentation, rendered with
//     `mutool draw` at 70, 100, 150, 200 and 300 dpi (the PDF's own text,
//     from `mutool draw -F txt`, is the truth): per resolution the character
//     error rate of the tool's text, of the `tesseract` program with its
//     defaults and their ratio (target: at most 1.10), and the time of the
//     tool's whole task (text and searchable PDF) against Tesseract's
//     recognition alone in-process, on the picture and on the picture as
//     the tool prepares it (enlarged where its text is small);
//   - a scanned PDF of the 300 dpi pages: the tool's task (every page
//     rendered, read and given a text layer) against rendering each page
//     with `mutool draw` plus plain Tesseract on it;
//   - the peak memory growth of one page's task against Tesseract's
//     recognition of the same (prepared) picture, each in a fresh child.
//
// Usage: bench_ocr_quality [repetitions]
#include <leptonica/allheaders.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.h"
#include "tools/ocr/ocr.h"
#include "tools/ocr/text_layer.h"
#include "unicode/unicode.h"

namespace fs = std::filesystem;
using namespace bexlo;

namespace {

std::string run_program(const std::vector<std::string>& argv) {
  process::Command command;
  command.argv = argv;
  command.output = process::Output::Stdout;
  const process::Result result = process::run(command);
  if (!result.ok()) throw std::runtime_error(argv.front() + " failed: " + result.error);
  return result.output;
}


// The text as a reader compares it: white space runs as one space,
// typographic ligatures, quotes and dashes as their plain letters.
std::u32string normalised(const std::string& text) {
  static const std::map<char32_t, std::u32string> plain = {
      {U'\uFB00', U"ff"}, {U'\uFB01', U"fi"}, {U'\uFB02', U"fl"}, {U'\uFB03', U"ffi"}, {U'\uFB04', U"ffl"},
      {U'\u2018', U"'"},  {U'\u2019', U"'"},  {U'\u201C', U"\""}, {U'\u201D', U"\""},  {U'\u2013', U"-"},
      {U'\u2014', U"-"},  {U'\u2212', U"-"},  {U'\u00A0', U" "}};
  std::u32string out;
  for (char32_t c : bexlo::unicode::decode(text)) {
    const auto found = plain.find(c);
    const std::u32string piece = found == plain.end() ? std::u32string(1, c) : found->second;
    for (char32_t p : piece) {
      const bool space = p == U' ' || p == U'\n' || p == U'\t' || p == U'\r' || p == U'\f' || p == U'\v';
      if (space) {
        if (!out.empty() && out.back() != U' ') out += U' ';
      } else {
        out += p;
      }
    }
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  if (!out.empty() && out.front() == U' ') out.erase(0, 1);
  return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Tesseract as its program runs it: the picture as Leptonica reads it,
// default page segmentation, the resolution the file records.
class PlainTesseract {
 public:
  PlainTesseract() {
    if (api_.Init(nullptr, "tur+eng", tesseract::OEM_DEFAULT) != 0) throw std::runtime_error("no language data");
  }
  ~PlainTesseract() { api_.End(); }
  std::string read(const fs::path& picture) {
    Pix* pix = pixRead(picture.string().c_str());
    if (pix == nullptr) throw std::runtime_error("cannot read " + picture.string());
    api_.SetImage(pix);
    std::unique_ptr<char[]> text(api_.GetUTF8Text());
    api_.Clear();
    pixDestroy(&pix);
    return text ? text.get() : "";
  }

 private:
  tesseract::TessBaseAPI api_;
};

long long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

// How far the resident memory of a child process rises above where it
// started while it runs `work`, in MiB (the peak reset at the fork, so what
// the parent held does not count).
double peak_growth_mib_in_child(const fs::path& record, const std::function<void()>& work) {
  malloc_trim(0);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    try {
      std::ofstream("/proc/self/clear_refs") << "5";
      const long long start = status_kib("VmRSS:");
      work();
      std::ofstream(record) << (status_kib("VmHWM:") - start);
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
  std::ifstream in(record);
  long long kib = 0;
  in >> kib;
  return static_cast<double>(kib) / 1024.0;
}

struct Page {
  fs::path pdf;
  int number;
};

struct Totals {
  std::size_t truth = 0;
  std::size_t ours = 0;
  std::size_t program = 0;
  std::size_t plain = 0;
  double ours_s = 0;
  double plain_s = 0;
  double prepared_s = 0;
};

// The picture as the tool hands it to Tesseract, with its resolution.
fs::path prepared(const fs::path& picture, int dpi) {
  const cv::Mat colour = cv::imread(picture.string(), cv::IMREAD_COLOR);
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  const double scale = tools::ocr::enlargement_for(tools::ocr::text_height(grey), static_cast<double>(grey.total()));
  if (scale <= 1) return picture;
  cv::Mat enlarged, smooth;
  cv::resize(grey, enlarged, cv::Size(), scale, scale, cv::INTER_CUBIC);
  cv::GaussianBlur(enlarged, smooth, cv::Size(3, 3), 0);
  const fs::path out = picture.parent_path() / ("prepared_" + picture.filename().string());
  Pix* pix = pixCreate(smooth.cols, smooth.rows, 8);
  for (int y = 0; y < smooth.rows; ++y) {
    l_uint32* line = pixGetData(pix) + static_cast<std::size_t>(y) * pixGetWpl(pix);
    for (int x = 0; x < smooth.cols; ++x) SET_DATA_BYTE(line, x, smooth.at<unsigned char>(y, x));
  }
  const int resolution = static_cast<int>(std::lround(dpi * scale));
  pixSetResolution(pix, resolution, resolution);
  pixWrite(out.string().c_str(), pix, IFF_PNG);
  pixDestroy(&pix);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const std::vector<std::pair<fs::path, std::vector<int>>> sources = {
      {"/usr/share/doc/libtasn1-doc/libtasn1.pdf", {3, 8, 12}},
      {"/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf", {2, 3, 5}},
  };
  std::vector<Page> corpus;
  for (const auto& [pdf, numbers] : sources) {
    if (!fs::exists(pdf)) {
      std::fprintf(stderr, "missing %s (scripts/packages.txt lists its package)\n", pdf.c_str());
      continue;
    }
    for (int n : numbers) corpus.push_back({pdf, n});
  }
  if (corpus.empty()) return 1;

  const fs::path dir = fs::temp_directory_path() / ("bexlo-ocr-quality-" + std::to_string(::getpid()));
  fs::create_directories(dir / "out");
  tools::ocr::Recognizer recognizer;
  PlainTesseract plain;

  std::printf("text recognition on %zu pages of Debian's documentation, %d repetition(s) of the timings\n",
              corpus.size(), repetitions);
  std::printf("%5s %9s %10s %10s %10s %9s %12s %12s\n", "dpi", "chars", "ours CER", "tess. CER", "ours/tess.",
              "in-proc.", "time ours/t.", "/t. prepared");
  bool within = true;
  std::vector<fs::path> scans;
  for (int dpi : {70, 100, 150, 200, 300}) {
    Totals totals;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      const Page& page = corpus[i];
      const std::string name = "page" + std::to_string(i) + "_" + std::to_string(dpi) + ".png";
      const fs::path picture = dir / name;
      run_program({"mutool", "draw", "-q", "-r", std::to_string(dpi), "-o", picture.string(), page.pdf.string(),
                   std::to_string(page.number)});
      const std::u32string truth =
          normalised(run_program({"mutool", "draw", "-q", "-F", "txt", page.pdf.string(), std::to_string(page.number)}));
      std::string ours_text;
      std::string plain_text;
      const fs::path ready = prepared(picture, dpi);
      for (int r = 0; r < repetitions; ++r) {
        totals.ours_s += seconds_of([&] { ours_text = recognizer.recognize_file(name, dir, dir / "out").at("full_text"); });
        totals.plain_s += seconds_of([&] { plain_text = plain.read(picture); });
        totals.prepared_s += seconds_of([&] { plain.read(ready); });
      }
      const std::string program_text = run_program({"tesseract", picture.string(), "stdout", "-l", "tur+eng"});
      totals.truth += truth.size();
      totals.ours += edit_distance(truth, normalised(ours_text));
      totals.plain += edit_distance(truth, normalised(plain_text));
      totals.program += edit_distance(truth, normalised(program_text));
      if (dpi == 300) scans.push_back(picture);
    }
    const double ours = static_cast<double>(totals.ours) / static_cast<double>(totals.truth);
    const double program = static_cast<double>(totals.program) / static_cast<double>(totals.truth);
    const double in_process = static_cast<double>(totals.plain) / static_cast<double>(totals.truth);
    const double relative = program > 0 ? ours / program : (ours > 0 ? 99.0 : 1.0);
    if (relative > 1.10) within = false;
    std::printf("%5d %9zu %10.4f %10.4f %10.3f %9.4f %12.3f %12.3f\n", dpi, totals.truth, ours, program, relative,
                in_process, totals.ours_s / totals.plain_s, totals.ours_s / totals.prepared_s);
  }
  std::printf("ours / tesseract within 1.10 at every resolution: %s\n", within ? "yes" : "NO");

  // Memory of one page of running text, at screen and at scan resolution.
  const std::size_t measured = corpus.size() > 3 ? 3 : 0;
  for (int dpi : {70, 300}) {
    const std::string name = "page" + std::to_string(measured) + "_" + std::to_string(dpi) + ".png";
    const fs::path ready = prepared(dir / name, dpi);
    const double ours = peak_growth_mib_in_child(dir / "peak", [&] { recognizer.recognize_file(name, dir, dir / "out"); });
    const double reference = peak_growth_mib_in_child(dir / "peak", [&] { plain.read(ready); });
    std::printf("peak memory growth at %d dpi: ours %.1f MiB, tesseract on the prepared picture %.1f MiB, ratio %.2f\n",
                dpi, ours, reference, ours / reference);
  }

  // A scanned document: the 300 dpi pages as pictures in one PDF.
  std::vector<std::string> merge = {"mutool", "merge", "-o", (dir / "scan.pdf").string()};
  for (std::size_t i = 0; i < scans.size(); ++i) {
    const fs::path one = dir / ("scan" + std::to_string(i) + ".pdf");
    const cv::Mat decoded = cv::imread(scans[i].string(), cv::IMREAD_COLOR);
    tools::ocr::write_picture_pdf(scans[i], decoded, 300, 300, {}, {}, one);
    merge.push_back(one.string());
  }
  run_program(merge);
  double ours_s = 0;
  double reference_s = 0;
  for (int r = 0; r < repetitions; ++r) {
    ours_s += seconds_of([&] { recognizer.recognize_file("scan.pdf", dir, dir / "out"); });
    reference_s += seconds_of([&] {
      run_program({"mutool", "draw", "-q", "-r", "300", "-c", "gray", "-o", (dir / "render%d.png").string(),
                   (dir / "scan.pdf").string()});
      for (std::size_t i = 1; i <= scans.size(); ++i) plain.read(dir / ("render" + std::to_string(i) + ".png"));
    });
  }
  std::printf("scanned PDF of %zu pages: ours %.2f s, mutool draw + tesseract %.2f s, ratio %.3f\n", scans.size(),
              ours_s / repetitions, reference_s / repetitions, ours_s / reference_s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
