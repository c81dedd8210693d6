// whisper-server: one whisper.cpp model kept loaded behind an HTTP route,
// /inference, that transcribes an uploaded WAV file. The port opens only
// once the model is in memory, so an answer on it means "ready".
#include <ggml-backend.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "core/json.h"
#include "core/text.h"
#include "net/offload.h"
#include "net/server.h"
#include "whisper_server/options.h"
#include "whisper_server/recognizer.h"
#include "whisper_server/wav.h"
#include "core/files.h"

namespace ws = bexlo::whisper_server;
namespace net = bexlo::net;

namespace {

bool has_cpu_backend(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind("libggml-cpu", 0) == 0) return true;
  }
  return false;
}

// The processor back ends are loadable libraries: from GGML_BACKEND_PATH
// when it names their folder, else BEXLO_WHISPER_BIN, else beside this
// program, else where the build found whisper.cpp.
void load_backends(const char* argv0) {
  std::vector<std::filesystem::path> folders;
  for (const char* name : {"GGML_BACKEND_PATH", "BEXLO_WHISPER_BIN"}) {
    if (const char* value = std::getenv(name); value && *value) folders.emplace_back(value);
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  folders.push_back(ec ? std::filesystem::path(argv0).parent_path() : self.parent_path());
#ifdef BEXLO_WHISPER_DEFAULT_BIN
  folders.emplace_back(BEXLO_WHISPER_DEFAULT_BIN);
#endif
  for (const auto& folder : folders) {
    if (std::filesystem::is_directory(folder, ec) && has_cpu_backend(folder)) {
      ggml_backend_load_all_from_path(folder.c_str());
      return;
    }
  }
  ggml_backend_load_all();
}

std::string field(const net::Form& form, const std::string& name) {
  for (const auto& item : form.fields) {
    if (item.name == name) return item.value;
  }
  return {};
}

bool yes(const std::string& value) {
  const std::string text = bexlo::text::ascii_lower(bexlo::text::trim(value));
  return text == "true" || text == "1" || text == "yes" || text == "on";
}

net::Response error_answer(net::http::status status, const std::string& message) {
  bexlo::Json body;
  body["error"] = message;
  return net::json_response(status, body);
}


}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<ws::Options> parsed;
  try {
    parsed = ws::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const ws::UsageError& e) {
    std::cerr << "error: " << e.what() << "\n\n" << ws::help_text(argv[0]);
    return 2;
  }
  if (!parsed) {
    std::cout << ws::help_text(argv[0]);
    return 0;
  }
  const ws::Options options = *parsed;

  load_backends(argv[0]);
  std::unique_ptr<ws::Recognizer> recognizer;
  try {
    recognizer = std::make_unique<ws::Recognizer>(options);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }

  net::asio::io_context loop;
  // One inference at a time: requests queue for this single thread.
  net::asio::thread_pool inference(1);
  net::Router router;
  router.get("/", [](net::Request&) {
    return net::text_response(net::http::status::ok,
                              "<!doctype html><title>whisper-server</title><p>POST a WAV file to /inference.</p>",
                              "text/html; charset=utf-8");
  });
  router.post(
      "/inference",
      [&](net::Request& request) -> net::Task<net::Response> {
        auto& form = request.form();
        const net::UploadedFile* file = nullptr;
        for (const auto& item : form.files) {
          if (item.field() == "file") file = &item;
        }
        if (file == nullptr) co_return error_answer(net::http::status::bad_request, "no 'file' field in the request");
        ws::Request job;
        job.language = field(form, "language");
        job.prompt = field(form, "prompt");
        job.no_timestamps = yes(field(form, "no_timestamps"));
        job.translate = yes(field(form, "translate"));
        std::string format = field(form, "response_format");
        if (format.empty()) format = "json";
        const std::filesystem::path path = file->path();
        std::optional<std::string> refused;
        std::optional<ws::Answer> answer;
        try {
          answer = co_await net::offload(inference, [&]() -> std::optional<ws::Answer> {
            std::vector<float> samples;
            try {
              samples = ws::decode_wav(bexlo::files::try_read_file(path).value_or(""));
            } catch (const ws::WavError& e) {
              refused = e.what();
              return std::nullopt;
            }
            return ws::render(recognizer->transcribe(samples, job), format);
          });
        } catch (const std::exception& e) {
          co_return error_answer(net::http::status::internal_server_error, e.what());
        }
        if (!answer) co_return error_answer(net::http::status::bad_request, *refused);
        co_return net::text_response(net::http::status::ok, std::move(answer->body), answer->content_type);
      },
      net::BodyKind::form);

  net::ServerOptions server_options;
  server_options.address = options.host;
  server_options.port = static_cast<std::uint16_t>(options.port);
  server_options.io_timeout = std::chrono::minutes(10);
  std::unique_ptr<net::Server> server;
  try {
    server = std::make_unique<net::Server>(loop, std::move(router), server_options);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  std::fprintf(stderr, "whisper-server listening at http://%s:%u\n", options.host.c_str(), server->port());
  std::fflush(stderr);

  net::asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) server->stop();
  });
  loop.run();
  inference.join();
  return 0;
}
