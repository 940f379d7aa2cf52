// The file-manager badge keeper of a signed-in drive: the badge store ("badges.json"), the
// cloud-files back-end, one badge task per link whose row asks for badges (or for their removal),
// the open connection of each followed root, and each link's live badge state, reported to the
// interface as the `Badges` drive event.
//
//   auto task = rt::spawn(executor, explorer::start(shared));   // at drive start: repair, then tasks
//   auto info = shared->explorer()->info(link_id);             // what the link's badges do now
//   co_await shared->explorer()->stop(link_id);                // the link's task ended, disconnected
//   co_await explorer::sign_out(shared);                        // at logout: every root undone
//
// No step here makes a row: unless "badges.json" already holds rows, no badge task runs. With this
// platform's back-end every connection is refused with "Réservé à Windows.".
//
// Threads. The live, task and connection maps each sit behind their own mutex, held for one map
// operation, never two at once and never across a wait. Badge tasks run on the runtime; every
// back-end, file and database call runs in a job on the blocking pool. A link's keeper is used by
// one job at a time, under its own mutex.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drive/cfapi/cloud_files.hpp"
#include "drive/cfapi/keeper.hpp"
#include "drive/cfapi/store.hpp"
#include "drive/status/board.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace quelt::drive::runtime {
class Shared;
}

namespace quelt::drive::runtime::explorer {

using quelt::drive::cfapi::CloudFiles;
using quelt::drive::cfapi::Connected;
using quelt::drive::cfapi::Keeper;
using quelt::drive::cfapi::Row;
using quelt::drive::cfapi::Store;
using quelt::drive::cfapi::Tally;

// The marker, in the data root, of badge roots this program may have left registered.
inline constexpr std::string_view kRootsFileName = ".explorer-roots";
// The longest of the doubling delays, and the wait after a clean pass.
inline constexpr std::chrono::seconds kLongest{600};
// The wait after a refused connection.
inline constexpr std::chrono::seconds kAfterRefusal{300};
// The poll while the status board has nothing published.
inline constexpr std::chrono::milliseconds kBoardPoll{200};
// The shortest time between two progress reports, the last one apart.
inline constexpr std::chrono::milliseconds kProgressEvery{250};

enum class State : std::uint8_t {
  Off = 0,       // nothing to show, or everything removed
  Starting = 1,  // connecting, or waiting after a refusal the message tells
  Shown = 2,     // connected, badges applied
  Removing = 3,  // badges being removed
};

// One link's live badge state.
struct Live {
  std::optional<std::string> message;  // why the link shows no badges yet
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  Tally tally;  // of the last pass or apply
  State state = State::Off;
  bool operator==(const Live&) const = default;
};

// What `info` answers.
struct ExplorerInfo {
  std::string link_id;
  std::optional<std::string> message;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t left = 0;      // the last tally's second counter
  std::uint64_t failures = 0;  // the last tally's failures by code, summed
  State state = State::Off;
  bool operator==(const ExplorerInfo&) const = default;
};

// The changes the badge steps make to a link's live state.
struct Change {
  struct Connecting {};
  struct Refused {
    std::string text;
  };
  struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  struct Shown {
    Tally tally;
  };
  struct Removing {};
  struct Removed {};
  std::variant<Connecting, Refused, Progress, Shown, Removing, Removed> value;
};

// `change` applied to `live`.
void apply(Live& live, Change change);

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// One running badge task.
struct Task {
  StopFlag stop;
  rt::Notify wake;
  rt::Task<void> handle;
};

// A link's keeper with the mutex its jobs hold for their whole run.
struct LockedKeeper {
  LockedKeeper(std::shared_ptr<CloudFiles> cf, std::filesystem::path root,
               const std::vector<std::string>& noted)
      : keeper(std::move(cf), std::move(root), noted) {}
  std::mutex mutex;
  Keeper keeper;  // under mutex
};

class Explorer {
 public:
  // Opens the store in the account's `directory`; the roots marker two levels above it.
  Explorer(std::shared_ptr<CloudFiles> cf, const std::filesystem::path& directory,
           std::shared_ptr<const rt::Clock> clock);
  Explorer(const Explorer&) = delete;
  Explorer& operator=(const Explorer&) = delete;
  ~Explorer();

  Store& store() const { return m_store; }
  const std::optional<std::filesystem::path>& roots_file() const { return m_roots_file; }
  const std::shared_ptr<CloudFiles>& cf() const { return m_cf; }
  const std::shared_ptr<const rt::Clock>& clock() const { return m_clock; }

  // Applies `change` to the link's live state, then notes the link's Badges drive event.
  void set(const Shared& shared, std::string_view link_id, Change change) const;
  // The link's live state; without one, Starting or Removing when the link has a row wanting or
  // refusing badges, else Off. Reads the store.
  ExplorerInfo info(std::string_view link_id) const;
  // Starts the link's badge task, unless signed out. A task recorded under that id is released
  // without being stopped: callers stop it first.
  void spawn(const std::shared_ptr<Shared>& shared, const std::string& link_id) const;
  // Asks the link's task to end, waits for its end, then disconnects the link.
  asio::awaitable<void> stop(std::string link_id) const;
  // Aborts every task and closes every connection; waits for nothing.
  void abort_all() const;

  // Sets the signed-out flag; its former value. From then on spawn starts nothing.
  bool sign_out() const { return m_signed_out.exchange(true); }
  bool signed_out() const { return m_signed_out.load(); }

  // The link's connection, replacing (and closing) one kept before.
  void keep_connection(const std::string& link_id, std::unique_ptr<Connected> connection) const;
  void drop_connection(std::string_view link_id) const;
  bool connected(std::string_view link_id) const;
  // Whether the link's task runs (it is recorded and has not ended).
  bool has_task(std::string_view link_id) const;

