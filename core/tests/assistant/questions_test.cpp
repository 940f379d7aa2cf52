// test-label: unit
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "assistant.hpp"
#include "assistant/inner.hpp"
#include "datadir.hpp"
#include "support/log_capture.hpp"
#include "support/session_world.hpp"
#include "support/eventually.hpp"

namespace quelt::assistant {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test::eventually;

// Each test gets a session, a queue and its own database connection over one directory. The
// assistant is not started in SetUp, because creating it already reconciles the questions with the
// queue, and some tests must seed rows first. Through m_db the tests read and change the stored
// rows without going through the assistant.
class AssistantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_session.emplace(w.open(test::tokens_of("a0", "r0", 3600s)));
    m_queue.emplace(queue::Queue::open(w.dir).value());
    m_db.emplace(datadir::open_state(w.dir).value());
  }

  // This throws instead of using ASSERT, which only works in functions returning void.
  Assistant& open() {
    auto created = Assistant::create(w.runtime->executor(), *m_session, *m_queue);
    if (!created) throw std::runtime_error(created.error().debug());
    m_assistant.emplace(std::move(*created));
    m_changes.emplace(m_assistant->changes());
    return *m_assistant;
  }
  // Creation already counts one change, so most tests take the value before an operation and
  // compare the difference.
  std::uint64_t counter() const { return m_assistant->inner()->change_counter.borrow(); }

  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }
  std::string text(const std::string& sql) { return m_db->query_one<std::string>(sql).value(); }
  void exec(const std::string& sql) { ASSERT_TRUE(m_db->exec(sql)) << sql; }
  // The row is written directly, so no action is queued with it. Its text is "Q " plus the key and
  // its only organisation is o1, which the expected values below rely on.
  void insert_question(const std::string& key, const std::string& state, std::int64_t asked_at = 1,
                       std::optional<std::string> error = std::nullopt) {
    ASSERT_TRUE(m_db->execute("INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at, "
                              "state, error) VALUES (?1, ?2, '[\"o1\"]', ?3, ?4, ?5)",
                              key, "Q " + key, asked_at, state, error));
  }
  // A question action of the lane, as the queue holds it.
  queue::ActionId enqueue(const std::string& question = "Q") {
    return m_queue->enqueue_with(queue::Lane::assistant(), question_action(question, {"o1"}), {}).value();
  }
  // A question row and its action are linked by this key, so tests insert a row under it to pair
  // the two.
  std::string key_of(queue::ActionId id) { return m_queue->row(id).value()->action.key; }
  // Only the queue's own row is settled here; a test that needs the listen task to react
  // broadcasts the event itself.
  void block(queue::ActionId id, std::string code) { ASSERT_TRUE(m_queue->settle(id, queue::ActionState::Blocked, 403, code)); }
  std::size_t actions() { return static_cast<std::size_t>(count("SELECT count(*) FROM queue_action")); }

  // Members are destroyed in reverse order, so the assistant goes before the queue and session it
  // was created with, and the world goes last.
  test::World w;
  std::optional<session::Session> m_session;
  std::optional<queue::Queue> m_queue;
  std::optional<sqlite::Connection> m_db;
  std::optional<Assistant> m_assistant;
  std::optional<rt::WatchReceiver<std::uint64_t>> m_changes;
};

TEST_F(AssistantTest, CreationOutsideARuntimeOpensNothing) {
  // This context does not belong to the runtime of the world, and creation must refuse its
  // executor with an error rather than start.
  asio::io_context other;
  auto created = Assistant::create(other.get_executor(), *m_session, *m_queue);
  ASSERT_FALSE(created);
  const auto* refused = created.error().get<error::InvalidInput>();
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(refused->text.starts_with("QueltAI : ")) << refused->text;
}

