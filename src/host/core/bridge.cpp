#include "host/core/bridge.h"

#include <cstdio>

#include "core/log.h"
#include "host/platform/platform.h"
#include "net/client.h"

namespace bexlo::host {
namespace {

using namespace std::chrono_literals;

const char kLiveWorker[] = "worker-live-transcription";

std::string worker_failure(const std::string& what, const CommandOutput& outcome) {
  return what + ": " + outcome.error.message() + ": " + trim(outcome.output);
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string script_string_literal(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '/':
        out += i > 0 && text[i - 1] == '<' ? "\\/" : "/";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line inside older script parsers.
          out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string append_log_script(std::string_view message) {
  return "window.AppendLog(" + script_string_literal(message) + ");";
}

std::string on_ai_complete_script(std::string_view outcome) {
  return "window.OnAIComplete(" + script_string_literal(outcome) + ");";
}

std::optional<std::string> browser_address(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;  // no URL holds these
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!is_scheme_char(c)) return std::nullopt;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest;
  for (char c : text.substr(colon + 1)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte >= 0x80) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      rest += escaped;
    } else {
      rest += c;
    }
  }
  return scheme + ":" + rest;
}

Bridge::Bridge(Runtime& runtime, Page& page, BridgeOptions options)
    : runtime_(runtime), page_(page), options_(std::move(options)) {
  if (!options_.open_in_browser) options_.open_in_browser = [](const std::string& url) { platform::OpenInBrowser(url); };
  if (!options_.unix_seconds) {
    options_.unix_seconds = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

Bridge::~Bridge() { wait_for_startup(); }

std::string Bridge::HostCheckWSL() {
  if (!runtime_.wsl_needed()) return "NOT_NEEDED";
  Error error = runtime_.prepare_wsl();
  if (!error) return "OK";
  if (error.message() == "REBOOT_REQUIRED") return "Kurulum tamamlandı, lütfen bilgisayarınızı yeniden başlatın.";
  return error.message();
}

std::string Bridge::HostCheckPodman() {
  Error error = runtime_.prepare_engine();
  return error ? error.message() : "OK";
}

std::string Bridge::HostFixPodman() {
  Error error = runtime_.repair_engine();
  return error ? error.message() : "OK";
}

std::string Bridge::HostStartTool(const std::string& worker) {
  if (!is_allowed_worker(worker)) return "Geçersiz worker adı: " + worker;
  CommandOutput outcome = runtime_.start_worker(worker);
  if (!outcome.error) return "OK";
  return worker_failure(worker + " container başlatılamadı", outcome);
}

std::string Bridge::HostStopTool(const std::string& worker) {
  if (!is_allowed_worker(worker)) return "Geçersiz worker adı: " + worker;
  if (!runtime_.engine_available()) return "Container motoru bulunamadı";
  CommandOutput outcome = runtime_.stop_worker(worker);
  if (!outcome.error) return "OK";
  return worker_failure(worker + " container durdurulamadı", outcome);
}

std::string Bridge::HostStartLiveTranscribe(const std::string& /*stream_address*/) {
  if (probe(runtime_.live_port())) return "OK";
  CommandOutput outcome = runtime_.start_worker(kLiveWorker);
  if (outcome.error) return worker_failure("Live Transcription container başlatılamadı", outcome);
  return runtime_.wait_for_live_service();
}

std::string Bridge::HostStopLiveTranscribe() {
  if (!runtime_.engine_available()) return "Container motoru bulunamadı";
  CommandOutput outcome = runtime_.stop_worker(kLiveWorker);
  if (!outcome.error) return "OK";
  return worker_failure("Live Transcription durdurulamadı", outcome);
}

bool Bridge::HostBackendReady() { return probe(runtime_.orchestrator_port()); }

bool Bridge::probe(std::uint16_t port) const {
  net::ClientRequest request;
  request.host = options_.loopback;
  request.port = port;
  request.target = "/health";
  request.timeout = options_.probe_limit;
  try {
    return net::http_request(request).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

void Bridge::HostOpenURL(const std::string& address) {
  if (auto url = browser_address(address)) options_.open_in_browser(*url);
}

void Bridge::HostStartAI() {
  std::int32_t idle = 0;
  if (!startup_flag_.compare_exchange_strong(idle, 1)) return;
  std::lock_guard hold(startup_thread_lock_);
  // The previous run has stored 0 as its last step, so this join is short.
  if (startup_thread_.joinable()) startup_thread_.join();
  startup_thread_ = std::thread([this] { run_startup(); });
}

void Bridge::wait_for_startup() {
  std::lock_guard hold(startup_thread_lock_);
  if (startup_thread_.joinable()) startup_thread_.join();
}

void Bridge::run_startup() {
  Progress progress = [this](const std::string& message) {
    page_.dispatch([this, script = append_log_script(message)] { page_.evaluate(script); });
  };
  Error error;
  try {
    error = runtime_.start(progress);
  } catch (const std::exception& e) {
    // The runtimes report by value; a throw is a fault, and still an outcome for the page.
    error = Error(e.what());
  }
  if (error) {
    page_.dispatch([this, script = on_ai_complete_script(error.message())] { page_.evaluate(script); });
  } else {
    const std::string url = "http://127.0.0.1:" + std::to_string(runtime_.orchestrator_port()) +
                            "?t=" + std::to_string(options_.unix_seconds());
    page_.dispatch([this, url] {
      page_.evaluate(on_ai_complete_script("OK"));
      page_.navigate(url);
    });
  }
  startup_flag_.store(0);
}

}  // namespace bexlo::host
