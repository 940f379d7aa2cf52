// The steps of a round before its pull: what it starts from, stale download temporaries, the lane's
// refusals and the link's rights, actions settled after a conflict, operation rows whose action is
// gone.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "drive/engine/conflict_names.hpp"
#include "drive/engine/local_steps.hpp"
#include "drive/engine/round.hpp"
#include "drive/engine/spool.hpp"
#include "drive/local/beneath.hpp"
#include "drive/remote/helpers.hpp"
#include "rt/pool.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".quelt-dl-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::chrono::seconds kTempMaxAge{3600};

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F fn) {
  co_return co_await rt::on_pool(std::move(fn), rt::Unfinished::Io);
}

bool is_download_temp(std::string_view name) {
  return name.size() >= kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

// Stale when written a whole hour or more before now; a time in the future never is.
void remove_if_stale(const fs::path& file, local::WallTime now) {
  struct stat meta {};
  if (::lstat(file.c_str(), &meta) != 0 || !S_ISREG(meta.st_mode)) return;
  const auto written = local::WallTime(std::chrono::duration_cast<local::WallTime::duration>(
      std::chrono::seconds(meta.st_mtim.tv_sec) + std::chrono::nanoseconds(meta.st_mtim.tv_nsec)));
  if (written > now) return;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - written) < kTempMaxAge) return;
  std::error_code ignored;
  fs::remove(file, ignored);
}

// What one conflict settled leaves to count.
enum class Settled { Nothing, Conflict };

}  // namespace

void clean_partial_downloads(const fs::path& root) {
  clean_partial_downloads(root, std::chrono::system_clock::now());
}

void clean_partial_downloads(const fs::path& root, local::WallTime now) {
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code failed;
    fs::directory_iterator listing(folder, failed);
    if (failed) continue;
    for (auto at = fs::begin(listing); at != fs::end(listing); at.increment(failed)) {
      if (failed) break;
      std::error_code unreadable;
      const fs::file_status status = at->symlink_status(unreadable);
      if (unreadable) continue;
      if (status.type() == fs::file_type::directory) {
        folders.push_back(at->path());
      } else if (status.type() == fs::file_type::regular && is_download_temp(at->path().filename().native())) {
        remove_if_stale(at->path(), now);
      }
    }
  }
}

bool withdraws_rights(const queue::BlockedAction& action) {
  if (action.status != 403) return false;
  return !action.error || !remote::is_step_up(*action.error);
}

Result<void> delete_orphan_rows(sqlite::Connection& db, std::string_view link_id) {
  {
    auto ops = TRY(db.cached(
        "DELETE FROM drive_op WHERE key NOT IN (SELECT idempotency_key FROM queue_action) AND link_id = ?1"));
    TRY_VOID(ops.execute(link_id));
  }
  auto uploads = TRY(db.cached("DELETE FROM drive_upload WHERE key NOT IN (SELECT idempotency_key FROM queue_action)"));
  TRY_VOID(uploads.execute());
  return {};
}

Result<bool> has_orphan_rows(sqlite::Connection& db, std::string_view link_id) {
  // The DELETEs' own conditions, so that both see the same rows.
  auto read = TRY(db.cached(
      "SELECT EXISTS (SELECT 1 FROM drive_op WHERE key NOT IN (SELECT idempotency_key FROM queue_action) AND "
      "link_id = ?1) OR EXISTS (SELECT 1 FROM drive_upload WHERE key NOT IN (SELECT idempotency_key FROM "
      "queue_action))"));
  const auto any = TRY(read.query_optional<bool>(link_id));
  return any.value_or(false);
}

