/*
 * Copies a local file into the spool folder while hashing it, and turns the copy into an upload
 * operation for the queue; a folder becomes a mkdir operation without a copy. `send` only appends
 * to the caller's lists, so storing the operations is left to the caller. Until then `fresh_spool`
 * keeps the new copy from `gc_spool`, and afterwards the stored operation's own text does. The
 * collector deletes what neither names, once it is released or old enough. Two counters,
 * `m_spool_made` and `m_spool_empty_at`, tell whether the folder can hold anything without listing
 * it.
 */
#include "drive/engine/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <set>

#include "drive/engine/engine.hpp"
#include "drive/log_fields.hpp"
#include "drive/local/beneath.hpp"
#include "util/sha256.hpp"
#include "util/sys.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::engine {
namespace {

// One piece of a copy, 64 KiB. The buffer lives on the stack of `copy_hashing`, so a larger value
// costs stack space in whichever thread sends.
constexpr std::size_t kChunk = 65'536;

// A failed call's error, told with what was being done.
template <class T>
std::unexpected<error::Error> failed(const Result<T>& result, std::string_view context) {
  // Only for a result already known to hold an error, since the value case has no error to read.
  return std::unexpected(util::sys::in_context(result.error(), context));
}

// Reads until the end, hashing each piece and writing it whole to `out`.
Result<void> copy_hashing(int in, int out, util::Sha256& hasher) {
  std::array<char, kChunk> buffer;
  for (;;) {
    const auto got = util::sys::read(in, buffer.data(), buffer.size());
    if (!got) return failed(got, "read");
    if (*got == 0) return {};
    // The hash covers the bytes as they were read, the same buffer that is then written, so copy
    // and digest agree even if the source changes later.
    hasher.update(std::string_view(buffer.data(), *got));
    std::size_t done = 0;
    // A write may take fewer bytes than asked: with 65,536 read and 40,000 taken, the next turn
    // writes the remaining 25,536 from offset 40,000.
    while (done < *got) {
      const auto put = util::sys::write(out, buffer.data() + done, *got - done);
      if (!put) return failed(put, "write");
      done += *put;
    }
  }
}

// "a/b/c.txt" gives "a/b", and "c.txt" gives the empty path, which `parent_ref` takes as the
// link's root.
std::string parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

}  // namespace

std::string unsynced_detail(error::IoKind kind) {
  // The cause for any kind of failure that the two tests below don't name more exactly.
  std::string_view cause = "erreur du disque";
  if (kind == error::IoKind::StorageFull) cause = "plus de place sur le disque";
  if (kind == error::IoKind::PermissionDenied) cause = "accès refusé, ou ouvert par un autre programme";
  return fmt::format("n'a pas pu être synchronisé ({}) : nouvel essai au prochain passage", cause);
}

