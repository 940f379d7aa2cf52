// The drive side of a signed-in core: the sync engine of the account, the state every drive task
// and facade call shares (`Shared`), one follow task per linked folder running the engine's rounds
// and keeping that link's status (link_status.hpp), and the background tasks that route the offline
// queue's events and the transfer activity to the listener.
//
//   auto drive = TRY(Runtime::open(executor, session, queue, notifier, revoked, options));
//   drive->shared()->wake(link_id);               // that link's next round, now
//   TRY_VOID(drive->pause(link_id, true));        // no round until resumed
//   drive.reset();                                // aborts every task, waits for none
//
// Threads. Opening runs on the core's runtime (it spawns tasks). Every other operation may be
// called from any thread. The links table and the heard maps each sit behind their own plain mutex,
// held for one map operation only: never two at once, never across a wait; under the links mutex
// nothing is done but finding a slot, waking a link and aborting a task. A link's status is read
// and changed under its slot's own mutex, taken with no other held.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drive/activity.hpp"
#include "drive/cfapi/cloud_files.hpp"
#include "drive/engine/config.hpp"
#include "drive/engine/engine.hpp"
#include "drive/gate.hpp"
#include "drive/link.hpp"
#include "drive/runtime/link_status.hpp"
#include "drive/runtime/remote_records.hpp"
#include "ffi/drive_event.hpp"
#include "ffi/drive_everything_records.hpp"
#include "ffi/drive_records.hpp"
#include "ffi/listener.hpp"
#include "ffi/records.hpp"
#include "net/bucket.hpp"
#include "queue.hpp"
#include "result.hpp"
#include "rt/broadcast.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "session.hpp"
#include "sqlite.hpp"

