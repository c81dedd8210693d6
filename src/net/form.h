#pragma once
// A parsed multipart/form-data (or urlencoded) request body. File parts live
// in spool files that are deleted with their UploadedFile unless taken.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bexlo::net {

struct FormField {
  std::string name;
  std::string value;
  std::string content_type;  // as declared by the part; "" when it declared none
};

class UploadedFile {
 public:
  UploadedFile(std::string field, std::optional<std::string> filename, std::string content_type,
               std::filesystem::path spool_path);
  ~UploadedFile();
  UploadedFile(UploadedFile&& other) noexcept;
  UploadedFile& operator=(UploadedFile&& other) noexcept;
  UploadedFile(const UploadedFile&) = delete;
  UploadedFile& operator=(const UploadedFile&) = delete;

  const std::string& field() const { return field_; }
  // The client's file name exactly as sent (it may hold a path or be empty);
  // nullopt when the part had no filename parameter.
  const std::optional<std::string>& filename() const { return filename_; }
  const std::string& content_type() const { return content_type_; }  // "" when not declared
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  bool taken() const { return taken_; }

  // Moves the spooled bytes to `destination` (overwriting it): a rename, or a
  // copy in 1 MiB pieces when the destination is on another file system. On
  // failure a partial destination is removed, the spool file is kept, and
  // std::system_error names both paths. Blocking: offload it for big files.
  void take_to(const std::filesystem::path& destination);
  // Only the rename: true when the file is now at `destination`; false (and
  // nothing changed) when it needs take_to's copy or its error. One quick
  // call, never a copy.
  bool try_rename_to(const std::filesystem::path& destination) noexcept;


 private:
  friend class MultipartParser;  // counts the bytes as it spools them
  void remove_spool_file() noexcept;

  std::string field_;
  std::optional<std::string> filename_;
  std::string content_type_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  bool taken_ = false;
};

struct Form {
  std::vector<FormField> fields;     // in the order received; names may repeat
  std::vector<UploadedFile> files;   // in the order received
};

}  // namespace bexlo::net
