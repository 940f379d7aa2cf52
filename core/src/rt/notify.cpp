/*
 * Hands a wake-up to the longest-waiting coroutine, or keeps it as the single permit when no
 * waiter can take it. The wake-up travels as a token that calls notify_one() again if it dies
 * unconsumed; the resumed coroutine consumes it after its cancellation check. The permit and the
 * wait list share one mutex.
 */
#include "rt/notify.hpp"

namespace quelt::rt {

namespace detail {

NotifyToken& NotifyToken::operator=(NotifyToken&& other) noexcept {
  if (this != &other) {
    if (auto state = std::move(m_forward)) state->notify_one();
    m_forward = std::move(other.m_forward);
  }
  return *this;
}

NotifyToken::~NotifyToken() {
  if (auto state = std::move(m_forward)) state->notify_one();
}

void NotifyState::notify_one() {
  std::lock_guard lock(mutex);
  while (auto w = waiters.pop_front()) {
    auto& waiter = value_of<NotifyToken>(*w);
    // The old token is empty and the assignment empties the temporary, so neither re-enters
    // notify_one() under the held mutex.
    waiter.value = NotifyToken(shared_from_this());
    if (w->wake()) return;
    waiter.value.consume();  // its runtime is gone: try the next one
  }
  permit = true;
}

namespace {

bool take_permit(NotifyState& state) {
  std::lock_guard lock(state.mutex);
  return std::exchange(state.permit, false);
}

asio::awaitable<void> wait_notified(std::shared_ptr<NotifyState> state) {
  if (take_permit(*state)) co_return;
  // Runs under the mutex: catches a permit stored after the first check.
  auto arm = [&state](ValueWaiter<NotifyToken>&) {
    if (!state->permit) return false;
    state->permit = false;
    return true;
  };
  auto op = park<NotifyToken>(state, state->mutex, state->waiters, arm);
  auto token = co_await std::move(op);
  co_await bail_if_cancelled();  // unconsumed, the token passes the wake-up on
  token.consume();
}

}  // namespace

}  // namespace detail

void Notify::notify_waiters() const {
  std::deque<std::shared_ptr<detail::Waiter>> waiters;
  {
    std::lock_guard lock(m_state->mutex);
    waiters = m_state->waiters.take_all();
  }
  detail::wake_all(std::move(waiters));  // with empty tokens: nothing to pass on
}

bool Notify::try_take() const {
  return detail::take_permit(*m_state);
}

asio::awaitable<void> Notify::notified() const {
  return detail::wait_notified(m_state);
}

}  // namespace quelt::rt
