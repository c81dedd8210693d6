#include "host/worker_names.h"

#include <algorithm>

#include "core/task_table.h"

namespace bexlo::host {

const std::vector<std::string>& allowed_workers() {
  static const std::vector<std::string> names = [] {
    // The live service is started like a worker but takes no tasks, so the
    // task table does not name it.
    std::vector<std::string> list = {"worker-live-transcription"};
    for (const tasks::TaskRoute& route : tasks::task_table()) list.emplace_back(route.worker);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  }();
  return names;
}

bool is_allowed_worker(std::string_view name) {
  const auto& names = allowed_workers();
  return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace bexlo::host
