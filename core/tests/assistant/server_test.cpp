// test-label: net
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "assistant.hpp"
#include "assistant/inner.hpp"
#include "datadir.hpp"
#include "support/fake_assistant.hpp"
#include "support/log_capture.hpp"
#include "support/session_world.hpp"
#include "support/eventually.hpp"

namespace quelt::assistant {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::Response;

using test::eventually;

// Each test starts from a fresh world with an open session and queue, a running Assistant and a
// scripted server. Tests drive the Assistant through its public calls or by broadcasting queue
// events, then check three things: the rows in the state database, the change counter, and the
// requests the fake server received.
class ServerTest : public ::testing::Test {
 protected:
  // The order matters. The empty page is scripted before the Assistant is created, because its
  // listen task may read the conversation as soon as it exists. A failing value() throws here, and
  // a fatal failure inside settle() also keeps the test body from running.
  void SetUp() override {
    m_session.emplace(w.open(test::tokens_of("a0", "r0", 3600s)));
    m_queue.emplace(queue::Queue::open(w.dir).value());
    // This is a second connection to the same state database, so the tests see what the Assistant
    // has committed and can plant rows or triggers behind its back.
    m_db.emplace(datadir::open_state(w.dir).value());
    fake.page(json::array());
    m_assistant.emplace(Assistant::create(w.runtime->executor(), *m_session, *m_queue).value());
    settle();
  }
  // Waits until the listen task has made its first re-read and is idle: a blocked action without a
  // question is handled last and counts one change. Otherwise that re-read could refresh in the
  // middle of a test that stores an answered question.
  void settle() {
    // Read before the broadcast. Read afterwards, the value could already include the change being
    // waited for, and the wait would then run out.
    const auto before = counter();
    auto stray = queue::Action::make(queue::Method::post(), "/v1/me/assistant/questions", {});
    m_queue->broadcast(queue::Event{queue::Event::Blocked{{queue::Lane::assistant(), std::move(stray), {}, {}, 0, {}}}});
    ASSERT_TRUE(eventually([&] { return counter() == before + 1; }));
  }
  Assistant& assistant() { return *m_assistant; }
  template <class T>
  T run(asio::awaitable<T> body) {
    // Blocks the test thread until the coroutine has finished on the world's runtime, so the lines
    // after a run() see its effects.
    return test::run(*w.runtime, std::move(body));
  }
  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }
  std::string text(const std::string& sql) { return m_db->query_one<std::string>(sql).value(); }
  // Settling has already raised this number, so tests compare it with a value they read earlier
  // and not with a constant.
  std::uint64_t counter() const { return m_assistant->inner()->change_counter.borrow(); }
  // Plants a row as an earlier refresh might have left it. The stored_at argument decides its
  // fate: a refresh drops rows stored before it began and keeps later ones, unless the page brings
  // the same id.
  void message(const std::string& id, std::int64_t seq, std::int64_t stored_at) {
    ASSERT_TRUE(m_db->execute("INSERT INTO assistant_message (id, seq, role, text, state, proposal_id, stored_at) "
                              "VALUES (?1, ?2, 'user', 'old', NULL, NULL, ?3)",
                              id, seq, stored_at));
  }
  // Gives one line per row in seq order, such as "m1|0|user|Bonjour|complete|-". COALESCE is
  // needed because joining a NULL with || makes the whole line NULL. A dash therefore means NULL,
  // while two bars side by side mean an empty text.
  std::vector<std::string> messages() {
    return m_db
        ->query_all<std::string>("SELECT id || '|' || seq || '|' || role || '|' || text || '|' || "
                                 "COALESCE(state, '-') || '|' || COALESCE(proposal_id, '-') FROM assistant_message "
                                 "ORDER BY seq")
        .value();
  }

  // Declared first and so destroyed last: the fake server below is built on its service, and the
  // session, queue and database come from its directory and runtime.
  test::World w;
  test::FakeAssistant fake{w.service};
  std::optional<session::Session> m_session;
  std::optional<queue::Queue> m_queue;
  std::optional<sqlite::Connection> m_db;
  // Declared last so that it is destroyed first, while the session and queue it was created from
  // still exist.
  std::optional<Assistant> m_assistant;
};

