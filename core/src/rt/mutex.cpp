#include "rt/mutex.hpp"

namespace quelt::rt {

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    m_state = std::move(other.m_state);
  }
  return *this;
}

MutexGuard::~MutexGuard() {
  unlock();
}

void MutexGuard::unlock() {
  if (auto state = std::move(m_state)) state->release();
}

namespace detail {

void MutexState::release() {
  std::lock_guard lock(mutex);
  // Hand the permit to the first waiter still there; a waiter whose runtime has shut down is skipped.
  while (auto w = waiters.pop_front()) {
    auto& waiter = value_of<std::optional<MutexGuard>>(*w);
    waiter.value.emplace(shared_from_this());
    if (w->wake()) return;
    waiter.value->disarm();
    waiter.value.reset();
  }
  locked = false;
}

}  // namespace detail

namespace {

std::optional<MutexGuard> try_lock_state(const std::shared_ptr<detail::MutexState>& state) {
  std::lock_guard lock(state->mutex);
  if (state->locked || !state->waiters.empty()) return std::nullopt;
  state->locked = true;
  return MutexGuard(state);
}

// A free coroutine holding the state, so a pending lock never refers to the Mutex object itself.
asio::awaitable<MutexGuard> lock_state(std::shared_ptr<detail::MutexState> state) {
  auto arm = [&state](detail::ValueWaiter<std::optional<MutexGuard>>& w) {
    if (state->locked || !state->waiters.empty()) return false;
    state->locked = true;
    w.value.emplace(state);
    return true;
  };
  if (auto guard = try_lock_state(state)) co_return std::move(*guard);
  auto op = detail::park<std::optional<MutexGuard>>(state, state->mutex, state->waiters, arm);
  auto guard = co_await std::move(op);
  co_await detail::bail_if_cancelled();  // releases the permit at once
  co_return std::move(*guard);
}

}  // namespace

asio::awaitable<MutexGuard> Mutex::lock() const {
  return lock_state(m_state);
}

std::optional<MutexGuard> Mutex::try_lock() const {
  return try_lock_state(m_state);
}

}  // namespace quelt::rt
