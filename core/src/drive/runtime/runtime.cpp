/*
 * Holds the live state of a signed-in drive and starts and ends its tasks. Facade calls and queue
 * events reach a link through the table in `Shared`, which maps its id to a slot and a follow
 * task; waking the slot asks that task for a round, and news goes out through `Shared::note`.
 * Runtime::open does everything that can fail before it spawns anything, and the destructor aborts
 * what was spawned.
 */
#include "drive/runtime/runtime.hpp"

#include <utility>

#include "drive/cfapi/unsupported.hpp"
#include "drive/runtime/everything.hpp"
#include "drive/runtime/explorer.hpp"
#include "drive/runtime/status.hpp"
#include "error.hpp"

namespace quelt::drive::runtime {

namespace engine = quelt::drive::engine;

// Members are initialised in their declaration order, whatever the order written here. The
// explorer and the feed read `options` and `session` before m_options and m_session move from
// them, so declaring those two members earlier would hand the explorer and the feed moved-from
// values.
Shared::Shared(std::shared_ptr<engine::Engine> engine, session::Session session, std::string user_id,
               queue::Queue queue, ffi::Notifier notifier, ffi::RevokedFlag revoked, DriveOptions options,
               quelt::drive::activity::Activity activity, net::Throttle throttle,
               quelt::drive::gate::ReceiveGate gate, asio::any_io_executor executor)
    : m_executor(std::move(executor)),
      m_gate(std::move(gate)),
      m_throttle(std::move(throttle)),
      m_activity(std::move(activity)),
      m_explorer(std::make_shared<explorer::Explorer>(
          options.badge_backend ? options.badge_backend
                                : std::make_shared<quelt::drive::cfapi::Unsupported>(),
          session.dir(), options.badge_clock ? options.badge_clock : rt::Clock::system())),
      m_feed(std::make_shared<status::Feed>(options.status_text, options.status_idle_window)),
      m_options(std::move(options)),
      m_revoked(std::move(revoked)),
      m_notifier(std::move(notifier)),
      m_queue(std::move(queue)),
      m_user_id(std::move(user_id)),
      m_session(std::move(session)),
      m_engine(std::move(engine)) {}

void Shared::wake(std::string_view id) const {
  std::lock_guard lock(m_links_mutex);
  auto it = m_links.find(id);
  // A slot whose task was taken out is not notified, so no permit is left there for a task started
  // later.
  if (it != m_links.end() && it->second.task.valid()) it->second.slot->wake().notify_one();
}

void Shared::wake_all() const {
  std::lock_guard lock(m_links_mutex);
  for (const auto& [id, known] : m_links) {
    if (known.task.valid()) known.slot->wake().notify_one();
  }
}

bool Shared::paused(std::string_view id) const {
  const auto found = slot(id);
  return found && found->paused();
}

std::optional<LinkStatus> Shared::status(std::string_view id) const {
  const auto found = slot(id);
  if (!found) return std::nullopt;
  return found->status();
}

// Answers a shared reference, not a pointer into the table: `paused` and `status` lock the slot
// after the table's lock is released, and forget_status may erase the entry in between.
std::shared_ptr<const LinkSlot> Shared::slot(std::string_view id) const {
  std::lock_guard lock(m_links_mutex);
  auto it = m_links.find(id);
  if (it == m_links.end()) return nullptr;
  return it->second.slot;
}

// The search and the insertion happen under one hold of the lock, so two callers asking for a new
// id get the same slot. The entry starts with an empty task: the link is known, but `follows`
// stays false until keep_follow.
std::shared_ptr<const LinkSlot> Shared::slot_of(std::string_view id) const {
  std::lock_guard lock(m_links_mutex);
  auto it = m_links.find(id);
  if (it == m_links.end()) {
    std::string key(id);
    auto slot = std::make_shared<LinkSlot>(key);
    it = m_links.emplace(std::move(key), Known{std::move(slot), {}}).first;
  }
  return it->second.slot;
}

// Not a snapshot of one instant: each status is copied at its own moment. A link without a status
// is left out, while one erased after the gathering can still appear.
std::map<std::string, LinkStatus, std::less<>> Shared::statuses() const {
  // The slots are gathered first, so that no slot's lock is taken under the table's.
  std::vector<std::shared_ptr<const LinkSlot>> slots;
  {
    std::lock_guard lock(m_links_mutex);
    slots.reserve(m_links.size());
    for (const auto& [id, known] : m_links) slots.push_back(known.slot);
  }
  std::map<std::string, LinkStatus, std::less<>> statuses;
  for (const auto& each : slots) {
    if (auto status = each->status()) statuses.emplace(each->id(), std::move(*status));
  }
  return statuses;
}

void Shared::note(ffi::drive::DriveEvent event) const {
  // The feed must hear the event first, because the next line moves it away.
  m_feed->heard(event);
  m_notifier.send(ffi::Note{ffi::Note::Drive{std::move(event)}});
}

Shared::Problems Shared::everything_problems() const {
  std::lock_guard lock(m_problems_mutex);
  return m_problems;
}

void Shared::set_everything_problems(Problems problems) const {
  std::lock_guard lock(m_problems_mutex);
  // The former map leaves in the parameter, which is destroyed after the lock, so freeing its
  // texts does not lengthen the hold.
  m_problems.swap(problems);
}

// Told A, then A, then B, it answers false, false, true: the first state has nothing to differ
// from, and the repeat changes nothing.
bool Shared::everything_told(ffi::drive::everything::DriveEverythingInfo state) const {
  std::lock_guard lock(m_told_mutex);
  // Compared before the move below, which empties `state`.
  const bool changed = m_told && *m_told != state;
  if (!m_told || changed) m_told = std::move(state);
  return changed;
}

void Shared::keep_follow(const std::string& id, rt::Task<void> task) const {
  std::lock_guard lock(m_links_mutex);
  auto it = m_links.find(id);
  // Repeats what slot_of does instead of calling it: slot_of locks the same mutex, which is not
  // recursive.
  if (it == m_links.end()) it = m_links.emplace(id, Known{std::make_shared<LinkSlot>(id), {}}).first;
  it->second.task.abort();
  // Released under the lock: nothing else runs in a task handle's release than its abort.
  it->second.task = std::move(task);
}

bool Shared::follows(std::string_view id) const {
  std::lock_guard lock(m_links_mutex);
  auto it = m_links.find(id);
  return it != m_links.end() && it->second.task.valid();
}

std::optional<rt::Task<void>> Shared::take_follow(std::string_view id) const {
  std::lock_guard lock(m_links_mutex);
  auto it = m_links.find(id);
  if (it == m_links.end() || !it->second.task.valid()) return std::nullopt;
  // Leaves an empty handle in the entry, so the link counts as not followed while its slot and
  // status stay until forget_status.
  return std::exchange(it->second.task, rt::Task<void>{});
}

void Shared::forget_status(std::string_view id) const {
  std::shared_ptr<const LinkSlot> followed;
  {
    std::lock_guard lock(m_links_mutex);
    auto it = m_links.find(id);
    if (it == m_links.end()) return;
    // A link followed again meanwhile keeps its task; only its status goes.
    if (!it->second.task.valid()) {
      // Drops only the table's reference; a reader still holding the slot keeps it alive.
      m_links.erase(it);
      return;
    }
    // Carried out of the block so that `clear` takes the slot's lock with the table's already
    // released.
    followed = it->second.slot;
  }
  followed->clear();
}

// The entries stay with empty handles, so the statuses can still be read afterwards.
void Shared::abort_follows() const {
  std::lock_guard lock(m_links_mutex);
  for (auto& [id, known] : m_links) {
    known.task.abort();
    known.task = rt::Task<void>{};
  }
}

void start_following(const std::shared_ptr<Shared>& shared, quelt::drive::link::Link link) {
  // A restarted link finds its former slot here, so one that was paused stays paused.
  std::shared_ptr<const LinkSlot> slot = shared->slot_of(link.id);
  // Copied before `link` is moved into the coroutine; keep_follow still needs it.
  std::string id = link.id;
  auto task = rt::spawn(shared->executor(), follow(shared, std::move(link), std::move(slot)));
  shared->keep_follow(id, std::move(task));
}

namespace {

// The link id of a drive lane.
const std::string* drive_link(const queue::Lane& lane) {
  // Points into the lane, so it is valid only as long as the event that holds it.
  return lane.kind() == queue::Lane::Kind::Drive ? &lane.id() : nullptr;
}

}  // namespace

void drive_news(const Shared& shared, const queue::Event& event) {
  // Handled apart because it concerns every link, where the events below name one lane.
  if (event.get<queue::Event::NetworkBack>()) {
    shared.wake_all();
    shared.everything().poke();
    return;
  }
  // Stays null for an event of another type, which is then ignored like one from a lane that is
  // not a drive's.
  const queue::Lane* lane = nullptr;
  bool conflict = false;
  if (const auto* done = event.get<queue::Event::Done>()) lane = &done->lane;
  if (const auto* blocked = event.get<queue::Event::Blocked>()) lane = &blocked->action.lane;
  if (const auto* conflicted = event.get<queue::Event::Conflict>()) {
    lane = &conflicted->lane;
    conflict = true;
  }
  const std::string* id = lane ? drive_link(*lane) : nullptr;
  if (!id) return;
  // Only a conflict asks for a round; a done or blocked action just has its link noted.
  if (conflict) shared.wake(*id);
  shared.note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{*id}});
}

