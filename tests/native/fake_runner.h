#pragma once
// A WorkerRunner that records what it is asked and answers as told, so the
// supervisor and the control server can be driven without processes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/native/supervisor.h"

namespace bexlo::native::testing {

class FakeRunner : public WorkerRunner {
 public:
  WorkerOutcome start(const std::string& name) override { return run("start " + name, start_answers); }
  WorkerOutcome stop(const std::string& name) override { return run("stop " + name, stop_answers); }
  void stop_all() override { run("stop all", {}); }

  std::vector<std::string> events() {
    std::lock_guard hold(lock_);
    return events_;
  }
  int most_at_once() {
    std::lock_guard hold(lock_);
    return most_at_once_;
  }

  // Keyed by worker name; any other name succeeds with an empty transcript.
  std::map<std::string, WorkerOutcome> start_answers;
  std::map<std::string, WorkerOutcome> stop_answers;
  // How long an operation waits for a second one to join it. Overlap shows
  // at once; with none, the operation ends when this passes.
  std::chrono::milliseconds linger{0};

 private:
  WorkerOutcome run(const std::string& what, const std::map<std::string, WorkerOutcome>& answers) {
    std::unique_lock hold(lock_);
    events_.push_back("begin " + what);
    ++at_once_;
    most_at_once_ = std::max(most_at_once_, at_once_);
    changed_.notify_all();
    changed_.wait_for(hold, linger, [&] { return at_once_ > 1; });
    --at_once_;
    events_.push_back("end " + what);
    const std::string name = what.substr(what.find(' ') + 1);
    auto answer = answers.find(name);
    return answer == answers.end() ? WorkerOutcome{} : answer->second;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  int at_once_ = 0;
  int most_at_once_ = 0;
};

}  // namespace bexlo::native::testing
