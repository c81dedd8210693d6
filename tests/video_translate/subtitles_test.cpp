// The subtitle formats, the language read from the recogniser's log, and
// the translation of blocks in chunks with a scripted model.
#include "tools/video_translate/subtitles.h"

#include <gtest/gtest.h>

#include "ml/scripted_model.h"
#include "tools/video_translate/subtitle_translation.h"

namespace bexlo::tools::video_translate {

bool operator==(const Block& a, const Block& b) {
  return a.index == b.index && a.start == b.start && a.end == b.end && a.text == b.text;
}
void PrintTo(const Block& b, std::ostream* os) { *os << b.index << " [" << b.start << " " << b.end << "] " << b.text; }

namespace {

TEST(ParseSrt, ReadsBlocksAndSkipsWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::string srt;
    std::vector<Block> blocks;
  };
  const std::vector<Case> cases{
      {"two blocks, text stripped and kept over lines",
       "\n\n1\n00:00:00,000 --> 00:00:02,500\n  Merhaba  \n\n2\n00:00:02,500 --> 00:00:05,000\nbirinci satır\nikinci "
       "satır\n\n\n",
       {{1, "00:00:00,000", "00:00:02,500", "Merhaba"},
        {2, "00:00:02,500", "00:00:05,000", "birinci satır\nikinci satır"}}},
      {"dotted times and blanks around the arrow",
       "7  \n01:02:03.004-->01:02:04.005\nhi\n",
       {{7, "01:02:03.004", "01:02:04.005", "hi"}}},
      {"carriage returns",
       "1\r\n00:00:01,000 --> 00:00:02,000\r\nbir\r\n\r\n",
       {{1, "00:00:01,000", "00:00:02,000", "bir"}}},
      {"a number without a time line, a bad time, stray text",
       "stray\n1\nno time here\n2\n00:00:01 --> 00:00:02\nshort times\n3\n00:00:03,000 --> 00:00:04,000\nkept\n",
       {{3, "00:00:03,000", "00:00:04,000", "kept"}}},
      {"a block with no text",
       "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:02,000 --> 00:00:03,000\niki",
       {{1, "00:00:01,000", "00:00:02,000", ""}, {2, "00:00:02,000", "00:00:03,000", "iki"}}},
      {"nothing", "  \n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_srt(c.srt), c.blocks) << c.name;
}

TEST(WriteSubtitles, SrtKeepsTimesAsReadWebVttAlwaysUsesDots) {
  const std::vector<Block> blocks{{5, "00:00:01.000", "00:00:02.500", "bir"},
                                  {9, "00:00:02,500", "00:00:04,000", "iki\nüç"}};
  EXPECT_EQ(blocks_to_srt(blocks),
            "1\n00:00:01.000 --> 00:00:02.500\nbir\n\n2\n00:00:02,500 --> 00:00:04,000\niki\nüç\n");
  EXPECT_EQ(blocks_to_vtt(blocks),
            "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.500\nbir\n\n2\n00:00:02.500 --> 00:00:04.000\niki\nüç\n");
  EXPECT_EQ(blocks_text(blocks), "bir\niki\nüç");
  EXPECT_EQ(parse_srt(blocks_to_srt(blocks)).size(), 2u);
  EXPECT_EQ(blocks_to_vtt({}), "WEBVTT\n");
}

TEST(DetectLanguage, ReadsTheRecognisersLog) {
  struct Case {
    const char* log;
    const char* code;
    const char* display;
  };
  const Case cases[] = {
      {"whisper_full_with_state: auto-detected language: nl (p = 0.91)\n", "nl", "NL"},
      {"AUTO-DETECTED LANGUAGE:\t TR\n", "tr", "Türkçe"},
      {"params: language = de, task = transcribe\n", "de", "Deutsch"},
      {"language=en\nauto-detected language: ja (p = 0.5)", "ja", "日本語"},
      {"auto-detected language: ??\nlanguage = fr", "fr", "Français"},
      {"system_info: n_threads = 4\nno language line here\n", "auto", "AUTO"},
      {"", "auto", "AUTO"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_language(c.log), c.code) << c.log;
    EXPECT_EQ(language_display(detect_language(c.log)), c.display) << c.log;
  }
  EXPECT_EQ(language_display("ko"), "한국어");
}

std::vector<Block> numbered_blocks(int count) {
  std::vector<Block> blocks;
  for (int i = 1; i <= count; ++i) {
    blocks.push_back({i, "00:00:0" + std::to_string(i % 10) + ",000", "00:00:1" + std::to_string(i % 10) + ".000",
                      "line " + std::to_string(i)});
  }
  return blocks;
}

// The answer to a chunk: every block's number with "T" before its text.
std::string full_reply(const std::vector<Block>& blocks, std::size_t first, std::size_t count) {
  std::string reply;
  for (std::size_t i = first; i < first + count; ++i) {
    reply += "[" + std::to_string(blocks[i].index) + "] T " + blocks[i].text + "\n";
  }
  return reply;
}

// A scripted model whose calls and release the test sees after it is gone.
struct WatchedModel : ml::TextModel {
  ml::ScriptedModel answers;
  std::vector<ml::ScriptedModel::Call>* calls;
  bool* released;
  WatchedModel(std::vector<ml::ScriptedModel::Call>* c, bool* r) : calls(c), released(r) {}
  ~WatchedModel() override { *released = true; }
  ml::Completion complete(const std::string& p, const ml::Sampling& s) override { return answers.complete(p, s); }
  ml::Completion chat(const std::vector<ml::ChatMessage>& m, const ml::Sampling& s, bool j) override {
    auto answer = answers.chat(m, s, j);
    *calls = answers.calls();
    return answer;
  }
};

TEST(TranslateChunks, ThirtyOneBlocksGoAsFifteenFifteenAndOneOnOneModel) {
  const auto blocks = numbered_blocks(31);
  bool released = false;
  int loads = 0;
  std::vector<ml::ScriptedModel::Call> calls;
  const auto translated = translate_chunks_with_llm(blocks, "de", [&] {
    ++loads;
    auto model = std::make_unique<WatchedModel>(&calls, &released);
    model->answers.push(full_reply(blocks, 0, 15));
    model->answers.push(full_reply(blocks, 15, 15));
    model->answers.push(full_reply(blocks, 30, 1));
    return model;
  });
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(released) << "the model is dropped when the translation ends";
  ASSERT_EQ(calls.size(), 3u);
  const std::size_t sizes[] = {15, 15, 1};
  std::size_t next = 1;
  for (std::size_t c = 0; c < calls.size(); ++c) {
    ASSERT_TRUE(calls[c].chat);
    ASSERT_EQ(calls[c].messages.size(), 2u);
    EXPECT_EQ(calls[c].messages[0].role, "system");
    EXPECT_NE(calls[c].messages[0].content.find("professional subtitle translator"), std::string::npos);
    EXPECT_NE(calls[c].messages[0].content.find("into English"), std::string::npos) << "\"de\" gives English";
    EXPECT_EQ(calls[c].messages[1].role, "user");
    std::string expected;
    for (std::size_t i = 0; i < sizes[c]; ++i, ++next) {
      expected += (i ? "\n[" : "[") + std::to_string(next) + "] line " + std::to_string(next);
    }
    EXPECT_EQ(calls[c].messages[1].content, expected);
    EXPECT_EQ(calls[c].sampling.max_tokens, 2048);
    EXPECT_EQ(calls[c].sampling.temperature, 0.1);
  }
  ASSERT_EQ(translated.size(), 31u);
  for (std::size_t i = 0; i < 31; ++i) {
    EXPECT_EQ(translated[i].text, "T " + blocks[i].text);
    EXPECT_EQ(translated[i].index, blocks[i].index);
    EXPECT_EQ(translated[i].start, blocks[i].start);
    EXPECT_EQ(translated[i].end, blocks[i].end);
  }
}

std::vector<Block> translate_one_chunk(const std::vector<Block>& blocks, const std::string& reply,
                                       const std::string& target = "tr", std::vector<ml::ChatMessage>* sent = nullptr) {
  return translate_chunks_with_llm(blocks, target, [&] {
    struct Model : ml::ScriptedModel {
      std::vector<ml::ChatMessage>* sent = nullptr;
      ml::Completion chat(const std::vector<ml::ChatMessage>& m, const ml::Sampling& s, bool j) override {
        if (sent) *sent = m;
        return ml::ScriptedModel::chat(m, s, j);
      }
    };
    auto model = std::make_unique<Model>();
    model->sent = sent;
    model->push(reply);
    return std::unique_ptr<ml::TextModel>(std::move(model));
  });
}

std::vector<std::string> texts(const std::vector<Block>& blocks) {
  std::vector<std::string> all;
  for (const auto& b : blocks) all.push_back(b.text);
  return all;
}

TEST(TranslateChunks, RepliesAreMatchedByNumber) {
  // Numbers as the recogniser gave them, not positions.
  std::vector<Block> blocks;
  for (int i : {3, 4, 6, 7}) blocks.push_back({i, "00:00:00,000", "00:00:01,000", "orig " + std::to_string(i)});
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases{
      {"[7] left out keeps its text; a line without a number joins [3]",
       "[3] üç\nikinci satır\n[4] dört\n[6] altı\n",
       {"üç\nikinci satır", "dört", "altı", "orig 7"}},
      {"numbers outside the chunk, lines before the first entry and empty entries",
       "Here are the lines:\n[1] bir\n[3]   üç  \n[4]\n[5] beş\n[6]altı\n[70] yetmiş\n",
       {"üç", "orig 4", "altı", "orig 7"}},
      {"a later entry for the same number wins", "[3] eski\n[3] yeni\n", {"yeni", "orig 4", "orig 6", "orig 7"}},
      {"garbage",
       "I cannot help with that.\n[x] no\n[] none\n[99999999999999999999999] big\n 3] no\n",
       {"orig 3", "orig 4", "orig 6", "orig 7"}},
      {"an empty reply", "", {"orig 3", "orig 4", "orig 6", "orig 7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(translate_one_chunk(blocks, c.reply)), c.texts) << c.name;

  std::vector<ml::ChatMessage> sent;
  translate_one_chunk(blocks, "", "tr", &sent);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].content.find("into Turkish"), std::string::npos);
  EXPECT_EQ(sent[1].content, "[3] orig 3\n[4] orig 4\n[6] orig 6\n[7] orig 7");
}

TEST(TranslateChunks, AModelErrorFailsTheTranslation) {
  const auto blocks = numbered_blocks(2);
  EXPECT_THROW(translate_chunks_with_llm(blocks, "tr", [] { return std::make_unique<ml::ScriptedModel>(); }),
               std::runtime_error);
  EXPECT_THROW(translate_chunks_with_llm(blocks, "tr", [] { return std::unique_ptr<ml::TextModel>(); }),
               std::runtime_error);
}

}  // namespace
}  // namespace bexlo::tools::video_translate
