// The plan of sync-everything for one organisation: which managed links ought to exist, where
// their local folders go and which remote folder each follows. Pure functions over plain values;
// the runner reads the service and the database before, and makes or retires links after.
//
//   Keys taken;  // shared by every organisation of one pass
//   for (const OrgRow& org : orgs)
//     for (const Place& place : plan(base, org, parts_of(spaces), roots, taken, exists)) ...
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "drive/runtime/everything/names.hpp"
#include "drive/runtime/everything/store.hpp"
#include "ffi/drive_records.hpp"

namespace quelt::drive::everything {

using ffi::drive::DriveTarget;

// One folder of a scoped space that the user may view.
struct Root {
  std::string name;  // the last piece of its path
  DriveTarget target;

  bool operator==(const Root&) const = default;
};

// What a drive part covers.
struct PartView {
  // The whole space from its top folder.
  struct Whole {
    DriveTarget target;
    bool operator==(const Whole&) const = default;
  };
  // Only these roots of a scoped space.
  struct Roots {
    std::vector<Root> roots;
    bool operator==(const Roots&) const = default;
  };

  std::variant<Whole, Roots> value;

  bool operator==(const PartView&) const = default;
};

// One drive (space) of an organisation, in the service's order.
struct Part {
  std::string space_id;
  std::string label;
  PartView view;

  bool operator==(const Part&) const = default;
};

// One link the plan wants.
struct Place {
  std::string org_id;
  std::string space_id;
  std::filesystem::path local_root;
  std::string key;  // its managed key
  DriveTarget target;

  bool operator==(const Place&) const = default;
};

// What gets one folder: a whole space, or every root of all the organisation's scoped spaces
// together. Indices into the parts, and into a part's roots.
struct Slot {
  struct Whole {
    std::size_t part;
    bool operator==(const Whole&) const = default;
  };
  struct Roots {
    std::vector<std::pair<std::size_t, std::size_t>> roots;  // (part, root)
    bool operator==(const Roots&) const = default;
  };

  std::variant<Whole, Roots> value;

  bool operator==(const Slot&) const = default;
};

// The local root of each existing managed link, by managed key.
using ManagedRoots = std::map<std::string, std::filesystem::path, std::less<>>;

// Whether a path exists on disk.
using Exists = std::function<bool(const std::filesystem::path&)>;

// "{org}|{space}|cellar:{folder id}": a folder of the organisation's own drive ("root" its top).
std::string cellar_key(std::string_view org_id, std::string_view space_id, std::string_view folder_id);
// "{org}|{space}|source:{source id}:{path}": a path of an attached source ("/" its top); an
// absent source id is the empty text.
std::string source_key(std::string_view org_id, std::string_view space_id, std::string_view source_id,
                       std::string_view path);
std::string managed_key(std::string_view org_id, std::string_view space_id, const DriveTarget& target);

// Each whole part a slot of its own; the roots of every scoped part pooled into one slot where
// the first of them stands.
std::vector<Slot> slots(const std::vector<Part>& parts);

// The places of one organisation, slot after slot. The first slot goes in the organisation's
// folder; a later one in "{folder} ({n})" when that folder already exists under the base, else
// in a folder named after the drive's title. A roots slot puts each root in a folder of its own
// inside. A key that `managed` has keeps its link's local root. Every top-level folder given out
// is added to `taken`.
std::vector<Place> plan(const std::filesystem::path& base, const OrgRow& org, const std::vector<Part>& parts,
                        const ManagedRoots& managed, Keys& taken, const Exists& exists);

}  // namespace quelt::drive::everything
