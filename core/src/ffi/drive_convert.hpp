// The drive records' own kinds from the engine's, for the sources that fill the records. The
// public records stay plain so that the facade's face pulls in no engine header.
#pragma once

#include "drive/engine/issues.hpp"
#include "drive/runtime/everything/store.hpp"
#include "ffi/drive_everything_records.hpp"
#include "ffi/drive_records.hpp"
#include "net/pacing.hpp"

namespace quelt::ffi::drive {

// Both sides number the kinds alike; the asserts keep them so.
static_assert(static_cast<int>(DriveIssueKind::RootUnavailable) == quelt::drive::engine::IssueKind::RootUnavailable);
static_assert(static_cast<int>(DriveIssueKind::DeleteRestored) == quelt::drive::engine::IssueKind::DeleteRestored);
static_assert(static_cast<int>(DriveIssueKind::ConflictKept) == quelt::drive::engine::IssueKind::ConflictKept);
static_assert(static_cast<int>(DriveIssueKind::Refused) == quelt::drive::engine::IssueKind::Refused);
static_assert(static_cast<int>(DriveIssueKind::Unsynced) == quelt::drive::engine::IssueKind::Unsynced);

inline DriveIssueKind issue_kind_of(quelt::drive::engine::IssueKind kind) {
  return static_cast<DriveIssueKind>(kind.code());
}

inline DriveDirection direction_of(quelt::net::pacing::Direction direction) {
  return direction == quelt::net::pacing::Direction::Upload ? DriveDirection::Upload : DriveDirection::Download;
}

inline everything::DriveSyncMode sync_mode_of(quelt::drive::everything::Mode mode) {
  switch (mode) {
    case quelt::drive::everything::Mode::All:
      return everything::DriveSyncMode::All;
    case quelt::drive::everything::Mode::Chosen:
      return everything::DriveSyncMode::Chosen;
    case quelt::drive::everything::Mode::Undecided:
      break;
  }
  return everything::DriveSyncMode::Undecided;
}

}  // namespace quelt::ffi::drive
