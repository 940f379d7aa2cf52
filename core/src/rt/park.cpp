/*
 * Moves parked coroutines between a primitive's wait list and the lot of their context, and
 * settles which path ends each wait. A waker takes the waiter off its list, then wake() goes
 * through Lot::fire(); cancel() fires too, but only if it could still remove the waiter itself.
 * Closing the lot ends the remaining waits by discarding their handlers. JobsLeft and AbortScope
 * count blocking jobs whose waits an abort cancelled.
 */
#include "rt/park.hpp"

namespace quelt::rt::detail {

namespace {

// Ties a lot to its execution context, so a context that is not a Runtime (a test's io_context)
// still drops its parked coroutines when it shuts down.
class LotService : public asio::execution_context::service {
 public:
  using key_type = LotService;
  static inline asio::execution_context::id id;

  explicit LotService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), m_lot(std::make_shared<Lot>()) {}

  std::shared_ptr<Lot> lot() const { return m_lot; }

 private:
  // The returned Taken dies in this statement, which drops the parked coroutines after close() has
  // released the lot's mutex.
  void shutdown() override { m_lot->close(); }

  std::shared_ptr<Lot> m_lot;
};

}  // namespace

bool Waiter::wake() {
  return m_lot->fire(*this, {});
}

void Waiter::cancel() {
  {
    std::lock_guard lock(m_guard);
    if (!m_list.remove(this)) return;  // already woken: it resumes with its value
    if (m_job) {
      if (const auto* left = AbortScope::current()) {
        (*left)->add();
        // Stored only after add(): a release() that came first would find zero, do nothing, and
        // leave the later count standing.
        std::lock_guard left_lock(m_left_mutex);
        m_left = *left;
      }
    }
  }
  m_lot->fire(*this, asio::error::operation_aborted);
}

void Waiter::discard() {
  {
    std::lock_guard lock(m_guard);
    m_list.remove(this);
  }
  // Outside m_guard, because the coroutine's destructors may lock the same mutex.
  drop();
}

std::shared_ptr<Waiter> WaitList::pop_front() {
  if (m_items.empty()) return nullptr;
  auto w = std::move(m_items.front());
  m_items.pop_front();
  return w;
}

bool WaitList::remove(const Waiter* w) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it) {
    if (it->get() == w) {
      m_items.erase(it);
      return true;
    }
  }
  return false;
}

void wake_all(std::deque<std::shared_ptr<Waiter>> waiters) {
  for (auto& w : waiters) w->wake();
}

namespace {
thread_local const std::shared_ptr<JobsLeft>* t_aborting = nullptr;
}  // namespace

AbortScope::AbortScope(std::shared_ptr<JobsLeft> left) : m_left(std::move(left)), m_outer(t_aborting) {
  t_aborting = &m_left;
}

AbortScope::~AbortScope() {
  // With scope B opened inside A, current() gives A's count again once B ends.
  t_aborting = m_outer;
}

const std::shared_ptr<JobsLeft>* AbortScope::current() {
  return t_aborting;
}

void JobsLeft::add() {
  std::lock_guard lock(m_mutex);
  ++m_count;
}

void JobsLeft::release() {
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(m_mutex);
    // From 2, the first release leaves 1 and wakes nobody, the second takes all waiters; at 0 the
    // test prevents an unsigned wrap.
    if (m_count > 0 && --m_count == 0) waiters = m_waiters.take_all();
  }
  wake_all(std::move(waiters));
}

asio::awaitable<void> JobsLeft::none_left() {
  auto self = shared_from_this();
  auto ready = [self](ValueWaiter<Unit>&) { return self->m_count == 0; };
  auto op = park<Unit>(self, m_mutex, m_waiters, std::move(ready));
  co_await std::move(op);
}

std::shared_ptr<Lot> Lot::of(asio::execution_context& ctx) {
  return asio::use_service<LotService>(ctx).lot();
}

Lot::Taken::~Taken() {
  for (auto& w : m_waiters) w->discard();
}

Lot::Taken Lot::close() {
  std::vector<std::shared_ptr<Waiter>> taken;
  std::lock_guard lock(m_mutex);
  m_closed = true;
  for (Waiter* w = m_head; w != nullptr;) {
    Waiter* next = w->m_next;
    w->m_prev = w->m_next = nullptr;
    taken.push_back(std::move(w->m_self));
    w = next;
  }
  m_head = nullptr;
  return Taken(std::move(taken));
}

bool Lot::attach(Waiter& w) {
  std::lock_guard lock(m_mutex);
  if (m_closed) return false;
  w.m_self = w.shared_from_this();
  w.m_prev = nullptr;
  w.m_next = m_head;
  if (m_head != nullptr) m_head->m_prev = &w;
  m_head = &w;
  return true;
}

bool Lot::fire(Waiter& w, std::error_code ec) {
  std::shared_ptr<Waiter> self;  // released after the lock
  std::lock_guard lock(m_mutex);
  // m_self doubles as the attached flag: whichever of wake(), cancel() and close() comes first
  // empties it, so the handler is posted at most once.
  if (!w.m_self) return false;
  self = std::move(w.m_self);
  if (w.m_prev != nullptr) w.m_prev->m_next = w.m_next;
  if (w.m_next != nullptr) w.m_next->m_prev = w.m_prev;
  if (m_head == &w) m_head = w.m_next;
  w.m_prev = w.m_next = nullptr;
  // Posting under the lock: close() cannot return, and the context be torn down, before it lands.
  w.post(ec);
  return true;
}

}  // namespace quelt::rt::detail
