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

// A path the caller expected on disk and its scan did not see.
struct Absent {
  std::optional<FileId> id;
  std::string rel;
};

// Tells whether another program holds a file.
class LockProbe {
 public:
  virtual ~LockProbe() = default;
  // `rel` is the file's on-disk path beneath `root`.
  virtual bool is_locked(const Beneath& root, std::string_view rel) const = 0;
};

// An office program's lock file ".~lock.<name>#" beside the file (read beneath the root, never
// through a link); any error counts as not locked.
class OsLockProbe final : public LockProbe {
 public:
  bool is_locked(const Beneath& root, std::string_view rel) const override;
};

class Stabilizer {
 public:
  Stabilizer(std::filesystem::path root, FileId root_id, std::string link_id, std::chrono::nanoseconds quiet,
             std::unique_ptr<LockProbe> probe);

  void set_lock_report_after(std::chrono::nanoseconds delay) { m_lock_report_after = delay; }
  // Tests: the wall clock that `Locked` events are dated with.
  void set_wall_clock(std::function<WallTime()> clock) { m_wall_clock = std::move(clock); }

  // A raw change of `rel`.
  void touch(std::string_view rel, Instant now);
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
  const std::unordered_map<std::string, FileId>& known() const { return m_known; }

 private:
  Snapshot snapshot(const Beneath* root, std::string_view rel);
  Snapshot missing_at(std::string_view rel);
  void note_unknown(std::string_view rel, const Snapshot& now, const Snapshot* old);
  void touch_with(const Beneath* root, std::string_view rel, Instant now);
  bool locked(const Beneath* root, std::string_view rel) const;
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
  std::unordered_map<std::string, FileId> m_known;
  std::vector<std::string> m_skipped;
  bool m_root_lost = false;
  bool m_rescan_wanted = false;
};

}  // namespace quelt::drive::local
