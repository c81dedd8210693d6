/*
 * Assembles a form body as a list of segments, each either literal text or a reference to a file
 * on disk. Adding a part inserts its segments just before the closing delimiter, so the body is
 * complete after every call. A Reader then walks the list in order, opening a file only when it
 * reaches that segment. It refers to the body rather than copying it, so the body must outlive it.
 */
#include "net/multipart_body.h"

#include "core/ids.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace bexlo::net {

namespace {

// Backslash escapes for the quoted-string; line breaks encoded as browsers do.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      // A raw line break here would end the header line in the middle of the quoted name.
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {
  if (boundary_.empty()) {
    std::string id = uuid_v4();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    boundary_ = "bexlo-" + id;
  }
  // With boundary "x" and no parts the body is "--x--" and CRLF, 7 bytes.
  segments_.push_back({"--" + boundary_ + "--\r\n", {}, 0});  // the closing delimiter stays last
}

void MultipartBody::add_part_head(std::string_view name, std::optional<std::string_view> filename,
                                  std::string_view content_type) {
  std::string head = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quoted(name);
  if (filename) head += "; filename=" + quoted(*filename);
  head += "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "\r\n";
  // end() - 1 is the closing delimiter, which the constructor guarantees exists. The head ends in
  // an empty line, so the content segment must be inserted next.
  segments_.insert(segments_.end() - 1, Segment{std::move(head), {}, 0});
}

MultipartBody& MultipartBody::field(std::string_view name, std::string_view value) {
  add_part_head(name, std::nullopt, {});
  segments_.insert(segments_.end() - 1, Segment{std::string(value) + "\r\n", {}, 0});
  return *this;
}

MultipartBody& MultipartBody::file(std::string_view name, std::optional<std::string_view> filename,
                                   std::string_view content_type, std::string bytes) {
  add_part_head(name, filename, content_type);
  segments_.insert(segments_.end() - 1, Segment{std::move(bytes) + "\r\n", {}, 0});
  return *this;
}

MultipartBody& MultipartBody::file_from_path(std::string_view name, std::optional<std::string_view> filename,
                                             std::string_view content_type, const std::filesystem::path& path) {
  // Taken before the head is added, so a throw leaves the body as it was. The size is fixed from
  // here on: bytes appended to the file later are not sent.
  std::uint64_t size = std::filesystem::file_size(path);  // throws for a missing file
  add_part_head(name, filename, content_type);
  segments_.insert(segments_.end() - 1, Segment{{}, path, size});
  segments_.insert(segments_.end() - 1, Segment{"\r\n", {}, 0});
  return *this;
}

std::string MultipartBody::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::uint64_t MultipartBody::size() const {
  std::uint64_t total = 0;
  // One field "a" with value "1" and boundary "x" gives 49 for the head, 3 for the value and its
  // CRLF, and 7 for the close: 59.
  for (const Segment& segment : segments_) total += segment.file.empty() ? segment.text.size() : segment.file_size;
  return total;
}

std::string MultipartBody::to_string() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size()));
  Reader source = reader();
  char piece[64 * 1024];
  while (std::size_t got = source.read(piece, sizeof piece)) out.append(piece, got);
  return out;
}

// Fills `out` across segment borders and keeps its place in segment_ and offset_ between calls. A
// capacity of 0 also returns 0, which looks like the end.
std::size_t MultipartBody::Reader::read(char* out, std::size_t capacity) {
  std::size_t written = 0;
  while (written < capacity && segment_ < body_.segments_.size()) {
    const Segment& segment = body_.segments_[segment_];
    const std::uint64_t length = segment.file.empty() ? segment.text.size() : segment.file_size;
    // The minimum is taken in 64 bits, so narrowing to size_t cannot cut a large file's length.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset_, capacity - written));
    if (segment.file.empty()) {
      std::memcpy(out + written, segment.text.data() + offset_, want);
    } else {
      if (!file_.is_open()) {
        file_.open(segment.file, std::ios::binary);
        if (!file_) throw std::runtime_error("cannot read " + segment.file.string());
      }
      file_.read(out + written, static_cast<std::streamsize>(want));
      if (static_cast<std::size_t>(file_.gcount()) != want) {
        throw std::runtime_error(segment.file.string() + " shrank while it was being sent");
      }
    }
    written += want;
    offset_ += want;
    if (offset_ == length) {
      ++segment_;
      offset_ = 0;
      // Closing also runs after text segments, where no file is open and close() sets failbit;
      // clear() resets the stream for the next file.
      file_.close();
      file_.clear();
    }
  }
  return written;
}

}  // namespace bexlo::net