namespace {

// The stored state in one read transaction: each statement outside one takes and drops the
// database's read lock.
Result<StoredState> read_stored(Engine& engine, sqlite::Connection& db, const link::Link& link) {
  sqlite::Transaction reading = TRY(db.begin(sqlite::Begin::Deferred));
  StoredState stored;
  stored.items = TRY(read_items(db, link.id));
  stored.busy = TRY(busy_paths(db, link.id));
  stored.records = TRY(read_records(db, link.id));
  stored.from = TRY(read_pull_start(db, link, millis(engine.config().clock())));
  stored.round = TRY(stored_round(db, link.id, stored.from.at));
  TRY_VOID(reading.commit());
  return stored;
}

// The link, its admission and its issues, in one read transaction.
Result<void> read_admission(sqlite::Connection& db, std::string_view id, RoundStart& start) {
  sqlite::Transaction reading = TRY(db.begin(sqlite::Begin::Deferred));
  start.link = TRY(link::Link::load(db, id));
  if (start.link) start.stopped = TRY(link::Link::stopped(db, id));
  if (start.link && !start.stopped) {
    start.folders = TRY(link::Link::folder_access(db, id));
    for (const IssueKind kind : TRY(link_issues(db, id))) {
      if (kind == IssueKind::RootUnavailable) start.root_unavailable_issue = true;
      if (kind == IssueKind::NoAccess) start.no_access_issue = true;
    }
  }
  return reading.commit();
}

}  // namespace

// The round's first job: load, then admission (a stopped link does nothing until it is resumed);
// the local root, before anything beneath it is touched (found, its issue goes); the link's
// runtime; the lane's refusals; the stored state.
Result<RoundStart> read_start(Engine& engine, std::string_view id) {
  RoundStart start;
  {
    auto guard = engine.state();
    TRY_VOID(read_admission(*guard, id, start));
  }
  if (!start.link || start.stopped) return start;
  const link::Link& link = *start.link;
  auto checked = or_root_failure([&] { return root::check_root(link.local_root, link.root, link.id); });
  if (!checked) {
    start.root_failure.emplace(std::move(checked).error());
    return start;
  }
  start.runtime = engine.runtime(link);
  // Temporaries of downloads cut short by an earlier process: once per runtime.
  if (!start.runtime->cleaned.exchange(true)) clean_partial_downloads(link.local_root);
  if (start.root_unavailable_issue) TRY_VOID(engine.clear_issue(link.id, "", IssueKind::RootUnavailable));
  start.blocked = TRY(engine.queue().blocked());
  start.stored_rights = engine.stored_rights(link.id);
  const queue::Lane lane = queue::Lane::drive(link.id);
  const std::vector<queue::BlockedAction> conflicts = TRY(engine.queue().conflicts());
  start.unsettled = std::ranges::any_of(conflicts, [&lane](const auto& action) { return action.lane == lane; });
  auto guard = engine.state();
  start.unsettled = start.unsettled || TRY(has_orphan_rows(*guard, link.id)) || TRY(has_placings(*guard, link.id));
  if (!start.unsettled) start.stored = TRY(read_stored(engine, *guard, link));
  return start;
}

// Whether the rights ask for a write, or something waits to be settled: else no job runs after
// them. The state read at the start stays good across the rights: keeping them writes only the
// link's rights and access mode, which the state does not hold.
bool writes_after_rights(const RoundStart& start, const Granted& granted, bool refused) {
  if (granted.answer && !keeps_as_stored(*granted.answer, start.folders, start.stored_rights)) return true;
  if (!granted.rights.view) return true;
  return start.no_access_issue || (start.unsettled && !refused);
}

// The rights the store gave kept; without the view right, NoAccess recorded and nothing more. Else
// access back (`no_access_issue`: the start found the issue) and, unless refused, what waits
// settled: conflicts, orphan rows, placed downloads; then the stored state read.
Result<AfterRights> after_rights(Engine& engine, const link::Link& link, Runtime& runtime, const Granted& granted,
                                 const Waiting& waiting, bool refused) {
  if (granted.answer) TRY_VOID(engine.keep_rights(link.id, runtime, *granted.answer, waiting.folders));
  AfterRights settled;
  if (!granted.rights.view) {
    TRY_VOID(engine.issue(link.id, "", IssueKind::NoAccess, kNoAccessText));
    settled.no_access = true;
    return settled;
  }
  if (waiting.no_access_issue) TRY_VOID(engine.clear_issue(link.id, "", IssueKind::NoAccess));
  if (refused || !waiting.unsettled) return settled;
  settled.conflicts = TRY(engine.settle_conflicts(link));
  auto guard = engine.state();
  TRY_VOID(delete_orphan_rows(*guard, link.id));
  // Downloads an earlier process placed without recording them, before anything reads the items.
  TRY_VOID(settle_placings(*guard, link));
  settled.stored = TRY(read_stored(engine, *guard, link));
  return settled;
}

