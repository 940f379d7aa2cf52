// Phases 2, 3 and 9 of reconciliation: what changed here (local classification), which local
// paths are moves of stored ones (move detection), and the moves queued remotely or undone.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "drive/engine/reconcile_work.hpp"
#include "drive/engine/spool.hpp"

namespace quelt::drive::engine::reconciliation {
namespace {

// A stored file's check counts only when it came this long after the file's last write: a file
// written again within the same instant could otherwise keep its time and size.
constexpr std::int64_t kCheckMargin = 3000;
constexpr std::int64_t kMoveAttempts = 3;

std::string moved_here_detail(std::int64_t attempts) {
  return fmt::format(
      "déplacé ici, mais Quelt n'a pas pu le déplacer ({} essais) : rien n'a été supprimé, à réessayer",
      attempts);
}

template <class Container>
void drop_at_or_under(Container& paths, std::string_view prefix) {
  std::erase_if(paths, [&](const std::string& path) { return at_or_under(path, prefix); });
}

// Whether the scanned entry is a file of the item's size holding the item's hash; a file that
// cannot be hashed holds only an item without one.
asio::awaitable<bool> holds(Work& work, const Item& item, const local::LocalEntry& entry) {
  if (entry.is_folder() || entry.size() != item.size) co_return false;
  const std::optional<std::string> hash = co_await work.hash(entry);
  co_return hash ? item.sha256 == *hash : !item.sha256;
}

}  // namespace

asio::awaitable<Result<void>> classify_local(Work& work) {
  for (const local::LocalEntry& entry : work.in.scan.entries) {
    const std::string& path = entry.rel_path();
    // The stabilizer names the files it holds back as spelled on disk.
    if (work.in.unstable.contains(path) || work.in.unstable.contains(entry.disk_path())) continue;
    // Neither sent nor taken for a move while a remote move over it waits.
    if (work.busy(path) || work.left_alone(path)) continue;
    const std::optional<Item> item = work.in.items.get(path);
    if (!item) {
      work.new_local.push_back(path);
      continue;
    }
    if (item->is_folder) {
      if (!entry.is_folder()) work.changed_local.push_back(path);
      continue;
    }
    if (entry.is_folder()) {
      work.changed_local.push_back(path);
      continue;
    }
    if (item->size == entry.size() && entry.mtime()) {
      const std::int64_t mtime = millis(*entry.mtime());
      if (item->mtime_ms == mtime && item->checked_at && *item->checked_at >= mtime + kCheckMargin) continue;
    }
    if (entry.size() > kMaxUploadSize) {
      work.changed_local.push_back(path);
      continue;
    }
    const std::optional<std::string> hash = co_await work.hash(entry);
    if (!hash) continue;  // looked at again next round
    if (item->sha256 && *item->sha256 == *hash) {
      CO_TRY_VOID(co_await work.fx.touch_item(path, entry));
    } else {
      work.changed_local.push_back(path);
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> detect_moves(Work& work) {
  for (const local::Absent& gone : work.in.missing) work.missing.insert_or_assign(gone.rel, gone.id);

  std::unordered_set<std::string_view> unclaimed(work.new_local.begin(), work.new_local.end());
  std::unordered_map<local::FileId, std::string_view> by_identity;
  for (const std::string& path : work.new_local)
    by_identity.insert_or_assign(work.local(path).file_id(), path);

  std::vector<local::Absent> absent = absences(work);
  std::ranges::stable_sort(absent, {}, [](const local::Absent& each) { return depth(each.rel); });

  for (const local::Absent& candidate : absent) {
    const std::string& path = candidate.rel;
    const bool under_moved_folder = std::ranges::any_of(
        work.moves, [&](const LocalMove& move) { return move.is_folder && at_or_under(path, move.from); });
    if (under_moved_folder) continue;
    const std::optional<Item> item = work.in.items.get(path);
    if (!item || work.busy(path)) continue;

    std::optional<std::string> to;
    bool by_identity_candidate = false;
    const std::optional<local::FileId> identity = candidate.id ? candidate.id : item->file_id;
    if (identity) {
      if (const auto found = by_identity.find(*identity);
          found != by_identity.end() && unclaimed.contains(found->second)) {
        by_identity_candidate = true;
        const local::LocalEntry& entry = work.local(found->second);
        bool matches = item->is_folder && entry.is_folder();
        if (!item->is_folder) matches = co_await holds(work, *item, entry);
        if (matches) to = std::string(found->second);
      }
    }
    if (!by_identity_candidate && !item->is_folder && item->sha256) {
      std::optional<std::string> only;
      std::size_t matching = 0;
      for (const std::string& each : work.new_local) {
        if (!unclaimed.contains(each)) continue;
        const local::LocalEntry& entry = work.local(each);
        if (entry.is_folder() || entry.size() != item->size) continue;
        const std::optional<std::string> hash = co_await work.hash(entry);
        if (!hash || *hash != *item->sha256) continue;
        ++matching;
        only = each;
      }
      if (matching == 1) to = std::move(only);
    }
    if (!to) continue;

    unclaimed.erase(*to);
    work.missing.erase(path);
    if (item->is_folder) {
      for (auto child = work.in.items.begin(); child != work.in.items.end(); ++child) {
        const std::string_view child_path = child.path();
        if (child_path == path || !at_or_under(child_path, path)) continue;
        const std::string moved = *to + std::string(child_path.substr(path.size()));
        unclaimed.erase(moved);
        work.missing.erase(std::string(child_path));
      }
      std::erase_if(work.missing, [&](const auto& each) { return at_or_under(each.first, path); });
    }
    work.moves.push_back(LocalMove{path, *to, item->is_folder});
  }
  // A new list: `unclaimed` views the old one's strings.
  std::vector<std::string> still_new;
  for (const std::string& path : work.new_local) {
    if (unclaimed.contains(path)) still_new.push_back(path);
  }
  work.new_local = std::move(still_new);

  // A move that failed three times waits for the user's retry: neither sent again, nor turned
  // into a deletion and an upload.
  std::vector<LocalMove> kept;
  for (LocalMove& move : work.moves) {
    const std::int64_t attempts = work.in.records.attempts(move.to, kHoldMoveFailed);
    if (attempts < kMoveAttempts) {
      kept.push_back(std::move(move));
      continue;
    }
    std::erase_if(work.missing, [&](const auto& each) { return at_or_under(each.first, move.from); });
    drop_at_or_under(work.new_local, move.to);
    drop_at_or_under(work.changed_local, move.to);
    CO_TRY_VOID(co_await work.fx.issue(move.to, IssueKind::Unsynced, moved_here_detail(attempts)));
  }
  work.moves = std::move(kept);
  co_return Result<void>();
}

asio::awaitable<Result<void>> apply_moves(Work& work) {
  for (const LocalMove& move : work.moves) {
    const std::optional<Item> item = work.in.items.get(move.from);
    if (!item) continue;
    if (!work.in.rights.upload) {
      if (move.is_folder) continue;  // left as it is: nothing sent, nothing undone
      Result<void> kept_aside = co_await work.fx.keep_aside(work.local(move.to));
      CO_TRY(const bool aside, co_await work.soft(move.to, std::move(kept_aside)));
      if (!aside) continue;
      const remote::RemoteEntry back = item->remote();
      CO_TRY(const bool placed, co_await work.fx.download(back, std::nullopt, std::nullopt));
      if (placed) ++work.report.downloaded;
      continue;
    }
    const std::optional<remote::ParentRef> parent =
        parent_ref(work.in.link.kind, parent_of(move.to), work.in.items, work.planned);
    if (!parent) continue;  // a later round, once the parent exists remotely
    remote::Op op{remote::Op::Move{move.from, move.to, move.is_folder}};
    CO_TRY(queue::Action action, work.fx.action(op, remote::Target{item->remote_id, *parent}));
    work.plan.ops.emplace_back(std::move(action), std::move(op));
    ++work.report.moved;
  }
  co_return Result<void>();
}

}  // namespace quelt::drive::engine::reconciliation
