// The drive's tasks: one follow task per link running its rounds, the activity ticker and the
// queue-event task.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "drive/local/stabilizer.hpp"
#include "drive/local/watcher.hpp"
#include "drive/runtime/runtime.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"

namespace quelt::drive::runtime {

namespace {

using namespace std::chrono_literals;
using quelt::drive::local::LocalWatcher;
using quelt::drive::local::WatchConfig;

// After a batch of local changes, so that a burst ends in one round.
constexpr auto kAfterBatch = 1s;

WatchConfig watch_config() {
  WatchConfig config;
  config.quiet = 3s;
  config.rescan_every = 600s;
  config.poll_every = 500ms;
  config.lock_report_after = 600s;
  config.backoff_min = 1s;
  config.backoff_max = 60s;
  return config;
}

// A watcher on the link's folder, or none when it cannot start (retried at the next pass).
asio::awaitable<std::optional<LocalWatcher>> start_watcher(const quelt::drive::link::Link& link) {
  auto start = [root = link.local_root, root_id = link.root, id = link.id]() {
    return LocalWatcher::start_with(root, root_id, id, watch_config(),
                                    std::make_unique<quelt::drive::local::OsLockProbe>());
  };
  auto joined = co_await rt::blocking(std::move(start));
  if (!joined || !*joined) co_return std::nullopt;
  co_return std::optional<LocalWatcher>(std::move(**joined));
}

enum class Woke { Signal, Timer, Batch };

// Which source ended a wait: the first to tell, and none once the wait is over.
struct Told {
  std::mutex mutex;
  std::optional<Woke> by;
  bool over = false;

  bool tell(Woke woke) {
    std::lock_guard lock(mutex);
    if (over || by) return false;
    by = woke;
    return true;
  }
  std::optional<Woke> end() {
    std::lock_guard lock(mutex);
    over = true;
    return by;
  }
};

// The link's signal, the interval or the watcher's next batch, whichever comes first. The timer
// and the watcher notify the link's own signal, so a wait is one park on it: no branch is started
// and cancelled per wait (a cancelled branch throws on its way out), and no source can starve
// another, since any of them ends the wait.
asio::awaitable<Woke> first_of(rt::Notify wake, std::chrono::steady_clock::duration interval,
                               LocalWatcher* watcher) {
  const auto told = std::make_shared<Told>();
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, interval);
  timer.async_wait([told, wake](const std::error_code& ec) {
    if (!ec && told->tell(Woke::Timer)) wake.notify_one();
  });
  std::shared_ptr<LocalWatcher::Listening> listening;
  if (watcher) {
    auto heard = [told, wake] {
      if (told->tell(Woke::Batch)) wake.notify_one();
    };
    listening = watcher->listen(ex, std::move(heard));
  }
  auto notified = wake.notified();
  co_await std::move(notified);
  timer.cancel();
  listening.reset();
  const std::optional<Woke> by = told->end();
  // The timer's or the watcher's own wake-up may have come after another one had ended the wait:
  // its permit would bring a round for nothing. A signal dropped with it came before the round
  // that follows.
  if (by) wake.try_take();
  co_return by.value_or(Woke::Signal);
}

std::uint32_t saturated(std::uint64_t count) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

After round_over(const Shared& shared, const LinkSlot& slot,
                 const Result<quelt::drive::engine::SyncReport>& result) {
  const std::string& id = slot.id();
  if (result)
    shared.gate().end(id);
  else
    shared.gate().abandon(id);
  slot.update([&result](LinkStatus& status) { settle(status, result, std::chrono::system_clock::now()); });
  shared.note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{id}});
  if (result && result->conflicts > 0)
    shared.note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Conflicts{id, saturated(result->conflicts)}});
  if (!result && result.error().is_signed_out()) {
    revoked_once(shared.revoked(), shared.notifier());
    return After::End;
  }
  return After::GoOn;
}

asio::awaitable<void> follow(std::shared_ptr<Shared> shared, quelt::drive::link::Link link,
                             std::shared_ptr<const LinkSlot> slot) {
  const auto interval = shared->options().follow_interval;
  const rt::Notify& wake = slot->wake();
  std::optional<LocalWatcher> watcher;
  for (;;) {
    if (slot->paused()) {
      auto wait = first_of(wake, interval, nullptr);
      co_await std::move(wait);
      continue;
    }
    if (shared->options().watch && !watcher) {
      auto started = start_watcher(link);
      watcher = co_await std::move(started);
    }
    slot->update([](LinkStatus& status) {
      status.state = ffi::drive::DriveLinkState{ffi::drive::DriveLinkState::Syncing{}};
    });
    shared->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{link.id}});
    shared->gate().begin(link.id);
    auto round = shared->engine()->round(link);
    const Result<quelt::drive::engine::SyncReport> result = co_await std::move(round);
    if (round_over(*shared, *slot, result) == After::End) co_return;
    auto wait = first_of(wake, interval, watcher ? &*watcher : nullptr);
    if (co_await std::move(wait) == Woke::Batch) {
      auto quiet = rt::sleep(kAfterBatch);
      co_await std::move(quiet);
    }
  }
}

asio::awaitable<void> tick(std::shared_ptr<Shared> shared) {
  const auto& activity = shared->activity();
  auto changes = activity.changes();
  for (;;) {
    if (!activity.is_moving()) {
      auto changed = changes.changed();
      if (!co_await std::move(changed)) co_return;
      changes.borrow_and_update();
    }
    do {
      auto pause = rt::sleep(250ms);
      co_await std::move(pause);
      activity.sample();
      shared->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Activity{}});
    } while (activity.is_moving());
  }
}

asio::awaitable<void> queue_events(std::shared_ptr<Shared> shared, rt::BroadcastReceiver<queue::Event> events) {
  for (;;) {
    auto recv = events.recv();
    auto got = co_await std::move(recv);
    if (got) {
      drive_news(*shared, *got);
    } else if (got.error().is_lagged()) {
      shared->wake_all();
      shared->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}});
    } else {
      co_return;
    }
  }
}

}  // namespace quelt::drive::runtime
