// The summary and Markdown tasks with a scripted model: which source is
// read, what reaches the model, and what the record says.
#include "tools/summarize/summarize.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ml/scripted_model.h"
#include "summarize/page_server.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"
#include "tools/summarize/cleanup.h"
#include "tools/summarize/prompts.h"
#include "tools/summarize/sources.h"

using namespace bexlo;
using namespace bexlo::tools::summarize;
using namespace std::chrono_literals;

namespace {

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A model source that counts how often the task asked for the model.
struct CountingSource {
  ml::ScriptedModel model;
  int asked = 0;
  ModelSource source() {
    return [this] {
      ++asked;
      return &model;
    };
  }
};

std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

const std::string kFortyWords =
    "Ankara Türkiye'nin başkentidir ve ülkenin ikinci büyük şehridir. Şehir İç Anadolu bölgesinde yer alır. "
    "Ankara Türkiye'nin başkentidir ve ülkenin ikinci büyük şehridir. Ankara'da birçok üniversite, müze ve park "
    "vardır. Ulaşım metro, otobüs ve tren ile sağlanır. Nüfusu beş milyonun üzerindedir.";

TEST(SummaryLength, TargetAndCeilingFollowTheInputWords) {
  const struct {
    std::size_t words;
    int target;
    int ceiling;
  } cases[] = {{0, 40, 160},     {100, 40, 160},   {133, 40, 160},    {200, 60, 180},   {533, 159, 477},
               {1000, 300, 900}, {1006, 301, 903}, {1500, 450, 1024}, {4000, 450, 1024}};
  for (const auto& c : cases) {
    const SummaryLength length = summary_length(c.words);
    EXPECT_EQ(length.target_words, c.target) << c.words;
    EXPECT_EQ(length.token_ceiling, c.ceiling) << c.words;
  }
}

TEST(Summarize, ShortTextWithoutALanguageNeverLoadsTheModel) {
  ASSERT_EQ(normalized_words(kFortyWords).size(), 40u);
  CountingSource model;
  const Json record = process_summarize({std::nullopt, "  " + kFortyWords + "\n", "Auto Detect"}, {}, model.source());
  EXPECT_EQ(model.asked, 0);
  EXPECT_EQ(record, (Json{{"status", "Summary generated successfully"},
                          {"full_text",
                           "Ankara Türkiye'nin başkentidir ve ülkenin ikinci büyük şehridir.\n"
                           "Şehir İç Anadolu bölgesinde yer alır.\n"
                           "Ankara'da birçok üniversite, müze ve park vardır.\n"
                           "Ulaşım metro, otobüs ve tren ile sağlanır.\n"
                           "Nüfusu beş milyonun üzerindedir."}}));
  // Null and "" mean the source's language too.
  for (const auto& language : {std::optional<std::string>(), std::optional<std::string>("")}) {
    process_summarize({std::nullopt, kFortyWords, language}, {}, model.source());
    EXPECT_EQ(model.asked, 0);
  }
}

TEST(Summarize, ShortTextWithALanguageGoesThroughTheModel) {
  CountingSource model;
  model.model.push("Ankara başkenttir. Ankara başkenttir.");
  const Json record = process_summarize({std::nullopt, kFortyWords, "Turkish"}, {}, model.source());
  EXPECT_EQ(model.asked, 1);
  EXPECT_EQ(record.at("full_text"), "Ankara başkenttir.");
  ASSERT_EQ(model.model.calls().size(), 1u);
  const auto& call = model.model.calls()[0];
  EXPECT_FALSE(call.chat);
  const Prompt prompt = summary_prompt(kFortyWords, 40, std::string("Turkish"), false);
  EXPECT_EQ(call.prompt, ml::chatml_prompt(prompt.system, prompt.user));
  EXPECT_NE(prompt.system.find("a precise summarizer"), std::string::npos);
  EXPECT_NE(prompt.system.find("Write only in Turkish."), std::string::npos);
  EXPECT_EQ(prompt.user.find("same language as the source"), std::string::npos);
  EXPECT_NE(prompt.user.find("at most 40 words"), std::string::npos);
  EXPECT_EQ(prompt.user.substr(prompt.user.size() - kFortyWords.size() - 6), "Text:\n" + kFortyWords);
  // The sampling the summaries are made with.
  EXPECT_EQ(call.sampling.max_tokens, 160);
  EXPECT_EQ(call.sampling.temperature, 0.15);
  EXPECT_EQ(call.sampling.top_p, 0.85);
  EXPECT_EQ(call.sampling.repeat_penalty, 1.28);
  EXPECT_EQ(call.sampling.frequency_penalty, 0.25);
  EXPECT_EQ(call.sampling.presence_penalty, 0.05);
  EXPECT_EQ(call.sampling.stop, (std::vector<std::string>{"<|im_end|>", "<|im_start|>"}));
}

TEST(Summarize, LongTextIsCutWithANoticeThatCountsTowardsTheTarget) {
  // 6000 characters of 1200 words; 5000 of them are 1000 words, and the
  // notice adds six more: 1006 words, target 301, ceiling 903.
  const std::string text = repeat("word ", 1200);
  CountingSource model;
  model.model.push("Words are repeated. The text is long", "length");
  const Json record = process_summarize({std::nullopt, text, "Auto Detect"}, {}, model.source());
  ASSERT_EQ(model.model.calls().size(), 1u);
  const auto& call = model.model.calls()[0];
  const std::string kept = repeat("word ", 1000) + "\n\n[Text truncated due to length limits...]";
  EXPECT_NE(call.prompt.find("Text:\n" + kept + "<|im_end|>"), std::string::npos);
  EXPECT_NE(call.prompt.find("at most 301 words"), std::string::npos);
  EXPECT_NE(call.prompt.find("using the same language as the source"), std::string::npos);
  EXPECT_EQ(call.prompt.find("Write only in"), std::string::npos);
  EXPECT_EQ(call.sampling.max_tokens, 903);
  // Cut by the token limit: the unfinished sentence goes.
  EXPECT_EQ(record.at("full_text"), "Words are repeated.");
}

TEST(Summarize, InputLimitCountsCharactersNotBytes) {
  const std::string turkish = repeat("ğ", 5000);
  EXPECT_EQ(limit_input(turkish), turkish);
  EXPECT_EQ(limit_input(turkish + "ş"), turkish + "\n\n[Text truncated due to length limits...]");
}

TEST(Summarize, AnAddressWithASpaceOrALineBreakIsText) {
  for (const std::string pasted :
       {"https://example.com is where it is", "https://example.com\nhas moved", "http://a.example b"}) {
    CountingSource model;
    const Json record = process_summarize({std::nullopt, pasted, "Auto Detect"}, {}, model.source());
    EXPECT_EQ(record.at("full_text"), pasted);
    EXPECT_EQ(model.asked, 0);
  }
  EXPECT_TRUE(is_web_address("https://example.com/a?b=c"));
  EXPECT_TRUE(is_web_address("http://127.0.0.1:8/x"));
  EXPECT_FALSE(is_web_address("ftp://example.com"));
  EXPECT_FALSE(is_web_address("see https://example.com"));
}

TEST(Summarize, FailsWithTheMessagesUsersSee) {
  testkit::TempDir inputs("bexlo-summarize-inputs");
  testkit::write_file(inputs / "notes.docx", "PK");
  testkit::write_file(inputs / "latin1.txt", "caf\xE9 au lait");
  const SummarizeContext context{inputs.path(), {}};
  CountingSource model;
  const struct {
    SummarizeRequest request;
    std::string error;
  } cases[] = {
      {{std::nullopt, std::nullopt, "Auto Detect"}, "Either filename or raw_text must be provided"},
      {{"", "", "Auto Detect"}, "Either filename or raw_text must be provided"},
      {{std::nullopt, " \n\t ", "Auto Detect"}, "No text could be extracted to summarize."},
      {{"absent.txt", std::nullopt, "Auto Detect"}, "Input file not found: " + (inputs / "absent.txt").string()},
      {{"notes.docx", std::nullopt, "Auto Detect"}, "Unsupported file format for summarization: .docx"},
      {{"latin1.txt", std::nullopt, "Auto Detect"}, "The text file is not valid UTF-8: byte 0xE9 at position 3."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { process_summarize(c.request, context, model.source()); }), c.error);
  }
  EXPECT_EQ(model.asked, 0);
  // Long enough for the model, which is not there.
  const ModelSource none = [] { return nullptr; };
  EXPECT_EQ(error_of([&] {
              process_summarize({std::nullopt, repeat("word ", 60), "Auto Detect"}, context, none);
            }),
            "Yerel özetleme modeli yüklenemedi.");
}