// Success does not mean that an operation was added: a missing parent, a source that can't be
// opened or a file changed during the copy returns without one, leaving the file to a later round.
// `ops` and the upload count grow together, after the action has been made.
Result<void> Engine::send(const link::Link& link, const remote::RemoteDrive& remote, const local::LocalEntry& entry,
                          const std::optional<Item>& stored, const ItemMap& items, PlannedFolders& planned,
                          std::vector<std::pair<queue::Action, remote::Op>>& ops, SyncReport& report) {
  const std::string rel = entry.rel_path();
  const auto parent = engine::parent_ref(link.kind, parent_of(rel), items, planned);
  if (!parent) return {};  // a later round, once the parent exists remotely
  const remote::FileRef file_id{entry.file_id().device, local::index_to_text(entry.file_id().index)};

  if (entry.is_folder()) {
    remote::Op op{remote::Op::Mkdir{rel, file_id}};
    queue::Action action = TRY(remote.action(op, remote::Target{std::nullopt, *parent}));
    // Entries below this folder handled later in the round find its key here and are queued after
    // its creation. A folder therefore has to come before its contents, or they wait for another
    // round.
    planned.insert_or_assign(rel, action.key);
    ops.emplace_back(std::move(action), std::move(op));
    ++report.uploads;
    return {};
  }

  // Tested before the copy, so a file over the limit takes no spool space: 5,000,000,000 bytes
  // pass, one more is reported as an issue.
  if (entry.size() > kMaxUploadSize) return issue(link.id, rel, IssueKind::TooLarge, kTooLargeText);

  const std::filesystem::path snapshot = m_spool / util::uuid_v4_simple();
  // Taken before the first byte is read, so the `checked_ms` recorded below is not later than the
  // content it speaks for.
  const local::WallTime started = m_config.clock ? m_config.clock() : std::chrono::system_clock::now();

  // The file as the scan found it, never through a link below the root.
  auto root = local::Beneath::open(link.local_root);
  if (!root) return {};
  // O_NONBLOCK matters if the path has become a FIFO since the scan: a plain read-only open would
  // wait there until some writer came.
  auto source = root->open(entry.disk_path(), O_RDONLY | O_NONBLOCK);
  if (!source) return {};  // the next round sees the file again

  // Registered before the file exists, so a collection can't find a copy on disk that was not yet
  // in the set when it was created.
  fresh_spool().insert(snapshot);
  // From here `spool_known_empty` answers false, until a collection lists the folder and finds it
  // empty.
  m_spool_made.fetch_add(1);
  // Private: a copy is never more readable than the user's file.
  auto opened = util::sys::openat(AT_FDCWD, snapshot.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!opened) return failed(opened, "snapshot");
  util::Fd copy = std::move(*opened);
  util::Sha256 hasher;
  const auto write_snapshot = [&]() -> Result<void> {
    TRY_VOID(copy_hashing(source->get(), copy.get(), hasher));
    // The stored operation can outlive this process, so its bytes have to be on the disk before
    // anything refers to them. Close is checked too, because some file systems report a failed
    // write only there.
    if (auto flushed = util::sys::fsync(copy.get()); !flushed) return failed(flushed, "fsync");
    if (auto closed = util::sys::close(std::move(copy)); !closed) return failed(closed, "close");
    return {};
  };
  if (auto written = write_snapshot(); !written) {
    // A partial copy is of no use, and on a full disk it would keep the disk full.
    copy.reset();
    ::unlink(snapshot.c_str());
    return written;
  }
  source->reset();
  std::string sha256 = hasher.hex_digest();

  // An edit during the copy could leave old and new bytes mixed under one valid hash. The entry is
  // compared with the disk after the last read, and a copy that may be mixed is dropped.
  if (!entry.unchanged_on_disk(link.local_root, std::nullopt, started)) {
    ::unlink(snapshot.c_str());  // the path stays in fresh_spool: the collection skips it
    return {};
  }

  remote::Op::Upload upload;
  upload.rel_path = rel;
  upload.spool = snapshot.string();
  upload.sha256 = std::move(sha256);
  upload.size = entry.size();
  if (entry.mtime()) upload.mtime_ms = millis(*entry.mtime());
  upload.checked_ms = millis(started);
  upload.file_id = file_id;
  // With a stored item the upload names the version it builds on and the remote file it replaces;
  // without one both stay unset, as for a new file.
  if (stored) {
    upload.base = stored->version;
    upload.remote_id = stored->remote_id;
  }
  remote::Op op{std::move(upload)};
  queue::Action action = TRY(remote.action(op, remote::Target{stored ? stored->remote_id : std::nullopt, *parent}));
  ops.emplace_back(std::move(action), std::move(op));
  ++report.uploads;
  return {};
}

// Looks at the operations of all links, since they share the one folder: filtering by link would
// make other links' copies look unneeded.
Result<std::set<std::filesystem::path>> spool_needs(sqlite::Connection& db) {
  std::set<std::filesystem::path> needed;
  auto read = TRY(db.cached("SELECT op FROM drive_op"));
  const auto rows = TRY(read.query_all<std::string>());
  for (const std::string& text : rows) {
    auto op = remote::Op::deserialize(text);
    if (!op) continue;
    if (const auto* upload = op->get<remote::Op::Upload>()) needed.insert(upload->spool);
  }
  return needed;
}

