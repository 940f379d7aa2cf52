/*
 * Builds the engine over one state connection and a spool folder, then keeps a map from link id to
 * the runtime serving that link. A link reaches the queue through `attach_with`, which puts the
 * runtime in the map and then registers a lane built on the same remote store and the shared state
 * connection. Row operations take the state lock and run their SQL directly or hand the locked
 * connection to the free function that does the work. The runtime map has its own mutex, released
 * before the state or the queue is touched.
 */
#include "drive/engine/engine.hpp"

#include <system_error>

#include "datadir.hpp"

namespace quelt::drive::engine {

inline constexpr std::string_view kSpoolName = "drive-spool";

// The stabilizer owns its lock probe; `rights` starts empty and `cleaned` false, so a replaced
// runtime loses both.
Runtime::Runtime(std::shared_ptr<remote::RemoteDrive> remote_store, const link::Link& link,
                 std::chrono::nanoseconds settle)
    : remote(std::move(remote_store)),
      stabilizer(link.local_root, link.root, link.id, settle, std::make_unique<local::OsLockProbe>()) {}

Result<std::shared_ptr<Engine>> Engine::create(session::Session session, queue::Queue queue,
                                               EngineConfig config) {
  auto state = TRY(datadir::open_state(session.dir()));
  std::filesystem::path spool = session.dir() / kSpoolName;
  std::error_code failed;
  // A folder left by an earlier start is no error here, so the same session directory can be
  // opened again.
  std::filesystem::create_directories(spool, failed);
  // Snapshots copy the user's files: only the user may look into the folder.
  if (!failed) std::filesystem::permissions(spool, std::filesystem::perms::owner_all, failed);
  // One check covers both steps: a failed creation skips the permissions call and leaves its own
  // code in `failed`.
  if (failed) return std::unexpected(error::Error(error::IoError::from_error_code(failed)));
  // `make_shared` needs a public constructor; the private `Token` keeps outside code from calling
  // it, so engines come from `create` and `shared_from_this` works.
  return std::make_shared<Engine>(Token{}, std::move(session), std::move(queue), std::move(state),
                                  std::move(spool), std::move(config));
}

Engine::Engine(Token, session::Session session, queue::Queue queue, sqlite::Connection state,
               std::filesystem::path spool, EngineConfig config)
    : m_session(std::move(session)),
      m_queue(std::move(queue)),
      m_state(std::make_shared<remote::LockedConnection>(std::move(state))),
      m_spool(std::move(spool)),
      m_config(std::move(config)) {}

std::shared_ptr<Runtime> Engine::runtime(const link::Link& link) {
  {
    // The block ends this lock before `attach_with`, which locks the same mutex again; holding it
    // across that call would deadlock.
    auto held = lock(m_runtimes_mutex);
    if (auto found = m_runtimes.find(link.id); found != m_runtimes.end()) return found->second;
  }
  return attach_with(link, remote_for(link));
}

std::shared_ptr<Runtime> Engine::attach_with(const link::Link& link,
                                             std::shared_ptr<remote::RemoteDrive> remote) {
  auto created = std::make_shared<Runtime>(std::move(remote), link, m_config.settle);
  std::shared_ptr<Runtime> replaced;
  {
    auto held = lock(m_runtimes_mutex);
    // A link seen for the first time gets a null slot here, so `replaced` is null and its reset
    // does nothing.
    auto& slot = m_runtimes[link.id];
    replaced = std::exchange(slot, created);
  }
  replaced.reset();  // released outside the map lock
  auto lane =
      std::make_shared<DriveLane>(link.id, created->remote, m_state, m_config.thumbnails, m_config.clock,
                                  m_released_spool, m_config.activity, m_config.throttle);
  // The lane holds `created->remote`, so replacing a runtime must replace the handler too, or
  // queued actions would keep using the former store.
  m_queue.set_handler(queue::Lane::drive(link.id), std::move(lane));
  return created;
}

Result<std::vector<link::Link>> Engine::links() {
  std::vector<link::Link> all;
  {
    // The guard ends with this block because `runtime` takes the map lock, and the two are not
    // held together.
    auto guard = state();
    all = TRY(link::Link::all_in(*guard));
  }
  for (const link::Link& link : all) runtime(link);
  return all;
}

remote::LockedConnection::Guard Engine::state() {
  return lock(*m_state);
}

Result<void> Engine::remove_link(std::string_view id) {
  m_queue.remove_handler(queue::Lane::drive(std::string(id)));
  std::shared_ptr<Runtime> removed;
  {
    auto held = lock(m_runtimes_mutex);
    if (auto found = m_runtimes.find(id); found != m_runtimes.end()) {
      // Moved out so that dropping this reference, perhaps the last, happens after the map lock is
      // released. An id without a runtime leaves `removed` null.
      removed = std::move(found->second);
      m_runtimes.erase(found);
    }
  }
  removed.reset();
  m_config.gate.forget(id);
  auto guard = state();
  // The remembered text must go with the row: if the id were linked again, `set_rights` would find
  // equal text and skip writing the new row.
  if (auto stored = m_stored_rights.find(id); stored != m_stored_rights.end()) m_stored_rights.erase(stored);
  return link::Link::remove(*guard, id);
}

Result<void> Engine::resume_link(std::string_view id) {
  auto guard = state();
  // `std::nullopt` stores NULL, which clears the stop. After a failure further down the link stays
  // resumed, and calling again repeats the statements harmlessly.
  TRY_VOID(guard->execute("UPDATE drive_link SET stopped = ?2 WHERE id = ?1", id, std::nullopt));
  TRY_VOID(guard->execute("UPDATE drive_link SET walk_wanted = 1 WHERE id = ?1", id));
  TRY_VOID(guard->execute("DELETE FROM drive_issue WHERE link_id = ?1 AND kind = ?2", id, "ACCESS_LOST"));
  TRY_VOID(guard->execute("DELETE FROM drive_issue WHERE link_id = ?1 AND kind = ?2", id, "ROOT_MOVED"));
  return {};
}

Result<void> Engine::want_walk(std::string_view id) {
  auto guard = state();
  TRY_VOID(guard->execute("UPDATE drive_link SET walk_wanted = 1 WHERE id = ?1", id));
  return {};
}

Result<void> Engine::set_rights(std::string_view id, const remote::Rights& rights) {
  const std::string text = rights.serialize();
  auto guard = state();
  // Unchanged rights write nothing: every round stores them, and a rewritten row costs a synced commit.
  // Even an UPDATE that matches nothing takes the write lock, so rights known stored skip it.
  if (auto stored = m_stored_rights.find(id); stored != m_stored_rights.end() && stored->second == text) return {};
  // `IS NOT` also compares NULL: a row whose rights are still NULL is updated, whereas `<>` would
  // yield NULL and skip it.
  auto update = TRY(guard->cached("UPDATE drive_link SET rights = ?2 WHERE id = ?1 AND rights IS NOT ?2"));
  TRY_VOID(update.execute(id, text));
  // Remembered only after the statement succeeded, so a failed write is tried again on the next
  // call.
  m_stored_rights.insert_or_assign(std::string(id), text);
  return {};
}

std::optional<std::string> Engine::stored_rights(std::string_view id) {
  auto guard = state();
  const auto stored = m_stored_rights.find(id);
  if (stored == m_stored_rights.end()) return std::nullopt;
  // Returned as a copy made under the lock, since `set_rights` or `remove_link` may change the
  // entry afterwards.
  return stored->second;
}

Result<ItemMap> Engine::items(std::string_view link_id) {
  auto guard = state();
  return read_items(*guard, link_id);
}

Result<void> Engine::put_item(std::string_view link_id, const Item& item) {
  auto guard = state();
  // The `engine::` prefix is needed: inside the class the plain name finds this member and hides
  // the free function. The wrappers below do the same.
  return engine::put_item(*guard, link_id, item);
}

Result<void> Engine::note_placing(std::string_view link_id, const Placing& placing) {
  auto guard = state();
  return engine::note_placing(*guard, link_id, placing);
}

Result<void> Engine::drop_placing(std::string_view link_id, std::string_view rel_path) {
  auto guard = state();
  return engine::drop_placing(*guard, link_id, rel_path);
}

// The whole batch is stored under one hold of the state lock, so no other user of the connection
// runs between its items.
Result<void> Engine::store_placed(std::string_view link_id, std::span<const Item> items) {
  auto guard = state();
  return engine::store_placed(*guard, link_id, items);
}

Result<void> Engine::touch_item(std::string_view link_id, std::string_view rel_path,
                                const local::LocalEntry& entry) {
  auto guard = state();
  return engine::touch_item(*guard, link_id, rel_path, entry);
}

Result<std::optional<remote::Op>> Engine::op_of(std::string_view key) {
  auto guard = state();
  return engine::op_of(*guard, key);
}

Result<void> Engine::forget_op(std::string_view key) {
  auto guard = state();
  return engine::forget_op(*guard, key);
}

// Takes no link id, so a caller interested in one link has to pick out its operations itself.
Result<std::map<std::string, QueuedOp>> Engine::queued_ops() {
  auto guard = state();
  return engine::queued_ops(*guard);
}

Result<std::vector<PendingEntry>> Engine::pending(std::string_view link_id) {
  auto guard = state();
  return engine::pending(*guard, link_id);
}

}  // namespace quelt::drive::engine
