// The stabilizer: raw, noisy changes inside one linked folder in, confirmed local changes out. A
// path counts as changed once it has stayed the same on disk for the quiet delay and no office
// program holds it; as removed once its absence, re-read on disk with the linked root intact, has
// lasted the quiet delay.
//
//   Stabilizer s(root, root_id, link_id, 3s, std::make_unique<OsLockProbe>());
//   s.touch("Docs/a.odt", now);              // every raw notification (the watcher)
//   auto events = s.poll(now);               // what has settled
//   auto held = s.hold_unstable(tree, now, wall_now);          // a sync round, with its scan
//   auto removed = s.confirm_missing(tree, absences, now);
//
// A pure state machine over the instants it is given (monotonic `Instant`s; wall-clock times where
// the Part of a file's life needs them). No thread and no lock of its own: its owner keeps it
// behind a mutex. Every call but the constructor may read the disk, always beneath the root.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "drive/local/beneath.hpp"
#include "drive/local/file_id.hpp"
#include "drive/local/tree.hpp"
#include "error.hpp"

namespace quelt::drive::local {

using Instant = std::chrono::steady_clock::time_point;

// One confirmed local change. `rel` is the path as found on disk, `key` its NFC form.
struct LocalEvent {
  struct Changed {
    std::string rel;
    std::string key;
    bool folder = false;
    bool operator==(const Changed&) const = default;
  };
  struct Removed {
    std::optional<FileId> id;  // the last identity known for the path
    std::string rel;
    std::string key;
    bool operator==(const Removed&) const = default;
  };
  struct Locked {
    std::string rel;
    std::string key;
    WallTime since;  // held by another program since then
    bool operator==(const Locked&) const = default;
  };
  struct Rescan {
    bool operator==(const Rescan&) const = default;
  };
  struct RootChanged {
    bool operator==(const RootChanged&) const = default;
  };
  using Variant = std::variant<Changed, Removed, Locked, Rescan, RootChanged>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> LocalEvent(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT: implicit, like a tagged union

  static LocalEvent changed(std::string_view path, bool folder);
  static LocalEvent removed(std::string_view path, std::optional<FileId> id);

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  // The sort key: `rel`, empty for Rescan and RootChanged.
  std::string_view rel() const;
  std::string debug() const;

  bool operator==(const LocalEvent&) const = default;

  Variant value;
};

// Stable, by `rel` in byte order.
void sort_events(std::vector<LocalEvent>& events);

// What one look at a path on disk found.
struct Snapshot {
  enum class Kind { Missing, Unreadable, Skip, Folder, File };
  Kind kind = Kind::Missing;
  error::IoKind io = error::IoKind::Other;  // Unreadable
  std::optional<FileId> id;                 // Folder, File
  std::uint64_t size = 0;                   // File
  std::optional<WallTime> mtime;            // File; none when it cannot be read

  // Kinds differ, or Unreadable, or two files of other size or time. Identities take no part.
  bool differs_from(const Snapshot& other) const;
};

// One raw path waiting to settle.
struct Pending {
  Instant changed_at;
  Instant deadline;
  std::optional<Instant> locked_since;
  Snapshot snapshot;
  bool lock_reported = false;
};

// One disappearance under confirmation.
struct Candidate {
  std::optional<FileId> id;
  Instant since;
  bool rescan_asked = false;
};

// What a path held when it was last the same on both sides.
struct Held {
  bool folder = false;
  std::uint64_t size = 0;             // a file's
  std::optional<std::string> sha256;  // a file's content, when known
  // A modification time (milliseconds since the epoch) at which the content was confirmed to be
  // `sha256`: a file of that size and time holds it without being read again.
  std::optional<std::int64_t> confirmed_mtime_ms = std::nullopt;
};

// Whether `entry` (of a scan of `root`) still holds what `held` describes: a folder for a folder; a
// file of the same size and content for a file, where a file that cannot be hashed holds only a
// content never known. Reads the file unless its size and confirmed time tell.
bool same_file(const LocalEntry& entry, const Held& held, const std::filesystem::path& root);

// A path the caller expected on disk and its scan did not see.
struct Absent {
  std::optional<FileId> id;
  std::string rel;
  // What the path held. Its identity found at another path of the scan means that the file moved
  // only when the file there still holds this: the system hands a freed inode number to the next
  // file made. Without it, the identity tells nothing.
  std::optional<Held> held = std::nullopt;
};

// Tells whether another program holds a file.
class LockProbe {
 public:
  virtual ~LockProbe() = default;
  // `folder` is an open descriptor of the file's folder, reached beneath the root; `name` the
  // file's name in it.
  virtual bool is_locked(int folder, std::string_view name) const = 0;
};

// An office program's lock file ".~lock.<name>#" in the same folder (its own metadata, never a
// link's target); any error counts as not locked.
class OsLockProbe final : public LockProbe {
 public:
  bool is_locked(int folder, std::string_view name) const override;
};

// Hashes texts so that maps keyed by std::string are searched with a std::string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using KnownMap = std::unordered_map<std::string, FileId, TextHash, std::equal_to<>>;

class Stabilizer {
 public:
  Stabilizer(std::filesystem::path root, FileId root_id, std::string link_id, std::chrono::nanoseconds quiet,
             std::unique_ptr<LockProbe> probe);

