#include "drive/local/collector.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "rt/pool.hpp"
#include "rt/task.hpp"

namespace quelt::drive::local {

struct Collector::Entry {
  Collect collect;
  Clock::duration every;
  Clock::time_point due;
  // Called once found (or failed, when `failed_ends`), outside the collector's lock.
  Heard heard;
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
    std::lock_guard lock(mutex);
    collector.reset();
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
  const auto step = std::max(every, Clock::duration(1));
  const auto late = due.time_since_epoch() % step;
  return late == Clock::duration::zero() ? due : due + (step - late);
}

Collector::Clock::time_point Collector::next_due(Clock::time_point due, Clock::duration every) {
  // Counted from the mark, not from when the collection ended: it stays on the shared marks.
  const auto next = due + every;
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
    if (sooner) m_added.notify_one();
    return;
  }
  m_running = true;
  lock.unlock();
  rt::spawn_detached(ex, run(shared_from_this()));
}

void Collector::remove(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(m_mutex);
  std::erase(m_waiting, entry);
}

asio::awaitable<bool> Collector::wait_for_due() {
  for (;;) {
    Clock::time_point next;
    {
      std::lock_guard lock(m_mutex);
      if (m_waiting.empty()) {
        m_running = false;
        co_return false;
      }
      next = std::min_element(m_waiting.begin(), m_waiting.end(),
                              [](const auto& a, const auto& b) { return a->due < b->due; })
                 ->get()
                 ->due;
      m_sleeping_until = next <= Clock::now() ? Clock::time_point::min() : next;
    }
    if (next <= Clock::now()) co_return true;
    // The timer notifies the same signal as an entry added sooner: one wait, nothing cancelled. A
    // permit the timer leaves behind only brings one more look.
    asio::steady_timer timer(co_await asio::this_coro::executor, next);
    timer.async_wait([added = m_added](const std::error_code& ec) {
      if (!ec) added.notify_one();
    });
    auto woken = m_added.notified();
    co_await std::move(woken);
  }
}

asio::awaitable<void> Collector::run(std::shared_ptr<Collector> self) {
  for (;;) {
    auto waited = self->wait_for_due();
    if (!co_await std::move(waited)) co_return;
    std::vector<std::shared_ptr<Entry>> due;
    {
      std::lock_guard lock(self->m_mutex);
      const auto now = Clock::now();
      for (const auto& entry : self->m_waiting)
        if (entry->due <= now) due.push_back(entry);
    }
    if (due.empty()) continue;
    auto job = [due] {
      std::vector<char> found;
      found.reserve(due.size());
      const auto now = Clock::now();
      for (const auto& entry : due) found.push_back(entry->collect(now) ? 1 : 0);
      return found;
    };
    auto collected = co_await rt::blocking(std::move(job));
    std::vector<Heard> heard;
    {
      std::lock_guard lock(self->m_mutex);
      for (std::size_t i = 0; i < due.size(); ++i) {
        const auto& entry = due[i];
        if (std::find(self->m_waiting.begin(), self->m_waiting.end(), entry) == self->m_waiting.end())
          continue;
        if ((collected && !(*collected)[i]) || (!collected && !entry->failed_ends)) {
          entry->due = next_due(entry->due, entry->every);
          continue;
        }
        if (!collected) entry->failed = rt::unfinished_error(collected.error(), rt::Unfinished::Io);
        std::erase(self->m_waiting, entry);
        heard.push_back(std::move(entry->heard));
      }
    }
    for (const Heard& tell : heard) tell();
  }
}

}  // namespace quelt::drive::local
