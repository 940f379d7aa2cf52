// A linked folder's in-memory status, as the interface shows it: the state of its last round, when
// it last synced, the paths its last round left out or could not read, whether receiving is
// suspended, and whether the user paused it. Never stored: rebuilt from the rounds of each sign-in.
//
//   LinkStatus status;                              // Waiting, never synced, not paused
//   settle(status, co_await engine->round(link), std::chrono::system_clock::now());
//
// Copies copy the state's texts and share the two path lists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/engine/issues.hpp"
#include "drive/engine/report.hpp"
#include "error.hpp"
#include "ffi/drive_records.hpp"
#include "ffi/records.hpp"
#include "result.hpp"

namespace quelt::ffi::drive {

using PathList = std::shared_ptr<const std::vector<std::string>>;

struct LinkStatus {
  DriveLinkState state{DriveLinkState::Waiting{}};
  // When the last round without a stop code ended; kept across later failures and stops.
  std::optional<Time> synced_at;
  PathList left_out = std::make_shared<const std::vector<std::string>>();
  PathList unreadable = std::make_shared<const std::vector<std::string>>();
  // The last finished round did not receive: an action of the link's lane was refused with 403.
  bool receive_suspended = false;
  bool paused = false;
};

// The stop text of a link stopped with that kind.
std::string_view stop_text(quelt::drive::engine::IssueKind kind);

// The link's state once its round stopped with `code`; a code no kind names counts as
// "ROOT_UNAVAILABLE".
DriveLinkState stopped_state(std::string_view code);

// Applies a round's outcome to the status. A network failure only makes it Offline; another
// failure is logged by its facade code and shown with its facade text.
void settle(LinkStatus& status, const Result<quelt::drive::engine::SyncReport>& result, Time now);

}  // namespace quelt::ffi::drive
