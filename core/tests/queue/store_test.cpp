/*
 * Checks the queue's storage without sending anything: what the queue refuses, what it writes, and
 * how rows move between pending, blocked, conflict and gone. The fixture opens the queue and a
 * second connection to the same database, so a test acts through the queue and then looks at the
 * raw tables, or puts a row into a state that the queue would not produce itself. A small feature
 * table stands for the data of a feature, and its row count shows whether writes passed along with
 * an action were kept or rolled back together with it.
 */
#include "queue/store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "datadir.hpp"
#include "queue/handler.hpp"
#include "support/temp_dir.hpp"

namespace quelt::queue {
namespace {

using nlohmann::json;

// Completes without doing anything. No action is replayed here, so the tests only care which
// object is registered for a lane.
class NullHandler : public LaneHandler {
 public:
  Result<std::optional<std::string>> complete(sqlite::Connection&, const Completion&) override {
    return std::optional<std::string>{};
  }
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Queue::open(m_dir.path());
    ASSERT_TRUE(opened) << opened.error().debug();
    m_queue.emplace(std::move(*opened));
    // Opened on the same directory as the queue, so it sees what the queue has committed and can
    // change rows without it.
    auto conn = datadir::open_state(m_dir.path());
    ASSERT_TRUE(conn);
    m_db.emplace(std::move(*conn));
    ASSERT_TRUE(m_db->exec("CREATE TABLE feature (v TEXT)"));
  }

  Queue& queue() { return *m_queue; }
  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }
  static Action post(std::string path, json body = json::object()) {
    return Action::make(Method::post(), std::move(path), Payload::json(std::move(body)));
  }
  // Makes the closure that the queue runs inside its own transaction. The value is captured by
  // copy, because the closure is run after this function has returned.
  static Writes feature_write(std::string value) {
    return [value](sqlite::Connection& tx) -> Result<void> {
      TRY_VOID(tx.execute("INSERT INTO feature (v) VALUES (?1)", value));
      return {};
    };
  }
  // Puts a row into the blocked state as a refusal by the server would, with status 400 and code
  // BAD.
  void block(ActionId id) { ASSERT_TRUE(queue().settle(id, ActionState::Blocked, 400, "BAD")); }

  test::TempDir m_dir;
  std::optional<Queue> m_queue;
  std::optional<sqlite::Connection> m_db;
};

TEST_F(StoreTest, RefusedStoresWriteNothing) {
  struct Case {
    const char* name;
    Lane lane;
    std::vector<Action> actions;
    Writes writes;
    std::string display;
  };
  // Writes first and fails afterwards, so that the count of 0 below proves a rollback and not
  // merely that nothing was tried.
  auto failing = [](sqlite::Connection& tx) -> Result<void> {
    TRY_VOID(tx.execute("INSERT INTO feature (v) VALUES ('x')"));
    return std::unexpected(error::Error::invalid_input("feature said no"));
  };
  std::vector<Case> cases;
  cases.push_back({"empty chat id",
                   Lane::chat(""),
                   {post("/a")},
                   feature_write("x"),
                   "valeur refusée : file d'attente : voie sans identifiant"});
  // This kind of lane cannot be written to even though it has a text, and gets the same refusal as
  // a chat without an id.
  cases.push_back({"other lane",
                   Lane::other("x"),
                   {post("/a")},
                   feature_write("x"),
                   "valeur refusée : file d'attente : voie sans identifiant"});
  // An empty list is an error, not a silent success, and the feature write is not kept either.
  cases.push_back({"no action",
                   Lane::assistant(),
                   {},
                   feature_write("x"),
                   "valeur refusée : file d'attente : aucune action"});
  // The first path is good, so the bad second one must take the first action down with it. Two
  // leading slashes would read as a host name in a URL, hence the same refusal as for a relative
  // path.
  cases.push_back({"double slash second",
                   Lane::chat("c"),
                   {post("/ok"), post("//evil")},
                   feature_write("x"),
                   "valeur refusée : un chemin de l'API commence par /"});
  cases.push_back({"relative path",
                   Lane::notifications(),
                   {post("v1")},
                   feature_write("x"),
                   "valeur refusée : un chemin de l'API commence par /"});
  cases.push_back(
      {"closure fails", Lane::chat("c"), {post("/a")}, failing, "valeur refusée : feature said no"});
  // Not const, because the actions are moved out of each case.
  for (auto& c : cases) {
    auto stored = queue().enqueue_all_with(c.lane, std::move(c.actions), c.writes);
    ASSERT_FALSE(stored) << c.name;
    // The text is compared in full. For the failing closure it shows that the feature's own error
    // reaches the caller.
    EXPECT_EQ(stored.error().display(), c.display) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM queue_action"), 0) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM feature"), 0) << c.name;
  }
}

