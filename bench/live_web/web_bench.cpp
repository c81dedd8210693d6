// The live web layer under load, on loopback with the real routes:
//  - viewers: V WebSocket viewers on one broadcast get E events each; every
//    event must arrive at every viewer, in order. Delay = viewer's receipt
//    minus the moment the event was handed to the viewer set; the 99th
//    percentile with V viewers is printed against the same run's one-viewer
//    figure (target: under 50 ms for 200 viewers).
//  - logins: POST /api/login with PBKDF2 at 100,000 iterations, per second,
//    and a login's time as a ratio of one bare hash_password call.
//
//   bench_live_web [viewers] [events] [logins]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "live/service.h"
#include "live/web.h"
#include "net/client.h"

using namespace bexlo;
using namespace bexlo::live;
namespace websocket = net::beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Bench {
  std::filesystem::path root;
  EventLoop loop{4};
  Settings settings;
  std::unique_ptr<UserStore> users;
  SessionManager sessions;
  std::unique_ptr<LiveWeb> web;
  std::unique_ptr<JobManager> jobs;
  std::unique_ptr<net::Server> server;
  std::thread runner;

  Bench() {
    char pattern[] = "/tmp/bexlo-bench-web-XXXXXX";
    root = ::mkdtemp(pattern);
    settings = default_settings(root);
    const auto decoder = root / "decoder";
    std::ofstream(decoder) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod(decoder.c_str(), 0755);
    settings.ffmpeg_program = decoder.string();
    // Nothing leaves loopback: the resolver is a stand-in too.
    const auto resolver = root / "resolver";
    std::ofstream(resolver) << "#!/bin/sh\necho '{\"url\": \"http://127.0.0.1:9/live.m3u8\"}'\n";
    ::chmod(resolver.c_str(), 0755);
    settings.resolver_program = resolver.string();
    settings.web_port = 0;
    std::filesystem::create_directories(settings.transcripts_dir());
    users = std::make_unique<UserStore>(settings.users_file());
    web = std::make_unique<LiveWeb>(WebOptions{BEXLO_LIVE_PAGES, settings.transcripts_dir(), true}, *users, sessions);
    jobs = std::make_unique<JobManager>(
        loop, settings, [](std::string) -> Task<TranscriptionResult> { co_return TranscriptionResult{}; }, nullptr,
        settings.transcripts_dir(), web->viewers());
    net::Router router;
    web->add_routes(router, *jobs);
    server = std::make_unique<net::Server>(loop.loop(), std::move(router), web_server_options(settings));
    runner = std::thread([this] {
      auto guard = net::asio::make_work_guard(loop.loop());
      loop.loop().run();
    });
  }
  ~Bench() {
    on_loop([this]() -> Task<void> {
      co_await jobs->stop_all();
      server->stop();
    });
    loop.loop().stop();
    runner.join();
    std::filesystem::remove_all(root);
  }
  void on_loop(std::function<Task<void>()> work) {
    std::promise<void> done;
    net::asio::co_spawn(loop.executor(), work(), [&](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    done.get_future().get();
  }
  net::ClientResponse call(net::http::verb method, const std::string& target, const std::string& body = "") {
    net::ClientRequest request;
    request.method = method;
    request.port = server->port();
    request.target = target;
    request.body = body;
    request.headers = {{"Content-Type", "application/json"}};
    return net::http_request(request);
  }
};

// Delays in ms of every event at every viewer; -1 when one was lost or out of order.
std::vector<double> run_viewers(Bench& b, int viewers, int events, const std::string& url) {
  auto start = b.call(net::http::verb::post, "/api/broadcasts", "{\"url\": \"" + url + "\"}");
  const std::string id = start.json()["id"];
  net::asio::io_context io;
  std::vector<std::unique_ptr<websocket::stream<net::tcp::socket>>> sockets;
  for (int i = 0; i < viewers; ++i) {
    auto s = std::make_unique<websocket::stream<net::tcp::socket>>(io);
    s->next_layer().connect({net::asio::ip::make_address("127.0.0.1"), b.server->port()});
    s->handshake("127.0.0.1:" + std::to_string(b.server->port()), "/ws/" + id);
    sockets.push_back(std::move(s));
  }
  std::shared_ptr<ConnectionManager> manager;
  b.on_loop([&]() -> Task<void> {
    manager = b.jobs->get(id)->manager;
    co_return;
  });
  while (manager->viewer_count() < static_cast<std::size_t>(viewers))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<double> delays;
  std::vector<int> next(viewers, 0);
  bool lost = false;
  std::vector<net::beast::flat_buffer> buffers(viewers);
  std::function<void(int)> read_one = [&](int v) {
    sockets[v]->async_read(buffers[v], [&, v](net::beast::error_code ec, std::size_t) {
      if (ec) return;
      const long long received = now_ns();
      const Json message = Json::parse(net::beast::buffers_to_string(buffers[v].data()));
      buffers[v].consume(buffers[v].size());
      const long long seq = message["seg_id"];
      if (seq != next[v]) lost = true;
      next[v] = static_cast<int>(seq) + 1;
      delays.push_back((received - std::stoll(message["text"].get<std::string>())) / 1e6);
      if (next[v] < events) read_one(v);
    });
  };
  for (int v = 0; v < viewers; ++v) read_one(v);
  std::thread reader([&] { io.run(); });
  // Events as a pipeline emits them: one after another, a few ms apart.
  for (int e = 0; e < events; ++e) {
    b.on_loop([&, e]() -> Task<void> { co_await manager->broadcast("final", std::to_string(now_ns()), e); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  for (auto& s : sockets) {
    net::beast::error_code ignored;
    s->next_layer().close(ignored);
  }
  b.call(net::http::verb::delete_, "/api/broadcasts/" + id);
  if (lost || delays.size() != static_cast<std::size_t>(viewers) * events) return {-1};
  return delays;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int viewers = argc > 1 ? std::atoi(argv[1]) : 200;
  const int events = argc > 2 ? std::atoi(argv[2]) : 200;
  const int logins = argc > 3 ? std::atoi(argv[3]) : 20;
  Bench b;

  const auto one = run_viewers(b, 1, events, "http://127.0.0.1:9/one.m3u8");
  const auto many = run_viewers(b, viewers, events, "http://127.0.0.1:9/many.m3u8");
  if (one.front() < 0 || many.front() < 0) {
    std::printf("viewers: events lost or out of order\n");
    return 1;
  }
  const double p99_one = percentile(one, 0.99), p99_many = percentile(many, 0.99);
  std::printf("viewers: %d x %d events, all delivered in order\n", viewers, events);
  std::printf("  p99 delay %.2f ms (1 viewer: %.2f ms, ratio %.1f); target < 50 ms: %s\n", p99_many, p99_one,
              p99_many / std::max(p99_one, 1e-3), p99_many < 50 ? "met" : "NOT met");

  b.users->add("bench", "parola", false);
  auto t0 = Clock::now();
  for (int i = 0; i < logins; ++i) {
    if (b.call(net::http::verb::post, "/api/login", R"({"username": "bench", "password": "parola"})").status != 200) {
      std::printf("login failed\n");
      return 1;
    }
  }
  const double per_login = std::chrono::duration<double>(Clock::now() - t0).count() / logins;
  t0 = Clock::now();
  for (int i = 0; i < logins; ++i) hash_password("parola", random_hex(16));
  const double per_hash = std::chrono::duration<double>(Clock::now() - t0).count() / logins;
  std::printf(
      "logins (PBKDF2-HMAC-SHA256, %d iterations): %.1f per second, one at a time; "
      "login / bare hash ratio %.2f\n",
      kPasswordIterations, 1.0 / per_login, per_login / per_hash);
  return 0;
}
