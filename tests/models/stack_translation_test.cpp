// Video subtitles and document translation through the whole native stack
// on published models. The converted Whisper tiny is served by a loopback
// hub under the name the product asks for (whisper.cpp's repository, which
// the hub here does not serve), so the video tool fetches and checks it on
// first use; the converted SmolLM2 1.7B stands in for the Qwen files, placed
// in the data folder's hub cache as a user without network places them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/process.h"
#include "model_stack.h"
#include "model_testing.h"
#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "pdf/document.h"
#include "pdf/stext.h"
#include "testkit/http_file_server.h"
#include "unicode/unicode.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using models_testing::fixture;
using native::testing::BexloCommand;
namespace fs = std::filesystem;

std::string folded(const std::string& text) { return unicode::encode(unicode::casefold(unicode::decode(text))); }

void run_program(std::vector<std::string> argv, const fs::path& dir = {}) {
  process::Command command;
  command.argv = std::move(argv);
  if (!dir.empty()) command.working_dir = dir;
  command.time_limit = 300s;
  const auto ran = process::run(command);
  ASSERT_TRUE(ran.ok()) << command.argv[0] << ": " << ran.error << " " << ran.output;
}

// Links the language model into the data folder's hub cache under `repo`'s
// file name, where the product looks before it asks the hub.
void place_model(const BexloCommand& bexlo, const std::string& repo, const std::string& file, const fs::path& model) {
  std::string folder = "models--" + repo;
  folder.replace(folder.find('/'), 1, "--");
  const fs::path at = bexlo.data_dir() / "cache" / "huggingface" / "hub" / folder / "snapshots" / "main" / file;
  fs::create_directories(at.parent_path());
  fs::create_symlink(model, at);
}

// A stack whose language models are the published 1.7B and whose speech
// model comes from a loopback hub.
struct Stack : models_testing::ModelStack {
  Stack() {
    const fs::path model = fixture("smollm2-1.7b-instruct-q8_0.gguf");
    place_model(bexlo, "Qwen/Qwen2.5-1.5B-Instruct-GGUF", "qwen2.5-1.5b-instruct-q4_k_m.gguf", model);
    // The video tool's model comes in two split files; this one is whole,
    // so llama.cpp reads the first alone.
    place_model(bexlo, "Qwen/Qwen2.5-7B-Instruct-GGUF", "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf", model);
    place_model(bexlo, "Qwen/Qwen2.5-7B-Instruct-GGUF", "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", model);
  }
};

struct Cue {
  double start = 0, end = 0;
  std::string text;
};

double seconds_of(const std::string& stamp) {
  // HH:MM:SS,mmm or HH:MM:SS.mmm
  return std::stoi(stamp.substr(0, 2)) * 3600.0 + std::stoi(stamp.substr(3, 2)) * 60.0 +
         std::stoi(stamp.substr(6, 2)) + std::stoi(stamp.substr(9, 3)) / 1000.0;
}

std::vector<Cue> read_srt(const std::string& srt) {
  std::vector<Cue> cues;
  static const std::regex timing(R"((\d\d:\d\d:\d\d[,.]\d\d\d) --> (\d\d:\d\d:\d\d[,.]\d\d\d))");
  std::istringstream in(srt);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, timing)) {
      cues.push_back({seconds_of(m[1]), seconds_of(m[2]), ""});
    } else if (!cues.empty() && !line.empty() && line.find_first_not_of("0123456789") != std::string::npos) {
      cues.back().text += (cues.back().text.empty() ? "" : " ") + line;
    }
  }
  return cues;
}

std::string cue_text(const std::vector<Cue>& cues) {
  std::string out;
  for (const auto& c : cues) out += c.text + " ";
  return out;
}

// English speech: the tool detects the language itself, and the small
// recognisers take espeak-ng's Turkish voice for Korean, Hungarian or
// Norwegian.
const char* kSpoken = "The quick brown fox jumps over the lazy dog. Speech recognition runs on this computer.";

