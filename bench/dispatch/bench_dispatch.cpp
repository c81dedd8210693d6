// Submission to SUCCESS of a two-page merge through the running stack
// (orchestrator, Redis, worker-merge), against a bare Redis round trip
// measured in the same interleaved rounds; then the same rounds traced
// through Redis' MONITOR to say where the time goes:
//   route      POST sent -> the task's LPUSH reaches Redis
//   worker     LPUSH -> the worker's SUCCESS record reaches Redis (wake,
//              the merge, its durable write)
//   answer     SUCCESS record -> the client reads SUCCESS
// and, for the worker's share, the same merge run in this process on the
// same disk, and one fsync of a small file there.
//
// Each also once more with the client waiting on the task's record channel
// (no status reads until the end is pushed), which keeps the back-to-back
// reads of the polling client off the cores the worker and gs share.
// Last, a small compression (the 260 KB PDF given) from POST to SUCCESS
// against plain `gs` with the same arguments, interleaved: the fixed cost a
// small document tool adds to the program it runs.
//
//   bench_dispatch <port> <redis socket> <a.pdf> <b.pdf> <scratch dir> <small.pdf> [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/client.h"
#include "net/multipart_body.h"
#include "queue/protocol.h"
#include "queue/redis.h"
#include "task_poll.h"
#include "tools/pdf_merge/merge.h"

using namespace bexlo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5)];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Wall-clock seconds, the clock Redis stamps MONITOR lines with.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Round {
  double ms = 0;
  int polls = 0;
  std::string task_id;
  double posted_at = 0;  // wall clock
  double seen_at = 0;    // wall clock, SUCCESS read
};

class Follower;
Round submit_and_wait(std::uint16_t port, const std::string& first, const std::string& second,
                      Follower* follower = nullptr);

// Waits for a task's end on its record channel instead of asking for it
// again and again, as a client following the pushes would: the status
// route is then read once, for the answer itself.
class Follower {
 public:
  explicit Follower(const queue::RedisAddress& address)
      : connection_(address, queue::RetryPolicy::bounded(std::chrono::seconds(5))) {
    connection_.command({"PSUBSCRIBE", std::string(queue::kRecordChannels)});
  }
  // Blocks until the task's ended record has been pushed (perhaps already).
  void wait_for_end(const std::string& task_id) {
    for (;;) {
      if (ended_.erase(task_id) > 0) return;
      std::optional<queue::Reply> reply = connection_.wait_reply(-1);
      if (!reply || reply->elements.size() != 4) continue;
      const auto status = queue::TaskStatus::from_text(reply->elements[3].text);
      if (queue::is_finished(status.state)) ended_.insert(queue::task_of_record_channel(reply->elements[2].text));
    }
  }

 private:
  queue::RedisConnection connection_;
  std::set<std::string> ended_;
};

Round submit_and_wait(std::uint16_t port, const std::string& first, const std::string& second, Follower* follower) {
  net::MultipartBody form;
  if (second.empty()) {
    form.file_from_path("file", "small.pdf", "application/pdf", first);
  } else {
    form.file_from_path("files", "a.pdf", "application/pdf", first);
    form.file_from_path("files", "b.pdf", "application/pdf", second);
  }
  net::ClientRequest post;
  post.method = net::http::verb::post;
  post.port = port;
  post.target = second.empty() ? "/tasks/compress-pdf" : "/tasks/merge-pdf";

  Round round;
  round.posted_at = wall_now();
  const auto start = Clock::now();
  const auto answer = net::http_request(post, form);
  if (answer.status != 200)
    throw std::runtime_error(post.target + " answered " + std::to_string(answer.status) + ": " + answer.body);
  round.task_id = answer.json().at("task_id").get<std::string>();
  if (follower != nullptr) follower->wait_for_end(round.task_id);
  round.polls = bench::poll_until_success(port, round.task_id, "merge");
  round.ms = ms_since(start);
  round.seen_at = wall_now();
  return round;
}

// The HTTP floor: a GET /health on a fresh connection, as the client makes them.
double health_ms(std::uint16_t port) {
  net::ClientRequest get;
  get.port = port;
  get.target = "/health";
  const auto start = Clock::now();
  if (net::http_request(get).status != 200) throw std::runtime_error("health failed");
  return ms_since(start);
}