asio::awaitable<Result<Granted>> Engine::rights(link::Link link, std::shared_ptr<Runtime> runtime,
                                                bool folders) {
  const std::shared_ptr<Engine> self = shared_from_this();
  const std::string id = link.id;
  api::Api api(m_session);
  auto asking = runtime->remote->rights(std::move(api), folders);
  Result<remote::Access> answer = co_await std::move(asking);
  if (answer) co_return Granted{answer->rights, *answer};

  error::Error failure = std::move(answer).error();
  if (failure.is_signed_out()) co_return std::unexpected(std::move(failure));
  std::optional<remote::Rights> cached = *lock(runtime->rights);
  if (cached) co_return Granted{*cached, std::nullopt};
  auto read_stored = [self, id] {
    auto guard = self->state();
    return guard->query_one<std::optional<std::string>>("SELECT rights FROM drive_link WHERE id = ?1", id);
  };
  CO_TRY(const std::optional<std::string> stored, co_await on_pool(std::move(read_stored)));
  if (!stored) co_return std::unexpected(std::move(failure));
  auto parsed = remote::Rights::deserialize(*stored);
  if (!parsed) co_return std::unexpected(std::move(failure));
  co_return Granted{*parsed, std::nullopt};  // a fallback for this round only: not cached
}

bool access_mode_changes(const remote::Access& access, bool folders) {
  return access.roots_listed != folders && (access.rights.view || access.roots_listed);
}

bool keeps_as_stored(const remote::Access& access, bool folders, const std::optional<std::string>& stored) {
  return !access_mode_changes(access, folders) && stored == access.rights.serialize();
}

Result<void> Engine::keep_rights(std::string_view id, Runtime& runtime, const remote::Access& access,
                                 bool folders) {
  if (access_mode_changes(access, folders)) {
    auto guard = state();
    TRY_VOID(link::Link::set_folder_access(*guard, id, access.roots_listed));
  }
  *lock(runtime.rights) = access.rights;
  return set_rights(id, access.rights);
}

namespace {

// What the conflict copies of `leaf` made on this device look like, whatever their time and
// variant: their start, and their end after the time's ")".
std::pair<std::string, std::string> copy_pattern(std::string_view leaf, std::string_view device) {
  // Two times that differ in their first and last figures bound the part that changes.
  const std::string one = conflict_name(leaf, device, std::chrono::system_clock::time_point{});
  const std::string two = conflict_name(leaf, device, std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 31) +
                                                          std::chrono::minutes(1));
  std::size_t head = 0;
  while (head < one.size() && head < two.size() && one[head] == two[head]) ++head;
  std::size_t tail = 0;
  while (tail < one.size() - head && tail < two.size() - head &&
         one[one.size() - 1 - tail] == two[two.size() - 1 - tail]) {
    ++tail;
  }
  std::string end = one.substr(one.size() - tail);
  if (end.starts_with(')')) end.erase(0, 1);  // a variant's " 2" comes after the ")"
  return {one.substr(0, head), std::move(end)};
}

std::optional<std::string> sha256_of(const util::Fd& file) {
  if (file.get() < 0) return std::nullopt;
  util::Sha256 hasher;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.hex_digest();
}

