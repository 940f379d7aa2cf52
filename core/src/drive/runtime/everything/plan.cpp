/*
 * Decides where each drive part of one organisation lives on disk. slots() first groups the parts:
 * an unscoped one gets a slot of its own, while the roots of the scoped ones share a single slot.
 * plan() then walks the slots in order, looks each target up by its managed key, and keeps the
 * local root of a link that already exists; otherwise slot_folder names a folder. `taken` is
 * carried from call to call by the caller, so organisations planned with the same set do not get
 * the same new folder.
 */
#include "drive/runtime/everything/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>

#include "drive/names.hpp"
#include "drive/naming.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::everything {
namespace {

// The part must hold a Whole view, or std::get throws; plan() calls this for Whole slots only.
const DriveTarget& whole_target(const Part& part) {
  return std::get<PartView::Whole>(part.view.value).target;
}

const Root& root_of(const std::vector<Part>& parts, std::pair<std::size_t, std::size_t> at) {
  return std::get<PartView::Roots>(parts[at.first].view.value).roots[at.second];
}

// front() relies on slots(), which opens the roots slot only for a part that has at least one
// root.
std::size_t first_part(const Slot& slot) {
  if (const auto* whole = std::get_if<Slot::Whole>(&slot.value)) return whole->part;
  return std::get<Slot::Roots>(slot.value).roots.front().first;
}

// The folder of slot `index` under the base, given out when a new link first needs it.
std::string slot_folder(std::size_t index, const Slot& slot, const std::filesystem::path& base,
                        const OrgRow& org, const std::vector<Part>& parts, Keys& taken,
                        const Exists& exists) {
  // The first slot takes the organisation's own folder, whose key plan() has already put in
  // `taken`.
  if (index == 0) return org.folder;
  // Slot 1 of "Ferme" tries "Ferme (2)" first, then "Ferme (3)" if that key is taken. The number
  // follows the slot's position, so the order of the parts matters here.
  std::uint64_t n = index + 1;
  std::string candidate = fmt::format("{} ({})", org.folder, n);
  while (taken.contains(names::key(candidate))) candidate = fmt::format("{} ({})", org.folder, ++n);
  // A numbered folder already on disk is an earlier pass's: keep using it.
  if (exists(base / candidate)) return unique_name(candidate, taken);
  // An organisation without a visible name is titled by its folder instead.
  const bool blank = util::trim_white_space(org.name).empty();
  const std::string title = naming::title({
      .drive_name = parts[first_part(slot)].label,
      .organisation_name = blank ? org.folder : org.name,
      .drives = static_cast<std::uint32_t>(
          std::min<std::size_t>(parts.size(), std::numeric_limits<std::uint32_t>::max())),
      .with_organisation = true,
  });
  return unique_name(folder_name(title), taken);
}

// The pieces one after another: a pass makes a key for every drive of every organisation.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace

std::string cellar_key(std::string_view org_id, std::string_view space_id, std::string_view folder_id) {
  // For example "org1|s1|cellar:f9". Existing links are found by comparing this text exactly, so a
  // change of format would make plan() treat them as new.
  return joined({org_id, "|", space_id, "|cellar:", folder_id});
}

std::string source_key(std::string_view org_id, std::string_view space_id, std::string_view source_id,
                       std::string_view path) {
  // For example "org1|s1|source:src:/Docs"; the path goes in as it is, so "/Docs" and "/Docs/" are
  // different keys.
  return joined({org_id, "|", space_id, "|source:", source_id, ":", path});
}

std::string managed_key(std::string_view org_id, std::string_view space_id, const DriveTarget& target) {
  if (const auto* source = std::get_if<DriveTarget::Source>(&target.value)) {
    return source_key(org_id, space_id, source->source_id, source->path);
  }
  return cellar_key(org_id, space_id, std::get<DriveTarget::Zadedo>(target.value).folder_id);
}

// With parts A (whole), B (two roots), C (whole) and D (one root), the slots are A, then the roots
// (1,0), (1,1) and (3,0) together, then C. The shared slot stands where the first scoped part with
// roots was met.
std::vector<Slot> slots(const std::vector<Part>& parts) {
  std::vector<Slot> out;
  std::optional<std::size_t> pooled;  // the roots slot, once the first scoped part is met
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const auto* roots = std::get_if<PartView::Roots>(&parts[p].view.value);
    if (!roots) {
      out.push_back(Slot{Slot::Whole{p}});
      continue;
    }
    if (roots->roots.empty()) continue;
    if (!pooled) {
      // An index is kept rather than a reference, because a later push_back may move the slots.
      pooled = out.size();
      out.push_back(Slot{Slot::Roots{}});
    }
    auto& pairs = std::get<Slot::Roots>(out[*pooled].value).roots;
    for (std::size_t r = 0; r < roots->roots.size(); ++r) pairs.emplace_back(p, r);
  }
  return out;
}

std::vector<Place> plan(const std::filesystem::path& base, const OrgRow& org, const std::vector<Part>& parts,
                        const ManagedRoots& managed, Keys& taken, const Exists& exists) {
  // Claimed even when no new link needs it, so that no numbered or titled folder can take the same
  // name.
  taken.insert(names::key(org.folder));
  std::vector<Place> places;
  const std::vector<Slot> all = slots(parts);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Slot& slot = all[i];
    std::optional<std::string> folder;
    auto folder_path = [&]() -> std::filesystem::path {
      // Runs at most once per slot, so new roots of the shared slot land in one folder. When all
      // the slot's links are known it never runs, and no name is claimed.
      if (!folder) folder = slot_folder(i, slot, base, org, parts, taken, exists);
      return base / *folder;
    };

    if (const auto* whole = std::get_if<Slot::Whole>(&slot.value)) {
      const Part& part = parts[whole->part];
      const DriveTarget& target = whole_target(part);
      std::string key = managed_key(org.org_id, part.space_id, target);
      const auto known = managed.find(key);
      // A known link stays where it is, even if its space was renamed or now comes at another
      // position.
      std::filesystem::path local_root = known != managed.end() ? known->second : folder_path();
      places.push_back(Place{org.org_id, part.space_id, std::move(local_root), std::move(key), target});
      continue;
    }

    const auto& pairs = std::get<Slot::Roots>(slot.value).roots;
    std::vector<std::string> keys;
    keys.reserve(pairs.size());
    Keys inside;  // names taken inside the slot's folder, starting with the links already there
    for (const auto& at : pairs) {
      keys.push_back(managed_key(org.org_id, parts[at.first].space_id, root_of(parts, at).target));
      if (const auto known = managed.find(keys.back()); known != managed.end()) {
        // All known names are gathered before any new one is given out. Otherwise a new root
        // "Docs" listed ahead of a known link in "Docs" would get that same name instead of "Docs
        // (2)".
        inside.insert(names::key(known->second.filename().native()));
      }
    }
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      const Part& part = parts[pairs[k].first];
      const Root& root = root_of(parts, pairs[k]);
      const auto known = managed.find(keys[k]);
      std::filesystem::path local_root = known != managed.end()
                                             ? known->second
                                             : folder_path() / unique_name(folder_name(root.name), inside);
      // The key is moved out only now, after its last lookup.
      places.push_back(
          Place{org.org_id, part.space_id, std::move(local_root), std::move(keys[k]), root.target});
    }
  }
  return places;
}

}  // namespace quelt::drive::everything
