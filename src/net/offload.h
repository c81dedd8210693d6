#pragma once
// Runs blocking work on a thread pool from a coroutine on the event loop and
// resumes the coroutine on the loop's executor with the result:
//
//   auto text = co_await net::offload(pool, [&] { return read_big_file(path); });
//
// An exception thrown by the work is rethrown in the coroutine. References
// into the coroutine's frame stay valid while the work runs, since the
// coroutine is suspended until it ends.
#include "net/http.h"

#include <exception>
#include <optional>
#include <type_traits>

namespace bexlo::net {

template <class Pool, class Work>
Task<std::invoke_result_t<Work&>> offload(Pool& pool, Work work) {
  using Result = std::invoke_result_t<Work&>;
  auto loop = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};

  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto resume) {
        asio::post(pool, [&, loop, resume = std::move(resume)]() mutable {
          try {
            if constexpr (std::is_void_v<Result>) {
              work();
            } else {
              result.emplace(work());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(loop, std::move(resume));
        });
      },
      asio::use_awaitable);

  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

}  // namespace bexlo::net
