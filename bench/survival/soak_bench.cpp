// A soak of small merges: <clients> threads share <tasks> submissions to
// /tasks/merge-pdf; each follows its task through GET /tasks/{id} (a poll
// every 20 ms, as a page would) until SUCCESS. Prints the submission-to-
// SUCCESS latencies and the number of failed tasks.
//
//   bench-soak <port> <a.pdf> <b.pdf> <tasks> <clients>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/client.h"

using namespace bexlo;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// Milliseconds from POST to SUCCESS; throws on any other end.
double one_task(std::uint16_t port, const std::string& first, const std::string& second) {
  net::MultipartBody form;
  form.file_from_path("files", "a.pdf", "application/pdf", first);
  form.file_from_path("files", "b.pdf", "application/pdf", second);
  net::ClientRequest post;
  post.method = net::http::verb::post;
  post.port = port;
  post.target = "/tasks/merge-pdf";
  post.timeout = std::chrono::seconds(30);
  const auto start = Clock::now();
  const auto answer = net::http_request(post, form);
  if (answer.status != 200) throw std::runtime_error("merge-pdf answered " + std::to_string(answer.status));
  net::ClientRequest get;
  get.port = port;
  get.target = "/tasks/" + answer.json().at("task_id").get<std::string>();
  get.timeout = std::chrono::seconds(30);
  const auto deadline = start + std::chrono::minutes(5);
  for (;;) {
    const auto status = net::http_request(get);
    if (status.status != 200) throw std::runtime_error("task status answered " + std::to_string(status.status));
    const std::string state = status.json().at("status").get<std::string>();
    if (state == "SUCCESS") break;
    if (state == "FAILURE" || state == "REVOKED") throw std::runtime_error("task ended " + state + ": " + status.body);
    if (Clock::now() > deadline) throw std::runtime_error("task still " + state + " after 5 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <port> <a.pdf> <b.pdf> <tasks> <clients>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const int tasks = std::stoi(argv[4]);
  const int clients = std::stoi(argv[5]);
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::mutex lock;
  std::vector<double> times;
  std::string first_error;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < tasks) {
        try {
          const double ms = one_task(port, argv[2], argv[3]);
          std::lock_guard hold(lock);
          times.push_back(ms);
        } catch (const std::exception& e) {
          ++failed;
          std::lock_guard hold(lock);
          if (first_error.empty()) first_error = e.what();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (times.empty()) {
    std::fprintf(stderr, "no task succeeded: %s\n", first_error.c_str());
    return 1;
  }
  std::printf("soak_p50_ms %.3f\n", percentile(times, 0.5));
  std::printf("soak_p99_ms %.3f\n", percentile(times, 0.99));
  std::printf("soak_tasks_per_s %.1f\n", static_cast<double>(times.size()) / seconds);
  std::printf("soak_failed %d\n", failed.load());
  if (!first_error.empty()) std::printf("soak_first_error %s\n", first_error.c_str());
  return 0;
}
