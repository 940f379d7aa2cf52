// The drive's report to the listener, sent by the drive's own tasks.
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
  struct ConflictsKept {
    std::string link_id;
    std::uint64_t count = 0;
    bool operator==(const ConflictsKept&) const = default;
  };
  struct Activity {
    bool operator==(const Activity&) const = default;
  };
  struct Everything {
    bool operator==(const Everything&) const = default;
  };
  // The file-manager state of one link.
  struct FileManager {
    std::string link_id;
    bool operator==(const FileManager&) const = default;
  };

  std::variant<AllLinks, Link, ConflictsKept, Activity, Everything, FileManager> value;

  bool operator==(const DriveEvent&) const = default;
};

}  // namespace quelt::ffi::drive
