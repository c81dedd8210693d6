#include "live/llm_cleaner.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <algorithm>
#include <boost/asio/detached.hpp>
#include <deque>
#include <fstream>

#include "live/streaming_pipeline.h"
#include "loop_driver.h"
#include "net/server.h"
#include "testkit/temp_dir.h"

namespace bexlo::live {
namespace {

using testing::run_driver;
using testing::settle;
using testing::until;

// Answers like llama-server: the chat completion route with scripted reply
// texts (held while `hold` is set), and /health.
struct FakeLlamaServer {
  std::vector<Json> requests;
  std::deque<std::string> replies;
  unsigned status = 200;
  bool hold = false;
  int loading_answers = 0;  // /health answers 503 this many times first
  int health_calls = 0;
  std::unique_ptr<net::Server> server;

  explicit FakeLlamaServer(EventLoop& loop) {
    net::Router router;
    router.post("/v1/chat/completions", [this](net::Request& request) -> Task<net::Response> {
      requests.push_back(Json::parse(request.body()));
      co_await until([this] { return !hold; }, "release of the language model");
      if (status != 200) co_return net::json_response(static_cast<net::http::status>(status), {{"error", "boom"}});
      std::string content;
      if (!replies.empty()) {
        content = replies.front();
        replies.pop_front();
      }
      Json answer;
      answer["choices"] = Json::array({Json{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}});
      co_return net::json_response(net::http::status::ok, answer);
    });
    router.get("/health", [this](net::Request&) -> Task<net::Response> {
      ++health_calls;
      if (loading_answers > 0) {
        --loading_answers;
        co_return net::json_response(net::http::status::service_unavailable, {{"status", "loading model"}});
      }
      co_return net::json_response(net::http::status::ok, {{"status", "ok"}});
    });
    server = std::make_unique<net::Server>(loop.loop(), std::move(router), net::ServerOptions{});
  }
  int port() const { return server->port(); }
};

// Texts separated by spaces, '_' standing for a space inside one.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string current;
  for (char c : line + " ") {
    if (c == ' ') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c == '_' ? ' ' : c;
    }
  }
  return out;
}

struct Fixture {
  EventLoop loop{4};
  FakeLlamaServer fake{loop};
  LLMCleanerClient client{loop, "127.0.0.1", fake.port(), 5.0};
  void run(std::function<Task<void>()> driver) {
    // The coroutine's state lives in its parameters, never in a closure that
    // is gone once the call returns.
    run_driver(loop, [](Fixture* self, std::function<Task<void>()> body) -> Task<void> {
      co_await body();
      self->fake.server->stop();
    }(this, std::move(driver)));
  }
};

TEST(LiveCleaner, CleanSendsOneChatRequest) {
  Fixture f;
  f.fake.replies = {"  Bugün ekonomi büyüdü.\n", ""};
  f.run([&]() -> Task<void> {
    EXPECT_EQ(co_await f.client.clean("Bugün ekonomi ekonomi büyüdü.", "Önce bu. Sonra şu."), "Bugün ekonomi büyüdü.");
    // An empty reply keeps the text; a blank text makes no request.
    EXPECT_EQ(co_await f.client.clean("Aynı kalsın.", ""), "Aynı kalsın.");
    EXPECT_EQ(co_await f.client.clean("   ", "x"), "   ");
  });
  ASSERT_EQ(f.fake.requests.size(), 2u);
  const Json& first = f.fake.requests[0];
  EXPECT_EQ(first["model"], "local");
  EXPECT_EQ(first["temperature"], 0.0);
  EXPECT_EQ(first["max_tokens"], 200);
  EXPECT_EQ(first["stream"], false);
  ASSERT_EQ(first["messages"].size(), 2u);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_EQ(first["messages"][0]["content"],
            std::string(kCleanerSystemPrompt) + "\n\nÖnceki yayın bağlamı (referans, değiştirme):\nÖnce bu. Sonra şu.");
  EXPECT_EQ(first["messages"][1], (Json{{"role", "user"}, {"content", "Bugün ekonomi ekonomi büyüdü."}}));
  EXPECT_EQ(f.fake.requests[1]["messages"][0]["content"], kCleanerSystemPrompt);
}

TEST(LiveCleaner, OneRequestAtATime) {
  Fixture f;
  f.fake.replies = {"Birinci düzeltildi."};
  f.fake.hold = true;
  std::optional<std::string> first;
  f.run([&]() -> Task<void> {
    asio::co_spawn(
        f.loop.executor(), [&]() -> Task<void> { first = co_await f.client.clean("Birinci.", ""); }, asio::detached);
    co_await until([&] { return f.fake.requests.size() == 1; }, "the first request");
    EXPECT_TRUE(f.client.busy());
    // Skipped rather than queued: both come back at once, unchanged.
    EXPECT_EQ(co_await f.client.clean("İkinci.", ""), "İkinci.");
    const std::vector<std::string> ab = words("a b");
    EXPECT_EQ(co_await f.client.clean_batch(ab, ""), ab);
    f.fake.hold = false;
    co_await until([&] { return first.has_value(); }, "the first answer");
  });
  EXPECT_EQ(first, "Birinci düzeltildi.");
  EXPECT_EQ(f.fake.requests.size(), 1u);
  EXPECT_FALSE(f.client.busy());
}