TEST_F(StoreTest, StoresRowsWithTheFeatureWritesInOneTransaction) {
  Action json_action = post("/v1/m", json{{"text", "é"}});
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end. The payload must come back with that byte and the one that is not valid UTF-8.
  Action bytes_action =
      Action::make(Method::put(), "/v1/f", Payload::bytes("image/png", std::string("\0\x89", 2)));
  Action none_action = Action::make(Method::del(), "/v1/d", Payload::none());
  const std::string key = json_action.key;
  auto ids = queue().enqueue_all_with(Lane::chat("c1"), {json_action, bytes_action, none_action},
                                      feature_write("f"));
  ASSERT_TRUE(ids) << ids.error().debug();
  ASSERT_EQ(ids->size(), 3u);
  // Ids rise in the order of the list, which is also the order in which the rows are listed.
  EXPECT_LT((*ids)[0], (*ids)[1]);
  // The closure runs once for the whole call, not once per action.
  EXPECT_EQ(count("SELECT count(*) FROM feature"), 1);

  // The argument is an SQL condition, and this one holds for each row.
  auto rows = queue().rows("1 = 1").value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].action, json_action);
  EXPECT_EQ(rows[1].action, bytes_action);
  EXPECT_EQ(rows[2].action, none_action);
  EXPECT_EQ(rows[0].lane, Lane::chat("c1"));
  // Reads the columns directly, since comparing actions alone would not show how they are stored.
  auto [kind, body, stored_key, state] =
      m_db->query_one<std::optional<std::string>, sqlite::Blob, std::string, std::string>(
              "SELECT body_kind, body, idempotency_key, state FROM queue_action WHERE id = ?1", (*ids)[0])
          .value();
  EXPECT_EQ(kind, "json");
  EXPECT_EQ(std::string(body.begin(), body.end()), R"({"text":"é"})");
  EXPECT_EQ(stored_key, key);
  EXPECT_EQ(state, "pending");
  // An action without a body leaves all three columns NULL, and the other two rows must not match.
  EXPECT_EQ(count("SELECT count(*) FROM queue_action WHERE body_kind IS NULL AND body IS NULL AND "
                  "content_type IS NULL"),
            1);
}

TEST_F(StoreTest, SupersedingReplacesOnlyTheSameLaneMethodAndPath) {
  const Lane lane = Lane::chat("c");
  auto old_marker = queue().enqueue_superseding(lane, post("/v1/read")).value();
  // A blocked marker must be replaced as well, not only one that is still waiting.
  block(old_marker);
  // This row shares the lane with the marker but not the path, and the next one the path but not
  // the lane. Both have to survive the newer marker.
  auto other_path = queue().enqueue_superseding(lane, post("/v1/other")).value();
  auto other_lane = queue().enqueue_superseding(Lane::chat("d"), post("/v1/read")).value();
  auto newer = queue().enqueue_superseding(lane, post("/v1/read")).value();
  std::vector<ActionId> ids;
  auto rows = queue().rows("1 = 1").value();
  for (auto& row : rows) ids.push_back(row.id);
  // The first marker is gone and its replacement comes last, as a new row with a new id, not as an
  // update in place.
  EXPECT_EQ(ids, (std::vector<ActionId>{other_path, other_lane, newer}));
}

