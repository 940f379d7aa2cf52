#include "db.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelt::db {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using test::read_bytes;

// A connection with open_state's settings but no migration, to build older databases.
Connection open_unmigrated(const fs::path& dir) {
  auto conn = Connection::open(dir / "state.sqlite", sqlite::kOpenReadWriteCreate).value();
  EXPECT_TRUE(conn.set_busy_timeout(std::chrono::seconds(10)));
  EXPECT_TRUE(conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;"));
  return conn;
}

std::int64_t version_of(Connection& conn) {
  return conn.query_one<std::int64_t>("PRAGMA user_version").value();
}

// "name TYPE [NOT NULL] [DEFAULT x] [PKn]" for each column, in table order.
std::string describe_table(Connection& conn, const std::string& table) {
  auto columns = conn.query_all<std::string, std::string, bool, std::optional<std::string>, int>(
                         "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", table)
                     .value();
  std::string text;
  for (const auto& [name, type, not_null, dflt, pk] : columns) {
    if (!text.empty()) text += ", ";
    text += name + " " + type;
    if (not_null) text += " NOT NULL";
    if (dflt) text += " DEFAULT " + *dflt;
    if (pk) text += " PK" + std::to_string(pk);
  }
  return text;
}

std::vector<std::string> describe_indexes(Connection& conn) {
  std::vector<std::string> out;
  auto indexes = conn.query_all<std::string, std::string>(
                         "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                         "ORDER BY name")
                     .value();
  for (const auto& [name, table] : indexes) {
    std::string text = name + " ON " + table + " (";
    auto keys =
        conn.query_all<std::string, bool>(
                "SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno", name)
            .value();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      text += (i ? ", " : "") + std::get<0>(keys[i]) + (std::get<1>(keys[i]) ? " DESC" : "");
    }
    out.push_back(text + ")");
  }
  return out;
}

std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> schema_of(Connection& conn) {
  return conn
      .query_all<std::string, std::string, std::optional<std::string>>(
          "SELECT type, name, sql FROM sqlite_master ORDER BY type, name")
      .value();
}

class Migrate : public ::testing::Test {
 protected:
  std::vector<std::string> logs() { return m_log.lines(); }
  std::vector<std::string> schema_lines(int from, int to) {
    std::vector<std::string> lines;
    for (int v = from; v <= to; ++v) lines.push_back("state.sqlite: schema " + std::to_string(v));
    return lines;
  }

  test::TempDir m_dir;
  test::LogCapture m_log;
};

TEST_F(Migrate, BuildsTheWholeSchemaOnANewDatabase) {
  auto conn = datadir::open_state(m_dir.path()).value();
  EXPECT_EQ(version_of(conn), 13);
  EXPECT_EQ(logs(), schema_lines(1, 13));

  struct Table {
    const char* name;
    const char* columns;
  };
  const Table tables[] = {
      {"queue_action",
       "id INTEGER PK1, lane TEXT NOT NULL, method TEXT NOT NULL, path TEXT NOT NULL, body_kind TEXT, "
       "content_type TEXT, body BLOB, idempotency_key TEXT NOT NULL, created_at INTEGER NOT NULL, "
       "state TEXT NOT NULL DEFAULT 'pending', attempts INTEGER NOT NULL DEFAULT 0, last_status INTEGER, "
       "last_error TEXT, settled_at INTEGER, first_failed_at INTEGER"},
      {"assistant_message",
       "id TEXT PK1, seq INTEGER NOT NULL, role TEXT NOT NULL, text TEXT NOT NULL, state TEXT, "
       "proposal_id TEXT, stored_at INTEGER"},
      {"assistant_question",
       "client_key TEXT PK1, question TEXT NOT NULL, organisation_ids TEXT NOT NULL, asked_at INTEGER NOT "
       "NULL, "
       "state TEXT NOT NULL DEFAULT 'pending', error TEXT, answered_at INTEGER, "
       "unavailable_retries INTEGER NOT NULL DEFAULT 0"},
      {"assistant_status", "id INTEGER PK1, body TEXT NOT NULL, fetched_at INTEGER NOT NULL"},
      {"chat_channel",
       "id TEXT PK1, organisation_id TEXT NOT NULL, position INTEGER NOT NULL, "
       "unread_count INTEGER NOT NULL DEFAULT 0, mention_count INTEGER NOT NULL DEFAULT 0, json TEXT NOT "
       "NULL, "
       "synced_until TEXT"},
      {"chat_message",
       "local_id INTEGER PK1, id TEXT, channel_id TEXT NOT NULL, client_key TEXT, state TEXT NOT NULL, "
       "created_at TEXT, created_ms INTEGER, json TEXT NOT NULL"},
      {"drive_link",
       "id TEXT PK1, org_id TEXT NOT NULL, space_id TEXT NOT NULL, kind TEXT NOT NULL, folder_id TEXT, "
       "source_id TEXT, source_path TEXT, remote_path TEXT NOT NULL, local_root TEXT NOT NULL, "
       "root_device INTEGER NOT NULL, root_index TEXT NOT NULL, cursor TEXT, scope TEXT, rights TEXT, "
       "walk_due_at INTEGER, walk_wanted INTEGER NOT NULL DEFAULT 1, not_tracked INTEGER NOT NULL DEFAULT 0, "
       "deletions_ok INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
       "access_mode TEXT NOT NULL DEFAULT 'member', stopped TEXT, deletions_held TEXT, "
       "deletions_confirmed TEXT, managed TEXT, managed_retiring INTEGER NOT NULL DEFAULT 0"},
      {"drive_item",
       "link_id TEXT NOT NULL PK1, rel_path TEXT NOT NULL PK2, is_folder INTEGER NOT NULL, remote_id TEXT, "
       "version TEXT, sha256 TEXT, size INTEGER NOT NULL DEFAULT 0, mtime_ms INTEGER, file_dev INTEGER, "
       "file_index TEXT, uploaded_at INTEGER, checked_at INTEGER"},
      {"drive_op", "key TEXT PK1, link_id TEXT NOT NULL, op TEXT NOT NULL, created_at INTEGER NOT NULL"},
      {"drive_upload", "key TEXT PK1, state TEXT NOT NULL"},
      {"drive_issue",
       "link_id TEXT NOT NULL PK1, rel_path TEXT NOT NULL PK2, kind TEXT NOT NULL PK3, detail TEXT NOT NULL, "
       "at INTEGER NOT NULL"},
      {"drive_pending", "link_id TEXT NOT NULL PK1, rel_path TEXT NOT NULL PK2, entry TEXT"},
      {"drive_hold",
       "link_id TEXT NOT NULL PK1, rel_path TEXT NOT NULL PK2, code TEXT NOT NULL PK3, "
       "attempts INTEGER NOT NULL DEFAULT 0, size INTEGER, mtime_ms INTEGER, route TEXT"},
      {"notification",
       "id TEXT PK1, date TEXT NOT NULL, json TEXT NOT NULL, viewed INTEGER NOT NULL DEFAULT 0"},
      {"notification_meta", "id INTEGER PK1, unread INTEGER NOT NULL"},
      {"drive_everything",
       "id INTEGER PK1, mode TEXT NOT NULL, base TEXT, started INTEGER NOT NULL DEFAULT 0"},
      {"drive_everything_org",
       "org_id TEXT PK1, name TEXT NOT NULL, folder TEXT NOT NULL, excluded INTEGER NOT NULL DEFAULT 0, "
       "gone_at INTEGER, gone_told INTEGER NOT NULL DEFAULT 0"},
      {"drive_placing",
       "link_id TEXT NOT NULL PK1, rel_path TEXT NOT NULL PK2, disk_path TEXT NOT NULL, remote_id TEXT, "
       "version TEXT, sha256 TEXT, size INTEGER NOT NULL, mtime_ms INTEGER, file_dev INTEGER NOT NULL, "
       "file_index TEXT NOT NULL, checked_at INTEGER"},
  };
  for (const auto& t : tables) EXPECT_EQ(describe_table(conn, t.name), t.columns) << t.name;
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                         "AND name NOT LIKE 'sqlite_%'")
                .value(),
            18);
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%REFERENCES%'")
                .value(),
            0);
  EXPECT_EQ(describe_indexes(conn),
            (std::vector<std::string>{
                "assistant_message_seq ON assistant_message (seq)",
                "chat_channel_org ON chat_channel (organisation_id, position)",
                "chat_message_channel ON chat_message (channel_id, state, created_at)",
                "drive_item_remote ON drive_item (link_id, remote_id)",
                "drive_op_link ON drive_op (link_id)",
                "notification_date ON notification (date DESC)",
                "queue_action_lane ON queue_action (lane, state, id)",
                "queue_action_lane_order ON queue_action (lane, id)",
            }));
}