// The same form as a merge with one file: read, spooled and refused (400)
// before anything is stored or queued.
double refused_ms(std::uint16_t port, const std::string& first) {
  net::MultipartBody form;
  form.file_from_path("files", "a.pdf", "application/pdf", first);
  net::ClientRequest post;
  post.method = net::http::verb::post;
  post.port = port;
  post.target = "/tasks/merge-pdf";
  const auto start = Clock::now();
  if (net::http_request(post, form).status != 400) throw std::runtime_error("a one-file merge was not refused");
  return ms_since(start);
}

double ping_ms(queue::RedisConnection& redis) {
  const auto start = Clock::now();
  redis.command({"PING"});
  return ms_since(start);
}

// Commands of interest as MONITOR reports them, by task id.
class Monitor {
 public:
  explicit Monitor(const queue::RedisAddress& address)
      : connection_(address, queue::RetryPolicy::bounded(std::chrono::seconds(5))) {
    connection_.command({"MONITOR"});
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { read(); });
  }
  ~Monitor() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // The first time (wall clock) a line holding both words was seen.
  double first(const std::string& word, const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& [at, line] : lines_)
      if (line.find(word) != std::string::npos && line.find(id) != std::string::npos) return at;
    return 0;
  }

 private:
  void read() {
    for (;;) {
      std::optional<queue::Reply> reply;
      try {
        reply = connection_.wait_reply(stop_[0]);
      } catch (const std::exception&) {
        return;
      }
      if (!reply) return;
      // "1799106095.359105 [0 unix:...] "SET" ..."
      const double at = std::strtod(reply->text.c_str(), nullptr);
      if (reply->text.find("\"LPUSH\"") == std::string::npos && reply->text.find("\"EVAL") == std::string::npos &&
          reply->text.find("\"SET\"") == std::string::npos)
        continue;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(at, reply->text.substr(0, 400));
    }
  }
  queue::RedisConnection connection_;
  int stop_[2]{-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<double, std::string>> lines_;
};

