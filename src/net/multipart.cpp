#include "net/multipart.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"
#include "net/header_value.h"
#include "net/response.h"
#include "net/url.h"

namespace bexlo::net {

namespace {

constexpr std::size_t kMaxBoundary = 70;
constexpr std::size_t kMaxPreambleBytes = 64 * 1024;
constexpr std::size_t kMaxTransportPadding = 256;
// How much of a new piece is copied to join bytes held back from the last.
constexpr std::size_t kBridgeBytes = 8 * 1024;

// The length of the longest end of `data` that is a proper beginning of
// `delimiter` (which starts with '\r').
std::size_t delimiter_prefix_at_end(std::string_view data, std::string_view delimiter) {
  const std::size_t window = std::min(data.size(), delimiter.size() - 1);
  std::string_view tail = data.substr(data.size() - window);
  for (std::size_t from = tail.find('\r'); from != std::string_view::npos; from = tail.find('\r', from + 1)) {
    std::string_view end = tail.substr(from);
    if (delimiter.starts_with(end)) return end.size();
  }
  return 0;
}

[[noreturn]] void malformed(const std::string& why) {
  throw HttpError(http::status::bad_request, "Invalid multipart body: " + why);
}

[[noreturn]] void too_large() { throw HttpError(http::status::payload_too_large, "request is too large"); }
[[noreturn]] void field_too_large() { throw HttpError(http::status::payload_too_large, "text field is too large"); }

[[noreturn]] void spool_failed(int error, const std::filesystem::path& path) {
  log::error("cannot spool upload to {}: {}", path.string(), std::strerror(error));
#ifdef EDQUOT
  if (error == ENOSPC || error == EDQUOT) {
#else
  if (error == ENOSPC) {  // no disk quotas on Windows
#endif
    throw HttpError(http::status::insufficient_storage, "not enough disk space for the upload");
  }
  throw HttpError(http::status::internal_server_error, "cannot store the upload");
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// RFC 5987: charset'language'percent-encoded-bytes.
std::optional<std::string> decode_extended_value(std::string_view value) {
  std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = to_lower_ascii(value.substr(0, first));
  auto bytes = percent_decode(value.substr(second + 1));
  if (!bytes) return std::nullopt;
  if (charset == "utf-8") return bytes;
  if (charset == "iso-8859-1") return latin1_to_utf8(*bytes);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> form_data_boundary(std::string_view content_type) {
  if (media_type(content_type) != "multipart/form-data") return std::nullopt;
  auto parsed = parse_header_value(content_type);
  const std::string* boundary = parsed ? parsed->param("boundary") : nullptr;
  if (boundary == nullptr || boundary->empty()) malformed("the Content-Type has no boundary");
  if (boundary->size() > kMaxBoundary) malformed("the boundary is longer than 70 characters");
  return *boundary;
}

MultipartParser::MultipartParser(std::string boundary, std::filesystem::path spool_dir, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), spool_dir_(std::move(spool_dir)), limits_(limits) {
  // The first boundary may open the body without a CRLF before it.
  pending_ = "\r\n";
}

MultipartParser::~MultipartParser() {
  if (spool_fd_ >= 0) ::close(spool_fd_);
}

void MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::epilogue) return;
  try {
    while (!bytes.empty() && state_ != State::epilogue) {
      if (pending_.empty()) {
        // The usual case: the piece is parsed and spooled where it lies.
        std::size_t used = consume(bytes);
        pending_.assign(bytes.substr(used));
        break;
      }
      // Bytes held back from the last piece (a delimiter or a header block
      // cut by the edge) are joined with a small slice of this one only.
      const std::size_t held = pending_.size();
      const std::size_t take = std::min(bytes.size(), kBridgeBytes);
      pending_.append(bytes.substr(0, take));
      std::size_t used = consume(pending_);
      if (used >= held) {
        // What is left lies in `bytes` alone: go on parsing it in place.
        bytes.remove_prefix(used - held);
        pending_.clear();
      } else {
        pending_.erase(0, used);
        bytes.remove_prefix(take);
      }
    }
  } catch (...) {
    discard();
    throw;
  }
}

Form MultipartParser::finish() {
  if (state_ != State::epilogue) {
    discard();
    malformed("the body ended before the closing boundary");
  }
  return std::move(form_);
}

void MultipartParser::discard() noexcept {
  if (spool_fd_ >= 0) ::close(spool_fd_);
  spool_fd_ = -1;
  form_.files.clear();  // deletes the spool files
  form_.fields.clear();
  pending_.clear();
}

std::size_t MultipartParser::consume(std::string_view input) {
  const std::string_view delimiter = delimiter_;
  std::size_t pos = 0;
  for (;;) {
    const std::string_view rest = input.substr(pos);
    if (state_ == State::preamble) {
      std::size_t at = rest.find(delimiter);
      if (at == std::string_view::npos) {
        std::size_t skip = rest.size() > delimiter.size() ? rest.size() - (delimiter.size() - 1) : 0;
        preamble_bytes_ += skip;
        if (preamble_bytes_ > kMaxPreambleBytes) malformed("no boundary found");
        pos += skip;
        break;
      }
      pos += at + delimiter.size();
      state_ = State::after_delimiter;
    } else if (state_ == State::after_delimiter) {
      if (rest.size() < 2) break;
      if (rest.substr(0, 2) == "--") {
        state_ = State::epilogue;
        pos = input.size();
        break;
      }
      std::size_t padding = 0;
      while (padding < rest.size() && (rest[padding] == ' ' || rest[padding] == '\t')) ++padding;
      if (padding > kMaxTransportPadding) malformed("a boundary line is not followed by CRLF");
      if (rest.size() - padding < 2) break;
      if (rest.substr(padding, 2) != "\r\n") malformed("a boundary line is not followed by CRLF");
      // The CRLF stays: with it an empty header block reads as CRLF CRLF.
      pos += padding;
      state_ = State::headers;
    } else if (state_ == State::headers) {
      std::size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > limits_.max_part_header_bytes + 4) too_large();
        break;
      }
      if (end > limits_.max_part_header_bytes + 2) too_large();
      begin_part(end == 0 ? std::string_view{} : rest.substr(2, end - 2));
      pos += end + 4;
      state_ = State::data;
    } else if (state_ == State::data) {
      std::size_t at = rest.find(delimiter);
      if (at == std::string_view::npos) {
        // Only a tail that could start a delimiter cut by the edge waits for more.
        std::size_t safe = rest.size() - delimiter_prefix_at_end(rest, delimiter);
        append_data(rest.substr(0, safe));
        pos += safe;
        break;
      }
      append_data(rest.substr(0, at));
      end_part();
      pos += at + delimiter.size();
      state_ = State::after_delimiter;
    } else {
      pos = input.size();
      break;
    }
  }
  return pos;
}

void MultipartParser::begin_part(std::string_view header_block) {
  if (++parts_ > limits_.max_parts) too_large();

  std::optional<std::string> disposition;
  std::string content_type;
  std::string* last_value = nullptr;
  std::string other;
  while (!header_block.empty()) {
    std::size_t eol = header_block.find("\r\n");
    std::string_view line = header_block.substr(0, eol);
    header_block = eol == std::string_view::npos ? std::string_view{} : header_block.substr(eol + 2);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {  // folded continuation of the previous header
      if (last_value == nullptr) malformed("a part header starts with white space");
      *last_value += ' ';
      *last_value += trim_ascii(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) malformed("a part header has no name");
    std::string name = to_lower_ascii(trim_ascii(line.substr(0, colon)));
    std::string_view value = trim_ascii(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (disposition) malformed("a part has two Content-Disposition headers");
      disposition = std::string(value);
      last_value = &*disposition;
    } else if (name == "content-type") {
      content_type = std::string(value);
      last_value = &content_type;
    } else {
      other = std::string(value);
      last_value = &other;
    }
  }

  if (!disposition) malformed("a part has no Content-Disposition header");
  auto parsed = parse_header_value(*disposition);
  if (!parsed) malformed("a Content-Disposition header has an unclosed quote");
  if (to_lower_ascii(parsed->value) != "form-data") malformed("a part is not form-data");
  const std::string* name = parsed->param("name");
  if (name == nullptr) malformed("a part has no name");

  std::optional<std::string> filename;
  if (const std::string* extended = parsed->param("filename*")) filename = decode_extended_value(*extended);
  if (!filename) {
    if (const std::string* plain = parsed->param("filename")) filename = *plain;
  }
  // Made valid once, here, so the name a file is stored under and the name
  // its task carries can never differ.
  if (filename) filename = text::clean_utf8(*filename);

  // Only a file name makes a file: a field that declares a type (JSON
  // options, Markdown text) is still a field.
  in_file_ = filename.has_value();
  if (!in_file_) {
    form_.fields.push_back(FormField{*name, {}, std::move(content_type)});
    return;
  }
  std::filesystem::path path = spool_dir_ / ("upload-" + uuid_v4() + ".part");
  form_.files.emplace_back(*name, std::move(filename), std::move(content_type), path);
#ifdef _WIN32
  // Binary, and never inherited by the programs the host starts.
  spool_fd_ = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  spool_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
  if (spool_fd_ < 0) spool_failed(errno, path);
}

void MultipartParser::append_data(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!in_file_) {
    FormField& field = form_.fields.back();
    if (field.value.size() + bytes.size() > limits_.max_field_bytes) field_too_large();
    fields_bytes_ += bytes.size();
    if (fields_bytes_ > limits_.max_fields_bytes) field_too_large();
    field.value.append(bytes);
    return;
  }
  UploadedFile& file = form_.files.back();
  if (bytes.size() > limits_.max_upload_bytes - file.size_) {
    throw HttpError(http::status::payload_too_large, "upload is too large");
  }
  while (!bytes.empty()) {
#ifdef _WIN32
    auto put = ::_write(spool_fd_, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30)));
#else
    ssize_t put = ::write(spool_fd_, bytes.data(), bytes.size());
#endif
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) spool_failed(errno, file.path());
    bytes.remove_prefix(static_cast<std::size_t>(put));
    file.size_ += static_cast<std::uint64_t>(put);
  }
}

void MultipartParser::end_part() {
  if (!in_file_) return;
  int fd = spool_fd_;
  spool_fd_ = -1;
  in_file_ = false;
  if (::close(fd) != 0) spool_failed(errno, form_.files.back().path());
}

}  // namespace bexlo::net
