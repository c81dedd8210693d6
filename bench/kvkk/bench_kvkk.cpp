// Redaction figures, each against a reference measured in the same run:
// 1. a text PDF redacted with the patterns only (identity, telephone, e-mail,
//    card, IBAN) against MuPDF's own text extraction of the same file
//    (`mutool draw -F txt`); target at most 3 x.
// 2. with a model folder: the recogniser's words per second on 200-word
//    chunks, as the worker feeds it, against the bare forward passes over the
//    same token windows (tokenizing and aggregation are the difference).
// Usage: bench_kvkk <pdf> [model folder or ""] [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "ml/bert.h"
#include "tools/kvkk/redact.h"
#include "tools/kvkk/sensitive.h"

namespace fs = std::filesystem;
using namespace bexlo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_pdf(const fs::path& pdf, int repetitions) {
  const fs::path work = fs::temp_directory_path() / "bexlo-bench-kvkk";
  fs::remove_all(work);
  const tools::kvkk::Places places{work / "inputs", work / "outputs"};
  fs::create_directories(places.inputs_dir);
  const fs::path input = places.inputs_dir / pdf.filename();
  fs::copy_file(pdf, input);
  const Json patterns = Json("[\"tc\", \"phone\", \"email\", \"cc\", \"iban\"]");
  const tools::kvkk::RecogniserSource none = []() -> tools::kvkk::EntityFinder& {
    throw std::logic_error("patterns only");
  };
  std::vector<double> ours, mupdf;
  for (int r = 0; r < repetitions; ++r) {
    auto start = Clock::now();
    const Json record = tools::kvkk::redact_file(input, patterns, places, none);
    ours.push_back(seconds_since(start));
    if (!record.contains("download_url")) {
      std::fprintf(stderr, "redaction failed: %s\n", record.dump().c_str());
      std::exit(1);
    }
    process::Command extract;
    extract.argv = {"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", pdf.string()};
    start = Clock::now();
    const auto result = process::run(extract);
    mupdf.push_back(seconds_since(start));
    if (!result.ok()) {
      std::fprintf(stderr, "mutool failed: %s\n", result.error.c_str());
      std::exit(1);
    }
  }
  std::printf(
      "PDF redaction, patterns only (%s, %d runs): %.3f s; mutool draw -F txt: %.3f s; ratio %.2f x (target <= 3)\n",
      pdf.filename().c_str(), repetitions, median(ours), median(mupdf), median(ours) / median(mupdf));
  fs::remove_all(work);
}

void bench_recogniser(const fs::path& folder, int repetitions) {
  auto start = Clock::now();
  const ml::BertTokenClassifier model(
      {folder / "config.json", folder / "vocab.txt", folder / "tokenizer_config.json", folder / "model.safetensors"});
  std::printf("recogniser load (%s): %.2f s\n", folder.filename().c_str(), seconds_since(start));
  // 1000 words made of whole-word vocabulary entries
  std::vector<std::string> words;
  for (std::size_t id = 5; id < model.tokenizer().size() && words.size() < 1000; ++id) {
    const std::string& token = model.tokenizer().token_of(static_cast<std::int32_t>(id));
    if (!token.starts_with("##")) words.push_back(token);
  }
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) text += words[(i * 7919) % words.size()] + " ";
  const auto chunks = tools::kvkk::recogniser_chunks(text);
  // the same windows, encoded once, for the bare forward passes
  std::vector<std::vector<std::int32_t>> windows;
  for (const std::string& chunk : chunks) windows.push_back(model.tokenizer().encode_ids(chunk));
  std::vector<double> whole, bare, tokenize;
  std::size_t pieces_seen = 0;
  std::size_t pieces = 0;
  for (const auto& w : windows) pieces += w.size();
  for (int r = 0; r < repetitions; ++r) {
    start = Clock::now();
    std::size_t entities = 0;
    for (const std::string& chunk : chunks) entities += model.recognise(chunk).size();
    whole.push_back(seconds_since(start));
    start = Clock::now();
    for (const auto& w : windows) model.logits({w}, {std::vector<std::int32_t>(w.size(), 1)});
    bare.push_back(seconds_since(start));
    start = Clock::now();
    for (const std::string& chunk : chunks) pieces_seen += model.tokenizer().tokenize(chunk).size();
    tokenize.push_back(seconds_since(start));
    if (r == 0)
      std::printf("  %zu words in %zu chunks, %zu pieces, %zu entities\n", words.size(), chunks.size(), pieces,
                  entities);
  }
  const double words_per_second = static_cast<double>(words.size()) / median(whole);
  std::printf("recogniser: %.0f words/s; bare forward passes %.0f words/s; ratio %.3f x (%d runs)\n", words_per_second,
              static_cast<double>(words.size()) / median(bare), median(whole) / median(bare), repetitions);
  std::printf("  of which tokenizing: %.4f s a run (%zu pieces)\n", median(tokenize), pieces_seen / tokenize.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <pdf> [model folder] [repetitions]\n", argv[0]);
    return 2;
  }
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  bench_pdf(argv[1], repetitions);
  if (argc > 2 && argv[2][0] != '\0') bench_recogniser(argv[2], std::max(1, repetitions / 2));
  return 0;
}
