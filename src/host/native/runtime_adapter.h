#pragma once
// The native runtime behind the host's Runtime interface, so the bridge and
// the start-up run drive it exactly as they drive containers. Workers are
// started and stopped through the runtime's own worker control server, so
// the bridge's requests and the orchestrator's share its one worker lock.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "host/core/runtime.h"
#include "host/native/host.h"
#include "host/native/run_language.h"

namespace bexlo::native {

class NativeRuntimeAdapter final : public host::Runtime {
 public:
  explicit NativeRuntimeAdapter(NativeSettings settings, std::uint16_t live_port = 8189);
  ~NativeRuntimeAdapter() override;  // stop()

  host::Error start(const host::Progress& progress) override;
  void stop() override;
  // Nothing to prepare on this machine.
  host::Error prepare_wsl() override { return {}; }
  host::Error prepare_engine() override { return {}; }
  host::Error repair_engine() override { return {}; }
  bool engine_available() override { return true; }
  host::CommandOutput start_worker(const std::string& worker) override;
  host::CommandOutput stop_worker(const std::string& worker) override;
  bool worker_running(const std::string& worker) override;
  std::string wait_for_live_service() override;
  std::uint16_t orchestrator_port() const override { return settings_.orchestrator_port; }
  std::uint16_t live_port() const override { return live_port_; }

  NativeRuntime& native() { return runtime_; }
  // The language of the start-up's progress (the setup page's is Turkish).
  Language language = run_language();
  // How long a worker operation may take over the control server.
  std::chrono::milliseconds operation_limit{std::chrono::minutes(10)};

 private:
  host::CommandOutput control(const std::string& action, const std::string& worker);

  NativeSettings settings_;
  std::uint16_t live_port_;
  NativeRuntime runtime_;
  std::mutex start_lock_;  // start() and stop() never run the runtime at once
  std::atomic<bool> stop_requested_{false};
};

// The runtime the host uses: containers when BEXLO_RUNTIME=container and an
// engine is found, the native processes otherwise. `container_options`
// configure the Host of the container runtime.
struct ChosenRuntime {
  std::unique_ptr<host::Host> host;  // only for the container runtime
  std::unique_ptr<host::Runtime> runtime;
  host::RuntimeKind kind = host::RuntimeKind::native;
};
ChosenRuntime make_runtime(host::HostOptions container_options, NativeSettings native_settings);

}  // namespace bexlo::native
