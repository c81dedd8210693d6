#pragma once
// The desktop host's operations for the container runtime: engine commands,
// WSL and Podman machine care, the backend copy, images and the compose
// program, the stack's start and stop, and worker control. Every operation
// returns an Error (empty on success) instead of throwing, so the bridge can
// turn any outcome into a result text.
//
// One Host is shared by the window's thread, the start-up run and the worker
// control server; its options are fixed at construction.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "host/core/backend_tree.h"
#include "host/core/error.h"
#include "host/worker_names.h"

namespace bexlo::host {

using namespace std::chrono_literals;

// One progress message of a long operation; an empty function drops them.
using Progress = std::function<void(const std::string&)>;

// The host's notion of time: the waits between attempts go through it so
// tests need not sit through them.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};
Clock& real_clock();

// A command with its argument vector, what becomes of its output and its
// time limit (none: it may run for ever).
process::Command makeCommand(std::vector<std::string> argv, process::Output output,
                             std::optional<std::chrono::milliseconds> limit);

using CommandRunner = std::function<process::Result(const process::Command&)>;

// The images the host pulls, as settings (BEXLO_REDIS_IMAGE,
// BEXLO_RUNTIME_BASE_IMAGE) with these tags as defaults; set one to a
// reference with a digest to pin it. The compose file and the runtime recipe
// carry the same defaults. The orchestrator runs from the runtime image,
// which is built here, so it has no image of its own to pull.
inline constexpr char kDefaultRedisImage[] = "docker.io/library/redis:7.2-alpine";
inline constexpr char kDefaultRuntimeBaseImage[] = "docker.io/library/debian:12-slim";

struct HostOptions {
  std::shared_ptr<const BackendTree> tree;  // the backend to copy
  // The per-user root the host's folder goes into; empty means the
  // platform's (LocalAppData), and the temporary folder when that is unknown.
  std::filesystem::path local_app_data;
  std::string data_folder_name;  // empty: the platform's name

  // The six files whose presence says the backend copy is complete: the
  // orchestrator's entry, and its task-queue client among the shared sources.
  std::vector<std::string> key_files = {"docker-compose.yml",
                                        "frontend/index.html",
                                        "frontend/vendor/pdfjs/pdf.worker.min.js",
                                        "orchestrator/main.cpp",
                                        "services/common/queue/task_queue.cpp",
                                        "services/runtime/Dockerfile"};
  std::string speech_model =
      "services/live_transcription_native/whisper.cpp/models/ggml-large-v3-turbo-q5_0.bin";
  std::uint64_t speech_model_min_bytes = 524'288'000;
  std::string vad_model = "services/live_transcription_native/whisper.cpp/models/ggml-silero-v5.1.2.bin";
  std::uint64_t vad_model_min_bytes = 819'200;

  // Pulled in this order when missing; empty: Redis, then the runtime base.
  std::vector<std::string> required_images;
  // The runtime recipe's base, passed to its build; empty: the setting.
  std::string runtime_base_image;
  std::filesystem::path offline_archive;  // empty: offline-images.tar beside the executable
  std::string runtime_image = "localhost/bexlo-runtime:fixed";
  std::string runtime_recipe = "services/runtime/Dockerfile";
  // The speech recognition server's source, which the image builds and
  // whose change must rebuild it: our own whisper-server, in the tree's
  // source copy. A folder stands for every file in it.
  std::string patched_server_source = "services/runtime/source/src/whisper_server";
  // Further backend-relative files or folders compiled into the runtime
  // image; they join the fingerprint so a changed source rebuilds the image.
  // Left empty, they are taken from the tree (runtime_image_sources_of).
  std::vector<std::string> runtime_image_sources;
  bool runtime_image_sources_from_tree = true;

  std::string compose_download_url =
      "https://github.com/docker/compose/releases/latest/download/docker-compose-windows-x86_64.exe";
  std::string compose_program_name = "docker-compose.exe";
  std::uint64_t compose_program_min_bytes = 10'485'760;

  // What containers call the host under Docker.
  std::string docker_host_name = "host.docker.internal";

  std::string loopback = "127.0.0.1";
  std::uint16_t orchestrator_port = 8188;
  std::uint16_t live_port = 8189;
  std::uint16_t control_port = 8001;
  std::chrono::milliseconds control_retry_delay = 2s;
  // How long a started live service may take to answer its health route
  // (its speech model loads first) before the start counts as failed.
  std::chrono::milliseconds live_wait_limit = 5min;
  std::chrono::milliseconds control_header_timeout = 5s;

  // The bound for commands that have no time limit of their own: long enough
  // for an image build, a WSL install or a machine restart, short of forever.
  std::chrono::milliseconds long_command_limit = 6h;