TEST_F(AssistantTest, AskStoresTheTrimmedQuestionWithItsAction) {
  auto& assistant = open();
  const auto before = counter();
  // No-break space, line feed and em space are all trimmed at the ends, while the spaces inside
  // stay. The organisations are given out of order to show that they are not sorted.
  auto entry = assistant.ask("\u00a0 Où en est le devis ?\n\u2003", {"o2", "o1"});
  ASSERT_TRUE(entry) << entry.error().debug();
  EXPECT_EQ(entry->text, "Où en est le devis ?");
  EXPECT_EQ(entry->state, MessageState::Pending);
  EXPECT_FALSE(entry->from_assistant);
  EXPECT_EQ(entry->error, std::nullopt);
  EXPECT_EQ(counter(), before + 1);

  auto pending = m_queue->pending_rows().value();
  ASSERT_EQ(pending.size(), 1u);
  const auto& action = pending[0].action;
  EXPECT_EQ(pending[0].lane, queue::Lane::assistant());
  // The message id handed to the caller is the action's key, which also becomes client_key in the
  // table.
  EXPECT_EQ(action.key, entry->id);
  EXPECT_EQ(action.method, queue::Method::post());
  EXPECT_EQ(action.path, "/v1/me/assistant/conversation/messages");
  // The stored body is compared as exact text, so member order, spacing and the unescaped accent
  // all count.
  EXPECT_EQ(text("SELECT CAST(body AS TEXT) FROM queue_action"),
            R"({"clientKey":")" + entry->id + R"(","organisationIds":["o2","o1"],"question":"Où en est le devis ?"})");

  auto [question, organisations, asked_at, state] =
      m_db->query_one<std::string, std::string, std::int64_t, std::string>(
              "SELECT question, organisation_ids, asked_at, state FROM assistant_question WHERE client_key = ?1",
              entry->id)
          .value();
  EXPECT_EQ(question, "Où en est le devis ?");
  EXPECT_EQ(organisations, R"(["o2","o1"])");
  // The row and its action carry the same instant, in milliseconds.
  EXPECT_EQ(asked_at, queue::millis(action.created));
  EXPECT_EQ(state, "pending");
  // Reading the conversation back gives the very message that ask() returned.
  EXPECT_EQ(assistant.conversation().value(), std::vector<Message>{*entry});
}

TEST_F(AssistantTest, RefusedQuestionsLeaveNoRowAndNoAction) {
  auto& assistant = open();
  // A failure inside the queue's transaction rolls the action back with the row.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON assistant_question WHEN NEW.question = 'refusée' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  struct Case {
    std::string question;
    std::vector<std::string> organisations;
    std::string described;
  };
  // The second question holds only white space, including no-break and ideographic spaces, so it
  // counts as empty. The trigger reacts to "refusée" alone, which makes the fourth case the one
  // that fails while storing.
  const std::vector<Case> cases = {
      {"", {"o1"}, "InvalidInput:QueltAI : la question est vide"},
      {" \t\u00a0\u3000\n", {"o1"}, "InvalidInput:QueltAI : la question est vide"},
      {"Bonjour", {}, "InvalidInput:QueltAI : choisissez au moins une organisation"},
      {"refusée", {"o1"}, "Sqlite"},
  };
  const auto before = counter();
  for (const auto& c : cases) {
    EXPECT_EQ(test::describe(assistant.ask(c.question, c.organisations)), c.described) << c.question;
  }
  // Checked once after all four cases: a refusal leaves nothing in either table and wakes no
  // watcher of the counter.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question"), 0);
  EXPECT_EQ(actions(), 0u);
  EXPECT_EQ(counter(), before);
}

