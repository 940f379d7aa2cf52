/*
 * Turns raw inotify notifications for one linked folder into batches of settled events, and brings
 * the watch back after the root was lost. Notifications wait in a queue shared with the
 * file-system watcher until a collection drains it, makes the paths relative, feeds the stabilizer
 * and appends the result to a waiting batch. `next`, `listen` and `collect` share that one
 * collection step. One mutex guards collecting and another the waiting batch; where both are held,
 * the collecting one is taken first.
 */
#include "drive/local/watcher.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "drive/local/collector.hpp"
#include "drive/local/inotify.hpp"
#include "drive/log_fields.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::local {

// What a collection reads and changes. It is held by shared pointer, so a collection still running
// on the pool keeps it alive after the `LocalWatcher` is gone.
struct LocalWatcher::Inner {
  std::mutex mutex;
  std::shared_ptr<RawQueue> events;
  Stabilizer stabilizer;
  Instant next_rescan;
  // Consulted only while `watching` is false.
  Instant next_rewatch;
  // The wait after the next failed attempt; it doubles with each failure and starts over with each
  // new loss.
  std::chrono::nanoseconds backoff;
  WatchConfig config;
  FileId root_id;
  std::unique_ptr<FsWatcher> watcher;
  std::filesystem::path root;
  std::string link_id;
  bool watching = true;
  // Set once the present loss was reported as `RootChanged`, so later failed checks stay silent; a
  // new loss clears it.
  bool announced = false;

  std::vector<LocalEvent> poll_at(Instant now);
  bool quiet(Instant now) const;
  std::optional<std::string> rel_path(const std::filesystem::path& path) const;
  bool root_is_linked_one() const;
  void rewatch(Instant now, bool& rescan, bool& root_changed);
};

// Kept apart from `Inner` with its own mutex, so a waiting batch can be taken while a collection
// is busy with the disk.
struct LocalWatcher::Out {
  std::mutex mutex;
  std::vector<LocalEvent> events;
};

namespace {

std::string quoted(const std::filesystem::path& path) {
  return log_fields::quoted(path);
}

// Holds the collecting mutex until the batch is appended, so two collections running at once
// cannot add their events in the wrong order. Taking the two mutexes the other way round anywhere
// else could deadlock.
void collect_into(LocalWatcher::Inner& inner, LocalWatcher::Out& out, Instant now) {
  auto inner_lock = lock(inner.mutex);
  std::vector<LocalEvent> list = inner.poll_at(now);
  if (list.empty()) return;
  auto out_lock = lock(out.mutex);
  for (LocalEvent& event : list) {
    // Only these two kinds are folded: three collections that nobody took, each with a `Rescan`,
    // leave one. Events about paths are appended even when an equal one waits.
    if ((event.is<LocalEvent::Rescan>() || event.is<LocalEvent::RootChanged>()) &&
        std::find(out.events.begin(), out.events.end(), event) != out.events.end()) {
      continue;
    }
    out.events.push_back(std::move(event));
  }
}

std::vector<LocalEvent> take_from(LocalWatcher::Out& out) {
  auto out_lock = lock(out.mutex);
  return std::exchange(out.events, {});
}

}  // namespace

// Matches on whole path pieces: under root "/a/b", "/a/b/c/d" gives "c/d", while "/a/bc" gives
// none because the character after the prefix is not "/". The root itself gives an empty string. A
// name that is not UTF-8 gives none, so its notification is dropped.
std::optional<std::string> LocalWatcher::Inner::rel_path(const std::filesystem::path& path) const {
  const std::string& full = path.native();
  const std::string& top = root.native();
  if (full == top) return std::string();
  if (full.size() <= top.size() || !full.starts_with(top) || full[top.size()] != '/') return std::nullopt;
  std::string rel = full.substr(top.size() + 1);
  if (!util::is_valid_utf8(rel)) return std::nullopt;
  return rel;
}

// Under the mutex.
bool LocalWatcher::Inner::quiet(Instant now) const {
  // A lost watch is never quiet, since an attempt to restore it may be due. Candidates that
  // already asked for a rescan do not count as unsettled.
  const auto& candidates = stabilizer.candidates();
  return watching && now < next_rescan && stabilizer.pending().empty() &&
         std::all_of(candidates.begin(), candidates.end(),
                     [](const auto& entry) { return entry.second.rescan_asked; });
}

// The cheap test made by each collection while watching: a folder must be at the root's path and
// have the linked identity. A different folder put in its place fails on the id.
bool LocalWatcher::Inner::root_is_linked_one() const {
  auto meta = meta_at(AT_FDCWD, root.c_str(), true);
  return meta && meta->is_folder() && meta->id == root_id;
}

