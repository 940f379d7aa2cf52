// The drive records the facade hands the interface: linked folders, sync issues, transfer
// activity, places of the remote drive and drive titles. Records own all their data, are copyable
// and may move to any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ffi/records.hpp"

namespace quelt::ffi::drive {

// The kind of a sync issue or of a link's stop. The engine's kinds, by the same names and numbers;
// the facade converts them (drive/runtime/convert.hpp).
enum class DriveIssueKind : std::uint8_t {
  RootUnavailable = 0,  // the linked folder is missing or no longer the same
  NameRefused = 1,
  TooLarge = 2,
  NotSent = 3,
  DeleteRestored = 4,
  MassDeletion = 5,
  Locked = 6,
  OtherDevice = 7,
  NoAccess = 8,
  ConflictKept = 9,
  Refused = 10,  // a blocked queue action
  AccessLost = 11,
  RootMoved = 12,
  Unsynced = 13,
};

// Which way a transfer goes.
enum class DriveDirection : std::uint8_t { Upload = 0, Download = 1 };

// A remote folder.
struct DriveTarget {
  // A folder of the organisation's own drive, by id; a space's top folder is "root".
  struct Zadedo {
    std::string folder_id;
    bool operator==(const Zadedo&) const = default;
  };
  // A folder of a source attached to a space, by its "/"-separated path beginning with "/".
  struct Source {
    std::string source_id;
    std::string path;
    bool operator==(const Source&) const = default;
  };

  std::variant<Zadedo, Source> value;

  bool operator==(const DriveTarget&) const = default;
};

// A place of the remote drive that can be opened or linked.
struct DriveNode {
  std::string space_id;
  DriveTarget target;
  // The upload right the spaces answer gave: the space's for its top folder, a scope root's for
  // that root; a child folder takes its parent's. False: changes made there will not be sent.
  bool can_upload = false;

  bool operator==(const DriveNode&) const = default;
};

// One line of a place: a folder, or at the top a space's folder or scope root.
struct DriveEntry {
  std::string name;      // as the service sent it; told apart as "{} ({})" at the top
  std::string location;  // the entry's remote path, "/"-separated
  DriveNode node;        // what opening or linking the entry uses

  bool operator==(const DriveEntry&) const = default;
};

// What the folder-linking dialog shows of one place.
struct DrivePlace {
  std::string location;  // "/" at the top
  std::vector<DriveEntry> entries;
  // The place itself when it can be linked: the opened folder, or at the top the one unscoped
  // space's top folder.
  std::optional<DriveNode> node;

  bool operator==(const DrivePlace&) const = default;
};

// A link's state as the interface shows it.
struct DriveLinkState {
  // No round has ended since the status was created.
  struct Waiting {
    bool operator==(const Waiting&) const = default;
  };
  struct Syncing {
    bool operator==(const Syncing&) const = default;
  };
  // The last round ended without a stop code.
  struct Synced {
    bool operator==(const Synced&) const = default;
  };
  // The last round failed for lack of network.
  struct Offline {
    bool operator==(const Offline&) const = default;
  };
  // The last round ended with a stop code.
  struct Stopped {
    std::string message;
    DriveIssueKind kind = DriveIssueKind::RootUnavailable;
    bool operator==(const Stopped&) const = default;
  };
  // The last round failed with another error: its French text.
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Waiting, Syncing, Synced, Offline, Stopped, Failed> value;

  bool operator==(const DriveLinkState&) const = default;
};

// One linked folder.
struct DriveLinkInfo {
  std::string id;  // "link_" and a UUID
  std::string org_id;
  std::string space_id;
  DriveTarget target;
  std::string local_root;   // bytes that are not UTF-8 replaced by U+FFFD
  std::string remote_path;  // "/"-separated, as the link last knew it
  std::string drive_name;   // the display title of the link's drive; empty when none was found
  DriveLinkState state;
  std::optional<UnixMillis> synced_at;
  std::uint32_t pending = 0;  // pending actions of the link's lane, saturated
  std::uint32_t issues = 0;   // issues that need attention, saturated
  bool paused = false;
  bool receive_suspended = false;

  bool operator==(const DriveLinkInfo&) const = default;
};

// One sync issue.
struct DriveIssueInfo {
  std::string link_id;
  std::string path;  // relative to the link's root; empty for the linked folder itself
  DriveIssueKind kind = DriveIssueKind::RootUnavailable;
  std::string detail;                     // French
  std::optional<std::int64_t> action_id;  // the blocked queue action behind a REFUSED issue

