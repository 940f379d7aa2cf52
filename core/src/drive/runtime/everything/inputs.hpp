// What the sync-everything reconciliation reads its plan from: the organisations list of the
// service, an organisation's spaces as drive parts, the managed links already under the base, and
// the French text shown for a drive part that could not be linked. Pure functions.
//
//   for (auto& [id, name] : organisations_of(body)) ...
//   auto places = plan(base, org, parts_of(spaces), managed_roots(TRY(managed(db)), base), taken, exists);
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drive/runtime/everything/plan.hpp"
#include "drive/runtime/everything/store.hpp"
#include "error.hpp"
#include "drive/runtime/browse.hpp"

namespace quelt::drive::everything {

// One element of the organisations list as (id, name): the name is "label", else "name", else
// empty. None without a string "id".
std::optional<std::pair<std::string, std::string>> read_organisation(const nlohmann::json& element);
// Every element of an organisations answer that reads; anything but an array gives none.
std::vector<std::pair<std::string, std::string>> organisations_of(const nlohmann::json& answer);

// The drive parts of an organisation's spaces, in their order: a scoped space's viewable roots
// (each named by the last piece of its path; an organisation-drive root without an id left out;
// no part when none is left), else the whole space from its top.
std::vector<Part> parts_of(const std::vector<runtime::SpaceView>& spaces);

// The local root of every managed link under `base` (whole path components), by managed key; a
// later link replaces an earlier one of the same key.
ManagedRoots managed_roots(const std::vector<Managed>& links, const std::filesystem::path& base);

// Why a drive part is not synced, in French: the refusal itself for InvalidInput, the folder for
// Io, a retry for anything else.
std::string problem_text(const error::Error& error);

}  // namespace quelt::drive::everything

// The names the runtime's sync-everything code knows them by.
namespace quelt::drive::runtime::everything {
using quelt::drive::everything::parts_of;
using quelt::drive::everything::problem_text;
}  // namespace quelt::drive::runtime::everything
