// The badge keeper's steps on the runtime: the per-link badge task with its follow phase, the
// removal step, the start step and the sign-out. Their file and back-end work runs in the jobs of
// explorer_jobs.cpp.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <random>

#include "drive/log_fields.hpp"
#include "drive/runtime/explorer.hpp"
#include "drive/runtime/runtime.hpp"
#include "drive/runtime/status.hpp"
#include "rt/time.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::runtime::explorer {

namespace fs = std::filesystem;
namespace cfapi = quelt::drive::cfapi;
namespace log_fields = quelt::drive::log_fields;
using Duration = rt::Clock::Duration;

namespace {

// The task's registration with the status feed: it keeps the board current while the task lives,
// whichever way the task ends.
class FeedClient {
 public:
  explicit FeedClient(const status::Feed& feed) : m_clients(feed.clients()) {
    // Read before the count goes up, since this client may change the answer. The notification
    // comes after the increment, so a feed woken by it already finds a client.
    const bool idle = feed.idle_in() == std::chrono::steady_clock::duration::zero();
    ++*m_clients;
    if (idle) feed.demand().notify_one();
  }
  // A copy would take one from the count twice for a single increment.
  FeedClient(const FeedClient&) = delete;
  FeedClient& operator=(const FeedClient&) = delete;
  ~FeedClient() { --*m_clients; }

