// Phase 11 of reconciliation: the uploads of what is left of the new and changed local entries,
// after the names, the too-large holds, the kept-aside paths and the recency window have kept
// out what must not be sent. Without the upload right, files are set aside instead.
#include <algorithm>
#include <chrono>

#include "drive/engine/reconcile_work.hpp"
#include "drive/names.hpp"

namespace quelt::drive::engine::reconciliation {
namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Whether the path's TOO_LARGE hold still keeps the file as scanned back; one that no longer fits
// is dropped with its issue.
asio::awaitable<Result<bool>> held_too_large(Work& work, std::string_view path,
                                             const local::LocalEntry& entry,
                                             const std::optional<std::string>& route) {
  const Hold* hold = work.in.records.hold(path, kHoldTooLarge);
  if (!hold) co_return false;
  if (too_large_fits(*hold, entry, view_of(route))) co_return true;
  CO_TRY_VOID(co_await work.fx.drop_hold(path, kHoldTooLarge));
  co_return false;
}

// Sets the file aside under a " (non envoyé)" name; true when it was.
asio::awaitable<Result<bool>> keep_aside(Work& work, std::string_view path, const local::LocalEntry& entry) {
  Result<void> kept = co_await work.fx.keep_aside(entry);
  co_return co_await work.soft(path, std::move(kept));
}

asio::awaitable<Result<void>> plan_new(Work& work, const std::optional<std::string>& route) {
  std::vector<std::string> paths = work.new_local;
  // A folder comes before what it holds.
  std::ranges::sort(paths, [](const std::string& a, const std::string& b) {
    const std::size_t da = depth(a);
    const std::size_t db = depth(b);
    return da != db ? da < db : a < b;
  });
  for (const std::string& path : paths) {
    const local::LocalEntry& entry = work.local(path);
    if (work.in.records.not_sent.contains(path)) continue;
    CO_TRY(const bool too_large, co_await held_too_large(work, path, entry, route));
    if (too_large) continue;
    if (const std::optional<names::NameProblem> problem = names::check_path(path, work.in.config.naming)) {
      work.plan.refused_names.insert(path);
      CO_TRY_VOID(co_await work.fx.issue(path, IssueKind::NameRefused, problem->display()));
      continue;
    }
    if (work.in.rights.upload) {
      const std::optional<Item> none;
      CO_TRY_VOID(co_await work.fx.send(entry, none, work.in.items, work.planned, work.plan, work.report));
    } else if (!entry.is_folder()) {
      CO_TRY_VOID(co_await keep_aside(work, path, entry));
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> plan_changed(Work& work, const std::optional<std::string>& route) {
  const std::int64_t window =
      std::chrono::duration_cast<std::chrono::milliseconds>(work.in.config.upload_recency).count();
  for (const std::string& path : work.changed_local) {
    const std::optional<Item> item = work.in.items.get(path);
    if (!item) continue;
    const local::LocalEntry& entry = work.local(path);
    CO_TRY(const bool too_large, co_await held_too_large(work, path, entry, route));
    if (too_large) continue;
    if (!work.in.rights.upload) {
      CO_TRY(const bool aside, co_await keep_aside(work, path, entry));
      if (!aside) continue;
      // The synchronised version comes back under its name.
      CO_TRY(const bool placed, co_await work.fx.download(item->remote(), std::nullopt, std::nullopt));
      if (placed) ++work.report.downloaded;
      continue;
    }
    // A file being rewritten is sent at most once per window.
    const std::int64_t now = millis(work.in.config.clock());
    if (item->uploaded_at && now - *item->uploaded_at < window) continue;
    CO_TRY_VOID(co_await work.fx.send(entry, item, work.in.items, work.planned, work.plan, work.report));
  }
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> plan_uploads(Work& work) {
  // The route matters only to the too-large holds: without one, the store is not asked.
  std::optional<std::string> route;
  if (work.in.records.any(kHoldTooLarge)) route = co_await work.fx.upload_route();
  CO_TRY_VOID(co_await plan_new(work, route));
  CO_TRY_VOID(co_await plan_changed(work, route));
  co_return Result<void>();
}

}  // namespace quelt::drive::engine::reconciliation
