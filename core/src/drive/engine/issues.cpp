/*
 * Keeps a link's issues and holds in the state database and words them, in French, for the user.
 * The free functions work on a connection whose lock the caller already holds, while thin Engine
 * methods take the lock with state() and call them. Engine::issue locks for itself, so keep_aside
 * and stop_link keep their own guards in scopes apart from it. read_records loads the holds,
 * unsent paths and confirmed deletions together, and Records then answers lookups from memory.
 * Engine::issues joins the stored issues with the link's blocked queue actions.
 */
#include "drive/engine/issues.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "drive/engine/conflict_names.hpp"
#include "drive/engine/engine.hpp"
#include "drive/engine/local_steps.hpp"
#include "queue/action.hpp"

namespace quelt::drive::engine {
namespace {

// The order must match the values of IssueKind: parse turns an index into a value and name does
// the reverse, so "TOO_LARGE" at index 2 stands for value 2. The strings are also stored in the
// database and some are spelled out in SQL here, so renaming one orphans existing rows.
constexpr std::array<std::string_view, 14> kNames = {
    "ROOT_UNAVAILABLE", "NAME_REFUSED", "TOO_LARGE",    "NOT_SENT",  "DELETE_RESTORED",
    "MASS_DELETION",    "LOCKED",       "OTHER_DEVICE", "NO_ACCESS", "CONFLICT_KEPT",
    "REFUSED",          "ACCESS_LOST",  "ROOT_MOVED",   "UNSYNCED",
};

// How many times the NAS is asked to assemble an upload before the action is blocked.
constexpr int kAssemblyAttempts = 3;

std::int64_t millis_of(const Clock& clock) {
  // A config without a clock falls back to the system time.
  return queue::millis(clock ? clock() : std::chrono::system_clock::now());
}

}  // namespace

std::optional<IssueKind> IssueKind::parse(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return IssueKind(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view IssueKind::name() const {
  // at() throws on a value past the end of the table, where plain indexing would read out of
  // bounds.
  return kNames.at(m_value);
}

std::string refused_detail(const std::optional<std::string>& code, std::optional<std::uint16_t> status) {
  // The code is tested before the status, so UPLOAD_FAILED gives this text whatever the HTTP
  // status. An absent code compares unequal to both strings and falls through to the status.
  if (code == "UPLOAD_FAILED") {
    return fmt::format("non envoyé : le NAS n'a pas pu assembler le fichier ({} essais), à réessayer",
                       kAssemblyAttempts);
  }
  if (code == "FILE_TOO_LARGE") return "refusé : fichier trop volumineux";
  // Reached when the code is absent or not one of the two above; without a status there is nothing
  // more precise to say.
  if (!status) return "refusé";
  switch (*status) {
    case 403:
      return "refusé : vous n'avez plus ce droit sur ce Drive";
    case 404:
      return "refusé : introuvable dans le Drive";
    case 409:
      return "refusé : un élément du même nom existe déjà";
    case 413:
      return "refusé : fichier trop volumineux";
    case 423:
      return "en attente : ce dossier est en cours de déplacement sur Quelt, à réessayer";
    default:
      return fmt::format("refusé par Quelt (HTTP {})", *status);
  }
}

std::string not_sent_detail(std::string_view kept_name) {
  return fmt::format("non envoyé : vous n'avez pas le droit de déposer dans ce Drive (« {} » gardé à part)",
                     kept_name);
}

Result<void> record_issue(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                          IssueKind kind, std::string_view detail, std::int64_t at_ms) {
  // One row exists per link, path and kind. Recording again replaces the detail but keeps the
  // first time: an issue stored at 1000 and repeated at 5000 still has at = 1000, so its place in
  // stored_issues does not move.
  TRY_VOID(
      db.execute("INSERT INTO drive_issue (link_id, rel_path, kind, detail, at) VALUES (?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT (link_id, rel_path, kind) DO UPDATE SET detail = excluded.detail",
                 link_id, rel_path, kind.name(), detail, at_ms));
  return {};
}

Result<void> clear_issue(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                         IssueKind kind) {
  auto erase = TRY(db.cached("DELETE FROM drive_issue WHERE link_id = ?1 AND rel_path = ?2 AND kind = ?3"));
  // Deleting a row that does not exist succeeds, so callers need not check for the issue first.
  TRY_VOID(erase.execute(link_id, rel_path, kind.name()));
  return {};
}

Result<bool> has_issue(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                       IssueKind kind) {
  auto row = TRY(db.query_optional<std::int64_t>(
      "SELECT 1 FROM drive_issue WHERE link_id = ?1 AND rel_path = ?2 AND kind = ?3", link_id, rel_path,
      kind.name()));
  return row.has_value();
}

Result<std::vector<IssueKind>> link_issues(sqlite::Connection& db, std::string_view link_id) {
  // An empty path marks an issue of the link itself, the form stop_link and stop_root record;
  // issues of single files are left out.
  auto read = TRY(db.cached("SELECT kind FROM drive_issue WHERE link_id = ?1 AND rel_path = ''"));
  const auto names = TRY(read.query_all<std::string>(link_id));
  std::vector<IssueKind> kinds;
  for (const std::string& name : names) {
    // A stored name that parse does not know is skipped, so one unfamiliar row does not fail the
    // whole read.
    if (const auto kind = IssueKind::parse(name)) kinds.push_back(*kind);
  }
  return kinds;
}

Result<std::vector<Issue>> stored_issues(sqlite::Connection& db, std::string_view link_id) {
  auto rows = TRY((db.query_all<std::string, std::string, std::string>(
      "SELECT rel_path, kind, detail FROM drive_issue WHERE link_id = ?1 ORDER BY at, rel_path", link_id)));
  std::vector<Issue> issues;
  issues.reserve(rows.size());
  for (auto& [rel_path, name, detail] : rows) {
    const auto kind = IssueKind::parse(name);
    if (!kind) continue;  // written by a later version
    // The missing id tells a stored issue from a blocked queue action, for which Engine::issues
    // fills it in.
    issues.push_back(
        Issue{std::nullopt, std::string(link_id), std::move(rel_path), std::move(detail), *kind});
  }
  return issues;
}

Result<std::int64_t> hold_attempts(sqlite::Connection& db, std::string_view link_id,
                                   std::string_view rel_path, std::string_view code) {
  auto attempts = TRY(db.query_optional<std::int64_t>(
      "SELECT attempts FROM drive_hold WHERE link_id = ?1 AND rel_path = ?2 AND code = ?3", link_id, rel_path,
      code));
  // No hold counts as zero attempts, as in Records::attempts.
  return attempts.value_or(0);
}

Result<bool> held_too_large(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                            const local::LocalEntry& entry, std::optional<std::string_view> route) {
  // The outer optional says whether a hold exists; the inner ones stand for columns that may be
  // NULL.
  auto row = TRY((
      db.query_optional<std::optional<std::int64_t>, std::optional<std::int64_t>, std::optional<std::string>>(
          "SELECT size, mtime_ms, route FROM drive_hold WHERE link_id = ?1 AND rel_path = ?2 AND code = "
          "'TOO_LARGE'",
          link_id, rel_path)));
  if (!row) return false;
  auto& [size, mtime_ms, held_route] = *row;
  // The attempts are not read, and the 0 in their place has no effect because too_large_fits
  // ignores that field.
  if (too_large_fits(Hold{0, size, mtime_ms, std::move(held_route)}, entry, route)) return true;
  // The file or the route has changed since the refusal, so the hold and its TooLarge issue are
  // removed. This makes the question a possible write, and a failure to delete is returned instead
  // of an answer.
  TRY_VOID(drop_hold(db, link_id, rel_path, kHoldTooLarge));
  return false;
}

bool too_large_fits(const Hold& hold, const local::LocalEntry& entry, std::optional<std::string_view> route) {
  // Routes count against the hold only when both are known and differ; an unknown route on either
  // side leaves the decision to size and time.
  if (hold.route && route && *hold.route != *route) return false;
  // A hold without a size never fits. With a size of 500, a file that now has 501 bytes is no
  // longer held.
  if (!hold.size || static_cast<std::uint64_t>(*hold.size) != entry.size()) return false;
  // Times are compared in milliseconds, and both sides must have one or both lack one: a file with
  // a time does not fit a hold without it, nor the reverse.
  if (entry.mtime()) return hold.mtime_ms && *hold.mtime_ms == queue::millis(*entry.mtime());
  return !hold.mtime_ms;
}

const Hold* Records::hold(std::string_view rel_path, std::string_view code) const {
  // The pointer returned leads into holds, so it must not be used after that entry or this Records
  // is gone. Null means that the path has no hold of this code.
  const auto path = holds.find(rel_path);
  if (path == holds.end()) return nullptr;
  const auto found = path->second.find(code);
  return found == path->second.end() ? nullptr : &found->second;
}

std::int64_t Records::attempts(std::string_view rel_path, std::string_view code) const {
  const Hold* found = hold(rel_path, code);
  return found ? found->attempts : 0;
}

bool Records::any(std::string_view code) const {
  return std::ranges::any_of(holds, [code](const auto& path) { return path.second.contains(code); });
}

Result<std::vector<std::string>> refused_name_paths(sqlite::Connection& db, std::string_view link_id) {
  auto read = TRY(db.cached("SELECT rel_path FROM drive_issue WHERE link_id = ?1 AND kind = ?2"));
  return read.query_all<std::string>(link_id, IssueKind(IssueKind::NameRefused).name());
}

Result<Records> read_records(sqlite::Connection& db, std::string_view link_id) {
  Records records;
  {
    // Read every round: kept prepared, and lent back before the next statement.
    auto read = TRY(db.cached(
        "SELECT rel_path, code, attempts, size, mtime_ms, route FROM drive_hold WHERE link_id = ?1"));
    auto rows = TRY((read.query_all<std::string, std::string, std::int64_t, std::optional<std::int64_t>,
                                    std::optional<std::int64_t>, std::optional<std::string>>(link_id)));
    // Rows of the same path share one inner map: a path held under two codes becomes one key with
    // two entries.
    for (auto& [rel_path, code, attempts, size, mtime_ms, route] : rows)
      records.holds[std::move(rel_path)].insert_or_assign(std::move(code),
                                                          Hold{attempts, size, mtime_ms, std::move(route)});
  }
  {
    auto read = TRY(db.cached("SELECT rel_path FROM drive_issue WHERE link_id = ?1 AND kind = 'NOT_SENT'"));
    std::vector<std::string> paths = TRY(read.query_all<std::string>(link_id));
    for (std::string& rel_path : paths) records.not_sent.insert(std::move(rel_path));
  }
  auto read = TRY(db.cached("SELECT deletions_confirmed FROM drive_link WHERE id = ?1"));
  // A missing link row and a NULL column are told apart by the two optionals, but both leave
  // confirmed_deletions unset.
  auto row = TRY(read.query_optional<std::optional<std::string>>(link_id));
  if (row) records.confirmed_deletions = std::move(*row);
  return records;
}

StepUpHolds step_up_holds(const Records& records, const ItemMap& items,
                          const std::function<bool(std::string_view)>& present) {
  StepUpHolds out;
  for (const auto& [rel_path, codes] : records.holds) {
    for (const std::string_view code : {kHoldStepUp, kHoldStepUpRefused}) {
      if (!codes.contains(code)) continue;
      // A step-up hold makes sense while the path has a stored item and present() denies it. Once
      // the item is gone or the path is present again, the hold is listed for dropping, with its
      // code, since a path can carry both.
      if (!items.contains(rel_path) || present(rel_path)) {
        out.dropped.emplace_back(rel_path, code);
      } else if (code == kHoldStepUpRefused) {
        // Of the holds that still stand, just the refused ones are reported. A plain step-up hold
        // that still applies goes into neither list.
        out.kept_out.push_back(rel_path);
      }
    }
  }
  return out;
}

Result<void> drop_hold(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                       std::string_view code) {
  TRY_VOID(db.execute("DELETE FROM drive_hold WHERE link_id = ?1 AND rel_path = ?2 AND code = ?3", link_id,
                      rel_path, code));
  // Two codes have an issue that tells the user about the hold, and it must go with it or it would
  // outlive its cause. Other codes remove the hold alone.
  if (code == kHoldTooLarge) TRY_VOID(clear_issue(db, link_id, rel_path, IssueKind::TooLarge));
  if (code == kHoldStepUpRefused) TRY_VOID(clear_issue(db, link_id, rel_path, IssueKind::Unsynced));
  return {};
}

Result<void> retry_held(sqlite::Connection& db, std::string_view link_id) {
  // The paths are read before the holds are deleted because they tell which issues to clear; after
  // the delete this query would find none.
  auto paths = TRY(db.query_all<std::string>(
      "SELECT rel_path FROM drive_hold WHERE link_id = ?1 AND code = 'MOVE_FAILED'", link_id));
  for (const std::string& rel_path : paths) TRY_VOID(clear_issue(db, link_id, rel_path, IssueKind::Unsynced));
  TRY_VOID(db.execute("DELETE FROM drive_hold WHERE link_id = ?1 AND code = 'MOVE_FAILED'", link_id));
  return {};
}

Result<void> confirm_deletions(sqlite::Connection& db, std::string_view link_id) {
  // Confirms exactly the list that was held, not deletions in general. If nothing is held, the
  // copy is NULL and nothing is confirmed.
  TRY_VOID(db.execute("UPDATE drive_link SET deletions_confirmed = deletions_held WHERE id = ?1", link_id));
  // Removes the link's MassDeletion issues whatever their path, as the question they raised is now
  // answered.
  TRY_VOID(db.execute("DELETE FROM drive_issue WHERE link_id = ?1 AND kind = ?2", link_id,
                      IssueKind(IssueKind::MassDeletion).name()));
  return {};
}

Result<void> set_stopped(sqlite::Connection& db, std::string_view link_id, IssueKind kind) {
  TRY_VOID(db.execute("UPDATE drive_link SET stopped = ?2 WHERE id = ?1", link_id, kind.name()));
  return {};
}

// ---- Engine ----

Result<void> Engine::issue(std::string_view link_id, std::string_view rel_path, IssueKind kind,
                           std::string_view detail) {
  // The clock is read before the lock is taken, so a configured clock never runs under it.
  const std::int64_t now = millis_of(m_config.clock);
  auto guard = state();
  return record_issue(*guard, link_id, rel_path, kind, detail, now);
}

Result<void> Engine::clear_issue(std::string_view link_id, std::string_view rel_path, IssueKind kind) {
  auto guard = state();
  // The qualifier reaches the free function, which this method's own name would otherwise hide;
  // the wrappers below do the same.
  return engine::clear_issue(*guard, link_id, rel_path, kind);
}

Result<bool> Engine::has_issue(std::string_view link_id, std::string_view rel_path, IssueKind kind) {
  auto guard = state();
  return engine::has_issue(*guard, link_id, rel_path, kind);
}

Result<std::vector<Issue>> Engine::issues(std::string_view link_id) {
  std::vector<Issue> issues;
  {
    // The guard ends with this block, before the queue is read.
    auto guard = state();
    issues = TRY(stored_issues(*guard, link_id));
  }
  // The queue has its own connection and lock: none of the engine's is held while it is read.
  const auto raws = TRY(m_queue.raw_rows("state = 'blocked'"));
  const queue::Lane lane = queue::Lane::drive(std::string(link_id));
  for (const queue::RawRow& raw : raws) {
    const queue::Row row = raw.parse();
    // The query returns blocked actions of the whole queue, so those of other links are filtered
    // out by lane.
    if (row.lane != lane) continue;
    const queue::BlockedAction blocked = row.blocked();
    const auto op = TRY(op_of(blocked.action.key));
    std::string path;
    // A key that yields no operation leaves the path empty, and the blocked action is still
    // listed.
    if (op) {
      std::visit(
          [&](const auto& step) {
            if constexpr (std::is_same_v<std::decay_t<decltype(step)>, remote::Op::Move>) {
              // A move has two paths; the issue is shown under the one it starts from.
              path = step.from;
            } else {
              path = step.rel_path;
            }
          },
          op->value);
    }
    // Blocked actions follow the stored issues in the result, whatever their times, and carry the
    // queue's id.
    issues.push_back(Issue{blocked.id, std::string(link_id), std::move(path),
                           refused_detail(blocked.error, blocked.status), IssueKind::Refused});
  }
  return issues;
}

Result<Records> Engine::records(std::string_view link_id) {
  auto guard = state();
  return read_records(*guard, link_id);
}

Result<std::int64_t> Engine::hold_attempts(std::string_view link_id, std::string_view rel_path,
                                           std::string_view code) {
  auto guard = state();
  return engine::hold_attempts(*guard, link_id, rel_path, code);
}

Result<bool> Engine::held_too_large(std::string_view link_id, std::string_view rel_path,
                                    const local::LocalEntry& entry, std::optional<std::string_view> route) {
  auto guard = state();
  return engine::held_too_large(*guard, link_id, rel_path, entry, route);
}

Result<void> Engine::retry_held(std::string_view link_id) {
  auto guard = state();
  return engine::retry_held(*guard, link_id);
}

Result<void> Engine::confirm_deletions(std::string_view link_id) {
  auto guard = state();
  return engine::confirm_deletions(*guard, link_id);
}

Result<void> Engine::keep_aside(const link::Link& link, const local::LocalEntry& entry) {
  const std::string& on_disk = entry.disk_path();
  const local::Beneath root = TRY(local::Beneath::open(link.local_root));
  // The rename is the check: it never replaces a file that took the name in the meantime.
  const std::string kept = TRY(rename_free(root, on_disk, suffixed(on_disk, " (non envoyé)")));
  {
    auto guard = state();
    // Done after the rename, so a failed rename leaves the stored items as they were. The block
    // releases the lock before issue() takes it again.
    TRY_VOID(delete_prefix(*guard, link.id, entry.rel_path()));
  }
  const std::size_t slash = kept.rfind('/');
  // Keeps the last part of the path for the message: "docs/x" becomes "x", and a name without a
  // slash is used whole.
  const std::string_view name =
      slash == std::string::npos ? std::string_view(kept) : std::string_view(kept).substr(slash + 1);
  // Recorded under the new name, where the file now is, not under the path the entry had.
  return issue(link.id, kept, IssueKind::NotSent, not_sent_detail(name));
}

Result<SyncReport> Engine::stop_link(const link::Link& link, IssueKind kind, SyncReport report) {
  // Any kind other than RootMoved gets the access-lost text, so a further kind would need its own
  // case here.
  const std::string_view detail = kind == IssueKind::RootMoved ? kRootMovedText : kAccessLostText;
  TRY_VOID(issue(link.id, "", kind, detail));
  {
    auto guard = state();
    // The stop is stored on the link as well as in the report, so it outlasts this round.
    TRY_VOID(set_stopped(*guard, link.id, kind));
  }
  report.stop = std::string(kind.name());
  return report;
}

Result<SyncReport> Engine::stop_root(const link::Link& link, root::ScanError failure, SyncReport report) {
  const IssueKind kind = IssueKind::RootUnavailable;
  // Unlike stop_link, this does not set the link's stopped column: an unavailable root ends the
  // round through the report and leaves an issue, but no stored stop.
  TRY_VOID(issue(link.id, "", kind, failure.display()));
  report.stop = std::string(kind.name());
  return report;
}

}  // namespace quelt::drive::engine
