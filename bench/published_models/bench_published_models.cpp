// Our BERT on the published English recogniser against the hub's own
// implementation of the same checkpoint, on the same sentences and the same
// number of threads, forward passes only (tokenizing is outside both
// timings): best of `reps` passes over every sentence, one at a time, as the
// redaction worker runs them. Also the files' size on disk and the resident
// memory the loaded model adds.
//
// Then, with a BLIP reference script, the published large captioner: three
// real photographs captioned greedily by ours and by the hub's, their
// summed times, and the memory the loaded captioner adds.
//
// Usage: bench_published_models PYTHON BERT_REFERENCE [reps [BLIP_REFERENCE]]
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

#include "core/json.h"
#include "core/process.h"
#include "core/settings.h"
#include "english_text.h"
#include "ml/bert.h"
#include "ml/blip.h"
#include "tools/kvkk/recogniser.h"
#include "tools/vision/vision.h"

namespace fs = std::filesystem;
using namespace bexlo;

namespace {

// Reads the kernel's VmRSS line, which counts in units of 1024 bytes, and divides by 1024: 204800
// kB gives 200. substr(6) drops the label, and stod skips the blanks before the number and stops
// at the unit. Returns 0 if the line is not there.
double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Runs the reference program offline and reads the reference.json it left in
// work, which is removed either way; nothing when the program failed.
std::optional<Json> reference_answer(process::Command command, const fs::path& work) {
  // Bounds the wait, so a reference run that hangs cannot hold up the benchmark for good.
  command.time_limit = std::chrono::minutes(20);
  // Keeps the hub library to its local cache, so the checkpoint must already be on disk.
  command.env = {{"HF_HUB_OFFLINE", "1"}};
  const process::Result r = process::run(command);
  std::optional<Json> reference;
  if (r.ok()) {
    std::ifstream in(work / "reference.json");
    reference = Json::parse(in);
  } else {
    std::cerr << "reference run failed: " << r.error << "\n" << r.output << "\n";
  }
  // Comes after the parsed answer is held in memory; callers must not use anything under work once
  // this function returns.
  fs::remove_all(work);
  return reference;
}

// Binary PPM: a short text header, then the pixels as packed RGB bytes, row after row without
// padding. image.data must therefore hold width * height * 3 bytes; a 2 by 2 picture has 12.
void write_ppm(const ml::RgbImage& image, const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(image.data.data()), static_cast<std::streamsize>(image.data.size()));
}

