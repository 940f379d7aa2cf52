// The names the drive shows its links under: organisation names stored by other features or heard
// during this signed-in state, and the spaces heard while browsing.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "drive/naming.hpp"
#include "drive/runtime/runtime.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::runtime {
namespace {

// Titles are built from two sources: organisation names found in the database, and names and
// spaces kept in m_heard, which m_heard_mutex guards. The heard_ methods fill the second as
// information arrives. drive_names reads the first, lays the heard names over it and hands both to
// link_titles, which chooses what each title is made from. A failed database read costs only the
// stored names.
constexpr std::string_view kStoredNames =
    "SELECT json_extract(json, '$.organisationId'), json_extract(json, '$.organisationLabel') FROM "
    "notification "
    "UNION ALL SELECT organisation_id, json_extract(json, '$.organisationLabel') FROM chat_channel "
    "UNION ALL SELECT org_id, name FROM drive_everything_org";

bool blank(std::string_view name) {
  return util::trim_white_space(name).empty();
}

}  // namespace

// Any database error ends the read and drops the names gathered so far.
Result<Names> stored_organisation_names(sqlite::Connection& db) {
  auto statement = TRY(db.prepare(kStoredNames));
  Names names;
  while (TRY(statement.step())) {
    auto id = TRY(statement.column<std::optional<std::string_view>>(0));
    auto name = TRY(statement.column<std::optional<std::string_view>>(1));
    // json_extract gives null for a field that is absent, so incomplete rows are expected here.
    if (!id || !name || blank(*name)) continue;
    // The views last only until the next step, hence the copies. When an id comes up again, the
    // later row's name replaces the earlier one.
    if (auto found = names.find(*id); found != names.end())
      found->second.assign(*name);
    else
      names.emplace(std::string(*id), std::string(*name));
  }
  return names;
}

// The caller must hold whatever guards `heard`, as it is read throughout and the set below keeps
// views into it.
Names link_titles(const std::vector<quelt::drive::link::Link>& links, const Names& names,
                  const Heard& heard) {
  std::unordered_set<std::string_view> organisations;
  for (const auto& link : links) organisations.insert(link.org_id);
  for (const auto& [id, name] : heard.organisations) organisations.insert(id);
  // Heard organisations count even without a link: links in "a" alone, with "a" and "b" heard,
  // make two, and the titles are asked to carry the organisation.
  const bool several = organisations.size() > 1;

  Names titles;
  titles.reserve(links.size());
  for (const auto& link : links) {
    quelt::drive::naming::Naming naming;
    if (auto drives = heard.drives.find(link.org_id); drives != heard.drives.end()) {
      const auto& spaces = drives->second;
      naming.drives = static_cast<std::uint32_t>(
          std::min<std::size_t>(spaces.size(), std::numeric_limits<std::uint32_t>::max()));
      // A space that is not in the list leaves the drive's name unset, while the count of drives
      // is still passed on.
      for (const auto& [space_id, label] : spaces) {
        if (space_id != link.space_id) continue;
        naming.drive_name = label;
        break;
      }
    }
    if (auto name = names.find(link.org_id); name != names.end()) naming.organisation_name = name->second;
    naming.with_organisation = several;
    titles.insert_or_assign(link.id, quelt::drive::naming::title(naming));
  }
  return titles;
}

// Adds to what is known: a blank name never replaces an earlier one, and organisations not in the
// list keep theirs.
void Shared::heard_organisations(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::lock_guard lock(m_heard_mutex);
  for (const auto& [id, name] : pairs)
    if (!blank(name)) m_heard.organisations.insert_or_assign(id, name);
}

// Replaces the organisation's whole list, so a space no longer reported disappears. The pairs are
// built before the lock is taken, to hold it briefly.
void Shared::heard_drives(std::string_view organisation_id, const std::vector<DriveSpaceInfo>& spaces) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(spaces.size());
  for (const auto& space : spaces) pairs.emplace_back(space.id, space.label);
  std::lock_guard lock(m_heard_mutex);
  m_heard.drives.insert_or_assign(std::string(organisation_id), std::move(pairs));
}

Names Shared::drive_names(const std::vector<quelt::drive::link::Link>& links) const {
  // The lambda's scope lets go of the engine's state before m_heard_mutex is taken, so the two are
  // not held together.
  Result<Names> stored = [&] {
    auto state = m_engine->state();
    return stored_organisation_names(*state);
  }();
  Names names;
  if (stored) {
    names = std::move(*stored);
  } else {
    spdlog::warn("drive: the organisations' names not read ({})", stored.error().debug());
  }
  std::lock_guard lock(m_heard_mutex);
  // Heard names win over stored ones. The lock stays held through link_titles, which reads m_heard
  // itself.
  for (const auto& [id, name] : m_heard.organisations) names.insert_or_assign(id, name);
  return link_titles(links, names, m_heard);
}

void Runtime::heard_organisations(const std::vector<ffi::OrganisationInfo>& organisations) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(organisations.size());
  for (const auto& organisation : organisations) pairs.emplace_back(organisation.id, organisation.name);
  m_shared->heard_organisations(pairs);
}

// Returns a copy made under the lock, which the caller may use without it.
std::map<std::string, std::string, std::less<>> Shared::heard_organisation_names() const {
  std::lock_guard lock(m_heard_mutex);
  return m_heard.organisations;
}

}  // namespace quelt::drive::runtime