// Runs the full root check before watching, so a folder that merely took over the path is not
// watched. Success asks for a rescan, because changes made during the gap were not seen. A failed
// check is announced once per loss; a failed watch on a good root is only logged.
void LocalWatcher::Inner::rewatch(Instant now, bool& rescan, bool& root_changed) {
  auto checked = root::check_root(root, root_id, link_id);
  if (checked) {
    auto watched = watcher->watch(root);
    if (watched) {
      spdlog::info("{}", log_fields::line("watching again", {{"root", quoted(root)}}));
      watching = true;
      backoff = config.backoff_min;
      rescan = true;
      return;
    }
    spdlog::debug("{}", log_fields::line("watch again failed", {{"error", watched.error().debug()}}));
  } else if (!announced) {
    spdlog::warn("{}", log_fields::line("linked root changed",
                                        {{"root", quoted(root)}, {"error", checked.error().debug()}}));
    announced = true;
    root_changed = true;
  }
  // With the default limits the waits after successive failures are 1, 2, 4, 8, 16, 32 and then 60
  // s, as 64 is cut to the maximum.
  next_rewatch = now + backoff;
  backoff = std::min(backoff * 2, config.backoff_max);
}

std::vector<LocalEvent> LocalWatcher::Inner::poll_at(Instant now) {
  bool rescan = false;
  bool watcher_error = false;
  bool root_changed = false;

  // Several notifications of one path in a collection make one touch: the stabilizer reads the
  // disk as it is now, whatever the notification said.
  std::vector<std::string> touched;
  std::unordered_set<std::string> seen;
  for (RawEvent& raw : events->drain()) {
    if (raw.overflow) {
      rescan = true;
    } else if (raw.error) {
      spdlog::warn(
          "{}", log_fields::line("watcher error, rescanning", {{"error", log_fields::quoted(*raw.error)}}));
      rescan = true;
      watcher_error = true;
    } else if (auto rel = rel_path(raw.path)) {
      if (rel->empty()) {
        rescan = true;
      } else if (seen.insert(*rel).second) {
        touched.push_back(std::move(*rel));
      }
    }
  }

  // A watcher error counts as a lost watch even when the root is intact, so the watch is rebuilt
  // from nothing.
  if (watching && (watcher_error || !root_is_linked_one())) {
    spdlog::warn("{}", log_fields::line("watch lost", {{"root", quoted(root)}}));
    watcher->unwatch_all();
    watching = false;
    // Due at once: the first attempt follows in this same collection, so a passing error can be
    // recovered without waiting.
    next_rewatch = now;
    backoff = config.backoff_min;
    announced = false;
    rescan = true;  // what the lost watch would have told is unknown
  }
  if (!watching && now >= next_rewatch) rewatch(now, rescan, root_changed);

  // While the watch is lost, what it reported and what waits in the stabilizer can tell nothing
  // about the linked folder: the rescan that comes with the watch back covers it.
  std::vector<LocalEvent> list;
  if (watching) {
    stabilizer.touch_all(touched, now);
    list = stabilizer.poll(now);
  }
  // The stabilizer's own `Rescan` is looked for only at the end of its list. It is merged into the
  // flag so that the batch carries one, at the front.
  if (!list.empty() && list.back().is<LocalEvent::Rescan>()) {
    list.pop_back();
    rescan = true;
  }
  if (root_changed && std::none_of(list.begin(), list.end(),
                                   [](const LocalEvent& e) { return e.is<LocalEvent::RootChanged>(); })) {
    list.insert(list.begin(), LocalEvent::RootChanged{});
  }
  // Inserted last so that it comes first: a loss whose root check fails gives `Rescan`, then
  // `RootChanged`. Any rescan restarts the periodic interval, whatever caused it.
  if (rescan || now >= next_rescan) {
    next_rescan = now + config.rescan_every;
    list.insert(list.begin(), LocalEvent::Rescan{});
  }
  return list;
}

