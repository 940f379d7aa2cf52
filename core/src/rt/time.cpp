/*
 * Each wait keeps its timer in the coroutine's frame, bound to the awaiting coroutine's executor,
 * so it resumes there.
 */
#include "rt/time.hpp"

namespace quelt::rt {

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  // A deadline already past still suspends, then resumes promptly.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quelt::rt
