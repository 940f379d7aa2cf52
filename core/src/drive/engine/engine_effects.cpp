/*
 * Carries out what a reconciliation round decides for one link: reads, state writes, disk changes
 * and transfers. Engine::reconcile builds an EngineEffects, hands it to the deciding code, then
 * records what was placed. Blocking work goes to the pool in closures that own copies of their
 * arguments, since the caller's views may be gone before the job ends. Downloads gather placed
 * files in m_placed, and the methods that change stored items flush that batch first. A send works
 * on a shared job and merges its results into the caller's plan once it has succeeded.
 */
#include "drive/engine/engine_effects.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <exception>
#include <tuple>
#include <utility>

#include "drive/engine/conflict_names.hpp"
#include "drive/engine/local_steps.hpp"
#include "drive/engine/reconcile.hpp"
#include "drive/local/beneath.hpp"
#include "drive/local/write.hpp"
#include "drive/engine/spool.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "util/sys.hpp"

namespace quelt::drive::engine {
namespace {

// "a/b/c.txt" gives "a/b", while "notes.txt", with no slash, gives the empty string; substr runs
// only when a slash was found.
std::string parent_path(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// What one snapshot job reads and fills, owned by the job.
struct SendJob {
  // Owning handles keep the engine and the remote alive for as long as the pool runs the job, even
  // if the coroutine that started it is gone.
  std::shared_ptr<Engine> engine;
  link::Link link;
  std::shared_ptr<remote::RemoteDrive> remote;
  local::LocalEntry entry;
  std::optional<Item> stored;
  ItemMap parent;  // the only item the parent's reference reads
  // Starts as a copy of the caller's folders and is moved back by EngineEffects::send after
  // success.
  PlannedFolders planned;
  std::vector<std::pair<queue::Action, remote::Op>> ops;
  SyncReport report;
};

// New files come down this many at a time: each one's exchange with the service and its flushes
// wait on the network or the disk, not on the processor.
constexpr std::size_t kDownloadsAtOnce = 8;

// One operation per index, run together.
template <class Spawn, std::size_t... Index>
auto parallel(Spawn& spawn, std::index_sequence<Index...>) {
  // The index is discarded and serves to repeat the call: eight indexes expand to eight calls of
  // spawn(), hence eight operations in the group.
  return asio::experimental::make_parallel_group(((void)Index, spawn())...);
}

// A lane that threw, such as on the round's cancellation, throws on in its caller.
void rethrow_if(const std::exception_ptr& thrown) {
  // The pointer is null for a lane that ended normally, and then nothing happens.
  if (thrown) std::rethrow_exception(thrown);
}

// One write of the link's state: a job on the blocking pool that owns what it writes.
template <class F>
asio::awaitable<Result<void>> write(F fn) {
  // fn is moved into the job, so its captures live with the job and not in this coroutine's frame.
  co_return co_await rt::on_pool(std::move(fn), rt::Unfinished::Io);
}

}  // namespace

EngineEffects::EngineEffects(std::shared_ptr<Engine> engine, link::Link link,
                             std::shared_ptr<Runtime> runtime)
    : m_engine(std::move(engine)), m_link(std::move(link)), m_runtime(std::move(runtime)) {}

asio::awaitable<Result<std::set<std::string, std::less<>>>> EngineEffects::remote_name_problems(
    const View& view) {
  // The issues are moved into the job below while the refused paths stay here to be returned. If
  // recording fails, the caller gets the error and no paths.
  NameRefusals refusals = name_refusals(view, m_engine->config().naming);
  if (!refusals.issues.empty()) {
    auto record = [engine = m_engine, id = m_link.id, issues = std::move(refusals.issues)]() -> Result<void> {
      // Engine::issue takes the state lock anew for each path, so others can use the database
      // between two writes. The first failure ends the loop and leaves the earlier issues stored;
      // recording them again later just refreshes their detail.
      for (const auto& [path, detail] : issues)
        TRY_VOID(engine->issue(id, path, IssueKind::NameRefused, detail));
      return {};
    };
    CO_TRY_VOID(co_await write(std::move(record)));
  }
  co_return std::move(refusals.paths);
}

asio::awaitable<Result<std::string>> EngineEffects::hash(const local::LocalEntry& entry) {
  // The job hashes its own copy, so whatever sha256 changes in the entry stays there and the
  // caller's entry is untouched.
  auto read = [copy = entry, root = m_link.local_root]() mutable { return copy.sha256(root); };
  co_return co_await rt::on_pool(std::move(read), rt::Unfinished::Io);
}

asio::awaitable<std::optional<std::string>> EngineEffects::upload_route() {
  api::Api api(m_engine->session());
  co_return co_await m_runtime->remote->upload_route(std::move(api));
}

gate::Admission EngineEffects::admit(const remote::RemoteEntry& entry) {
  return m_engine->admit(m_link, entry);
}

asio::awaitable<Result<std::optional<std::string>>> EngineEffects::remote_sha(const remote::RemoteEntry& entry) {
  auto step = m_engine->remote_sha(m_runtime, entry, m_link.id);
  co_return co_await std::move(step);
}

asio::awaitable<Result<std::vector<remote::RemoteEntry>>> EngineEffects::walk(std::string_view path) {
  api::Api api(m_engine->session());
  auto listing = m_runtime->remote->walk(std::move(api), std::string(path), remote::ListedReporter());
  co_return co_await std::move(listing);
}

asio::awaitable<Result<std::optional<local::LocalEntry>>> EngineEffects::scan_one(std::string_view path) {
  auto read = [link = m_link, rel = std::string(path)] { return Engine::scan_one(link, rel); };
  co_return co_await rt::on_pool(std::move(read), rt::Unfinished::Io);
}

asio::awaitable<Result<bool>> EngineEffects::folder_has_entries(std::string_view disk_path) {
  auto list = [root_path = m_link.local_root, rel = std::string(disk_path)]() -> Result<bool> {
    const local::Beneath root = TRY(local::Beneath::open(root_path));
    // O_DIRECTORY makes the open fail on anything but a directory, so a plain file at this path
    // comes back as an error and not as "no entries".
    util::Fd folder = TRY(root.open(rel, O_RDONLY | O_DIRECTORY));
    DIR* listing = TRY(util::sys::fdopendir(folder.release()));  // closedir closes it
    bool any = false;
    // A listing that fails part way reads as ending there, as an empty folder would.
    while (const dirent* each = util::sys::readdir(listing).value_or(nullptr)) {
      // Even an empty directory lists "." and "..", so counting them would make every folder look
      // occupied. One other name settles the answer.
      const std::string_view name = each->d_name;
      if (name != "." && name != "..") {
        any = true;
        break;
      }
    }
    ::closedir(listing);
    return any;
  };
  co_return co_await rt::on_pool(std::move(list), rt::Unfinished::Io);
}

asio::awaitable<Result<void>> EngineEffects::touch_item(std::string_view path,
                                                        const local::LocalEntry& entry) {
  // Files already placed are stored before this change; if that fails, the error is returned and
  // the item is not touched.
  CO_TRY_VOID(co_await record_placed());
  auto step = [engine = m_engine, id = m_link.id, rel = std::string(path), copy = entry] {
    return engine->touch_item(id, rel, copy);
  };
  co_return co_await write(std::move(step));
}

asio::awaitable<Result<void>> EngineEffects::issue(std::string_view path, IssueKind kind,
                                                   std::string_view detail) {
  // No flush of m_placed here: this writes an issue row and leaves the stored items alone, so
  // their order is not at stake.
  auto step = [engine = m_engine, id = m_link.id, rel = std::string(path), kind, text = std::string(detail)] {
    return engine->issue(id, rel, kind, text);
  };
  co_return co_await write(std::move(step));
}

asio::awaitable<Result<void>> EngineEffects::put_item(const Item& item) {
  CO_TRY_VOID(co_await record_placed());
  auto step = [engine = m_engine, id = m_link.id, copy = item] { return engine->put_item(id, copy); };
  co_return co_await write(std::move(step));
}

asio::awaitable<Result<void>> EngineEffects::forget(std::string_view path) {
  CO_TRY_VOID(co_await record_placed());
  auto step = [engine = m_engine, id = m_link.id, rel = std::string(path)] {
    // Taken inside the job, so it is a pool thread that waits for the state lock and not the
    // round's strand.
    auto guard = engine->state();
    return delete_prefix(*guard, id, rel);
  };
  co_return co_await write(std::move(step));
}

asio::awaitable<Result<void>> EngineEffects::hold_deletions(std::string_view keys) {
  auto step = [engine = m_engine, id = m_link.id, listed = std::string(keys)]() -> Result<void> {
    auto guard = engine->state();
    // The keys stay in deletions_held until confirm_deletions copies them to deletions_confirmed,
    // where read_records picks them up.
    TRY_VOID(guard->execute("UPDATE drive_link SET deletions_held = ?2 WHERE id = ?1", id, listed));
    return {};
  };
  co_return co_await write(std::move(step));
}

asio::awaitable<Result<void>> EngineEffects::clear_deletions() {
  auto step = [engine = m_engine, id = m_link.id]() -> Result<void> {
    auto guard = engine->state();
    // Both columns are cleared by one statement, so the row is never left with a confirmation but
    // no held list, or the reverse.
    TRY_VOID(guard->execute(
        "UPDATE drive_link SET deletions_confirmed = NULL, deletions_held = NULL WHERE id = ?1", id));
    return {};
  };
  co_return co_await write(std::move(step));
}

asio::awaitable<Result<void>> EngineEffects::drop_hold(std::string_view path, std::string_view code) {
  auto step = [engine = m_engine, id = m_link.id, rel = std::string(path), held = std::string(code)] {
    auto guard = engine->state();
    // The qualifier selects the free function; a plain drop_hold would find this method. The guard
    // covers the whole call, so the hold and its matching issue are removed under one lock.
    return engine::drop_hold(*guard, id, rel, held);
  };
  co_return co_await write(std::move(step));
}

void EngineEffects::plan_transfers(Plan& plan, std::map<std::string, std::uint64_t> downloads,
                                   std::uint64_t upload_bytes, std::uint32_t uploads) {
  // The result of activity.plan is kept in the caller's plan, not in this object. Engine::admit
  // takes a path back out of the activity when the gate answers Closed.
  plan.guard = m_engine->config().activity.plan(m_link.id, std::move(downloads), upload_bytes, uploads);
}

asio::awaitable<Result<void>> EngineEffects::trash(std::string_view disk_path) {
  auto step = [root_path = m_link.local_root, rel = std::string(disk_path),
               bin = m_engine->config().trash]() -> Result<void> {
    // The root is opened inside the job, so a root that cannot be opened ends the step with an
    // error before anything is moved.
    const local::Beneath root = TRY(local::Beneath::open(root_path));
    return trash_beneath(root, rel, *bin);
  };
  co_return co_await rt::on_pool(std::move(step), rt::Unfinished::Io);
}

asio::awaitable<Result<local::FileId>> EngineEffects::create_folder(std::string_view path) {
  auto step = [root_path = m_link.local_root, rel = std::string(path)]() -> Result<local::FileId> {
    const local::Beneath root = TRY(local::Beneath::open(root_path));
    TRY_VOID(local::create_folders(root, rel));
    // Read after the creation and through the same root handle, so the id returned is that of the
    // folder now at this path.
    const local::Meta meta = TRY(root.stat(rel));
    return meta.id;
  };
  co_return co_await rt::on_pool(std::move(step), rt::Unfinished::Io);
}

asio::awaitable<Result<std::string>> EngineEffects::rename_conflict(const local::LocalEntry& entry) {
  const EngineConfig& config = m_engine->config();
  auto step = [root_path = m_link.local_root, from = entry.disk_path(),
               to = conflict_name(entry.disk_path(), config.device_name, config.clock())]() -> Result<std::string> {
    const local::Beneath root = TRY(local::Beneath::open(root_path));
    // The caller gets the name rename_free reports, and should use that one instead of working it
    // out again.
    return rename_free(root, from, to);
  };
  co_return co_await rt::on_pool(std::move(step), rt::Unfinished::Io);
}

asio::awaitable<Result<void>> EngineEffects::soft_failure(std::string_view path, error::Error failure) {
  auto step = [engine = m_engine, link = m_link, rel = std::string(path),
               failure = std::move(failure)]() mutable {
    return engine->soft_failure(link, rel, std::move(failure));
  };
  co_return co_await write(std::move(step));
}

asio::awaitable<Result<void>> EngineEffects::keep_aside(const local::LocalEntry& entry) {
  CO_TRY_VOID(co_await record_placed());  // it forgets the file's items
  // Engine::keep_aside renames on disk and then writes to the database, so the whole of it belongs
  // on the pool.
  auto step = [engine = m_engine, link = m_link, copy = entry] { return engine->keep_aside(link, copy); };
  co_return co_await rt::on_pool(std::move(step), rt::Unfinished::Io);
}

asio::awaitable<Result<bool>> EngineEffects::download(remote::RemoteEntry entry,
                                                      std::optional<local::LocalEntry> local,
                                                      std::optional<std::string> known_sha) {
  // The engine is given a pointer to this object's batch, so this object must outlive the
  // download. What lands in the batch is stored later by record_placed.
  auto step = m_engine->download(m_link, m_runtime, std::move(entry), std::move(local), std::move(known_sha),
                                 &m_placed);
  co_return co_await std::move(step);
}

asio::awaitable<Result<std::vector<Fetched>>> EngineEffects::download_new(
    std::span<const remote::RemoteEntry> entries) {
  // Results match the entries by index. They start as NotPlaced, so an entry no lane reached
  // before a failure has a defined value.
  NewFiles files{entries, std::vector<Fetched>(entries.size(), Fetched::NotPlaced), 0, std::nullopt};
  // The lanes are spawned on the caller's own executor, a strand. They switch at a co_await and
  // not in between, which is why files and m_placed need no lock.
  const auto strand = co_await asio::this_coro::executor;
  auto lane = [&] { return asio::co_spawn(strand, download_lane(files), asio::experimental::deferred); };
  auto lanes = parallel(lane, std::make_index_sequence<kDownloadsAtOnce>());
  // Waits for the eight lanes to end, whatever their outcome, because they hold references to
  // files in this frame. A lane's failure does not cancel downloads already under way in the
  // others.
  auto ended = lanes.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  const auto results = co_await std::move(ended);
  // The group's first result is the order in which the lanes completed, which is skipped; the rest
  // is one exception pointer per lane, tested in lane order.
  std::apply([](const auto&, const auto&... thrown) { (rethrow_if(thrown), ...); }, results);
  // The per-entry results are dropped on failure, but files already placed remain in m_placed and
  // Engine::reconcile still records them.
  if (files.failure) co_return std::unexpected(std::move(files.failure->second));
  co_return std::move(files.fetched);
}

asio::awaitable<void> EngineEffects::download_lane(NewFiles& files) {
  // With ten admitted entries, the lanes start on 0 to 7, the first to finish takes 8, the next
  // takes 9, and the others find next at 10 and end. A recorded failure stops lanes from taking
  // new entries.
  while (!files.failure && files.next < files.entries.size()) {
    // The index is claimed and advanced before any co_await, so two lanes cannot take the same
    // entry.
    const std::size_t at = files.next++;
    const remote::RemoteEntry& entry = files.entries[at];
    // The gate is asked just before each download, not once for the batch. Any answer other than
    // Admitted marks the entry Held, and the lane goes on to the next one.
    if (admit(entry) != gate::Admission::Admitted) {
      files.fetched[at] = Fetched::Held;
      continue;
    }
    Result<bool> placed = co_await download(entry, std::nullopt, std::nullopt);
    if (!placed) {
      // Several running lanes may fail, in any order, so the lowest index wins: a failure at 5
      // followed by one at 3 leaves the error of 3.
      if (!files.failure || at < files.failure->first) files.failure.emplace(at, std::move(placed.error()));
      co_return;
    }
    files.fetched[at] = *placed ? Fetched::Placed : Fetched::NotPlaced;
  }
}

asio::awaitable<Result<void>> EngineEffects::record_placed() {
  // With nothing placed there is no trip to the pool, so callers can flush before each item write
  // at little cost.
  if (m_placed.empty()) co_return Result<void>();
  // The job owns the batch it was given, so no pool thread touches m_placed.
  auto step = [engine = m_engine, id = m_link.id, batch = m_placed.take()] {
    return engine->store_placed(id, batch);
  };
  co_return co_await write(std::move(step));
}

Result<queue::Action> EngineEffects::action(const remote::Op& op, const remote::Target& target) {
  return m_runtime->remote->action(op, target);
}

asio::awaitable<Result<void>> EngineEffects::send(const local::LocalEntry& entry,
                                                  const std::optional<Item>& stored, const ItemMap& items,
                                                  PlannedFolders& planned, Plan& plan, SyncReport& report) {
  // Shared between this coroutine and the pool job: if the round is dropped during the wait, the
  // job still has valid data to finish with.
  auto job = std::make_shared<SendJob>(
      SendJob{m_engine, m_link, m_runtime->remote, entry, stored, {}, planned, {}, {}});
  // Copies the one parent item instead of the whole map. For "a/b/c.txt" that is the item of
  // "a/b"; when there is none, the job's map stays empty.
  if (std::optional<Item> parent = items.get(parent_path(entry.rel_path()))) job->parent.put(*parent);
  auto step = [job] {
    return job->engine->send(job->link, *job->remote, job->entry, job->stored, job->parent, job->planned,
                             job->ops, job->report);
  };
  // An error returns here, before anything is copied back, so the caller's planned folders, plan
  // and report are unchanged.
  CO_TRY_VOID(co_await rt::on_pool(std::move(step), rt::Unfinished::Io));
  planned = std::move(job->planned);
  // Appended in the job's order, after the operations already in the plan.
  for (auto& op : job->ops) plan.ops.push_back(std::move(op));
  // The upload count is the one figure carried over from the job's own report.
  report.uploads += job->report.uploads;
  co_return Result<void>();
}

// ---- Engine ----

asio::awaitable<Result<void>> Engine::reconcile(link::Link link, std::shared_ptr<Runtime> runtime,
                                                const local::LocalTree& scan, ItemMap items, PathSet unstable,
                                                Pulled& pulled, Plan& plan, SyncReport& report,
                                                std::vector<local::Absent> missing, BusyPaths busy,
                                                remote::Rights rights, Records records) {
  // shared_from_this requires the engine to be owned by a shared_ptr. The scan, pulled, plan and
  // report parameters are references, so the caller must keep them alive until this coroutine
  // ends.
  EngineEffects effects(shared_from_this(), link, std::move(runtime));
  const Inputs in{link, m_config, scan, items, unstable, pulled, missing, busy, rights, records};
  auto decided = engine::reconcile(effects, in, plan, report);
  Result<void> done = co_await std::move(decided);
  // The files placed are whole on disk: recorded even when a later step failed.
  Result<void> recorded = co_await effects.record_placed();
  // When both steps fail, the error of the reconciliation is the one reported, and the recording
  // error is dropped.
  if (!done) co_return done;
  co_return recorded;
}

gate::Admission Engine::admit(const link::Link& link, const remote::RemoteEntry& entry) {
  const gate::Admission answer = m_config.gate.admit(link.id, link.local_root, entry.size);
  // A Closed answer takes the file out of the announced transfers; other answers leave it there,
  // including those that do not admit it yet.
  if (answer == gate::Admission::Closed) m_config.activity.unplan(link.id, entry.rel_path);
  return answer;
}

Result<void> Engine::too_large(const link::Link& link, std::string_view path) {
  return issue(link.id, path, IssueKind::TooLarge, kTooLargeText);
}

}  // namespace quelt::drive::engine