std::expected<LocalWatcher, root::ScanError> LocalWatcher::start_with(const std::filesystem::path& root,
                                                                      FileId root_id, std::string link_id,
                                                                      WatchConfig config,
                                                                      std::unique_ptr<LockProbe> probe) {
  // Notifications are matched to the root by text prefix, so the watch, the stabilizer and `Inner`
  // must all use this one resolved path.
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(root::ScanError(error::IoError::from_error_code(ec)));
  if (auto checked = root::check_root(canonical, root_id, link_id); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  auto queue = std::make_shared<RawQueue>();
  auto watcher = FsWatcher::create(queue);
  if (!watcher) return std::unexpected(root::ScanError(error::IoError::other(watcher.error().display())));
  if (auto watched = (*watcher)->watch(canonical); !watched) {
    return std::unexpected(root::ScanError(error::IoError::other(watched.error().display())));
  }
  Stabilizer stabilizer(canonical, root_id, link_id, config.quiet, std::move(probe));
  stabilizer.set_lock_report_after(config.lock_report_after);
  const Instant now = std::chrono::steady_clock::now();
  // The watch is already in place and `next_rescan` is now, so the first collection yields a
  // `Rescan`, and changes made before that scan are queued rather than missed.
  auto inner = std::shared_ptr<Inner>(new Inner{.mutex = {},
                                                .events = std::move(queue),
                                                .stabilizer = std::move(stabilizer),
                                                .next_rescan = now,
                                                .next_rewatch = now,
                                                .backoff = config.backoff_min,
                                                .config = config,
                                                .root_id = root_id,
                                                .watcher = std::move(*watcher),
                                                .root = canonical,
                                                .link_id = link_id,
                                                .watching = true,
                                                .announced = false});
  return LocalWatcher(std::move(inner), std::make_shared<Out>(), canonical, root_id, std::move(link_id),
                      config.poll_every);
}

LocalWatcher::LocalWatcher(std::shared_ptr<Inner> inner, std::shared_ptr<Out> out, std::filesystem::path root,
                           FileId root_id, std::string link_id, std::chrono::nanoseconds poll_every)
    : m_root_id(root_id),
      m_poll_every(poll_every),
      m_inner(std::move(inner)),
      m_out(std::move(out)),
      m_root(std::move(root)),
      m_link_id(std::move(link_id)) {}

// Collects once on the pool, then waits on the shared collector until a batch turns up. The
// watcher must stay in place until that first collection is over, because `m_poll_every` is read
// after it.
asio::awaitable<Result<std::vector<LocalEvent>>> LocalWatcher::next() {
  const std::shared_ptr<Inner> inner = m_inner;
  const std::shared_ptr<Out> out = m_out;
  auto job = [inner, out]() -> Result<void> {
    collect_into(*inner, *out, std::chrono::steady_clock::now());
    return {};
  };
  CO_TRY_VOID(co_await rt::on_pool(std::move(job), rt::Unfinished::Io));
  if (std::vector<LocalEvent> batch = take_from(*out); !batch.empty()) co_return batch;
  // Idle from here: collected with every other idle watcher of the runtime.
  const auto collector = Collector::of(co_await asio::this_coro::executor);
  const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_poll_every);
  for (;;) {
    // Only reports that events wait and leaves them in the batch, so they are still there for a
    // later call if this waiter goes away.
    auto collect = [inner, out](Instant now) {
      collect_into(*inner, *out, now);
      auto out_lock = lock(out->mutex);
      return !out->events.empty();
    };
    auto found = collector->until_found(std::move(collect), every);
    CO_TRY_VOID(co_await std::move(found));
    std::vector<LocalEvent> batch = take_from(*out);
    // Another taker may have emptied the batch between the find and the take; the loop then waits
    // again.
    if (!batch.empty()) co_return batch;
  }
}

struct LocalWatcher::Listening {
  std::shared_ptr<Collector> collector;
  std::shared_ptr<Collector::Entry> entry;
  // Leaving the collector here ties the registration to the handle's lifetime.
  ~Listening() {
    if (collector) collector->leave(entry);
  }
};

std::shared_ptr<LocalWatcher::Listening> LocalWatcher::listen(const asio::any_io_executor& ex,
                                                              std::function<void()> heard) {
  const std::shared_ptr<Inner> inner = m_inner;
  const std::shared_ptr<Out> out = m_out;
  // Nothing queued, settling or due, and no batch waiting: the first collection can wait for the
  // shared mark. Busy collecting counts as not quiet.
  const bool quiet = [&] {
    if (!inner->events->empty()) return false;
    {
      // Tries the mutex instead of waiting for it, since a collection holds it while it checks the
      // root on disk and the caller should not block on that.
      std::unique_lock inner_lock(inner->mutex, std::try_to_lock);
      if (!inner_lock.owns_lock() || !inner->quiet(std::chrono::steady_clock::now())) return false;
    }
    auto out_lock = lock(out->mutex);
    return out->events.empty();
  }();
  // Unlike the one in `next`, this empties the batch, including events that waited from before,
  // and keeps only the fact that there were some.
  auto collect = [inner, out](Instant now) {
    collect_into(*inner, *out, now);
    auto out_lock = lock(out->mutex);
    return !std::exchange(out->events, {}).empty();
  };
  const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_poll_every);
  const auto collector = Collector::of(ex);
  auto entry = collector->listen(std::move(collect), !quiet, every, std::move(heard), ex);
  return std::make_shared<Listening>(collector, std::move(entry));
}

void LocalWatcher::collect(Instant now) {
  collect_into(*m_inner, *m_out, now);
}

std::vector<LocalEvent> LocalWatcher::take() {
  return take_from(*m_out);
}

// Bypasses the waiting batch, so a `Rescan` returned here is not compared with one already waiting
// there.
std::vector<LocalEvent> LocalWatcher::poll_at(Instant now) {
  auto inner_lock = lock(m_inner->mutex);
  return m_inner->poll_at(now);
}

// Waits for a running collection to finish, as the stabilizer is changed under the same mutex.
std::size_t LocalWatcher::known_paths() const {
  auto inner_lock = lock(m_inner->mutex);
  return m_inner->stabilizer.known().size();
}

// Takes no mutex: the `watcher` pointer is set at start and not replaced, even when a watch is
// lost and restored.
std::size_t LocalWatcher::watched_folders() const {
  return m_inner->watcher->watched();
}

void LocalWatcher::hold_reading(bool held) {
  m_inner->watcher->hold_reading(held);
}

}  // namespace quelt::drive::local