  Clock* clock = nullptr;  // null: the real clock
  CommandRunner run;       // null: process::run (tests wrap it to watch limits)
};

// Bytes a command printed together with how it ended.
struct CommandOutput {
  std::string output;
  Error error;
};

// The text without surrounding white space and without a leading "sha256:".
std::string normalizedImageID(std::string_view id);

// What of `tree` goes into the runtime image besides the recipe: the
// compose file, the orchestrator and every folder under services/ but the
// live service's, whose one compiled source is fingerprinted on its own and
// whose models are far too big to hash at every start. Empty when the tree
// cannot be read.
std::vector<std::string> runtime_image_sources_of(const BackendTree& tree);

// Writes `bytes` to `path` through `path`.part and a rename.
Error writeMarkerAtomically(const std::filesystem::path& path, std::string_view bytes);

class WorkerControlServer;

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();  // stops the worker control server
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const HostOptions& options() const { return options_; }
  bool machine_started() const { return machine_started_.load() != 0; }

  // Commands and engine.
  process::Result runCommand(process::Command command) const;
  bool commandRuns(const std::string& program, const std::vector<std::string>& args) const;
  std::string GetContainerEngine() const;
  Error checkEngineInfo(const std::string& engine, std::chrono::milliseconds limit) const;
  process::Command BuildCommandVisible(const std::string& program, const std::vector<std::string>& args) const;
  CommandOutput runCommandLogged(process::Command command, const std::filesystem::path& log_file) const;

  // WSL 2.
  std::pair<bool, Error> CheckWSL2() const;
  Error InstallWSL() const;
  Error InitializeWSL() const;

  // Podman machine.
  std::string podmanMachineState() const;
  Error waitForPodman(std::chrono::milliseconds span) const;
  Error initPodmanMachine() const;
  Error startPodmanMachine();
  Error InitializePodman();
  Error RepairPodmanMachine();
  Error repairPodmanFirewallBackend(const Progress& progress) const;

  // Backend folder.
  std::filesystem::path GetLocalDataDir() const;
  std::filesystem::path GetBackendDir() const;
  Error ExtractBackend(const Progress& progress) const;
  Error extractEmbeddedFile(const std::string& embedded_path, const std::filesystem::path& target) const;
  bool modelCopyCurrent(const std::filesystem::path& backend, const std::string& tree_path,
                          std::uint64_t min_bytes) const;
  Error makeModelFolders(const std::filesystem::path& backend) const;

  // Images and the compose program.
  bool containerImageExists(const std::string& engine, const std::string& image) const;
  Error ensureRequiredImages(const std::string& engine, const Progress& progress) const;
  Error pullImageWithRetry(const std::string& engine, const std::string& image, const Progress& progress) const;
  std::string runtimeFingerprint(const std::filesystem::path& backend) const;  // throws on a read error
  Error ensureRuntimeImage(const std::string& engine, const std::filesystem::path& backend,
                           const Progress& progress) const;
  Error EnsureComposeProvider(const std::filesystem::path& folder, const Progress& progress) const;
  // Sets PODMAN_COMPOSE_PROVIDER and returns what it was set to.
  std::string chooseComposeProvider(const std::string& engine, const std::filesystem::path& backend) const;

  // The stack. OrchestrateAI is the start-up run. CancelStartup (the window
  // closing) kills the run's running command, refuses every later one, and
  // returns once the run has ended (at most `wait`), so a stop that follows
  // it is the last word: nothing is started after it. A cancelled host
  // stays cancelled.
  void CancelStartup(std::chrono::milliseconds wait = 10s);
  bool startupCancelled() const { return startup_cancelled_.load(); }
  Error OrchestrateAI(const Progress& progress);
  Error StartContainers(const Progress& progress);
  Error WaitForBackend(const Progress& progress) const;
  void StopContainers() const;

  // Workers.
  void startWorkerControlServer(const std::string& engine, const std::filesystem::path& backend);
  bool workerControlServerListening() const;
  CommandOutput startComposeWorker(const std::string& engine, const std::filesystem::path& backend,
                                   const std::string& worker);
  CommandOutput stopComposeWorker(const std::string& engine, const std::filesystem::path& backend,
                                  const std::string& worker);
  bool workerIsRunning(const std::string& engine, const std::string& worker) const;
  std::pair<bool, bool> workerContainerUsesCurrentImage(const std::string& engine, const std::string& worker) const;
  std::string waitForLiveService(const std::string& engine) const;

 private:
  Clock& clock() const { return *options_.clock; }
  Error repairNetwork(const std::string& engine, const std::filesystem::path& backend,
                      const std::string& failed_output, const Progress& progress) const;
  void writeHostAddress(const std::string& engine, const std::filesystem::path& backend) const;

  HostOptions options_;
  std::atomic<int> machine_started_{0};
  std::atomic<bool> startup_cancelled_{false};
  std::mutex startup_lock_;
  std::condition_variable startup_ended_;
  int startup_runs_ = 0;
  std::mutex worker_lock_;
  std::mutex server_lock_;
  std::unique_ptr<WorkerControlServer> server_;
};

}  // namespace bexlo::host