TEST_F(StoreTest, DiscardKeys) {
  const Lane lane = Lane::chat("c");
  Action a = post("/a"), b = post("/b"), c = post("/c");
  auto ids = queue().enqueue_all_with(lane, {a, b, c}, {}).value();
  // Now b is blocked while a and c are still pending, which the refusals below depend on.
  block(ids[1]);

  // The only row named is still pending, so the call is refused and its feature write is not kept.
  auto refused = queue().discard_keys(lane, {a.key}, feature_write("no"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "valeur refusée : envoi en cours : seul un envoi à régler peut être supprimé");
  EXPECT_EQ(count("SELECT count(*) FROM feature"), 0);

  // Here a is still pending too, but it is named together with the blocked b, and then both are
  // deleted. The result is the number of rows removed.
  EXPECT_EQ(queue().discard_keys(lane, {a.key, b.key}, feature_write("yes")).value(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM queue_action"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM feature"), 1);

  // Keys without rows: nothing to refuse, the closure still runs.
  EXPECT_EQ(queue()
                .discard_keys(lane, {a.key, "00000000-0000-4000-8000-000000000000"}, feature_write("again"))
                .value(),
            0u);
  // One row from "yes" and one from "again"; the write of the refused call is missing.
  EXPECT_EQ(count("SELECT count(*) FROM feature"), 2);
  // Another lane's key is not this lane's.
  EXPECT_EQ(queue().discard_keys(Lane::chat("z"), {c.key}, {}).value(), 0u);
}

TEST_F(StoreTest, RetryDiscardAndResolved) {
  const Lane lane = Lane::notifications();
  // The three rows take different roles: the first becomes blocked, the second stays pending and
  // the third becomes a conflict.
  auto ids = queue().enqueue_all_with(lane, {post("/a"), post("/b"), post("/c")}, {}).value();
  // Leaves traces of earlier failures in the row, so that the retry has something to clear.
  ASSERT_TRUE(
      m_db->execute("UPDATE queue_action SET attempts = 3, first_failed_at = 5 WHERE id = ?1", ids[0]));
  block(ids[0]);
  ASSERT_TRUE(queue().settle(ids[2], ActionState::Conflict, 409, "VERSION_CONFLICT"));

  struct Case {
    const char* name;
    // A pointer to a member function lets one table drive retry, discard and resolved, which share
    // this signature.
    Result<void> (Queue::*op)(ActionId) const;
    ActionId id;
    std::optional<std::string> refusal;
  };
  // The cases run in turn on the same rows, so their order matters: the refused operations on a
  // row come before the one that changes it, and the second resolved only fails because the first
  // has removed the conflict.
  const Case cases[] = {
      {"retry pending", &Queue::retry, ids[1], "valeur refusée : aucune action à régler de ce numéro"},
      {"discard pending", &Queue::discard, ids[1], "valeur refusée : aucune action à régler de ce numéro"},
      {"resolved blocked", &Queue::resolved, ids[0], "valeur refusée : aucun conflit de ce numéro"},
      {"retry conflict", &Queue::retry, ids[2], "valeur refusée : aucune action à régler de ce numéro"},
      {"retry blocked", &Queue::retry, ids[0], std::nullopt},
      {"resolved conflict", &Queue::resolved, ids[2], std::nullopt},
      {"resolved twice", &Queue::resolved, ids[2], "valeur refusée : aucun conflit de ce numéro"},
  };
  for (const auto& c : cases) {
    auto r = (queue().*c.op)(c.id);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  auto [state, attempts, status, error, settled, first] =
      m_db->query_one<std::string, std::int64_t, std::optional<std::int64_t>, std::optional<std::string>,
                      std::optional<std::int64_t>, std::optional<std::int64_t>>(
              "SELECT state, attempts, last_status, last_error, settled_at, first_failed_at FROM "
              "queue_action WHERE id = ?1",
              ids[0])
          .value();
  // A retry starts the row afresh: the attempts go from 3 back to 0, and the status, the error and
  // both times are cleared.
  EXPECT_EQ(state, "pending");
  EXPECT_EQ(attempts, 0);
  EXPECT_FALSE(status || error || settled || first);
  // Only settled rows can be discarded, so the row that was just retried has to be blocked again.
  block(ids[0]);
  EXPECT_TRUE(queue().discard(ids[0]));
  // What is left is the second row, which stayed pending through all of it.
  EXPECT_EQ(count("SELECT count(*) FROM queue_action"), 1);
}

TEST_F(StoreTest, ConflictsAreListedInRowOrderApartFromBlockedRows) {
  auto ids = queue().enqueue_all_with(Lane::drive("l1"), {post("/a"), post("/b"), post("/c"), post("/d")}, {}).value();
  // The last row is settled before the second, yet the list below has the second first: the order
  // follows the rows, not the time of settling.
  ASSERT_TRUE(queue().settle(ids[3], ActionState::Conflict, 409, "VERSION_CONFLICT"));
  ASSERT_TRUE(queue().settle(ids[1], ActionState::Conflict, 409, "VERSION_CONFLICT"));
  block(ids[2]);
  const std::vector<BlockedAction> conflicts = queue().conflicts().value();
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0].id, ids[1]);
  EXPECT_EQ(conflicts[1].id, ids[3]);
  EXPECT_EQ(conflicts[0].lane, Lane::drive("l1"));
  EXPECT_EQ(conflicts[0].status, 409);
  EXPECT_EQ(conflicts[0].error, "VERSION_CONFLICT");
  EXPECT_EQ(conflicts[0].action.path, "/b");
  // The blocked third row is listed here and not among the conflicts.
  EXPECT_EQ(queue().blocked().value().size(), 1u);
}

