#pragma once
// How the live service runs: ONE Boost.Asio io_context, run by one thread,
// carries the HTTP server, the watchdog and every broadcast's capture and
// pipeline coroutines (asio::awaitable, started with asio::co_spawn). None of
// them runs in parallel with another, so they share state without locks.
// Work that blocks (the stream resolver, HTTP requests to the recogniser,
// waiting for the recogniser to load or restart) goes to the blocking pool
// with net::offload and resumes on the loop when done. Coroutines must never
// call a blocking function directly.
#include <memory>

#include "net/http.h"
#include "net/offload.h"

namespace bexlo::live {

namespace asio = net::asio;
template <class T>
using Task = net::Task<T>;

class EventLoop {
 public:
  // `blocking_threads`: how many blocking calls may run at once (each
  // broadcast's recognition request occupies one while it waits).
  explicit EventLoop(unsigned blocking_threads = 8) : blocking_(blocking_threads) {}
  ~EventLoop() {
    blocking_.stop();
    blocking_.join();
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& loop() { return loop_; }
  asio::io_context::executor_type executor() { return loop_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  // Runs `work` on the blocking pool from a coroutine on the loop.
  template <class Work>
  auto offload(Work work) {
    return net::offload(blocking_, std::move(work));
  }

 private:
  asio::io_context loop_;
  asio::thread_pool blocking_;
};

}  // namespace bexlo::live
