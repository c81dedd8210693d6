#pragma once
// A running `bexlo` with its real pieces, and a client that submits merges
// and reads task states the way the page does, with short time limits so
// that a hang shows as a failure, never as a stuck test.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bexlo_command.h"
#include "core/json.h"
#include "core/process.h"
#include "queue/redis.h"

namespace bexlo::survival {

struct Answer {
  unsigned status = 0;  // 0: no answer in time, or no connection
  Json body;
  std::string error;  // why there was no answer
};

class Stack {
 public:
  // The two PDFs each merge joins have `pages` pages each.
  explicit Stack(int pages = 2);
  ~Stack();  // SIGTERM and wait

  // Starts bexlo and waits for its banner; false (with the output) if not.
  bool start();
  // SIGINT, as Ctrl-C; the exit status.
  int interrupt();

  Answer submit_merge();
  Answer status_of(const std::string& task_id);
  // Waits until the task is SUCCESS or FAILURE; its last state otherwise.
  Json wait_for_end(const std::string& task_id, std::chrono::milliseconds limit);
  bool healthy();

  // The pid of the first live child of bexlo with this command name.
  std::optional<pid_t> child_named(const std::string& name);
  // A command on the private Redis, over its socket.
  queue::Reply redis(const std::vector<std::string>& argv);
  long long list_length(const std::string& key);
  long long running_tasks(const std::string& queue);  // every worker's running list together

  native::testing::BexloCommand& command() { return bexlo_; }
  std::filesystem::path outputs() const { return bexlo_.data_dir() / "shared-data" / "outputs"; }
  std::string output() const { return bexlo_.output(); }

 private:
  native::testing::BexloCommand bexlo_;
  process::Child running_;
  std::filesystem::path small_pdf_;
  std::filesystem::path other_pdf_;

 public:
  const int pages;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace bexlo::survival