 private:
  mutable Store m_store;
  std::optional<std::filesystem::path> m_roots_file;
  std::shared_ptr<CloudFiles> m_cf;
  std::shared_ptr<const rt::Clock> m_clock;
  mutable std::mutex m_live_mutex;
  mutable std::map<std::string, Live, std::less<>> m_live;  // under m_live_mutex
  mutable std::mutex m_tasks_mutex;
  mutable std::map<std::string, Task, std::less<>> m_tasks;  // under m_tasks_mutex
  mutable std::mutex m_connections_mutex;
  mutable std::map<std::string, std::unique_ptr<Connected>, std::less<>> m_connections;  // under its mutex
  mutable std::atomic<bool> m_signed_out{false};
};

// Stores the keeper's noted paths in the link's row when they differ and the row still wants
// badges; a write error is dropped (the next call tries again). Blocking.
void save_noted(const Explorer& explorer, std::string_view link_id, LockedKeeper& keeper);

// ---- Naming and connecting a root (explorer_jobs.cpp); blocking ----

// The name the file manager shows the root under: "Quelt (name)", or "Quelt" alone when the name
// is the product word (any case) or the path has no last component.
std::string display_name(const std::filesystem::path& root_path, const std::optional<std::string>& top);
// The drive's title when the link is the top folder of its drive (and the title is not "Drive").
std::optional<std::string> top_drive_name(const Shared& shared, std::string_view link_id);
// The row's root registered (when it is not yet) and connected; else the text to show.
std::expected<std::unique_ptr<Connected>, std::string> begin(CloudFiles& cf, const Row& row,
                                                             const std::string& name);
// Whether the volume holding `path` is absent: its topmost ancestor cannot be read.
bool unplugged(const std::filesystem::path& path);

// When progress is reported: at most once per kProgressEvery, and always at the end.
class ProgressGate {
 public:
  explicit ProgressGate(rt::Clock::Instant began) : m_last(began) {}
  bool due(std::uint64_t done, std::uint64_t total, rt::Clock::Instant now);

 private:
  rt::Clock::Instant m_last;
};

// When a followed link's full passes come: the first at once; after a clean one kLongest later;
// after an unclean one the pass delay later, which starts at the period and doubles up to
// kLongest; after an apply with failures a period after the last one unless one is scheduled; and
// a period after the last one when a change touches a whole root of the link. Pure.
class Schedule {
 public:
  explicit Schedule(rt::Clock::Duration period) : m_period(period), m_pass_delay(period) {}

  // Whether a full pass is to run at `now`.
  bool pass_now(rt::Clock::Instant now) const;
  // How long to wait from `now` for the next one (never below zero).
  rt::Clock::Duration wait(rt::Clock::Instant now) const;
  // A full pass begins.
  void began(rt::Clock::Instant now);
  // It ended with a tally (not one a stop cut short).
  void passed(const Tally& tally);
  // An apply ended with that many failures.
  void applied(std::uint64_t failures);
  // A full pass is wanted (a wait ran out, or a change touched a whole root).
  void make_due() { m_due = true; }

  bool due() const { return m_due; }
  rt::Clock::Duration pass_delay() const { return m_pass_delay; }
  std::optional<rt::Clock::Duration> retry_in() const { return m_retry_in; }

 private:
  rt::Clock::Duration m_period;
  std::optional<rt::Clock::Instant> m_last_pass;
  bool m_due = true;
  rt::Clock::Duration m_pass_delay;
  std::optional<rt::Clock::Duration> m_retry_in;
};

// A pass is clean when nothing was left and no failure counted.
bool clean(const Tally& tally);

// ---- The jobs (explorer_jobs.cpp); each runs once on the blocking pool ----

// The whole root brought in line with the board; progress reported as Progress changes when
// `show_progress`. The scan's failure fails it.
quelt::drive::cfapi::IoResult<Tally> full_pass(const std::shared_ptr<Shared>& shared, LockedKeeper& keeper,
                                               const StopFlag& stop, const std::string& link_id,
                                               bool show_progress);
// The changed paths brought in line with the board.
Tally follow_changes(const Shared& shared, LockedKeeper& keeper,
                     const std::vector<std::filesystem::path>& changed);
// The root's placeholders reverted and the root unregistered: true when the root is gone.
bool remove_root(const std::shared_ptr<Shared>& shared, const std::filesystem::path& root_path,
                 const std::string& root_id, const StopFlag& stop, const std::string& link_id);
// Roots of ours that no row claims, undone where their volume is present; how many were found.
std::uint64_t undo_stray_roots(CloudFiles& cf, const std::vector<Row>& rows);

// ---- The badge steps (explorer_tasks.cpp); tasks on the runtime ----

// The link's badge task: connects and follows a row that wants badges, removes the badges of one
// that does not, until the row is gone or the stop flag is set.
asio::awaitable<void> keep(std::string link_id, std::shared_ptr<Shared> shared, StopFlag stop,
                           rt::Notify wake);
// The removal of one link's badges; the row is removed once its root is gone.
asio::awaitable<void> undo(std::shared_ptr<Shared> shared, Row row, StopFlag stop);
// At drive start: stray roots of ours undone when a repair is due, then one task per row.
asio::awaitable<void> start(std::shared_ptr<Shared> shared);
// At logout, before the drive signs out: no task starts again, every task stopped, every root
// reverted and unregistered; rows not wanted whose root is undone are removed.
asio::awaitable<void> sign_out(std::shared_ptr<Shared> shared);

}  // namespace quelt::drive::runtime::explorer
