#pragma once
// Shared by the benchmarks that follow a task through the orchestrator.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "net/client.h"

namespace bexlo::bench {

// Polls GET /tasks/{id} back to back until the task reads SUCCESS and gives
// the number of polls; a task that ends otherwise throws, named by `what`.
inline int poll_until_success(std::uint16_t port, const std::string& task_id, const std::string& what) {
  net::ClientRequest get;
  get.port = port;
  get.target = "/tasks/" + task_id;
  for (int polls = 1;; ++polls) {
    const auto status = net::http_request(get);
    if (status.status != 200) throw std::runtime_error("task status answered " + std::to_string(status.status));
    const std::string state = status.json().at("status").get<std::string>();
    if (state == "SUCCESS") return polls;
    if (state == "FAILURE" || state == "REVOKED") throw std::runtime_error(what + " ended " + state + ": " + status.body);
  }
}

}  // namespace bexlo::bench
