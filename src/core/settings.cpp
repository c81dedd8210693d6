#include "core/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <thread>

namespace bexlo::settings {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string env_or(const char* name, const std::string& fallback) { return env(name).value_or(fallback); }

std::int64_t env_int_or(const char* name, std::int64_t fallback) {
  auto text = env(name);
  if (!text) return fallback;
  std::int64_t value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return fallback;
  return value;
}

std::filesystem::path shared_data_dir() { return env_or("BEXLO_SHARED_DATA", "/app/shared-data"); }
std::filesystem::path inputs_dir() { return shared_data_dir() / "inputs"; }
std::filesystem::path outputs_dir() { return shared_data_dir() / "outputs"; }
std::filesystem::path frontend_dir() { return env_or("BEXLO_FRONTEND_DIR", "/app/frontend"); }
std::filesystem::path worker_code_dir() { return env_or("BEXLO_WORKER_CODE", "/worker_code"); }

std::string broker_url() { return env_or("TASK_BROKER_URL", "redis://localhost:6379/0"); }
std::string result_url() { return env_or("TASK_RESULT_URL", "redis://localhost:6379/0"); }

std::filesystem::path u2net_home() { return env_or("U2NET_HOME", "/root/.u2net"); }
std::string u2net_model_url() {
  return env_or("BEXLO_U2NET_URL", "https://github.com/danielgatis/rembg/releases/download/v0.0.0/u2net.onnx");
}
std::filesystem::path tool_models_dir() {
  if (auto dir = env("BEXLO_TOOL_MODELS")) return *dir;
  return worker_code_dir();
}
std::string edsr_model_url() {
  return env_or("BEXLO_EDSR_URL", "https://github.com/Saafke/EDSR_Tensorflow/raw/master/models/EDSR_x4.pb");
}
std::filesystem::path hf_home() { return env_or("HF_HOME", "/root/.cache/huggingface"); }
std::string hf_endpoint() {
  std::string endpoint = env_or("HF_ENDPOINT", "https://huggingface.co");
  while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}
bool hf_offline() {
  auto value = env("HF_HUB_OFFLINE");
  if (!value) return false;
  std::string text = *value;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "1" || text == "true" || text == "yes" || text == "on";
}
std::filesystem::path torch_home() { return env_or("TORCH_HOME", "/root/.cache/torch"); }

std::string lama_model_url() {
  return env_or("BEXLO_LAMA_URL", "https://github.com/Sanster/models/releases/download/add_big_lama/big-lama.pt");
}
bool inpaint_classic_fallback() {
  auto value = env("BEXLO_INPAINT_CLASSIC");
  if (!value) return true;
  std::string text = *value;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(text == "0" || text == "false" || text == "no" || text == "off");
}

int cpu_threads() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const auto wanted = env_int_or("BEXLO_CPU_THREADS", cores);
  return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, 4));
}

}  // namespace bexlo::settings