TEST(LiveCleaner, FailuresGiveTheTextBack) {
  Fixture f;
  f.fake.status = 500;
  f.run([&]() -> Task<void> {
    EXPECT_EQ(co_await f.client.clean("Ham metin.", ""), "Ham metin.");
    const std::vector<std::string> ab = words("a. b.");
    EXPECT_EQ(co_await f.client.clean_batch(ab, ""), ab);
    f.fake.status = 200;
    f.fake.replies = {"not json at all"};
    EXPECT_EQ(co_await f.client.clean_batch(ab, ""), ab);
    // Nobody listening.
    LLMCleanerClient nowhere(f.loop, "127.0.0.1", 1, 2.0);
    EXPECT_EQ(co_await nowhere.clean("Ham metin.", ""), "Ham metin.");
    f.client.aclose();
    EXPECT_EQ(co_await f.client.clean("Kapalı.", ""), "Kapalı.");
  });
  EXPECT_EQ(f.fake.requests.size(), 3u);
  EXPECT_FALSE(f.client.busy());
}

TEST(LiveCleaner, BatchIsNumberedAndCountedBack) {
  Fixture f;
  f.fake.replies = {"1. Bir düzeldi.\n2. İki\naynı satırda devam.\n3. Üç.", "1. Bir.\n2. İki."};
  f.run([&]() -> Task<void> {
    const std::vector<std::string> three = words("Bir_bir. İki. Üç.");
    const std::vector<std::string> cleaned = co_await f.client.clean_batch(three, "Bağlam.");
    EXPECT_EQ(cleaned, words("Bir_düzeldi. İki\naynı_satırda_devam. Üç."));
    // Two entries for three texts: ignored as a whole.
    EXPECT_EQ(co_await f.client.clean_batch(three, ""), three);
    const std::vector<std::string> none;
    EXPECT_TRUE((co_await f.client.clean_batch(none, "")).empty());
  });
  ASSERT_EQ(f.fake.requests.size(), 2u);
  const Json& batch = f.fake.requests[0];
  EXPECT_EQ(batch["max_tokens"], 600);
  EXPECT_EQ(batch["messages"][1]["content"], "1. Bir bir.\n2. İki.\n3. Üç.");
  EXPECT_EQ(batch["messages"][0]["content"],
            std::string(kCleanerSystemPrompt) +
                "\n\nÖnceki yayın bağlamı (referans, değiştirme):\nBağlam."
                "\n\nAşağıdaki numaralı cümleleri düzelt. Yanıtta her cümleyi numarasıyla başlat (1. 2. 3. …). "
                "Değişiklik yoksa orijinali aynen yaz.");
}

struct Emitted {
  std::string type, text;
  std::optional<long long> number;
};

// A pipeline with the cleaner: one full window of three sentences, the first
// with a split word; the model holds its answer `reply` until all three
// finals are out.
std::vector<Emitted> pipeline_with_model_reply(Fixture& f, const std::string& reply) {
  std::vector<Emitted> emitted;
  PipelineSettings settings;
  settings.step_sec = 0;
  int calls = 0;
  StreamingPipeline pipeline(
      f.loop, settings,
      [&](std::string) -> Task<TranscriptionResult> {
        TranscriptionResult r;
        if (++calls == 2) {
          r.segments = {{" Piyasalar analiz ler ile bugün açıldı.", 0, 2, 0.0, -0.1},
                        {" Faiz sabit kaldı.", 2, 4, 0.0, -0.1},
                        {" Borsa yükseldi.", 4, 6, 0.0, -0.1}};
        }
        r.audio_seconds = 8.0;
        co_return r;
      },
      [&](std::string type, std::string text, std::optional<long long> number) -> Task<void> {
        emitted.push_back({std::move(type), std::move(text), number});
        co_return;
      },
      &f.client);
  f.fake.replies = {reply, "1. x\n2. y\n3. z"};
  f.fake.hold = true;
  f.run([&]() -> Task<void> {
    asio::co_spawn(f.loop.executor(), pipeline.run(), asio::detached);
    for (int i = 0; i < 25; ++i) pipeline.feed_nowait(std::string(3200, '\x01'));
    co_await until([&] { return calls == 1; }, "the preview");
    co_await settle();
    for (int i = 0; i < 55; ++i) pipeline.feed_nowait(std::string(3200, '\x01'));
    co_await until([&] { return emitted.size() == 3 && f.fake.requests.size() == 1; }, "three finals");
    // The finals went out while the first correction waits for the model.
    EXPECT_EQ(pipeline.background_tasks(), 1u);
    f.fake.hold = false;
    co_await until([&] { return pipeline.background_tasks() == 0; }, "the corrections");
    pipeline.stop();
    co_await settle();
  });
  // The first final took the gate; the others and the batch found it busy.
  EXPECT_EQ(f.fake.requests.size(), 1u);
  EXPECT_EQ(f.fake.requests.at(0)["messages"][1]["content"], "Piyasalar analiz ler ile bugün açıldı.");
  return emitted;
}