// The stored row and the freshness flag move separately. A good answer sets both, an undecodable
// one leaves the row, a 404 leaves the flag, and a 503 serves the row but clears the flag.
TEST_F(ServerTest, StatusIsStoredWholeAndServedOffline) {
  // The unknown "extra" field shows that the row keeps the server's text as received, not a
  // re-encoding of the decoded fields. "voice" is left out to show that it defaults to false.
  const std::string body =
      R"({"enabled":true,"healthy":true,"remainingToday":4,"organisations":[{"id":"o1","name":"Acme"}],"extra":1})";
  fake.status(Response::json(200, body));
  auto status = run(assistant().status());
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_EQ(status->organisations, (std::vector<Organisation>{{"o1", "Acme"}}));
  EXPECT_FALSE(status->offline);
  EXPECT_FALSE(status->voice);
  EXPECT_TRUE(assistant().inner()->status_fresh);
  EXPECT_EQ(text("SELECT body FROM assistant_status WHERE id = 1"), body);

  // Undecodable bodies leave the stored row; a second read replaces it.
  for (const char* bad : {R"({"enabled":true,"healthy":true,"remainingToday":2.5,"organisations":[]})",
                          R"({"enabled":true,"healthy":true,"organisations":[]})"}) {
    // The first body has a fractional remainingToday and the second has none. Both fail in
    // decoding, before anything is written.
    fake.status(Response::json(200, bad));
    EXPECT_EQ(test::describe(run(assistant().status())), "Json");
  }
  EXPECT_EQ(text("SELECT body FROM assistant_status"), body);
  // This one has enabled set to false, unlike the first, so the 503 step below can tell which copy
  // it was served.
  const std::string second = R"({"enabled":false,"healthy":true,"remainingToday":0,"organisations":[]})";
  fake.status(Response::json(200, second));
  ASSERT_TRUE(run(assistant().status()));
  // The second status overwrote the first in place, and the table still holds a single row.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_status"), 1);
  EXPECT_EQ(text("SELECT body FROM assistant_status"), second);

  // 404: an error even with a copy; the status stays fresh.
  fake.status(Response::json(404, "{}"));
  // A 404 is an answer from a reachable server, so the stored copy does not stand in for it.
  EXPECT_EQ(test::describe(run(assistant().status())), "InvalidResponse:état de QueltAI : HTTP 404");
  EXPECT_TRUE(assistant().inner()->status_fresh);
  // 503: the stored copy, offline, and no longer fresh.
  fake.status(Response::json(503, "{}"));
  status = run(assistant().status());
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_TRUE(status->offline);
  EXPECT_FALSE(status->enabled);
  EXPECT_FALSE(assistant().inner()->status_fresh);
  // Unreachable with nothing stored: Offline with its sentence.
  ASSERT_TRUE(m_db->exec("DELETE FROM assistant_status"));
  w.service.stop();
  // The stored row was deleted before the service stopped. With a copy left, this call could have
  // succeeded with offline set, as it did after the 503.
  auto offline = run(assistant().status());
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().display(), "Hors ligne : QueltAI revient avec le réseau.");
}

// A store that fails returns its Sqlite error and leaves both the stored copy and the freshness.
TEST_F(ServerTest, StatusNotStoredIsNotReturned) {
  const std::string first = test::FakeAssistant::status_json({{"o1", "Acme"}});
  fake.status(Response::json(200, first));
  ASSERT_TRUE(run(assistant().status()));
  // The 503 clears the freshness first. Otherwise the flag would still be true from the first
  // read, and the last check could not show that a failed store leaves it alone.
  fake.status(Response::json(503, "{}"));
  ASSERT_TRUE(run(assistant().status()));
  ASSERT_FALSE(assistant().inner()->status_fresh);
  // A row already exists, so storing the next status goes through an UPDATE, which this trigger
  // aborts.
  ASSERT_TRUE(m_db->exec("CREATE TRIGGER refuse BEFORE UPDATE ON assistant_status BEGIN SELECT RAISE(ABORT, 'no'); END"));
  fake.status(Response::json(200, test::FakeAssistant::status_json({{"o2", "Beta"}})));
  auto status = run(assistant().status());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is<error::Sqlite>()) << status.error().debug();
  EXPECT_FALSE(assistant().inner()->status_fresh);
  EXPECT_EQ(text("SELECT body FROM assistant_status"), first);
}

