// Timers and waiting on the first of several awaitables.
//
//   co_await rt::sleep(std::chrono::seconds(30));
//   co_await rt::sleep_until(deadline);
//
//   auto r = co_await rt::timeout(std::chrono::seconds(2), rx.recv());  // std::expected<V, rt::Elapsed>
//
//   auto which = co_await rt::select(wake.notified(), rt::sleep(30s), events.recv());
//   switch (which.index()) { case 0: ...; case 1: ...; case 2: auto& e = std::get<2>(which); ... }
//
// select runs every branch concurrently on the caller's executor (the task's strand, so branches never
// run in parallel with each other or with the caller), returns when the first one finishes, with that
// branch's index and value as a std::variant (a void branch gives std::monostate), and cancels the
// others; it returns once they have all ended, so no branch outlives the call. When the first branch to
// finish threw, select rethrows that exception. Cancelling the caller cancels every branch. A value that
// a losing branch had already received is dropped with it (its destructors run): rt's mutex guard and
// notify permit pass themselves on.
//
// sleep and sleep_until throw operation_aborted when cancelled, like every rt wait.
#pragma once

#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace quelt::rt {

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// What a void branch yields in select.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class T>
asio::awaitable<std::optional<Value<T>>> as_optional(asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    co_return std::optional<T>(co_await std::move(a));
  }
}

template <class Variant, class Results, std::size_t... I>
Variant pick_winner(Results& results, std::index_sequence<I...>) {
  const std::size_t winner = std::get<0>(results)[0];
  std::optional<Variant> out;
  auto take = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (K != winner) return;
    if (auto& e = std::get<1 + 2 * K>(results)) std::rethrow_exception(e);
    out.emplace(std::in_place_index<K>, std::move(*std::get<2 + 2 * K>(results)));
  };
  (take(std::integral_constant<std::size_t, I>{}), ...);
  return std::move(*out);
}

}  // namespace detail

// The first of `branches` to finish; see the top of this file.
template <class... Ts>
asio::awaitable<std::variant<Value<Ts>...>> select(asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 2, "select needs at least two branches");
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::as_optional(std::move(branches)), asio::experimental::deferred)...);
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto results = co_await std::move(wait);
  co_return detail::pick_winner<std::variant<Value<Ts>...>>(results, std::index_sequence_for<Ts...>{});
}

// The limit given to timeout() passed first.
struct Elapsed {};

// `body`'s value, or Elapsed when `limit` passed first (body is then cancelled).
template <class T>
asio::awaitable<std::expected<T, Elapsed>> timeout(std::chrono::steady_clock::duration limit,
                                                   asio::awaitable<T> body) {
  auto first = co_await select(std::move(body), sleep(limit));
  if (first.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(std::get<0>(first));
  }
}

}  // namespace quelt::rt
