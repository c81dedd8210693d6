#pragma once
// Incremental multipart/form-data parser. Bytes arrive in pieces of any size;
// file parts are written to spool files as they come and text fields are kept
// in memory, so a body is never held whole.
//
// Errors are thrown as HttpError:
//   400 {"detail": "Invalid multipart body: ..."}  malformed body
//   413 {"detail": "upload is too large"}            a file part over max_upload_bytes
//   413 {"detail": "text field is too large"}        a text field, or the text
//                                                    fields together, over their cap
//   413 {"detail": "request is too large"}           the part count or a part's
//                                                    headers over their cap
//   500 / 507                                        the spool file cannot be written
// On any error every spool file of the body is deleted before the throw.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/form.h"

namespace bexlo::net {

struct MultipartLimits {
  std::uint64_t max_upload_bytes = 4294967296;  // each file part; exactly this many pass
  // Text fields are held in memory, so they get caps far below the upload's.
  std::size_t max_field_bytes = 4 * 1024 * 1024;   // each text field
  std::size_t max_fields_bytes = 5 * 1024 * 1024;  // all text fields together
  std::size_t max_parts = 1000;
  std::size_t max_part_header_bytes = 16 * 1024;
};

// The boundary of a multipart/form-data Content-Type (quoted or not); nullopt
// for another media type. Throws HttpError 400 when the boundary is missing
// or longer than 70 characters.
std::optional<std::string> form_data_boundary(std::string_view content_type);

// A part is a file when it has a filename (filename="" included), whatever
// its Content-Type; any other part is a text field. File names are made
// valid UTF-8 without control characters (text::clean_utf8) as they are read.
class MultipartParser {
 public:
  MultipartParser(std::string boundary, std::filesystem::path spool_dir, MultipartLimits limits = {});
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  void feed(std::string_view bytes);
  // The end of the body: the form, or HttpError 400 when the closing
  // boundary never came.
  Form finish();

 private:
  enum class State { preamble, after_delimiter, headers, data, epilogue };

  // Parses from the start of `input`; returns how many bytes it used. The
  // rest must be offered again with more bytes after it.
  std::size_t consume(std::string_view input);
  void begin_part(std::string_view header_block);
  void append_data(std::string_view bytes);
  void end_part();
  void discard() noexcept;

  std::string delimiter_;  // CRLF "--" boundary
  std::filesystem::path spool_dir_;
  MultipartLimits limits_;
  State state_ = State::preamble;
  std::string pending_;  // bytes held back until more come; never a whole piece
  std::uint64_t preamble_bytes_ = 0;
  Form form_;
  bool in_file_ = false;
  int spool_fd_ = -1;
  std::size_t parts_ = 0;
  std::size_t fields_bytes_ = 0;
};

}  // namespace bexlo::net
