// Phases 4 (deletion side), 5, 8 and 10 of reconciliation: which deletions this round would carry
// out on each side, the guard that holds a mass deletion until the user confirms it, then remote
// deletions applied here (unchanged content to the trash, anything unknown or modified kept and
// sent again) and local deletions sent to the store, or undone without the delete right.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "drive/engine/checks.hpp"
#include "drive/engine/reconcile_work.hpp"

namespace quelt::drive::engine::reconciliation {
namespace {

constexpr std::size_t kWholeFolderMax = 20;  // a source folder deleted in one request at most

constexpr std::string_view kKeptUnknown =
    "supprimé sur Quelt : ce qu'il contenait d'inconnu ou de modifié ici est gardé";
constexpr std::string_view kRestored =
    "vous n'avez pas le droit de supprimer dans ce Drive : le fichier est revenu";
constexpr std::string_view kRemoteHoldsMore =
    "supprimé ici, mais le dossier du Drive contient des éléments que cet ordinateur n'a pas encore : il est "
    "gardé, son contenu connu va à la corbeille";

bool under_any(std::string_view path, const std::vector<std::string>& prefixes) {
  return std::ranges::any_of(prefixes, [&](const std::string& each) { return at_or_under(path, each); });
}

Result<std::string> keys_json(const std::vector<std::string>& keys) {
  try {
    return nlohmann::json(keys).dump();
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(error::Error::invalid_input(failure.what()));
  }
}

// Whether the local file still holds the item's content: times and size first, then its hash
// unless a scan confirmed the content 3 s or more after its last write.
asio::awaitable<bool> unchanged(Work& work, const Item& item, const local::LocalEntry& entry) {
  if (entry.is_folder() || entry.size() != item.size) co_return false;
  if (entry.mtime()) {
    const std::int64_t mtime = millis(*entry.mtime());
    if (!item.mtime_ms || *item.mtime_ms != mtime) co_return false;
    if (item.checked_at && *item.checked_at >= mtime &&
        static_cast<std::uint64_t>(*item.checked_at) - mtime >= 3000) {
      co_return true;
    }
  } else if (item.mtime_ms) {
    co_return false;
  }
  const std::optional<std::string> hash = co_await work.hash(entry);
  co_return hash ? item.sha256 == *hash : !item.sha256;
}

// Whether a local path may be removed for a remote deletion: unchanged since it was synchronised.
asio::awaitable<bool> safe(Work& work, std::string_view path) {
  if (work.index.empty()) co_return true;
  const auto found = work.index.find(path);
  if (found == work.index.end()) co_return true;
  const std::optional<Item> item = work.in.items.get(path);
  if (!item) co_return false;
  if (item->is_folder) co_return found->second->is_folder();
  co_return co_await unchanged(work, *item, *found->second);
}

// Moves the local path to the trash through the soft rule: true when done.
asio::awaitable<Result<bool>> to_trash(Work& work, std::string_view path, std::string_view disk_path) {
  Result<void> trashed = co_await work.fx.trash(disk_path);
  CO_TRY(const bool done, co_await work.soft(path, std::move(trashed)));
  if (done) ++work.report.trashed;
  co_return done;
}

asio::awaitable<Result<void>> forget(Work& work, std::string_view path, std::vector<std::string>& processed) {
  CO_TRY_VOID(co_await work.fx.forget(path));
  drop_items(work.in.items, path);
  std::erase_if(work.missing, [&](const auto& each) { return at_or_under(each.first, path); });
  processed.emplace_back(path);
  co_return Result<void>();
}

void keep_as_new(Work& work, const std::string& path) {
  std::erase(work.changed_local, path);
  add_once(work.new_local, path);
}

// A stored folder deleted remotely and present here: what is unchanged goes, the rest stays as new.
asio::awaitable<Result<void>> remove_folder(Work& work, const std::string& path) {
  bool kept = false;
  std::vector<const local::LocalEntry*> folders;
  for (const local::LocalEntry& entry : work.in.scan.entries) {
    const std::string& each = entry.rel_path();
    if (!at_or_under(each, path)) continue;
    if (entry.is_folder()) {
      if (work.in.items.contains(each)) folders.push_back(&entry);
      continue;
    }
    if (work.in.items.contains(each) && co_await safe(work, each)) {
      CO_TRY(const bool done, co_await to_trash(work, each, entry.disk_path()));
      if (!done) kept = true;
    } else {
      kept = true;
      if (std::ranges::find(work.new_local, each) == work.new_local.end()) keep_as_new(work, each);
    }
  }
  std::ranges::stable_sort(folders, std::greater<>(),
                           [](const local::LocalEntry* entry) { return depth(entry->rel_path()); });
  for (const local::LocalEntry* entry : folders) {
    const Result<bool> listed = co_await work.fx.folder_has_entries(entry->disk_path());
    if (listed && !*listed) {
      CO_TRY(const bool done, co_await to_trash(work, entry->rel_path(), entry->disk_path()));
      if (done) continue;
    }
    // Holding something, or not listable: never trashed.
    kept = true;
    add_once(work.new_local, entry->rel_path());
  }
  if (kept) CO_TRY_VOID(co_await work.fx.issue(path, IssueKind::Unsynced, kKeptUnknown));
  co_return Result<void>();
}

Result<void> delete_one(Work& work, const Item& item) {
  remote::Op op{remote::Op::Delete{item.rel_path, item.is_folder}};
  queue::Action action = TRY(work.fx.action(op, remote::Target{item.remote_id, remote::ParentRef{}}));
  work.plan.ops.emplace_back(std::move(action), std::move(op));
  ++work.report.deletes;
  return {};
}

// The deleted item and everything under it brought back: folders created, files downloaded.
asio::awaitable<Result<void>> restore(Work& work, std::string_view path) {
  const ItemMap under = work.in.items.under(path);
  for (const Item& item : under) {
    if (item.is_folder) {
      CO_TRY_VOID(co_await work.fx.create_folder(item.rel_path));
      continue;
    }
    auto download = work.fx.download(item.remote(), std::nullopt, std::nullopt);
    CO_TRY(const bool placed, co_await std::move(download));
    if (placed) ++work.report.downloaded;
  }
  co_return Result<void>();
}

// A stored folder deleted here.
asio::awaitable<Result<void>> delete_folder(Work& work, const Item& folder) {
  const std::string& path = folder.rel_path;
  CO_TRY(const std::vector<remote::RemoteEntry> walked, co_await work.fx.walk(path));
  const ItemMap under = work.in.items.under(path);
  if (unseen(walked, work.in.items)) {
    CO_TRY_VOID(co_await work.fx.issue(path, IssueKind::Unsynced, kRemoteHoldsMore));
    std::map<std::string_view, const remote::RemoteEntry*> listed;
    for (const remote::RemoteEntry& entry : walked) listed.emplace(entry.rel_path, &entry);
    std::vector<Item> known;
    for (const Item& item : under) {
      if (item.is_folder) continue;
      const auto found = listed.find(item.rel_path);
      if (found != listed.end() && found->second->version == item.version) known.push_back(item);
    }
    // Only the known files stay stored, so the folder and its unknown content stay too.
    CO_TRY_VOID(co_await work.fx.forget(path));
    drop_items(work.in.items, path);
    for (const Item& item : known) {
      CO_TRY_VOID(co_await work.fx.put_item(item));
      work.in.items.put(item);
    }
    for (const Item& item : known) CO_TRY_VOID(delete_one(work, item));
    co_return Result<void>();
  }
  if (std::holds_alternative<link::Zadedo>(work.in.link.kind)) co_return delete_one(work, folder);
  const std::int64_t attempts = work.in.records.attempts(path, kHoldStepUp);
  if (under.size() <= kWholeFolderMax && attempts <= 0) co_return delete_one(work, folder);
  // A large folder, or one whose deletion asked for a stronger sign-in, goes piece by piece.
  std::vector<Item> files;
  std::vector<Item> folders;
  for (const Item& item : under) {
    if (!item.is_folder) {
      files.push_back(item);
    } else if (!std::ranges::any_of(work.refused_paths,
                                    [&](const std::string& each) { return at_or_under(each, item.rel_path); })) {
      folders.push_back(item);
    }
  }
  const auto deepest_first = [](std::vector<Item>& items) {
    std::ranges::stable_sort(items, std::greater<>(), [](const Item& item) { return depth(item.rel_path); });
  };
  deepest_first(files);
  deepest_first(folders);
  for (const Item& item : files) CO_TRY_VOID(delete_one(work, item));
  for (const Item& item : folders) CO_TRY_VOID(delete_one(work, item));
  co_return Result<void>();
}

}  // namespace

void drop_items(ItemMap& items, std::string_view path) {
  const ItemMap under = items.under(path);
  for (auto at = under.begin(); at != under.end(); ++at) items.erase(at.path());
}

void add_once(std::vector<std::string>& paths, std::string_view path) {
  if (std::ranges::find(paths, path) == paths.end()) paths.emplace_back(path);
}

std::set<std::string, std::less<>> parse_keys(const std::optional<std::string>& stored) {
  std::set<std::string, std::less<>> keys;
  if (!stored) return keys;
  const nlohmann::json parsed = nlohmann::json::parse(*stored, nullptr, false);
  if (!parsed.is_array()) return keys;
  for (const nlohmann::json& each : parsed) {
    if (!each.is_string()) return {};
    keys.insert(each.get<std::string>());
  }
  return keys;
}

void split_deletions(Work& work) {
  for (const std::string& path : work.in.pulled.gone) {
    if (work.left_alone(path)) continue;
    // What could not be read here is not deleted here either.
    if (work.in.scan.is_under_skipped(local::rel_path_nfc(path))) continue;
    if (work.busy(path)) {
      work.plan.pending.insert_or_assign(path, std::nullopt);
      continue;
    }
    work.remote_gone.push_back(path);
  }
}

asio::awaitable<Result<void>> select_deletions(Work& work) {
  StepUpHolds holds = step_up_holds(work.in.records, work.in.items,
                                    [&](std::string_view path) { return work.index.contains(path); });
  for (const auto& [path, code] : holds.dropped) CO_TRY_VOID(co_await work.fx.drop_hold(path, code));
  work.refused_paths = std::move(holds.kept_out);
  const std::unordered_set<std::string_view> gone(work.remote_gone.begin(), work.remote_gone.end());
  const bool root_missing = work.missing.contains("");
  for (const auto& [path, id] : work.missing) {
    if (path.empty() || work.remote_changed.contains(path) || gone.contains(path)) continue;
    // Only the top of a missing subtree is deleted.
    if (root_missing) continue;
    bool covered = false;
    for (std::string_view up = parent_of(path); !up.empty(); up = parent_of(up)) {
      if (work.missing.contains(up)) {
        covered = true;
        break;
      }
    }
    if (covered || work.busy(path) || stuck(work.in.items, work.refused_paths, path)) continue;
    work.local_deletions.push_back(path);
  }

  const bool may_delete = work.in.rights.delete_;
  std::uint64_t n = work.remote_gone.size();
  std::vector<std::string> keys;
  if (may_delete) {
    for (const std::string& path : work.local_deletions) {
      n += work.in.items.under(path).size();
      keys.push_back("L:" + path);
    }
  }
  for (const std::string& path : work.remote_gone) keys.push_back("R:" + path);
  std::ranges::sort(keys);

  // Without a key nothing is confirmed, and nothing needs to be: the stored keys are not read.
  bool confirmed = false;
  if (!keys.empty()) {
    const std::set<std::string, std::less<>> confirmed_keys = parse_keys(work.in.records.confirmed_deletions);
    confirmed = !confirmed_keys.empty() &&
                std::ranges::all_of(keys, [&](const std::string& key) { return confirmed_keys.contains(key); });
  }

  const EngineConfig& config = work.in.config;
  const std::uint64_t count = work.in.items.size();
  const double total = static_cast<double>(std::max<std::uint64_t>(count, 1));
  const bool tripped = n > config.mass_max ||
                       (n >= config.mass_min && static_cast<double>(n) > config.mass_ratio * total) ||
                       (n > 0 && n >= count);
  if (tripped && !confirmed) {
    work.held = true;
    work.report.deletions_held = n;
    // The next pull finds the remote deletions again.
    for (const std::string& path : work.remote_gone) work.plan.pending.insert_or_assign(path, std::nullopt);
    CO_TRY(const std::string listed, keys_json(keys));
    CO_TRY_VOID(co_await work.fx.hold_deletions(listed));
    CO_TRY_VOID(co_await work.fx.issue("", IssueKind::MassDeletion,
                                       fmt::format("{} suppressions en attente de votre confirmation", n)));
    co_return Result<void>();
  }
  work.held = false;
  if (n > 0) CO_TRY_VOID(co_await work.fx.clear_deletions());
  co_return Result<void>();
}

asio::awaitable<Result<void>> apply_remote_deletions(Work& work) {
  std::vector<std::string> order = work.remote_gone;
  std::ranges::stable_sort(order, {}, [](const std::string& path) { return depth(path); });
  std::vector<std::string> processed;
  for (const std::string& path : order) {
    if (under_any(path, processed)) continue;
    const std::optional<Item> item = work.in.items.get(path);
    if (!item) continue;  // never synchronised here
    const auto found = work.index.find(path);
    if (found == work.index.end()) {
      CO_TRY_VOID(co_await forget(work, path, processed));
      continue;
    }
    if (item->is_folder) {
      CO_TRY_VOID(co_await remove_folder(work, path));
      CO_TRY_VOID(co_await forget(work, path, processed));
      continue;
    }
    if (co_await safe(work, path)) {
      CO_TRY(const bool done, co_await to_trash(work, path, on_disk(work.index, path)));
      if (done) {
        CO_TRY_VOID(co_await forget(work, path, processed));
      } else {
        work.plan.pending.insert_or_assign(path, std::nullopt);
      }
      continue;
    }
    // Modified here since it was synchronised: kept, and sent again as a new file.
    CO_TRY_VOID(co_await work.fx.forget(path));
    drop_items(work.in.items, path);
    keep_as_new(work, path);
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> send_local_deletions(Work& work) {
  for (const std::string& path : work.local_deletions) {
    const std::optional<Item> item = work.in.items.get(path);
    if (!item) continue;
    if (!work.in.rights.delete_) {
      CO_TRY_VOID(co_await restore(work, path));
      CO_TRY_VOID(co_await work.fx.issue(path, IssueKind::DeleteRestored, kRestored));
    } else if (!item->is_folder) {
      CO_TRY_VOID(delete_one(work, *item));
    } else {
      CO_TRY_VOID(co_await delete_folder(work, *item));
    }
  }
  co_return Result<void>();
}

}  // namespace quelt::drive::engine::reconciliation
