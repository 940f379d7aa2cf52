/*
 * Serves many idle watchers with one blocking-pool job. A wait, from a coroutine or a callback,
 * becomes an Entry in m_waiting; add starts the job when none runs. run sleeps until the earliest
 * due and hands over to collect_due, which calls back the entries that found something and moves
 * the others to their next mark. The list, the dues and the flags are shared under m_mutex, let go
 * around collections and callbacks. Once the list empties or stop is called the job ends; a later
 * add starts another unless stopped.
 */
#include "drive/local/collector.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "rt/notify.hpp"
#include "rt/pool.hpp"

namespace quelt::drive::local {

struct Collector::Entry {
  Collect collect;
  Clock::duration every;
  Clock::time_point due;
  // Called once found (or failed, when `failed_ends`), outside the collector's lock.
  Heard heard;
  // True for until_found, whose coroutine must resume with the error; false for listen, whose
  // entry stays and is tried again at its next mark.
  bool failed_ends = true;
  std::optional<error::Error> failed;
};

namespace {

// Leads from a runtime's context to its collector. Holds no executor: a strand must not outlive
// its context.
class CollectorService : public asio::execution_context::service {
 public:
  using key_type = CollectorService;
  static inline asio::execution_context::id id;

  explicit CollectorService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::mutex mutex;
  std::shared_ptr<Collector> collector;

 private:
  void shutdown() override {
    std::shared_ptr<Collector> ending;
    {
      std::lock_guard lock(mutex);
      ending.swap(collector);
    }
    // The job holds its own shared_ptr, so dropping this one would not end it.
    if (ending) ending->stop();
  }
};

}  // namespace

std::shared_ptr<Collector> Collector::of(const asio::any_io_executor& ex) {
  auto& service = asio::use_service<CollectorService>(asio::query(ex, asio::execution::context));
  std::lock_guard lock(service.mutex);
  if (!service.collector) service.collector = std::make_shared<Collector>();
  return service.collector;
}

Collector::Clock::time_point Collector::shared_step_after(Clock::duration every) {
  const auto due = Clock::now() + every;
  // At least one tick, or a zero period would divide by zero below. With every = 10 s and now at
  // 23 s, due is 33 s, late is 3 s and the result is 33 + 7 = 40 s.
  const auto step = std::max(every, Clock::duration(1));
  const auto late = due.time_since_epoch() % step;
  return late == Clock::duration::zero() ? due : due + (step - late);
}

Collector::Clock::time_point Collector::next_due(Clock::time_point due, Clock::duration every) {
  // Counted from the mark, not from when the collection ended: it stays on the shared marks.
  const auto next = due + every;
  // With a mark at 40 s and a period of 10 s, a collection ending at 41 s gives 50 s; one ending
  // at 57 s has missed 50 s and gives 70 s.
  return next > Clock::now() ? next : shared_step_after(every);
}

asio::awaitable<Result<void>> Collector::until_found(Collect collect, Clock::duration every) {
  const rt::Notify done;
  auto entry = std::make_shared<Entry>(
      Entry{std::move(collect), every, shared_step_after(every), [done] { done.notify_one(); }, true, {}});
  const auto ex = co_await asio::this_coro::executor;
  add(entry, ex);
  // A wait cancelled (its select lost) is collected no more.
  struct Leave {
    Collector* collector;
    std::shared_ptr<Entry> entry;
    ~Leave() { collector->remove(entry); }
  } leave{this, entry};
  auto heard = done.notified();
  co_await std::move(heard);
  // Declared after leave, so the lock is released before ~Leave takes the same mutex in remove.
  std::lock_guard lock(m_mutex);
  if (entry->failed) co_return std::unexpected(*entry->failed);
  co_return Result<void>{};
}

std::shared_ptr<Collector::Entry> Collector::listen(Collect collect, bool at_once, Clock::duration every,
                                                    Heard heard, const asio::any_io_executor& ex) {
  const auto due = at_once ? Clock::now() : shared_step_after(every);
  auto entry = std::make_shared<Entry>(Entry{std::move(collect), every, due, std::move(heard), false, {}});
  add(entry, ex);
  return entry;
}

void Collector::add(const std::shared_ptr<Entry>& entry, const asio::any_io_executor& ex) {
  std::unique_lock lock(m_mutex);
  m_waiting.push_back(entry);
  if (m_running) {
    // Only a due before the one slept for needs a wake-up.
    const bool sooner = entry->due < m_sleeping_until;
    lock.unlock();
    if (sooner) m_wake.notify_one();
    return;
  }
  if (m_stopped) return;  // the runtime is gone: nothing is collected any more
  // Set before the lock is let go, so that a concurrent add does not submit a second job.
  m_running = true;
  lock.unlock();
  if (rt::detail::submit_blocking(ex, [self = shared_from_this()] { self->run(); })) return;
  lock.lock();
  m_running = false;
  // Entries added meanwhile saw m_running and relied on this job, so those with failed_ends end
  // too.
  end_failed(lock, rt::JoinError::panicked("no blocking pool: not on a running runtime"));
}

void Collector::remove(const std::shared_ptr<Entry>& entry) {
  std::unique_lock lock(m_mutex);
  std::erase(m_waiting, entry);
  // The last one gone: the job leaves at once rather than at its next due.
  const bool last = m_waiting.empty() && m_running;
  lock.unlock();
  if (last) m_wake.notify_one();
}

void Collector::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
  }
  m_wake.notify_one();
}