// ask() trusts the organisation list only while the status is fresh; before that it takes the
// question and leaves the judgement to the server.
TEST_F(ServerTest, AskChecksOrganisationsOnlyAgainstAFreshStatus) {
  fake.status(Response::json(200, test::FakeAssistant::status_json({{"o1", "Acme"}})));
  // Not fresh yet: anything goes.
  ASSERT_TRUE(assistant().ask("Q", {"o9"}));
  ASSERT_TRUE(run(assistant().status()));
  // One unknown organisation is enough to refuse the whole question, even beside a known one.
  EXPECT_EQ(test::describe(assistant().ask("Q", {"o1", "o2"})), "InvalidInput:QueltAI : organisation hors de QueltAI");
  ASSERT_TRUE(assistant().ask("Q", {"o1"}));
  // The new status lists no organisation, so "o1", accepted a moment ago, is now refused: the
  // check follows the latest status.
  fake.status(Response::json(200, test::FakeAssistant::status_json({})));
  ASSERT_TRUE(run(assistant().status()));
  EXPECT_EQ(test::describe(assistant().ask("Q", {"o1"})), "InvalidInput:QueltAI : organisation hors de QueltAI");
  // Two rows for four calls: the accepted questions for o9 and o1. The refused ones wrote nothing.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question"), 2);
}

// A refresh replaces the stored conversation with the server's page, yet must not lose a message
// stored while the page was on its way. Such rows are kept and numbered after the page.
TEST_F(ServerTest, RefreshRewritesTheStoredMessages) {
  // A stored_at of 1 lies before any refresh, so these two rows go.
  message("old1", 1, 1);
  message("old2", 2, 1);
  message("recent", 3, std::numeric_limits<std::int64_t>::max());  // stored after the refresh began
  // As recent as the row above, but the page also carries this id, and the page's version wins.
  message("replaced", 4, std::numeric_limits<std::int64_t>::max());
  // The refresh removes the answered question, whose answer the page should now hold, and leaves
  // the failed one.
  ASSERT_TRUE(m_db->exec("INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at, state) "
                         "VALUES ('a1', 'Q', '[]', 1, 'answered'), ('f1', 'Q', '[]', 1, 'failed')"));
  // Each message takes its index in the page as seq. The repeated m1 is skipped but still uses up
  // index 3, so "replaced" gets 4 and the kept "recent" gets 5. A proposal id is stored only from
  // an object with a text id: the number 3 and the bare string "p2" both give NULL. A missing text
  // is stored as empty.
  fake.page(json::array({
      {{"id", "m1"}, {"role", "user"}, {"text", "Bonjour"}, {"state", "complete"}},
      {{"id", "m2"}, {"role", "assistant"}, {"proposal", {{"id", "p1"}}}},
      {{"id", "m3"}, {"role", "assistant"}, {"text", "x"}, {"proposal", {{"id", 3}}}},
      {{"id", "m1"}, {"role", "user"}, {"text", "doublon"}},
      {{"id", "replaced"}, {"role", "assistant"}, {"text", "new"}, {"proposal", "p2"}},
  }));
  const auto before = counter();
  ASSERT_TRUE(run(assistant().refresh()));
  // The whole rewrite counts as one change, however many rows it touches.
  EXPECT_EQ(counter(), before + 1);
  const auto started = m_db->query_one<std::int64_t>("SELECT stored_at FROM assistant_message WHERE id = 'm1'").value();
  EXPECT_EQ(messages(), (std::vector<std::string>{"m1|0|user|Bonjour|complete|-", "m2|1|assistant||-|p1",
                                                 "m3|2|assistant|x|-|-", "replaced|4|assistant|new|-|-",
                                                 "recent|5|user|old|-|-"}));
  EXPECT_GT(started, 0);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question"), 1);
  // at(0) is the first page read of this test, since nothing was read at creation.
  EXPECT_EQ(fake.page_reads().at(0).target, "/v1/me/assistant/conversation?limit=100");

  // An empty page keeps only what was stored since the refresh began.
  ASSERT_TRUE(m_db->exec("UPDATE assistant_message SET stored_at = 1 WHERE id <> 'recent'"));
  fake.page(json::array());
  ASSERT_TRUE(run(assistant().refresh()));
  // With no message in the page, numbering starts at 0, so the kept row moves from 5 to 0.
  EXPECT_EQ(messages(), (std::vector<std::string>{"recent|0|user|old|-|-"}));
}

