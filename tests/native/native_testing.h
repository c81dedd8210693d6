#pragma once
// Helpers shared by the native runtime's tests.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace bexlo::native::testing {

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// One request over a fresh socket to 127.0.0.1:<port>, written as is, and
// the whole answer up to the server's close (the request asks for it).
struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
RawAnswer raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers = {});
// Sends `bytes` and returns everything received until the server closes;
// throws if it has not closed within 30 s.
std::string raw_exchange(std::uint16_t port, const std::string& bytes);

// Polls `condition` until it holds; false when `limit` passes first.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid);
// Every live descendant of `root`, found through /proc.
std::set<pid_t> descendants(pid_t root);
// /proc/<pid>/comm, "" when gone.
std::string process_name(pid_t pid);
// The environment a process started with.
std::map<std::string, std::string> process_environment(pid_t pid);

}  // namespace bexlo::native::testing