  void set_lock_report_after(std::chrono::nanoseconds delay) { m_lock_report_after = delay; }
  // Tests: the wall clock that `Locked` events are dated with.
  void set_wall_clock(std::function<WallTime()> clock) { m_wall_clock = std::move(clock); }

  // A raw change of `rel`.
  void touch(std::string_view rel, Instant now);
  // The same for several paths at once (a watcher's collection).
  void touch_all(const std::vector<std::string>& rels, Instant now);
  // What has settled by `now`, sorted, `Rescan` last when one is due.
  std::vector<LocalEvent> poll(Instant now);
  // The scan's files to hold back from a round (on-disk paths, in scan order): written within the
  // quiet delay, dated in the future or undated, or locked. They are touched when not pending.
  std::vector<std::string> hold_unstable(const LocalTree& scan, Instant now, WallTime wall_now);
  // The absences whose disappearance is confirmed, as `Removed` events, sorted.
  std::vector<LocalEvent> confirm_missing(const LocalTree& scan, const std::vector<Absent>& absences,
                                          Instant now);
  // Takes the scan's identities and skipped paths as the latest known.
  void note_scan(const LocalTree& scan);

  // What the stabilizer knows, for its owner's accounting and for tests.
  const std::unordered_map<std::string, Pending>& pending() const { return m_pending; }
  const std::unordered_map<std::string, Candidate>& candidates() const { return m_candidates; }
  const KnownMap& known() const { return m_known; }

 private:
  // Folders reached beneath the root (O_PATH descriptors by on-disk path), kept through one call:
  // a burst touches the same few folders over and over. A folder that could not be reached has
  // no descriptor.
  struct FolderCache {
    static constexpr std::size_t kMax = 128;
    std::unordered_map<std::string, util::Fd, TextHash, std::equal_to<>> folders;
    const util::Fd* find(std::string_view rel) const {
      const auto found = folders.find(rel);
      return found == folders.end() ? nullptr : &found->second;
    }
    const util::Fd& keep(std::string_view rel, util::Fd fd) {
      if (folders.size() >= kMax) folders.clear();
      return folders.insert_or_assign(std::string(rel), std::move(fd)).first->second;
    }
  };
  Snapshot snapshot(const Beneath* root, std::string_view rel, FolderCache& cache);
  Snapshot missing_at(std::string_view rel);
  void note_unknown(std::string_view rel, const Snapshot& now, const Snapshot* old);
  void touch_with(const Beneath* root, std::string_view rel, Instant now, FolderCache& cache);
  bool locked(const Beneath* root, std::string_view rel, FolderCache& cache) const;
  std::optional<Beneath> open_root() const;

  std::filesystem::path m_root;
  FileId m_root_id;
  std::uint64_t m_root_device;
  std::string m_link_id;
  std::chrono::nanoseconds m_quiet;
  std::chrono::nanoseconds m_lock_report_after = std::chrono::seconds(600);
  std::unique_ptr<LockProbe> m_probe;
  std::function<WallTime()> m_wall_clock = [] { return std::chrono::system_clock::now(); };
  std::unordered_map<std::string, Pending> m_pending;
  std::unordered_map<std::string, Candidate> m_candidates;
  KnownMap m_known;
  std::vector<std::string> m_skipped;
  bool m_root_lost = false;
  bool m_rescan_wanted = false;
};

}  // namespace quelt::drive::local