// The copy that a settle cut short after its rename already kept of this upload: a file beside its
// path under one of its conflict names, that is the user's file (same identity) or holds the
// snapshot's content. Anything unreadable is passed over.
std::optional<std::string> kept_before(const local::Beneath& root, const remote::Op::Upload& upload,
                                       std::string_view device) {
  const std::size_t slash = upload.rel_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : upload.rel_path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? upload.rel_path : upload.rel_path.substr(slash + 1);
  const auto [start, end] = copy_pattern(leaf, device);
  std::optional<std::string> snapshot_sha;
  std::optional<std::uint64_t> snapshot_size;
  struct stat meta {};
  if (::stat(upload.spool.c_str(), &meta) == 0 && S_ISREG(meta.st_mode)) {
    snapshot_size = static_cast<std::uint64_t>(meta.st_size);
  }

  auto listed = root.open(folder, O_RDONLY | O_DIRECTORY);
  if (!listed) return std::nullopt;
  DIR* listing = ::fdopendir(listed->get());
  if (listing == nullptr) return std::nullopt;
  (void)listed->release();  // the listing owns the descriptor now
  std::vector<std::string> names;
  while (const dirent* each = ::readdir(listing)) {
    const std::string_view name = each->d_name;
    if (name.size() > start.size() + end.size() && name.starts_with(start) && name.ends_with(end)) {
      names.emplace_back(name);
    }
  }
  ::closedir(listing);
  std::ranges::sort(names);

  for (const std::string& name : names) {
    const std::string rel = folder.empty() ? name : folder + "/" + name;
    auto found = root.stat(rel);
    if (!found || !found->is_regular()) continue;
    if (upload.file_id && upload.file_id->device == found->id.device &&
        upload.file_id->index == local::index_to_text(found->id.index)) {
      return rel;
    }
    if (!snapshot_size || found->size != *snapshot_size) continue;
    if (!snapshot_sha) {
      snapshot_sha = sha256_of(util::Fd(::open(upload.spool.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
      if (!snapshot_sha) return std::nullopt;
    }
    auto copy = root.open(rel, O_RDONLY | O_NONBLOCK);
    if (copy && sha256_of(*copy) == snapshot_sha) return rel;
  }
  return std::nullopt;
}

// One action in conflict settled: the local side kept, the action out of the queue.
Result<Settled> settle_one(Engine& engine, const link::Link& link, const queue::BlockedAction& action) {
  const std::string& key = action.action.key;
  const std::optional<remote::Op> op = TRY(engine.op_of(key));
  Settled settled = Settled::Nothing;
  if (const auto* upload = op ? op->get<remote::Op::Upload>() : nullptr) {
    const EngineConfig& config = engine.config();
    const std::string copy = conflict_name(upload->rel_path, config.device_name, config.clock());
    const local::Beneath root = TRY(local::Beneath::open(link.local_root));
    std::optional<std::string> kept;
    auto original = root.stat(upload->rel_path);
    if (original && original->is_regular()) {
      kept = TRY(rename_free(root, upload->rel_path, copy));
    } else if (std::optional<std::string> earlier = kept_before(root, *upload, config.device_name)) {
      kept = std::move(earlier);  // this settle was cut short after its copy: not made twice
    } else {
      struct stat meta {};
      if (::lstat(upload->spool.c_str(), &meta) == 0 && S_ISREG(meta.st_mode)) {
        kept = TRY(copy_free(root, upload->spool, copy));
      }
    }
    // With neither the file nor its snapshot there is no copy to name; the stored items still go,
    // so that the server's version comes back instead of being deleted.
    {
      auto guard = engine.state();
      TRY_VOID(delete_prefix(*guard, link.id, upload->rel_path));
    }
    if (kept) {
      const std::size_t slash = kept->rfind('/');
      const std::string name = slash == std::string::npos ? *kept : kept->substr(slash + 1);
      TRY_VOID(engine.issue(link.id, upload->rel_path, IssueKind::ConflictKept,
                            fmt::format("modifié des deux côtés : votre version est gardée sous « {} »", name)));
      settled = Settled::Conflict;
    }
  } else if (const auto* move = op ? op->get<remote::Op::Move>() : nullptr) {
    auto guard = engine.state();
    TRY_VOID(delete_prefix(*guard, link.id, move->from));
    settled = Settled::Conflict;
  }
  TRY_VOID(engine.forget_op(key));
  TRY_VOID(engine.queue().resolved(action.id));
  TRY_VOID(engine.want_walk(link.id));
  return settled;
}

}  // namespace

Result<std::uint64_t> Engine::settle_conflicts(const link::Link& link) {
  const queue::Lane lane = queue::Lane::drive(link.id);
  const std::vector<queue::BlockedAction> all = TRY(queue().conflicts());
  std::uint64_t kept = 0;
  for (const queue::BlockedAction& action : all) {
    if (action.lane != lane) continue;
    if (TRY(settle_one(*this, link, action)) == Settled::Conflict) ++kept;
  }
  return kept;
}

}  // namespace quelt::drive::engine
