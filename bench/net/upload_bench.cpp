// Upload and download throughput of the HTTP server over loopback, each
// shown against a plain file copy (or read) of the same bytes measured in
// the same run:
//
//   bench_net_upload [MiB, default 256] [work folder, default the temp folder]
#include "net/client.h"
#include "net/form_reader.h"
#include "net/server.h"
#include "net/static_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace bexlo::net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPiece = 1024 * 1024;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_random_file(const fs::path& path, std::size_t mib) {
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> piece(kPiece / sizeof(std::uint64_t));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& word : piece) word = random();
    if (::write(fd, piece.data(), kPiece) != static_cast<ssize_t>(kPiece)) throw std::runtime_error("write failed");
  }
  ::close(fd);
}

void copy_by_pieces(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) throw std::runtime_error("cannot copy " + from.string());
  std::vector<char> piece(kPiece);
  ssize_t got;
  while ((got = ::read(in, piece.data(), piece.size())) > 0) {
    if (::write(out, piece.data(), static_cast<std::size_t>(got)) != got) throw std::runtime_error("write failed");
  }
  ::close(in);
  ::close(out);
}

std::size_t read_whole(const fs::path& path) {
  int in = ::open(path.c_str(), O_RDONLY);
  std::string all;
  all.reserve(static_cast<std::size_t>(fs::file_size(path)));
  std::vector<char> piece(kPiece);
  ssize_t got;
  while ((got = ::read(in, piece.data(), piece.size())) > 0) all.append(piece.data(), static_cast<std::size_t>(got));
  ::close(in);
  return all.size();
}

struct Served {
  asio::io_context loop;
  std::optional<Server> server;
  std::thread thread;

  Served(Router router, ServerOptions options) {
    server.emplace(loop, std::move(router), std::move(options));
    thread = std::thread([this] { loop.run(); });
  }
  ~Served() {
    server->stop();
    thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path work = base / ("bexlo-net-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "spool");
  fs::create_directories(work / "inputs");
  const fs::path source = work / "source.bin";
  write_random_file(source, mib);
  const double megabytes = static_cast<double>(mib);

  // The best of three, so the reference is not the run that paid for a cold start.
  double copy_seconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    copy_by_pieces(source, work / "copy.bin");
    copy_seconds = std::min(copy_seconds, seconds_since(start));
    fs::remove(work / "copy.bin");
  }
  Clock::time_point start;

  asio::thread_pool pool(2);
  std::printf("%zu MiB over 127.0.0.1\n", mib);
  std::printf("  file copy (reference)      %8.1f MiB/s\n", megabytes / copy_seconds);
  for (bool use_pool : {false, true}) {
    Router router;
    router.post(
        "/upload",
        [&work](Request& request) {
          FormReader r(request.form());
          UploadedFile* file = r.file("file");
          if (!r.ok()) return r.error_response();
          file->take_to(work / "inputs" / "upload.bin");
          return json_response(http::status::ok, bexlo::Json{{"size", file->size()}});
        },
        BodyKind::form);
    ServerOptions options;
    options.spool_dir = work / "spool";
    options.spool_pool = use_pool ? &pool : nullptr;
    Served served(std::move(router), options);

    MultipartBody form;
    form.file_from_path("file", "source.bin", "application/octet-stream", source);
    ClientRequest request;
    request.method = http::verb::post;
    request.port = served.server->port();
    request.target = "/upload";
    request.timeout = std::chrono::minutes(30);
    start = Clock::now();
    ClientResponse response = http_request(request, form);
    const double seconds = seconds_since(start);
    if (response.status != 200) throw std::runtime_error("upload failed: " + response.body);
    std::printf("  upload, spool %-12s %8.1f MiB/s   %.2f x the copy\n", use_pool ? "on a pool" : "on the loop",
                megabytes / seconds, copy_seconds / seconds);
  }

  start = Clock::now();
  read_whole(source);
  const double read_seconds = seconds_since(start);
  Router router;
  router.get("/files/{name}", [&work](Request& request) { return serve_file(request, work, request.param("name")); });
  Served served(std::move(router), ServerOptions{});
  ClientRequest request;
  request.port = served.server->port();
  request.target = "/files/source.bin";
  request.timeout = std::chrono::minutes(30);
  request.max_response_bytes = std::uint64_t{mib} * kPiece + 1;
  start = Clock::now();
  ClientResponse response = http_request(request);
  const double download_seconds = seconds_since(start);
  if (response.body.size() != mib * kPiece) throw std::runtime_error("download came back short");
  std::printf("  file read (reference)      %8.1f MiB/s\n", megabytes / read_seconds);
  std::printf("  download                   %8.1f MiB/s   %.2f x the read\n", megabytes / download_seconds,
              read_seconds / download_seconds);

  pool.join();
  fs::remove_all(work);
  return 0;
}
