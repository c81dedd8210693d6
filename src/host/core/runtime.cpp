#include "host/core/runtime.h"

namespace bexlo::host {

Error ContainerRuntime::start(const Progress& progress) { return host_.OrchestrateAI(progress); }

// A start-up run still going is ended first, so the stop comes after
// anything it started.
void ContainerRuntime::stop() {
  host_.CancelStartup();
  host_.StopContainers();
}

Error ContainerRuntime::prepare_wsl() { return host_.InitializeWSL(); }

Error ContainerRuntime::prepare_engine() { return host_.InitializePodman(); }

Error ContainerRuntime::repair_engine() { return host_.RepairPodmanMachine(); }

bool ContainerRuntime::engine_available() { return !host_.GetContainerEngine().empty(); }

std::string ContainerRuntime::engine_or_podman() const {
  std::string engine = host_.GetContainerEngine();
  return engine.empty() ? "podman" : engine;
}

CommandOutput ContainerRuntime::start_worker(const std::string& worker) {
  return host_.startComposeWorker(engine_or_podman(), host_.GetBackendDir(), worker);
}

CommandOutput ContainerRuntime::stop_worker(const std::string& worker) {
  std::string engine = host_.GetContainerEngine();
  if (engine.empty()) return {"", Error("Container motoru bulunamadı")};
  return host_.stopComposeWorker(engine, host_.GetBackendDir(), worker);
}

bool ContainerRuntime::worker_running(const std::string& worker) {
  std::string engine = host_.GetContainerEngine();
  return !engine.empty() && host_.workerIsRunning(engine, worker);
}

std::string ContainerRuntime::wait_for_live_service() { return host_.waitForLiveService(engine_or_podman()); }

RuntimeKind ChooseRuntime(const std::optional<std::string>& setting, bool engine_found) {
#ifdef _WIN32
  (void)setting;
  (void)engine_found;
  return RuntimeKind::container;
#else
  return setting == "container" && engine_found ? RuntimeKind::container : RuntimeKind::native;
#endif
}

}  // namespace bexlo::host
