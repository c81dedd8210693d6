#pragma once
// How uploads are named in the inputs folder, and the few request values
// the routes read themselves.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::orchestrator {

// Bytes a client's name may take in a stored name: with the longest prefix
// and a file id before it and a tool's suffix after it, the name stays well
// under the 255 bytes a file system allows for one name.
inline constexpr std::size_t kMaxClientNameBytes = 150;
// The longest extension kept; anything longer is no format's extension.
inline constexpr std::size_t kMaxExtensionBytes = 32;

// The last "/"-separated component of a client's file name, trimmed of white
// space and cut to kMaxClientNameBytes bytes by shortening the part before
// the extension (never splitting a UTF-8 character); `fallback` when nothing
// is left. The result never holds a "/", so it cannot leave the folder it is
// stored in.
std::string safe_client_filename(std::optional<std::string_view> name, std::string_view fallback = "upload.bin");

// Why a client's file name cannot be stored with its extension, or "" when
// it can: an extension longer than kMaxExtensionBytes. Routes answer 400.
std::string unkeepable_name(std::optional<std::string_view> name);

// The extension of the client's file name, dot included and letter case
// kept: from the last dot of the last component; "" when there is no dot or
// every dot stands at the start ("archive" and ".bashrc" have none).
std::string client_extension(std::optional<std::string_view> name);

bool ends_with_lower(std::optional<std::string_view> name, std::string_view ending);

// The split points of a comma-separated text, in the order given; the error
// message of the refusal when the text does not read as at most 9 numbers.
struct SplitPoints {
  std::vector<long long> points;
  std::string error;
};
SplitPoints parse_split_points(std::string_view text);

}  // namespace bexlo::orchestrator
