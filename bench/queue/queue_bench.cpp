// Queue round trip against a bare Redis round trip, and the PDF workers'
// cold start and idle memory. Figures are medians; ratios compare with a
// reference measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "queue/task_queue.h"

using namespace bexlo;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

process::Child spawn(const std::string& program, const std::string& url, std::string idle = "600") {
  process::Command command;
  command.argv = {program};
  command.env = {{"TASK_BROKER_URL", url}, {"TASK_RESULT_URL", url}, {"WORKER_IDLE_TIMEOUT", idle},
                 {"BEXLO_SHARED_DATA", "/tmp/bexlo-bench-shared"}};
  command.output = process::Output::Discard;
  return process::Child::spawn(command);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string socket = argc > 1 ? argv[1] : "/tmp/bexlo-bench-redis.sock";
  const std::string url = "unix://" + socket;
  const int rounds = 500;
  auto address = queue::RedisAddress::parse(url);
  queue::RedisConnection bare(address, queue::RetryPolicy::bounded(std::chrono::seconds(5)));
  queue::TaskSender sender(address, queue::RetryPolicy::bounded(std::chrono::seconds(5)));
  queue::ResultStore store(address, queue::RetryPolicy::bounded(std::chrono::seconds(5)));

  std::vector<double> pings;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    bare.command({"PING"});
    pings.push_back(ms_since(start));
  }

  auto worker = spawn(ECHO_WORKER, url);
  std::vector<double> trips;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto id = sender.send("bench.echo", Json::array({i}), Json::object(), "bench_q");
    while (store.get(id).state != queue::TaskState::Success) {
    }
    if (i >= 10) trips.push_back(ms_since(start));  // the first ones include the worker's start
  }
  worker.stop();

  std::printf("bare Redis round trip (PING)        %8.3f ms\n", median(pings));
  std::printf("queue round trip (send to SUCCESS)  %8.3f ms   ratio %.1fx the bare round trip\n", median(trips),
              median(trips) / median(pings));

  // Reference for a process start: a program that does nothing.
  std::vector<double> trues;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    process::Command command;
    command.argv = {"/bin/true"};
    command.output = process::Output::Discard;
    process::run(command);
    trues.push_back(ms_since(start));
  }
  std::printf("process start and exit of /bin/true %8.3f ms\n", median(trues));

  for (const char* name : {"worker-merge", "worker-split"}) {
    const std::string program = std::string(WORKER_BIN_DIR) + "/" + name;
    const std::string queue = std::string(name) == "worker-merge" ? "merge_pdf_q" : "split_pdf_q";
    std::vector<double> starts;
    long idle_rss = 0;
    for (int i = 0; i < 15; ++i) {
      bare.command({"DEL", queue::queue_key(queue), queue::running_key(queue)});
      // An empty merge list fails at once: the task is only there to be taken.
      sender.send(std::string(name) == "worker-merge" ? "merge_pdf.process" : "split_pdf.process", Json::array(),
                  Json::object(), queue);
      auto start = Clock::now();
      auto child = spawn(program, url);
      while (bare.command({"LLEN", queue::queue_key(queue)}).integer != 0) {
      }
      starts.push_back(ms_since(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      idle_rss = std::max(idle_rss, rss_kib(child.pid()));
      child.stop();
    }
    std::printf("%-13s cold start to first task taken %6.2f ms (%.1fx /bin/true; target < 100 ms), idle RSS %.1f MiB "
                "(target < 30 MiB)\n",
                name, median(starts), median(starts) / median(trues), idle_rss / 1024.0);
  }
  return 0;
}
