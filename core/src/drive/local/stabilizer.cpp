/*
 * Turns noisy path notifications and scan results inside one linked folder into settled events. A
 * touched path gets a snapshot and a deadline in `m_pending`; `poll` looks again once the deadline
 * has passed and reports the path only if nothing moved. Absences found by a scan take a second
 * route: `confirm_missing` keeps them in `m_candidates`, and `poll` asks for the rescan that lets
 * a later call confirm them. Both routes share `m_root_lost` and `m_rescan_wanted`, and both check
 * the linked root before reporting a removal, so a root that went away is not taken for deleted
 * files.
 */
#include "drive/local/stabilizer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "drive/log_fields.hpp"
#include "drive/names.hpp"
#include "drive/root.hpp"

namespace quelt::drive::local {
namespace {

using error::IoKind;

// Splits at each '/' and keeps empty pieces: "a//b" gives "a", "", "b", and an empty path gives
// one empty piece, so the result is never empty. The views point into `rel`, which must outlive
// them.
std::vector<std::string_view> all_pieces(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rel.find('/', start);
    out.push_back(rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Tests the folders on the way as well as the last name, so a file inside an ignored folder is
// ignored too.
bool has_ignored_piece(std::string_view rel) {
  for (std::string_view piece : all_pieces(rel)) {
    if (names::is_ignored(piece)) return true;
  }
  return false;
}

// An error that is not an I/O error becomes `Other`, which `snapshot` reports as Unreadable and
// never as Missing.
IoKind kind_of(const error::Error& e) {
  if (const auto* io = e.get<error::Io>()) return io->error.kind();
  return IoKind::Other;
}

Snapshot unreadable(IoKind kind) {
  Snapshot s;
  s.kind = Snapshot::Kind::Unreadable;
  s.io = kind;
  return s;
}

Snapshot of_kind(Snapshot::Kind kind) {
  Snapshot s;
  s.kind = kind;
  return s;
}

// As the engine dates a file's content: whole milliseconds since the epoch, 0 before it.
std::int64_t millis_since_epoch(WallTime time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

using EntriesById = std::unordered_map<FileId, const LocalEntry*>;

// The absent path's file lives on elsewhere in the scan: an entry has its identity and still holds
// what the path held.
bool lives_on(const EntriesById& by_id, const std::optional<FileId>& id, const std::optional<Held>& held,
              const std::filesystem::path& root) {
  // Without an identity or a known content nothing can prove a move, so the absence goes on
  // towards confirmation.
  if (!id || !held) return false;
  const auto found = by_id.find(*id);
  return found != by_id.end() && same_file(*found->second, *held, root);
}

void log_root_changed(const std::filesystem::path& root, const root::ScanError& error) {
  spdlog::warn("{}", log_fields::line("linked root changed",
                                      {{"root", log_fields::quoted(root)}, {"error", error.debug()}}));
}

}  // namespace

LocalEvent LocalEvent::changed(std::string_view path, bool folder) {
  return Changed{std::string(path), rel_path_nfc(path), folder};
}

// `poll` passes the on-disk path here while `confirm_missing` passes an NFC key, so in events of
// the latter `rel` and `key` are equal.
LocalEvent LocalEvent::removed(std::string_view path, std::optional<FileId> id) {
  return Removed{id, std::string(path), rel_path_nfc(path)};
}

// The view points into the event's own string and is valid only while the event lives unchanged.
std::string_view LocalEvent::rel() const {
  if (const auto* c = get<Changed>()) return c->rel;
  if (const auto* r = get<Removed>()) return r->rel;
  if (const auto* l = get<Locked>()) return l->rel;
  return {};
}

std::string LocalEvent::debug() const {
  if (const auto* c = get<Changed>())
    return fmt::format("Changed({}, folder: {})", error::debug_quote(c->rel), c->folder);
  if (const auto* r = get<Removed>()) {
    return fmt::format("Removed({}, id: {})", error::debug_quote(r->rel),
                       r->id ? local::debug(*r->id) : "None");
  }
  if (const auto* l = get<Locked>()) return fmt::format("Locked({})", error::debug_quote(l->rel));
  if (is<Rescan>()) return "Rescan";
  return "RootChanged";
}

void sort_events(std::vector<LocalEvent>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const LocalEvent& a, const LocalEvent& b) { return a.rel() < b.rel(); });
}

// Unreadable differs even from itself, so an unreadable path never counts as settled: its wait
// restarts at each look. Two folders never differ, whatever their times, and two files without a
// time are compared by size alone.
bool Snapshot::differs_from(const Snapshot& other) const {
  if (kind != other.kind || kind == Kind::Unreadable) return true;
  if (kind == Kind::File) return size != other.size || mtime != other.mtime;
  return false;
}

bool same_file(const LocalEntry& entry, const Held& held, const std::filesystem::path& root) {
  // As soon as one side is a folder, both must be; size and content are not looked at.
  if (held.folder || entry.is_folder()) return held.folder && entry.is_folder();
  // The cheap test comes first: another size settles the answer without reading the file.
  if (entry.size() != held.size) return false;
  if (held.confirmed_mtime_ms && entry.mtime() && millis_since_epoch(*entry.mtime()) == *held.confirmed_mtime_ms)
    return true;
  LocalEntry copy = entry;  // the caller's entry keeps no hash of ours
  const Result<std::string> hash = copy.sha256(root);
  // A computed hash matches only a known, equal one. Hashing also fails when the file's size or
  // time moved since the scan, and then the answer is yes only if `held` has no hash.
  return hash ? held.sha256 == *hash : !held.sha256;
}

bool OsLockProbe::is_locked(int folder, std::string_view name) const {
  // A '/' would send the probe to another folder and a NUL byte would cut the name short; such
  // names count as not locked.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  // The lock file's name on the stack for any usual name: the probe runs for every file of every
  // round.
  constexpr std::string_view kPrefix = ".~lock.";
  // Room for the prefix, a name of up to `NAME_MAX` bytes, the '#' and the final NUL. With a
  // `NAME_MAX` of 255 that is 7 + 255 + 2 = 264 bytes; "a.odt" becomes ".~lock.a.odt#".
  char short_lock[kPrefix.size() + NAME_MAX + 2];
  std::string long_lock;
  const char* lock = short_lock;
  if (name.size() <= NAME_MAX) {
    char* at = std::copy(kPrefix.begin(), kPrefix.end(), short_lock);
    at = std::copy(name.begin(), name.end(), at);
    *at++ = '#';
    *at = '\0';
  } else {
    long_lock.append(kPrefix).append(name).append(1, '#');
    lock = long_lock.c_str();
  }
  struct stat st {};
  return ::fstatat(folder, lock, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Stabilizer::Stabilizer(std::filesystem::path root, FileId root_id, std::string link_id,
                       std::chrono::nanoseconds quiet, std::unique_ptr<LockProbe> probe)
    : m_root(std::move(root)),
      m_root_id(root_id),
      m_root_device(root_id.device),
      m_link_id(std::move(link_id)),
      m_quiet(quiet),
      m_probe(std::move(probe)) {}

// A failed open becomes an empty optional, which callers hand on as a null root; `snapshot` then
// leaves it to `missing_at` to tell a lost root from a missing path.
std::optional<Beneath> Stabilizer::open_root() const {
  auto opened = Beneath::open(m_root);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// Decides what "not found" means. A path at or below a place the last scan left out is Skip, since
// its absence proves nothing. Otherwise it is Missing only if the root passes its check, and
// Unreadable if not, so that `poll` cannot turn it into a removal.
Snapshot Stabilizer::missing_at(std::string_view rel) {
  const std::string key = rel_path_nfc(rel);
  for (const std::string& skipped : m_skipped) {
    // An empty skipped path is the root itself and covers everything. The '/' test keeps whole
    // names apart: "Docs" covers "Docs/a" but not "Docs2/a".
    if (skipped.empty() || skipped == key ||
        (key.size() > skipped.size() && key.starts_with(skipped) && key[skipped.size()] == '/')) {
      return of_kind(Snapshot::Kind::Skip);
    }
  }
  auto checked = root::check_root(m_root, m_root_id, m_link_id);
  if (checked) return of_kind(Snapshot::Kind::Missing);
  if (const auto* io = checked.error().get<root::ScanError::Io>()) return unreadable(io->error.kind());
  return unreadable(IoKind::NotFound);
}

// Walks from the root's descriptor one piece at a time, checking each folder before entering it,
// so that no link or other device is crossed on the way. The parent folder goes into `cache`, and
// later paths of the same call start there.
Snapshot Stabilizer::snapshot(const Beneath* root, std::string_view rel, FolderCache& cache) {
  if (root == nullptr) return missing_at(rel);
  const std::vector<std::string_view> pieces = all_pieces(rel);
  const std::size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::size_t i = 0;
  int dir = root->fd();
  if (pieces.size() > 1) {
    // A cached entry may hold no descriptor, left by a failed open in `locked`; the walk then
    // starts again from the root.
    if (const util::Fd* known = cache.find(parent); known != nullptr && known->get() >= 0) {
      i = pieces.size() - 1;  // the folder was reached and checked for an earlier path of this call
      dir = known->get();
    }
  }
  // `dir` only borrows a descriptor, while `folder` or the cache owns it. Replacing `folder`
  // closes the previous one, which is fine once the next folder has been opened from it.
  util::Fd folder;  // the folder reached so far by this walk
  for (; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const bool last = i + 1 == pieces.size();
    // An empty piece inside the path ("a//b") is stepped over; one at the end, from a trailing '/'
    // or an empty path, makes the path Skip.
    if (piece.empty()) {
      if (last) return of_kind(Snapshot::Kind::Skip);
      continue;
    }
    // Never a name that could leave the folder or cut the path short.
    if (piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) {
      return of_kind(Snapshot::Kind::Skip);
    }
    // The parent moves into the cache before the last name is looked up, and `dir` is read back
    // from there because `folder` no longer owns it. When the walk began at a cached folder,
    // `folder` is empty and nothing is stored.
    if (last && folder.get() >= 0) dir = cache.keep(parent, std::move(folder)).get();
    const std::string name(piece);
    auto meta = meta_at(dir, name.c_str(), false);
    if (!meta) {
      const IoKind kind = kind_of(meta.error());
      // Only these two kinds say that the path is not there. Any other failure, such as a refused
      // permission, leaves its state unknown.
      if (kind == IoKind::NotFound || kind == IoKind::NotADirectory) return missing_at(rel);
      return unreadable(kind);
    }
    if (meta->is_folder()) {
      // The scan leaves out folders on another device as well, so what is mounted inside the root
      // is neither followed nor reported.
      if (meta->id.device != m_root_device) return of_kind(Snapshot::Kind::Skip);
      if (last) {
        Snapshot s = of_kind(Snapshot::Kind::Folder);
        s.id = meta->id;
        return s;
      }
      auto next = open_folder_at(dir, piece);
      if (!next) {
        // The entry can change between the metadata read and this open: a folder swapped for a
        // link is skipped, and one that vanished is treated as not found.
        if (is_link_on_the_way(next.error())) return of_kind(Snapshot::Kind::Skip);
        const IoKind kind = kind_of(next.error());
        if (kind == IoKind::NotFound || kind == IoKind::NotADirectory) return missing_at(rel);
        return unreadable(kind);
      }
      folder = std::move(*next);
      dir = folder.get();
      continue;
    }
    if (meta->is_symlink()) return of_kind(Snapshot::Kind::Skip);
    // Something other than a folder stands where one is needed: with a plain file at "a", the path
    // "a/b" cannot exist.
    if (!last) return missing_at(rel);
    if (!meta->is_regular()) return of_kind(Snapshot::Kind::Skip);
    Snapshot s = of_kind(Snapshot::Kind::File);
    s.size = meta->size;
    s.mtime = meta->mtime;
    s.id = meta->id;
    return s;
  }
  return of_kind(Snapshot::Kind::Skip);
}

// Asks for a rescan when a path becomes unreadable, not while it stays so. `poll` passes the
// earlier snapshot for this; without it, a lasting failure would ask again at every quiet delay.
// `touch_with` passes null, so each raw notification of an unreadable path asks.
void Stabilizer::note_unknown(std::string_view rel, const Snapshot& now, const Snapshot* old) {
  if (now.kind != Snapshot::Kind::Unreadable) return;
  if (old != nullptr && old->kind == Snapshot::Kind::Unreadable) return;
  spdlog::warn(
      "{}", log_fields::line("cannot read a watched path, rescanning",
                             {{"rel_path", log_fields::quoted(rel)}, {"kind", error::io_kind_name(now.io)}}));
  m_rescan_wanted = true;
}

bool Stabilizer::locked(const Beneath* root, std::string_view rel, FolderCache& cache) const {
  if (root == nullptr || m_probe == nullptr) return false;
  const std::size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (parent.empty()) return m_probe->is_locked(root->fd(), name);
  const util::Fd* folder = cache.find(parent);
  if (folder == nullptr) {
    // `O_PATH` is enough to look up names below the folder. A failure is cached as an empty
    // descriptor, so the other files of that folder don't retry the open during this call.
    auto opened = root->open(parent, O_PATH | O_DIRECTORY);
    folder = &cache.keep(parent, opened ? std::move(*opened) : util::Fd());
  }
  return folder->get() >= 0 && m_probe->is_locked(folder->get(), name);
}

void Stabilizer::touch_all(const std::vector<std::string>& rels, Instant now) {
  if (rels.empty()) return;  // an idle watcher's every collection: the root is not opened for nothing
  const auto root = open_root();
  // The cache must not outlive the call: a folder can be renamed or replaced between two calls,
  // and an old descriptor would still lead to the former one.
  FolderCache cache;
  for (const std::string& rel : rels) touch_with(root ? &*root : nullptr, rel, now, cache);
}

void Stabilizer::touch(std::string_view rel, Instant now) {
  if (rel.empty() || has_ignored_piece(rel)) return;
  const auto root = open_root();
  FolderCache cache;
  touch_with(root ? &*root : nullptr, rel, now, cache);
}

void Stabilizer::touch_with(const Beneath* root, std::string_view rel, Instant now, FolderCache& cache) {
  if (rel.empty() || has_ignored_piece(rel)) return;
  const std::string path(rel);
  Snapshot s = snapshot(root, rel, cache);
  // Remembered while the path exists, because a Missing snapshot has no identity and the later
  // `Removed` event takes it from here.
  if (s.id) m_known[path] = *s.id;
  if (s.kind == Snapshot::Kind::Skip) {
    m_pending.erase(path);
    return;
  }
  // The path is back, so its disappearance is no longer under confirmation. Candidates are keyed
  // by NFC path, whereas `m_pending` and `m_known` use the on-disk path.
  if (s.kind == Snapshot::Kind::Folder || s.kind == Snapshot::Kind::File)
    m_candidates.erase(rel_path_nfc(rel));
  note_unknown(rel, s, nullptr);
  const auto found = m_pending.find(path);
  // A new notification restarts the wait: with a 3 s delay, touches at 0, 2 and 4 s put the
  // deadline at 7 s. The lock fields stay, so the time a file has been held still counts from the
  // first look that found it locked.
  if (found != m_pending.end()) {
    found->second.snapshot = std::move(s);
    found->second.changed_at = now;
    found->second.deadline = now + m_quiet;
    return;
  }
  m_pending.emplace(path, Pending{now, now + m_quiet, std::nullopt, std::move(s), false});
}

std::vector<LocalEvent> Stabilizer::poll(Instant now) {
  // An idle watcher's every collection: nothing waits, nothing is due.
  if (m_pending.empty() && m_candidates.empty() && !m_rescan_wanted) return {};
  std::vector<LocalEvent> events;
  // Paths are copied out because the loop below erases from `m_pending`, which would break an
  // iteration over it.
  std::vector<std::string> due;
  for (const auto& [rel, pending] : m_pending) {
    if (pending.deadline <= now) due.push_back(rel);
  }
  // A candidate asks for one rescan; after that it waits for `confirm_missing`, so that `poll`
  // does not repeat the request at each call.
  const bool candidates_due = std::any_of(m_candidates.begin(), m_candidates.end(), [&](const auto& entry) {
    return !entry.second.rescan_asked && now - entry.second.since >= m_quiet;
  });

  if (!due.empty() || candidates_due) {
    auto checked = root::check_root(m_root, m_root_id, m_link_id);
    if (!checked) {
      // `RootChanged` is sent once per loss, also counting one already sent by `confirm_missing`.
      // Due paths are put off by a quiet delay, and the early return leaves `m_rescan_wanted` set
      // until the root is back.
      if (!m_root_lost) {
        log_root_changed(m_root, checked.error());
        events.emplace_back(LocalEvent::RootChanged{});
      }
      m_root_lost = true;
      for (const std::string& rel : due) {
        if (auto found = m_pending.find(rel); found != m_pending.end())
          found->second.deadline = now + m_quiet;
      }
      return events;
    }
    if (m_root_lost) {
      spdlog::info("{}", log_fields::line("linked root back", {{"root", log_fields::quoted(m_root)}}));
      m_rescan_wanted = true;
    }
    m_root_lost = false;

    if (candidates_due) {
      for (auto& [key, candidate] : m_candidates) {
        if (now - candidate.since >= m_quiet) candidate.rescan_asked = true;
      }
      m_rescan_wanted = true;
    }

    // Candidates need no disk read here, so the root is opened only for due paths.
    const auto root = due.empty() ? std::nullopt : open_root();
    const Beneath* beneath = root ? &*root : nullptr;
    FolderCache cache;
    for (const std::string& rel : due) {
      Snapshot s = snapshot(beneath, rel, cache);
      if (s.id) m_known[rel] = *s.id;
      if (s.kind == Snapshot::Kind::Skip) {
        m_pending.erase(rel);
        continue;
      }
      const auto found = m_pending.find(rel);
      if (found == m_pending.end()) continue;
      Pending& entry = found->second;
      // Must come before `s` is moved into the entry below, and needs the old snapshot to see
      // whether the path was already unreadable.
      note_unknown(rel, s, &entry.snapshot);
      // Still changing: the new state becomes the reference and has to last a full quiet delay in
      // turn.
      if (s.differs_from(entry.snapshot)) {
        entry.snapshot = std::move(s);
        entry.changed_at = now;
        entry.deadline = now + m_quiet;
        continue;
      }
      if (now - entry.changed_at < m_quiet) {
        entry.deadline = entry.changed_at + m_quiet;
        continue;
      }
      switch (s.kind) {
        case Snapshot::Kind::Missing: {
          std::optional<FileId> id;
          // The identity leaves `m_known` with the path, so a file made there later does not
          // inherit it.
          if (auto known = m_known.find(rel); known != m_known.end()) {
            id = known->second;
            m_known.erase(known);
          }
          events.push_back(LocalEvent::removed(rel, id));
          m_pending.erase(found);
          break;
        }
        case Snapshot::Kind::Folder:
          events.push_back(LocalEvent::changed(rel, true));
          m_pending.erase(found);
          break;
        case Snapshot::Kind::File:
          if (!locked(beneath, rel, cache)) {
            events.push_back(LocalEvent::changed(rel, false));
            m_pending.erase(found);
            break;
          }
          // A locked file stays pending with `changed_at` untouched, so it owes no new quiet delay
          // once released. With a 3 s delay, a file looked at and found locked at 3 and 6 s, then
          // freed at 7 s, is reported by a poll at 9 s.
          entry.deadline = now + m_quiet;
          if (!entry.locked_since) entry.locked_since = now;
          if (!entry.lock_reported && now - *entry.locked_since >= m_lock_report_after) {
            entry.lock_reported = true;
            // Instants come from the steady clock, which has no calendar date, so the start is
            // counted back from the wall clock: held for 600 s at 12:10 gives 12:00.
            const auto held_for =
                std::chrono::duration_cast<std::chrono::system_clock::duration>(now - *entry.locked_since);
            events.emplace_back(LocalEvent::Locked{rel, rel_path_nfc(rel), m_wall_clock() - held_for});
          }
          break;
        default:
          break;  // Unreadable always differs; Skip left above
      }
    }
    // Sorted before `Rescan` is added: its empty `rel` would otherwise put it first.
    sort_events(events);
  }

  // However many causes set the flag, one `Rescan` goes out and the flag is cleared.
  if (m_rescan_wanted) {
    m_rescan_wanted = false;
    events.emplace_back(LocalEvent::Rescan{});
  }
  return events;
}

void Stabilizer::note_scan(const LocalTree& scan) {
  // Rounds mostly see the paths of the last one: they are updated in place, and the map is only
  // rebuilt when some path it knows is no longer in the scan.
  for (const LocalEntry& entry : scan.entries) {
    if (auto found = m_known.find(std::string_view(entry.disk_path())); found != m_known.end()) {
      found->second = entry.file_id();
    } else {
      m_known.emplace(entry.disk_path(), entry.file_id());
    }
  }
  // Every scanned path is in the map by now, so a larger map holds stale ones. Knowing a and b, a
  // scan of a and c leaves three paths against two entries, and the map is rebuilt.
  if (m_known.size() != scan.entries.size()) {
    m_known.clear();
    m_known.reserve(scan.entries.size());
    for (const LocalEntry& entry : scan.entries) m_known.emplace(entry.disk_path(), entry.file_id());
  }
  m_skipped.clear();
  for (const Skipped& skipped : scan.skipped) m_skipped.push_back(skipped.rel_path);
}

std::vector<std::string> Stabilizer::hold_unstable(const LocalTree& scan, Instant now, WallTime wall_now) {
  // Comes first so that the looks below judge missing paths by this scan's skipped places.
  note_scan(scan);
  const auto root = open_root();
  const Beneath* beneath = root ? &*root : nullptr;
  FolderCache cache;
  std::vector<std::string> held;
  for (const LocalEntry& entry : scan.entries) {
    if (entry.is_folder()) continue;
    const auto& mtime = entry.mtime();
    // The lock is tested last because it reads the disk, and only for files whose time did not
    // already decide.
    const bool unstable = !mtime || *mtime > wall_now || wall_now - *mtime < m_quiet ||
                          locked(beneath, entry.disk_path(), cache);
    if (!unstable) continue;
    // A path already pending is held but not touched again: that would restart its wait, and
    // frequent rounds could keep it from ever settling.
    if (!m_pending.contains(entry.disk_path())) touch_with(beneath, entry.disk_path(), now, cache);
    held.push_back(entry.disk_path());
  }
  return held;
}

std::vector<LocalEvent> Stabilizer::confirm_missing(const LocalTree& scan,
                                                    const std::vector<Absent>& absences, Instant now) {
  note_scan(scan);
  auto checked = root::check_root(m_root, m_root_id, m_link_id);
  if (!checked) {
    if (m_root_lost) return {};
    log_root_changed(m_root, checked.error());
    m_root_lost = true;
    return {LocalEvent::RootChanged{}};
  }
  // Something vanished during the scan, so its absences prove nothing. The candidates keep their
  // start times, and the next `poll` can ask for a rescan.
  if (scan.needs_rescan()) {
    m_rescan_wanted = true;
    return {};
  }
  // Only what is still absent is carried over below. A candidate that is not among the absences is
  // dropped, and a later disappearance starts from zero.
  std::unordered_map<std::string, Candidate> old = std::move(m_candidates);
  m_candidates.clear();
  std::vector<LocalEvent> events;
  if (absences.empty()) return events;

  // The views and pointers reach into `scan.entries`, so the scan must stay unchanged until this
  // call ends.
  std::unordered_set<std::string_view> present;
  EntriesById by_id;
  present.reserve(scan.entries.size());
  by_id.reserve(scan.entries.size());
  for (const LocalEntry& entry : scan.entries) {
    present.insert(entry.rel_path());
    by_id.emplace(entry.file_id(), &entry);
  }
  const auto root = open_root();
  const Beneath* beneath = root ? &*root : nullptr;
  FolderCache cache;
  for (const Absent& absence : absences) {
    std::string key = rel_path_nfc(absence.rel);
    if (m_candidates.contains(key)) continue;
    std::optional<Candidate> earlier;
    if (auto node = old.extract(key)) earlier = std::move(node.mapped());
    const std::optional<FileId> id = absence.id ? absence.id : (earlier ? earlier->id : std::nullopt);
    // Last, what may read a file: an identity found elsewhere is a move only for the same content.
    if (present.contains(key) || scan.is_under_skipped(key) || names::is_ignored_path(key) ||
        snapshot(beneath, key, cache).kind != Snapshot::Kind::Missing || lives_on(by_id, id, absence.held, m_root)) {
      continue;
    }
    const Instant since = earlier ? earlier->since : now;
    // With a 3 s delay, a path first missed at 10 s becomes a candidate; a poll at 13 s asks for a
    // rescan, and a round at 14 s finds 4 s gone and reports the removal. A candidate that must
    // wait longer keeps `since` and `rescan_asked`.
    if (now - since >= m_quiet) {
      events.push_back(LocalEvent::removed(key, id));
    } else {
      m_candidates.emplace(std::move(key), Candidate{id, since, earlier ? earlier->rescan_asked : false});
    }
  }
  sort_events(events);
  return events;
}

}  // namespace quelt::drive::local