TEST(Summarize, ReadsTextFilesAndPdfs) {
  testkit::TempDir inputs("bexlo-summarize-inputs");
  testkit::write_file(inputs / "NOTES.TXT", "Birinci satır.\r\nİkinci satır.\rÜçüncü.");
  testkit::make_pdf(inputs / "report.pdf", 2, "Report");
  EXPECT_EQ(extract_text_from_file(inputs / "NOTES.TXT"), "Birinci satır.\nİkinci satır.\nÜçüncü.");
  const std::string pdf_text = extract_text_from_file(inputs / "report.pdf");
  const auto first = pdf_text.find("Report page 1");
  const auto second = pdf_text.find("Report page 2");
  ASSERT_NE(first, std::string::npos) << pdf_text;
  ASSERT_NE(second, std::string::npos) << pdf_text;
  EXPECT_LT(first, second);
  EXPECT_EQ(pdf_text.back(), '\n');

  CountingSource model;
  const Json record = process_summarize({"NOTES.TXT", "ignored when there is a file", "Auto Detect"},
                                        {inputs.path(), {}}, model.source());
  EXPECT_EQ(record.at("full_text"), "Birinci satır.\nİkinci satır.\nÜçüncü.");
}

TEST(PageText, KeepsOnlyTheVisibleText) {
  const std::string html =
      "<!DOCTYPE html><html><head><title> Haberler </title><style>body{color:red}</style>"
      "<script>var hidden = 1;</script></head><body><header><a href=/>Ana sayfa</a></header>"
      "<nav><ul><li>Menü</li></ul></nav><main><h1>Başlık</h1>\n  <p>Birinci   paragraf.<!-- not this --></p>"
      "<p>  İkinci <b>kalın</b> söz.\u00A0</p><div><script>more()</script>Son.</div></main>"
      "<footer>Telif hakkı</footer></body></html>";
  EXPECT_EQ(visible_text_of_html(html), "Haberler Başlık Birinci   paragraf. İkinci kalın söz. Son.");
}

