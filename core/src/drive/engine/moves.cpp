// Remote moves carried out beneath a link's root, and the remote names this computer refuses.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "drive/engine/engine.hpp"
#include "drive/local/beneath.hpp"
#include "drive/local/write.hpp"
#include "drive/names.hpp"

namespace quelt::drive::engine {

namespace {

// The items at or under `from` go to `to` plus the rest of their path.
void rekey(ItemMap& items, std::string_view from, std::string_view to) {
  const ItemMap moving = items.under(from);
  for (auto it = moving.begin(); it != moving.end(); ++it) items.erase(it.path());
  for (auto it = moving.begin(); it != moving.end(); ++it) {
    Item item = *it;
    item.rel_path = std::string(to) + item.rel_path.substr(from.size());
    items.put(item);
  }
}

void forget(ItemMap& items, std::string_view from) {
  const ItemMap gone = items.under(from);
  for (auto it = gone.begin(); it != gone.end(); ++it) items.erase(it.path());
}

// The folder that holds `path` ("" at the top).
std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The stored paths at or under `from` go to `to` together: a process stopped midway leaves none
// of a folder's items behind.
Result<void> record_move(sqlite::Connection& db, std::string_view link_id, std::string_view from,
                         std::string_view to) {
  sqlite::Transaction tx = TRY(db.begin(sqlite::Begin::Immediate));
  TRY_VOID(rewrite_prefix(db, link_id, from, to));
  return tx.commit();
}

// The destination is the stored source itself: this move was made here by a process stopped
// before it recorded it (the rename comes first). Forgotten, the file would later be sent as a
// new one beside the remote it came from.
bool renamed_unrecorded(const local::Beneath& root, const ItemMap& items, std::string_view from,
                        std::string_view to) {
  const std::optional<Item> item = items.get(from);
  if (!item || !item->file_id) return false;
  const Result<local::Meta> target = root.stat(to);
  return target && target->id == *item->file_id && target->is_folder() == item->is_folder;
}

}  // namespace

Result<MoveOutcome> Engine::apply_remote_move(const link::Link& link, ItemMap& items, std::string_view from,
                                              std::string_view to) {
  // Both paths come from the server: a piece that is empty, ".", ".." or holds NUL could reach
  // outside the linked folder, so such a move is not carried out.
  if (from.empty() || to.empty() || !local::name_pieces(from) || !local::name_pieces(to)) {
    return MoveOutcome::Skipped;
  }
  const local::Beneath root = TRY(local::Beneath::open(link.local_root));

  if (auto source = root.stat(from); !source) {
    if (local::is_link_on_the_way(source.error())) return MoveOutcome::Skipped;  // not ours to follow
    if (renamed_unrecorded(root, items, from, to)) {
      auto guard = state();
      TRY_VOID(record_move(*guard, link.id, from, to));
      rekey(items, from, to);
      return MoveOutcome::Moved;
    }
    {
      auto guard = state();
      TRY_VOID(delete_prefix(*guard, link.id, from));
    }
    forget(items, from);
    return MoveOutcome::Missing;
  }
  if (auto target = root.stat(to); target || local::is_link_on_the_way(target.error())) {
    return MoveOutcome::Skipped;
  }
  if (const std::string_view parent = parent_of(to); !parent.empty()) {
    if (auto made = local::create_folders(root, parent); !made) {
      if (local::is_link_on_the_way(made.error())) return MoveOutcome::Skipped;
      return std::unexpected(std::move(made).error());
    }
  }
  if (auto renamed = local::rename_new(root, from, to); !renamed) {
    // Something took the destination since the check, or a link appeared on the way.
    if (local::is_taken(renamed.error()) || local::is_link_on_the_way(renamed.error()))
      return MoveOutcome::Skipped;
    return std::unexpected(std::move(renamed).error());
  }
  {
    auto guard = state();
    TRY_VOID(record_move(*guard, link.id, from, to));
  }
  rekey(items, from, to);
  return MoveOutcome::Moved;
}

NameRefusals name_refusals(const View& view, std::uint8_t naming) {
  NameRefusals out;
  std::set<std::string, std::less<>> refused;
  std::map<std::string, std::vector<std::string>, std::less<>> by_folder;
  const auto check = [&](const std::string& path) {
    if (const std::optional<names::NameProblem> problem = names::check_path(path, naming)) {
      out.issues.emplace_back(path, problem->display());
      refused.insert(path);
    }
  };
  for (const auto& [path, entry] : view.entries()) {
    by_folder[std::string(parent_of(path))].emplace_back(last_name(path));
    check(path);
  }
  // A stored item refused before is checked again with its folder's names (its own among them
  // below): its issue stays while what refused it is there.
  for (const std::string& path : view.refused_stored()) {
    by_folder.try_emplace(std::string(parent_of(path)));
    check(path);
  }
  // Over the stored items, a folder's names are the entries put there and the stored ones beside
  // them, in byte order as in a whole view.
  for (const auto& [parent, stored] : view.stored_names()) {
    auto found = by_folder.find(parent);
    if (found == by_folder.end() || stored.empty()) continue;
    found->second.insert(found->second.end(), stored.begin(), stored.end());
    std::ranges::sort(found->second);
  }
  for (const auto& [parent, names_here] : by_folder) {
    for (const std::vector<std::string>& group : names::case_clashes(names_here)) {
      for (const std::string& name : group) {
        const std::string path = parent.empty() ? name : parent + "/" + name;
        std::string other;
        for (const std::string& candidate : group) {
          if (candidate != name) {
            other = candidate;
            break;
          }
        }
        out.issues.emplace_back(
            path, fmt::format("ne peut pas être synchronisé : « {} » ne diffère de « {} » que par la casse",
                              name, other));
        refused.insert(path);
      }
    }
  }
  out.paths = refused;
  for (const auto& [path, entry] : view.entries()) {
    if (std::ranges::any_of(refused, [&](const std::string& top) { return at_or_under(path, top); })) {
      out.paths.insert(path);
    }
  }
  return out;
}

Result<std::set<std::string, std::less<>>> Engine::remote_name_problems(std::string_view link_id,
                                                                        const View& view) {
  NameRefusals refusals = name_refusals(view, m_config.naming);
  for (const auto& [path, detail] : refusals.issues)
    TRY_VOID(issue(link_id, path, IssueKind::NameRefused, detail));
  return std::move(refusals.paths);
}

}  // namespace quelt::drive::engine
