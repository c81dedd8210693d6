#pragma once
// Kept apart: Xlib's macros (None, Bool, Status...) clash with other headers.
#include <string>

namespace bexlo::host::window::testing {

// Asks the window titled `title` on `display` to close, as a window
// manager does for the user's close button (WM_DELETE_WINDOW). False when
// no such window is there.
bool close_window(const std::string& display, const std::string& title);

}  // namespace bexlo::host::window::testing
