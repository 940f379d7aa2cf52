// How every rt primitive suspends a coroutine (internal to rt).
//
// A primitive (mutex, channel, notify, task join, blocking job) keeps its waiters in a WaitList under
// a std::mutex of its own. A coroutine that must wait awaits park(). Inside the operation's initiation,
// under that mutex, park() asks the primitive's `arm` once more whether it can go on (so no wake-up is
// lost between the check and the wait); if not, it appends a Waiter to the list. Whoever takes a
// waiter out of the list (under the mutex) may fill its `value` and calls wake(), from any thread; the
// coroutine then resumes on its own executor with that value.
//
// Cancellation (a task abort, the losing branch of a select): a waiter still listed removes itself and
// resumes with operation_aborted, which `co_await` throws. A waiter already taken out resumes normally
// with its value, so a value handed over (a mutex permit, a sent item) is never lost: at worst it is
// dropped by the cancelled coroutine, whose destructors pass it on.
//
// Every parked handler is also registered with the Lot of its execution context. Closing the lot (the
// runtime's shutdown, or the context's own teardown) takes the handlers still parked, so that they are
// dropped with their coroutines, and makes every later wake-up a no-op: a thread outside the runtime
// (a blocking job, a sender on another thread) can never resume a coroutine after shutdown. A
// coroutine that parks after the close is dropped the same way.
//
// Waiting coroutines must run on a strand or a one-thread context (every rt task has its own strand):
// the cancellation slot and the resumption are then serialised.
#pragma once

#include <asio.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace quelt::rt::detail {

class Lot;
class WaitList;
class JobsLeft;

// One suspended wait. Shared by the primitive's list, the lot and the cancellation slot.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Resumes the waiter with its value. Call it after taking the waiter out of its list. False when
  // the context has shut down: the waiter is gone for good and its value stays with it.
  bool wake();
  // From the cancellation slot, on the waiter's executor.
  void cancel();
  // At shutdown: leaves the primitive's list (breaking the list-waiter-state cycle) and drops the
  // handler, and with it the coroutine. No lock held.
  void discard();
  // A wait on a blocking job: a task's abort that cancels it counts the job as left running.
  void mark_job() { m_job = true; }
  // The count an abort charged this job with, taken once. Its own lock: a job dropped unrun is
  // released under the primitive's mutex.
  std::shared_ptr<JobsLeft> take_left() {
    std::lock_guard lock(m_left_mutex);
    return std::move(m_left);
  }

 protected:
  Waiter(std::shared_ptr<Lot> lot, std::shared_ptr<void> keep, std::mutex& guard, WaitList& list)
      : m_lot(std::move(lot)), m_keep(std::move(keep)), m_guard(guard), m_list(list) {}

  // Posts the handler with the value and `ec` to the handler's executor. Lot lock held.
  virtual void post(std::error_code ec) = 0;
  // Destroys the handler (and so the coroutine) without resuming it. No lock held.
  virtual void drop() = 0;

  Lot& lot() const { return *m_lot; }

 private:
  friend class Lot;
  std::shared_ptr<Lot> m_lot;
  std::shared_ptr<void> m_keep;  // the primitive's state, which owns m_guard and m_list
  std::mutex& m_guard;
  WaitList& m_list;
  bool m_job = false;
  std::mutex m_left_mutex;
  std::shared_ptr<JobsLeft> m_left;  // under m_left_mutex, set under m_guard too
  // Links in the lot, under the lot's mutex; m_self keeps an attached waiter alive.
  Waiter* m_prev = nullptr;
  Waiter* m_next = nullptr;
  std::shared_ptr<Waiter> m_self;
};

// A waiter with the value it resumes with.
template <class R>
class ValueWaiter : public Waiter {
 public:
  R value{};

  std::shared_ptr<ValueWaiter> shared() { return std::static_pointer_cast<ValueWaiter>(shared_from_this()); }

 protected:
  using Waiter::Waiter;
};

template <class R>
ValueWaiter<R>& value_of(Waiter& w) {
  return static_cast<ValueWaiter<R>&>(w);
}

// A primitive's FIFO of waiters; always used under the primitive's mutex.
class WaitList {
 public:
  void push_back(std::shared_ptr<Waiter> w) { m_items.push_back(std::move(w)); }
  std::shared_ptr<Waiter> pop_front();  // null when empty
  bool remove(const Waiter* w);
  std::deque<std::shared_ptr<Waiter>> take_all() { return std::exchange(m_items, {}); }
  bool empty() const { return m_items.empty(); }
  std::size_t size() const { return m_items.size(); }

 private:
  std::deque<std::shared_ptr<Waiter>> m_items;
};

// Wakes every waiter taken out of a list; call it after releasing the primitive's mutex.
void wake_all(std::deque<std::shared_ptr<Waiter>> waiters);

// The blocking jobs that a task's abort left running: a task whose wait on a job is cancelled by its
// own abort counts that job here until it ends, so that a joiner can wait for the job too.
class JobsLeft : public std::enable_shared_from_this<JobsLeft> {
 public:
  void add();
  void release();
  // Parks until no job is left.
  asio::awaitable<void> none_left();

