/*
 * Answers reconciliation's effects from scripted maps and sets, and keeps what was asked as plain
 * text that a test can compare. A logged effect leaves its line in calls even when the script
 * makes it fail. action files the target of each operation under a fresh key and describe looks it
 * up by that key, so a planned operation shows its target only through the object that built it.
 * download_new and send go through this object's own admit, download and action, so the scripts
 * for those apply there too. The stored holds take another way: records hands them over as one
 * value.
 */
#include "support/recording_effects.hpp"

#include <fmt/format.h>

#include "drive/engine/conflict_names.hpp"
#include "drive/engine/spool.hpp"
#include "queue/action.hpp"

namespace quelt::test {
namespace {

using drive::engine::IssueKind;
using drive::remote::Op;
using drive::remote::ParentRef;

// An id for a parent the store already has, the action key for one still to be made, as in
// "after:k1"; anything else reads as "root".
std::string parent_text(const ParentRef& parent) {
  if (const auto* folder = std::get_if<ParentRef::Folder>(&parent.value)) return "folder:" + folder->id;
  if (const auto* after = std::get_if<ParentRef::After>(&parent.value)) return "after:" + after->key;
  return "root";
}

// "a/b/c.txt" gives "a/b"; a path without a slash gives the empty string.
std::string parent_rel(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

}  // namespace

std::string RecordingEffects::describe(const std::pair<queue::Action, Op>& planned) const {
  const auto& [action, op] = planned;
  const auto target = targets.find(action.key);
  // A key that action never filed gets an empty target, so the text shows "-" for the id instead
  // of failing.
  const drive::remote::Target where = target == targets.end() ? drive::remote::Target{} : target->second;
  const std::string id = where.id ? *where.id : "-";
  if (const auto* upload = op.get<Op::Upload>()) {
    std::string text = fmt::format("upload {} in {}", upload->rel_path, parent_text(where.parent));
    // Only an upload that replaces a stored version has a base, so a new file's text ends after
    // its parent.
    if (upload->base) text += " over " + *upload->base;
    return text;
  }
  if (const auto* mkdir = op.get<Op::Mkdir>())
    return fmt::format("mkdir {} in {}", mkdir->rel_path, parent_text(where.parent));
  if (const auto* move = op.get<Op::Move>()) {
    return fmt::format("move {} -> {} in {} id={}", move->from, move->to, parent_text(where.parent), id);
  }
  // The other three kinds have returned by now; std::get would throw on anything but a delete.
  const auto& gone = std::get<Op::Delete>(op.value);
  return fmt::format("delete {} id={}", gone.rel_path, id);
}

// The view is ignored: each scripted path is reported whether or not the round knows it, in sorted
// order, and again on every call.
asio::awaitable<Result<std::set<std::string, std::less<>>>> RecordingEffects::remote_name_problems(
    const drive::engine::View&) {
  // Copied because the result's set orders with std::less<>, which makes it another type than the
  // scripted set.
  std::set<std::string, std::less<>> refused(remote_refused.begin(), remote_refused.end());
  for (const std::string& path : refused) {
    issues.push_back(fmt::format("NAME_REFUSED {}: remote", path));
  }
  co_return refused;
}

asio::awaitable<Result<std::string>> RecordingEffects::hash(const drive::local::LocalEntry& entry) {
  calls.push_back("hash " + entry.rel_path());
  const auto found = hashes.find(entry.rel_path());
  // An unscripted path fails on purpose, so a hash the test did not foresee shows up as an error.
  if (found == hashes.end()) co_return std::unexpected(error::Error::io("changed since the scan"));
  co_return found->second;
}

asio::awaitable<std::optional<std::string>> RecordingEffects::upload_route() {
  calls.push_back("upload_route");
  co_return route;
}

asio::awaitable<Result<void>> RecordingEffects::touch_item(std::string_view path,
                                                           const drive::local::LocalEntry&) {
  calls.push_back(fmt::format("touch {}", path));
  co_return Result<void>();
}

asio::awaitable<Result<void>> RecordingEffects::issue(std::string_view path, IssueKind kind,
                                                      std::string_view detail) {
  issues.push_back(fmt::format("{} {}: {}", kind.name(), path, detail));
  co_return Result<void>();
}

// Only an I/O error is absorbed, as an Unsynced issue with success returned; any other kind goes
// back to the caller and leaves no issue.
asio::awaitable<Result<void>> RecordingEffects::soft_failure(std::string_view path, error::Error failure) {
  const auto* io = failure.get<error::Io>();
  // The move is harmless here because io points into failure only when it is not null.
  if (io == nullptr) co_return std::unexpected(std::move(failure));
  issues.push_back(fmt::format("{} {}: {}", IssueKind(IssueKind::Unsynced).name(), path,
                               drive::engine::unsynced_detail(io->error.kind())));
  co_return Result<void>();
}

asio::awaitable<Result<void>> RecordingEffects::keep_aside(const drive::local::LocalEntry& entry) {
  calls.push_back("keep_aside " + entry.rel_path());
  if (const auto failed = aside_failures.find(entry.rel_path()); failed != aside_failures.end()) {
    // The scripted error is copied, not taken, so the same path fails again on a second try.
    co_return std::unexpected(failed->second);
  }
  co_return Result<void>();
}

asio::awaitable<Result<bool>> RecordingEffects::download(drive::remote::RemoteEntry entry,
                                                         std::optional<drive::local::LocalEntry>,
                                                         std::optional<std::string>) {
  calls.push_back("download " + entry.rel_path);
  // false is a success that placed nothing, not an error; the local entry and the known hash do
  // not affect the answer.
  co_return !not_placed.contains(entry.rel_path);
}

// The result has one element per entry, in the same order. With a in no_room, b unscripted and c
// in not_placed it is Held, Placed, NotPlaced, and calls gains only "download b" and "download c".
asio::awaitable<Result<std::vector<drive::engine::Fetched>>> RecordingEffects::download_new(
    std::span<const drive::remote::RemoteEntry> entries) {
  using drive::engine::Fetched;
  std::vector<Fetched> fetched;
  for (const drive::remote::RemoteEntry& entry : entries) {
    if (admit(entry) != drive::gate::Admission::Admitted) {
      fetched.push_back(Fetched::Held);
      continue;
    }
    const Result<bool> placed = co_await download(entry, std::nullopt, std::nullopt);
    // An error ends the batch and drops the outcomes gathered so far.
    if (!placed) co_return std::unexpected(placed.error());
    fetched.push_back(*placed ? Fetched::Placed : Fetched::NotPlaced);
  }
  co_return fetched;
}

Result<queue::Action> RecordingEffects::action(const Op& op, const drive::remote::Target& target) {
  // Checked before the counter moves, so a failed action uses up no key and the next one built
  // still follows on.
  if (action_failure) return std::unexpected(*action_failure);
  queue::Action action;
  // Incremented first, so the first key is "k1".
  action.key = fmt::format("k{}", ++m_keys);
  action.path = fmt::format("/{}", op.kind_name());
  targets.insert_or_assign(action.key, target);
  return action;
}

// Plans as the engine's send does, without a snapshot: the parent resolved first, a folder noted
// as planned.
asio::awaitable<Result<void>> RecordingEffects::send(const drive::local::LocalEntry& entry,
                                                     const std::optional<drive::engine::Item>& stored,
                                                     const drive::engine::ItemMap& items,
                                                     drive::engine::PlannedFolders& planned,
                                                     drive::engine::Plan& plan,
                                                     drive::engine::SyncReport& report) {
  const std::string path = entry.rel_path();
  calls.push_back("send " + path);
  const auto parent = drive::engine::parent_ref(m_kind, parent_rel(path), items, planned);
  // Without a parent nothing is planned, yet the call succeeds: calls has the "send" line, but no
  // key is taken and uploads stays as it was.
  if (!parent) co_return Result<void>();
  Op::Upload upload;
  upload.rel_path = path;
  upload.size = entry.size();
  // A stored item makes this a replacement of its version; without one, both base and remote id
  // stay empty.
  if (stored) {
    upload.base = stored->version;
    upload.remote_id = stored->remote_id;
  }
  Op op = entry.is_folder() ? Op{Op::Mkdir{path, std::nullopt}} : Op{std::move(upload)};
  // op is only read here and moved into the plan further down, so the action has to be built
  // first.
  auto built = action(op, drive::remote::Target{stored ? stored->remote_id : std::nullopt, *parent});
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Noted under its key so that a later entry inside this folder can name it as parent before it
  // exists remotely. This is why a folder must be sent before its contents, and it must come
  // before built is moved away.
  if (entry.is_folder()) planned.insert_or_assign(path, built->key);
  plan.ops.emplace_back(std::move(*built), std::move(op));
  // Folders count as uploads too.
  ++report.uploads;
  co_return Result<void>();
}

// Leaves no line in calls; a refusal shows only in what the caller does next.
drive::gate::Admission RecordingEffects::admit(const drive::remote::RemoteEntry& entry) {
  return no_room.contains(entry.rel_path) ? drive::gate::Admission::NoRoom : drive::gate::Admission::Admitted;
}

asio::awaitable<Result<std::optional<std::string>>> RecordingEffects::remote_sha(
    const drive::remote::RemoteEntry& entry) {
  calls.push_back("remote_sha " + entry.rel_path);
  // Takes precedence over any hash scripted for the path, and the call is logged all the same.
  if (remote_sha_failure) co_return std::unexpected(*remote_sha_failure);
  const auto found = remote_hashes.find(entry.rel_path);
  // An unscripted path and one scripted as none give the same answer: success without a hash.
  co_return found == remote_hashes.end() ? std::optional<std::string>() : found->second;
}

asio::awaitable<Result<std::vector<drive::remote::RemoteEntry>>> RecordingEffects::walk(std::string_view path) {
  calls.push_back(fmt::format("walk {}", path));
  if (walk_failure) co_return std::unexpected(*walk_failure);
  const auto found = listings.find(std::string(path));
  // A path without a listing is an empty folder, not an error.
  co_return found == listings.end() ? std::vector<drive::remote::RemoteEntry>() : found->second;
}

asio::awaitable<Result<std::optional<drive::local::LocalEntry>>> RecordingEffects::scan_one(std::string_view path) {
  calls.push_back(fmt::format("scan_one {}", path));
  if (copies_gone.contains(std::string(path))) co_return std::optional<drive::local::LocalEntry>();
  // Any path not in copies_gone exists, even if no test mentioned it. The entries differ only in
  // their path, so they all share one file id and have both times at millisecond 0.
  co_return drive::local::LocalEntry(drive::local::FileId{1, 999}, queue::from_millis(0), queue::from_millis(0),
                                     std::string(path), 10, false);
}

asio::awaitable<Result<bool>> RecordingEffects::folder_has_entries(std::string_view disk_path) {
  const std::string path(disk_path);
  // Wins over full_folders when a path is in both. Neither outcome is logged in calls, and a path
  // in neither set counts as empty.
  if (unlistable.contains(path)) co_return std::unexpected(error::Error(error::IoError::from_errno(EACCES)));
  co_return full_folders.contains(path);
}

asio::awaitable<Result<void>> RecordingEffects::put_item(const drive::engine::Item& item) {
  calls.push_back("put " + item.rel_path);
  co_return Result<void>();
}

asio::awaitable<Result<void>> RecordingEffects::forget(std::string_view path) {
  calls.push_back(fmt::format("forget {}", path));
  co_return Result<void>();
}

asio::awaitable<Result<void>> RecordingEffects::hold_deletions(std::string_view keys) {
  // Overwrites the previous list. clear_deletions leaves it alone, so after a hold and a clear
  // held still has its value and cleared is 1.
  held = std::string(keys);
  co_return Result<void>();
}

asio::awaitable<Result<void>> RecordingEffects::clear_deletions() {
  ++cleared;
  co_return Result<void>();
}

asio::awaitable<Result<void>> RecordingEffects::drop_hold(std::string_view path, std::string_view code) {
  dropped.push_back(fmt::format("{} {}", code, path));
  co_return Result<void>();
}

// Holds are keyed by path, then by code, so one path can carry several: with "b.txt" at 3 in
// move_attempts and also in step_up, it gets a move hold with 3 attempts and a refused step-up
// with 1.
drive::engine::Records RecordingEffects::records(const drive::local::LocalTree& scan) const {
  namespace engine = drive::engine;
  engine::Records out;
  for (const auto& [path, attempts] : move_attempts)
    out.holds[path][std::string(engine::kHoldMoveFailed)].attempts = attempts;
  for (const auto& [path, attempts] : step_up_attempts)
    out.holds[path][std::string(engine::kHoldStepUp)].attempts = attempts;
  for (const std::string& path : step_up)
    out.holds[path][std::string(engine::kHoldStepUpRefused)].attempts = 1;
  // A TOO_LARGE hold taken on the file as scanned still fits it.
  for (const drive::local::LocalEntry& entry : scan.entries) {
    // Driven by the scan: a path in too_large that was not scanned gets no hold.
    if (!too_large.contains(entry.rel_path())) continue;
    engine::Hold& hold = out.holds[entry.rel_path()][std::string(engine::kHoldTooLarge)];
    // Size and time are copied from the scanned entry so that the hold matches it; an entry
    // without a time leaves the hold's own default.
    hold.size = static_cast<std::int64_t>(entry.size());
    if (entry.mtime()) hold.mtime_ms = queue::millis(*entry.mtime());
  }
  out.not_sent.insert(not_sent.begin(), not_sent.end());
  out.confirmed_deletions = confirmed;
  return out;
}

void RecordingEffects::plan_transfers(drive::engine::Plan&, std::map<std::string, std::uint64_t> downloads,
                                      std::uint64_t upload_bytes, std::uint32_t uploads) {
  // Only the last plan is kept. Downloads come in path order, each followed by a space, as in
  // "a.txt=10 b=5 ; 2 uploads, 20 bytes"; without downloads the text starts at the semicolon.
  transfers.clear();
  for (const auto& [path, size] : downloads) transfers += fmt::format("{}={} ", path, size);
  transfers += fmt::format("; {} uploads, {} bytes", uploads, upload_bytes);
}

asio::awaitable<Result<void>> RecordingEffects::trash(std::string_view disk_path) {
  const std::string path(disk_path);
  calls.push_back("trash " + path);
  // create_folder and rename_conflict read the same map, so a path scripted there fails in
  // whichever of the three receives it.
  if (const auto failed = failures.find(path); failed != failures.end()) co_return std::unexpected(failed->second);
  co_return Result<void>();
}

asio::awaitable<Result<drive::local::FileId>> RecordingEffects::create_folder(std::string_view path) {
  const std::string rel(path);
  calls.push_back("mkdir " + rel);
  if (const auto failed = failures.find(rel); failed != failures.end()) co_return std::unexpected(failed->second);
  // Every created folder gets this same id, so tests cannot tell two of them apart by it.
  co_return drive::local::FileId{1, 500};
}

asio::awaitable<Result<std::string>> RecordingEffects::rename_conflict(const drive::local::LocalEntry& entry) {
  const std::string& path = entry.rel_path();
  // Looked up before logging because the line differs: a failure reads "conflict p failed", a
  // success names the copy.
  if (const auto failed = failures.find(path); failed != failures.end()) {
    calls.push_back("conflict " + path + " failed");
    co_return std::unexpected(failed->second);
  }
  std::string copy = drive::engine::suffixed(path, " (conflit)");
  calls.push_back("conflict " + path + " -> " + copy);
  co_return copy;
}

}  // namespace quelt::test
