#include "live/llm_cleaner.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/json.h"
#include "live/text_rules.h"
#include "net/client.h"
#include "unicode/unicode.h"

namespace bexlo::live {

using namespace std::chrono_literals;

const char* const kCleanerSystemPrompt =
    "Sen canlı bir haber yayınının Türkçe konuşma tanıma (STT) çıktısını düzelten bir düzeltmensin. "
    "Sadece açık STT hatalarını düzelt:\n"
    "- Kelime tekrarları (örnek: \"ve ve faiz\" → \"ve faiz\")\n"
    "- Kekemelikler (örnek: \"bu bu bugün\" → \"bugün\")\n"
    "- Kelime parçaları (örnek: \"ekono ekonomi\" → \"ekonomi\")\n"
    "- Yanlış bölünmüş kelimeler (örnek: \"analiz ler\" → \"analizler\")\n"
    "- Önceki bağlamdan uydurma olduğu anlaşılan kelimeler (örnek: faiz kararı konuşulurken \"fay kararı\" → "
    "\"faiz kararı\")\n"
    "\n"
    "Kesin kurallar:\n"
    "- Yalnızca düzeltilmiş metni döndür; açıklama, yorum veya ekleme yapma.\n"
    "- Metni kısaltma, özetleme veya yorumlama.\n"
    "- Özel isimlere, kurumlara, sayılara ve tarihlere doğruysa dokunma.\n"
    "- Emin olmadığın düzeltmeyi yapma; şüphedeysen metni olduğu gibi bırak.\n"
    "- Metni kesinlikle uzatma.";

namespace {

constexpr const char* kContextHeading = "\n\nÖnceki yayın bağlamı (referans, değiştirme):\n";

std::string strip(std::string_view text) {
  const std::u32string t = unicode::decode(text);
  return unicode::encode(unicode::strip(t));
}

// Error kinds in the warning line, so that a log reader sees at once whether
// the server was unreachable or answered something unusable.
std::string kind_of(const std::exception& e) {
  if (const auto* client = dynamic_cast<const net::ClientError*>(&e)) {
    switch (client->kind()) {
      case net::ClientError::Kind::connect:
        return "ConnectError";
      case net::ClientError::Kind::timeout:
        return "TimeoutError";
      case net::ClientError::Kind::exchange:
        return "ExchangeError";
    }
  }
  if (dynamic_cast<const Json::exception*>(&e) != nullptr) return "ReplyError";
  return "Error";
}

struct Gate {
  bool& busy;
  explicit Gate(bool& b) : busy(b) { busy = true; }
  ~Gate() { busy = false; }
};

}  // namespace

LLMCleanerClient::LLMCleanerClient(EventLoop& loop, std::string host, int port, double timeout_sec)
    : loop_(loop), host_(std::move(host)), port_(port), timeout_sec_(timeout_sec) {}

Task<std::string> LLMCleanerClient::complete(std::string system, std::string user, int max_tokens) {
  if (closed_) throw std::runtime_error("LLM istemcisi kapatıldı");
  Json body;
  body["model"] = "local";
  body["messages"] = Json::array(
      {Json{{"role", "system"}, {"content", std::move(system)}}, Json{{"role", "user"}, {"content", std::move(user)}}});
  body["temperature"] = 0.0;
  body["max_tokens"] = max_tokens;
  body["stream"] = false;
  net::ClientRequest request;
  request.method = net::http::verb::post;
  request.host = host_;
  request.port = static_cast<std::uint16_t>(port_);
  request.target = "/v1/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_sec_ * 1000));
  request.max_response_bytes = 4 * 1024 * 1024;
  auto send = [&request] { return net::http_request(request); };
  const net::ClientResponse response = co_await loop_.offload(send);
  if (response.status >= 400) {
    throw std::runtime_error("HTTP " + std::to_string(response.status) + " from /v1/chat/completions");
  }
  const Json reply = response.json();
  co_return reply.at("choices").at(0).at("message").at("content").get<std::string>();
}

Task<std::string> LLMCleanerClient::clean(std::string text, std::string context) {
  auto log = logger("llm_cleaner");
  if (strip(text).empty()) co_return text;
  if (busy_) {
    log->debug("LLM meşgul, segment atlandı: {}", repr(first_chars(text, 60)));
    co_return text;
  }
  Gate gate(busy_);
  std::string system = kCleanerSystemPrompt;
  if (!context.empty()) system += kContextHeading + context;
  try {
    const std::string reply = strip(co_await complete(std::move(system), text, 200));
    co_return reply.empty() ? text : reply;
  } catch (const std::exception& e) {
    log->warn("LLM temizleme başarısız ({}: {}), ham metin kullanılıyor.", kind_of(e), e.what());
  }
  co_return text;
}

Task<std::vector<std::string>> LLMCleanerClient::clean_batch(std::vector<std::string> texts, std::string context) {
  auto log = logger("llm_cleaner");
  if (texts.empty()) co_return texts;
  if (busy_) {
    log->debug("LLM meşgul, toplu düzeltme atlandı.");
    co_return texts;
  }
  Gate gate(busy_);
  std::string system = kCleanerSystemPrompt;
  if (!context.empty()) system += kContextHeading + context;
  system += "\n\nAşağıdaki numaralı cümleleri düzelt. ";
  system += "Yanıtta her cümleyi numarasıyla başlat (1. 2. 3. …). ";
  system += "Değişiklik yoksa orijinali aynen yaz.";
  std::string user;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) user += "\n";
    user += std::to_string(i + 1) + ". " + texts[i];
  }
  try {
    std::vector<std::string> entries = parse_numbered(co_await complete(std::move(system), std::move(user), 600));
    if (entries.size() == texts.size()) co_return entries;
    log->info("Toplu LLM yanıtı {} metin için {} madde verdi; yok sayıldı.", texts.size(), entries.size());
  } catch (const std::exception& e) {
    log->warn("Toplu LLM düzeltme başarısız ({}: {}).", kind_of(e), e.what());
  }
  co_return texts;
}

