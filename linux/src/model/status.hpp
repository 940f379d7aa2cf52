// The shell's summary of the account's state and what the tray item shows of it. Plain values and
// one pure decision: no GTK here.
//
//   model::status::Snapshot snapshot;                   // signed out, online
//   snapshot.links.push_back(model::status::LinkSummary::from(link_info));
//   model::status::TrayState shown = model::status::tray_state(snapshot);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ffi/drive_records.hpp"

namespace quelt::model::status {

// One linked folder as the tray counts it.
struct LinkSummary {
  ffi::drive::DriveLinkState state;
  std::uint32_t pending = 0;  // changes waiting to be sent, as the core counts them

  static LinkSummary from(const ffi::drive::DriveLinkInfo& link);

  bool operator==(const LinkSummary&) const = default;
};

// What the shell knows of the account; one per shell, on the GTK main thread.
struct Snapshot {
  bool signed_in = false;
  bool revoked = false;  // the last sign-out came with a sentence for the sign-in page
  bool online = true;
  std::vector<LinkSummary> links;  // in the core's order
  std::uint64_t issues = 0;        // Drive issues plus blocked actions outside Drive lanes
  std::uint64_t pending = 0;       // actions outside Drive lanes still waiting to be sent
  std::int64_t unread = 0;         // unread chat messages over every organisation

  bool operator==(const Snapshot&) const = default;
};

struct TrayState {
  std::string headline;              // the state in a few words: the menu's first line and the tooltip
  std::vector<std::string> details;  // further lines, zero to two
  // 0 signed out or session revoked, 1 something to settle, 2 offline, 3 syncing, 4 up to date.
  int level = 0;

  bool operator==(const TrayState&) const = default;
};

// A revoked session first, then signed out, then what there is to settle, the network, the sync.
// The detail lines (waiting sends, unread messages) only while signed in.
TrayState tray_state(const Snapshot& snapshot);

}  // namespace quelt::model::status
