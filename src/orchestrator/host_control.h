#pragma once
// Requests to the desktop host's worker control server: best effort, every
// candidate address asked at once, each with a short time limit.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bexlo::orchestrator {

// host_ip.txt (unless empty or 127.0.0.1), then the engines' names for the
// host machine; duplicates removed, first kept.
std::vector<std::string> host_control_candidates(const std::filesystem::path& host_ip_file,
                                                 const std::vector<std::string>& engine_host_names);

// GETs target from host:port within the limit and returns the status code;
// throws when no answer arrives in time.
using HttpGet = std::function<int(const std::string& host, int port, const std::string& target,
                                  std::chrono::milliseconds limit)>;

// GET /<action>?name=<worker> on every candidate at once; true when one
// answered with a status below 400.
bool request_host_worker_action(const std::string& action, const std::string& worker,
                                const std::vector<std::string>& candidates, int port, std::chrono::milliseconds limit,
                                const HttpGet& get);

}  // namespace bexlo::orchestrator