// ---- Runtime ----

Result<std::unique_ptr<Runtime>> Runtime::open(const asio::any_io_executor& executor,
                                               const session::Session& session, const queue::Queue& queue,
                                               ffi::Notifier notifier, ffi::RevokedFlag revoked,
                                               DriveOptions options) {
  auto config = engine::EngineConfig::create(session.device_name());
  // The engine's transfers draw on the same rate limiters as every other transfer of the session.
  config.throttle = session.network()->throttle();
  // Runs after the session's values are set, so the hook can override them too.
  if (options.engine_hook) (*options.engine_hook)(config);
  // These three are read after the hook, so that its edits count, and before `config` is moved
  // into the engine; `Shared` is then built with the values the engine was given.
  auto activity = config.activity;
  auto throttle = config.throttle;
  auto gate = config.gate;
  auto built = TRY(engine::Engine::create(session, queue, std::move(config)));
  // Before any follow task starts: no managed link receives before sync-everything starts.
  TRY_VOID(everything::close_gates(*built, gate));
  // The last step that can fail. A follow task holds `shared`, whose table holds that task's
  // handle, so returning early once follow tasks run would not end them by itself. A new step that
  // can fail belongs above the first spawn.
  auto links = TRY(built->links());
  // Taken before any task starts: every later queue event reaches the queue-event task.
  auto events = queue.subscribe();
  std::string user_id = session.account().id;
  auto shared = std::make_shared<Shared>(std::move(built), session, std::move(user_id), queue,
                                         std::move(notifier), std::move(revoked), std::move(options),
                                         std::move(activity), std::move(throttle), std::move(gate), executor);
  // The runner first: the links it reads are the ones the follow tasks start with.
  auto everything_task = rt::spawn(executor, everything::run(shared));
  for (auto& link : links) start_following(shared, std::move(link));
  auto event_task = rt::spawn(executor, queue_events(shared, std::move(events)));
  auto tick_task = rt::spawn(executor, tick(shared));
  auto status_task = rt::spawn(executor, status::run(shared));
  auto explorer_task = rt::spawn(executor, explorer::start(shared));
  auto drive =
      std::make_unique<Runtime>(Private{}, std::move(shared), std::move(event_task), std::move(tick_task));
  // The constructor takes only two of the handles. These must be stored as well, since dropping a
  // handle aborts its task.
  drive->m_status = std::move(status_task);
  drive->m_everything = std::move(everything_task);
  drive->m_explorer = std::move(explorer_task);
  return drive;
}

