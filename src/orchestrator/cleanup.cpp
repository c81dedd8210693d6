/*
 * Ages are measured from the last write time against one `now` for both folders, looking at direct
 * entries and not descending into subfolders.
 */
#include "orchestrator/cleanup.h"

namespace bexlo::orchestrator {
namespace fs = std::filesystem;

namespace {

void remove_older_than(const fs::path& folder, std::chrono::seconds max_age, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code entry_ec;
    // is_regular_file follows links, so a link to a file would pass it; the is_symlink test keeps
    // such links in place.
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
    const auto modified = entry.last_write_time(entry_ec);
    // On failure last_write_time returns the minimum time value, which would otherwise be taken
    // for a very old file.
    if (entry_ec) continue;
    if (now - modified > max_age) fs::remove(entry.path(), entry_ec);
  }
}

}  // namespace

void cleanup_stale_workspace(const fs::path& inputs, const fs::path& outputs, fs::file_time_type now) {
  remove_older_than(inputs, std::chrono::seconds(86400), now);
  remove_older_than(outputs, std::chrono::seconds(1209600), now);
}

}  // namespace bexlo::orchestrator