// Covers an HTTP error, an undecodable page and an unreachable server. The old message and the
// answered question would both vanish in a successful refresh, so their presence proves that
// nothing was applied.
TEST_F(ServerTest, FailedRefreshesChangeNothing) {
  message("old1", 1, 1);
  ASSERT_TRUE(m_db->exec("INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at, state) "
                         "VALUES ('a1', 'Q', '[]', 1, 'answered')"));
  const auto before = counter();
  fake.conversation(Response::json(502, "{}"));
  EXPECT_EQ(test::describe(run(assistant().refresh())), "InvalidResponse:conversation QueltAI : HTTP 502");
  // The message has no role, and one bad message fails the whole page.
  fake.conversation(Response::json(200, R"({"messages":[{"id":"m1"}]})"));
  EXPECT_EQ(test::describe(run(assistant().refresh())), "Json");
  // The stop comes last because no scripted answer can be served after it.
  w.service.stop();
  auto offline = run(assistant().refresh());
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().is<error::Offline>());
  EXPECT_EQ(offline.error().display(), "Hors ligne : QueltAI revient avec le réseau.");
  EXPECT_EQ(messages(), (std::vector<std::string>{"old1|1|user|old|-|-"}));
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question"), 1);
  EXPECT_EQ(counter(), before);
}

// A write that fails inside the transaction takes back the whole refresh.
TEST_F(ServerTest, RefreshFailingInsideItsTransactionChangesNothing) {
  message("old1", 1, 1);
  ASSERT_TRUE(m_db->exec("INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at, state) "
                         "VALUES ('a1', 'Q', '[]', 1, 'answered')"));
  // The trigger lets m1 in and aborts on m2, so the failure comes when part of the page is already
  // written and there is something to roll back.
  ASSERT_TRUE(m_db->exec("CREATE TRIGGER refuse BEFORE INSERT ON assistant_message WHEN NEW.id = 'm2' "
                         "BEGIN SELECT RAISE(ABORT, 'no'); END"));
  fake.page(json::array({{{"id", "m1"}, {"role", "user"}}, {{"id", "m2"}, {"role", "assistant"}}}));
  const auto before = counter();
  auto refreshed = run(assistant().refresh());
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().is<error::Sqlite>()) << refreshed.error().debug();
  EXPECT_EQ(messages(), (std::vector<std::string>{"old1|1|user|old|-|-"}));
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question"), 1);
  EXPECT_EQ(counter(), before);
  // The lock was let go: the next refresh runs.
  ASSERT_TRUE(m_db->exec("DROP TRIGGER refuse"));
  ASSERT_TRUE(run(assistant().refresh()));
  // The same page is still scripted, so m1 and m2 are now stored and old1 is gone.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_message"), 2);
}

TEST_F(ServerTest, RereadOnlyWithAnsweredQuestions) {
  // Without an answered question nothing is read: not at creation, nor when the network is back
  // or an answer was stored (the Done counts a change once handled).
  const auto before = counter();
  m_queue->broadcast(queue::Event{queue::Event::NetworkBack{}});
  m_queue->broadcast(queue::Event{queue::Event::Done{queue::Lane::assistant(), 1, "k", {}}});
  // The Done is sent after the NetworkBack, so this one change shows that both have been handled.
  // Only then is the answered question inserted; any earlier, one of these events could have found
  // it and started a read.
  ASSERT_TRUE(eventually([&] { return counter() == before + 1; }));
  ASSERT_TRUE(m_db->exec("INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at, state) "
                         "VALUES ('a1', 'Q', '[]', 1, 'answered')"));
  EXPECT_TRUE(fake.page_reads().empty());
  m_queue->broadcast(queue::Event{queue::Event::NetworkBack{}});
  // A successful refresh deletes answered questions, so the count reaching zero marks its end.
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM assistant_question") == 0; }));
  EXPECT_EQ(fake.page_reads().size(), 1u);
}

