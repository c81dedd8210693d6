#include "host/native/runtime_adapter.h"

#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/settings.h"
#include "host/native/worker_processes.h"
#include "net/client.h"
#include "core/files.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;

const char kLiveWorker[] = "worker-live-transcription";

std::string read_all(const std::filesystem::path& path) { return files::try_read_file(path).value_or(""); }

}  // namespace

NativeRuntimeAdapter::NativeRuntimeAdapter(NativeSettings settings, std::uint16_t live_port)
    : settings_(settings), live_port_(live_port), runtime_(std::move(settings)) {}

NativeRuntimeAdapter::~NativeRuntimeAdapter() { stop(); }

host::Error NativeRuntimeAdapter::start(const host::Progress& progress) {
  std::lock_guard hold(start_lock_);
  stop_requested_ = false;
  auto say = [&](const std::string& message) {
    if (progress) progress(message);
  };
  const RunTexts& text = texts(language);
  say(text.starting + settings_.data_dir.string() + text.starting_end);
  try {
    runtime_.start([this] { return stop_requested_.load(); });
  } catch (const StartInterrupted&) {
    return host::Error(text.interrupted);
  } catch (const std::exception& e) {
    return host::Error(std::string(text.not_started) + e.what());
  }
  say(text.ready);
  return {};
}

void NativeRuntimeAdapter::stop() {
  stop_requested_ = true;
  std::lock_guard hold(start_lock_);
  runtime_.shut_down();
}

host::CommandOutput NativeRuntimeAdapter::control(const std::string& action, const std::string& worker) {
  net::ClientRequest request;
  request.port = settings_.control_port;
  request.target = "/" + action + "-worker?name=" + worker;
  request.timeout = operation_limit;
  net::ClientResponse response;
  try {
    response = net::http_request(request);
  } catch (const std::exception& e) {
    return {"", host::Error("the worker control server did not answer: " + std::string(e.what()))};
  }
  // The runtime rewrites this file with the transcript of every operation.
  std::string output = read_all(settings_.data_dir / ("worker-" + worker + "-compose.log"));
  if (response.status == 200) return {std::move(output), {}};
  if (response.status == 400) return {"", host::Error("bilinmeyen worker: " + worker)};
  // "worker <action> failed: <error>: <transcript>\n", the transcript
  // opening with "<action> <worker>\n".
  std::string body = response.body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  const std::string prefix = "worker " + action + " failed: ";
  if (body.rfind(prefix, 0) == 0) body.erase(0, prefix.size());
  const auto transcript = body.find(": " + action + " " + worker + "\n");
  if (transcript == std::string::npos) return {std::move(output), host::Error(body)};
  return {body.substr(transcript + 2), host::Error(body.substr(0, transcript))};
}

host::CommandOutput NativeRuntimeAdapter::start_worker(const std::string& worker) { return control("start", worker); }

host::CommandOutput NativeRuntimeAdapter::stop_worker(const std::string& worker) { return control("stop", worker); }

bool NativeRuntimeAdapter::worker_running(const std::string& worker) {
  // Workers are children of this process running <worker bin dir>/<name>.
  const auto executable = worker_command_line(settings_.worker_bin_dir, worker).executable;
  const std::string parent = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const auto image = std::filesystem::read_symlink(entry.path() / "exe", link_error);
    if (link_error || image != executable) continue;
    // /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold spaces.
    const std::string stat = read_all(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == parent && state != "Z") return true;
  }
  return false;
}

std::string NativeRuntimeAdapter::wait_for_live_service() {
  for (;;) {
    try {
      net::ClientRequest request;
      request.port = live_port_;
      request.target = "/health";
      request.timeout = 2s;
      if (net::http_request(request).status == 200) return "OK";
    } catch (const std::exception&) {
    }
    if (!worker_running(kLiveWorker)) break;
    std::this_thread::sleep_for(1s);
  }
  // The end of its log, as the container runtime shows the last 30 lines.
  std::istringstream log(read_all(settings_.logs_dir() / (std::string(kLiveWorker) + ".log")));
  std::deque<std::string> tail;
  for (std::string line; std::getline(log, line);) {
    tail.push_back(std::move(line));
    if (tail.size() > 30) tail.pop_front();
  }
  std::string shown;
  for (const auto& line : tail) shown += line + "\n";
  return "Live Transcription başlatılamadı. Çalışma ortamı/CPU/model hatası:\n" + host::trim(shown);
}

ChosenRuntime make_runtime(host::HostOptions container_options, NativeSettings native_settings) {
  ChosenRuntime chosen;
  auto host = std::make_unique<host::Host>(std::move(container_options));
  chosen.kind = host::ChooseRuntime(settings::env("BEXLO_RUNTIME"), !host->GetContainerEngine().empty());
  if (chosen.kind == host::RuntimeKind::container) {
    chosen.runtime = std::make_unique<host::ContainerRuntime>(*host);
    chosen.host = std::move(host);
  } else {
    chosen.runtime = std::make_unique<NativeRuntimeAdapter>(std::move(native_settings));
  }
  return chosen;
}

}  // namespace bexlo::native