// Public so that make_unique can reach it; the type of its first parameter is private to the
// class.
Runtime::Runtime(Private, std::shared_ptr<Shared> shared, rt::Task<void> events, rt::Task<void> tick)
    : m_shared(std::move(shared)), m_events(std::move(events)), m_tick(std::move(tick)) {}

Runtime::~Runtime() {
  (void)signed_out();
  m_status.abort();
  m_explorer.abort();
  m_shared->explorer()->abort_all();
  m_events.abort();
  m_tick.abort();
  m_everything.abort();
  // Releasing m_shared would not be enough: each follow task holds a reference to `Shared`, which
  // holds the task's handle. Emptying the handles here breaks that circle.
  m_shared->abort_follows();
}

bool Runtime::signed_out() const {
  return m_shared->feed()->sign_out();
}

Result<void> Runtime::pause(std::string_view id, bool paused) const {
  // Checked first because `set` makes a missing slot: without this test an unknown id would gain a
  // table entry and a status.
  if (!m_shared->follows(id)) return std::unexpected(error::Error::invalid_input("liaison inconnue"));
  m_shared->set(id, [paused](LinkStatus& status) { status.paused = paused; });
  // The flag is cleared before the wake, so the woken task no longer reads the link as paused.
  // Pausing aborts nothing here, so it does not cut short a round already running.
  if (!paused) m_shared->wake(id);
  m_shared->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{std::string(id)}});
  return {};
}

void Runtime::sync_now(const std::optional<std::string>& link_id) const {
  if (link_id) {
    m_shared->wake(*link_id);
    return;
  }
  m_shared->wake_all();
  m_shared->everything().poke();
}

Result<void> Runtime::retry_held(std::string_view link_id) const {
  return act_then_wake(&engine::Engine::retry_held, link_id);
}

Result<void> Runtime::resume_link(std::string_view link_id) const {
  return act_then_wake(&engine::Engine::resume_link, link_id);
}

Result<void> Runtime::confirm_deletions(std::string_view link_id) const {
  return act_then_wake(&engine::Engine::confirm_deletions, link_id);
}

Result<void> Runtime::act_then_wake(EngineAction action, std::string_view link_id) const {
  // The inner parentheses are needed because a call binds tighter than `.*`. An engine error
  // returns from this line, before the wake.
  TRY_VOID(((*m_shared->engine()).*action)(link_id));
  m_shared->wake(link_id);
  return {};
}

asio::awaitable<void> Runtime::take_badges_off() const {
  // Spawned rather than awaited directly, so that it runs on the drive's executor whichever one
  // the caller uses. The handle has to outlive the join, since dropping it would abort the task.
  auto badges = rt::spawn(m_shared->executor(), explorer::sign_out(m_shared));
  auto badges_off = badges.join();
  (void)co_await std::move(badges_off);
}

}  // namespace quelt::drive::runtime
