#pragma once
// Runs the `bexlo` command the way a user does, in a data folder of its own.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/process.h"
#include "testkit/temp_dir.h"

namespace bexlo::native::testing {

class BexloCommand {
 public:
  BexloCommand();

  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::uint16_t port() const { return port_; }
  std::uint16_t control_port() const { return control_port_; }
  std::vector<std::string> argv() const;
  // Set on top of the test's own environment for the command.
  std::map<std::string, std::optional<std::string>> env;

  // To its end (at most `limit`), its output captured.
  process::Result run(std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // In the background, its output going to output_file().
  process::Child spawn() const;
  std::filesystem::path output_file() const { return dir_ / "bexlo.out"; }
  std::string output() const;
  // Waits until its output holds `text`; false when `limit` passes first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) const;

  // A stand-in orchestrator: a shell script with this body.
  std::filesystem::path script(const std::string& name, const std::string& body) const;
  const testkit::TempDir& dir() const { return dir_; }

 private:
  testkit::TempDir dir_{"bx"};
  std::uint16_t port_;
  std::uint16_t control_port_;
};

}  // namespace bexlo::native::testing
