/*
 * Builds and upgrades the local SQLite schema by running numbered SQL steps in order. migrate asks
 * migrate_to for the newest version, and migrate_to calls step_once until it reports that nothing
 * is left to do. Each round is a transaction of its own that holds both the step's SQL and the new
 * user_version, so the stored number and the tables cannot disagree. A new step is appended to
 * kSteps together with a rise of kSchemaVersion, which sets the array's size and is the highest
 * version accepted.
 */
#include "db.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <string_view>

namespace quelt::db {

namespace {

// Step N brings the schema from version N-1 to N. Never edit a step that has shipped: add one.
// No IF NOT EXISTS: a step runs exactly once, and a clash must fail rather than pass silently.
constexpr std::array<std::string_view, kSchemaVersion> kSteps = {
    // 1
    R"sql(
CREATE TABLE queue_action (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lane TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  body_kind TEXT CHECK (body_kind IN ('json', 'bytes')),
  content_type TEXT,
  body BLOB,
  idempotency_key TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'blocked', 'conflict')),
  attempts INTEGER NOT NULL DEFAULT 0,
  last_status INTEGER,
  last_error TEXT,
  settled_at INTEGER
);
CREATE INDEX queue_action_lane ON queue_action (lane, state, id);
)sql",
    // 2
    R"sql(
ALTER TABLE queue_action ADD COLUMN first_failed_at INTEGER;
CREATE INDEX queue_action_lane_order ON queue_action (lane, id);
)sql",
    // 3
    R"sql(
CREATE TABLE assistant_message (
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  state TEXT,
  proposal_id TEXT
);
CREATE INDEX assistant_message_seq ON assistant_message (seq);
CREATE TABLE assistant_question (
  client_key TEXT PRIMARY KEY,
  question TEXT NOT NULL,
  organisation_ids TEXT NOT NULL,
  asked_at INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'blocked', 'answered', 'failed')),
  error TEXT
);
)sql",
    // 4
    R"sql(
ALTER TABLE assistant_message ADD COLUMN stored_at INTEGER;
ALTER TABLE assistant_question ADD COLUMN answered_at INTEGER;
ALTER TABLE assistant_question ADD COLUMN unavailable_retries INTEGER NOT NULL DEFAULT 0;
CREATE TABLE assistant_status (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  body TEXT NOT NULL,
  fetched_at INTEGER NOT NULL
);
)sql",
    // 5
    R"sql(
CREATE TABLE chat_channel (
  id TEXT PRIMARY KEY,
  organisation_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  unread_count INTEGER NOT NULL DEFAULT 0,
  mention_count INTEGER NOT NULL DEFAULT 0,
  json TEXT NOT NULL,
  synced_until TEXT
);
CREATE INDEX chat_channel_org ON chat_channel (organisation_id, position);
CREATE TABLE chat_message (
  local_id INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT UNIQUE,
  channel_id TEXT NOT NULL,
  client_key TEXT,
  state TEXT NOT NULL CHECK (state IN ('pending', 'sent')),
  created_at TEXT,
  created_ms INTEGER,
  json TEXT NOT NULL,
  UNIQUE (channel_id, client_key)
);
CREATE INDEX chat_message_channel ON chat_message (channel_id, state, created_at);
)sql",
    // 6
    R"sql(
CREATE TABLE drive_link (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL,
  space_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('cellar', 'source')),
  folder_id TEXT,
  source_id TEXT,
  source_path TEXT,
  remote_path TEXT NOT NULL,
  local_root TEXT NOT NULL,
  root_device INTEGER NOT NULL,
  root_index TEXT NOT NULL,
  cursor TEXT,
  scope TEXT,
  rights TEXT,
  walk_due_at INTEGER,
  walk_wanted INTEGER NOT NULL DEFAULT 1,
  not_tracked INTEGER NOT NULL DEFAULT 0,
  deletions_ok INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE drive_item (
  link_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  is_folder INTEGER NOT NULL,
  remote_id TEXT,
  version TEXT,
  sha256 TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  mtime_ms INTEGER,
  file_dev INTEGER,
  file_index TEXT,
  uploaded_at INTEGER,
  PRIMARY KEY (link_id, rel_path)
);
CREATE INDEX drive_item_remote ON drive_item (link_id, remote_id);
CREATE TABLE drive_op (
  key TEXT PRIMARY KEY,
  link_id TEXT NOT NULL,
  op TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX drive_op_link ON drive_op (link_id);
CREATE TABLE drive_upload (
  key TEXT PRIMARY KEY,
  state TEXT NOT NULL
);
CREATE TABLE drive_issue (
  link_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (link_id, rel_path, kind)
);
)sql",
    // 7
    R"sql(
ALTER TABLE drive_link ADD COLUMN access_mode TEXT NOT NULL DEFAULT 'member';
ALTER TABLE drive_link ADD COLUMN stopped TEXT;
CREATE TABLE drive_pending (
  link_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  entry TEXT,
  PRIMARY KEY (link_id, rel_path)
);
)sql",
    // 8
    R"sql(
CREATE TABLE drive_hold (
  link_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  code TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  size INTEGER,
  mtime_ms INTEGER,
  PRIMARY KEY (link_id, rel_path, code)
);
ALTER TABLE drive_link ADD COLUMN deletions_held TEXT;
ALTER TABLE drive_link ADD COLUMN deletions_confirmed TEXT;
)sql",
    // 9
    R"sql(
