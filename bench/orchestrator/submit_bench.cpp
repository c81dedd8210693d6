// Submission to task start through the orchestrator: POST a two-file merge
// to /tasks/merge-pdf, then poll GET /tasks/{id} back to back until the task
// reads SUCCESS. Prints the median and spread of the measured rounds and
// writes the last task's id (a finished task, for the status benchmark).
//
//   bench-orchestrator-submit <port> <a.pdf> <b.pdf> <rounds> <task id file>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/client.h"
#include "task_poll.h"

using namespace bexlo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmUpRounds = 3;  // the worker's first tasks open MuPDF and connections

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

struct Round {
  double ms = 0;
  int polls = 0;
  std::string task_id;
};

Round submit_and_wait(std::uint16_t port, const std::string& first, const std::string& second) {
  net::MultipartBody form;
  form.file_from_path("files", "a.pdf", "application/pdf", first);
  form.file_from_path("files", "b.pdf", "application/pdf", second);
  net::ClientRequest post;
  post.method = net::http::verb::post;
  post.port = port;
  post.target = "/tasks/merge-pdf";

  Round round;
  const auto start = Clock::now();
  const auto answer = net::http_request(post, form);
  if (answer.status != 200) throw std::runtime_error("merge-pdf answered " + std::to_string(answer.status) + ": " + answer.body);
  round.task_id = answer.json().at("task_id").get<std::string>();
  round.polls = bench::poll_until_success(port, round.task_id, "merge task");
  round.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <port> <a.pdf> <b.pdf> <rounds> <task id file>\n", argv[0]);
    return 2;
  }
  try {
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const int rounds = std::stoi(argv[4]);
    std::vector<double> times;
    std::vector<double> polls;
    std::string last_id;
    for (int i = 0; i < kWarmUpRounds + rounds; ++i) {
      const Round round = submit_and_wait(port, argv[2], argv[3]);
      last_id = round.task_id;
      if (i < kWarmUpRounds) continue;
      times.push_back(round.ms);
      polls.push_back(round.polls);
    }
    std::ofstream(argv[5]) << last_id;
    std::printf("submit_to_success_median_ms %.3f\n", percentile(times, 0.5));
    std::printf("submit_to_success_p10_ms %.3f\n", percentile(times, 0.1));
    std::printf("submit_to_success_p90_ms %.3f\n", percentile(times, 0.9));
    std::printf("status_polls_median %.0f\n", percentile(polls, 0.5));
    std::printf("rounds %d\n", rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "submission benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