TEST_F(AssistantTest, RetryKeepsTextAndTimeUnderANewKey) {
  auto& assistant = open();
  insert_question("k-old", "failed", 1234, "ASSISTANT_UNAVAILABLE");
  // The outer spaces show that retry does not trim the text again. The answer time and the retry
  // count are set to non-default values so that their reset below can be seen.
  exec("UPDATE assistant_question SET question = '  texte gardé ', answered_at = 9, unavailable_retries = 4");
  const auto before = counter();
  ASSERT_TRUE(assistant.retry("k-old"));
  EXPECT_EQ(counter(), before + 1);

  auto pending = m_queue->pending_rows().value();
  ASSERT_EQ(pending.size(), 1u);
  const std::string key = pending[0].action.key;
  EXPECT_NE(key, "k-old");
  EXPECT_EQ(*pending[0].action.body.as_json(),
            json({{"clientKey", key}, {"organisationIds", {"o1"}}, {"question", "  texte gardé "}}));
  // The lookup uses the new key, so the stored row must have moved to it along with the action.
  auto [question, asked_at, state, error, answered, retries] =
      m_db->query_one<std::string, std::int64_t, std::string, std::optional<std::string>, std::optional<std::int64_t>,
                      std::int64_t>("SELECT question, asked_at, state, error, answered_at, unavailable_retries "
                                    "FROM assistant_question WHERE client_key = ?1",
                                    key)
          .value();
  EXPECT_EQ(question, "  texte gardé ");
  EXPECT_EQ(asked_at, 1234);
  EXPECT_EQ(state, "pending");
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(answered, std::nullopt);
  EXPECT_EQ(retries, 0);
  auto conversation = assistant.conversation().value();
  // A single message means the old row was rekeyed, not copied beside the new one.
  ASSERT_EQ(conversation.size(), 1u);
  EXPECT_EQ(conversation[0].id, key);
  EXPECT_EQ(conversation[0].state, MessageState::Pending);
}

TEST_F(AssistantTest, RetryRefusals) {
  auto& assistant = open();
  insert_question("pending", "pending");
  insert_question("answered", "answered");
  insert_question("bad-ids", "failed");
  // One array item is a number instead of a string, which must fail as a JSON error rather than
  // send a partial list.
  exec("UPDATE assistant_question SET organisation_ids = '[\"o1\", 2]' WHERE client_key = 'bad-ids'");
  insert_question("not-array", "failed");
  // Valid JSON of the wrong shape, an object instead of an array, is refused in the same way.
  exec("UPDATE assistant_question SET organisation_ids = '{\"o1\":1}' WHERE client_key = 'not-array'");
  insert_question("raced", "failed");
  // The row stops being failed between the read and the update: the transaction rolls back.
  exec("CREATE TRIGGER race BEFORE UPDATE ON assistant_question WHEN OLD.client_key = 'raced' "
       "BEGIN SELECT RAISE(IGNORE); END");
  // An unknown key and a question in another state get the same message.
  const std::string none = "InvalidInput:QueltAI : aucune question en échec de ce numéro";
  EXPECT_EQ(test::describe(assistant.retry("unknown")), none);
  EXPECT_EQ(test::describe(assistant.retry("pending")), none);
  EXPECT_EQ(test::describe(assistant.retry("answered")), none);
  EXPECT_EQ(test::describe(assistant.retry("bad-ids")), "Json");
  EXPECT_EQ(test::describe(assistant.retry("not-array")), "Json");
  // RAISE(IGNORE) skips the update without an SQL error, so retry can only notice the race by the
  // row not having changed.
  EXPECT_EQ(test::describe(assistant.retry("raced")), none);
  EXPECT_EQ(actions(), 0u);
  // The three are bad-ids, not-array and raced: a refused retry leaves the question failed, so it
  // can be tried again.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question WHERE state = 'failed'"), 3);
}