ALTER TABLE drive_hold ADD COLUMN route TEXT;
)sql",
    // 10
    R"sql(
ALTER TABLE drive_item ADD COLUMN checked_at INTEGER;
)sql",
    // 11
    R"sql(
CREATE TABLE notification (
  id TEXT PRIMARY KEY,
  date TEXT NOT NULL,
  json TEXT NOT NULL,
  viewed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX notification_date ON notification (date DESC);
CREATE TABLE notification_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  unread INTEGER NOT NULL
);
)sql",
    // 12
    R"sql(
CREATE TABLE drive_everything (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  mode TEXT NOT NULL CHECK (mode IN ('all', 'chosen')),
  base TEXT,
  started INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE drive_everything_org (
  org_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  folder TEXT NOT NULL,
  excluded INTEGER NOT NULL DEFAULT 0,
  gone_at INTEGER,
  gone_told INTEGER NOT NULL DEFAULT 0
);
ALTER TABLE drive_link ADD COLUMN managed TEXT;
ALTER TABLE drive_link ADD COLUMN managed_retiring INTEGER NOT NULL DEFAULT 0;
)sql",
    // 13
    R"sql(
CREATE TABLE drive_placing (
  link_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  disk_path TEXT NOT NULL,
  remote_id TEXT,
  version TEXT,
  sha256 TEXT,
  size INTEGER NOT NULL,
  mtime_ms INTEGER,
  file_dev INTEGER NOT NULL,
  file_index TEXT NOT NULL,
  checked_at INTEGER,
  PRIMARY KEY (link_id, rel_path)
);
)sql",
};

// Applied means one step was committed and the caller should try another round; Done means the
// database was already at the target or beyond it.
enum class Outcome { Applied, Done };

// One round: the version is read inside the write transaction, so a concurrent opener that
// committed a step first is seen here and that step is not run again.
Result<Outcome> step_once(sqlite::Connection& conn, std::int64_t target) {
  // Immediate takes SQLite's write lock before the version is read. With a deferred transaction
  // two openers could both read version 5 and both set out to run step 6; here the second waits
  // for the lock, within the connection's busy timeout, and then reads 6.
  auto tx = TRY(conn.begin(sqlite::Begin::Immediate));
  auto version = TRY(conn.query_one<std::int64_t>("PRAGMA user_version"));
  // Compared with kSchemaVersion rather than `target`, and before the test for being finished: a
  // database at version 14 is refused even when the target is 5, instead of passing as already
  // done.
  if (version > kSchemaVersion) {
    return std::unexpected(
        error::Error::invalid_input(fmt::format("la base locale vient d'une version plus récente de Quelt "
                                                "Desktop (schéma {}, celle-ci connaît le {})",
                                                version, kSchemaVersion)));
  }
  // A negative version would also turn into a huge index into kSteps once cast to std::size_t.
  if (version < 0) {
    // Never written by this application: not a schema to build on.
    return std::unexpected(
        error::SqliteError::from_code(SQLITE_CORRUPT, fmt::format("unexpected schema version {}", version)));
  }
  // There is no way down: a database at version 9 with target 5 stays at 9 and counts as done.
  if (version >= target) {
    // Nothing has been written at this point; ending the transaction gives the write lock back to
    // other openers.
    TRY_VOID(tx.rollback());
    return Outcome::Done;
  }
  // From here the version lies between 0 and kSchemaVersion - 1, because migrate_to caps the
  // target, so it is a valid index. kSteps counts from zero: a database at version 3 runs
  // kSteps[3], which is step 4, and is then marked 4. A new file reads 0 and starts with the first
  // step.
  std::int64_t next = version + 1;
  // Steps also run on databases that already hold rows, so a column added as NOT NULL needs a
  // default, which SQLite requires in ALTER TABLE. A step must not begin or commit a transaction
  // itself, since it runs inside this one.
  TRY_VOID(conn.exec(kSteps[std::size_t(version)]));
  // A pragma takes no parameter; `next` is our own number.
  TRY_VOID(conn.exec(fmt::format("PRAGMA user_version = {}", next)));
  // user_version is part of the database file and follows the transaction. If the process dies
  // before this commit, both the step and its number are undone and the next open runs the step
  // again.
  TRY_VOID(tx.commit());
  spdlog::info("state.sqlite: schema {}", next);
  return Outcome::Applied;
}

}  // namespace

// Each step commits separately, so an error in step 7 leaves a usable version 6 behind and a later
// call resumes from there. The error itself goes straight back to the caller through TRY.
Result<void> migrate_to(sqlite::Connection& conn, std::int64_t target) {
  // Keeps the index in step_once within kSteps, whatever target is passed.
  if (target > kSchemaVersion) target = kSchemaVersion;
  for (;;) {
    // The loop ends because each applied round raises the version by one. A new database brought
    // to version 13 takes thirteen applied rounds and a fourteenth that finds nothing to do; one
    // already current costs a single short transaction.
    if (TRY(step_once(conn, target)) == Outcome::Done) return {};
  }
}

Result<void> migrate(sqlite::Connection& conn) {
  return migrate_to(conn, kSchemaVersion);
}

}  // namespace quelt::db
