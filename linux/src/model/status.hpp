// What the tray item shows of the account's state. The shell computes it from its status snapshot.
#pragma once

#include <string>
#include <vector>

namespace quelt::model::status {

struct TrayState {
  std::string headline;              // the state in a few words: the menu's first line and the tooltip
  std::vector<std::string> details;  // further lines, zero to two
  // 0 signed out or session revoked, 1 something to settle, 2 offline, 3 syncing, 4 up to date.
  int level = 0;

  bool operator==(const TrayState&) const = default;
};

}  // namespace quelt::model::status