TEST_F(AssistantTest, DiscardDropsFailedAndBlockedQuestionsOnly) {
  auto& assistant = open();
  const auto blocked_id = enqueue();
  const auto blocked_key = key_of(blocked_id);
  block(blocked_id, "FORBIDDEN");
  // The row still says pending while its action is blocked. Discard must accept it, so the queue's
  // state decides here and not the row's.
  insert_question(blocked_key, "pending");
  const auto pending_id = enqueue();
  const auto pending_key = key_of(pending_id);
  insert_question(pending_key, "pending");
  insert_question("failed", "failed", 1, "ASSISTANT_UNAVAILABLE");
  insert_question("answered", "answered");

  const std::string none = "InvalidInput:QueltAI : aucune question à abandonner de ce numéro";
  const auto before = counter();
  // A question whose action is still waiting to be sent cannot be discarded.
  EXPECT_EQ(test::describe(assistant.discard(pending_key)), none);
  EXPECT_EQ(test::describe(assistant.discard("answered")), none);
  EXPECT_EQ(test::describe(assistant.discard("unknown")), none);
  EXPECT_EQ(counter(), before);

  ASSERT_TRUE(assistant.discard(blocked_key));
  ASSERT_TRUE(assistant.discard("failed"));
  // The two successful discards count one change each; the three refusals counted none.
  EXPECT_EQ(counter(), before + 2);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question WHERE client_key IN ('failed', '" + blocked_key + "')"), 0);
  // The blocked action went with its question. The one left belongs to the pending question, as
  // the key below confirms.
  EXPECT_EQ(actions(), 1u);
  EXPECT_EQ(key_of(pending_id), pending_key);
}

TEST_F(AssistantTest, ConversationShowsStoredMessagesThenQuestions) {
  auto& assistant = open();
  // The rows are inserted out of order to show that seq decides. The system message is left out, a
  // NULL state reads as complete and "error" reads as failed.
  exec(R"(INSERT INTO assistant_message (id, seq, role, text, state, proposal_id, stored_at) VALUES
      ('m3', 3, 'assistant', 'réponse', NULL, 'card-1', 1),
      ('m1', 1, 'user', 'question', 'complete', NULL, 1),
      ('m2', 2, 'system', 'caché', NULL, NULL, 1),
      ('m4', 4, 'assistant', 'coupée', 'error', NULL, 1))");
  const auto pending_key = key_of(enqueue());
  const auto blocked_id = enqueue();
  const auto blocked_key = key_of(blocked_id);
  block(blocked_id, "FORBIDDEN");
  // Questions asked before every stored message still come after them.
  insert_question(pending_key, "failed", 0, "STALE");  // a stale state: its action is pending
  insert_question(blocked_key, "blocked", 1, "FORBIDDEN");
  insert_question("gone", "blocked", 2, "FORBIDDEN");  // its action was dropped: not shown
  insert_question("failed", "failed", 3, "ASSISTANT_UNAVAILABLE");
  insert_question("answered", "answered", 4, "NOTE");
  insert_question("lost", "pending", 5);

  // For a question with an action, the action's state wins: the first one shows as pending and its
  // STALE error is hidden. Without an action the row's own state is used, so "lost" stays pending
  // and "answered" keeps its NOTE. Questions follow each other by asked_at, 0 to 5.
  const std::vector<Message> expected = {
      {"m1", "question", std::nullopt, std::nullopt, false, MessageState::Complete},
      {"m3", "réponse", "card-1", std::nullopt, true, MessageState::Complete},
      {"m4", "coupée", std::nullopt, std::nullopt, true, MessageState::Failed},
      {pending_key, "Q " + pending_key, std::nullopt, std::nullopt, false, MessageState::Pending},
      {blocked_key, "Q " + blocked_key, std::nullopt, "FORBIDDEN", false, MessageState::Blocked},
      {"failed", "Q failed", std::nullopt, "ASSISTANT_UNAVAILABLE", false, MessageState::Failed},
      {"answered", "Q answered", std::nullopt, "NOTE", false, MessageState::Complete},
      {"lost", "Q lost", std::nullopt, std::nullopt, false, MessageState::Pending},
  };
  EXPECT_EQ(assistant.conversation().value(), expected);
}

// ---- Reconciliation and queue events ----