TEST_F(Migrate, EnforcesTheConstraints) {
  auto conn = datadir::open_state(m_dir.path()).value();
  struct Case {
    const char* sql;
    bool ok;
  };
  const Case cases[] = {
      {"INSERT INTO queue_action (lane, method, path, idempotency_key, created_at) VALUES "
       "('l','POST','/','k1',1)",
       true},
      {"INSERT INTO queue_action (lane, method, path, idempotency_key, created_at) VALUES "
       "('l','POST','/','k1',2)",
       false},
      {"INSERT INTO queue_action (lane, method, path, idempotency_key, created_at, body_kind) "
       "VALUES ('l','POST','/','k2',1,'xml')",
       false},
      {"INSERT INTO queue_action (lane, method, path, idempotency_key, created_at, body_kind, state) "
       "VALUES ('l','POST','/','k3',1,'bytes','conflict')",
       true},
      {"INSERT INTO queue_action (lane, method, path, idempotency_key, created_at, state) "
       "VALUES ('l','POST','/','k4',1,'done')",
       false},
      {"INSERT INTO queue_action (method, path, idempotency_key, created_at) VALUES ('POST','/','k5',1)",
       false},
      {"INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at, state) "
       "VALUES ('q1','?','[]',1,'x')",
       false},
      {"INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at, state) "
       "VALUES ('q2','?','[]',1,'answered')",
       true},
      {"INSERT INTO assistant_status (id, body, fetched_at) VALUES (2, '{}', 1)", false},
      {"INSERT INTO assistant_status (id, body, fetched_at) VALUES (1, '{}', 1)", true},
      {"INSERT INTO chat_message (channel_id, state, json) VALUES ('c', 'read', '{}')", false},
      {"INSERT INTO chat_message (channel_id, state, json) VALUES ('c', 'pending', '{}')", true},
      {"INSERT INTO chat_message (channel_id, state, json) VALUES ('c', 'pending', '{}')", true},
      {"INSERT INTO chat_message (channel_id, client_key, state, json) VALUES ('c', 'k', 'pending', '{}')",
       true},
      {"INSERT INTO chat_message (channel_id, client_key, state, json) VALUES ('c', 'k', 'sent', '{}')",
       false},
      {"INSERT INTO chat_message (channel_id, client_key, state, json) VALUES ('d', 'k', 'sent', '{}')",
       true},
      {"INSERT INTO chat_message (id, channel_id, state, json) VALUES ('m', 'c', 'sent', '{}')", true},
      {"INSERT INTO chat_message (id, channel_id, state, json) VALUES ('m', 'd', 'sent', '{}')", false},
      {"INSERT INTO drive_link (id, org_id, space_id, kind, remote_path, local_root, root_device, "
       "root_index, "
       "created_at) VALUES ('l1','o','s','other','/','/r',1,'i',1)",
       false},
      {"INSERT INTO drive_link (id, org_id, space_id, kind, remote_path, local_root, root_device, "
       "root_index, "
       "created_at) VALUES ('l1','o','s','cellar','/','/r',1,'i',1)",
       true},
      {"INSERT INTO drive_item (link_id, rel_path) VALUES ('l1', 'a')", false},
      {"INSERT INTO drive_item (link_id, rel_path, is_folder) VALUES ('gone', 'a', 0)", true},
      {"INSERT INTO drive_item (link_id, rel_path, is_folder) VALUES ('gone', 'a', 1)", false},
      {"INSERT INTO notification_meta (id, unread) VALUES (2, 0)", false},
      {"INSERT INTO drive_everything (id, mode) VALUES (1, 'some')", false},
      {"INSERT INTO drive_everything (id, mode) VALUES (1, 'chosen')", true},
      {"INSERT INTO drive_everything (id, mode) VALUES (2, 'all')", false},
  };
  for (const auto& c : cases) {
    auto done = conn.execute(c.sql);
    EXPECT_EQ(done.has_value(), c.ok) << c.sql << (done ? "" : ": " + done.error().debug());
    if (!c.ok && !done) {
      EXPECT_EQ(done.error().get<error::Sqlite>()->error.primary_code(), SQLITE_CONSTRAINT);
    }
  }
  auto [state, attempts] = conn.query_one<std::string, int>(
                                   "SELECT state, attempts FROM queue_action WHERE idempotency_key = 'k1'")
                               .value();
  EXPECT_EQ(state, "pending");
  EXPECT_EQ(attempts, 0);
  auto [access_mode, walk_wanted, retiring] =
      conn.query_one<std::string, int, int>(
              "SELECT access_mode, walk_wanted, managed_retiring FROM drive_link")
          .value();
  EXPECT_EQ(access_mode, "member");
  EXPECT_EQ(walk_wanted, 1);
  EXPECT_EQ(retiring, 0);
  // AUTOINCREMENT: an id is never handed out twice, even after its row is gone.
  ASSERT_TRUE(conn.execute("DELETE FROM queue_action"));
  ASSERT_TRUE(
      conn.execute("INSERT INTO queue_action (lane, method, path, idempotency_key, created_at) VALUES "
                   "('l','POST','/','k9',1)"));
  EXPECT_EQ(conn.last_insert_rowid(), 3);
}

