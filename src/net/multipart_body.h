#pragma once
// Builds a multipart/form-data body for clients and tests. Files given by
// path are read in pieces while the body is sent, never held whole.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::net {

class MultipartBody {
 public:
  // An empty boundary means a random one.
  explicit MultipartBody(std::string boundary = {});

  MultipartBody& field(std::string_view name, std::string_view value);
  // No filename parameter is sent when `filename` is nullopt; an empty
  // content type sends no Content-Type header.
  MultipartBody& file(std::string_view name, std::optional<std::string_view> filename,
                      std::string_view content_type, std::string bytes);
  MultipartBody& file_from_path(std::string_view name, std::optional<std::string_view> filename,
                                std::string_view content_type, const std::filesystem::path& path);

  const std::string& boundary() const { return boundary_; }
  std::string content_type() const;  // multipart/form-data; boundary=...
  std::uint64_t size() const;
  std::string to_string() const;

  // Produces the body's bytes in order; throws std::runtime_error when a
  // file went missing or shrank since it was added.
  class Reader {
   public:
    explicit Reader(const MultipartBody& body) : body_(body) {}
    std::size_t read(char* out, std::size_t capacity);  // 0 at the end

   private:
    const MultipartBody& body_;
    std::size_t segment_ = 0;
    std::uint64_t offset_ = 0;
    std::ifstream file_;
  };
  Reader reader() const { return Reader(*this); }

 private:
  struct Segment {
    std::string text;
    std::filesystem::path file;  // when not empty, the segment is this file's bytes
    std::uint64_t file_size = 0;
  };
  void add_part_head(std::string_view name, std::optional<std::string_view> filename,
                     std::string_view content_type);

  std::string boundary_;
  std::vector<Segment> segments_;
};

}  // namespace bexlo::net