TEST_F(AssistantTest, StartUpRepairsQuestionsAgainstTheQueue) {
  const auto pending_id = enqueue();
  const auto blocked_id = enqueue();
  block(blocked_id, "FORBIDDEN");
  // Pending without an action can never be sent, so start-up turns it into a failed question that
  // the user can retry.
  insert_question("lost", "pending");
  // Blocked without an action means it was dropped from the queue, so the row is deleted and is
  // missing from the expected list.
  insert_question("dropped", "blocked", 1, "FORBIDDEN");
  insert_question(key_of(pending_id), "blocked", 1, "FORBIDDEN");  // retried from the queue's lists
  // The state follows the queue, but the error already stored is kept instead of the action's
  // FORBIDDEN.
  insert_question(key_of(blocked_id), "pending", 1, "KEPT");
  insert_question("failed", "failed", 1, "ASSISTANT_UNAVAILABLE");
  // The capture must start before open(), since the repair logs while the assistant is being
  // created.
  test::LogCapture logs;
  open();

  using Row = std::tuple<std::string, std::string, std::optional<std::string>>;
  auto rows = m_db->query_all<std::string, std::string, std::optional<std::string>>(
                      "SELECT client_key, state, error FROM assistant_question ORDER BY client_key")
                  .value();
  std::vector<Row> expected = {
      {"failed", "failed", "ASSISTANT_UNAVAILABLE"},
      {"lost", "failed", "ASSISTANT_QUESTION_LOST"},
      {key_of(pending_id), "pending", "FORBIDDEN"},
      {key_of(blocked_id), "blocked", "KEPT"},
  };
  // The action keys are generated, so their place among the fixed keys is unknown. Sorting by the
  // key, the first tuple field, matches the ORDER BY of the query.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "QueltAI: a question without action is kept as failed"), 1);
  // Four rows were repaired or removed, yet one reconciliation counts as one change.
  EXPECT_EQ(counter(), 1u);
}

TEST_F(AssistantTest, ReconciliationOverNoRowsCountsOneChange) {
  open();
  EXPECT_EQ(counter(), 1u);
  // A second pass over the still empty table succeeds and counts again, whether or not it had
  // anything to repair.
  EXPECT_TRUE(m_assistant->inner()->reconcile());
  EXPECT_EQ(counter(), 2u);
}

TEST_F(AssistantTest, BlockedEventsMarkTheQuestionAndCountAChange) {
  auto& assistant = open();
  auto entry = assistant.ask("Bonjour", {"o1"}).value();
  const auto id = m_queue->pending_rows().value().at(0).id;
  block(id, "ASSISTANT_FORBIDDEN");
  // Taken after the block, so that only the broadcast event can account for the next change.
  const auto before = counter();
  m_queue->broadcast(queue::Event{queue::Event::Blocked{m_queue->row(id).value()->blocked()}});
  // The event is handled by another task; the counter tells when it is done, and the row is read
  // only after that.
  ASSERT_TRUE(eventually([&] { return counter() == before + 1; }));
  EXPECT_EQ(text("SELECT state || ' ' || error FROM assistant_question"), "blocked ASSISTANT_FORBIDDEN");
  auto conversation = assistant.conversation().value();
  ASSERT_EQ(conversation.size(), 1u);
  EXPECT_EQ(conversation[0].state, MessageState::Blocked);
  EXPECT_EQ(conversation[0].error, "ASSISTANT_FORBIDDEN");

  // Without a row, a change is still counted; other lanes and conflicts count nothing.
  auto stray = m_queue->row(id).value()->blocked();
  // No question row has this key, so the event has nothing to mark.
  stray.action.key = "00000000-0000-4000-8000-000000000000";
  auto chat = m_queue->row(id).value()->blocked();
  chat.lane = queue::Lane::chat("c1");
  m_queue->broadcast(queue::Event{queue::Event::Done{queue::Lane::chat("c1"), 7, "k", {}}});
  m_queue->broadcast(queue::Event{queue::Event::Blocked{chat}});
  m_queue->broadcast(queue::Event{queue::Event::Conflict{queue::Lane::assistant(), 7, {}}});
  m_queue->broadcast(queue::Event{queue::Event::NetworkBack{}});
  // Sent last on purpose: a change counted for one of the four events ahead of it would push the
  // total past before + 2.
  m_queue->broadcast(queue::Event{queue::Event::Blocked{stray}});
  ASSERT_TRUE(eventually([&] { return counter() == before + 2; }));
  // A Done event of the assistant's lane counts a change even though no question has its key.
  m_queue->broadcast(queue::Event{queue::Event::Done{queue::Lane::assistant(), 8, "k", {}}});
  ASSERT_TRUE(eventually([&] { return counter() == before + 3; }));
  // Neither the stray event nor the Done event added a row or altered the blocked one.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question"), 1);
  EXPECT_EQ(text("SELECT state FROM assistant_question"), "blocked");
}

