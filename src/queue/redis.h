#pragma once
// A small synchronous Redis client over hiredis: one connection, owned by
// one thread at a time, that reconnects while the server cannot be reached.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;

namespace bexlo::queue {

// redis://[[user]:password@]host[:port][/db], unix:///path/to.sock[?db=N], or
// sentinel://[[user]:password@]host[:port][,host[:port]...]/<master name>[/db]
// [?sentinel_password=...]: the master whichever of those Sentinels name it
// (port 26379 unless given), found again at every reconnection, so clients
// follow a failover. The password is the master's.
struct RedisAddress {
  std::string host = "localhost";
  int port = 6379;
  std::string socket_path;  // set for the unix:// form
  int db = 0;
  std::string user;
  std::string password;
  std::vector<std::pair<std::string, int>> sentinels;  // set for the sentinel:// form
  std::string master_name;
  std::string sentinel_password;

  bool via_sentinel() const { return !sentinels.empty(); }

  static RedisAddress parse(std::string_view url);  // throws std::invalid_argument
  std::string describe() const;                     // for logs: never shows the password
};

// The server said no (an error reply): retrying the same command will not help.
struct RedisError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The server could not be reached, or the connection broke mid-command.
struct RedisUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Reply {
  enum class Type { Nil, String, Integer, Array, Status };
  Type type = Type::Nil;
  std::string text;  // String and Status
  long long integer = 0;
  std::vector<Reply> elements;

  bool is_nil() const { return type == Type::Nil; }
};

struct RetryPolicy {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds first_pause{100};
  std::chrono::milliseconds longest_pause{3000};
  // How long to keep trying before RedisUnavailable reaches the caller;
  // nullopt keeps trying for ever (workers wait for their broker).
  std::optional<std::chrono::milliseconds> give_up_after;

  static RetryPolicy forever() { return {}; }
  static RetryPolicy bounded(std::chrono::milliseconds limit) {
    RetryPolicy policy;
    policy.give_up_after = limit;
    return policy;
  }
};

// Makes a write to a closed connection fail with EPIPE instead of ending the
// process. Every RedisConnection calls it; processes call it early as well,
// before they start threads. Leaves a handler the process installed alone.
void ignore_broken_pipes();

class RedisConnection {
 public:
  RedisConnection(RedisAddress address, RetryPolicy policy);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Runs one command. A broken or missing connection is re-established per
  // the retry policy and the command sent again; `read_timeout` bounds the
  // wait for the reply (blocking commands pass more than their own block).
  Reply command(const std::vector<std::string>& argv,
                std::chrono::milliseconds read_timeout = std::chrono::milliseconds(10000));

  // Sends the command once, without reconnecting; for commands that must
  // not run twice (a push whose reply was lost may have happened).
  Reply command_once(const std::vector<std::string>& argv,
                     std::chrono::milliseconds read_timeout = std::chrono::milliseconds(10000));

  // The next reply the server sends unasked (a subscription's messages, a
  // MONITOR's lines), waiting for ever; nullopt as soon as `stop_fd` becomes
  // readable, so another thread can end the wait. Throws RedisUnavailable
  // when the connection breaks (it is then dropped, not re-made).
  std::optional<Reply> wait_reply(int stop_fd);

  const RedisAddress& address() const { return address_; }
  // The connection's socket, or -1 while not connected.
  int socket_fd() const;

 private:
  void connect_with_retry();
  bool try_connect(std::string& why);
  // The master's address as the first Sentinel that answers names it.
  bool ask_sentinels(std::string& host, int& port, std::string& why);
  Reply send(const std::vector<std::string>& argv, std::chrono::milliseconds read_timeout);
  void drop();

  RedisAddress address_;
  RetryPolicy policy_;
  redisContext* context_ = nullptr;
  std::string connected_to_;  // the master's host:port, for logs
};

}  // namespace bexlo::queue
