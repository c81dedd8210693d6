#pragma once
// The setup page: the wizard the window shows first. Its HTML is built into
// the executable; LoadSetupUI writes it out and opens it as a file address.
#include <cstdint>
#include <filesystem>
#include <string>

#include "host/core/bridge.h"

namespace bexlo::host::setup {

// The page, its web interface address following the orchestrator's port.
std::string setup_page_html(std::uint16_t orchestrator_port);

// The user's own temporary folder: $XDG_RUNTIME_DIR when set (private to
// the user, unlike /tmp, where another user could leave a page of theirs
// under the same name), else `fallback`.
std::filesystem::path user_temp_folder(const std::filesystem::path& fallback);

// "file://" and the absolute path, each character outside the unreserved
// set and "/" percent-encoded.
std::string file_address(const std::filesystem::path& file);

// Writes the page to <folder>/ai_setup.html, replacing an older copy (a
// failed write is ignored: the window then opens whatever is there), and
// navigates `page` to it. Gives the file's path. Window's thread.
std::filesystem::path LoadSetupUI(Page& page, const std::filesystem::path& folder, std::uint16_t orchestrator_port);

}  // namespace bexlo::host::setup
