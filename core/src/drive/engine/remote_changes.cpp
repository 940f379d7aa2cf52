// Phases 4 (change side), 6 and 7 of reconciliation: the remote changes kept for this round, the
// transfers they plan, then each applied: downloaded, adopted when both sides hold the same
// content, a local folder created, or both versions kept when the file changed on both sides.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>
#include <unordered_set>

#include "drive/engine/engine.hpp"
#include "drive/engine/reconcile_work.hpp"
#include "drive/engine/spool.hpp"

namespace quelt::drive::engine::reconciliation {
namespace {

template <class T>
T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

Item folder_item(std::string_view path, const remote::RemoteEntry& entry) {
  Item item;
  item.rel_path = std::string(path);
  item.is_folder = true;
  item.remote_id = entry.id;
  return item;
}

asio::awaitable<Result<void>> put(Work& work, const Item& item) {
  CO_TRY_VOID(co_await work.fx.put_item(item));
  work.in.items.put(item);
  co_return Result<void>();
}

// The remote file holds the very content last synchronised at this path: only its version moved.
// So comes back this device's own upload under a version the item does not hold (an attempt that
// a killed process left in flight at the server landing after its retry was recorded): no edit
// was made there, and a later local edit is a plain local change, not a conflict.
bool holds_synced_content(const std::optional<Item>& item, const remote::RemoteEntry& entry) {
  return item && !item->is_folder && item->sha256 && entry.sha256 && *entry.sha256 == *item->sha256 &&
         entry.size == item->size;
}

// The stored item at the entry's version (and id, when it has one); the content stays as stored.
Item at_version(Item item, const remote::RemoteEntry& entry) {
  item.version = entry.version;
  if (entry.id) item.remote_id = entry.id;
  return item;
}

void pending(Work& work, std::string_view path, const remote::RemoteEntry& entry) {
  work.plan.pending.insert_or_assign(std::string(path), entry);
}

void note_fetched(Work& work, const remote::RemoteEntry& entry, Fetched fetched) {
  switch (fetched) {
    case Fetched::Placed:
      ++work.report.downloaded;
      return;
    case Fetched::Held:
      ++work.report.deferred;
      break;
    case Fetched::NotPlaced:
      break;
  }
  pending(work, entry.rel_path, entry);
}

// The download when the gate lets it run; otherwise, or when it places nothing, the entry waits.
asio::awaitable<Result<void>> fetch(Work& work, const remote::RemoteEntry& entry,
                                    std::optional<local::LocalEntry> local, std::optional<std::string> known) {
  Fetched fetched = Fetched::Held;
  if (work.fx.admit(entry) == gate::Admission::Admitted) {
    auto download = work.fx.download(entry, std::move(local), std::move(known));
    CO_TRY(const bool placed, co_await std::move(download));
    fetched = placed ? Fetched::Placed : Fetched::NotPlaced;
  }
  note_fetched(work, entry, fetched);
  co_return Result<void>();
}

// Remote files with nothing at their path here, brought down together: no other step of the
// phase reads or writes those paths, so only the order of their results is kept.
struct NewFileRun {
  static constexpr std::size_t kMost = 64;  // so a long first sync records and shows its files as it goes
  std::vector<remote::RemoteEntry> entries;
};

asio::awaitable<Result<void>> fetch_new(Work& work, NewFileRun& run) {
  if (run.entries.empty()) co_return Result<void>();
  const std::vector<remote::RemoteEntry> entries = std::exchange(run.entries, {});
  auto downloads = work.fx.download_new(entries);
  CO_TRY(const std::vector<Fetched> fetched, co_await std::move(downloads));
  for (std::size_t i = 0; i < entries.size(); ++i) note_fetched(work, entries[i], fetched[i]);
  co_return Result<void>();
}

// Both versions kept: the local file under its conflict name, uploaded as a new entry; the remote
// one downloaded under the original name.
asio::awaitable<Result<void>> conflict(Work& work, const remote::RemoteEntry& entry,
                                       const local::LocalEntry& local) {
  const std::string& path = local.rel_path();
  CO_TRY(const std::string copy, co_await work.fx.rename_conflict(local));
  CO_TRY_VOID(co_await work.fx.forget(path));
  work.in.items.erase(path);
  ++work.report.conflicts;
  const std::size_t slash = copy.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(copy) : std::string_view(copy).substr(slash + 1);
  CO_TRY_VOID(co_await work.fx.issue(
      path, IssueKind::ConflictKept,
      fmt::format("modifié des deux côtés : votre version est gardée sous « {} »", name)));
  auto download = work.fx.download(entry, std::nullopt, std::nullopt);
  CO_TRY(const bool placed, co_await std::move(download));
  if (placed) ++work.report.downloaded;
  CO_TRY(const std::optional<local::LocalEntry> kept, co_await work.fx.scan_one(copy));
  if (kept && work.in.rights.upload) {
    const std::optional<Item> none;
    CO_TRY_VOID(co_await work.fx.send(*kept, none, work.in.items, work.planned, work.plan, work.report));
  }
  co_return Result<void>();
}

// A remote file over a path changed or created here too.
asio::awaitable<Result<void>> on_both_sides(Work& work, const remote::RemoteEntry& entry,
                                            const local::LocalEntry& local) {
  const std::string& path = local.rel_path();
  if (local.is_folder()) co_return Result<void>();
  if (local.size() > kMaxUploadSize) {
    CO_TRY_VOID(co_await work.fx.issue(path, IssueKind::TooLarge, kTooLargeText));
    pending(work, path, entry);
    co_return Result<void>();
  }
  const std::optional<std::string> hash = co_await work.hash(local);
  if (!hash) {
    pending(work, path, entry);
    co_return Result<void>();
  }
  bool same = false;
  if (entry.sha256) {
    same = *entry.sha256 == *hash && entry.size == local.size();
  } else if (entry.size == local.size()) {
    // Same size and no remote hash: read it once rather than make a needless copy.
    CO_TRY(const std::optional<std::string> remote_hash, co_await work.fx.remote_sha(entry));
    same = remote_hash == hash;
  }
  if (same) {
    CO_TRY_VOID(co_await put(work, Engine::file_item(path, entry, local, *hash)));
    ++work.report.adopted;
    co_return Result<void>();
  }
  Result<void> kept = co_await conflict(work, entry, local);
  CO_TRY(const bool done, co_await work.soft(path, std::move(kept)));
  if (!done) pending(work, path, entry);
  co_return Result<void>();
}

}  // namespace

void split_changes(Work& work) {
  for (const auto& [path, entry] : work.in.pulled.changed) {
    if (work.remote_refusals.contains(path) || work.left_alone(path)) continue;
    if (work.busy(path)) {
      pending(work, path, entry);
      continue;
    }
    work.remote_changed.insert_or_assign(path, entry);
  }
}

void plan_transfers(Work& work) {
  std::unordered_set<std::string_view> here(work.changed_local.begin(), work.changed_local.end());
  here.insert(work.new_local.begin(), work.new_local.end());
  std::map<std::string, std::uint64_t> downloads;
  for (const auto& [path, entry] : work.remote_changed) {
    if (entry.is_folder || work.unstable(path)) continue;
    bool fetched = !work.index.contains(path);
    if (!fetched && !here.contains(path)) {
      if (const std::optional<Item> item = work.in.items.get(path)) {
        fetched = !entry.sha256 || entry.sha256 != item->sha256 || entry.size != item->size;
      }
    }
    if (fetched) downloads.insert_or_assign(path, entry.size);
  }
  std::uint64_t bytes = 0;
  std::uint32_t count = 0;
  if (work.in.rights.upload) {
    for (const std::vector<std::string>* list : {&work.new_local, &work.changed_local}) {
      for (const std::string& path : *list) {
        const auto change = work.remote_changed.find(path);
        if (change != work.remote_changed.end() &&
            !holds_synced_content(work.in.items.get(path), change->second))
          continue;
        const local::LocalEntry& entry = work.local(path);
        if (entry.is_folder() || entry.size() > kMaxUploadSize) continue;
        count = saturating_add<std::uint32_t>(count, 1);
        bytes = saturating_add<std::uint64_t>(bytes, entry.size());
      }
    }
  }
  work.fx.plan_transfers(work.plan, std::move(downloads), bytes, count);
}

asio::awaitable<Result<void>> apply_remote_changes(Work& work) {
  std::unordered_set<std::string> here(work.changed_local.begin(), work.changed_local.end());
  here.insert(work.new_local.begin(), work.new_local.end());
  std::unordered_set<std::string> leaving;  // out of both local lists once this phase ends
  const std::unordered_set<std::string> was_new(work.new_local.begin(), work.new_local.end());
  NewFileRun run;

  for (const auto& [path, entry] : work.remote_changed) {
    if (work.unstable(path)) {
      pending(work, path, entry);
      continue;
    }
    const auto found = work.index.find(path);
    const local::LocalEntry* local = found == work.index.end() ? nullptr : found->second;
    if (local == nullptr && !entry.is_folder) {
      // A local deletion loses against a remote change.
      work.missing.erase(path);
      run.entries.push_back(entry);
      if (run.entries.size() >= NewFileRun::kMost) CO_TRY_VOID(co_await fetch_new(work, run));
      continue;
    }
    // A folder created here holds none of the run's files: they sort before it. Any other step
    // meets something here, so the run comes down first.
    if (local != nullptr) CO_TRY_VOID(co_await fetch_new(work, run));
    const std::optional<Item> item = work.in.items.get(path);

    if (entry.is_folder) {
      if (local != nullptr && local->is_folder()) {
        CO_TRY_VOID(co_await put(work, folder_item(path, entry)));
        if (!item && was_new.contains(path)) ++work.report.adopted;
        leaving.insert(path);
      } else if (local == nullptr) {
        work.missing.erase(path);
        Result<local::FileId> made = co_await work.fx.create_folder(path);
        Result<void> step;
        if (!made) step = std::unexpected(std::move(made.error()));
        CO_TRY(const bool done, co_await work.soft(path, std::move(step)));
        if (done) {
          Item created = folder_item(path, entry);
          created.file_id = *made;
          CO_TRY_VOID(co_await put(work, created));
        } else {
          pending(work, path, entry);
        }
      } else {
        // A file here under the folder's name: both stay as they are, neither sent nor fetched.
        leaving.insert(path);
      }
      continue;
    }

    if (here.contains(path)) {
      if (!local->is_folder() && holds_synced_content(item, entry)) {
        // The item takes the version and the local edit goes up over it (phase 11).
        CO_TRY_VOID(co_await put(work, at_version(*item, entry)));
        continue;
      }
      leaving.insert(path);
      CO_TRY_VOID(co_await on_both_sides(work, entry, *local));
      continue;
    }
    if (!item) continue;  // such as the destination of a local move
    if (!entry.sha256 || !item->sha256 || *entry.sha256 != *item->sha256 || entry.size != item->size) {
      auto step = fetch(work, entry, *local, item->sha256);
      CO_TRY_VOID(co_await std::move(step));
    } else {
      // Same content under a new version or id.
      CO_TRY_VOID(co_await put(work, at_version(*item, entry)));
    }
  }
  CO_TRY_VOID(co_await fetch_new(work, run));
  if (!leaving.empty()) {
    std::erase_if(work.changed_local, [&](const std::string& path) { return leaving.contains(path); });
    std::erase_if(work.new_local, [&](const std::string& path) { return leaving.contains(path); });
  }
  co_return Result<void>();
}

}  // namespace quelt::drive::engine::reconciliation