namespace {
// The cores this process may run on (a CPU set or a container's limit can
// leave fewer than the machine has); 4 when that cannot be told.
unsigned usable_cores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 4 : cores;
}
}  // namespace

unsigned llm_server_threads() {
  // Four threads, or one per core where there are fewer: llama.cpp's threads
  // wait on each other at every step, so more threads than cores crawl.
  return std::clamp(usable_cores(), 1u, 4u);
}

LLMServerProcess::LLMServerProcess(Settings settings) : settings_(std::move(settings)) {}

LLMServerProcess::~LLMServerProcess() { stop(); }

std::vector<std::string> LLMServerProcess::arguments() const {
  const Settings& s = settings_;
  const unsigned threads = llm_server_threads();
  return {s.llm_server_exe.string(),
          "--host",
          s.llm_server_host,
          "--port",
          std::to_string(s.llm_server_port),
          "-m",
          s.llm_model.string(),
          "-ngl",
          "999",
          "--ctx-size",
          "2048",
          "--threads",
          std::to_string(threads),
          "--reasoning",
          "off"};
}

std::string LLMServerProcess::address() const {
  return "http://" + settings_.llm_server_host + ":" + std::to_string(settings_.llm_server_port);
}

void LLMServerProcess::start(const std::filesystem::path& log_path) {
  auto log = logger("llm_server_manager");
  const Settings& s = settings_;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(s.llm_server_exe, ec)) {
    throw std::runtime_error("llama-server.exe bulunamadı: " + s.llm_server_exe.string());
  }
  if (!std::filesystem::exists(s.llm_model, ec)) {
    throw std::runtime_error("LLM modeli bulunamadı: " + s.llm_model.string());
  }
  std::lock_guard hold(lock_);
  log_ = open_bounded_process_log(log_path);
  process::Command command;
  command.argv = arguments();
  std::string line;
  for (const std::string& a : command.argv) line += (line.empty() ? "" : " ") + a;
  log->info("llama-server başlatılıyor: {}", line);
  command.working_dir = std::filesystem::absolute(s.llm_server_exe).parent_path();
  command.output = process::Output::LogFile;
  command.log_file = log_path;
  child_ = process::Child::spawn(command);
}

bool LLMServerProcess::running_locked() { return child_.pid() >= 0 && child_.running(); }

bool LLMServerProcess::is_running() {
  std::lock_guard hold(lock_);
  return running_locked();
}

void LLMServerProcess::stop() {
  std::lock_guard hold(lock_);
  if (running_locked()) child_.stop(5s);
  child_ = process::Child();
  log_.close();
}

void LLMServerProcess::wait_until_ready(double timeout_sec) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_sec));
  while (Clock::now() < deadline) {
    if (!is_running()) {
      throw std::runtime_error("llama-server süreci beklenmedik şekilde sonlandı, log dosyasını kontrol edin.");
    }
    try {
      net::ClientRequest request;
      request.host = settings_.llm_server_host;
      request.port = static_cast<std::uint16_t>(settings_.llm_server_port);
      request.target = "/health";
      request.timeout = 2s;
      const net::ClientResponse response = net::http_request(request);
      if (response.status == 200) {
        const Json body = Json::parse(response.body, nullptr, false);
        if (body.is_object() && body.value("status", "") == "ok") {
          logger("llm_server_manager")->info("llama-server hazır ({}).", address());
          return;
        }
      }
    } catch (const net::ClientError&) {
    }
    const Clock::duration left = deadline - Clock::now();
    if (left > Clock::duration::zero()) std::this_thread::sleep_for(std::min<Clock::duration>(2s, left));
  }
  throw std::runtime_error("llama-server zamanında hazır olmadı.");
}

}  // namespace bexlo::live
