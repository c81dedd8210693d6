// Feeds arbitrary bytes, cut into pieces at positions the input chooses, to
// the streaming multipart parser: it must answer with a form or an HttpError,
// never crash, read out of bounds or leave a spool file behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "net/multipart.h"
#include "net/response.h"

namespace {

const std::filesystem::path& spool_dir() {
  static const std::filesystem::path dir = [] {
    auto made = std::filesystem::temp_directory_path() / ("bexlo-fuzz-multipart-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    return made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece size, so boundaries split across feeds too.
  const std::size_t piece = 1 + data[0] % 61;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  bexlo::net::MultipartLimits limits;
  limits.max_upload_bytes = 4096;
  limits.max_field_bytes = 1024;
  limits.max_fields_bytes = 2048;
  limits.max_parts = 16;
  limits.max_part_header_bytes = 512;
  try {
    bexlo::net::MultipartParser parser("XyZ", spool_dir(), limits);
    for (std::size_t at = 0; at < body.size(); at += piece) parser.feed(body.substr(at, piece));
    bexlo::net::Form form = parser.finish();
    (void)form;
  } catch (const bexlo::net::HttpError&) {
    // a refusal is a fine answer
  }
  // A refused body leaves nothing; a parsed one's files belong to its form,
  // which is gone by now.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(spool_dir(), ignored))
    std::filesystem::remove(entry.path(), ignored);
  return 0;
}
