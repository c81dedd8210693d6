#include "core/office.h"

#include <cctype>
#include <stdexcept>
#include <system_error>

#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/limits.h"

namespace bexlo::office {
namespace {

namespace fs = std::filesystem;

// A file URL for LibreOffice's -env:UserInstallation.
std::string file_url(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

}  // namespace

ScratchDir::ScratchDir(const std::string& prefix) : path_(fs::temp_directory_path() / (prefix + uuid_v4())) {
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Conversion convert(const ScratchDir& scratch, const std::string& program, const fs::path& input,
                   const std::string& format, std::chrono::milliseconds time_limit) {
  Conversion conversion;
  conversion.made = scratch.path() / "out";
  fs::create_directories(conversion.made);
  process::Command command;
  command.argv = {program,
                  "-env:UserInstallation=" + file_url(scratch.path() / "profile"),
                  "--headless",
                  "--convert-to",
                  format,
                  "--outdir",
                  conversion.made.string(),
                  input.string()};
  command.output = process::Output::Combined;
  command.time_limit = time_limit;
  command.env["HOME"] = scratch.path().string();
  std::error_code ec;
  const auto size = fs::file_size(input, ec);
  // LibreOffice holds the whole document, pictures decoded, while it converts.
  command.memory_limit = limits::program_memory(ec ? 0 : size, 20);
  conversion.result = process::run(command);
  return conversion;
}

void move_into_place(const fs::path& from, const fs::path& to) {
  // A part of this call's own, so two runs storing the same name never
  // rename each other's half-copied file into place.
  const fs::path part = unique_part_path(to);
  std::error_code ec;
  fs::rename(from, part, ec);
  if (ec) {  // another file system
    try {
      fs::copy_file(from, part, fs::copy_options::overwrite_existing);
    } catch (...) {
      std::error_code ignored;
      fs::remove(part, ignored);
      throw;
    }
  }
  fs::rename(part, to, ec);
  if (ec) {
    fs::remove(part);
    throw std::runtime_error("Cannot store " + to.string() + ": " + ec.message());
  }
}

}  // namespace bexlo::office
