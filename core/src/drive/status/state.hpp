// The sync state of one local path as the file manager shows it, and the answer of a path query.
// States are ordered: wherever two are combined the higher value wins, and no state at all ranks
// below every one of them.
#pragma once

#include <cstdint>
#include <optional>

namespace quelt::drive::status {

enum class PathState : std::uint8_t {
  Synced = 0,       // known to the last synchronised state, nothing pending
  Pending = 1,      // a queued operation, a planned download, a remote change or an unknown local path
  Downloading = 2,  // a download of the path runs
  Uploading = 3,    // an upload of the path runs
  Offline = 4,      // its work waits for the network
  Paused = 5,       // the link is paused
  Warning = 6,      // an issue that needs attention but does not stop the path
  Conflict = 7,     // a queued operation of the path stands in conflict
  Failed = 8,       // an operation of the path was refused or cannot be done
  NoRoom = 9,       // the link's downloads are held for lack of disk room
  Stopped = 10,     // the link is stopped, or the path carries an issue that stops a link
};

// A path query's answer: a state (0 to 10), or one of the three answers without one.
enum class PathAnswer : std::uint8_t {
  Synced = 0,
  Pending = 1,
  Downloading = 2,
  Uploading = 3,
  Offline = 4,
  Paused = 5,
  Warning = 6,
  Conflict = 7,
  Failed = 8,
  NoRoom = 9,
  Stopped = 10,
  Ignored = 11,   // never synchronised, or in or under a path the link's last round left out
  Outside = 12,   // under no linked folder
  NotReady = 13,  // nothing published (never, or forgotten since)
};

constexpr PathAnswer answer_of(PathState state) {
  return static_cast<PathAnswer>(state);
}

// None ranks 0, a state its value + 1.
constexpr unsigned rank(std::optional<PathState> state) {
  return state ? static_cast<unsigned>(*state) + 1 : 0;
}

// The higher of two, the first on equal rank.
constexpr std::optional<PathState> higher(std::optional<PathState> first, std::optional<PathState> second) {
  return rank(second) > rank(first) ? second : first;
}

}  // namespace quelt::drive::status
