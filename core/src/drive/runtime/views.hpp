// What the drive page, the tray and the status summary read of the linked folders: one record per
// link with its state and counts, and the sync issues that need the user's attention. Nothing is
// stored: each read takes the links, the offline queue and the in-memory statuses afresh.
//
//   DriveLinkInfo info = link_info(link, names[link.id], status, pending, issues);   // pure
//   auto links = TRY(drive.links());            // blocking: the state database and the queue
//   auto issues = TRY(drive.issues(link_id));   // one link, or every link with none
//
// The runtime's reads (links, issues) run on the blocking pool, possibly beside rounds: they take
// the statuses lock for one copy only and the engine's lock through its own calls.
#pragma once

#include <cstdint>
#include <string>

#include "drive/engine/issues.hpp"
#include "drive/link.hpp"
#include "drive/runtime/link_status.hpp"
#include "ffi/drive_records.hpp"

namespace quelt::drive::runtime {

// A count as the interface gets it: 4,294,967,295 at most.
std::uint32_t saturated_u32(std::uint64_t count);

// Whether an issue of this kind is counted on its link: a kept conflict copy and a restored
// deletion are only told, never waited on.
bool needs_attention(quelt::drive::engine::IssueKind kind);

// The record of one link: its row, the title of its drive, its status (the status's path lists
// left out) and its two counts, each saturated; the local root as lossy UTF-8.
ffi::drive::DriveLinkInfo link_info(quelt::drive::link::Link link, std::string drive_name, LinkStatus status,
                                    std::uint64_t pending, std::uint64_t issues);

// The issue record of an engine issue, field for field.
ffi::drive::DriveIssueInfo issue_info(quelt::drive::engine::Issue issue);

}  // namespace quelt::drive::runtime