// At most the first 300 bytes of a text, for messages: a model caught in a
// loop writes thousands of tokens.
std::string head(const std::string& text) { return text.size() <= 300 ? text : text.substr(0, 300) + "..."; }
constexpr double kLead = 1.0;  // seconds of silence before the speech

TEST(TranslationStack, SubtitlesOfAVideoHoldTheSpokenWordsAtTheirTimes) {
  Stack stack;
  const fs::path dir = stack.bexlo.dir().path();
  const auto speech = models_testing::speak(kSpoken, "en-us", dir, "speech");
  const double speech_seconds = (fs::file_size(speech) - 44) / 32000.0;
  // A colour picture with the speech after a second of silence and a second
  // after it.
  run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=navy:s=160x120:r=10", "-i",
               speech.string(), "-filter_complex", "[1:a]adelay=1000:all=1,apad=pad_dur=1[a]", "-map", "0:v",
               "-map", "[a]", "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
               "aac", (dir / "talk.mp4").string()});
  ASSERT_NO_FATAL_FAILURE(stack.start());
  auto& client = *stack.client;

  net::MultipartBody form;
  form.file_from_path("file", "talk.mp4", "video/mp4", dir / "talk.mp4");
  form.field("target_lang", "tr");
  form.field("output_type", "soft");
  const auto began = std::chrono::steady_clock::now();
  const Json done = client.run("/tasks/video-translate", form, 900s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump() << stack.bexlo.output();
  const Json& result = done.at("result");
  EXPECT_EQ(result.at("detected_lang"), "en");

  const std::string translated_name = result.at("output_srt");
  const std::string id = translated_name.substr(0, translated_name.size() - std::string("_translated.srt").size());
  ASSERT_TRUE(client.fetch("/outputs/" + id + "_original.srt", dir / "original.srt"));
  ASSERT_TRUE(client.fetch("/outputs/" + translated_name, dir / "translated.srt"));
  const auto original = read_srt(models_testing::read_text(dir / "original.srt"));
  const auto translated = read_srt(models_testing::read_text(dir / "translated.srt"));
  ASSERT_FALSE(original.empty());

  const double wer = models_testing::word_error_rate(kSpoken, cue_text(original));
  std::printf("cues: %zu, WER against the spoken text: %.3f, task %.1f s\noriginal: %s\ntranslated: %s\n",
              original.size(), wer, took, head(cue_text(original)).c_str(), head(cue_text(translated)).c_str());
  // The same checkpoint on the bare sentence scores 0.20 (speech_model_test);
  // here it has silence around it and the video tool's settings.
  EXPECT_LE(wer, 0.45) << cue_text(original);

  // Timing: in order, each cue of some length, the first where the speech
  // begins and the last where it ends (within a second: Whisper's
  // timestamps come in steps and tiny's drift), inside the video.
  const double video_seconds = kLead + speech_seconds + 1.0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    EXPECT_LT(original[i].start, original[i].end) << i;
    if (i > 0) {
      EXPECT_LE(original[i - 1].end, original[i].start + 0.01) << i;
    }
    EXPECT_LE(original[i].end, video_seconds + 0.5) << i;
  }
  EXPECT_NEAR(original.front().start, kLead, 1.0);
  EXPECT_NEAR(original.back().end, kLead + speech_seconds, 1.0);

  // The translation keeps every cue's times and has been through the model
  // into Turkish. How well is the 7B model's business, which the hub here
  // does not serve: the 1.7B stand-in writes a different, mostly wrong
  // sentence each run, sometimes loops on a word to the reply's token limit
  // and sometimes leaves half the line in English, so no word of it is
  // asked for.
  ASSERT_EQ(translated.size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    EXPECT_DOUBLE_EQ(translated[i].start, original[i].start);
    EXPECT_DOUBLE_EQ(translated[i].end, original[i].end);
  }
  const std::string turkish = folded(cue_text(translated));
  const bool turkish_letter = turkish.find("ı") != std::string::npos || turkish.find("ğ") != std::string::npos ||
                              turkish.find("ş") != std::string::npos;
  EXPECT_TRUE(turkish_letter) << "no ı, ğ or ş in " << head(turkish);
}

