// The sync status board: in memory, the sync state of every local path under every linked folder,
// for the file manager's badges. The status feed publishes each link's facts; the board turns them
// into an immutable lookup index, works out which paths changed since the previous publication and
// keeps the last 64 change sets in a versioned log. The badge keeper asks for single paths, for
// the changes since a version it knows, and waits on the version channel.
//
//   auto board = std::make_shared<StatusBoard>(PathRules{});
//   board->publish(std::move(facts));                   // the feed
//   PathAnswer answer = board->state("/home/ana/Drive/a.txt");
//   auto [version, changed] = board->changes_since(seen);
//   auto versions = board->subscribe();                 // co_await versions.changed()
//
// Threads. Any thread. Publications never interleave (`publishing` is held for the whole of
// publish and forget); readers take a shared reference to the current index under the read lock
// and compute outside it. Lock order: publishing, then the index lock (briefly, never held while
// the log is locked), then the log; the version channel is written last, outside every lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/status/changes.hpp"
#include "drive/status/index.hpp"
#include "drive/status/rules.hpp"
#include "drive/status/state.hpp"
#include "rt/watch.hpp"

namespace quelt::drive::status {

inline constexpr std::size_t kLogEntries = 64;

// The recorded change sets, oldest first, and the number of the last one (0 before any).
struct Log {
  std::deque<std::pair<std::uint64_t, ChangeSet>> entries;
  std::uint64_t version = 0;
};

// What changed from `old` to the links of a new publication, bounded over every root of both.
ChangeSet diff(const Index& old, const std::vector<LinkIndex>& links, bool windows);

class StatusBoard {
 public:
  // Not ready, an empty log at version 0.
  explicit StatusBoard(PathRules rules);
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  const PathRules& rules() const { return m_rules; }

  // Replaces the index (the board is ready from then on) and records what changed, if anything:
  // a new version in the log and on the version channel.
  void publish(std::vector<LinkFacts> facts);
  // Back to not ready; the log and the version stay.
  void forget();

  PathAnswer state(std::string_view path) const;
  // The root of every link of the current index, in index order.
  std::vector<std::string> roots() const;
  // The current version and what changed after `since`: every current root when the log no
  // longer reaches back that far.
  std::pair<std::uint64_t, ChangeSet> changes_since(std::uint64_t since) const;
  // The version channel: the log's version after each recorded change.
  rt::WatchReceiver<std::uint64_t> subscribe() const { return m_versions.subscribe(); }
  std::uint64_t version() const;
  // The current index, shared.
  std::shared_ptr<const Index> index() const;

 private:
  const PathRules m_rules;
  rt::Watch<std::uint64_t> m_versions{0};
  std::mutex m_publishing;
  mutable std::shared_mutex m_index_lock;
  std::shared_ptr<const Index> m_index;  // under m_index_lock
  mutable std::mutex m_log_mutex;
  Log m_log;  // under m_log_mutex
};

}  // namespace quelt::drive::status