TEST(PageText, FetchesThePageWithinItsTimeLimit) {
  const std::string latin5 =
      "<p>G\xFC"
      "zel \xFE"
      "ehir</p>";  // "Güzel şehir" in ISO-8859-9
  webtest::PageServer server({
      {"/page", webtest::PageServer::html("<html><body><nav>Menü</nav><p>Merhaba dünya.</p></body></html>")},
      {"/old", "HTTP/1.1 301 Moved Permanently\r\nLocation: /page\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"/latin5", webtest::PageServer::html(latin5, "text/html; charset=ISO-8859-9")},
      {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"/broken", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"/local",
       "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  });
  EXPECT_EQ(extract_text_from_url(server.url("/page")), "Merhaba dünya.");
  EXPECT_EQ(server.user_agent(), "Mozilla/5.0");
  EXPECT_EQ(extract_text_from_url(server.url("/old")), "Merhaba dünya.");
  EXPECT_EQ(extract_text_from_url(server.url("/latin5")), "Güzel şehir");
  EXPECT_EQ(error_of([&] { extract_text_from_url(server.url("/missing")); }),
            "404 Client Error: Not Found for url: " + server.url("/missing"));
  EXPECT_EQ(error_of([&] { extract_text_from_url(server.url("/broken")); }),
            "503 Server Error: Service Unavailable for url: " + server.url("/broken"));
  const std::string local = error_of([&] { extract_text_from_url(server.url("/local")); });
  EXPECT_EQ(local.rfind("Could not fetch " + server.url("/local") + ": ", 0), 0u) << local;

  const auto started = std::chrono::steady_clock::now();
  const std::string slow = error_of([&] { extract_text_from_url(server.url("/silent"), {300ms}); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(slow.rfind("Could not fetch " + server.url("/silent") + ": ", 0), 0u) << slow;
  EXPECT_NE(slow.find("timed out"), std::string::npos) << slow;
}

TEST(Summarize, AWebAddressIsFetchedAndNamedAWebPageInThePrompt) {
  const std::string article = repeat("Belediye yeni parkı açtı ve halk çok memnun kaldı. ", 8);
  webtest::PageServer server({{"/news", webtest::PageServer::html("<nav>Menü Giriş</nav><article>" + article +
                                                                  "</article><footer>İletişim</footer>")}});
  CountingSource model;
  model.model.push("Belediye yeni parkı açtı.");
  const Json record =
      process_summarize({std::nullopt, "  " + server.url("/news") + " ", "Auto Detect"}, {}, model.source());
  EXPECT_EQ(record.at("full_text"), "Belediye yeni parkı açtı.");
  ASSERT_EQ(model.model.calls().size(), 1u);
  const std::string& prompt = model.model.calls()[0].prompt;
  EXPECT_NE(prompt.find("web page"), std::string::npos);
  EXPECT_NE(prompt.find("Text:\n" + std::string(article.substr(0, article.size() - 1)) + "<|im_end|>"),
            std::string::npos);
  EXPECT_EQ(prompt.find("Menü"), std::string::npos);
  // Pasted text is not a web page.
  model.model.push("Özet.");
  process_summarize({std::nullopt, article, "Auto Detect"}, {}, model.source());
  EXPECT_EQ(model.model.calls()[1].prompt.find("web page"), std::string::npos);
}

TEST(Markdown, AsksForMarkdownAndDropsTheFence) {
  const struct {
    std::string output;
    std::string markdown;
  } cases[] = {
      {"```markdown\n# Başlık\n\n- madde\n```", "# Başlık\n\n- madde"},
      {"  ```\n## Başlık\n```  ", "## Başlık"},
      {"# Başlık\n\nMetin.", "# Başlık\n\nMetin."},
      {"```markdown```", ""},
  };
  for (const auto& c : cases) {
    CountingSource model;
    model.model.push(c.output);
    const Json record = process_text2markdown(std::string("Başlık\nmetin"), model.source());
    EXPECT_EQ(record, (Json{{"status", "Markdown generated successfully"}, {"full_text", c.markdown}})) << c.output;
    ASSERT_EQ(model.model.calls().size(), 1u);
    const auto& call = model.model.calls()[0];
    const Prompt prompt = markdown_prompt("Başlık\nmetin");
    EXPECT_EQ(call.prompt, ml::chatml_prompt(prompt.system, prompt.user));
    EXPECT_EQ(call.sampling.max_tokens, 2048);
    EXPECT_EQ(call.sampling.temperature, 0.3);
    EXPECT_EQ(call.sampling.stop, (std::vector<std::string>{"<|im_end|>"}));
  }
  const Prompt prompt = markdown_prompt("x");
  EXPECT_NE(prompt.system.find("an expert Markdown formatting assistant"), std::string::npos);
  EXPECT_EQ(prompt.user, "Format this text into Markdown:\n\nx");
}

TEST(Markdown, TheModelComesBeforeTheInputCheck) {
  const ModelSource none = [] { return nullptr; };
  EXPECT_EQ(error_of([&] { process_text2markdown(std::string("   "), none); }), "Yerel Markdown modeli yüklenemedi.");
  CountingSource model;
  EXPECT_EQ(error_of([&] { process_text2markdown(std::string(" \n "), model.source()); }),
            "No text provided to format.");
  EXPECT_EQ(error_of([&] { process_text2markdown(std::nullopt, model.source()); }), "No text provided to format.");
  EXPECT_EQ(model.asked, 2);
  // Long input is cut as for summaries, and no clean-up touches the output.
  model.model.push("a b c a b c a b c");
  const Json record = process_text2markdown(repeat("x", 5001), model.source());
  EXPECT_EQ(record.at("full_text"), "a b c a b c a b c");
  EXPECT_NE(model.model.calls()[0].prompt.find(repeat("x", 5000) + "\n\n[Text truncated due to length limits...]"),
            std::string::npos);
}

}  // namespace
