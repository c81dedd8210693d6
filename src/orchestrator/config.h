#pragma once
// The orchestrator's settings, read once at start.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "orchestrator/lifecycle.h"

namespace bexlo::orchestrator {

struct Config {
  std::string listen_address = "0.0.0.0";  // BEXLO_ORCHESTRATOR_ADDRESS
  int port = 8000;                         // BEXLO_ORCHESTRATOR_PORT
  std::filesystem::path inputs;
  std::filesystem::path outputs;
  std::filesystem::path frontend;
  std::uint64_t max_upload_bytes = 4294967296ULL;  // BEXLO_MAX_UPLOAD_BYTES
  // Each text field of a form; they are held in memory. Ample for the
  // 5000-character tools and pasted Markdown.
  std::size_t max_field_bytes = 4 * 1024 * 1024;  // BEXLO_MAX_FIELD_BYTES
  std::string broker_url;
  std::string result_url;
  // Where the worker control server is looked for: host_ip.txt in the web
  // folder first, then the engines' names for the host machine.
  std::vector<std::string> engine_host_names;  // BEXLO_PODMAN_HOST_NAME, BEXLO_DOCKER_HOST_NAME
  int host_control_port = 8001;                // BEXLO_HOST_CONTROL_PORT
  std::chrono::milliseconds host_request_limit{1500};
  // BEXLO_WORKER_STOP_DELAY_MS, BEXLO_TASK_POLL_MS, BEXLO_TASK_MONITOR_MS, BEXLO_QUEUE_CHECK_MS
  WorkerLifecycle::Timing timing;
  std::vector<std::string> cors_origins = {"http://127.0.0.1:8188", "http://localhost:8188"};

  static Config from_environment();
};

}  // namespace bexlo::orchestrator
