// The sync-everything state as the interface shows it: the mode, the base folder, one entry per
// organisation with what its folders will receive, and the room check that holds receiving back
// until the disk can take it. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quelt::ffi::drive::everything {

// The sync-everything store's modes, by the same names; the facade converts them
// (drive/runtime/convert.hpp).
enum class DriveSyncMode : std::uint8_t {
  Undecided,  // never set up, and no link at all
  All,        // every organisation's drives under the base
  Chosen,     // only the links the user made
};

// Whether what is to be received fits on the base's disk, before receiving starts.
struct DriveEverythingRoom {
  // Waiting to start while some managed link has not finished counting.
  struct Preparing {
    bool operator==(const Preparing&) const = default;
  };
  // Nothing to report.
  struct Clear {
    bool operator==(const Clear&) const = default;
  };
  // Not enough room: `needed` is what is to be received plus the reserve.
  struct Short {
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
    bool operator==(const Short&) const = default;
  };

  std::variant<Preparing, Clear, Short> value;

  bool operator==(const DriveEverythingRoom&) const = default;
};

struct DriveEverythingOrg {
  std::string org_id;
  std::string name;  // as stored
  std::string path;  // the base joined with the organisation's folder
  std::optional<std::string> heard_name;
  // Why one of its folders is not synced, from the last reconciliation.
  std::optional<std::string> problem;
  std::uint64_t bytes = 0;  // to receive; 0 when excluded or gone
  std::uint32_t files = 0;
  bool included = true;
  bool gone = false;
  bool preparing = false;  // one of its active managed links is still counting

  bool operator==(const DriveEverythingOrg&) const = default;
};

struct DriveEverythingInfo {
  DriveSyncMode mode = DriveSyncMode::Undecided;
  bool started = false;
  std::string base;
  std::vector<DriveEverythingOrg> organisations;  // mode All only
  std::vector<std::string> gone;                  // names gone and not told yet; mode All only
  std::optional<std::uint64_t> free;              // free bytes of the base's volume
  DriveEverythingRoom room{DriveEverythingRoom::Clear{}};
  std::optional<std::string> shortage;  // with Short
  std::optional<std::string> detail;    // with Short
  std::optional<std::string> paused;    // downloads held for lack of room somewhere
  bool receiving_paused = false;
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;
  std::uint64_t reserve = 0;
  bool preparing = false;

  bool operator==(const DriveEverythingInfo&) const = default;
};

}  // namespace quelt::ffi::drive::everything