 private:
  std::mutex m_mutex;
  std::size_t m_count = 0;  // under m_mutex
  WaitList m_waiters;       // under m_mutex
};

// Set on the task's strand while its abort is emitted: the blocking waits the abort cancels are
// charged to `left`.
class AbortScope {
 public:
  explicit AbortScope(std::shared_ptr<JobsLeft> left);
  ~AbortScope();
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;
  // The jobs count of the abort being emitted on this thread; null outside one.
  static const std::shared_ptr<JobsLeft>* current();

 private:
  std::shared_ptr<JobsLeft> m_left;
  const std::shared_ptr<JobsLeft>* m_outer;
};

// The parked handlers of one execution context.
class Lot {
 public:
  // The lot of `ctx`, created with it on first use and closed when it shuts down.
  static std::shared_ptr<Lot> of(asio::execution_context& ctx);

  // Handlers taken by close(); destroying this drops them, which destroys their coroutines.
  class Taken {
   public:
    Taken() = default;
    explicit Taken(std::vector<std::shared_ptr<Waiter>> waiters) : m_waiters(std::move(waiters)) {}
    Taken(Taken&&) = default;
    Taken& operator=(Taken&&) = delete;
    ~Taken();

   private:
    std::vector<std::shared_ptr<Waiter>> m_waiters;
  };

  // Makes every later attach fail and every later wake-up a no-op; returns what was parked.
  Taken close();

  bool attach(Waiter& w);                    // false when closed
  bool fire(Waiter& w, std::error_code ec);  // detaches and posts; false when not attached

 private:
  std::mutex m_mutex;
  bool m_closed = false;
  Waiter* m_head = nullptr;
};

template <class R, class Handler>
class ParkedOp final : public ValueWaiter<R> {
 public:
  ParkedOp(Handler handler, std::shared_ptr<Lot> lot, std::shared_ptr<void> keep, std::mutex& guard,
           WaitList& list)
      : ValueWaiter<R>(std::move(lot), std::move(keep), guard, list),
        m_handler(std::move(handler)),
        m_slot(asio::get_associated_cancellation_slot(*m_handler)) {}

  void install_cancel() {
    if (m_slot.is_connected()) m_slot.template emplace<Cancel>(this->shared_from_this());
  }

  // Completion without parking, from the initiation (the context is running on this thread).
  void complete_now(std::error_code ec) { post(ec); }
  bool attach() { return this->lot().attach(*this); }
  // Drops the handler unresumed; its coroutine is unwound later through its executor.
  void drop_now() {
    m_slot.clear();
    drop();
  }

 private:
  struct Cancel {
    std::shared_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type_t) const { waiter->cancel(); }
  };

  void post(std::error_code ec) override {
    auto ex = asio::get_associated_executor(*m_handler);
    auto self = std::static_pointer_cast<ParkedOp>(this->shared_from_this());
    // post (a fork), not defer: a waker that keeps running (a sender in a loop) would otherwise
    // hold the woken coroutine on its own thread until it suspends, instead of the idle worker
    // running it alongside.
    asio::post(ex, [self = std::move(self), handler = std::move(*m_handler), ec]() mutable {
      self->m_slot.clear();
      R v = std::move(self->value);
      std::move(handler)(ec, std::move(v));
    });
    m_handler.reset();
  }

  void drop() override { m_handler.reset(); }

  std::optional<Handler> m_handler;
  asio::cancellation_slot m_slot;
};

template <class R, class Arm>
struct ParkInit {
  std::shared_ptr<void> keep;
  std::mutex* guard;
  WaitList* list;
  Arm arm;

  template <class Handler>
  void operator()(Handler&& handler) {
    using Op = ParkedOp<R, std::decay_t<Handler>>;
    auto ex = asio::get_associated_executor(handler);
    auto lot = Lot::of(asio::query(ex, asio::execution::context));
    auto op =
        std::make_shared<Op>(std::forward<Handler>(handler), std::move(lot), std::move(keep), *guard, *list);
    std::unique_lock lock(*guard);
    if (arm(static_cast<ValueWaiter<R>&>(*op))) {
      lock.unlock();
      op->complete_now({});
      return;
    }
    op->install_cancel();
    if (!op->attach()) {
      // Shut down while this coroutine was still running: it is dropped, as the parked ones are,
      // rather than resumed with an error it would take for its own failure.
      lock.unlock();
      op->drop_now();
      return;
    }
    list->push_back(op);
  }
};

// Suspends until woken (see the top of this file). `arm(ValueWaiter<R>&) -> bool` runs under `guard`:
// true means "go on now" (with the value it set). `keep` owns `guard` and `list`.
template <class R, class Arm>
auto park(std::shared_ptr<void> keep, std::mutex& guard, WaitList& list, Arm arm) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, R)>(
      ParkInit<R, Arm>{std::move(keep), &guard, &list, std::move(arm)}, asio::use_awaitable);
}

// The value of a plain wake-up ("look again").
using Unit = std::monostate;

// Right after a wake-up, before taking what it announced: a coroutine cancelled meanwhile (the losing
// branch of a select) throws operation_aborted and leaves the value or the wake-up for others.
inline asio::awaitable<void> bail_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
}

}  // namespace quelt::rt::detail