void Collector::end_failed(std::unique_lock<std::mutex>& lock, const rt::JoinError& failure) {
  std::vector<Heard> heard;
  std::erase_if(m_waiting, [&](const std::shared_ptr<Entry>& entry) {
    if (!entry->failed_ends) return false;
    entry->failed = rt::unfinished_error(failure, rt::Unfinished::Io);
    heard.push_back(std::move(entry->heard));
    return true;
  });
  // A callback may come back into the collector, whose mutex is not recursive.
  lock.unlock();
  for (const Heard& tell : heard) tell();
  lock.lock();
}

void Collector::run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (m_waiting.empty() || m_stopped) {
      m_running = false;
      return;
    }
    const Clock::time_point next =
        (*std::min_element(m_waiting.begin(), m_waiting.end(), [](const auto& a, const auto& b) {
          return a->due < b->due;
        }))->due;
    if (next > Clock::now()) {
      m_sleeping_until = next;
      m_wake.wait_until(lock, next);
      m_sleeping_until = Clock::time_point::min();
      // Whatever ended the sleep, look again: the list, the stop flag and the earliest due may
      // have changed.
      continue;
    }
    collect_due(lock);
  }
}

void Collector::collect_due(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<Entry>> due;
  const auto now = Clock::now();
  for (const auto& entry : m_waiting)
    if (entry->due <= now) due.push_back(entry);
  lock.unlock();
  std::vector<char> found;
  std::optional<rt::JoinError> failure;
  try {
    found.reserve(due.size());
    const auto at = Clock::now();
    for (const auto& entry : due) found.push_back(entry->collect(at) ? 1 : 0);
  } catch (...) {
    // An exception from one collection counts for the whole batch: found may now be shorter than
    // due, so it is read only without a failure.
    failure = rt::JoinError::from_current_exception();
  }
  lock.lock();
  std::vector<Heard> heard;
  for (std::size_t i = 0; i < due.size(); ++i) {
    const auto& entry = due[i];
    // The lock was let go during the collections: an entry removed since then must not be called.
    if (std::find(m_waiting.begin(), m_waiting.end(), entry) == m_waiting.end()) continue;
    if ((!failure && !found[i]) || (failure && !entry->failed_ends)) {
      entry->due = next_due(entry->due, entry->every);
      continue;
    }
    if (failure) entry->failed = rt::unfinished_error(*failure, rt::Unfinished::Io);
    std::erase(m_waiting, entry);
    heard.push_back(std::move(entry->heard));
  }
  lock.unlock();
  for (const Heard& tell : heard) tell();
  lock.lock();
}

}  // namespace quelt::drive::local
