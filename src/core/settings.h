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

// Object removal: the LaMa network in TorchScript form, fetched into
// torch_home()/hub/checkpoints when missing; without it the eraser falls
// back to classic inpainting unless BEXLO_INPAINT_CLASSIC is 0, false, no or off.
std::string lama_model_url();     // BEXLO_LAMA_URL, the published big-lama.pt
bool inpaint_classic_fallback();  // BEXLO_INPAINT_CLASSIC, on by default

// BEXLO_CPU_THREADS bounded to 1..4; unset means as many cores as there are, up to 4.
int cpu_threads();

}  // namespace bexlo::settings
