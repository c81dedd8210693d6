#pragma once
// The workers the runtime may start: one executable per tool, named like
// the tool's service.
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::native {

const std::vector<std::string>& allowed_workers();  // sorted
bool is_allowed_worker(std::string_view name);

}  // namespace bexlo::native