TEST_F(Migrate, UpgradesAnOlderDatabaseKeepingItsRows) {
  const fs::path old_dir = m_dir / "old";
  const fs::path new_dir = m_dir / "new";
  fs::create_directories(old_dir);
  fs::create_directories(new_dir);
  {
    auto conn = open_unmigrated(old_dir);
    ASSERT_TRUE(migrate_to(conn, 7));
    EXPECT_EQ(version_of(conn), 7);
    ASSERT_TRUE(conn.execute(
        "INSERT INTO queue_action (lane, method, path, body_kind, content_type, body, idempotency_key, "
        "created_at, state, attempts, last_status, last_error, first_failed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        "chat", "POST", "/api/messages", "json", "application/json", sqlite::Blob{'{', '}'}, "key-1",
        1700000000000, "blocked", 3, 409, "conflit", 1700000001000));
    ASSERT_TRUE(
        conn.execute("INSERT INTO drive_link (id, org_id, space_id, kind, remote_path, local_root, "
                     "root_device, root_index, created_at, stopped) "
                     "VALUES ('l', 'o', 's', 'source', '/', '/r', 1, 'i', 1, 'gone')"));
  }
  m_log.clear();

  auto conn = datadir::open_state(old_dir).value();
  EXPECT_EQ(version_of(conn), 13);
  EXPECT_EQ(logs(), schema_lines(8, 13));
  using QueueRow = std::tuple<std::int64_t, std::string, std::string, std::string, std::string, std::string,
                              sqlite::Blob, std::string, std::int64_t, std::string, int, int, std::string,
                              std::optional<std::int64_t>, std::int64_t>;
  auto row = conn.query_one<std::int64_t, std::string, std::string, std::string, std::string, std::string,
                            sqlite::Blob, std::string, std::int64_t, std::string, int, int, std::string,
                            std::optional<std::int64_t>, std::int64_t>(
      "SELECT id, lane, method, path, body_kind, content_type, body, idempotency_key, created_at, state, "
      "attempts, last_status, last_error, settled_at, first_failed_at FROM queue_action");
  ASSERT_TRUE(row) << row.error().debug();
  EXPECT_EQ(*row,
            (QueueRow{1, "chat", "POST", "/api/messages", "json", "application/json", sqlite::Blob{'{', '}'},
                      "key-1", 1700000000000, "blocked", 3, 409, "conflit", std::nullopt, 1700000001000}));
  auto [stopped, held, retiring] =
      conn.query_one<std::string, std::optional<std::string>, int>(
              "SELECT stopped, deletions_held, managed_retiring FROM drive_link WHERE id = 'l'")
          .value();
  EXPECT_EQ(stopped, "gone");
  EXPECT_EQ(held, std::nullopt);
  EXPECT_EQ(retiring, 0);

  // The upgraded schema is exactly the schema of a database built in one go.
  auto fresh = datadir::open_state(new_dir).value();
  EXPECT_EQ(schema_of(conn), schema_of(fresh));
}