 private:
  // Shared with the feed, so the decrement stays valid even if the feed goes first.
  std::shared_ptr<std::atomic<std::uint64_t>> m_clients;
};

// What ended a wait. Signal carries no detail: the loop simply looks at the stop flag and the row
// again.
enum class Woke { Version, Timer, Signal };

// The handle is taken by value, so the coroutine's frame does not depend on the caller's copy.
asio::awaitable<Woke> signalled(rt::Notify wake) {
  co_await wake.notified();
  co_return Woke::Signal;
}

// The frame shares ownership of the clock for as long as it sleeps.
asio::awaitable<Woke> elapsed(std::shared_ptr<const rt::Clock> clock, Duration duration) {
  co_await clock->sleep(duration);
  co_return Woke::Timer;
}

// A new board version; a board that is gone publishes nothing more.
asio::awaitable<Woke> published(rt::WatchReceiver<std::uint64_t>& versions) {
  auto changed = versions.changed();
  if (!co_await std::move(changed)) {
    // Nobody else holds this one, so the branch parks until it is cancelled and leaves the wait to
    // the timer and the signal. Returning instead would end every wait at once and make the loop
    // spin.
    const rt::Notify never;
    co_await never.notified();
  }
  co_return Woke::Version;
}

// Where a wait starts among its branches: select prefers its first ready branch, so none is
// favoured by starting at a random one each time.
std::size_t random_start(std::size_t branches) {
  // One generator per thread, so that no lock is needed.
  thread_local std::minstd_rand generator{std::random_device{}()};
  // Both bounds are included, hence the minus one; branches must be at least 1.
  return std::uniform_int_distribution<std::size_t>(0, branches - 1)(generator);
}

// The result names its own source, so the position at which a branch was passed to select does not
// matter.
asio::awaitable<Woke> first_of(asio::awaitable<Woke> a, asio::awaitable<Woke> b) {
  std::array<asio::awaitable<Woke>, 2> branches{std::move(a), std::move(b)};
  const std::size_t start = random_start(2);
  auto op = rt::select(std::move(branches[start]), std::move(branches[1 - start]));
  auto which = co_await std::move(op);
  co_return std::visit([](Woke woke) { return woke; }, which);
}

asio::awaitable<Woke> first_of(asio::awaitable<Woke> a, asio::awaitable<Woke> b, asio::awaitable<Woke> c) {
  std::array<asio::awaitable<Woke>, 3> branches{std::move(a), std::move(b), std::move(c)};
  // The order is rotated, not shuffled: a start of 2 gives c, a, b, since (2 + 1) % 3 is 0 and (2
  // + 2) % 3 is 1.
  const std::size_t start = random_start(3);
  auto op = rt::select(std::move(branches[start]), std::move(branches[(start + 1) % 3]),
                       std::move(branches[(start + 2) % 3]));
  auto which = co_await std::move(op);
  co_return std::visit([](Woke woke) { return woke; }, which);
}

// The display name of the link's root, then the connect attempt.
asio::awaitable<std::optional<std::expected<std::unique_ptr<Connected>, std::string>>> connect_job(
    std::shared_ptr<Shared> shared, Row row) {
  // The name lookup belongs in the job as well, because it reads the database. The captures are
  // copies, as the job runs away from this coroutine's frame.
  auto job = [shared, row = std::move(row)] {
    const std::string name = display_name(row.root_path, top_drive_name(*shared, row.link_id));
    return begin(*shared->explorer()->cf(), row, name);
  };
  auto joined = co_await rt::blocking(std::move(job));
  // The outer none means the job itself failed; a refusal by the back-end travels inside the
  // expected, with its message.
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

// The outcome is dropped, so a save that fails does not end the badge task.
asio::awaitable<void> save_noted_job(std::shared_ptr<Shared> shared, std::string link_id,
                                     std::shared_ptr<LockedKeeper> keeper) {
  auto job = [shared, link_id = std::move(link_id), keeper] {
    save_noted(*shared->explorer(), link_id, *keeper);
  };
  (void)co_await rt::blocking(std::move(job));
}

// One full pass of a followed link, and what it changes of the schedule and the live state.
asio::awaitable<void> full_pass_step(std::shared_ptr<Shared> shared, std::string link_id,
                                     std::shared_ptr<LockedKeeper> keeper, StopFlag stop,
                                     Schedule& schedule) {
  const Explorer& explorer = *shared->explorer();
  // Marked before the pass runs, so the period is counted from its start and not from its end.
  schedule.began(explorer.clock()->now());
  // Only the pass that first shows the link's badges shows its progress.
  const bool show_progress = explorer.info(link_id).state != State::Shown;
  auto job = [shared, keeper, stop, link_id, show_progress] {
    return full_pass(shared, *keeper, stop, link_id, show_progress);
  };
  auto joined = co_await rt::blocking(std::move(job));
  if (joined) {
    // A pass that fails is logged, and one that was stopped is ignored because its tally covers
    // only part of the files. Neither reaches the schedule or the live state.
    if (!*joined) {
      spdlog::warn("{}", log_fields::line("badges: pass failed",
                                          {{"code", log_fields::quoted(cfapi::code_of(joined->error()))}}));
    } else if (!stop->load()) {
      // Must read the tally before the next line moves it away.
      schedule.passed(**joined);
      explorer.set(*shared, link_id, Change{Change::Shown{std::move(**joined)}});
    }
  }
  // Done after a failed or stopped pass too, since files may have been handled before it ended.
  auto saving = save_noted_job(shared, link_id, keeper);
  co_await std::move(saving);
}

// The board's changes since `seen` applied to the link's paths; a change of a whole root that
// touches the link makes a full pass due.
asio::awaitable<void> apply_changes(std::shared_ptr<Shared> shared, const Row& row,
                                    std::shared_ptr<LockedKeeper> keeper, std::uint64_t& seen,
                                    Schedule& schedule) {
  // The version and the changes come together, and `seen` moves on before the job starts: what is
  // published meanwhile has a later version and is picked up by the next call.
  auto [version, changes] = shared->feed()->board()->changes_since(seen);
  seen = version;
  // The board is asked with valid UTF-8 text, so the root is compared in the same form. `root`
  // below is a view into this string.
  const std::string lossy_root = util::to_valid_utf8(row.root_path.native());
  const std::string_view root = lossy_root;
  // Both directions count: for a root "/a/b", a change of "/a" touches it as much as one of
  // "/a/b/c", but "/a/x" does not.
  const auto touches = [root](std::string_view path) {
    return cfapi::is_under(path, root) || cfapi::is_under(root, path);
  };
  if (std::any_of(changes.roots.begin(), changes.roots.end(), touches)) schedule.make_due();
  std::vector<fs::path> paths;
  // Only paths longer than the root's are kept, which leaves out the root itself and the folders
  // above it. With "/a/b", "/a/b/c" is applied and "/a" is skipped.
  for (const std::string& path : changes.paths)
    if (path.size() > root.size() && touches(path)) paths.emplace_back(path);
  if (paths.empty()) co_return;
  auto job = [shared, keeper, paths = std::move(paths)] { return follow_changes(*shared, *keeper, paths); };
  auto joined = co_await rt::blocking(std::move(job));
  // Failures only plan a later full pass; the batch itself is not repeated.
  if (joined) schedule.applied(joined->failures());
  auto saving = save_noted_job(shared, row.link_id, keeper);
  co_await std::move(saving);
}

// Follows the connected root until the row is gone or no longer wanted, or the stop flag is set.
asio::awaitable<void> follow(std::shared_ptr<Shared> shared, Row row, StopFlag stop, rt::Notify wake) {
  const Explorer& explorer = *shared->explorer();
  const auto clock = explorer.clock();
  const std::shared_ptr<quelt::drive::status::StatusBoard> board = shared->feed()->board();
  // Subscribed before the first look at the index, so a version published between the look and the
  // wait still ends that wait.
  auto versions = board->subscribe();
  // No badge is touched until the index is ready. The short timer looks again even when no new
  // version is published, and each turn checks the stop flag first.
  while (!board->index()->ready) {
    if (stop->load()) co_return;
    auto wait = first_of(published(versions), elapsed(clock, kBoardPoll), signalled(wake));
    co_await std::move(wait);
  }

  // Shared with the jobs, which may outlast a turn of this coroutine. It starts from what the row
  // had noted earlier.
  auto keeper = std::make_shared<LockedKeeper>(explorer.cf(), row.root_path, row.noted);
  // Taken before the first pass, so changes published during a pass are applied after it rather
  // than lost.
  std::uint64_t seen = board->version();
  Schedule schedule(shared->options().badge_period);
  for (;;) {
    if (stop->load()) co_return;
    // `row` is a copy made before the connection; only the store tells whether the folder is still
    // wanted.
    const auto now_row = explorer.store().row(row.link_id);
    if (!now_row || !now_row->wanted) co_return;
    const auto now = clock->now();
    if (schedule.pass_now(now)) {
      auto pass = full_pass_step(shared, row.link_id, keeper, stop, schedule);
      co_await std::move(pass);
      // Goes round without waiting, so that a stop or an unwanted row is noticed right after a
      // long pass.
      continue;
    }
    auto wait = first_of(published(versions), elapsed(clock, schedule.wait(now)), signalled(wake));
    switch (co_await std::move(wait)) {
      case Woke::Version: {
        auto applying = apply_changes(shared, row, keeper, seen, schedule);
        co_await std::move(applying);
        break;
      }
      // The timer only marks the pass as due; pass_now decides on the next turn whether the period
      // has gone by.
      case Woke::Timer:
        schedule.make_due();
        break;
      case Woke::Signal:
        break;
    }
  }
}

}  // namespace

bool clean(const Tally& tally) {
  return tally.left() == 0 && tally.failures() == 0;
}

bool Schedule::pass_now(rt::Clock::Instant now) const {
  // The period is a minimum distance between the starts of two passes. With a period of 60 s and a
  // pass begun at 100 s, one made due at 130 s waits until 160 s. Without an earlier pass there is
  // nothing to wait for.
  return m_due && (!m_last_pass || now - *m_last_pass >= m_period);
}

// A due pass waits for the rest of the period, otherwise for the planned retry, or for kLongest
// when none is planned. All are counted from the start of the last pass: with a period of 60 s and
// a pass begun 40 s ago, a due pass is 20 s away.
Duration Schedule::wait(rt::Clock::Instant now) const {
  const Duration since = m_last_pass ? now - *m_last_pass : Duration::zero();
  const Duration target = m_due ? m_period : m_retry_in.value_or(Duration(kLongest));
  // A target already behind gives zero, not a negative sleep.
  return std::max(target - since, Duration::zero());
}

// The planned retry is left as it is: only passed() settles it, once there is a tally.
void Schedule::began(rt::Clock::Instant now) {
  m_due = false;
  m_last_pass = now;
}

void Schedule::passed(const Tally& tally) {
  if (clean(tally)) {
    m_retry_in.reset();
    m_pass_delay = m_period;
    return;
  }
  // Set before the doubling, so after a complete pass the following incomplete ones are retried
  // after one period, then two, then four, up to kLongest.
  m_retry_in = m_pass_delay;
  m_pass_delay = std::min(m_pass_delay * 2, Duration(kLongest));
}

void Schedule::applied(std::uint64_t failures) {
  // A retry already planned is kept, so failures in a batch do not shorten a longer delay. wait()
  // counts the new one from the last pass: if that began over a period ago, the timer is due at
  // once.
  if (failures > 0 && !m_retry_in) m_retry_in = m_period;
}

// Runs one link's badges until its row is gone, the stop flag is set or the connect job fails. The
// row is read again on each turn, so a change of mind moves the link between following and undoing
// without a new task.
asio::awaitable<void> keep(std::string link_id, std::shared_ptr<Shared> shared, StopFlag stop,
                           rt::Notify wake) {
  // Lives in the coroutine's frame, so the feed counts this task during refusals and undoing too.
  const FeedClient client(*shared->feed());
  const Explorer& explorer = *shared->explorer();
  const auto clock = explorer.clock();
  Duration undo_delay = shared->options().badge_period;
  for (;;) {
    auto row = explorer.store().row(link_id);
    if (!row) co_return;
    if (!row->wanted) {
      auto undoing = undo(shared, std::move(*row), stop);
      co_await std::move(undoing);
      // undo() reports nothing itself: a row still in the store means that the removal is not
      // finished.
      if (stop->load() || !explorer.store().row(link_id)) co_return;
      auto wait = first_of(elapsed(clock, undo_delay), signalled(wake));
      co_await std::move(wait);
      if (stop->load()) co_return;
      // The delay doubles even when a signal cut the wait short, and it is not reset while the
      // task lives.
      undo_delay = std::min(undo_delay * 2, Duration(kLongest));
      continue;
    }

    explorer.set(*shared, link_id, Change{Change::Connecting{}});
    auto connecting = connect_job(shared, *row);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return;  // the job itself failed
    if (!*connected) {
      explorer.set(*shared, link_id, Change{Change::Refused{std::move(connected->error())}});
      // A refusal is not final: the loop tries the whole connection again after the delay or on a
      // signal.
      auto wait = first_of(elapsed(clock, Duration(kAfterRefusal)), signalled(wake));
      co_await std::move(wait);
      if (stop->load()) co_return;
      continue;
    }
    // The explorer owns the connection while follow() runs; it must be there before the first
    // badge work.
    explorer.keep_connection(link_id, std::move(**connected));
    auto following = follow(shared, std::move(*row), stop, wake);
    co_await std::move(following);
    // Dropped whatever ended the following, before the next turn connects again or undoes the
    // root.
    explorer.drop_connection(link_id);
    if (stop->load()) co_return;
  }
}

// Leaves the row in place whenever a step fails, which is how keep() knows to try again.
asio::awaitable<void> undo(std::shared_ptr<Shared> shared, Row row, StopFlag stop) {
  const Explorer& explorer = *shared->explorer();
  explorer.set(*shared, row.link_id, Change{Change::Removing{}});
  explorer.drop_connection(row.link_id);  // disconnected first
  auto job = [shared, root_path = row.root_path, root_id = row.root_id, stop, link_id = row.link_id] {
    return remove_root(shared, root_path, root_id, stop, link_id);
  };
  auto removed = co_await rt::blocking(std::move(job));
  if (!removed || !*removed) co_return;  // tried again later
  // The row is read afresh, because the folder may have become wanted again during the removal. It
  // is then kept, no Removed state is shown, and keep() goes on to connect it.
  auto forget = [shared, link_id = row.link_id] {
    Store& store = shared->explorer()->store();
    const auto now_row = store.row(link_id);
    if (!now_row || now_row->wanted) return false;
    (void)store.remove(link_id);  // kept on failure: its task removes it later
    return true;
  };
  auto forgotten = co_await rt::blocking(std::move(forget));
  if (forgotten && *forgotten) explorer.set(*shared, row.link_id, Change{Change::Removed{}});
}

asio::awaitable<void> start(std::shared_ptr<Shared> shared) {
  const Explorer& explorer = *shared->explorer();
  // With neither a marker file nor a row there is nothing to repair or follow, and the back-end is
  // not asked for its roots at all.
  auto repair_due = [shared] {
    const Explorer& explorer = *shared->explorer();
    std::error_code failed;
    // The overload with an error code does not throw; a marker that cannot be checked counts as
    // absent.
    if (const auto& marker = explorer.roots_file(); marker && std::filesystem::exists(*marker, failed))
      return true;
    return !explorer.store().rows().empty();
  };
  auto due = co_await rt::blocking(std::move(repair_due));
  if (!due || !*due) co_return;
  // Awaited before the tasks are spawned, so the repair and a task do not work on the roots at the
  // same time. If it fails, the tasks are started all the same.
  auto repair = [cf = explorer.cf(), rows = explorer.store().rows()] { return undo_stray_roots(*cf, rows); };
  auto undone = co_await rt::blocking(std::move(repair));
  if (undone && *undone > 0)
    spdlog::info(
        "{}", log_fields::line("badges: stray roots undone at start", {{"undone", std::to_string(*undone)}}));
  // Rows no longer wanted get a task as well, which finishes their removal.
  for (const Row& row : explorer.store().rows()) explorer.spawn(shared, row.link_id);
}

asio::awaitable<void> sign_out(std::shared_ptr<Shared> shared) {
  const Explorer& explorer = *shared->explorer();
  (void)explorer.sign_out();  // no task starts again behind this one
  const std::vector<Row> rows = explorer.store().rows();
  // Every task is stopped before the first root is reverted, or one still running could put badges
  // back.
  for (const Row& row : rows) {
    auto stopping = explorer.stop(row.link_id);
    co_await std::move(stopping);
  }
  for (const Row& row : rows) {
    auto job = [shared, row] {
      Explorer& explorer = *shared->explorer();
      CloudFiles& cf = *explorer.cf();
      const Tally tally = cfapi::revert_all(
          cf, row.root_path, [] { return true; }, [](std::uint64_t, std::uint64_t) {});
      // The root is unregistered only when no file failed.
      if (tally.failed() > 0 || !cf.unregister(row.root_id)) return false;
      // A wanted row stays in the store, so start() can bring its badges back.
      if (!row.wanted) (void)explorer.store().remove(row.link_id);  // kept in the file on failure
      return true;
    };
    auto undone = co_await rt::blocking(std::move(job));
    if (!undone || !*undone)
      spdlog::warn("badges: a root not undone at sign-out (repaired at the next start)");
  }
}

}  // namespace quelt::drive::runtime::explorer
