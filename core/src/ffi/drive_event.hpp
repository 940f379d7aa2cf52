// The drive's report to the listener, sent by the drive's own tasks through Shared::note.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quelt::ffi::drive {

struct DriveEvent {
  struct AllLinks {
    bool operator==(const AllLinks&) const = default;
  };
  struct Link {
    std::string link_id;
    bool operator==(const Link&) const = default;
  };
  // The link's last round kept that many conflict copies (saturated at 4,294,967,295).
  struct Conflicts {
    std::string link_id;
    std::uint32_t count = 0;
    bool operator==(const Conflicts&) const = default;
  };
  struct Activity {
    bool operator==(const Activity&) const = default;
  };
  struct Everything {
    bool operator==(const Everything&) const = default;
  };
  // The file-manager badge state of one link.
  struct Badges {
    std::string link_id;
    bool operator==(const Badges&) const = default;
  };

  std::variant<AllLinks, Link, Conflicts, Activity, Everything, Badges> value;

  bool operator==(const DriveEvent&) const = default;
};

}  // namespace quelt::ffi::drive
