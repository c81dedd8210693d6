#pragma once
// How the image tools name their output.
#include <filesystem>
#include <string>

namespace bexlo::image {

// The stored name without its extension ("a1b2.photo.png" gives "a1b2.photo").
std::string base_name(const std::string& name);

}  // namespace bexlo::image