// The text of every page, and the largest font size of each text block in
// reading order.
struct PdfFacts {
  int pages = 0;
  std::string text;
  std::vector<float> block_sizes;
};

PdfFacts read_pdf(const fs::path& path) {
  PdfFacts facts;
  const auto document = pdf::Document::open(path);
  facts.pages = document.page_count();
  for (int p = 0; p < facts.pages; ++p) {
    for (const auto& block : pdf::read_page_text(document, p).blocks) {
      if (block.kind != pdf::TextBlock::Kind::Text) continue;
      float size = 0;
      for (const auto& line : block.lines) {
        std::u32string chars;
        for (const auto& g : line.glyphs) chars += g.code, size = std::max(size, g.size);
        facts.text += unicode::encode(chars) + "\n";
      }
      facts.block_sizes.push_back(size);
    }
  }
  return facts;
}

struct DocumentCase {
  const char* name;
  const char* source;
  const char* target;
  const char* markdown;
  std::vector<std::string> key_words;  // case folded; none of them in the source
};

TEST(TranslationStack, DocumentTranslationKeepsTheLayoutAndHoldsTheKeyWords) {
  const DocumentCase cases[] = {
      // The 1.7B stand-in gets the first paragraph right ("Güzel bir gün.")
      // and not the heading or the last ("Merhaba."), whose layout is still
      // checked.
      {"english", "English", "Turkish", "# Good Morning\n\nThe weather is very nice today.\n\nThank you very much.\n",
       {"güzel", "gün"}},
      {"turkish", "Turkish", "English", "# Günaydın\n\nBugün hava çok güzel.\n\nÇok teşekkür ederim.\n",
       {"weather", "thank"}},
  };
  Stack stack;
  const fs::path dir = stack.bexlo.dir().path();
  // A Word document with a heading and two paragraphs, as PDF.
  for (const auto& c : cases) {
    testkit::write_file(dir / (std::string(c.name) + ".md"), c.markdown);
    run_program({"pandoc", "-f", "gfm", "-o", std::string(c.name) + ".docx", std::string(c.name) + ".md"}, dir);
    run_program({"soffice", "-env:UserInstallation=file://" + (dir / "office-profile").string(), "--headless",
                 "--convert-to", "pdf", "--outdir", dir.string(), (dir / (std::string(c.name) + ".docx")).string()},
                dir);
  }
  ASSERT_NO_FATAL_FAILURE(stack.start());
  auto& client = *stack.client;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / (std::string(c.name) + ".pdf");
    net::MultipartBody form;
    form.file_from_path("file", std::string(c.name) + ".pdf", "application/pdf", source);
    form.field("source_language", c.source);
    form.field("target_language", c.target);
    const auto began = std::chrono::steady_clock::now();
    const Json done = client.run("/tasks/translate-document", form, 900s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump() << stack.bexlo.output();
    const fs::path translated = dir / (std::string(c.name) + "_translated.pdf");
    ASSERT_TRUE(client.fetch(done.at("result").at("download_url"), translated));

    const PdfFacts before = read_pdf(source);
    const PdfFacts after = read_pdf(translated);
    std::printf("%s -> %s in %.1f s:\n%s\n", c.source, c.target, took, head(after.text).c_str());
    const std::string text = folded(after.text);
    for (const auto& word : c.key_words) {
      EXPECT_EQ(folded(before.text).find(word), std::string::npos) << word << " is in the source already";
      EXPECT_NE(text.find(word), std::string::npos) << word << " not in " << head(text);
    }
    // Layout: the pages, the paragraphs in their sizes, the heading larger
    // than the body.
    EXPECT_EQ(after.pages, before.pages);
    ASSERT_EQ(after.block_sizes.size(), before.block_sizes.size()) << head(after.text);
    ASSERT_GE(after.block_sizes.size(), 3u);
    EXPECT_GT(after.block_sizes.front(), after.block_sizes.back() + 2);
    for (std::size_t i = 0; i < before.block_sizes.size(); ++i) {
      EXPECT_NEAR(after.block_sizes[i], before.block_sizes[i], 0.5) << i;
    }
  }
}

}  // namespace
}  // namespace bexlo
