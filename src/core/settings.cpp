#include "core/settings.h"

#include "core/model_table.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "core/text.h"

namespace bexlo::settings {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string env_or(const char* name, const std::string& fallback) { return env(name).value_or(fallback); }

namespace {
// A yes/no setting: 1, true, yes or on in any letter case; unset or anything else is no.
bool env_flag(const char* name) {
  const auto value = env(name);
  if (!value) return false;
  const std::string text = text::ascii_lower(*value);
  return text == "1" || text == "true" || text == "yes" || text == "on";
}
}  // namespace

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
std::string yolo_pose_url() {
  return env_or("BEXLO_YOLO_POSE_URL", hf_endpoint() + "/Ultralytics/YOLOv8/resolve/main/yolov8n-pose.onnx");
}
std::string yolo_detect_url() {
  return env_or("BEXLO_YOLO_DETECT_URL", hf_endpoint() + "/Ultralytics/YOLOv8/resolve/main/yolov8n.onnx");
}
std::filesystem::path haar_cascades_dir() { return env_or("BEXLO_HAAR_DIR", "/usr/share/opencv4/haarcascades"); }
std::filesystem::path hf_home() { return env_or("HF_HOME", "/root/.cache/huggingface"); }
std::string hf_endpoint() {
  std::string endpoint = env_or("HF_ENDPOINT", "https://huggingface.co");
  while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}
bool hf_offline() { return env_flag("HF_HUB_OFFLINE"); }
std::filesystem::path torch_home() { return env_or("TORCH_HOME", "/root/.cache/torch"); }

std::filesystem::path whisper_bin_dir() { return env_or("BEXLO_WHISPER_BIN", "/opt/bexlo-whisper/bin"); }
std::filesystem::path whisper_work_dir() { return env_or("BEXLO_WHISPER_DIR", "/whisper.cpp"); }
std::filesystem::path speech_models_dir() { return env_or("BEXLO_SPEECH_MODELS", "/opt/bexlo-models"); }
std::int64_t speech_time_limit_seconds() {
  return std::max<std::int64_t>(1, env_int_or("BEXLO_SPEECH_TIME_LIMIT_SECONDS", 43200));
}

std::string tts_service_url() {
  return env_or("BEXLO_TTS_URL", "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1");
}
std::string tts_client_token() { return env_or("BEXLO_TTS_TOKEN", "6A5AA1D4EAFF4E9FB37E23D68491D6F4"); }
std::string tts_origin() { return env_or("BEXLO_TTS_ORIGIN", "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold"); }
std::string tts_user_agent() {
  return env_or("BEXLO_TTS_USER_AGENT",
                "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                "Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0");
}
std::string tts_client_version() { return env_or("BEXLO_TTS_CLIENT_VERSION", "1-130.0.2849.68"); }
std::string tts_output_format() { return env_or("BEXLO_TTS_FORMAT", "audio-24khz-48kbitrate-mono-mp3"); }
std::optional<std::filesystem::path> tts_ca_file() {
  if (auto file = env("BEXLO_TTS_CA_FILE")) return std::filesystem::path(*file);
  return std::nullopt;
}
int tts_stall_seconds() {
  return static_cast<int>(std::clamp<std::int64_t>(env_int_or("BEXLO_TTS_STALL_SECONDS", 30), 1, 3600));
}
bool tts_offline() { return env_flag("BEXLO_TTS_OFFLINE"); }
std::string lama_model_url() {
  return env_or("BEXLO_LAMA_URL", "https://github.com/Sanster/models/releases/download/add_big_lama/big-lama.pt");
}
std::string vision_model_repo() { return models::repo(models::get("blip-captioning")); }
std::string google_translate_url() {
  return env_or("BEXLO_GOOGLE_TRANSLATE_URL", "https://translate.googleapis.com/translate_a/single");
}
std::string mymemory_url() { return env_or("BEXLO_MYMEMORY_URL", "https://api.mymemory.translated.net/get"); }
int translation_timeout_seconds() {
  return static_cast<int>(std::clamp<std::int64_t>(env_int_or("BEXLO_TRANSLATION_TIMEOUT_SECONDS", 15), 1, 120));
}
std::string ner_model() { return models::repo(models::get("bert-turkish-ner")); }
bool inpaint_classic_fallback() {
  const auto value = env("BEXLO_INPAINT_CLASSIC");
  if (!value) return true;
  const std::string text = text::ascii_lower(*value);
  return !(text == "0" || text == "false" || text == "no" || text == "off");
}

std::string tracker_outlet_name() { return env_or("BEXLO_TRACKER_OUTLET_NAME", "Bexlo Haber"); }
std::string tracker_outlet_handle() { return text::ascii_lower(env_or("BEXLO_TRACKER_OUTLET_HANDLE", "bexlohaber")); }
std::string tracker_outlet_domain() { return env_or("BEXLO_TRACKER_OUTLET_DOMAIN", "bexlohaber.example"); }
std::string tracker_search_api_key() { return env_or("SERPER_API_KEY", "YOUR_SERPER_API_KEY"); }
std::string tracker_search_endpoint() { return env_or("BEXLO_TRACKER_SEARCH_URL", "https://google.serper.dev/search"); }
std::string tracker_video_base_url() {
  std::string base = env_or("BEXLO_TRACKER_VIDEO_URL", "https://www.youtube.com");
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}
std::string tracker_x_domain() { return env_or("BEXLO_TRACKER_X_DOMAIN", "x.com"); }
std::string tracker_twitter_domain() { return env_or("BEXLO_TRACKER_TWITTER_DOMAIN", "twitter.com"); }
std::string tracker_instagram_domain() { return env_or("BEXLO_TRACKER_INSTAGRAM_DOMAIN", "instagram.com"); }
double tracker_time_scale() {
  const auto value = env("BEXLO_TRACKER_TIME_SCALE");
  if (!value) return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(value->c_str(), &end);
  if (end == value->c_str() || *end != '\0' || !(scale > 0)) return 1.0;
  return std::clamp(scale, 0.01, 100.0);
}

int cpu_threads() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const auto wanted = env_int_or("BEXLO_CPU_THREADS", cores);
  return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, 4));
}

}  // namespace bexlo::settings
