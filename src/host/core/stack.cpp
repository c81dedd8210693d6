// Bringing the service stack up and down.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/core/host.h"
#include "host/platform/platform.h"
#include "net/client.h"

namespace bexlo::host {
namespace {

void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

const char kCancelled[] = "Başlatma iptal edildi: Bexlo kapatılıyor.";

}  // namespace

extern thread_local const Host* startup_run_of;

void Host::CancelStartup(std::chrono::milliseconds wait) {
  startup_cancelled_.store(true);
  std::unique_lock lock(startup_lock_);
  startup_ended_.wait_for(lock, wait, [this] { return startup_runs_ == 0; });
}

Error Host::OrchestrateAI(const Progress& progress) {
  {
    std::lock_guard lock(startup_lock_);
    ++startup_runs_;
  }
  startup_run_of = this;
  struct Ended {
    Host& host;
    ~Ended() {
      startup_run_of = nullptr;
      std::lock_guard lock(host.startup_lock_);
      --host.startup_runs_;
      host.startup_ended_.notify_all();
    }
  } ended{*this};
  auto error = StartContainers(progress);
  if (!error) error = WaitForBackend(progress);
  // Whatever failed once the run was cancelled failed because of it.
  if (startupCancelled()) return Error(kCancelled);
  return error;
}

Error Host::StartContainers(const Progress& progress) {
  if (auto error = ExtractBackend(progress)) return error;
  platform::TrimProcessWorkingSet();
  auto engine = GetContainerEngine();
  if (engine.empty()) engine = "podman";
  auto backend = GetBackendDir();

  if (auto error = EnsureComposeProvider(backend, progress))
    return Error::wrap("compose sağlayıcısı hazırlanamadı: " + error.message(), error);
  if (engine == "podman") {
    unset_env("DOCKER_HOST");
    unset_env("DOCKER_CONTEXT");
    unset_env("NETAVARK_FW");
  }
  chooseComposeProvider(engine, backend);
  if (progress) progress("Donanımdan bağımsız, kararlı çalışma ortamı kullanılıyor.");
  if (auto error = ensureRequiredImages(engine, progress)) return error;
  if (startupCancelled()) return Error(kCancelled);
  if (auto error = ensureRuntimeImage(engine, backend, progress)) return error;
  if (startupCancelled()) return Error(kCancelled);
  if (progress) progress("Arka plan servisleri başlatılıyor...");

  auto up = makeCommand({engine, "compose", "-p", "backend", "up", "-d"}, process::Output::LogFile, 300s);
  up.working_dir = backend;
  auto started = runCommandLogged(std::move(up), backend / "compose-startup.log");
  if (started.error) {
    if (!contains(started.output, "netavark") && !contains(started.output, "nftables"))
      return Error::wrap(
          "Podman up işleminde hata oluştu: " + started.error.message() + "\nDetay: " + started.output,
          started.error);
    if (auto error = repairNetwork(engine, backend, started.output, progress)) return error;
  }
  if (startupCancelled()) return Error(kCancelled);
  writeHostAddress(engine, backend);
  if (startupCancelled()) return Error(kCancelled);
  startWorkerControlServer(engine, backend);
  return {};
}

Error Host::repairNetwork(const std::string& engine, const std::filesystem::path& backend,
                          const std::string& failed_output, const Progress& progress) const {
  if (contains(failed_output, "valid firewall backend") && contains(failed_output, "iptables")) {
    if (auto error = repairPodmanFirewallBackend(progress)) return error;
  }
  if (progress)
    progress("Ağ hatası (netavark/nftables) tespit edildi. Podman makinesi yeniden başlatılıyor, lütfen bekleyin...");
  runCommand(makeCommand({"podman", "machine", "stop"}, process::Output::Discard, std::nullopt));
  if (progress) progress("Podman makinesi durduruldu. Yeniden başlatılıyor (10 saniye bekleniyor)...");
  clock().sleep(10s);
  auto start = runCommand(makeCommand({"podman", "machine", "start"}, process::Output::Discard, std::nullopt));
  if (!start.ok()) return Error::wrap("Podman makinesi yeniden başlatılamadı: " + start.error, Error(start.error));
  if (progress) progress("Podman makinesi hazır. Ağ kuralları uygulanıyor (5 saniye bekleniyor)...");
  clock().sleep(5s);
  runCommand(makeCommand({engine, "network", "rm", "-f", "backend_default"}, process::Output::Discard, std::nullopt));
  runCommand(makeCommand({engine, "network", "create", "backend_default"}, process::Output::Discard, std::nullopt));
  if (progress) progress("Container'lar yeniden başlatılıyor...");
  auto up = makeCommand({engine, "compose", "-p", "backend", "up", "-d"}, process::Output::LogFile, std::nullopt);
  up.working_dir = backend;
  auto retried = runCommandLogged(std::move(up), backend / "compose-startup-retry.log");
  if (retried.error)
    return Error::wrap("Podman up işleminde hata oluştu: " + retried.error.message() + "\nDetay: " + retried.output,
                       retried.error);
  return {};
}

void Host::writeHostAddress(const std::string& engine, const std::filesystem::path& backend) const {
  std::string address;
  if (engine == "podman") {
    auto route = runCommand(
        makeCommand({"podman", "machine", "ssh", "--", "ip", "route", "show", "default"}, process::Output::Stdout,
             std::nullopt));
    if (!route.ok()) return;
    std::istringstream fields(route.output);
    std::string field, previous;
    while (fields >> field) {
      if (previous == "via") {
        address = field;
        break;
      }
      previous = field;
    }
  } else if (engine == "docker") {
    address = options_.docker_host_name;
  }
  if (address.empty()) return;
  std::ofstream out(backend / "frontend" / "host_ip.txt", std::ios::binary | std::ios::trunc);
  out << address;
}

Error Host::WaitForBackend(const Progress& progress) const {
  if (progress) progress("Bağlantı kontrolü: Bexlo servisi bekleniyor (en fazla 3 dakika)...");
  constexpr auto kLimit = 180s;
  auto start = clock().now();
  while (clock().now() - start <= kLimit) {
    if (startupCancelled()) return Error(kCancelled);
    try {
      net::ClientRequest request;
      request.host = options_.loopback;
      request.port = options_.orchestrator_port;
      request.target = "/health";
      request.timeout = 1s;
      if (net::http_request(request).status == 200) {
        if (progress) progress("Sunucu bağlantısı başarılı! Arayüze geçiliyor...");
        return {};
      }
    } catch (const std::exception&) {
      // not listening yet
    }
    clock().sleep(500ms);
  }
  return Error("Sunucu belirlenen sürede (" + format_duration(kLimit) + ") yanıt vermedi");
}

void Host::StopContainers() const {
  auto engine = GetContainerEngine();
  if (engine.empty()) engine = "podman";
  auto stop = makeCommand({engine, "compose", "-p", "backend", "--profile", "ondemand", "stop"}, process::Output::Combined,
                   120s);
  stop.working_dir = GetBackendDir();
  runCommand(std::move(stop));
  if (engine != "podman" || !machine_started()) return;
  auto running = runCommand(makeCommand({"podman", "ps", "-q"}, process::Output::Stdout, 10s));
  if (running.ok() && trim(running.output).empty())
    runCommand(makeCommand({"podman", "machine", "stop"}, process::Output::Discard, 45s));
}

}  // namespace bexlo::host
