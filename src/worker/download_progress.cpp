#include "worker/download_progress.h"

#include <cstdio>
#include <memory>

#include "core/log.h"
#include "worker/frame.h"

namespace bexlo::worker {

std::string download_step(const std::string& label, const download::Progress& progress) {
  char amount[32];
  if (progress.total && *progress.total > 0) {
    const auto percent = progress.received >= *progress.total ? 100 : progress.received * 100 / *progress.total;
    std::snprintf(amount, sizeof amount, "%llu%%", static_cast<unsigned long long>(percent));
  } else {
    std::snprintf(amount, sizeof amount, "%.1f MB", static_cast<double>(progress.received) / 1e6);
  }
  return "Downloading " + label + ": " + amount;
}

Json download_info(const std::string& label, const download::Progress& progress) {
  Json download{{"file", label}, {"done", progress.received}, {"total", nullptr}};
  if (progress.total) download["total"] = *progress.total;
  return Json{{"step", download_step(label, progress)}, {"download", std::move(download)}};
}

std::function<void(const download::Progress&)> download_reporter(const std::string& label, const TaskCall* call,
                                                                 std::chrono::milliseconds every) {
  struct State {
    std::chrono::steady_clock::time_point last{};
    bool reported = false;
    std::string last_step;
  };
  auto state = std::make_shared<State>();
  return [label, call, every, state](const download::Progress& progress) {
    const auto now = std::chrono::steady_clock::now();
    const bool done = progress.total && progress.received >= *progress.total;
    if (state->reported && !done && now - state->last < every) return;
    const std::string step = download_step(label, progress);
    if (step == state->last_step) return;
    state->reported = true;
    state->last = now;
    state->last_step = step;
    log::info("{}", step);
    if (call != nullptr) call->progress_info(download_info(label, progress));
  };
}

}  // namespace bexlo::worker
