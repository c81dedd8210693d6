#pragma once
// What the bridge and the start-up run need from whatever runs the service
// stack: containers under Podman or Docker, or the native processes. Both
// runtimes answer the same questions so the page behaves the same with
// either.
#include <cstdint>
#include <optional>
#include <string>

#include "host/core/host.h"

namespace bexlo::host {

#ifdef _WIN32
inline constexpr bool kWslPlatform = true;
#else
inline constexpr bool kWslPlatform = false;
#endif

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Brings the whole stack up until the orchestrator answers, reporting
  // progress on the way.
  virtual Error start(const Progress& progress) = 0;
  // Stops every service; safe when nothing runs and when called twice.
  virtual void stop() = 0;

  // Preparation of the machine the stack runs on; nothing to do where it
  // needs none.
  virtual Error prepare_wsl() = 0;
  // WSL exists only on Windows: elsewhere the page shows its step as not
  // needed instead of trying to install it.
  virtual bool wsl_needed() const { return kWslPlatform; }
  virtual Error prepare_engine() = 0;
  virtual Error repair_engine() = 0;

  // False when workers cannot be stopped at all (no container engine).
  virtual bool engine_available() = 0;
  // Running already counts as started; not running as stopped. Names are
  // checked by the caller.
  virtual CommandOutput start_worker(const std::string& worker) = 0;
  virtual CommandOutput stop_worker(const std::string& worker) = 0;
  virtual bool worker_running(const std::string& worker) = 0;
  // "OK" once the live service answers, else why it did not come up.
  virtual std::string wait_for_live_service() = 0;

  virtual std::uint16_t orchestrator_port() const = 0;
  virtual std::uint16_t live_port() const = 0;
};

// The stack as containers: the Host's operations.
class ContainerRuntime final : public Runtime {
 public:
  explicit ContainerRuntime(Host& host) : host_(host) {}

  Error start(const Progress& progress) override;
  void stop() override;
  Error prepare_wsl() override;
  Error prepare_engine() override;
  Error repair_engine() override;
  bool engine_available() override;
  CommandOutput start_worker(const std::string& worker) override;
  CommandOutput stop_worker(const std::string& worker) override;
  bool worker_running(const std::string& worker) override;
  std::string wait_for_live_service() override;
  std::uint16_t orchestrator_port() const override { return host_.options().orchestrator_port; }
  std::uint16_t live_port() const override { return host_.options().live_port; }

 private:
  // The engine found now, or "podman" when none is: starts then fail with
  // the engine's own error rather than a made-up one.
  std::string engine_or_podman() const;

  Host& host_;
};

enum class RuntimeKind { container, native };

// The container runtime only when BEXLO_RUNTIME (`setting`) asks for it and
// an engine exists; the native runtime otherwise. Windows has no native
// runtime, so there it is always the container runtime.
RuntimeKind ChooseRuntime(const std::optional<std::string>& setting, bool engine_found);

}  // namespace bexlo::host