TEST_F(AssistantTest, MissedEventsGiveOneWarningAndOneReconciliation) {
  open();
  test::LogCapture logs;
  // Only a reconciliation fails this question.
  insert_question("lost", "pending");
  const auto before = counter();
  // Each handled event counts a change: a Blocked event of the lane without a question row.
  auto stray = queue::BlockedAction{queue::Lane::assistant(), question_action("Q", {"o1"}), "X", {}, 1, 403};
  constexpr int kSent = 301;
  {
    // The task waits for the connection while the events go out.
    auto held = m_assistant->inner()->conn();
    for (int i = 0; i < kSent; ++i) m_queue->broadcast(queue::Event{queue::Event::Blocked{stray}});
  }
  ASSERT_TRUE(eventually([&] { return text("SELECT state FROM assistant_question") == "failed"; }));

  std::vector<std::string> warnings;
  ASSERT_TRUE(eventually([&] {
    // The lambda runs again on each poll, so lines found by an earlier try must not be counted
    // twice.
    warnings.clear();
    for (const auto& line : logs.lines()) {
      if (line.find("queue events missed, reconciling") != std::string::npos) warnings.push_back(line);
    }
    return !warnings.empty();
  }));
  ASSERT_EQ(warnings.size(), 1u);
  // 301 events behind a ring of 256: 45 lost, or 44 when the task held the first one already.
  int missed = 0;
  // The result 1 means that the number was read, so missed holds the count from the log.
  ASSERT_EQ(std::sscanf(warnings[0].c_str(), "QueltAI: %d queue events missed, reconciling", &missed), 1);
  EXPECT_TRUE(missed == 44 || missed == 45) << warnings[0];
  // Every event kept is handled after the one reconciliation.
  const std::uint64_t expected = before + (kSent - missed) + 1;
  ASSERT_TRUE(eventually([&] { return counter() == expected; })) << counter() << " != " << expected;
  // The log is read again once all events are handled, to show that no second warning followed.
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("queue events missed") != std::string::npos; }),
            1);
}

TEST_F(AssistantTest, DroppingTheAssistantEndsItsListenTask) {
  open();
  // A weak pointer lets the test watch the shared state without keeping it alive itself.
  std::weak_ptr<Inner> inner = m_assistant->inner();
  m_changes.reset();
  m_assistant.reset();
  // The listen task holds the shared state for one step at most, never while it waits; events after
  // it are harmless.
  EXPECT_TRUE(eventually([&] { return inner.expired(); }));
  // A reconciliation would turn this question into a failed one, so it reveals a listen task that
  // is still running.
  insert_question("lost", "pending");
  // 300 events exceed the ring of 256, so a surviving task that fell behind would miss some and
  // reconcile.
  for (int i = 0; i < 300; ++i) m_queue->broadcast(queue::Event{queue::Event::NetworkBack{}});
  EXPECT_EQ(text("SELECT state FROM assistant_question"), "pending");
}

}  // namespace
}  // namespace quelt::assistant
