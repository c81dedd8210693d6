/*
 * Maps a relative request path to a regular file under a root folder and builds the response that
 * streams it, whole or as one byte range. serve_file resolves the path, opens the result, takes
 * size and time from the open descriptor, sets the headers and then hands the file to the body.
 * The name helpers build Content-Type and Content-Disposition values and have no state beyond a
 * constant table.
 */
#include "net/static_files.h"

#include "net/header_value.h"
#include "net/url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <unordered_map>

namespace bexlo::net {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Keys are lower case with the leading dot, the form content_type_for looks up. The values view
// string literals, so a returned view stays valid for the life of the program.
const std::unordered_map<std::string, std::string_view>& content_types() {
  static const std::unordered_map<std::string, std::string_view> table = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".srt", "text/plain; charset=utf-8"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".flac", "audio/flac"},
      {".aac", "audio/aac"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  return table;
}

// Checks the text alone, before the disk is touched. Only whole segments count, so "a..b" passes
// while "a/../b", "a//b" and "a/" do not.
bool safe_relative_path(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return false;
  for (;;) {
    std::size_t slash = relative.find('/');
    std::string_view segment = relative.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

// The real path of root/relative when it is inside the real root.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view relative) {
  if (!safe_relative_path(relative)) return std::nullopt;
  std::error_code ec;
  // canonical resolves every symbolic link and fails for a path that does not exist, so a missing
  // root or file ends as nullopt.
  std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  std::filesystem::path real = std::filesystem::canonical(real_root / std::string(relative), ec);
  if (ec) return std::nullopt;
  std::string prefix = real_root.string();
  // The closing slash makes the comparison stop at a folder boundary: without it, root "/srv/www"
  // would also accept "/srv/www2/x". A root of "/" already ends in one.
  if (prefix.back() != '/') prefix += '/';
  if (real.string().compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return real;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Accepts digits only, with no sign or space. A value too large for 64 bits gives nullopt, which
// parse_range treats as a header to ignore.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

enum class RangeKind { none, satisfiable, unsatisfiable };

// A single "bytes=" range against a file of `size` bytes; `none` means the
// header is to be ignored.
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  // Fills range only when it returns satisfiable. The result then keeps first <= last < size,
  // which serve_file relies on for its length.
  header = trim_ascii(header);
  constexpr std::string_view kUnit = "bytes=";
  // Once this matches, the header is at least as long as the unit, so the substr below cannot
  // throw.
  if (to_lower_ascii(header.substr(0, kUnit.size())) != kUnit) return RangeKind::none;
  std::string_view ranges = trim_ascii(header.substr(kUnit.size()));
  if (ranges.find(',') != std::string_view::npos) return RangeKind::none;
  std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeKind::none;
  std::string_view first_text = trim_ascii(ranges.substr(0, dash));
  std::string_view last_text = trim_ascii(ranges.substr(dash + 1));

  if (first_text.empty()) {  // the last n bytes
    auto suffix = parse_number(last_text);
    if (!suffix) return RangeKind::none;
    // An empty file has no last byte, and size - 1 below would wrap around.
    if (*suffix == 0 || size == 0) return RangeKind::unsatisfiable;
    // For 1000 bytes, "-200" gives 800 to 999, and "-5000" gives the whole file rather than
    // wrapping below zero.
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return RangeKind::satisfiable;
  }
  auto first = parse_number(first_text);
  if (!first) return RangeKind::none;
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = parse_number(last_text);
    // A reversed range such as "5-2" is malformed, not out of reach, so it is ignored whatever the
    // size.
    if (!last || *last < *first) return RangeKind::none;
  }
  // Also covers size 0, so size - 1 below cannot wrap.
  if (*first >= size) return RangeKind::unsatisfiable;
  range.first = *first;
  // For 1000 bytes, "900-2000" becomes 900 to 999, as does "900-".
  range.last = last && *last < size ? *last : size - 1;
  return RangeKind::satisfiable;
}

// Builds the inside of a quoted string. Control characters become '_', so a name cannot put a line
// break in the header, and quotes and backslashes are escaped.
std::string ascii_fallback(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      // Continuation bytes add nothing: "é" is C3 A9, where C3 gives '_' and A9 is dropped.
      if ((c & 0xC0) != 0x80) out += '_';  // one '_' per UTF-8 sequence
    } else if (c < 0x20 || c == 0x7F) {
      out += '_';
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

// True when ascii_fallback loses nothing. Quotes and backslashes count as plain because escaping
// preserves them.
bool plain_ascii(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80 || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string_view content_type_for(const std::filesystem::path& path) {
  // The table lookup is exact, so ".JPG" has to be lowered to find ".jpg". A name without an
  // extension gives an empty string, which is not in the table.
  std::string extension = to_lower_ascii(path.extension().string());
  auto found = content_types().find(extension);
  return found == content_types().end() ? kOctetStream : found->second;
}

std::string content_disposition(std::string_view disposition, std::string_view filename) {
  std::string value = std::string(disposition) + "; filename=\"" + ascii_fallback(filename) + "\"";
  // "é.txt" yields filename="_.txt" and filename*=UTF-8''%C3%A9.txt, so clients that know the
  // second form get the real name.
  if (!plain_ascii(filename)) value += "; filename*=UTF-8''" + percent_encode_attr(filename);
  return value;
}

std::string http_date(std::time_t time) {
  // Fixed English names, as HTTP dates require; strftime would follow the process locale. tm_wday
  // counts from Sunday and tm_mon from January, both from 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

Response serve_file(const Request& request, const std::filesystem::path& root, std::string_view relative_path,
                    const ServeOptions& options) {
  auto real = resolve_inside(root, relative_path);
  if (!real) return not_found_response();
  // O_NOFOLLOW: the checked path has no link left in it; one swapped in since is refused.
  int fd = ::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return not_found_response();
  beast::file file;
  // The beast::file owns the descriptor from here and closes it on every early return.
  file.native_handle(fd);
  struct stat info {};
  // Asks the open descriptor, not the path, so type and size belong to the file that will be read.
  // A folder can be opened read-only too, and this check turns it into a 404.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return not_found_response();
  const auto size = static_cast<std::uint64_t>(info.st_size);

  Response response{http::status::ok, 11};
  // real has its links resolved, so the type, and the default download name below, come from the
  // link's target.
  response.set(http::field::content_type, to_beast(content_type_for(*real)));
  response.set(http::field::accept_ranges, "bytes");
  response.set(http::field::last_modified, http_date(info.st_mtime));
  if (!options.cache_control.empty()) response.set(http::field::cache_control, options.cache_control);
  if (options.attachment) {
    std::string name = options.download_name.empty() ? real->filename().string() : options.download_name;
    response.set(http::field::content_disposition, content_disposition("attachment", name));
  }

  // These values are only a default; range is read further down only when parse_range has filled
  // it.
  ByteRange range{0, size == 0 ? 0 : size - 1};
  RangeKind kind = RangeKind::none;
  if (auto header = request.header(http::field::range)) kind = parse_range(*header, size, range);
  if (kind == RangeKind::unsatisfiable) {
    response.result(http::status::range_not_satisfiable);
    // The file is not handed to the body here, so it closes on return and the body is empty text,
    // which the file's type would not describe.
    response.erase(http::field::content_type);
    response.set(http::field::content_range, "bytes */" + std::to_string(size));
    return response;
  }
  auto& body = response.body();
  // An open file makes ResponseBody use the file and its length, even when that length is 0.
  body.file = std::move(file);
  if (kind == RangeKind::satisfiable) {
    response.result(http::status::partial_content);
    response.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                 std::to_string(range.last) + "/" + std::to_string(size));
    body.file_offset = range.first;
    // Both ends are inclusive: bytes 200 to 299 are 100 bytes.
    body.file_length = range.last - range.first + 1;
  } else {
    body.file_length = size;
  }
  return response;
}

}  // namespace bexlo::net
