// The remote drive as the runtime reads it: the spaces of an organisation and the child folders of
// a listing. The runtime's own records: the interface is given places (ffi/drive_records.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quelt::drive::runtime {

// One child folder of a listing.
struct DriveFolderInfo {
  std::string name;
  std::string path;                      // its remote path, "/"-separated
  std::optional<std::string> source_id;  // present for a source's folder
  std::string key;                       // the folder id, or for a source's folder its path

  bool operator==(const DriveFolderInfo&) const = default;
};

// One folder as read: where it is and its child folders, sorted by lower-cased name.
struct DriveFolderListing {
  std::string path;
  std::vector<DriveFolderInfo> folders;

  bool operator==(const DriveFolderListing&) const = default;
};

// One drive space of an organisation.
struct DriveSpaceInfo {
  std::string id;
  std::string organisation_id;
  std::string label;
  std::optional<std::string> source_id;
  bool source = false;  // an attached source, addressed by paths
  bool can_view = false;
  bool can_upload = false;
  bool can_delete = false;
  bool scoped = false;  // only some folders of it are reachable

  bool operator==(const DriveSpaceInfo&) const = default;
};

}  // namespace quelt::drive::runtime
