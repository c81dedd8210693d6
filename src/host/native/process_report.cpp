#include "host/native/process_report.h"

#include <fstream>
#include <sstream>

namespace bexlo::native {

namespace {
// Enough for the last lines of a log without reading a big one whole.
constexpr std::streamoff kTailBytes = 64 * 1024;
}  // namespace

std::string log_tail(const std::filesystem::path& path, std::size_t lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > kTailBytes ? size - kTailBytes : 0;
  in.seekg(from);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (lines == 0) return "";
  std::size_t start = text.size();
  std::size_t seen = 0;
  while (start > 0) {
    std::size_t newline = text.rfind('\n', start - 1);
    if (newline == std::string::npos) {
      start = 0;
      break;
    }
    if (++seen == lines) {
      start = newline + 1;
      break;
    }
    start = newline;
  }
  return text.substr(start);
}

std::string describe_end(const process::Result& result) {
  if (result.signal != 0) return "signal " + std::to_string(result.signal);
  if (result.exit_code >= 0) return "exit status " + std::to_string(result.exit_code);
  return result.error.empty() ? "unknown end" : result.error;
}

}  // namespace bexlo::native
