#pragma once
// Where the native runtime keeps its files and which ports it uses. Every
// value is a setting so that tests and several installations keep apart.
#include <cstdint>
#include <filesystem>
#include <string>

namespace bexlo::native {

struct NativeSettings {
  std::filesystem::path data_dir;          // BEXLO_DATA_DIR
  std::filesystem::path frontend_dir;      // BEXLO_FRONTEND_DIR
  std::filesystem::path worker_bin_dir;    // BEXLO_WORKER_BIN_DIR
  std::filesystem::path orchestrator_bin;  // BEXLO_ORCHESTRATOR_BIN
  std::uint16_t orchestrator_port = 8188;  // BEXLO_ORCHESTRATOR_PORT
  std::uint16_t control_port = 8001;       // BEXLO_CONTROL_PORT

  // Throws std::invalid_argument for a port that is not a number in 1..65535.
  static NativeSettings from_environment();

  std::filesystem::path shared_data_dir() const { return data_dir / "shared-data"; }
  std::filesystem::path logs_dir() const { return data_dir / "logs"; }
  std::filesystem::path run_dir() const { return data_dir / "run"; }
  std::filesystem::path models_dir() const { return data_dir / "models"; }
  std::filesystem::path cache_dir() const { return data_dir / "cache"; }

  // Creates the data folder's layout and the web folder when missing.
  void create_folders() const;
};

// $XDG_DATA_HOME/bexlo, else ~/.local/share/bexlo.
std::filesystem::path default_data_dir();

// A TCP port number in 1..65535; throws std::invalid_argument naming `what`.
std::uint16_t parse_port(const std::string& text, const std::string& what);

}  // namespace bexlo::native
