#pragma once
#include <string>

namespace bexlo {

// A version-4 UUID in canonical lower-case form (8-4-4-4-12), its 122
// random bits read from the kernel's cryptographic source on each call.
std::string uuid_v4();

// `id` when it can stand inside a file name as it is (1 to 64 ASCII letters,
// digits, '-' or '_'), else a fresh uuid_v4(): the part of an output's name
// that keeps it apart from every other task's.
std::string name_token(const std::string& id);

// The current time in UTC as ISO 8601 with microseconds and a trailing Z.
std::string utc_now_iso();

}  // namespace bexlo
