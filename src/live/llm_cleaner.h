#pragma once
// The optional cleaning stage: a small local language model in llama.cpp's
// llama-server (LLMServerProcess) corrects obvious recognition errors of
// published finals through its chat completion route (LLMCleanerClient).
// Off unless settings.llm_enabled; every failure leaves the text as it is.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "live/event_loop.h"
#include "live/logging.h"
#include "live/settings.h"

namespace bexlo::live {

// The fixed Turkish instruction of both cleaning calls.
extern const char* const kCleanerSystemPrompt;

// Lives on the event loop: clean and clean_batch are called from coroutines
// on it; the request itself runs on the blocking pool. One request at a
// time for every broadcast: a call that finds one in flight returns its
// input at once, so no backlog forms.
class LLMCleanerClient {
 public:
  LLMCleanerClient(EventLoop& loop, std::string host, int port, double timeout_sec = 30.0);

  // The corrected text; the text itself when it is blank, when the gate is
  // busy, when the reply is empty, or on any failure (logged).
  Task<std::string> clean(std::string text, std::string context);
  // One numbered request for several texts; the texts unchanged unless the
  // reply has exactly one numbered entry per text.
  Task<std::vector<std::string>> clean_batch(std::vector<std::string> texts, std::string context);

  bool busy() const { return busy_; }
  void aclose() { closed_ = true; }

 private:
  Task<std::string> complete(std::string system, std::string user, int max_tokens);

  EventLoop& loop_;
  std::string host_;
  int port_;
  double timeout_sec_;
  bool busy_ = false;
  bool closed_ = false;
};

// The threads llama-server is started with: 4, or the cores this process may
// use where there are fewer.
unsigned llm_server_threads();

// The llama-server child process. All members are BLOCKING and thread-safe:
// call them from the blocking pool (the service's start-up hook does).
class LLMServerProcess {
 public:
  explicit LLMServerProcess(Settings settings);
  ~LLMServerProcess();  // stop()

  // Throws std::runtime_error when the program or the model is missing.
  void start(const std::filesystem::path& log_path);
  bool is_running();
  // Terminate, wait at most 5 seconds, kill; closes the log.
  void stop();
  // Until GET /health answers 200 with status "ok"; throws when the process
  // exits or the timeout passes.
  void wait_until_ready(double timeout_sec = 120.0);

  std::vector<std::string> arguments() const;  // program first
  std::string address() const;

 private:
  bool running_locked();

  Settings settings_;
  std::mutex lock_;
  process::Child child_;
  ProcessLog log_;
};

}  // namespace bexlo::live
