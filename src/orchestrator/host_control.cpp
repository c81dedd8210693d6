/*
 * Collects the names under which the worker control server may answer, then sends one action to
 * all of them in parallel and blocks until the last request has ended. The file is read afresh
 * each time candidates are built, and the HTTP call is passed in as `get`.
 */
#include "orchestrator/host_control.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace bexlo::orchestrator {

std::vector<std::string> host_control_candidates(const std::filesystem::path& host_ip_file,
                                                 const std::vector<std::string>& engine_host_names) {
  std::vector<std::string> candidates;
  auto add = [&](std::string name) {
    if (!name.empty() && std::find(candidates.begin(), candidates.end(), name) == candidates.end())
      candidates.push_back(std::move(name));
  };
  std::ifstream in(host_ip_file, std::ios::binary);
  if (in) {
    std::ostringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    const char* space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(space) - first + 1);
    if (text != "127.0.0.1") add(text);
  }
  for (const auto& name : engine_host_names) add(name);
  return candidates;
}

bool request_host_worker_action(const std::string& action, const std::string& worker,
                                const std::vector<std::string>& candidates, int port, std::chrono::milliseconds limit,
                                const HttpGet& get) {
  std::atomic<bool> any{false};
  std::vector<std::thread> requests;
  // Worker names are fixed service names, safe in a query as they stand.
  const std::string target = "/" + action + "?name=" + worker;
  for (const auto& host : candidates) {
    // The other captures refer to locals and parameters, so the threads must be joined before this
    // function returns.
    requests.emplace_back([&, host] {
      // An exception leaving a thread's function would end the process; here a failed request just
      // leaves `any` as it was.
      try {
        if (get(host, port, target, limit) < 400) any = true;
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& request : requests) request.join();
  return any;
}

}  // namespace bexlo::orchestrator