  bool operator==(const DriveIssueInfo&) const = default;
};

// One running transfer.
struct DriveTransferInfo {
  std::uint64_t id = 0;  // stable while the transfer runs
  std::string link_id;
  std::string path;  // relative to the link's root, "/"-separated
  std::uint64_t size = 0;
  std::uint64_t done = 0;   // never more than `size`
  std::uint64_t speed = 0;  // bytes per second; 0 when not yet measurable
  DriveDirection direction = DriveDirection::Upload;

  bool operator==(const DriveTransferInfo&) const = default;
};

// One recently finished transfer.
struct DriveFinishedInfo {
  std::string link_id;
  std::string path;
  UnixMillis finished_at = 0;
  std::uint64_t size = 0;
  DriveDirection direction = DriveDirection::Upload;

  bool operator==(const DriveFinishedInfo&) const = default;
};

// Why a queued operation has not run yet.
struct DriveWaitReason {
  // It waits its turn.
  struct Queued {
    bool operator==(const Queued&) const = default;
  };
  struct Network {
    bool operator==(const Network&) const = default;
  };
  // An earlier attempt failed with this error code; it will be tried again.
  struct Retry {
    std::string code;
    bool operator==(const Retry&) const = default;
  };
  // Its lane is stopped behind an action in conflict.
  struct Conflict {
    bool operator==(const Conflict&) const = default;
  };
  // Its lane is stopped behind a refused action.
  struct Blocked {
    bool operator==(const Blocked&) const = default;
  };
  // The queue waits for the lane's handler.
  struct Handler {
    bool operator==(const Handler&) const = default;
  };

  std::variant<Queued, Network, Retry, Conflict, Blocked, Handler> value;

  bool operator==(const DriveWaitReason&) const = default;
};

enum class DriveQueuedKind : std::uint8_t { Upload = 0, Mkdir = 1, Move = 2, Delete = 3 };

// One drive operation waiting in the offline queue.
struct DriveQueuedInfo {
  std::int64_t action_id = 0;
  std::string link_id;
  DriveQueuedKind kind = DriveQueuedKind::Upload;
  std::string path;                   // a move's destination
  std::optional<std::uint64_t> size;  // uploads only
  DriveWaitReason reason;

  bool operator==(const DriveQueuedInfo&) const = default;
};

// How long a piece of work should still take.
struct DriveEstimate {
  struct Seconds {
    std::uint64_t seconds = 0;
    bool operator==(const Seconds&) const = default;
  };
  // No usable rate.
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  // It waits for the network.
  struct Offline {
    bool operator==(const Offline&) const = default;
  };
  struct Paused {
    bool operator==(const Paused&) const = default;
  };

  std::variant<Seconds, Unknown, Offline, Paused> value;

  bool operator==(const DriveEstimate&) const = default;
};

// The work left on one link.
struct DriveLinkProgress {
  std::string link_id;
  std::optional<std::uint64_t> seconds_left;  // present exactly when `estimate` is Seconds
  std::optional<DriveEstimate> estimate;      // none: nothing left to do
  std::uint64_t bytes_left = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t download_bytes_left = 0;
  std::uint64_t upload_bytes_left = 0;
  std::uint32_t files_left = 0;
  std::uint32_t downloads_left = 0;
  std::uint32_t uploads_left = 0;
  bool exploring = false;

  bool operator==(const DriveLinkProgress&) const = default;
};

// What the drive is doing now.
struct DriveActivity {
  std::vector<DriveTransferInfo> transfers;  // by transfer number
  std::vector<DriveQueuedInfo> queued;       // the first 200, in queue order
  std::uint32_t queued_total = 0;            // before the cut at 200
  std::vector<DriveFinishedInfo> finished;
  std::vector<DriveLinkProgress> links;  // by link id
  std::uint64_t upload_speed = 0;
  std::uint64_t download_speed = 0;
  std::optional<std::uint64_t> seconds_left;  // present exactly when `estimate` is Seconds
  std::optional<DriveEstimate> estimate;      // for all links together
  std::uint64_t bytes_left = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t download_bytes_left = 0;
  std::uint64_t upload_bytes_left = 0;
  std::uint32_t files_left = 0;
  std::uint32_t downloads_left = 0;
  std::uint32_t uploads_left = 0;
  bool exploring = false;

  bool operator==(const DriveActivity&) const = default;
};

}  // namespace quelt::ffi::drive