Result<void> Engine::gc_spool() {
  std::set<std::filesystem::path> needed;
  {
    // The state's lock covers just this query, and is free again before the slower work on the
    // folder.
    auto guard = state();
    needed = TRY(spool_needs(*guard));
  }
  needed.merge(fresh_spool().copy());
  std::set<std::filesystem::path> released = m_released_spool->take();

  const local::WallTime now = m_config.clock ? m_config.clock() : std::chrono::system_clock::now();
  // Read before the listing: a snapshot made meanwhile counts as made after it.
  const std::uint64_t made = m_spool_made.load();
  auto folder = util::sys::openat(AT_FDCWD, m_spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!folder) return failed(folder, "spool");
  auto opened = util::sys::fdopendir(folder->release());  // closedir closes it
  if (!opened) return failed(opened, "spool");
  DIR* listing = *opened;
  // Names are gathered first and files deleted after the listing is closed, because a directory
  // changed while it is read may list entries unpredictably.
  std::vector<std::string> names;
  for (;;) {
    // A listing that fails part way ends there, as before.
    const dirent* item = util::sys::readdir(listing).value_or(nullptr);
    if (item == nullptr) break;
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(listing);
  if (names.empty()) m_spool_empty_at.store(made);

  for (const std::string& name : names) {
    const std::filesystem::path path = m_spool / name;
    if (needed.contains(path)) continue;
    // Stays false when the file can't be examined or its time lies in the future, as after the
    // clock was set back, so doubt keeps the file. At 43,199 seconds it stays, at 43,200 it goes.
    bool old = false;
    struct stat meta {};
    if (::fstatat(AT_FDCWD, path.c_str(), &meta, AT_SYMLINK_NOFOLLOW) == 0) {
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(meta.st_mtim.tv_sec) + std::chrono::nanoseconds(meta.st_mtim.tv_nsec)));
      if (modified <= now) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
        old = age >= kSpoolMaxAge;
      }
    }
    if (old || released.contains(path)) ::unlink(path.c_str());  // a failure waits for the next round
  }

  // Released snapshots whose operation is still stored are looked at again later.
  for (const std::filesystem::path& path : released) {
    if (needed.contains(path)) m_released_spool->insert(path);
  }
  return {};
}

// The counters match only if no copy was begun since the listing that found nothing: both at 7
// gives true, and the next `send` makes it 8 against 7. A released path still waiting also calls
// for a collection.
bool Engine::spool_known_empty() const {
  return m_spool_empty_at.load() == m_spool_made.load() && m_released_spool->empty();
}

namespace {

// The relative paths the stored operations touch, in row order (a move gives both).
std::vector<std::string> busy_paths_of(const std::vector<std::string>& rows) {
  std::vector<std::string> paths;
  for (const std::string& text : rows) {
    auto op = remote::Op::deserialize(text);
    if (!op) continue;
    // A kind of operation with neither `from` and `to` nor `rel_path` would fail to compile here,
    // so a new kind has to be considered.
    std::visit(
        [&](auto& step) {
          if constexpr (std::is_same_v<std::decay_t<decltype(step)>, remote::Op::Move>) {
            paths.push_back(std::move(step.from));
            paths.push_back(std::move(step.to));
          } else {
            paths.push_back(std::move(step.rel_path));
          }
        },
        op->value);
  }
  return paths;
}

// The stored operations' texts of a link, in row order.
Result<std::vector<std::string>> op_rows(sqlite::Connection& db, std::string_view link_id) {
  auto read = TRY(db.cached("SELECT op FROM drive_op WHERE link_id = ?1"));
  return read.query_all<std::string>(link_id);
}

}  // namespace

Result<std::vector<std::string>> busy_paths(sqlite::Connection& db, std::string_view link_id) {
  return busy_paths_of(TRY(op_rows(db, link_id)));
}

Result<std::vector<std::string>> Engine::busy_paths(std::string_view link_id) {
  // The rows are parsed after the state's lock is let go.
  std::vector<std::string> rows;
  {
    auto guard = state();
    rows = TRY(op_rows(*guard, link_id));
  }
  return busy_paths_of(rows);
}

// Turns an I/O failure into an issue on one path, so that a single file need not end the round.
// Other errors go back to the caller unchanged, as does a failure to record the issue. The log
// line names the kind and leaves the path out.
Result<void> Engine::soft_failure(const link::Link& link, std::string_view rel_path, error::Error failure) {
  const auto* io = failure.get<error::Io>();
  if (io == nullptr) return std::unexpected(std::move(failure));
  const error::IoKind kind = io->error.kind();
  spdlog::warn("{}", log_fields::line("drive: one file not synced", {{"kind", error::io_kind_name(kind)}}));
  return issue(link.id, rel_path, IssueKind::Unsynced, unsynced_detail(kind));
}

}  // namespace quelt::drive::engine
