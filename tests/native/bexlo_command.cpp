/*
 * Builds the argument list and environment for the `bexlo` executable and uses them both for a run
 * to its end, with the output captured, and for a start in the background, with the output going
 * to a file. Waiting for a text rereads that file until the text turns up or the limit passes.
 * Data folder, output file and scripts lie under one temporary folder.
 */
#include "bexlo_command.h"

#include <sys/stat.h>

#include "native_testing.h"

namespace bexlo::native::testing {

BexloCommand::BexloCommand()
    : port_(static_cast<std::uint16_t>(testkit::free_port())),
      control_port_(static_cast<std::uint16_t>(testkit::free_port())) {
  env["BEXLO_FRONTEND_DIR"] = (dir_ / "web").string();
  // The terminal command even when the tests run on a desktop.
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  // The terminal's language follows the locale; the tests read English.
  env["BEXLO_LANG"] = "en";
}

std::vector<std::string> BexloCommand::argv() const {
  return {BEXLO_COMMAND,         "--data-dir",     data_dir().string(),          "--port",
          std::to_string(port_), "--control-port", std::to_string(control_port_)};
}

// The environment is copied at each call, so a test must change `env` before this or spawn().
process::Result BexloCommand::run(std::chrono::milliseconds limit) const {
  process::Command command;
  command.argv = argv();
  command.env = env;
  command.output = process::Output::Combined;
  command.time_limit = limit;
  return process::run(command);
}

process::Child BexloCommand::spawn() const {
  process::Command command;
  command.argv = argv();
  command.env = env;
  command.output = process::Output::LogFile;
  command.log_file = output_file();
  return process::Child::spawn(command);
}

// A file that doesn't exist yet reads as empty, so polling may begin right after spawn().
std::string BexloCommand::output() const {
  std::error_code ec;
  return std::filesystem::exists(output_file(), ec) ? testkit::read_file(output_file()) : "";
}

bool BexloCommand::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
  return eventually([&] { return output().find(text) != std::string::npos; }, limit);
}

std::filesystem::path BexloCommand::script(const std::string& name, const std::string& body) const {
  const auto path = dir_ / name;
  // The first line names the shell, so that the file can be started by its path alone.
  testkit::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace bexlo::native::testing