TEST_F(StoreTest, UnreadablePendingRowsAreSetAsideOnce) {
  auto rx = queue().subscribe();
  auto good = queue().enqueue_with(Lane::chat("c"), post("/a"), {}).value();
  // Written past the queue, which refuses a chat lane without an id. Such a lane text cannot be
  // read back into a lane.
  ASSERT_TRUE(
      m_db->execute("INSERT INTO queue_action (lane, method, path, idempotency_key, created_at) VALUES "
                    "('chat:', 'POST', '/x', "
                    "'11111111-1111-4111-8111-111111111111', 0)"));
  // This value belongs to the connection that made the insert, so it must be asked of m_db.
  const ActionId bad = m_db->last_insert_rowid();

  // Reading the pending rows is what finds the bad one and sets it aside; the good row is still
  // returned.
  auto pending = queue().pending_rows().value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, good);
  auto note = rx.try_recv();
  ASSERT_TRUE(note && *note);
  const auto* blocked = (*note)->get<Event::Blocked>();
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->action.id, bad);
  EXPECT_EQ(blocked->action.error, "CORRUPT");
  // No server answered, so there is no status, only the code.
  EXPECT_EQ(blocked->action.status, std::nullopt);
  EXPECT_GT(blocked->action.settled, Clock::time_point{});

  // The bad row is no longer pending after the first read, so a second read finds nothing to
  // report.
  EXPECT_EQ(queue().pending_rows().value().size(), 1u);
  EXPECT_FALSE(rx.try_recv());
  // Sending it again cannot work, as its lane is unreadable. Deleting it is the one way left.
  auto retried = queue().retry(bad);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().display(), "valeur refusée : action illisible : elle ne peut qu'être supprimée");
  EXPECT_TRUE(queue().discard(bad));
}

TEST_F(StoreTest, HandlersAndPendingStatus) {
  auto chat_all = std::make_shared<NullHandler>();
  auto chat_one = std::make_shared<NullHandler>();
  queue().set_chat_handler(chat_all);
  EXPECT_EQ(queue().handler("chat:x"), chat_all);
  queue().set_handler(Lane::chat("x"), chat_one);
  // A handler set for one chat wins over the one for all chats, while the other chats keep the
  // general one.
  EXPECT_EQ(queue().handler("chat:x"), chat_one);
  EXPECT_EQ(queue().handler("chat:y"), chat_all);
  // The chat handler is no fallback for other kinds of lane, nor for a chat lane without an id.
  EXPECT_EQ(queue().handler("drive:x"), nullptr);
  EXPECT_EQ(queue().handler("chat:"), nullptr);

  auto id = queue().enqueue_with(Lane::drive("L"), post("/d"), {}).value();
  // Gives the row a past failure, to see which of two reasons is reported.
  ASSERT_TRUE(m_db->execute(
      "UPDATE queue_action SET last_error = 'HTTP_503', first_failed_at = 2000 WHERE id = ?1", id));
  auto status = queue().pending_status().value();
  ASSERT_EQ(status.size(), 1u);
  // The missing handler takes precedence over the stored HTTP_503, since nothing can be sent until
  // there is one. The stored error shows again once the handler is set.
  EXPECT_EQ(status[0].reason, "WAITING_FOR_HANDLER");
  queue().set_handler(Lane::drive("L"), std::make_shared<NullHandler>());
  status = queue().pending_status().value();
  EXPECT_EQ(status[0].reason, "HTTP_503");
  EXPECT_EQ(status[0].first_failure, from_millis(2000));
  queue().remove_handler(Lane::drive("L"));
  // Removing the handler takes effect on the next call, although the row itself has not changed.
  EXPECT_EQ(queue().pending_status().value()[0].reason, "WAITING_FOR_HANDLER");
}

TEST_F(StoreTest, StalledLanesAndConditions) {
  auto a = queue().enqueue_all_with(Lane::chat("a"), {post("/1"), post("/2")}, {}).value();
  auto b = queue().enqueue_all_with(Lane::chat("b"), {post("/1"), post("/2")}, {}).value();
  block(a[0]);  // oldest of a: stalled
  block(b[1]);  // younger of b: not stalled
  auto stalled = queue().stalled_lanes().value();
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].lane, Lane::chat("a"));
  EXPECT_EQ(stalled[0].id, a[0]);
  // Both blocked rows are listed here, whether or not they hold up their lane.
  EXPECT_EQ(queue().blocked().value().size(), 2u);
  // Lane b can run because its oldest row is pending; the blocked row behind it does not matter
  // yet. Lane a is left out, as its blocked row comes first.
  EXPECT_EQ(queue().runnable_lanes().value(), (std::vector<std::string>{"chat:b"}));
  EXPECT_FALSE(queue().raw_rows("id = ?1"));  // a parameter is refused
}

}  // namespace
}  // namespace quelt::queue
