#pragma once
// LibreOffice conversions run headless with a user profile of their own per
// run: runs never share LibreOffice's lock and the user's own profile is never
// touched. The file is made in a private folder, removed afterwards, and only
// moved to its destination once complete.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/process.h"

namespace bexlo::office {

// A folder under the system's temporary folder, named `prefix` and a fresh
// id, removed with its contents when the object goes away.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Conversion {
  process::Result result;      // output and error output combined
  std::filesystem::path made;  // the folder the converted file is written to
};

// `program` --headless --convert-to `format` on `input`, with its profile,
// HOME and output folder inside `scratch`.
Conversion convert(const ScratchDir& scratch, const std::string& program, const std::filesystem::path& input,
                   const std::string& format, std::chrono::milliseconds time_limit);

// Moves a finished file to `to` through a part of its own beside it (copied where the
// folders are on different file systems). Throws std::runtime_error
// "Cannot store <to>: <reason>" and leaves no part behind on failure.
void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bexlo::office
