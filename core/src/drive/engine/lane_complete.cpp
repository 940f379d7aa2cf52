// The drive lane's completion: a finished or dropped operation becomes synchronised state, inside
// the queue's completion transaction and on its connection, so that the queue row's removal and
// every write here commit together.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "drive/engine/issues.hpp"
#include "drive/engine/lane.hpp"
#include "drive/engine/store.hpp"
#include "drive/remote/helpers.hpp"
#include "queue/action.hpp"

namespace quelt::drive::engine {
namespace {

// An empty clock falls back to the system time, so a lane can be built without one.
std::int64_t now_ms(const Clock& clock) {
  return queue::millis(clock ? clock() : std::chrono::system_clock::now());
}

std::optional<local::FileId> file_id_of(const std::optional<remote::FileRef>& ref) {
  if (!ref) return std::nullopt;
  return id_from_db(ref->device, ref->index);
}

Result<void> want_walk(sqlite::Connection& tx, std::string_view link_id) {
  TRY_VOID(tx.execute("UPDATE drive_link SET walk_wanted = 1 WHERE id = ?1", link_id));
  return {};
}

// Follows a finished move in the stored items. The old size has to be read before
// `rewrite_prefix`, while the row is still under `move.from`; every later statement uses
// `move.to`.
Result<void> moved(sqlite::Connection& tx, std::string_view link_id, const remote::Op::Move& move,
                   const remote::Answered& answered, std::string_view body) {
  const auto stored = TRY(tx.query_optional<std::int64_t>(
      "SELECT size FROM drive_item WHERE link_id = ?1 AND rel_path = ?2", link_id, move.from));
  const std::optional<std::int64_t> answered_size = answer_size(body);
  // Without both sizes nothing says the content changed on the way.
  const bool kept = !stored || !answered_size || *stored == *answered_size;
  TRY_VOID(rewrite_prefix(tx, link_id, move.from, move.to));
  // MOVE_FAILED holds are keyed by the destination, as `complete` writes them, so the move that
  // succeeded clears the one left by earlier failures.
  TRY_VOID(tx.execute("DELETE FROM drive_hold WHERE link_id = ?1 AND rel_path = ?2 AND code = 'MOVE_FAILED'",
                      link_id, move.to));
  if (!move.is_folder) {
    // With 1200 stored and 1200 answered, the item takes the answered version. With 1350 answered,
    // the content is no longer the one recorded, so the version is cleared rather than vouching
    // for it. An answer without a version leaves the old one in place.
    if (!kept) {
      TRY_VOID(tx.execute("UPDATE drive_item SET version = NULL WHERE link_id = ?1 AND rel_path = ?2",
                          link_id, move.to));
    } else if (answered.version) {
      TRY_VOID(tx.execute("UPDATE drive_item SET version = ?3 WHERE link_id = ?1 AND rel_path = ?2", link_id,
                          move.to, *answered.version));
    }
  }
  // A job may have done more than the answer tells: the next pull lists everything.
  if (via_job(body)) TRY_VOID(want_walk(tx, link_id));
  return {};
}

}  // namespace

Result<void> drop_dependents(sqlite::Connection& tx, const queue::Lane& lane, std::string_view key) {
  const std::string lane_key = lane.key();
  // Works through the chain with a stack: if B names A and C names B, popping A deletes B and
  // pushes it, and popping B then deletes C. It ends because a key is pushed only after its row
  // has been deleted.
  std::vector<std::string> stack{std::string(key)};
  while (!stack.empty()) {
    const std::string named = std::move(stack.back());
    stack.pop_back();
    // The body is not parsed: the key counts as named wherever it appears in the text. All rows
    // are collected before the first deletion, so no query is still reading the table while it
    // changes.
    const auto rows = TRY((tx.query_all<std::int64_t, std::string>(
        "SELECT id, idempotency_key FROM queue_action WHERE lane = ?1 AND body_kind = 'json' AND "
        "CAST(body AS TEXT) LIKE ?2",
        lane_key, fmt::format("%{}%", named))));
    for (const auto& [id, dependent] : rows) {
      // An action whose body contains its own key is not its own dependent. This also leaves the
      // action being completed for the queue to remove.
      if (dependent == named) continue;
      TRY_VOID(tx.execute("DELETE FROM queue_action WHERE id = ?1", id));
      TRY_VOID(tx.execute("DELETE FROM drive_op WHERE key = ?1", dependent));
      TRY_VOID(tx.execute("DELETE FROM drive_upload WHERE key = ?1", dependent));
      stack.push_back(dependent);
    }
  }
  return {};
}

Result<std::optional<std::string>> DriveLane::complete(sqlite::Connection& tx,
                                                       const queue::Completion& done) {
  const std::string& key = done.action.key;
  // Read through `tx`, not the lane's own connection, whose lock must not be taken here. Without a
  // row, as after an OP_MISSING drop, there is nothing to apply.
  const std::optional<remote::Op> stored = TRY(op_of(tx, key));
  if (!stored) return std::optional<std::string>{};
  const remote::Op& op = *stored;
  const std::string_view body = done.response.text();

  // Done or dropped, the snapshot has served: the next collection deletes it.
  if (const auto* upload = op.get<remote::Op::Upload>()) m_released_spool->insert(upload->spool);

  const std::optional<std::string> code = remote::dropped_code(body);
  // The drop code decides, not the status, because a drop answer is a 200 as well.
  if (!code) {
    const remote::Answered answered = m_remote->answered(op, body);
    if (const auto* upload = op.get<remote::Op::Upload>()) {
      Item item;
      item.rel_path = upload->rel_path;
      item.is_folder = false;
      // An answer without an id keeps the one the upload was queued with, so replacing a known
      // file does not lose its link to the remote entry.
      item.remote_id = answered.id ? answered.id : upload->remote_id;
      item.version = answered.version;
      // Hash, size and modification time come from the queued operation and describe the snapshot
      // that was sent. A file edited during the upload therefore still differs from its item and
      // is not taken for synchronised.
      item.sha256 = upload->sha256;
      item.size = upload->size;
      item.mtime_ms = upload->mtime_ms;
      item.file_id = file_id_of(upload->file_id);
      item.uploaded_at = now_ms(m_clock);
      item.checked_at = upload->checked_ms;
      TRY_VOID(put_item(tx, m_link_id, item));
      if (m_upload_hook) m_upload_hook->uploaded(m_link_id, upload->rel_path, answered.id, answered.version);
    } else if (const auto* mkdir = op.get<remote::Op::Mkdir>()) {
      Item item;
      item.rel_path = mkdir->rel_path;
      item.is_folder = true;
      item.remote_id = answered.id;
      item.size = 0;
      item.file_id = file_id_of(mkdir->file_id);
      TRY_VOID(put_item(tx, m_link_id, item));
    } else if (const auto* move = op.get<remote::Op::Move>()) {
      TRY_VOID(moved(tx, m_link_id, *move, answered, body));
    } else if (const auto* deletion = op.get<remote::Op::Delete>()) {
      TRY_VOID(delete_prefix(tx, m_link_id, deletion->rel_path));
    }
  } else {
    const auto* upload = op.get<remote::Op::Upload>();
    const auto* move = op.get<remote::Op::Move>();
    const auto* deletion = op.get<remote::Op::Delete>();
    if (*code == remote::kStepUp && deletion != nullptr) {
      const ItemMap under = TRY(items_under(tx, m_link_id, deletion->rel_path));
      // With two or more stored items under the path, the refusal only raises the STEP_UP count: 1
      // at first, 2 on a repeat. With one or none it becomes STEP_UP_REFUSED, and the user is
      // told.
      if (under.size() > 1) {
        TRY_VOID(tx.execute(
            "INSERT INTO drive_hold (link_id, rel_path, code, attempts) VALUES (?1, ?2, 'STEP_UP', 1) ON "
            "CONFLICT (link_id, rel_path, code) DO UPDATE SET attempts = attempts + 1",
            m_link_id, deletion->rel_path));
      } else {
        TRY_VOID(
            tx.execute("INSERT INTO drive_hold (link_id, rel_path, code, attempts) VALUES (?1, ?2, "
                       "'STEP_UP_REFUSED', 1) "
                       "ON CONFLICT (link_id, rel_path, code) DO NOTHING",
                       m_link_id, deletion->rel_path));
        // Written together with the hold because `drop_hold` removes the two as a pair. On a
        // repeat the hold is left untouched and the issue keeps its first time.
        TRY_VOID(record_issue(tx, m_link_id, deletion->rel_path, IssueKind::Unsynced, kStepUpRefusedText,
                              now_ms(m_clock)));
      }
    } else if (*code == remote::kMoveFailed && move != nullptr) {
      TRY_VOID(tx.execute(
          "INSERT INTO drive_hold (link_id, rel_path, code, attempts) VALUES (?1, ?2, 'MOVE_FAILED', 1) ON "
          "CONFLICT (link_id, rel_path, code) DO UPDATE SET attempts = attempts + 1",
          m_link_id, move->to));
    } else if (*code == remote::kTooLarge) {
      // Only an upload leaves a hold, since it is matched against a local file. A repeat
      // overwrites size, time and route: a file refused at 900 and again at 950 must be held as
      // 950, or the hold would not fit it. The route is null when the answer names none.
      if (upload != nullptr) {
        TRY_VOID(tx.execute(
            "INSERT INTO drive_hold (link_id, rel_path, code, size, mtime_ms, route) VALUES (?1, ?2, "
            "'TOO_LARGE', ?3, ?4, ?5) ON CONFLICT (link_id, rel_path, code) DO UPDATE SET size = "
            "excluded.size, mtime_ms = excluded.mtime_ms, route = excluded.route",
            m_link_id, upload->rel_path, static_cast<std::int64_t>(upload->size), upload->mtime_ms,
            remote::dropped_route(body)));
      }
      const std::string path = std::visit(
          [](const auto& step) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(step)>, remote::Op::Move>) {
              // The refused move did not happen, so the issue belongs to the path where the entry
              // still is.
              return step.from;
            } else {
              return step.rel_path;
            }
          },
          op.value);
      TRY_VOID(record_issue(tx, m_link_id, path, IssueKind::TooLarge, kTooLargeRouteText, now_ms(m_clock)));
    }
    // Runs for every drop code, known above or not. Actions naming this one counted on a result
    // that never came, so they go too; the stored items were left as they were, and the wanted
    // walk lets the next pull compare them with the remote side.
    TRY_VOID(drop_dependents(tx, queue::Lane::drive(m_link_id), key));
    TRY_VOID(want_walk(tx, m_link_id));
  }

  // Both branches end here, and only once every earlier write has succeeded, since each TRY_VOID
  // returns on an error.
  TRY_VOID(tx.execute("DELETE FROM drive_op WHERE key = ?1", key));
  TRY_VOID(tx.execute("DELETE FROM drive_upload WHERE key = ?1", key));
  return std::optional<std::string>{};
}

}  // namespace quelt::drive::engine
