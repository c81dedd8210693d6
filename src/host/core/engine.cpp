// Commands, the container engine, WSL 2 and the Podman machine.
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "host/core/host.h"
#include "host/platform/platform.h"

namespace bexlo::host {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::string lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

constexpr char kFirewallDropIn[] = "[network]\nfirewall_driver=\"nftables\"\n";

}  // namespace

process::Command makeCommand(std::vector<std::string> argv, process::Output output,
                             std::optional<std::chrono::milliseconds> limit) {
  process::Command command;
  command.argv = std::move(argv);
  command.output = output;
  command.time_limit = limit;
  return command;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

// The host whose start-up run this thread is carrying out, if any: its
// commands end when that run is cancelled, others (the stop itself) never.
thread_local const Host* startup_run_of = nullptr;

process::Result Host::runCommand(process::Command command) const {
  // Commands the tables run without a limit still get a far one, so a wedged
  // program cannot hold the host for ever.
  if (!command.time_limit) command.time_limit = options_.long_command_limit;
  if (startup_run_of == this) {
    if (startupCancelled()) {
      process::Result refused;
      refused.cancelled = true;
      refused.error = "cancelled";
      return refused;
    }
    command.cancelled = [this] { return startupCancelled(); };
  }
  return options_.run(command);
}

bool Host::commandRuns(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(makeCommand(std::move(argv), process::Output::Discard, 5s)).ok();
}

std::string Host::GetContainerEngine() const {
  if (commandRuns("podman", {"--version"})) return "podman";
  if (commandRuns("docker", {"--version"})) return "docker";
  return "";
}

Error Host::checkEngineInfo(const std::string& engine, std::chrono::milliseconds limit) const {
  auto result = runCommand(makeCommand({engine, "info"}, process::Output::Combined, limit));
  if (result.ok()) return {};
  if (result.timed_out) return Error(engine + " motoru zamanında yanıt vermedi");
  auto output = trim(result.output);
  return Error(engine + " motoru hazır değil: " + (output.empty() ? result.error : output));
}

process::Command Host::BuildCommandVisible(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return makeCommand(std::move(argv), process::Output::Discard, std::nullopt);
}

CommandOutput Host::runCommandLogged(process::Command command, const std::filesystem::path& log_file) const {
  std::error_code error;
  if (log_file.has_parent_path()) {
    std::filesystem::create_directories(log_file.parent_path(), error);
    if (error) return {"", Error(error.message())};
  }
  {
    std::ofstream truncate(log_file, std::ios::binary | std::ios::trunc);
    if (!truncate) return {"", Error("open " + log_file.string() + ": " + std::generic_category().message(errno))};
  }
  command.output = process::Output::LogFile;
  command.log_file = log_file;
  auto result = runCommand(std::move(command));

  std::ifstream in(log_file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!result.ok()) return {content, Error(result.error)};
  if (!in && !in.eof()) return {"", Error("read " + log_file.string() + ": read error")};
  return {content, {}};
}

// WSL 2.

std::pair<bool, Error> Host::CheckWSL2() const {
  if (!platform::LookPath("wsl")) return {false, {}};
  if (runCommand(makeCommand({"wsl", "--version"}, process::Output::Combined, 10s)).ok()) return {true, {}};
  auto status = runCommand(makeCommand({"wsl", "--status"}, process::Output::Combined, 10s));
  if (status.ok()) return {true, {}};
  return {false, Error("WSL 2 kullanılamıyor: " + trim(status.output))};
}

Error Host::InstallWSL() const {
  auto result = runCommand(makeCommand({"wsl", "--install", "--no-distribution"}, process::Output::Combined, std::nullopt));
  if (!result.ok())
    return Error::wrap("WSL kurulumu başarısız oldu: " + result.error + "\nDetay: " + result.output,
                       Error(result.error));
  return {};
}

Error Host::InitializeWSL() const {
  if (!commandRuns("podman", {"--version"}) && commandRuns("docker", {"--version"})) return {};
  auto [usable, error] = CheckWSL2();
  if (error) return error;
  if (usable) return {};
  if (auto install = InstallWSL()) return install;
  return Error("REBOOT_REQUIRED");
}

// Podman machine.

std::string Host::podmanMachineState() const {
  auto result =
      runCommand(makeCommand({"podman", "machine", "inspect", "--format", "{{.State}}"}, process::Output::Stdout, 10s));
  if (!result.ok()) return "";
  return lower(trim(result.output));
}

Error Host::waitForPodman(std::chrono::milliseconds span) const {
  auto deadline = clock().now() + span;
  Error last;
  while (clock().now() < deadline) {
    last = checkEngineInfo("podman", 10s);
    if (!last) return {};
    clock().sleep(1s);
  }
  return Error::wrap("Podman makinesi hazır hale gelmedi: " + last.message(), last);
}

Error Host::initPodmanMachine() const {
  auto result = runCommand(makeCommand({"podman", "machine", "init", "--memory", "4096"}, process::Output::Combined, 300s));
  if (!result.ok())
    return Error::wrap("Podman makinesi oluşturulamadı: " + result.error + ": " + trim(result.output),
                       Error(result.error));
  return {};
}

Error Host::startPodmanMachine() {
  auto result = runCommand(makeCommand({"podman", "machine", "start"}, process::Output::Combined, 120s));
  if (!result.ok())
    return Error::wrap("Podman makinesi başlatılamadı: " + result.error + ": " + trim(result.output),
                       Error(result.error));
  machine_started_.store(1);
  return waitForPodman(90s);
}

Error Host::InitializePodman() {
  auto engine = GetContainerEngine();
  if (engine.empty()) return Error("Podman veya Docker sisteminizde bulunamadı! Lütfen bir container motoru kurun");
  if (engine == "docker") return checkEngineInfo("docker", 20s);
  if (!checkEngineInfo("podman", 12s)) return {};
  auto state = podmanMachineState();
  if (state.empty()) {
    if (auto error = initPodmanMachine()) return error;
  }
  if (state == "running") return RepairPodmanMachine();
  return startPodmanMachine();
}

Error Host::RepairPodmanMachine() {
  if (!commandRuns("podman", {"--version"}))
    return Error("Podman komut satırı bulunamadı. Önce Podman Desktop'ı kurun veya onarın");
  auto state = podmanMachineState();
  if (state.empty()) {
    if (auto error = initPodmanMachine()) return error;
    return startPodmanMachine();
  }
  if (state == "running") {
    auto stop = runCommand(makeCommand({"podman", "machine", "stop"}, process::Output::Combined, 90s));
    if (!stop.ok())
      return Error::wrap("Podman makinesi güvenli biçimde durdurulamadı: " + stop.error + ": " + trim(stop.output),
                         Error(stop.error));
  }
  if (auto error = startPodmanMachine())
    return Error::wrap("verileri silmeden yapılan Podman onarımı başarısız oldu: " + error.message(), error);
  return {};
}

Error Host::repairPodmanFirewallBackend(const Progress& progress) const {
  if (progress) progress("Eski Podman iptables ayarı tespit edildi; Netavark nftables olarak onarılıyor...");
  auto mkdir = runCommand(makeCommand({"podman", "machine", "ssh", "--", "sudo", "mkdir", "-p",
                                "/etc/containers/containers.conf.d"},
                               process::Output::Combined, std::nullopt));
  if (!mkdir.ok())
    return Error::wrap("Podman firewall ayarı onarılamadı: " + mkdir.error + ": " + trim(mkdir.output),
                       Error(mkdir.error));
  auto tee = makeCommand({"podman", "machine", "ssh", "--", "sudo", "tee",
                   "/etc/containers/containers.conf.d/99-bexlo-netavark.conf"},
                  process::Output::Combined, std::nullopt);
  tee.stdin_data = std::string(kFirewallDropIn);
  auto written = runCommand(std::move(tee));
  if (!written.ok())
    return Error::wrap("Podman firewall ayarı yazılamadı: " + written.error + ": " + trim(written.output),
                       Error(written.error));
  return {};
}

}  // namespace bexlo::host
