// The frame of reconciliation: the local index and the remote name refusals (phase 1), then every
// phase in its order.
#include "drive/engine/reconcile.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "drive/engine/reconcile_work.hpp"
#include "drive/names.hpp"

namespace quelt::drive::engine {

namespace reconciliation {

// Drives one round's phases over a single Work that lives in the frame of `reconcile`, and gives
// them their shared lookups and path helpers. The index is filled first, because `unstable` and
// later phases look paths up through it. Each phase then reads the lists the earlier ones left,
// and the first error returned ends the round.
asio::awaitable<std::optional<std::string>> Work::hash(const local::LocalEntry& entry) {
  const std::string& path = entry.rel_path();
  if (const auto known = hashes.find(path); known != hashes.end()) co_return known->second;
  auto read = co_await fx.hash(entry);
  std::optional<std::string> hashed;
  if (read) hashed = std::move(*read);
  // A failed read is remembered as none too, so later phases get the same answer without reading
  // the file again.
  hashes.emplace(path, hashed);
  co_return hashed;
}

bool Work::busy(std::string_view path) const {
  return std::ranges::any_of(in.busy, [&](const std::string& each) { return related(path, each); });
}

bool Work::left_alone(std::string_view path) const {
  return std::ranges::any_of(in.pulled.left_alone, [&](const std::string& each) { return related(path, each); });
}

bool Work::unstable(std::string_view path) const {
  // The set may hold the path as stored or as spelled on disk, so both spellings are tried; the
  // second needs the index.
  if (in.unstable.contains(path)) return true;
  const auto found = index.find(path);
  return found != index.end() && in.unstable.contains(found->second->disk_path());
}

asio::awaitable<Result<bool>> Work::soft(std::string_view path, Result<void> step) {
  if (step) co_return true;
  // Only a failure to record the problem becomes an error here; once recorded, the caller gets
  // false and goes on with other paths.
  CO_TRY_VOID(co_await fx.soft_failure(path, std::move(step.error())));
  co_return false;
}

std::size_t depth(std::string_view path) {
  return static_cast<std::size_t>(std::ranges::count(path, '/'));
}

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::vector<local::Absent> absences(const Work& work) {
  return absences_with(work.in.scan, work.in.items, work.index);
}

namespace {

// Phase 1.
asio::awaitable<Result<void>> index_and_refusals(Work& work) {
  work.index.reserve(work.in.scan.entries.size());
  // The index keeps pointers into the scan's entries, so the scan must stay unchanged while the
  // Work is in use.
  for (const local::LocalEntry& entry : work.in.scan.entries) work.index.emplace(entry.rel_path(), &entry);
  CO_TRY(work.remote_refusals, co_await work.fx.remote_name_problems(work.in.pulled.entries));
  for (const std::string& path : work.remote_refusals) work.plan.refused_names.insert(path);
  co_return Result<void>();
}

}  // namespace
}  // namespace reconciliation

asio::awaitable<Result<void>> reconcile(Effects& effects, Inputs in, Plan& plan, SyncReport& report) {
  using namespace reconciliation;
  Work work{effects, in, plan, report};

  CO_TRY_VOID(co_await index_and_refusals(work));  // 1
  CO_TRY_VOID(co_await classify_local(work));  // 2
  CO_TRY_VOID(co_await detect_moves(work));    // 3
  split_changes(work);                         // 4
  split_deletions(work);
  CO_TRY_VOID(co_await select_deletions(work));         // 5
  // Must run before phase 7, which takes paths out of the local lists and updates the items this
  // estimate compares against.
  plan_transfers(work);                                 // 6
  CO_TRY_VOID(co_await apply_remote_changes(work));     // 7
  // A held round skips phases 8 and 10 alone; moves and uploads still go ahead.
  if (!work.held) CO_TRY_VOID(co_await apply_remote_deletions(work));  // 8
  CO_TRY_VOID(co_await apply_moves(work));              // 9
  if (!work.held) CO_TRY_VOID(co_await send_local_deletions(work));  // 10
  CO_TRY_VOID(co_await plan_uploads(work));  // 11
  co_return Result<void>();
}

std::vector<local::Absent> absences(const local::LocalTree& scan, const ItemMap& items) {
  // Holds views of the scan's own strings, not copies.
  std::unordered_set<std::string_view> seen;
  seen.reserve(scan.entries.size());
  for (const local::LocalEntry& entry : scan.entries) seen.insert(entry.rel_path());
  return reconciliation::absences_with(scan, items, seen);
}

std::filesystem::path abs(const std::filesystem::path& root, const std::optional<std::string_view>& rel) {
  std::filesystem::path out = root;
  if (!rel || rel->empty()) return out;
  std::string_view rest = *rel;
  for (;;) {
    const std::size_t slash = rest.find('/');
    // For "a/b", the first turn appends "a" and leaves "b"; the next finds no slash, so `substr`
    // takes all that remains and the loop ends.
    out /= std::string(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string on_disk(const LocalIndex& index, std::string_view path) {
  const auto found = index.find(path);
  return found == index.end() ? std::string(path) : found->second->disk_path();
}

}  // namespace quelt::drive::engine
