// The drive's tasks: one follow task per link running its rounds, the activity ticker and the
// queue-event task.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "drive/local/stabilizer.hpp"
#include "drive/local/watcher.hpp"
#include "ffi/drive/drive.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"

namespace quelt::ffi::drive {

namespace {

using namespace std::chrono_literals;
using quelt::drive::local::LocalWatcher;
using quelt::drive::local::WatchConfig;

// After a batch of local changes, so that a burst ends in one round.
constexpr auto kAfterBatch = 1s;
// Between two tries of a watcher whose collection failed.
constexpr auto kRetryCollect = 500ms;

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
  // The folder and ids are copied into the closure, so the blocking work never reads the caller's
  // link from another thread.
  auto start = [root = link.local_root, root_id = link.root, id = link.id]() {
    return LocalWatcher::start_with(root, root_id, id, watch_config(),
                                    std::make_unique<quelt::drive::local::OsLockProbe>());
  };
  auto joined = co_await rt::blocking(std::move(start));
  // Two failures become the same empty result: the blocking job did not finish, or the watcher
  // refused to start. Neither error goes further, and the link still syncs on its timer and wake
  // signal.
  if (!joined || !*joined) co_return std::nullopt;
  co_return std::optional<LocalWatcher>(std::move(**joined));
}

enum class Woke { Signal, Timer, Batch };

// The handle is taken by value because the body starts only when awaited; the coroutine then keeps
// its own handle for as long as it is suspended.
asio::awaitable<Woke> signalled(rt::Notify wake) {
  co_await wake.notified();
  co_return Woke::Signal;
}

asio::awaitable<Woke> timer(std::chrono::steady_clock::duration interval) {
  co_await rt::sleep(interval);
  co_return Woke::Timer;
}

// The watcher's next non-empty batch, dropped unread: the round scans the folder itself. Never
// ends without a watcher.
asio::awaitable<Woke> heard(LocalWatcher* watcher) {
  if (!watcher) {
    // Nothing else holds this local handle, so nobody can signal it. The branch stays pending and
    // the other two decide the wait.
    const rt::Notify never;
    co_await never.notified();
    co_return Woke::Batch;
  }
  for (;;) {
    auto next = watcher->next();
    auto batch = co_await std::move(next);
    if (batch && !batch->empty()) co_return Woke::Batch;
    // An empty batch goes straight back to waiting. A failed collection sleeps 500 ms first, so a
    // watcher that keeps failing does not spin the task.
    if (!batch) {
      auto pause = rt::sleep(kRetryCollect);
      co_await std::move(pause);
    }
  }
}

// A fair start among the three branches of a wait: select prefers its first ready branch.
std::size_t random_start() {
  // One generator per thread, so tasks running on different threads share no state and need no
  // lock.
  thread_local std::minstd_rand generator{std::random_device{}()};
  // Both bounds are included: the result is 0, 1 or 2, an index into the three branches.
  return std::uniform_int_distribution<std::size_t>(0, 2)(generator);
}

asio::awaitable<Woke> first_of(rt::Notify wake, std::chrono::steady_clock::duration interval,
                               LocalWatcher* watcher) {
  std::array<asio::awaitable<Woke>, 3> branches{signalled(std::move(wake)), timer(interval), heard(watcher)};
  const std::size_t start = random_start();
  // Rotates the order without losing a branch: a start of 2 passes branches 2, 0 and 1, that is
  // heard, signalled, timer. Each index comes up once, so no awaitable is moved twice.
  auto op = rt::select(std::move(branches[start]), std::move(branches[(start + 1) % 3]),
                       std::move(branches[(start + 2) % 3]));
  auto which = co_await std::move(op);
  // The position of the winner says nothing after the rotation; the value it returns does. All
  // three alternatives hold a Woke, so one visitor serves them.
  co_return std::visit([](Woke woke) { return woke; }, which);
}

// The wait of a paused link. Which branch ended it is not reported, since the caller reads the
// pause flag again either way.
asio::awaitable<void> wake_or_interval(rt::Notify wake, std::chrono::steady_clock::duration interval) {
  auto op = rt::select(signalled(std::move(wake)), timer(interval));
  co_await std::move(op);
}

// Clamps instead of wrapping: 4,294,967,296 gives 4,294,967,295, where a plain cast would give 0.
std::uint32_t saturated(std::uint64_t count) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Closes the round that follow opened with begin: end on a result, abandon on an error, so the
// gate is released on both paths. Only a signed-out error ends the link's task; after any other
// error the next pass tries again.
After round_over(const Shared& shared, const std::string& id, const Result<quelt::drive::engine::SyncReport>& result) {
  if (result)
    shared.gate().end(id);
  else
    shared.gate().abandon(id);
  // The status is settled before the events are noted, so a listener that reads the link on
  // hearing of it finds the round's outcome and not Syncing.
  shared.set(id, [&result](LinkStatus& status) { settle(status, result, std::chrono::system_clock::now()); });
  shared.note(DriveEvent{DriveEvent::Link{id}});
  if (result && result->conflicts > 0) shared.note(DriveEvent{DriveEvent::Conflicts{id, saturated(result->conflicts)}});
  if (!result && result.error().is_signed_out()) {
    // Several links may meet the same sign-out, each in its own task, so the flag handed over here
    // is the shared one.
    revoked_once(shared.revoked(), shared.notifier());
    return After::End;
  }
  return After::GoOn;
}

// The task of one link. It holds its own reference to the shared state and its own copy of the
// link, and returns only when round_over answers End.
asio::awaitable<void> follow(std::shared_ptr<Shared> shared, quelt::drive::link::Link link, rt::Notify wake) {
  const auto interval = shared->options().follow_interval;
  std::optional<LocalWatcher> watcher;
  for (;;) {
    // This loop looks at the pause only between rounds, and keeps an existing watcher through it.
    // The wait also ends at the interval, so a missed signal delays the resume but cannot lose it.
    if (shared->paused(link.id)) {
      auto wait = wake_or_interval(wake, interval);
      co_await std::move(wait);
      continue;
    }
    // Started before the round, so that changes made while the round scans are heard afterwards
    // and lead to another one.
    if (shared->options().watch && !watcher) {
      auto started = start_watcher(link);
      watcher = co_await std::move(started);
    }
    shared->set(link.id, [](LinkStatus& status) { status.state = DriveLinkState{DriveLinkState::Syncing{}}; });
    shared->note(DriveEvent{DriveEvent::Link{link.id}});
    shared->gate().begin(link.id);
    auto round = shared->engine()->round(link);
    const Result<quelt::drive::engine::SyncReport> result = co_await std::move(round);
    if (round_over(*shared, link.id, result) == After::End) co_return;
    // The pointer stays valid during the wait: the watcher lives in this coroutine's frame and is
    // not replaced until the loop comes round again.
    auto wait = first_of(wake, interval, watcher ? &*watcher : nullptr);
    // Only local changes wait the extra second; a wake signal or the timer starts the next pass at
    // once.
    if (co_await std::move(wait) == Woke::Batch) {
      auto quiet = rt::sleep(kAfterBatch);
      co_await std::move(quiet);
    }
  }
}

asio::awaitable<void> tick(std::shared_ptr<Shared> shared) {
  const auto& activity = shared->activity();
  // Subscribed before the first is_moving check, so a transfer that starts between the check and
  // the wait is still seen as a change.
  auto changes = activity.changes();
  for (;;) {
    if (!activity.is_moving()) {
      auto changed = changes.changed();
      // No further change can come once this yields false, so the ticker ends.
      if (!co_await std::move(changed)) co_return;
      changes.borrow_and_update();
    }
    // The body runs before the test, so even a transfer shorter than 250 ms gets one sample and
    // one event, and the last pass reports the activity after movement has stopped.
    do {
      auto pause = rt::sleep(250ms);
      co_await std::move(pause);
      activity.sample();
      shared->note(DriveEvent{DriveEvent::Activity{}});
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
      // The skipped events are lost, and with them the links they concerned, so every link is
      // woken and reported. Any other receive error ends the task.
      shared->wake_all();
      shared->note(DriveEvent{DriveEvent::AllLinks{}});
    } else {
      co_return;
    }
  }
}

}  // namespace quelt::ffi::drive
