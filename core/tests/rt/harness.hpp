// Runs a coroutine on a runtime from a test's thread and waits for it.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "rt/runtime.hpp"

namespace quelt::rt::testing {

inline std::shared_ptr<Runtime> make_runtime(RuntimeOptions options = {}) {
  auto runtime = Runtime::create(std::move(options));
  if (!runtime) throw std::runtime_error("runtime not created: " + runtime.error().debug());
  return *runtime;
}

// The coroutine's value; a hang fails the test instead of blocking it forever.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> body) {
  auto future = asio::co_spawn(asio::make_strand(runtime.executor()), std::move(body), asio::use_future);
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    throw std::runtime_error("the coroutine did not finish in time");
  return future.get();
}

// Runs what is ready on a one-thread context (after it ran out of work once, too).
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// On a one-thread context the test drives itself (io.poll(), io.run()).
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> body) {
  auto future = asio::co_spawn(io, std::move(body), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

}  // namespace quelt::rt::testing