TEST_F(Migrate, LeavesAnUpToDateDatabaseAlone) {
  { auto conn = datadir::open_state(m_dir.path()).value(); }
  std::string before = read_bytes(m_dir / "state.sqlite");
  m_log.clear();
  {
    auto conn = datadir::open_state(m_dir.path()).value();
    EXPECT_EQ(version_of(conn), 13);
  }
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(read_bytes(m_dir / "state.sqlite"), before);
}

TEST_F(Migrate, RefusesADatabaseItCannotBuildOn) {
  struct Case {
    int version;
    const char* display;
  };
  const Case cases[] = {
      {14,
       "valeur refusée : la base locale vient d'une version plus récente de Quelt Desktop (schéma 14, "
       "celle-ci "
       "connaît le 13)"},
      {2147483647,
       "valeur refusée : la base locale vient d'une version plus récente de Quelt Desktop (schéma "
       "2147483647, "
       "celle-ci connaît le 13)"},
      {-1, "base locale : unexpected schema version -1"},
  };
  for (const auto& c : cases) {
    const fs::path dir = m_dir / std::to_string(c.version);
    fs::create_directories(dir);
    {
      auto conn = datadir::open_state(dir).value();
      ASSERT_TRUE(conn.execute("INSERT INTO notification (id, date, json) VALUES ('n', 'd', '{}')"));
      ASSERT_TRUE(conn.exec("PRAGMA user_version = " + std::to_string(c.version)));
    }
    m_log.clear();
    std::string before = read_bytes(dir / "state.sqlite");

    auto conn = datadir::open_state(dir);
    ASSERT_FALSE(conn) << c.version;
    EXPECT_EQ(conn.error().display(), c.display);
    EXPECT_TRUE(logs().empty());
    EXPECT_EQ(read_bytes(dir / "state.sqlite"), before) << c.version;
    EXPECT_FALSE(fs::exists(dir / "state.sqlite-wal")) << "the refused connection is closed";

    auto raw = open_unmigrated(dir);
    EXPECT_EQ(version_of(raw), c.version);
  }
}