// Runs our captioner first and the reference afterwards in its own process, so the two never
// compete for the processor. Returns 1 without printing any figures if the reference fails.
int bench_blip(const std::string& python, const std::string& script) {
  const std::string repo = "Salesforce/blip-image-captioning-large";
  const fs::path folder = tools::vision::fetch_model(repo, {});
  std::uintmax_t disk = 0;
  for (const std::string& f : ml::kBlipFiles) disk += fs::file_size(folder / f);
  // The BERT model in main is still loaded at this point. Subtracting this reading keeps it out of
  // the captioner's loading figure, but the resident figure printed at the end includes it.
  const double before = rss_mb();
  ml::BlipCaptioner captioner(folder);
  const double loaded = rss_mb();
  const fs::path work = fs::temp_directory_path() / ("bexlo-bench-blip-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path photos = "/usr/share/doc/opencv-doc/examples/data";
  // The order matters to the script: model folder, answer file, prompt and token limit come first,
  // then the pictures added in the loop, and the thread option last.
  std::vector<std::string> args{script, folder.string(), (work / "reference.json").string(), ml::kBlipPrompt,
                                std::to_string(ml::kBlipMaxNewTokens)};
  double ours = 0;
  // Encoded once, outside the timed part.
  const auto prompt = captioner.prompt_ids(ml::kBlipPrompt);
  for (const char* name : {"butterfly.jpg", "messi5.jpg", "home.jpg"}) {
    const ml::RgbImage image = tools::vision::open_rgb(photos / name);
    // Handing over the decoded pixels gives the reference the same picture as ours, whatever JPEG
    // decoder it would use itself. Decoding and writing both stay outside the timing.
    write_ppm(image, work / (std::string(name) + ".ppm"));
    args.push_back((work / (std::string(name) + ".ppm")).string());
    const auto start = std::chrono::steady_clock::now();
    // Resizing and conversion to pixel values are timed together with generation, which is why the
    // report says processor and generation.
    captioner.generate(captioner.pixel_values(captioner.resize(image)), prompt, ml::kBlipMaxNewTokens);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double running = rss_mb();
  args.insert(args.end(), {"--threads", std::to_string(settings::cpu_threads())});
  process::Command command;
  command.argv = {python};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  const std::optional<Json> answer = reference_answer(std::move(command), work);
  if (!answer) return 1;
  const Json& reference = *answer;
  double theirs = 0;
  // Summed over the photographs, as ours is, so the ratio compares totals.
  for (const Json& rec : reference["records"]) theirs += rec["seconds"].get<double>();
  std::cout << repo << ": 3 photographs, greedy captions, " << settings::cpu_threads() << " threads\n"
            << "  ours      " << ours << " s (processor and generation)\n"
            << "  reference " << theirs << " s (transformers generate)\n"
            << "  ratio     " << ours / theirs << " (target at most 1.1)\n"
            << "  on disk   " << static_cast<double>(disk) / 1e6 << " MB\n"
            << "  memory    " << loaded - before << " MB added by loading, " << running
            << " MB resident after the captions\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_published_models PYTHON REFERENCE_SCRIPT [reps]\n";
    return 2;
  }
  const int reps = argc > 3 ? std::stoi(argv[3]) : 3;
  const std::string repo = "dslim/bert-base-NER";
  const ml::BertFiles files = tools::kvkk::fetch_model_files(repo, nullptr);
  std::uintmax_t disk = 0;
  // Sizes are later divided by 1e6, giving decimal megabytes, while the memory figures count 1024
  // * 1024 bytes.
  for (const fs::path& f : {files.config, files.vocab, files.tokenizer_config, files.weights}) disk += fs::file_size(f);

  // Read directly before and after the constructor, so the difference is what loading alone adds.
  const double before = rss_mb();
  const ml::BertTokenClassifier model(files);
  const double loaded = rss_mb();

  const std::vector<std::string> sentences = models_test::english_sentences(160, 40);
  // Encoding everything up front keeps tokenizing out of the timed passes.
  std::vector<std::vector<std::int32_t>> ids;
  std::size_t tokens = 0;
  for (const auto& s : sentences) {
    ids.push_back(model.tokenizer().encode_ids(s));
    tokens += ids.back().size();
  }
  // An untimed first pass, so one-time setup costs do not land in the first repetition. It uses
  // the first sentence, so the list must not be empty.
  model.logits({ids[0]}, {std::vector<std::int32_t>(ids[0].size(), 1)});  // warm
  // Larger than any real time, so the first pass always replaces it.
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    // Each sentence is a batch of its own and needs no padding, so its mask is all ones and as
    // long as the sentence: 12 tokens get 12 ones.
    for (const auto& seq : ids) model.logits({seq}, {std::vector<std::int32_t>(seq.size(), 1)});
    // The minimum keeps the pass least disturbed by other load: of 2.4, 2.1 and 2.2 s, 2.1 is
    // reported.
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double running = rss_mb();

  // The process id in the name keeps runs going on at the same time out of each other's folder.
  const fs::path work = fs::temp_directory_path() / ("bexlo-bench-bert-" + std::to_string(::getpid()));
  fs::create_directories(work);
  std::ostringstream text;
  for (const auto& s : sentences) text << s << "\n";
  // One sentence per line. The temporary stream is closed at the end of this statement, so the
  // file is complete before the reference program starts.
  std::ofstream(work / "sentences.txt") << text.str();
  process::Command command;
  // The reference gets the folder our weights came from, the same thread count and the same number
  // of repetitions, so that the implementation is what differs.
  command.argv = {argv[1],
                  argv[2],
                  files.weights.parent_path().string(),
                  (work / "sentences.txt").string(),
                  (work / "reference.json").string(),
                  "--threads",
                  std::to_string(settings::cpu_threads()),
                  "--bench",
                  std::to_string(reps)};
  const std::optional<Json> answer = reference_answer(std::move(command), work);
  if (!answer) return 1;
  const Json& reference = *answer;
  const double theirs = reference["forward_seconds"].get<double>();

  std::cout << repo << ": " << sentences.size() << " sentences, " << tokens << " tokens, "
            << settings::cpu_threads() << " threads, best of " << reps << "\n"
            << "  ours      " << best << " s\n"
            << "  reference " << theirs << " s (transformers on the same torch, same threads)\n"
            << "  ratio     " << best / theirs << " (target at most 1.1)\n"
            << "  on disk   " << static_cast<double>(disk) / 1e6 << " MB\n"
            << "  memory    " << loaded - before << " MB added by loading, " << running << " MB resident while running\n";
  // The arguments are positional, so the repetitions must be given for the captioner part to run.
  // Its result becomes the program's exit code, after the BERT figures are already printed.
  if (argc > 4) return bench_blip(argv[1], argv[4]);
  return 0;
}