namespace quelt::drive::runtime {

namespace status {
class Feed;
}
namespace explorer {
class Explorer;
}

// Edits the engine's settings once, before the engine is built (tests shorten its delays).
using EngineHook = std::function<void(quelt::drive::engine::EngineConfig&)>;

struct DriveOptions {
  // Kept by the status feed.
  std::optional<std::string> status_text;
  // The longest wait of a follow task between two rounds.
  std::chrono::milliseconds follow_interval{30'000};
  std::chrono::milliseconds status_idle_window{120'000};
  std::chrono::milliseconds badge_period{30'000};
  // Shared by every start.
  std::shared_ptr<const EngineHook> engine_hook;
  // The file-manager badges' back-end; none: drive::cfapi::Unsupported.
  std::shared_ptr<quelt::drive::cfapi::CloudFiles> badge_backend;
  // What the badge keeper's waits run on; none: the steady clock.
  std::shared_ptr<const rt::Clock> badge_clock;
  // Whether follow tasks watch their folders.
  bool watch = true;
};

namespace everything {

// The sync-everything runner's wake-up: a poke sets the flag, then wakes the runner.
class State {
 public:
  void poke() const {
    m_pokes->fetch_add(1);
    m_poked->store(true);
    m_wake.notify_one();
  }
  // Whether a poke came since the last take.
  bool take_poked() const { return m_poked->exchange(false); }
  // How many pokes came so far (the runner takes the flag itself).
  std::uint64_t pokes() const { return m_pokes->load(); }
  // The runner ended a reconciliation, and how many it ended so far.
  void passed() const { m_passes->fetch_add(1); }
  std::uint64_t passes() const { return m_passes->load(); }
  const rt::Notify& wake() const { return m_wake; }

 private:
  std::shared_ptr<std::atomic<bool>> m_poked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> m_pokes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> m_passes = std::make_shared<std::atomic<std::uint64_t>>(0);
  rt::Notify m_wake;
};

}  // namespace everything

// Organisation and drive names learnt from other features.
struct Heard {
  std::map<std::string, std::string, std::less<>> organisations;  // name by organisation id
  // Per organisation id, (space id, label) pairs in the order given.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> drives;
};

// Looks texts up by view, without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Names by organisation id, titles by link id.
using Names = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// The organisations' names that notifications, discussions and sync-everything stored, in that
// order of precedence (the last read wins); blank names are left out. Any failure, a column
// neither text nor null included, fails the whole read.
Result<Names> stored_organisation_names(sqlite::Connection& db);

// Each link's drive title from the organisations' names (heard ones laid over stored ones by the
// caller) and the heard spaces: the space's label where the organisation has several, with the
// organisation's name when the links and heard organisations span more than one organisation;
// otherwise the organisation's name.
Names link_titles(const std::vector<quelt::drive::link::Link>& links, const Names& names, const Heard& heard);

// A link the drive knows: its slot and, while followed, its follow task's handle (dropping the
// handle aborts the task).
struct Known {
  std::shared_ptr<const LinkSlot> slot;
  rt::Task<void> task;
};

// The state shared by the runtime, every drive task and every facade call that needs it. Released
// with its last reference, in the declaration order below.
class Shared {
 public:
  Shared(std::shared_ptr<quelt::drive::engine::Engine> engine, session::Session session, std::string user_id,
         queue::Queue queue, ffi::Notifier notifier, ffi::RevokedFlag revoked, DriveOptions options,
         quelt::drive::activity::Activity activity, net::Throttle throttle,
         quelt::drive::gate::ReceiveGate gate, asio::any_io_executor executor);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const std::shared_ptr<quelt::drive::engine::Engine>& engine() const { return m_engine; }
  const session::Session& session() const { return m_session; }
  const std::string& user_id() const { return m_user_id; }
  const queue::Queue& queue() const { return m_queue; }
  const ffi::Notifier& notifier() const { return m_notifier; }
  const ffi::RevokedFlag& revoked() const { return m_revoked; }
  const DriveOptions& options() const { return m_options; }
  const quelt::drive::activity::Activity& activity() const { return m_activity; }
  const net::Throttle& throttle() const { return m_throttle; }
  const quelt::drive::gate::ReceiveGate& gate() const { return m_gate; }
  const everything::State& everything() const { return m_everything; }
  const asio::any_io_executor& executor() const { return m_executor; }

  // Wakes the link's follow task; an id without one is ignored.
  void wake(std::string_view id) const;
  void wake_all() const;
  // Whether the link's status says paused; false without a status.
  bool paused(std::string_view id) const;
  // Applies `update` to the link's status under its slot's lock, the slot and a default status made
  // first.
  template <class Update>
  void set(std::string_view id, Update&& update) const {
    slot_of(id)->update(std::forward<Update>(update));
  }
  // A copy of the link's status; none before anything set it.
  std::optional<LinkStatus> status(std::string_view id) const;
  // The link's slot, none for an id the drive does not know.
  std::shared_ptr<const LinkSlot> slot(std::string_view id) const;
  // Tells the status feed, then the listener, as a drive note.
  void note(ffi::drive::DriveEvent event) const;
  // The status feed (drive/runtime/status.hpp), made with the shared state.
  const std::shared_ptr<status::Feed>& feed() const { return m_feed; }
  // The file-manager badge keeper (drive/runtime/explorer.hpp), made with the shared state.
  const std::shared_ptr<explorer::Explorer>& explorer() const { return m_explorer; }
  // A copy of every link's status by link id (texts copied, path lists shared), each taken under its
  // slot's lock.
  std::map<std::string, LinkStatus, std::less<>> statuses() const;

  // ---- Names heard during this signed-in state (heard.cpp) ----

  // Each (organisation id, name) pair's name, as given, replacing an earlier one; a name blank
  // once trimmed is not stored.
  void heard_organisations(const std::vector<std::pair<std::string, std::string>>& pairs) const;
  // The organisation's spaces as (id, label) pairs, replacing the ones heard before.
  void heard_drives(std::string_view organisation_id, const std::vector<DriveSpaceInfo>& spaces) const;
  // The title of each link's drive, by link id, from the stored names under the engine's lock
  // (released first), then the heard ones under the heard lock. A failed read of the stored names
  // is logged and titles come from heard names alone. Blocking.
  Names drive_names(const std::vector<quelt::drive::link::Link>& links) const;
  // A copy of the heard organisations' names, by id.
  std::map<std::string, std::string, std::less<>> heard_organisation_names() const;

  // ---- Sync-everything (drive/runtime/everything.hpp) ----

  // Why an organisation's folders are not synced, by organisation id: the last reconciliation's.
  using Problems = std::map<std::string, std::string, std::less<>>;
  Problems everything_problems() const;
  void set_everything_problems(Problems problems) const;
  // Keeps `state` as the last told; true when one was told before and differed.
  bool everything_told(ffi::drive::everything::DriveEverythingInfo state) const;

  // ---- The links table (for start_following, pause and teardown) ----

  // The link's slot, made when the drive did not know the link.
  std::shared_ptr<const LinkSlot> slot_of(std::string_view id) const;
  // Keeps the link's follow task; the one it replaces is aborted.
  void keep_follow(const std::string& id, rt::Task<void> task) const;
  bool follows(std::string_view id) const;
  // The link's follow task, taken out of the table (the link is no longer woken); none without one.
  std::optional<rt::Task<void>> take_follow(std::string_view id) const;
  // Drops the link's slot and so its status; a link followed again meanwhile keeps its slot, its
  // status dropped.
  void forget_status(std::string_view id) const;
  // Every follow task, taken out of the table and aborted.
  void abort_follows() const;

 private:
  // C++ releases members last declared first: they are declared in reverse so that the engine goes
  // first and the heard names last.
  asio::any_io_executor m_executor;
  mutable std::mutex m_heard_mutex;
  mutable Heard m_heard;  // under m_heard_mutex
  mutable std::mutex m_problems_mutex;
  mutable Problems m_problems;  // under m_problems_mutex
  mutable std::mutex m_told_mutex;
  mutable std::optional<ffi::drive::everything::DriveEverythingInfo> m_told;  // under m_told_mutex
  everything::State m_everything;
  quelt::drive::gate::ReceiveGate m_gate;
  net::Throttle m_throttle;
  quelt::drive::activity::Activity m_activity;
  std::shared_ptr<explorer::Explorer> m_explorer;  // made from the options before they are kept
  std::shared_ptr<status::Feed> m_feed;            // made from the options before they are kept
  DriveOptions m_options;
  ffi::RevokedFlag m_revoked;
  ffi::Notifier m_notifier;
  mutable std::mutex m_links_mutex;
  mutable std::map<std::string, Known, std::less<>> m_links;  // under m_links_mutex
  queue::Queue m_queue;
  std::string m_user_id;
  session::Session m_session;
  std::shared_ptr<quelt::drive::engine::Engine> m_engine;
};

// Starts (or restarts) the link's follow task on the link's slot (its status carries over): spawned
// first, then kept, aborting the task of that id it replaces.
void start_following(const std::shared_ptr<Shared>& shared, quelt::drive::link::Link link);

// One queue event applied to the drive: a link's drive lane is noted (a conflict wakes the link
// first); the network coming back wakes every link and pokes sync-everything.
void drive_news(const Shared& shared, const queue::Event& event);

// ---- The drive's tasks (follow.cpp) ----

enum class After { GoOn, End };
// What follows a round of the link: the receive gate told, the status in its slot settled, the link
// noted (and its kept conflicts), and for a revoked or missing session the one session-revoked note
// and the end of the follow task.
After round_over(const Shared& shared, const LinkSlot& slot,
                 const Result<quelt::drive::engine::SyncReport>& result);

// Runs the link's rounds until aborted, or until a round meets a revoked or missing session; the
// link's status is kept in `slot`.
asio::awaitable<void> follow(std::shared_ptr<Shared> shared, quelt::drive::link::Link link,
                             std::shared_ptr<const LinkSlot> slot);
// Samples the transfer activity and tells the listener while something moves.
asio::awaitable<void> tick(std::shared_ptr<Shared> shared);
// Hands each queue event to drive_news; missed events wake every link.
asio::awaitable<void> queue_events(std::shared_ptr<Shared> shared,
                                   rt::BroadcastReceiver<queue::Event> events);

class Runtime {
  struct Private {};

 public:
  // Builds the engine with the session's device name and network throttle, reads the links, and
  // starts one follow task per link and the background tasks. The first error is returned, with
  // no task left behind.
  static Result<std::unique_ptr<Runtime>> open(const asio::any_io_executor& executor,
                                               const session::Session& session, const queue::Queue& queue,
                                               ffi::Notifier notifier, ffi::RevokedFlag revoked,
                                               DriveOptions options);

  Runtime(Private, std::shared_ptr<Shared> shared, rt::Task<void> events, rt::Task<void> tick);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Signs the status feed out, aborts the background tasks and the badge tasks, then every follow
  // task; waits for none.
  ~Runtime();

  const std::shared_ptr<Shared>& shared() const { return m_shared; }

  // Sets or clears the link's paused flag; resuming wakes the link. InvalidInput "liaison
  // inconnue" for an id without a follow task.
  Result<void> pause(std::string_view id, bool paused) const;
  // Wakes that link (an unknown id is ignored), or without one every link and sync-everything.
  void sync_now(const std::optional<std::string>& link_id) const;

  // ---- Held work (runtime.cpp); blocking ----
  // Each stores the engine's change first; only a stored change wakes the link, for a round at once.

  // The moves held after failing too often are tried again.
  Result<void> retry_held(std::string_view link_id) const;
  // A stopped link runs again, with a full listing of its remote folder.
  Result<void> resume_link(std::string_view link_id) const;
  // The held mass deletion is carried out at the link's next round.
  Result<void> confirm_deletions(std::string_view link_id) const;

  // The file-manager badges come off every root (explorer::sign_out, on the runtime's executor);
  // a failure of that is dropped. The caller keeps the runtime until it ends.
  asio::awaitable<void> take_badges_off() const;

  // The organisations' names the facade read, heard as Shared::heard_organisations does.
  void heard_organisations(const std::vector<ffi::OrganisationInfo>& organisations) const;

  // The account signs out of this drive: the status feed's token is cancelled and its live flag
  // cleared; the flag's former value.
  bool signed_out() const;

  // ---- Views for the interface (views.cpp, activity_view.cpp); blocking ----

  // Every link in creation order with its title, status and counts. The first failed read ends the
  // call: never a partial list.
  Result<std::vector<ffi::drive::DriveLinkInfo>> links() const;
  // The issues of that link, or of every link in creation order; an unknown id has none.
  Result<std::vector<ffi::drive::DriveIssueInfo>> issues(std::optional<std::string_view> link_id) const;
  // What moves and waits now. A queue read or the read of the stored operations failing fails the
  // call. Takes a speed sample; tells the accounting it is idle when nothing runs or waits.
  Result<ffi::drive::DriveActivity> activity() const;

 private:
  using EngineAction = Result<void> (quelt::drive::engine::Engine::*)(std::string_view);
  Result<void> act_then_wake(EngineAction action, std::string_view link_id) const;

  std::shared_ptr<Shared> m_shared;
  rt::Task<void> m_status;      // the status feed task
  rt::Task<void> m_explorer;    // the badge keeper's start
  rt::Task<void> m_everything;  // the sync-everything runner
  rt::Task<void> m_events;
  rt::Task<void> m_tick;
};

}  // namespace quelt::drive::runtime
