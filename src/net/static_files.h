#pragma once
// Files answered straight from disk, read in pieces while the answer is
// written. Nothing outside the root folder is ever served: "..", ".", empty
// segments, absolute paths, NUL and symbolic links that lead out of the root
// all answer 404 {"error": "Not Found"}, as do missing files and folders.
//
// GET: 200 with the whole file, or 206 for one byte range (bytes=a-b, a-,
// -n; b past the end is cut to the end). A range that starts past the end
// answers 416 with Content-Range: bytes */<size>. A Range header that does
// not parse, or asks for several ranges, is ignored (200). HEAD: the same
// headers (the server leaves the body out).
#include "net/request.h"
#include "net/response.h"

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace bexlo::net {

struct ServeOptions {
  // Content-Disposition: attachment with download_name, or with the file's
  // own name when that is empty.
  bool attachment = false;
  std::string download_name;
  std::string cache_control;  // sent when not empty
};

Response serve_file(const Request& request, const std::filesystem::path& root, std::string_view relative_path,
                    const ServeOptions& options = {});

// The Content-Type for a file name's extension (letter case ignored);
// application/octet-stream when unknown. Text types carry charset=utf-8.
std::string_view content_type_for(const std::filesystem::path& path);

// `<disposition>; filename="<ASCII fallback>"`, plus
// `; filename*=UTF-8''<percent-encoded>` when the name is not plain ASCII.
std::string content_disposition(std::string_view disposition, std::string_view filename);

// An IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t time);

}  // namespace bexlo::net
