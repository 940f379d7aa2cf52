// test-label: net
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api.hpp"
#include "datadir.hpp"
#include "queue/handler.hpp"
#include "queue/store.hpp"
#include "support/session_world.hpp"

namespace quelt::queue {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::Response;

// A handler whose completion writes a row and fails while `fail_completions` is above 0; refusals
// with `moot_status` are dropped.
class TestHandler : public LaneHandler {
 public:
  // Counts down by one for each failed completion, so a value above the number of tries makes all
  // of them fail, and 0 lets completions succeed.
  std::atomic<int> fail_completions{0};
  // Unset, it equals no status, so drop_refused answers false and a refused action stays in the
  // queue as blocked.
  std::optional<std::uint16_t> moot_status;

  Result<std::optional<std::string>> complete(sqlite::Connection& tx, const Completion& done) override {
    // The row is written before the failure check on purpose: a failing completion then leaves
    // something behind in the transaction, and a test can count the rows of feature to see that it
    // was rolled back.
    TRY_VOID(tx.execute("INSERT INTO feature (v) VALUES (?1)", done.action.key));
    if (fail_completions > 0) {
      --fail_completions;
      return std::unexpected(error::Error::io("disk said no"));
    }
    // The empty optional is plain success: the action is finished and its row leaves the queue. A
    // text here would be a code that keeps the action queued.
    return std::optional<std::string>{};
  }
  bool drop_refused(const Action&, std::uint16_t status) const override { return moot_status == status; }
};

// Each test gets its own account directory, with two ways in: the queue under test and m_db, a
// separate connection to the same state database that reads and changes rows without going through
// the queue.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_session.emplace(w.open(test::tokens_of("a0", "r0", 3600s)));
    auto opened = Queue::open(w.dir);
    ASSERT_TRUE(opened) << opened.error().debug();
    m_queue.emplace(std::move(*opened));
    // Retries follow each other within milliseconds, so a test may need several of them and still
    // end quickly. The wake-up test replaces these values with long ones.
    m_queue->set_backoff(10ms, 40ms);
    m_db.emplace(datadir::open_state(w.dir).value());
    // TestHandler inserts into this table. Without it each completion would fail for a reason that
    // no test asked for.
    ASSERT_TRUE(m_db->exec("CREATE TABLE feature (v TEXT)"));
  }

  Queue& queue() { return *m_queue; }
  // Blocks until the replay of the lane has ended. The lane is given in its stored text form, so
  // Lane::chat("c") is "chat:c". An action that ends up blocked is still a successful replay; the
  // error case is for something that stops the replay itself, such as a revoked session.
  Result<void> replay(std::string lane) {
    return test::run(*w.runtime, queue().replay_lane(api::Api(*m_session), lane));
  }
  // Queues without any feature writes. A refused store makes value() throw, which fails the test
  // at once.
  ActionId add(const Lane& lane, Action action) {
    return queue().enqueue_with(lane, std::move(action), {}).value();
  }
  // The key exists as soon as the action is made, before it is queued, so a test can keep a copy
  // and compare it with what was sent or refer to it from a later body.
  static Action post(std::string path, json body = json::object()) {
    return Action::make(Method::post(), std::move(path), Payload::json(std::move(body)));
  }
  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }
  std::optional<Row> row(ActionId id) { return queue().row(id).value(); }

  test::World w;
  std::optional<session::Session> m_session;
  std::optional<Queue> m_queue;
  std::optional<sqlite::Connection> m_db;
};

