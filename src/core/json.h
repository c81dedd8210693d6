#pragma once
// JSON with members kept in the order they were written: task records and
// result records have a fixed member order that clients see.
#include <nlohmann/json.hpp>

namespace bexlo {
using Json = nlohmann::ordered_json;
}
