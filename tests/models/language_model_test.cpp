// The language tools on the published SmolLM2 135M Instruct checkpoint,
// converted to GGUF by llama.cpp's own converter: our generation against
// llama.cpp's own server on the same file, prompt and greedy settings, and
// the tools' answers on known texts. Translation and the table generator
// need a larger model (larger_model_test.cpp).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "core/web_client.h"
#include "ml/llama_model.h"
#include "model_testing.h"
#include "tools/summarize/summarize.h"
#include "unicode/unicode.h"

namespace bexlo {
namespace {

using models_testing::fixture;

// Given to our model and to llama-server alike, so both run with the same thread count.
constexpr int kThreads = 2;

// BEXLO_LANGUAGE_TEST_MODEL names another prepared model (smollm2-360m,
// smollm2-1.7b) to see the same checks on a larger one.
std::filesystem::path gguf() {
  // An unset and an empty variable both mean the default. With smollm2-360m the file is
  // smollm2-360m-instruct-q8_0.gguf, for our side and the server.
  const char* name = std::getenv("BEXLO_LANGUAGE_TEST_MODEL");
  return fixture(std::string(name && *name ? name : "smollm2-135m") + "-instruct-q8_0.gguf");
}

ml::LlamaModel& model() {
  // Loaded on the first call and shared by the tests in this process. The context of 4096 matches
  // the server's -c; change the two together.
  static ml::LlamaModel instance(gguf(), ml::LoadOptions{.context = 4096, .threads = kThreads});
  return instance;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the braces, which makes bind let the system choose one; getsockname
  // then reads it back. The socket is closed before returning so that llama-server can bind the
  // port itself.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// llama.cpp's own server on the same file, answering once it says it is healthy.
class LlamaServer {
 public:
  LlamaServer() : port_(free_port()) {
    process::Command command;
    // One slot (-np 1) leaves the whole context to the single request, as llama-server can divide
    // it between slots.
    command.argv = {BEXLO_LLAMA_SERVER, "-m", gguf().string(), "--host",
                    "127.0.0.1", "--port", std::to_string(port_), "-t", std::to_string(kThreads), "-c", "4096",
                    "-np", "1"};
    command.output = process::Output::Lines;
    command.on_line = [](const std::string&) {};
    child_ = process::Child::spawn(command);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    // A server that exits early, for instance over a model file it cannot load, ends the wait at
    // once instead of using up the three minutes.
    while (std::chrono::steady_clock::now() < deadline && child_.running()) {
      try {
        web::Request health;
        health.url = url("/health");
        health.time_limit = std::chrono::seconds(5);
        // While the model is still loading, llama-server answers /health with 503, so only 200
        // counts as ready. A WebError, as before the port is open, just leads to the next try.
        if (web::send(health).status == 200) return;
      } catch (const web::WebError&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("llama-server did not become healthy on port " + std::to_string(port_));
  }
  ~LlamaServer() { child_.stop(); }

  std::string complete(const std::string& prompt, int tokens) {
    // Temperature 0 with top_k 1 leaves only the likeliest token at each step. With cache_prompt
    // off, each prompt is evaluated from its start, so an answer does not depend on the request
    // before it. /completion takes the prompt as raw text and adds no chat template, so the ChatML
    // prompts must arrive already formatted.
    const Json body = {{"prompt", prompt}, {"n_predict", tokens}, {"temperature", 0}, {"top_k", 1},
                       {"cache_prompt", false}};
    web::Request request;
    request.method = "POST";
    request.url = url("/completion");
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    request.time_limit = std::chrono::minutes(3);
    const auto answer = web::send(request);
    if (answer.status != 200) throw std::runtime_error("llama-server answered " + std::to_string(answer.status));
    return Json::parse(answer.body).at("content").get<std::string>();
  }

 private:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port_;
  process::Child child_;
};

// Case folding makes "EIFFEL" and "Eiffel" both "eiffel", so the words searched for in the result
// must be written in lower case.
std::string folded(const std::string& text) { return unicode::encode(unicode::casefold(unicode::decode(text))); }

TEST(LanguageModel, GreedyTextIsIdenticalToLlamaCppsOwnServer) {
  const std::string prompts[] = {
      ml::chatml_prompt("You are a helpful assistant.", "Name three colours of the rainbow."),
      ml::chatml_prompt("You are a helpful assistant.", "Write one sentence about the sea."),
      "The capital of France is",
  };
  LlamaServer server;
  ml::Sampling greedy;
  greedy.temperature = 0.0;
  greedy.max_tokens = 48;
  for (const auto& prompt : prompts) {
    SCOPED_TRACE(prompt);
    // Both sides get the same limit of 48 tokens. With different limits the longer text would fail
    // the comparison even if the shared part agreed.
    const std::string reference = server.complete(prompt, greedy.max_tokens);
    const std::string ours = model().complete(prompt, greedy).text;
    std::printf("ours:      %s\nreference: %s\n", ours.c_str(), reference.c_str());
    // Two empty answers would pass the equality check below, so emptiness is tested by itself.
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, reference);
  }
}

const char* kEiffelText =
    "The Eiffel Tower is a wrought-iron lattice tower on the Champ de Mars in Paris, France. It is named after the "
    "engineer Gustave Eiffel, whose company designed and built the tower from 1887 to 1889. Locally nicknamed La "
    "dame de fer, it was constructed as the centrepiece of the 1889 World's Fair. Although initially criticised by "
    "some of France's leading artists and intellectuals for its design, it has since become a global cultural icon "
    "of France and one of the most recognisable structures in the world. The tower received millions of visitors "
    "every year and is the most visited monument with an entrance fee in the world.";

TEST(LanguageModel, SummaryOfAKnownTextNamesItsSubject) {
  tools::summarize::SummarizeRequest request;
  request.raw_text = kEiffelText;
  request.summary_language = "English";
  tools::summarize::SummarizeContext context;
  context.inputs_dir = ".";
  // The lambda lends a pointer to the instance that model() keeps, so the tool must not delete it.
  // The model is loaded here only if no earlier test has used it.
  const auto result = tools::summarize::process_summarize(request, context, [] { return &model(); });
  const std::string summary = result.at("full_text").get<std::string>();
  std::printf("summary: %s\n", summary.c_str());
  EXPECT_NE(folded(summary).find("eiffel"), std::string::npos) << summary;
}

// Whether the 135M model adds Markdown marks varies with the tool's sampling;
// what a user can count on from it is the text's subject.
TEST(LanguageModel, MarkdownKeepsTheTextsSubject) {
  const auto result = tools::summarize::process_text2markdown(std::string(kEiffelText), [] { return &model(); });
  // A result without full_text makes at() throw, which fails the test before the subject is looked
  // for.
  const std::string markdown = result.at("full_text").get<std::string>();
  std::printf("markdown: %s\n", markdown.c_str());
  EXPECT_NE(folded(markdown).find("eiffel"), std::string::npos) << markdown;
}

}  // namespace
}  // namespace bexlo