double fsync_ms(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  if (::write(fd, "small file", 10) != 10) throw std::runtime_error("cannot write " + path.string());
  const auto start = Clock::now();
  ::fsync(fd);
  const double ms = ms_since(start);
  ::close(fd);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s <port> <redis socket> <a.pdf> <b.pdf> <scratch dir> <small.pdf> [rounds]\n",
                 argv[0]);
    return 2;
  }
  try {
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const auto address = queue::RedisAddress::parse(std::string("unix://") + argv[2]);
    const std::string a = argv[3], b = argv[4];
    const fs::path scratch = argv[5];
    const std::string small = argv[6];
    const int rounds = argc > 7 ? std::max(5, std::atoi(argv[7])) : 60;
    queue::RedisConnection redis(address, queue::RetryPolicy::bounded(std::chrono::seconds(5)));

    for (int i = 0; i < 5; ++i) submit_and_wait(port, a, b);  // the worker's first tasks load MuPDF's fonts

    // 1. Headline, nothing traced: each round a PING, a merge, a PING.
    Follower follower(address);
    std::vector<double> pings, trips, polls, healths, refusals, followed;
    for (int i = 0; i < rounds; ++i) {
      followed.push_back(submit_and_wait(port, a, b, &follower).ms);
      pings.push_back(ping_ms(redis));
      healths.push_back(health_ms(port));
      refusals.push_back(refused_ms(port, a));
      const Round round = submit_and_wait(port, a, b);
      trips.push_back(round.ms);
      polls.push_back(round.polls);
      pings.push_back(ping_ms(redis));
    }

    // 2. The same rounds traced, with the merge in this process and a bare
    // fsync on the same disk between them.
    std::vector<double> route, worker, answer, traced, local_merge, fsyncs;
    const fs::path in = scratch / "in", out = scratch / "out";
    fs::create_directories(in);
    fs::create_directories(out);
    fs::copy_file(a, in / "a.pdf", fs::copy_options::overwrite_existing);
    fs::copy_file(b, in / "b.pdf", fs::copy_options::overwrite_existing);
    {
      Monitor monitor(address);
      std::vector<Round> done;
      for (int i = 0; i < rounds; ++i) {
        done.push_back(submit_and_wait(port, a, b));
        const auto start = Clock::now();
        tools::pdf_merge::merge_pdfs("local" + std::to_string(i), {"a.pdf", "b.pdf"}, in, out);
        local_merge.push_back(ms_since(start));
        fsyncs.push_back(fsync_ms(scratch / "fsync.tmp"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // MONITOR's last lines
      for (const Round& round : done) {
        const double pushed = monitor.first("LPUSH", round.task_id);
        const double recorded = monitor.first("SUCCESS", round.task_id);
        if (pushed == 0 || recorded == 0) continue;
        route.push_back((pushed - round.posted_at) * 1000);
        worker.push_back((recorded - pushed) * 1000);
        answer.push_back((round.seen_at - recorded) * 1000);
        traced.push_back(round.ms);
      }
    }

    const double ping = median(pings);
    std::printf("dispatch: %d interleaved rounds, medians (ms)\n", rounds);
    std::printf("  Redis round trip (PING, reference)      %8.3f\n", ping);
    std::printf("  GET /health (the HTTP floor)            %8.3f\n", median(healths));
    std::printf("  one-file merge form refused (400)       %8.3f\n", median(refusals));
    std::printf("  POST merge-pdf -> SUCCESS read          %8.3f   (p10 %.3f, p90 %.3f; %.0f status reads)   "
                "%.1fx the round trip\n",
                median(trips), percentile(trips, 0.1), percentile(trips, 0.9), median(polls), median(trips) / ping);
    std::printf("  the same, following the pushes          %8.3f   (p10 %.3f, p90 %.3f; one status read)   "
                "%.1fx the round trip\n",
                median(followed), percentile(followed, 0.1), percentile(followed, 0.9), median(followed) / ping);
    std::printf("traced through MONITOR (%zu rounds; MONITOR itself slows Redis)\n", traced.size());
    std::printf("  whole                                   %8.3f\n", median(traced));
    std::printf("  route: POST sent -> LPUSH               %8.3f\n", median(route));
    std::printf("  worker: LPUSH -> SUCCESS record         %8.3f\n", median(worker));
    std::printf("    the merge in this process, same disk  %8.3f\n", median(local_merge));
    std::printf("    one fsync of a small file there       %8.3f\n", median(fsyncs));
    std::printf("  answer: SUCCESS record -> client reads  %8.3f\n", median(answer));
    // Per round, so that the disk's swings (the merge's fsyncs) stay out.
    std::vector<double> outside;
    for (std::size_t i = 0; i < route.size(); ++i) outside.push_back(route[i] + answer[i]);
    std::printf("  route + answer (outside the worker)     %8.3f   %.1fx the round trip\n", median(outside),
                median(outside) / ping);

    // 3. The small compression through the stack against gs alone.
    const std::string gs = "gs -sDEVICE=pdfwrite -dCompatibilityLevel=1.4 -dPDFSETTINGS=/screen -dNOPAUSE -dQUIET "
                           "-dBATCH -dColorImageResolution=120 -dGrayImageResolution=120 -dMonoImageResolution=120 "
                           "-dPrinted=false -sOutputFile=" + (scratch / "gs.pdf").string() + " " + small;
    auto run_gs = [&] {
      const auto start = Clock::now();
      if (std::system(gs.c_str()) != 0) throw std::runtime_error("gs failed");
      return ms_since(start);
    };
    submit_and_wait(port, small, "");
    run_gs();
    const int small_rounds = std::max(5, rounds / 4);
    std::vector<double> task, program, above, task_followed, above_followed;
    for (int i = 0; i < small_rounds; ++i) {
      // Each order in turn, so that neither always meets a warmer cache.
      double ours = 0, theirs = 0, quiet = 0;
      if (i % 2 == 0) {
        ours = submit_and_wait(port, small, "").ms;
        quiet = submit_and_wait(port, small, "", &follower).ms;
        theirs = run_gs();
      } else {
        theirs = run_gs();
        quiet = submit_and_wait(port, small, "", &follower).ms;
        ours = submit_and_wait(port, small, "").ms;
      }
      task.push_back(ours);
      program.push_back(theirs);
      above.push_back(ours - theirs);
      task_followed.push_back(quiet);
      above_followed.push_back(quiet - theirs);
    }
    std::printf("small compression (%.0f KB), %d interleaved rounds, medians (ms)\n",
                static_cast<double>(fs::file_size(small)) / 1000.0, small_rounds);
    std::printf("  gs alone (reference)                    %8.3f\n", median(program));
    std::printf("  POST compress-pdf -> SUCCESS read       %8.3f   %.3fx gs\n", median(task),
                median(task) / median(program));
    std::printf("  above gs (per-round difference)         %8.3f   (target <= 30)\n", median(above));
    std::printf("  following the pushes                    %8.3f   %.3fx gs\n", median(task_followed),
                median(task_followed) / median(program));
    std::printf("  above gs (per-round difference)         %8.3f   (target <= 30)\n", median(above_followed));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dispatch benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
