// What one synchronisation round of a link did, as the drive facade reads it afterwards. The
// round builds a new report and hands it by reference to the steps that count into it; the two
// stop operations take it over and give it back with its stop code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelt::drive::engine {

struct SyncReport {
  std::vector<std::string> left_out;    // relative paths the scan left out by kind, at most 1000
  std::vector<std::string> unreadable;  // relative paths the scan could not read, at most 1000
  std::optional<std::string> stop;      // the stop code, an issue kind's stored name
  std::uint64_t uploads = 0;            // uploads and folder creations queued
  std::uint64_t downloaded = 0;         // downloads that placed a file
  std::uint64_t adopted = 0;            // entries recorded as synchronised without a transfer
  std::uint64_t conflicts = 0;          // conflicts kept
  std::uint64_t moved = 0;              // remote moves queued
  std::uint64_t moved_here = 0;         // remote moves applied to the local folder
  std::uint64_t deletes = 0;            // remote deletions queued
  std::uint64_t trashed = 0;            // local entries moved to the trash for remote deletions
  std::uint64_t deletions_held = 0;     // deletions waiting for the user's confirmation (set, not counted)
  std::uint64_t deferred = 0;           // downloads held back by the free-space gate
  bool refused = false;                 // the lane holds an action refused with 403, not a step-up
  bool walked = false;                  // the pull walked the whole remote folder

  bool operator==(const SyncReport&) const = default;
};

}  // namespace quelt::drive::engine
