// The badge keeper of one connected root: turns the sync status board's per-path states into
// in-sync marks and notes through the cloud-files back-end, changing only what differs from what
// the back-end reports. A full pass walks the whole linked folder; an apply handles the paths the
// board reports changed. Also here: the undo of a whole folder (`revert_all`) and the path helpers
// of the badge tasks.
//
//   Keeper keeper(cf, link.local_root, row.noted);
//   auto tally = keeper.pass(status, [&] { return !stop; }, report);   // blocking pool
//   auto later = keeper.apply(changed_paths, status);
//
// Threads. Blocking calls. A keeper belongs to one link and is used by one job at a time (its
// owner puts it behind a mutex); the callbacks run on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/cfapi/cloud_files.hpp"

namespace quelt::drive::cfapi {

// What a path should show: its in-sync mark and its note kind.
struct Wanted {
  bool in_sync = false;
  std::optional<std::uint8_t> note;
  bool operator==(const Wanted&) const = default;
};

// The report of one run. The two counters mean what their producer says: a keeper run counts
// `done` and `left`, a revert-all `failed` and `not_reached`.
struct Tally {
  std::uint64_t total = 0;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::map<std::string, std::uint64_t> codes;  // failures by code_of text
  std::uint64_t unknown = 0;                   // paths whose placeholder state was unknown

  // A keeper run: paths whose in-sync step ended.
  std::uint64_t done() const { return first; }
  // A keeper run: conversions that failed, and paths a stop left unreached.
  std::uint64_t left() const { return second; }
  // A revert-all: reverts that failed.
  std::uint64_t failed() const { return first; }
  // A revert-all: paths a stop left unreached.
  std::uint64_t not_reached() const { return second; }
  // The failures counted by code.
  std::uint64_t failures() const;
  void count(const error::IoError& failure) { ++codes[code_of(failure)]; }
  bool operator==(const Tally&) const = default;
};

// The board's state code of an absolute path (0 to 13, drive::status::PathAnswer).
using PathStatus = std::function<std::uint8_t(const std::filesystem::path&)>;
using KeepGoing = std::function<bool()>;
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How long walks pause, and how often, so that a large folder leaves the disk to others.
struct Pace {
  std::uint64_t every = 200;
  std::chrono::milliseconds pause{15};
};

// The wanted badge of a state code; none for 11, 12 and 13, which leave the path's mark as it is.
std::optional<Wanted> wanted_of(std::uint8_t code);

class Keeper {
 public:
  Keeper(std::shared_ptr<CloudFiles> cf, std::filesystem::path root, const std::vector<std::string>& noted,
         Pace pace = {});

  const std::filesystem::path& root() const { return m_root; }

  // Applies the wanted badge of one path (relative, "/"-separated) and adds the outcome to `tally`.
  void one(const std::string& rel, bool is_folder, const PathStatus& status, Tally& tally);
  // Every entry of the local tree scan of the root; the scan's failure fails the pass. `progress`
  // is told (0, total), every `pace.every` entries, and (total, total) at the end, a stop included.
  IoResult<Tally> pass(const PathStatus& status, const KeepGoing& keep_going, const Progress& progress);
  // The absolute paths under the root, the root itself, links and ignored names left out.
  Tally apply(const std::vector<std::filesystem::path>& changed, const PathStatus& status);
  // The noted paths, sorted byte-wise.
  std::vector<std::string> noted() const;
  // What was last applied to a path.
  std::optional<Wanted> applied(const std::string& rel) const;

 private:
  std::shared_ptr<CloudFiles> m_cf;
  std::filesystem::path m_root;
  Pace m_pace;
  std::map<std::string, Wanted> m_applied;
  std::set<std::string> m_noted;
};

// Every file and folder under `folder` (not listed itself), depth first; links, special files and
// what cannot be read are passed over.
std::vector<std::pair<std::filesystem::path, bool>> walk_all(const std::filesystem::path& folder);

// Every placeholder under `folder` made plain again, files first, deepest first. `progress` as in
// Keeper::pass.
Tally revert_all(CloudFiles& cf, const std::filesystem::path& folder, const KeepGoing& keep_going,
                 const Progress& progress, Pace pace = {});

// `root` with each "/"-separated part of `rel` appended.
std::filesystem::path abs(const std::filesystem::path& root, std::string_view rel);

// Whether `path` is `root` or lies inside it, compared as Windows compares paths: either slash,
// no trailing separators, no letter case, the long "\\?\" forms read as their short ones.
bool is_under(std::string_view path, std::string_view root);
bool is_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quelt::drive::cfapi