TEST_F(Migrate, AFailedStepLeavesThePreviousVersion) {
  {
    auto conn = open_unmigrated(m_dir.path());
    ASSERT_TRUE(migrate_to(conn, 11));
    // The step's second table is already there: its first one must not survive either.
    ASSERT_TRUE(conn.exec("CREATE TABLE drive_everything_org (x)"));
  }
  m_log.clear();

  auto failed = datadir::open_state(m_dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "base locale : table drive_everything_org already exists");
  EXPECT_TRUE(logs().empty());

  auto conn = open_unmigrated(m_dir.path());
  EXPECT_EQ(version_of(conn), 11);
  EXPECT_TRUE(conn.is_autocommit());
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name = 'drive_everything'")
                .value(),
            0);
  EXPECT_EQ(describe_table(conn, "drive_everything_org"), "x ");
}

// Several processes open the same new database at once: every one succeeds and each step is
// applied by exactly one of them.
TEST_F(Migrate, ConcurrentProcessesApplyEachStepOnce) {
  constexpr int kRounds = 3;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path dir = m_dir / ("round" + std::to_string(round));
    fs::create_directories(dir);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        auto logger = spdlog::basic_logger_st("child", (dir / ("log" + std::to_string(p))).string());
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
        char byte;
        (void)!::read(gate[0], &byte, 1);  // returns at EOF, when the parent lets everyone go
        auto conn = datadir::open_state(dir);
        if (!conn) logger->error("open failed: {}", conn.error().debug());
        logger->flush();
        ::_exit(conn ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }

    std::map<int, int> applied;
    for (int p = 0; p < kProcesses; ++p) {
      std::ifstream log(dir / ("log" + std::to_string(p)));
      for (std::string line; std::getline(log, line);) {
        auto at = line.find("state.sqlite: schema ");
        if (at != std::string::npos) ++applied[std::stoi(line.substr(at + 21))];
        EXPECT_EQ(line.find("open failed"), std::string::npos) << line;
      }
    }
    std::map<int, int> once;
    for (int v = 1; v <= 13; ++v) once[v] = 1;
    EXPECT_EQ(applied, once) << "round " << round;

    auto conn = datadir::open_state(dir).value();
    EXPECT_EQ(version_of(conn), 13);
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                           "AND name NOT LIKE 'sqlite_%'")
                  .value(),
              18);
  }
}

}  // namespace
}  // namespace quelt::db
