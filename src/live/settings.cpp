/*
 * Builds the service's settings in layers: the record's own defaults, then paths derived from the
 * service root, then environment overrides. Unusable numbers fall back to the value already in the
 * record. Two helpers judge loopback addresses and choose the recogniser's thread count.
 */
#include "live/settings.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "core/settings.h"
#include "core/text.h"
#include "live/logging.h"

namespace bexlo::live {

namespace {

double env_seconds_or(const char* name, double fallback) {
  const auto text = settings::env(name);
  if (!text) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  // The whole text must be a number above zero: "2.5" is taken, while "2.5s", "0" and "-1" give
  // the fallback. The negated comparison also rejects NaN.
  if (end == text->c_str() || *end != '\0' || !(value > 0.0)) return fallback;
  return value;
}

std::optional<int> whole_number(std::string_view text) {
  int value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars does not accept a plus sign, so "+4" is read from the 4. "4.5" leaves characters
  // over and an overflowing number sets an error; both give nothing.
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

}  // namespace

Settings default_settings(const std::filesystem::path& root) {
  Settings s;
  s.service_root = root;
  // service_root must be set first, since models_dir() is built from it. An absolute path in the
  // variable replaces the models folder altogether.
  s.whisper_model = s.models_dir() / settings::env_or("BEXLO_WHISPER_MODEL", kWhisperModelFile);
  s.whisper_vad_model = s.models_dir() / kVadModelFile;
  s.llm_server_exe = root / "llama.cpp" / "llama-server.exe";
  s.llm_model = root / "models" / kLlmModelFile;
  return s;
}

Settings load_settings() {
  const std::filesystem::path root = settings::env_or("BEXLO_LIVE_ROOT", settings::worker_code_dir().string());
  // Moving the root moves the model and cleaner paths with it; the overrides below then replace
  // single values.
  Settings s = default_settings(root);
  if (auto exe = settings::env("BEXLO_LIVE_WHISPER_SERVER")) s.whisper_server_exe = *exe;
  s.whisper_server_port = static_cast<int>(settings::env_int_or("BEXLO_LIVE_WHISPER_PORT", s.whisper_server_port));
  s.web_host = settings::env_or("BEXLO_LIVE_WEB_HOST", s.web_host);
  s.interface_port = static_cast<int>(settings::env_int_or("BEXLO_LIVE_INTERFACE_PORT", s.interface_port));
  s.loopback_published = settings::env_or("BEXLO_LIVE_LOOPBACK_PUBLISHED", "") == "1";
  s.ffmpeg_program = settings::env_or("BEXLO_LIVE_FFMPEG", s.ffmpeg_program);
  s.resolver_program = settings::env_or("BEXLO_LIVE_RESOLVER", s.resolver_program);
  s.stream_read_timeout_sec = env_seconds_or("BEXLO_LIVE_READ_TIMEOUT_SEC", s.stream_read_timeout_sec);
  s.resolver_timeout_sec = env_seconds_or("BEXLO_LIVE_RESOLVER_TIMEOUT_SEC", s.resolver_timeout_sec);
  s.stream_reconnect_backoff_sec = env_seconds_or("BEXLO_LIVE_RECONNECT_SEC", s.stream_reconnect_backoff_sec);
  s.stream_url_refresh_sec = env_seconds_or("BEXLO_LIVE_URL_REFRESH_SEC", s.stream_url_refresh_sec);
  return s;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

int whisper_thread_count(const char* env_value, unsigned processors) {
  if (env_value != nullptr) {
    const std::string_view raw = text::trim(env_value);
    if (!raw.empty()) {
      // A number out of range is clamped without a warning: "32" gives 12, "0" gives 1. Blank text
      // is treated as unset.
      if (auto value = whole_number(raw)) return std::clamp(*value, 1, 12);
      logger("whisper_server_manager")
          ->warn("Geçersiz BEXLO_STT_THREADS='{}'; otomatik seçim kullanılıyor.", std::string(env_value));
    }
  }
  // 16 processors give 8 threads, 1 gives 2, and unknown gives 4. The cap at 64 keeps the
  // conversion to int in range.
  const int automatic = processors == 0 ? 4 : static_cast<int>(std::min(processors, 64u));
  return std::clamp(automatic, 2, 8);
}

int whisper_thread_count() {
  return whisper_thread_count(std::getenv("BEXLO_STT_THREADS"), std::thread::hardware_concurrency());
}

}  // namespace bexlo::live
