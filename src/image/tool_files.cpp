/*
 * Strips leading directories and the last extension from a name.
 */
#include "image/tool_files.h"

namespace bexlo::image {

std::string base_name(const std::string& name) { return std::filesystem::path(name).stem().string(); }

}  // namespace bexlo::image