TEST(LiveCleaner, PipelineSendsCorrectionsBesideItsFinals) {
  Fixture f;
  const std::vector<Emitted> emitted = pipeline_with_model_reply(f, "Piyasalar analizler ile bugün açıldı.");
  ASSERT_EQ(emitted.size(), 4u);
  EXPECT_EQ(emitted[3].type, "correction");
  EXPECT_EQ(emitted[3].text, "Piyasalar analizler ile bugün açıldı.");
  EXPECT_EQ(emitted[3].number, 1);
}

TEST(LiveCleaner, CorrectionThatCutsTooMuchIsDropped) {
  // 38 characters corrected to 31: below 0.85 of the final.
  Fixture f;
  const std::vector<Emitted> emitted = pipeline_with_model_reply(f, "Piyasalar analizler ile açıldı.");
  ASSERT_EQ(emitted.size(), 3u);
  for (const Emitted& e : emitted) EXPECT_EQ(e.type, "final");
}

std::filesystem::path script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(LiveCleanerServer, RefusesMissingProgramOrModel) {
  testkit::TempDir dir;
  Settings s = default_settings(dir.path());
  LLMServerProcess missing_program(s);
  try {
    missing_program.start(dir.path() / "logs" / "llm-server.log");
    ADD_FAILURE() << "started without a program";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "llama-server.exe bulunamadı: " + s.llm_server_exe.string());
  }
  s.llm_server_exe = script(dir.path() / "llama-server", "exec sleep 30");
  LLMServerProcess missing_model(s);
  try {
    missing_model.start(dir.path() / "logs" / "llm-server.log");
    ADD_FAILURE() << "started without a model";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "LLM modeli bulunamadı: " + s.llm_model.string());
  }
  EXPECT_FALSE(missing_model.is_running());
}

TEST(LiveCleanerServer, WaitsWhileTheModelLoads) {
  testkit::TempDir dir;
  Fixture f;
  f.fake.loading_answers = 1;
  Settings s = default_settings(dir.path());
  s.llm_server_exe = script(dir.path() / "llama-server", "echo \"$@\" > args.txt\nexec sleep 30");
  s.llm_model = dir.path() / "model.gguf";
  std::ofstream(s.llm_model) << "GGUF";
  s.llm_server_port = f.fake.port();
  LLMServerProcess process(s);
  f.run([&]() -> Task<void> {
    co_await f.loop.offload([&] {
      process.start(dir.path() / "logs" / "llm-server.log");
      process.wait_until_ready(20.0);
    });
  });
  EXPECT_EQ(f.fake.health_calls, 2);
  EXPECT_TRUE(process.is_running());
  process.stop();
  EXPECT_FALSE(process.is_running());
  // Started in its own folder with the fixed options.
  std::ifstream args(dir.path() / "args.txt");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "--host 127.0.0.1 --port " + std::to_string(f.fake.port()) + " -m " + s.llm_model.string() +
                      " -ngl 999 --ctx-size 2048 --threads " + std::to_string(llm_server_threads()) +
                      " --reasoning off");
}

TEST(LiveCleanerServer, ThreadsAreFourOrTheUsableCoresWhereThereAreFewer) {
  // Run in a child limited to one core and in one allowed all of them: the
  // count follows the cores the process may use, not the machine's.
  const auto threads_on = [](int cores) {
    const pid_t child = ::fork();
    if (child == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int i = 0; i < CPU_SETSIZE && CPU_COUNT(&set) < cores; ++i) {
        cpu_set_t all;
        ::sched_getaffinity(0, sizeof all, &all);
        if (CPU_ISSET(i, &all)) CPU_SET(i, &set);
      }
      ::sched_setaffinity(0, sizeof set, &set);
      ::_exit(static_cast<int>(llm_server_threads()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(threads_on(1), 1);
  cpu_set_t mine;
  ::sched_getaffinity(0, sizeof mine, &mine);
  EXPECT_EQ(threads_on(CPU_SETSIZE), std::min(CPU_COUNT(&mine), 4));
}

TEST(LiveCleanerServer, ProcessThatEndsIsReported) {
  testkit::TempDir dir;
  Settings s = default_settings(dir.path());
  s.llm_server_exe = script(dir.path() / "llama-server", "exit 3");
  s.llm_model = dir.path() / "model.gguf";
  std::ofstream(s.llm_model) << "GGUF";
  s.llm_server_port = 1;
  LLMServerProcess process(s);
  process.start(dir.path() / "logs" / "llm-server.log");
  try {
    process.wait_until_ready(20.0);
    ADD_FAILURE() << "a process that ended was ready";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "llama-server süreci beklenmedik şekilde sonlandı, log dosyasını kontrol edin.");
  }
}

}  // namespace
}  // namespace bexlo::live
