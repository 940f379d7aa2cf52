// The badge keeper object: its maps, the live badge states and the badge tasks' registry.
#include "drive/runtime/explorer.hpp"

#include <utility>

#include "drive/runtime/runtime.hpp"

namespace quelt::drive::runtime::explorer {

namespace fs = std::filesystem;

namespace {

// The data root holds one directory per server and account.
std::optional<fs::path> roots_file_of(const fs::path& account_dir) {
  // Two levels up: for /data/server/account the file is /data/.explorer-roots. A path too short
  // for that gives none, since the parent of a root is the root itself and a bare name has an
  // empty parent.
  const fs::path server = account_dir.parent_path();
  if (server.empty() || server == account_dir) return std::nullopt;
  const fs::path data_root = server.parent_path();
  if (data_root.empty() || data_root == server) return std::nullopt;
  return data_root / kRootsFileName;
}

}  // namespace

// Each change but the last writes only the fields it concerns: progress leaves the message, and
// connecting leaves the last tally.
void apply(Live& live, Change change) {
  std::visit(
      [&live]<class C>(C& c) {
        if constexpr (std::is_same_v<C, Change::Connecting>) {
          live.state = State::Starting;
          live.message.reset();
        } else if constexpr (std::is_same_v<C, Change::Refused>) {
          live.state = State::Starting;
          live.message = std::move(c.text);
        } else if constexpr (std::is_same_v<C, Change::Progress>) {
          live.done = c.done;
          live.total = c.total;
        } else if constexpr (std::is_same_v<C, Change::Shown>) {
          live.state = State::Shown;
          live.tally = std::move(c.tally);
          live.message.reset();
        } else if constexpr (std::is_same_v<C, Change::Removing>) {
          live.state = State::Removing;
          live.done = 0;
          live.total = 0;
          live.message.reset();
        } else {
          // Removed, the one alternative not named above; an alternative added to Change would
          // land here too and wipe the state. Back at Off, info asks the store again.
          live = Live{};
        }
      },
      change.value);
}

Explorer::Explorer(std::shared_ptr<CloudFiles> cf, const fs::path& directory,
                   std::shared_ptr<const rt::Clock> clock)
    : m_store(Store::open(directory)),
      m_roots_file(roots_file_of(directory)),
      m_cf(std::move(cf)),
      m_clock(std::move(clock)) {}

Explorer::~Explorer() {
  abort_all();
}

// The change is applied before the event, so whoever it brings back to info reads the new state.
// The mutex is released first, because info takes it as well.
void Explorer::set(const Shared& shared, std::string_view link_id, Change change) const {
  {
    std::lock_guard lock(m_live_mutex);
    auto it = m_live.find(link_id);
    if (it == m_live.end()) it = m_live.emplace(std::string(link_id), Live{}).first;
    apply(it->second, std::move(change));
  }
  shared.note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Badges{std::string(link_id)}});
}

ExplorerInfo Explorer::info(std::string_view link_id) const {
  Live live;
  {
    std::lock_guard lock(m_live_mutex);
    if (auto it = m_live.find(link_id); it != m_live.end()) live = it->second;
  }
  // Off stands both for a link with no live state and for one whose badges were removed, so the
  // stored row, if there is one, decides what is shown.
  if (live.state == State::Off) {
    if (auto row = m_store.row(link_id)) live.state = row->wanted ? State::Starting : State::Removing;
  }
  return ExplorerInfo{.link_id = std::string(link_id),
                      .message = std::move(live.message),
                      .done = live.done,
                      .total = live.total,
                      .left = live.tally.second,
                      .failures = live.tally.failures(),
                      .state = live.state};
}

void Explorer::spawn(const std::shared_ptr<Shared>& shared, const std::string& link_id) const {
  if (m_signed_out.load()) return;
  Task task{.stop = std::make_shared<std::atomic<bool>>(false), .wake = rt::Notify{}, .handle = {}};
  task.handle = rt::spawn(shared->executor(), keep(link_id, shared, task.stop, task.wake));
  std::optional<Task> older;
  {
    std::lock_guard lock(m_tasks_mutex);
    auto [it, inserted] = m_tasks.try_emplace(link_id);
    if (!inserted) older.emplace(std::move(it->second));
    it->second = std::move(task);
  }
  if (older) older->handle.detach();
}

// Takes the id by value, as it is used again after the wait. The entry leaves the map first, so a
// second stop does not join the same task.
asio::awaitable<void> Explorer::stop(std::string link_id) const {
  std::optional<Task> task;
  {
    std::lock_guard lock(m_tasks_mutex);
    if (auto it = m_tasks.find(link_id); it != m_tasks.end()) {
      task.emplace(std::move(it->second));
      m_tasks.erase(it);
    }
  }
  if (task) {
    // The flag is set before the wake, otherwise the task could look at it, find nothing and wait
    // again.
    task->stop->store(true);
    task->wake.notify_one();
    auto ended = task->handle.join();
    (void)co_await std::move(ended);  // its end, or its failure: it is over either way
  }
  // Only once the task has ended, since until then it may keep a new connection. Done also when no
  // task was recorded.
  drop_connection(link_id);
}

void Explorer::abort_all() const {
  std::map<std::string, Task, std::less<>> tasks;
  {
    std::lock_guard lock(m_tasks_mutex);
    tasks.swap(m_tasks);
  }
  for (auto& [id, task] : tasks) {
    // Besides the abort, the flag reaches the blocking jobs that were handed a copy of it.
    task.stop->store(true);
    task.handle.abort();
  }
  tasks.clear();
  std::map<std::string, std::unique_ptr<Connected>, std::less<>> connections;
  {
    std::lock_guard lock(m_connections_mutex);
    connections.swap(m_connections);
  }
}

void Explorer::keep_connection(const std::string& link_id, std::unique_ptr<Connected> connection) const {
  // Declared ahead of the lock and so destroyed after it: the old connection closes with the mutex
  // free. drop_connection relies on the same order.
  std::unique_ptr<Connected> older;
  {
    std::lock_guard lock(m_connections_mutex);
    auto& slot = m_connections[link_id];
    older = std::exchange(slot, std::move(connection));
  }
}

void Explorer::drop_connection(std::string_view link_id) const {
  std::unique_ptr<Connected> dropped;
  {
    std::lock_guard lock(m_connections_mutex);
    if (auto it = m_connections.find(link_id); it != m_connections.end()) {
      dropped = std::move(it->second);
      m_connections.erase(it);
    }
  }
}

bool Explorer::connected(std::string_view link_id) const {
  std::lock_guard lock(m_connections_mutex);
  return m_connections.contains(link_id);
}

bool Explorer::has_task(std::string_view link_id) const {
  std::lock_guard lock(m_tasks_mutex);
  const auto it = m_tasks.find(link_id);
  // A task that ended by itself stays in the map, so being recorded is not enough.
  return it != m_tasks.end() && !it->second.handle.is_finished();
}

void save_noted(const Explorer& explorer, std::string_view link_id, LockedKeeper& keeper) {
  std::vector<std::string> noted;
  {
    // Held just for the copy, so the store is read and written without it. A job in progress holds
    // this mutex for its whole run, and the call waits for it.
    std::lock_guard lock(keeper.mutex);
    noted = keeper.keeper.noted();
  }
  auto row = explorer.store().row(link_id);
  if (!row || row->noted == noted || !row->wanted) return;
  row->noted = std::move(noted);
  (void)explorer.store().put(std::move(*row));  // kept as it was; the next save tries again
}

}  // namespace quelt::drive::runtime::explorer
