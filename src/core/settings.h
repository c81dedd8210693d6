#pragma once
// Settings come from the environment. Defaults are the paths and addresses
// of the container layout; the native runtime sets every one of them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bexlo::settings {

std::optional<std::string> env(const char* name);
std::string env_or(const char* name, const std::string& fallback);
// Whole number setting; a value that does not read as one gives the fallback.
std::int64_t env_int_or(const char* name, std::int64_t fallback);

std::filesystem::path shared_data_dir();  // BEXLO_SHARED_DATA, /app/shared-data
std::filesystem::path inputs_dir();       // <shared data>/inputs
std::filesystem::path outputs_dir();      // <shared data>/outputs
std::filesystem::path frontend_dir();     // BEXLO_FRONTEND_DIR, /app/frontend
std::filesystem::path worker_code_dir();  // BEXLO_WORKER_CODE, /worker_code

std::string broker_url();  // TASK_BROKER_URL, redis://localhost:6379/0
std::string result_url();  // TASK_RESULT_URL, redis://localhost:6379/0

// Model files. Each folder is created by whoever first stores a file there.
std::filesystem::path u2net_home();       // U2NET_HOME, /root/.u2net
std::string u2net_model_url();            // BEXLO_U2NET_URL, the published u2net.onnx
std::filesystem::path tool_models_dir();  // BEXLO_TOOL_MODELS, the worker code folder
std::string edsr_model_url();             // BEXLO_EDSR_URL, the published EDSR_x4.pb
std::filesystem::path hf_home();          // HF_HOME, /root/.cache/huggingface
std::string hf_endpoint();                // HF_ENDPOINT, https://huggingface.co (no trailing slash)
bool hf_offline();                        // HF_HUB_OFFLINE set to 1, true, yes or on
std::filesystem::path torch_home();       // TORCH_HOME, /root/.cache/torch

// Speech recognition: whisper.cpp's programs (with their libraries and
// processor back ends beside them), the folder each run starts in, and the
// speech models.
std::filesystem::path whisper_bin_dir();    // BEXLO_WHISPER_BIN, /opt/bexlo-whisper/bin
std::filesystem::path whisper_work_dir();   // BEXLO_WHISPER_DIR, /whisper.cpp
std::filesystem::path speech_models_dir();  // BEXLO_SPEECH_MODELS, /opt/bexlo-models
// BEXLO_SPEECH_TIME_LIMIT_SECONDS, 43200 (12 hours): the most one conversion
// or recognition run may take before it is stopped.
std::int64_t speech_time_limit_seconds();

// Speech synthesis. The online voice service's address, client token and
// the protocol details its own clients send; they change when the service
// does, so they are settings. The token is never logged.
std::string tts_service_url();                       // BEXLO_TTS_URL, the service's wss:// address without a query
std::string tts_client_token();                      // BEXLO_TTS_TOKEN, the service's public client token
std::string tts_origin();                            // BEXLO_TTS_ORIGIN, the Origin of the service's own client
std::string tts_user_agent();                        // BEXLO_TTS_USER_AGENT
std::string tts_client_version();                    // BEXLO_TTS_CLIENT_VERSION, e.g. "1-130.0.2849.68"
std::string tts_output_format();                     // BEXLO_TTS_FORMAT, "audio-24khz-48kbitrate-mono-mp3"
std::optional<std::filesystem::path> tts_ca_file();  // BEXLO_TTS_CA_FILE, trusted besides the system store
int tts_stall_seconds();  // BEXLO_TTS_STALL_SECONDS, 30 (at least 1): silence before giving up
bool tts_offline();       // BEXLO_TTS_OFFLINE set to 1, true, yes or on: the offline voice only
// The blurring tool's detectors and cascades.
std::string yolo_pose_url();                // BEXLO_YOLO_POSE_URL, the pose model's ONNX export
std::string yolo_detect_url();              // BEXLO_YOLO_DETECT_URL, the detection model's ONNX export
std::filesystem::path haar_cascades_dir();  // BEXLO_HAAR_DIR, /usr/share/opencv4/haarcascades (opencv-data)
// Object removal: the LaMa network in TorchScript form, fetched into
// torch_home()/hub/checkpoints when missing; without it the eraser falls
// back to classic inpainting unless BEXLO_INPAINT_CLASSIC is 0, false, no or off.
std::string lama_model_url();     // BEXLO_LAMA_URL, the published big-lama.pt
bool inpaint_classic_fallback();  // BEXLO_INPAINT_CLASSIC, on by default
// Personal data redaction: the named-entity recogniser's full hub identifier.
std::string ner_model();  // BEXLO_NER_MODEL, savasy/bert-base-turkish-ner-cased

// Content tracker: the tracked outlet, the web-search service and the
// platforms' addresses. The API key is never logged nor put in a message.
std::string tracker_outlet_name();       // BEXLO_TRACKER_OUTLET_NAME, "Bexlo Haber"
std::string tracker_outlet_handle();     // BEXLO_TRACKER_OUTLET_HANDLE, "bexlohaber" (used in lower case)
std::string tracker_outlet_domain();     // BEXLO_TRACKER_OUTLET_DOMAIN, "bexlohaber.example"
std::string tracker_search_api_key();    // SERPER_API_KEY, "YOUR_SERPER_API_KEY" (searches off)
std::string tracker_search_endpoint();   // BEXLO_TRACKER_SEARCH_URL, https://google.serper.dev/search
std::string tracker_video_base_url();    // BEXLO_TRACKER_VIDEO_URL, https://www.youtube.com (no trailing slash)
std::string tracker_x_domain();          // BEXLO_TRACKER_X_DOMAIN, "x.com"
std::string tracker_twitter_domain();    // BEXLO_TRACKER_TWITTER_DOMAIN, "twitter.com"
std::string tracker_instagram_domain();  // BEXLO_TRACKER_INSTAGRAM_DOMAIN, "instagram.com"
// BEXLO_TRACKER_TIME_SCALE, 1: multiplies every request's time limit
// (0.01 to 100); a test sets it below 1 to meet stalled servers quickly.
double tracker_time_scale();
// Image description: the captioning model's hub repository, and the two
// online translation services' addresses (their public web interfaces, no
// key), each asked with a time limit.
std::string vision_model_repo();     // BEXLO_VISION_MODEL, Salesforce/blip-image-captioning-base
std::string google_translate_url();  // BEXLO_GOOGLE_TRANSLATE_URL, https://translate.googleapis.com/translate_a/single
std::string mymemory_url();          // BEXLO_MYMEMORY_URL, https://api.mymemory.translated.net/get
int translation_timeout_seconds();   // BEXLO_TRANSLATION_TIMEOUT_SECONDS, 15 (1 to 120)

// BEXLO_CPU_THREADS bounded to 1..4; unset means as many cores as there are, up to 4.
int cpu_threads();

}  // namespace bexlo::settings