TEST_F(ServerTest, RefreshWaitsForTheSerialLock) {
  // Takes the lock that refreshes run under, as another running operation would.
  auto held = run(assistant().inner()->serial.lock());
  // Spawned rather than run: run() would wait for a refresh that cannot finish while this thread
  // holds the lock.
  auto task = rt::spawn(w.runtime->executor(), assistant().refresh());
  std::this_thread::sleep_for(200ms);  // a refresh that ignored the lock would have sent by now
  EXPECT_TRUE(fake.page_reads().empty());
  held.unlock();
  auto done = test::run(*w.runtime, task.join());
  // Two results to check: the task's own ending, then what the refresh returned.
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(fake.page_reads().size(), 1u);
}

// Reading a card turns HTTP failures into errors, while confirm and cancel hand the server's reply
// back with its status, whatever it is.
TEST_F(ServerTest, Cards) {
  fake.card("p1", "", "GET",
            Response::json(200, R"({"proposal":{"id":"p1","kind":"invoice","state":"READY","version":3,"x":1}})"));
  auto card = run(assistant().proposal("p1"));
  ASSERT_TRUE(card && *card) << test::describe(card);
  EXPECT_EQ((*card)->version, 3);
  // Fields the card type does not know stay available in raw.
  EXPECT_EQ((*card)->raw["x"], 1);
  fake.card("p2", "", "GET", Response::json(404, "{}"));
  // A 404 means that the card does not exist, which is a successful answer without a value.
  auto none = run(assistant().proposal("p2"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  fake.card("p3", "", "GET", Response::json(200, R"({"proposal":null})"));
  // A 200 whose proposal is null differs from a missing card: the body is valid JSON but holds no
  // card, hence InvalidResponse and not Json.
  EXPECT_EQ(test::describe(run(assistant().proposal("p3"))), "InvalidResponse:carte QueltAI illisible");
  fake.card("p4", "", "GET", Response::json(500, "{}"));
  EXPECT_EQ(test::describe(run(assistant().proposal("p4"))), "InvalidResponse:carte QueltAI : HTTP 500");
  fake.card("p5", "", "GET", Response::text(200, "<html>"));
  EXPECT_EQ(test::describe(run(assistant().proposal("p5"))), "Json");

  fake.card("p1", "/confirm", "POST", Response::json(409, R"({"error":"VERSION"})"));
  // A conflict comes back as a reply so the caller can read the reason. The version is sent as
  // given, even when negative.
  auto reply = run(assistant().confirm("p1", -2));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(reply->error, "VERSION");
  EXPECT_EQ(w.service.requests_to("POST", "/v1/me/assistant/proposals/p1/confirm").at(0).body, R"({"version":-2})");
  // The body is not JSON, yet the call succeeds: the status alone tells the outcome.
  fake.card("p1", "/cancel", "POST", Response::text(200, "ok"));
  reply = run(assistant().cancel("p1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(w.service.requests_to("POST", "/v1/me/assistant/proposals/p1/cancel").at(0).body, "{}");

  // Invalid ids must be refused before any request leaves, so the count may not move across the
  // loop.
  const auto sent = w.service.request_count();
  for (const char* id : {"a/b", "a b", "a.b", "é", ""}) {
    EXPECT_EQ(test::describe(run(assistant().proposal(id))), "InvalidInput:QueltAI : identifiant de carte invalide");
    EXPECT_EQ(test::describe(run(assistant().confirm(id, 1))), "InvalidInput:QueltAI : identifiant de carte invalide");
    EXPECT_EQ(test::describe(run(assistant().cancel(id))), "InvalidInput:QueltAI : identifiant de carte invalide");
  }
  EXPECT_EQ(w.service.request_count(), sent);

  w.service.stop();
  // Each of the three calls has its own offline sentence, telling the user what is waiting for the
  // network.
  EXPECT_EQ(run(assistant().proposal("p1")).error().display(), "Hors ligne : la carte sera relue au retour du réseau.");
  EXPECT_EQ(run(assistant().confirm("p1", 1)).error().display(),
            "Hors ligne : la confirmation attend le retour du réseau.");
  EXPECT_EQ(run(assistant().cancel("p1")).error().display(),
            "Hors ligne : l'abandon de la carte attend le retour du réseau.");
}

}  // namespace
}  // namespace quelt::assistant
