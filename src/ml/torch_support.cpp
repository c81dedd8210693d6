#include "ml/torch_support.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <mutex>

#include "core/settings.h"

namespace bexlo::ml {

std::string torch_message(const c10::Error& error) {
  std::string text = error.what_without_backtrace();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void set_torch_threads() {
  const int threads = settings::cpu_threads();
  static std::once_flag interop_once;
  std::call_once(interop_once, [threads] {
    try {
      at::set_num_interop_threads(threads);
    } catch (const c10::Error&) {
      // Already started by someone else in this process: it keeps its size.
    }
  });
  at::set_num_threads(threads);
}

}  // namespace bexlo::ml
