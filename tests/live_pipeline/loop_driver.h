#pragma once
// Drives coroutines on a live EventLoop from a test: run a driver coroutine
// to its end (bounded), and wait inside it for a condition.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "live/event_loop.h"

namespace bexlo::live::testing {

// Runs `driver` on the loop until it ends; rethrows what it threw. Fails
// (throws) when it has not ended within `limit`.
inline void run_driver(EventLoop& loop, Task<void> driver, std::chrono::seconds limit = std::chrono::seconds(30)) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(loop.executor(), std::move(driver), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    loop.loop().stop();
  });
  loop.loop().restart();
  loop.loop().run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("test driver did not finish in time");
}

// Waits (polling every few milliseconds) until `condition` holds; throws
// with `what` when it does not within `limit`.
inline Task<void> until(std::function<bool()> condition, std::string what,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
    timer.expires_after(std::chrono::milliseconds(3));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Lets every ready handler on the loop run once or twice.
inline Task<void> settle() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 5; ++i) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace bexlo::live::testing
