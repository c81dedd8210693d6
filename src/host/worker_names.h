#pragma once
// The workers a runtime may start: the task table's workers and the live
// service. No other name ever reaches an engine or a process start.
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::host {

const std::vector<std::string>& allowed_workers();  // sorted
bool is_allowed_worker(std::string_view name);

}  // namespace bexlo::host
