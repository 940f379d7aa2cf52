// The status feed: keeps the sync status board current while somebody wants badges. Drive events
// tell it which links changed (`heard`); its task waits for them, lets a burst settle for 300 ms,
// gathers the facts of every link (the state database, the transfer activity, the receive gate and
// the links' in-memory status) on the blocking pool and publishes them on the board. With no
// client for its idle window it forgets the board and its cache and sleeps until one comes.
//
//   Feed feed(std::nullopt, 120s);                    // made with the drive
//   feed.heard(DriveEvent{DriveEvent::Link{id}});     // every drive note, before the listener
//   ++*feed.clients(); if (zero) feed.demand().notify_one();   // a client registers
//   auto task = rt::spawn(executor, status::run(shared));      // aborted with the drive
//
// Threads. Any thread may hear events and read the feed; the task alone gathers and publishes,
// one gather at a time, with its own read-only connection under its own mutex. No lock of the feed
// is held across a wait.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drive/engine/issues.hpp"
#include "drive/status.hpp"
#include "drive/status_endpoint.hpp"
#include "ffi/drive_event.hpp"
#include "result.hpp"
#include "rt/cancel.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "sqlite.hpp"

namespace quelt::drive::runtime {
class Shared;
}

namespace quelt::drive::runtime::status {

using quelt::drive::status::LinkFacts;
using quelt::drive::status::PathState;
using quelt::drive::status::StatusBoard;

// Links heard as changed since the last gather; `all`: every link must be read again.
struct HeardLinks {
  std::set<std::string, std::less<>> links;
  bool all = true;
};

// The task's memory of one link between gathers.
struct Cached {
  std::string root;  // the link's local root when the entry was made
  std::vector<std::string> spellings;
  std::shared_ptr<const quelt::drive::status::Known> known;
};
using Cache = std::map<std::string, Cached, std::less<>>;

// The feed's own read-only connection to the state database, with the statement of a link's known
// paths prepared once.
struct Reader {
  explicit Reader(sqlite::Connection connection) : connection(std::move(connection)) {}
  sqlite::Connection connection;
  std::optional<sqlite::Statement> known_paths;
};

class Feed {
 public:
  // An empty board with both path-rule switches off; every link to be read at the first gather.
  Feed(std::optional<std::string> option_text, std::chrono::milliseconds idle_window);
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Notes which links an event concerns (every link, or one) and wakes the task.
  void heard(const ffi::drive::DriveEvent& event);
  // How long before the feed counts as idle: none while a client is registered (or `live` is set),
  // zero when no demand was ever recorded or the idle window has passed since the last one.
  std::optional<std::chrono::steady_clock::duration> idle_in() const;
  // The heard links, leaving none in their place.
  HeardLinks take_heard();
  // Every link to be read again at the next gather.
  void hear_all();
  // The account signs out: the token is cancelled and `live` cleared; its former value.
  bool sign_out();

  const std::shared_ptr<StatusBoard>& board() const { return m_board; }
  // Registered clients; a client adds itself and, when idle_in() answered zero, signals demand.
  const std::shared_ptr<std::atomic<std::uint64_t>>& clients() const { return m_clients; }
  const rt::Notify& demand() const { return m_demand; }
  const rt::Notify& wake() const { return m_wake; }
  const rt::CancelToken& token() const { return m_token; }
  bool live() const { return m_live.load(); }
  const std::optional<std::string>& option_text() const { return m_option_text; }
  std::chrono::milliseconds idle_window() const { return m_idle_window; }

  // How many gathers ran.
  std::uint64_t gathers() const { return m_gathers.load(); }
  void count_gather() { ++m_gathers; }

 private:
  // Kept for a local query endpoint, which this program never opens; so is `endpoint`.
  const std::optional<std::string> m_option_text;
  const std::chrono::milliseconds m_idle_window;
  const std::shared_ptr<StatusBoard> m_board;
  const std::shared_ptr<std::atomic<std::uint64_t>> m_clients =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  rt::CancelToken m_token;
  rt::Notify m_wake;
  rt::Notify m_demand;
  mutable std::mutex m_heard_mutex;
  HeardLinks m_heard;  // under m_heard_mutex
  rt::Mutex m_endpoint_mutex;
  std::optional<quelt::drive::status_endpoint::Endpoint> m_endpoint;  // under m_endpoint_mutex; stays empty
  // Nothing in this program records a demand nor sets `live`: the feed works exactly while a
  // client is registered.
  mutable std::mutex m_demand_mutex;
  std::optional<std::chrono::steady_clock::time_point> m_last_demand;  // under m_demand_mutex
  std::atomic<bool> m_live{false};
  std::atomic<std::uint64_t> m_gathers{0};
};

// The account's state database through a new connection that refuses every write.
Result<sqlite::Connection> open(const std::filesystem::path& account_dir);

// The ways a local root may be written: as given, then its canonical form (symbolic links
// resolved) when it can be computed and differs; invalid UTF-8 replaced in both.
std::vector<std::string> spellings(std::string_view root);

// The state an issue of that kind marks its path with; none for kinds that mark nothing.
std::optional<PathState> issue_state(quelt::drive::engine::IssueKind kind);

// The facts of every link, one per drive_link row in row order: marks from running and planned
// transfers, queued operations, issues, holds and remote entries not yet applied; known paths read
// again for the links heard as changed (the cache keeps the others); flags from the links' status,
// the receive gate and the rows. Takes the heard links. Any database error fails it. Blocking.
Result<std::vector<LinkFacts>> gather(const Shared& shared, Reader& reader, Cache& cache);

// The feed task; see the top of this file. Ends only when the database cannot be opened.
asio::awaitable<void> run(std::shared_ptr<Shared> shared);

}  // namespace quelt::drive::runtime::status
