#pragma once
// A TCP relay to a server on 127.0.0.1 that, once, lets a request through
// and then cuts the connection before the answer reaches the client: the
// server did the work, the client never hears of it.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bexlo::testkit {

class CutProxy {
 public:
  // Cuts the first connection whose request holds `trigger`.
  CutProxy(int target_port, std::string trigger);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  int port() const { return port_; }
  bool has_cut() const { return cut_.load(); }

 private:
  void accept_loop();
  void relay(int client);

  int target_port_;
  std::string trigger_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_{false};
  std::mutex threads_lock_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace bexlo::testkit