// Each case queues one action, replays the lane to its end and then compares three views of the
// result: the requests the service saw, the row left in the database and the note sent to
// subscribers.
TEST_F(ReplayTest, SendsWithTheKeyAndSettlesByTheAnswer) {
  struct Case {
    const char* name;
    std::vector<Response> answers;  // the last one repeats
    // "deleted" means that no row is left; the other two are compared with the state column as it
    // is stored.
    std::string want_state;         // "deleted", "blocked", "conflict"
    std::optional<std::int64_t> status;
    std::optional<std::string> error;
    // Counts the tries that were put off for later, not the answer that settled the action: a 429
    // followed by a 404 gives 1.
    std::int64_t attempts;
    const char* note;
  };
  const Case cases[] = {
      {"created", {Response::json(201, "{}")}, "deleted", {}, {}, 0, "done"},
      {"503 then ok",
       {Response::json(503, R"({"error":"DOWN"})"), Response::drop(), Response::json(200, "{}")},
       "deleted",
       {},
       {},
       0,
       "done"},
      {"conflict",
       {Response::json(409, R"({"error":"VERSION_CONFLICT"})")},
       "conflict",
       409,
       "VERSION_CONFLICT",
       0,
       "conflict"},
      {"refused with code",
       {Response::json(422, R"({"error":"TOO_LONG"})")},
       "blocked",
       422,
       "TOO_LONG",
       0,
       "blocked"},
      {"refused not json", {Response::text(400, "nope")}, "blocked", 400, std::nullopt, 0, "blocked"},
      {"redirect", {Response::empty(302)}, "blocked", 302, std::nullopt, 0, "blocked"},
      {"retried then refused",
       {Response::json(429, "{}"), Response::json(404, "{}")},
       "blocked",
       404,
       std::nullopt,
       1,
       "blocked"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path of its own keeps the answers and recorded requests of one case apart from those of
    // the others. The action carries the query, while the service is set up without it: case 1
    // queues "/v1/case1?q=1" and answers on "/v1/case1".
    const std::string path = "/v1/case" + std::to_string(++n) + "?q=1";
    // All answers but the last are served once each, then the route takes over. For the 503, drop,
    // 200 case two are queued here and the 200 is the route, so exactly three requests are
    // expected. Writing i + 1 < size avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < c.answers.size(); ++i)
      w.service.enqueue("POST", path.substr(0, path.find('?')), c.answers[i]);
    w.service.route("POST", path.substr(0, path.find('?')), c.answers.back());
    // Subscribed before the action is queued, so that no note of this case can be missed. A new
    // receiver per case also keeps earlier notes out.
    auto rx = queue().subscribe();
    const Action action = post(path, {{"n", n}});
    const ActionId id = add(Lane::chat("c"), action);
    ASSERT_TRUE(replay("chat:c")) << c.name;

    auto sent = w.service.requests_to("POST", path.substr(0, path.find('?')));
    // The equal sizes prove both directions: each transient answer led to another try, and nothing
    // more was sent once the action was settled.
    ASSERT_EQ(sent.size(), c.answers.size()) << c.name;
    // Repeats must be identical to the first try. The same key on each of them is what lets a
    // server recognise an action it has already processed.
    for (const auto& r : sent) {
      EXPECT_EQ(r.headers.get("idempotency-key"), action.key) << c.name;
      EXPECT_EQ(r.body, json({{"n", n}}).dump()) << c.name;
      EXPECT_EQ(r.headers.get("authorization"), "Bearer a0") << c.name;
    }
    auto stored = row(id);
    if (c.want_state == "deleted") {
      EXPECT_FALSE(stored) << c.name;
    } else {
      ASSERT_TRUE(stored) << c.name;
      EXPECT_EQ(m_db->query_one<std::string>("SELECT state FROM queue_action WHERE id = ?1", id).value(),
                c.want_state);
      EXPECT_EQ(stored->last_status, c.status) << c.name;
      EXPECT_EQ(stored->last_error, c.error) << c.name;
      EXPECT_EQ(stored->attempts, c.attempts) << c.name;
      EXPECT_TRUE(stored->settled_at) << c.name;
      if (c.attempts > 0) {
        EXPECT_TRUE(stored->first_failed_at) << c.name;
      }
      // All cases share the lane "chat:c", and a blocked or conflicting row at its head would hold
      // back the action of the next case.
      ASSERT_TRUE(m_db->execute("DELETE FROM queue_action"));
    }
    // Exactly one note, of the expected kind.
    std::vector<std::string> notes;
    // Three layers are unwrapped: the outer optional is empty once no note is waiting, the result
    // inside tells whether receiving worked, and the last step reaches the event itself.
    while (auto got = rx.try_recv()) {
      ASSERT_TRUE(*got);
      const Event& e = **got;
      notes.push_back(e.get<Event::Done>()       ? "done"
                      : e.get<Event::Conflict>() ? "conflict"
                      : e.get<Event::Blocked>()  ? "blocked"
                                                 : "other");
      if (const auto* b = e.get<Event::Blocked>()) {
        EXPECT_EQ(b->action.id, id);
        EXPECT_EQ(b->action.error, c.error);
      }
      if (const auto* d = e.get<Event::Done>()) {
        EXPECT_EQ(d->key, action.key);
      }
    }
    EXPECT_EQ(notes, std::vector<std::string>{c.note}) << c.name;
  }
}

TEST_F(ReplayTest, AssistantNeedsItsHandlerAndItsRetryAfter) {
  const ActionId id = add(Lane::assistant(), post("/v1/ask"));
  // Without a handler the assistant lane is left alone: the replay succeeds, sends nothing and
  // keeps the action for later.
  EXPECT_TRUE(replay("assistant"));
  EXPECT_EQ(w.service.request_count(), 0u);

  auto handler = std::make_shared<TestHandler>();
  queue().set_handler(Lane::assistant(), handler);
  // Both answers have the same status and the same code; only the header differs. With retry-after
  // the 409 counts as a put-off try, which is the one attempt expected below.
  w.service.enqueue(
      "POST", "/v1/ask",
      Response::json(409, R"({"error":"ASSISTANT_MESSAGE_IN_PROGRESS"})").with_header("retry-after", "1"));
  // Without the header the same 409 settles the action, so the replay ends after two requests and
  // attempts stays at 1.
  w.service.enqueue("POST", "/v1/ask", Response::json(409, R"({"error":"ASSISTANT_MESSAGE_IN_PROGRESS"})"));
  EXPECT_TRUE(replay("assistant"));
  auto stored = row(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->attempts, 1u);
  EXPECT_EQ(stored->last_error, "ASSISTANT_MESSAGE_IN_PROGRESS");
  EXPECT_EQ(w.service.request_count(), 2u);
}

TEST_F(ReplayTest, MootRefusalsAreDroppedAndTheLaneGoesOn) {
  auto handler = std::make_shared<TestHandler>();
  // The refusal of /v1/gone now counts as moot: its row is deleted instead of blocking the lane,
  // which is what lets /v1/next go out in the same replay.
  handler->moot_status = 404;
  queue().set_chat_handler(handler);
  w.service.route("POST", "/v1/gone", Response::json(404, "{}"));
  w.service.route("POST", "/v1/next", Response::json(200, "{}"));
  auto rx = queue().subscribe();
  add(Lane::chat("c"), post("/v1/gone"));
  add(Lane::chat("c"), post("/v1/next"));
  EXPECT_TRUE(replay("chat:c"));
  EXPECT_EQ(count("SELECT count(*) FROM queue_action"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM feature"), 1);  // only the success was completed
  auto note = rx.try_recv();
  ASSERT_TRUE(note && *note && (*note)->get<Event::Done>());
  // The only note was the Done of the second action; dropping a moot refusal is silent.
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(ReplayTest, CompletionFailuresBlockOnTheFifth) {
  auto handler = std::make_shared<TestHandler>();
  // Far more than the five tries that are made, so no completion succeeds by running out of
  // failures.
  handler->fail_completions = 100;
  queue().set_chat_handler(handler);
  w.service.route("POST", "/v1/m", Response::json(201, R"({"id":1})"));
  const ActionId id = add(Lane::chat("c"), post("/v1/m"));
  EXPECT_TRUE(replay("chat:c"));
  // A failed completion sends the whole request again under the same action, so five tries of the
  // completion are five requests.
  EXPECT_EQ(w.service.request_count(), 5u);
  auto stored = row(id);
  ASSERT_TRUE(stored);
  // The server did accept the action, and its 201 is kept next to the code that says what went
  // wrong afterwards.
  EXPECT_EQ(stored->last_status, 201);
  EXPECT_EQ(stored->last_error, "COMPLETION_FAILED");
  // Four tries were put off and counted; the fifth settles the action as blocked and adds nothing
  // to the count.
  EXPECT_EQ(stored->attempts, 4u);
  EXPECT_EQ(queue().blocked().value().size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM feature"), 0);  // every failed completion was rolled back
}

TEST_F(ReplayTest, ResultsOfEarlierActionsFillLaterBodies) {
  w.service.route("POST", "/v1/folders", Response::json(201, R"({"id":42})"));
  w.service.route("POST", "/v1/files", Response::json(201, "{}"));
  w.service.route("POST", "/v1/empty", Response::text(201, "not json"));
  const Action folder = post("/v1/folders");
  // result_of leaves a placeholder that is filled from the answer to the folder action, here with
  // the value at "/id". The note holds the bare key as ordinary text, to check that only
  // placeholders are replaced.
  const Action file = post("/v1/files", {{"parent", result_of(folder.key, "/id")}, {"note", folder.key}});
  add(Lane::drive("L"), folder);
  add(Lane::drive("L"), file);
  // A drive lane waits for its handler, so without this line the replay would send neither action.
  queue().set_handler(Lane::drive("L"), std::make_shared<TestHandler>());
  EXPECT_TRUE(replay("drive:L"));
  auto sent = w.service.requests_to("POST", "/v1/files");
  ASSERT_EQ(sent.size(), 1u);
  // The value goes in with its JSON type, as the number 42 and not as text, and the bare key comes
  // through unchanged.
  EXPECT_EQ(json::parse(sent[0].body), (json{{"parent", 42}, {"note", folder.key}}));

  // An answer without the value leaves the placeholder: the later action is never sent.
  const Action empty = post("/v1/empty");
  add(Lane::chat("x"), empty);
  add(Lane::chat("x"), post("/v1/files", {{"parent", result_of(empty.key, "/id")}}));
  EXPECT_TRUE(replay("chat:x"));
  // Still the one request from the drive lane. The 201 whose body is not JSON did finish its own
  // action, so the only blocked row is the one that needed its result.
  EXPECT_EQ(w.service.requests_to("POST", "/v1/files").size(), 1u);
  auto blocked = queue().blocked().value();
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].error, "UNRESOLVED_RESULT");
  // No status, because the refusal was made on this side before anything was sent.
  EXPECT_EQ(blocked[0].status, std::nullopt);
}

// A lane waiting out a long back-off: a new action of the lane, or the network's return, ends the
// wait at once.
TEST_F(ReplayTest, WakeUpsEndTheBackOffWait) {
  // Ten minutes is far beyond the five-second limits below, so a further request in time can only
  // come from a wake-up.
  queue().set_backoff(std::chrono::minutes(10), std::chrono::minutes(10));
  std::atomic<int> calls{0};
  w.service.route("POST", "/v1/m", [&calls](const test::RecordedRequest&) {
    // The first two requests fail and later ones succeed: one failure to start the first wait, one
    // to start the second.
    return ++calls <= 2 ? Response::json(503, "{}") : Response::json(200, "{}");
  });
  add(Lane::chat("c"), post("/v1/m"));
  auto task = rt::spawn(w.runtime->executor(), queue().replay_lane(api::Api(*m_session), "chat:c"));
  ASSERT_TRUE(w.service.wait_for_requests(1, 5s));
  // The lane records its failure, then waits: wait for the attempts column.
  for (int i = 0; i < 500 && count("SELECT attempts FROM queue_action") < 1; ++i)
    std::this_thread::sleep_for(10ms);
  // The attempts column changes before the wait begins. The pause gives the lane time to enter it,
  // so that what follows ends a wait instead of coming before it.
  std::this_thread::sleep_for(50ms);
  // The wake-up does not let the new action overtake: the second request is the first action
  // again, whose count then reaches 2. From here on there are two rows, hence max(attempts).
  add(Lane::chat("c"), post("/v1/m"));
  ASSERT_TRUE(w.service.wait_for_requests(2, 5s));
  for (int i = 0; i < 500 && count("SELECT max(attempts) FROM queue_action") < 2; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  queue().network_back();
  ASSERT_TRUE(w.service.wait_for_requests(4, 5s));  // both actions go
  // The service sees a request before the answer has been handled and the row deleted, so the
  // table is polled until it is empty.
  for (int i = 0; i < 500 && count("SELECT count(*) FROM queue_action") > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count("SELECT count(*) FROM queue_action"), 0);
}

TEST_F(ReplayTest, RevokedSessionEndsTheReplay) {
  // The 401 makes the session ask for new tokens, and this answer says that the grant is gone. The
  // replay then ends with an error instead of settling the action.
  w.service.route("POST", "/oauth/token", Response::json(400, R"({"error":"invalid_grant"})"));
  w.service.route("POST", "/v1/m", Response::json(401, "{}"));
  const ActionId id = add(Lane::chat("c"), post("/v1/m"));
  auto r = replay("chat:c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::Revoked>()) << r.error().debug();
  // The action was not refused itself, so its row stays in the queue.
  EXPECT_TRUE(row(id));
}

}  // namespace
}  // namespace quelt::queue
