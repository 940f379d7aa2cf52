// The local watcher: one linked folder watched recursively through inotify, its raw notifications
// fed to its own stabilizer, batches of settled changes handed out by `next`. It adds `Rescan` (at
// start, every `rescan_every`, after a queue overflow, a watcher error, an event on the root
// itself or a watch re-established) and `RootChanged` (the root no longer passes its check), and
// re-establishes a lost watch with a doubling back-off.
//
//   auto watcher = LocalWatcher::start_with(link.local_root, link.root, link.id, {},
//   std::make_unique<OsLockProbe>()); for (;;) { auto batch = co_await watcher->next(); ... }   // on the
//   core's runtime
//
// `start_with` blocks (run it on the blocking pool). `next` runs its first collection on the
// blocking pool, the later ones with every idle watcher of the runtime (its Collector). Dropping
// the watcher stops watching.
// After start nothing fails outward: failures become log lines, `Rescan` and `RootChanged`.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/local/file_id.hpp"
#include "drive/local/stabilizer.hpp"
#include "drive/root.hpp"
#include "result.hpp"

namespace quelt::drive::local {

struct WatchConfig {
  std::chrono::nanoseconds quiet = std::chrono::seconds(3);
  std::chrono::nanoseconds rescan_every = std::chrono::seconds(600);
  std::chrono::nanoseconds poll_every = std::chrono::milliseconds(500);
  std::chrono::nanoseconds lock_report_after = std::chrono::seconds(600);
  std::chrono::nanoseconds backoff_min = std::chrono::seconds(1);
  std::chrono::nanoseconds backoff_max = std::chrono::seconds(60);
};

// Locks a mutex whatever an earlier holder did: a holder that failed unexpectedly has released it
// on its way out, leaving the data as it left them.
template <class M>
std::unique_lock<M> lock(M& mutex) {
  return std::unique_lock<M>(mutex);
}

class LocalWatcher {
 public:
  static std::expected<LocalWatcher, root::ScanError> start_with(const std::filesystem::path& root,
                                                                 FileId root_id, std::string link_id,
                                                                 WatchConfig config,
                                                                 std::unique_ptr<LockProbe> probe);

  // The next non-empty batch; waits `poll_every` between collections that found nothing, on
  // marks every idle watcher shares (the first wait up to twice as long, to reach them). A batch
  // collected while nobody waited comes with the next call.
  asio::awaitable<Result<std::vector<LocalEvent>>> next();

  // For a waiter that only asks whether anything changed: `heard` is called once (on another
  // strand) when a collection finds a batch, which is dropped unread. Collected at once when
  // something may wait, else on the marks idle watchers share, with them in one pool trip (each
  // mark still checks the root, which a move of a folder above it does not announce). Dropping the
  // returned handle stops it.
  struct Listening;
  std::shared_ptr<Listening> listen(const asio::any_io_executor& ex, std::function<void()> heard);

  // One collection at `now` into the waiting batch (what `next` runs on the blocking pool); a
  // `Rescan` or `RootChanged` already waiting is not added twice.
  void collect(Instant now);
  // The waiting batch, emptied.
  std::vector<LocalEvent> take();
  // One collection's events at `now`, past the waiting batch: for tests with their own instants.
  std::vector<LocalEvent> poll_at(Instant now);

  const std::filesystem::path& root() const { return m_root; }
  // Paths the stabilizer knows an identity for, and folders watched: for accounting.
  std::size_t known_paths() const;
  std::size_t watched_folders() const;
  // Tests: keeps the file-system watcher's thread from reading, so the kernel's queue fills up.
  void hold_reading(bool held);

  struct Inner;
  struct Out;

 private:
  LocalWatcher(std::shared_ptr<Inner> inner, std::shared_ptr<Out> out, std::filesystem::path root,
               FileId root_id, std::string link_id, std::chrono::nanoseconds poll_every);

  FileId m_root_id;
  std::chrono::nanoseconds m_poll_every;
  std::shared_ptr<Inner> m_inner;
  std::shared_ptr<Out> m_out;
  std::filesystem::path m_root;
  std::string m_link_id;
};

}  // namespace quelt::drive::local
