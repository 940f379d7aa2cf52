// test-label: net
#include "assistant/lane.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <ctime>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "assistant.hpp"
#include "assistant/inner.hpp"
#include "datadir.hpp"
#include "support/eventually.hpp"
#include "support/fake_assistant.hpp"
#include "support/log_capture.hpp"
#include "support/plain_stream_server.hpp"
#include "support/session_world.hpp"

namespace quelt::assistant {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::FakeAssistant;
using test::Response;

using test::eventually;

// Writes a time in UTC with three digits of milliseconds, so 1735689600500 gives
// "2025-01-01T00:00:00.500Z". It expects a time from 1970 on, as the remainder of a negative one
// would be negative.
std::string rfc3339(std::int64_t ms) {
  const std::time_t seconds = ms / 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", text, ms % 1000);
}

// The assistant with its lane and the queue's runner, against the fake service.
class LaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_session.emplace(w.open(test::tokens_of("a0", "r0", 3600s)));
    m_queue.emplace(queue::Queue::open(w.dir).value());
    // Short waits between attempts keep the tests that repeat a question quick.
    m_queue->set_backoff(10ms, 40ms);
    // A connection of the test's own to the same database, used to read what the lane and the
    // queue have stored and to change rows before the runner starts.
    m_db.emplace(datadir::open_state(w.dir).value());
    // Starts from an empty conversation; a test that needs messages there sets its own page before
    // the runner reads it.
    fake.page(json::array());
    m_assistant.emplace(Assistant::create(w.runtime->executor(), *m_session, *m_queue).value());
  }
  // Kept out of SetUp so that a test can queue a question, and even alter its row, before anything
  // is sent.
  void start_runner() { m_runner.emplace(rt::spawn(w.runtime->executor(), queue::run_runner(*m_queue, *m_session, {}))); }
  Assistant& assistant() { return *m_assistant; }
  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }
  std::string text(const std::string& sql) { return m_db->query_one<std::string>(sql).value(); }
  std::vector<std::string> messages() {
    return m_db
        ->query_all<std::string>("SELECT id || '|' || seq || '|' || role || '|' || text || '|' || "
                                 "COALESCE(proposal_id, '-') FROM assistant_message ORDER BY seq")
        .value();
  }
  std::shared_ptr<test::BodyStream> stream(std::size_t index) {
    auto s = w.service.wait_for_stream(index, 20s);
    // Throwing ends the test with a clear message, where a null stream would be dereferenced by
    // the caller.
    if (!s) throw std::runtime_error("no answer stream");
    return s;
  }

  // Members are destroyed in reverse order, so the runner's task goes first, and the world, whose
  // runtime the others use, goes last.
  test::World w;
  FakeAssistant fake{w.service};
  std::optional<session::Session> m_session;
  std::optional<queue::Queue> m_queue;
  std::optional<sqlite::Connection> m_db;
  std::optional<Assistant> m_assistant;
  std::optional<rt::Task<void>> m_runner;
};

TEST_F(LaneTest, AnAnswerStreamsIntoTheLiveAnswerThenTheConversation) {
  fake.stream_answers();
  auto entry = assistant().ask(" Bonjour ", {"o2", "o1"}).value();
  start_runner();
  auto answer = stream(0);
  const auto post = fake.questions().at(0);
  EXPECT_EQ(post.headers.get("idempotency-key"), entry.id);
  // The question is sent trimmed, and the organisations keep the order in which they were given.
  // The key in the body is the same as in the header.
  EXPECT_EQ(post.body, R"({"clientKey":")" + entry.id + R"(","organisationIds":["o2","o1"],"question":"Bonjour"})");
  // The live answer appears once the request is under way, before any event has come. The later
  // waits dereference it, so it must be there first.
  ASSERT_TRUE(eventually([&] { return assistant().live().has_value(); }));
  EXPECT_EQ(assistant().live()->key, entry.id);

  answer->send(FakeAssistant::event("status", R"({"phase":"tool","label":"Recherche","step":1,"of":2})"));
  ASSERT_TRUE(eventually([&] { return assistant().live()->phase == LivePhase::Tool; }));
  EXPECT_EQ(assistant().live()->line, "Recherche");
  // The second delta is cut in the middle of its JSON. The live text has to stay at "Bon" until
  // the rest arrives, which shows that the reader keeps an unfinished event and waits for its end.
  answer->send(FakeAssistant::event("delta", R"({"text":"Bon"})") + "event: delta\ndata: {\"te");
  ASSERT_TRUE(eventually([&] { return assistant().live()->text == "Bon"; }));
  answer->send("xt\":\"jour\"}\n\n");
  ASSERT_TRUE(eventually([&] { return assistant().live()->text == "Bonjour"; }));
  answer->send(FakeAssistant::event(
      "done", R"({"userMessageId":"u1","assistantMessageId":"a1","answer":"Bonjour","proposalId":"p1"})"));
  answer->finish();
  // The queue's row goes last, so the checks that follow can read the final state: no live answer,
  // both messages stored, and no question row.
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM queue_action") == 0; }));
  EXPECT_EQ(assistant().live(), std::nullopt);
  EXPECT_EQ(messages(), (std::vector<std::string>{"u1|1|user|Bonjour|-", "a1|2|assistant|Bonjour|p1"}));
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question"), 0);
  EXPECT_EQ(fake.questions().size(), 1u);
}

TEST_F(LaneTest, ACutStreamIsSentAgainWithTheSameKey) {
  fake.stream_answers();
  auto entry = assistant().ask("Q", {"o1"}).value();
  start_runner();
  auto first = stream(0);
  first->send(FakeAssistant::event("delta", R"({"text":"moitié"})"));
  ASSERT_TRUE(eventually([&] { return assistant().live() && assistant().live()->text == "moitié"; }));
  // Breaks the connection with half an answer shown and no "done" event, so the lane cannot take
  // the text as complete.
  first->drop();
  auto second = stream(1);
  // Cleared when the first stream broke, published again for the second.
  EXPECT_EQ(text("SELECT state FROM assistant_question"), "pending");
  ASSERT_EQ(fake.questions().size(), 2u);
  // The same key and the same body let the service recognise the second request as the first one
  // sent again.
  EXPECT_EQ(fake.questions()[1].headers.get("idempotency-key"), entry.id);
  EXPECT_EQ(fake.questions()[1].body, fake.questions()[0].body);
  // This event has no message ids, so the stored messages get local ones made from the key.
  second->send(FakeAssistant::event("done", R"({"answer":"fin"})"));
  second->finish();
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM assistant_message") == 2; }));
  EXPECT_EQ(messages(), (std::vector<std::string>{"local:" + entry.id + ":q|1|user|Q|-",
                                                 "local:" + entry.id + ":a|2|assistant|fin|-"}));
}

TEST_F(LaneTest, AQuestionInProgressWaitsOrBlocks) {
  const std::string busy = R"({"error":"ASSISTANT_MESSAGE_IN_PROGRESS"})";
  // The first refusal carries Retry-After, so the question waits and is sent again. The second
  // comes without it and blocks the question, which makes two posts in all.
  fake.answer_once(Response::json(409, busy).with_header("Retry-After", "1"));
  fake.answer(Response::json(409, busy));
  auto entry = assistant().ask("Q", {"o1"}).value();
  start_runner();
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM queue_action WHERE state = 'blocked'") == 1; }));
  EXPECT_EQ(fake.questions().size(), 2u);
  // The question's state may change a moment after the queue's row does, so it is waited for
  // separately.
  ASSERT_TRUE(eventually([&] { return text("SELECT state FROM assistant_question") == "blocked"; }));
  auto conversation = assistant().conversation().value();
  ASSERT_EQ(conversation.size(), 1u);
  EXPECT_EQ(conversation[0].state, MessageState::Blocked);
  EXPECT_EQ(conversation[0].error, "ASSISTANT_MESSAGE_IN_PROGRESS");
  EXPECT_EQ(assistant().live(), std::nullopt);
  // Discarding must clear both tables; a row left in either would keep a trace of a question that
  // the user gave up.
  ASSERT_TRUE(assistant().discard(entry.id));
  EXPECT_EQ(count("SELECT count(*) FROM queue_action"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question"), 0);
}

TEST_F(LaneTest, AnUnavailableAssistantIsTriedFourTimes) {
  // The HTTP status is 200 and the failure is only in the event, so it is found when the answer is
  // stored, not when the request ends.
  fake.answer(Response::text(200, FakeAssistant::event("error", R"({"error":"ASSISTANT_UNAVAILABLE"})"),
                             "text/event-stream"));
  auto entry = assistant().ask("Q", {"o1"}).value();
  start_runner();
  ASSERT_TRUE(eventually([&] { return text("SELECT state FROM assistant_question") == "failed"; }));
  // Three of the refusals send the question back to the queue and the fourth makes it final, hence
  // four posts, all with one key.
  EXPECT_EQ(text("SELECT error || ' ' || unavailable_retries FROM assistant_question"), "ASSISTANT_UNAVAILABLE 4");
  const auto posts = fake.questions();
  ASSERT_EQ(posts.size(), 4u);
  for (const auto& post : posts) EXPECT_EQ(post.headers.get("idempotency-key"), entry.id);
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM queue_action") == 0; }));

  fake.answer(Response::text(200, FakeAssistant::event("done", R"({"answer":"ok"})"), "text/event-stream"));
  ASSERT_TRUE(assistant().retry(entry.id));
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM assistant_question") == 0; }));
  ASSERT_EQ(fake.questions().size(), 5u);
  // A retry asked for by the user is a new request and takes a new key. The old key could bring
  // back the failure already recorded under it.
  EXPECT_NE(fake.questions()[4].headers.get("idempotency-key"), entry.id);
}

TEST_F(LaneTest, AnOldQuestionFoundAnsweredIsNotSentAgain) {
  test::LogCapture logs;
  auto entry = assistant().ask("Où en est le devis ?", {"o1"}).value();
  // Moves the question 72,000,000 ms into the past, which is 20 hours, the age from which the
  // conversation is read before sending. It must happen before the runner starts.
  ASSERT_TRUE(m_db->exec("UPDATE queue_action SET created_at = created_at - 72000000"));
  const auto asked = m_db->query_one<std::int64_t>("SELECT created_at FROM queue_action").value();
  // The message is dated 300,000 ms before the question, the very edge of the accepted five
  // minutes, and its text has spaces around it that the comparison has to ignore.
  fake.page(json::array({
      {{"id", "u9"}, {"role", "user"}, {"text", " Où en est le devis ? "}, {"createdAt", rfc3339(asked - 300'000)}},
      {{"id", "a9"}, {"role", "assistant"}, {"text", "Envoyé."}, {"proposal", {{"id", "p9"}}}},
  }));
  start_runner();
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM queue_action") == 0; }));
  EXPECT_TRUE(fake.questions().empty());
  EXPECT_EQ(messages(), (std::vector<std::string>{"u9|1|user|Où en est le devis ?|-", "a9|2|assistant|Envoyé.|p9"}));
  EXPECT_EQ(count("SELECT count(*) FROM assistant_question"), 0);
  const auto lines = logs.lines();
  // Searches for the exact log line, so changing its wording in the lane means changing it here
  // too.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "QueltAI: a question asked over 20 h ago is already answered, not sent again"),
            lines.end());
  (void)entry;
}

// ---- prepare, called as the queue calls it ----

class PrepareTest : public LaneTest {
 protected:
  // Builds an action that is not in the queue, with its creation moved back by the given age;
  // prepare works on the action alone.
  queue::Action question(std::chrono::milliseconds age) {
    auto action = question_action("Q", {"o1"});
    action.created -= age;
    return action;
  }
  Result<queue::Prepared> prepare(queue::Action action) {
    // Each call makes a new lane but gives it the assistant's own serial and live state, so that
    // assistant().live() shows what this lane publishes.
    auto handler = std::make_shared<AssistantLane>(assistant().inner()->serial, assistant().inner()->live_state);
    return test::run(*w.runtime, call(handler, api::Api(*m_session), std::move(action)));
  }
  // A static coroutine that takes the handler by value: its frame keeps the lane alive across the
  // waits, even when the caller's pointer has gone.
  static asio::awaitable<Result<queue::Prepared>> call(std::shared_ptr<AssistantLane> handler, api::Api api,
                                                      queue::Action action) {
    co_return co_await handler->prepare(std::move(api), std::move(action));
  }
};

TEST_F(PrepareTest, OnlyQuestionsOf20HoursAreChecked) {
  fake.answer(Response::text(200, FakeAssistant::event("done", "{}"), "text/event-stream"));
  // One minute short of 20 hours sends the question without reading the conversation. At 20 hours
  // the page is read once, and since it is empty the question is sent as well, which brings the
  // posts to two.
  auto young = prepare(question(19h + 59min));
  ASSERT_TRUE(young);
  EXPECT_TRUE(std::holds_alternative<queue::Prepared::Sent>(young->value));
  EXPECT_TRUE(fake.page_reads().empty());
  auto old = prepare(question(20h));
  ASSERT_TRUE(old);
  EXPECT_EQ(fake.page_reads().size(), 1u);
  EXPECT_EQ(fake.questions().size(), 2u);
}

// The answer to the conversation read settles what happens to an old question. A 503 may pass, so
// the question waits with that code. A 404 will not, so the question is sent anyway. A page that
// cannot be decoded is an error, and nothing is sent.
TEST_F(PrepareTest, TheConversationReadDecides) {
  test::LogCapture logs;
  fake.answer(Response::text(200, FakeAssistant::event("done", "{}"), "text/event-stream"));
  fake.conversation(Response::json(503, "{}"));
  auto retry = prepare(question(21h));
  ASSERT_TRUE(retry);
  ASSERT_TRUE(std::holds_alternative<queue::Prepared::Wait>(retry->value));
  EXPECT_EQ(std::get<queue::Prepared::Wait>(retry->value).code, "HTTP_503");
  EXPECT_TRUE(fake.questions().empty());

  fake.conversation(Response::json(404, "{}"));
  auto sent = prepare(question(21h));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(std::holds_alternative<queue::Prepared::Sent>(sent->value));
  EXPECT_EQ(fake.questions().size(), 1u);
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "QueltAI: conversation not readable (HTTP 404), old question sent"),
            lines.end());

  // The message has an id but nothing else, so the page does not decode. The count of posts stays
  // at the one from the 404 case.
  fake.conversation(Response::json(200, R"({"messages":[{"id":"x"}]})"));
  EXPECT_EQ(test::describe(prepare(question(21h))), "Json");
  EXPECT_EQ(fake.questions().size(), 1u);
}

TEST_F(PrepareTest, ABrokenStreamClearsTheLiveAnswer) {
  // The short delta fits in the first 100 bytes and the padding puts the break after it, so some
  // text may already be showing when the connection drops.
  fake.answer(Response::text(200, FakeAssistant::event("delta", R"({"text":"abc"})") + std::string(5000, ' '),
                             "text/event-stream")
                  .dropped_after(100));
  auto broken = prepare(question(1min));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<error::Network>()) << broken.error().debug();
  EXPECT_EQ(assistant().live(), std::nullopt);

  // A refusal comes back whole, and clears the live answer too.
  fake.answer(Response::json(403, R"({"error":"ASSISTANT_FORBIDDEN"})"));
  auto refused = prepare(question(1min));
  ASSERT_TRUE(refused);
  // A refusal is a response like any other for prepare: it arrives as Sent with its status and
  // body, and the queue decides what follows. A broken stream gives an error instead.
  const auto& answer = std::get<queue::Prepared::Sent>(refused->value).response;
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.text(), R"({"error":"ASSISTANT_FORBIDDEN"})");
  EXPECT_EQ(assistant().live(), std::nullopt);
}

TEST_F(PrepareTest, AbandonedMidStreamTheLiveAnswerIsCleared) {
  fake.stream_answers();
  auto handler = std::make_shared<AssistantLane>(assistant().inner()->serial, assistant().inner()->live_state);
  // Spawned rather than run to its end, because the task has to be stopped while it waits for more
  // of the stream.
  auto task = rt::spawn(w.runtime->executor(), call(handler, api::Api(*m_session), question(1min)));
  auto answer = stream(0);
  answer->send(FakeAssistant::event("delta", R"({"text":"début"})"));
  ASSERT_TRUE(eventually([&] { return assistant().live() && assistant().live()->text == "début"; }));
  task.abort();  // as when the queue's runner stops
  // No event and no error reaches the lane here, so the live answer must be cleared by the end of
  // the coroutine itself.
  ASSERT_TRUE(eventually([&] { return !assistant().live().has_value(); }));
}

TEST_F(PrepareTest, AnOldQuestionAnsweredGivesOneDoneEvent) {
  auto action = question(20h);
  const auto asked = queue::millis(action.created);
  // The answer has no text, and its proposal id is a number where a string is expected. Both must
  // become null in the event rather than make the page unreadable.
  fake.page(json::array({
      {{"id", "u1"}, {"role", "user"}, {"text", "Q"}, {"createdAt", rfc3339(asked)}},
      {{"id", "a1"}, {"role", "assistant"}, {"state", "complete"}, {"proposal", {{"id", 7}}}},
  }));
  auto done = prepare(std::move(action));
  ASSERT_TRUE(done) << done.error().debug();
  ASSERT_TRUE(std::holds_alternative<queue::Prepared::Done>(done->value));
  const auto& answer = std::get<queue::Prepared::Done>(done->value).response;
  EXPECT_EQ(answer.status, 200);
  // The lane writes this event itself, in the form the service would have streamed, so that the
  // answer can be stored in the usual way. No question is posted.
  EXPECT_EQ(answer.text(),
            "event: done\ndata: {\"answer\":null,\"assistantMessageId\":\"a1\",\"proposalId\":null,"
            "\"userMessageId\":\"u1\"}\n\n");
  EXPECT_TRUE(fake.questions().empty());
  EXPECT_EQ(assistant().live(), std::nullopt);  // never published
}

TEST_F(PrepareTest, ALongReplaceShowsInTheLiveAnswer) {
  // One event of 1,572,864 letters, far more than a single read brings, so it has to be put
  // together from many pieces without losing or repeating any.
  const std::string long_answer(1536 * 1024, 'r');
  const std::string body = FakeAssistant::event("replace", json{{"answer", long_answer}}.dump());
  fake.answer(Response::text(200, body, "text/event-stream"));
  auto sent = prepare(question(1min));
  ASSERT_TRUE(sent);
  const auto& answer = std::get<queue::Prepared::Sent>(sent->value).response;
  EXPECT_EQ(answer.text(), body);  // every byte kept, once
  // The live answer is still there after prepare returns with a whole stream; only a failure, a
  // refusal or a stop clears it at this stage.
  ASSERT_TRUE(assistant().live());
  EXPECT_EQ(assistant().live()->text.size(), long_answer.size());
}

// ---- against a plain HTTP/1.1 server of Python's, as an independent service answers ----

class PlainServerTest : public PrepareTest {
 protected:
  using Framing = test::PlainStreamServer::Framing;
  using Serving = test::PlainStreamServer::Serving;

  // The two deltas add up to "Bonjour", the same text as in the last event, so the live text can
  // be checked whichever came last.
  static std::vector<std::string> answer_events() {
    return {FakeAssistant::event("status", R"({"phase":"tool","label":"Recherche"})"),
            FakeAssistant::event("delta", R"({"text":"Bon"})"), FakeAssistant::event("delta", R"({"text":"jour"})"),
            FakeAssistant::event("done", R"({"userMessageId":"u1","assistantMessageId":"a1","answer":"Bonjour"})")};
  }
  std::shared_ptr<AssistantLane> handler() {
    return std::make_shared<AssistantLane>(assistant().inner()->serial, assistant().inner()->live_state);
  }
  api::Api api_of(const test::PlainStreamServer& server, std::string access = "a0") {
    // Keeps the session in the fixture so that it outlives this call. Each new server replaces the
    // session of the one before.
    m_plain.emplace(w.open_at(server.base_url(), test::tokens_of(std::move(access), "r0", 3600s)));
    return api::Api(*m_plain);
  }
  static std::string whole_answer() {
    std::string whole;
    for (const auto& event : answer_events()) whole += event;
    return whole;
  }
  // Prepares the question on a strand of its own, as the queue's replay runs it, and checks that
  // the whole answer came and showed.
  void expect_answered(api::Api api) {
    // The future lets the test's thread wait while the runtime's threads do the work; an exception
    // from the coroutine would come out of get().
    auto prepared = asio::co_spawn(asio::make_strand(w.runtime->executor()), call(handler(), std::move(api), question(1min)),
                                   asio::use_future);
    // A safety net only: the answer takes well under a second.
    ASSERT_EQ(prepared.wait_for(120s), std::future_status::ready) << "live text: " << live_text();
    auto sent = prepared.get();
    ASSERT_TRUE(sent) << sent.error().debug() << ", live text: " << live_text();
    ASSERT_TRUE(std::holds_alternative<queue::Prepared::Sent>(sent->value));
    const auto& answer = std::get<queue::Prepared::Sent>(sent->value).response;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.text(), whole_answer());
    EXPECT_EQ(live_text(), "Bonjour");
  }
  std::string live_text() {
    auto live = assistant().live();
    // Tells a missing live answer from one whose text is still empty.
    return live ? live->text : "(none)";
  }

  std::optional<session::Session> m_plain;
};

TEST_F(PlainServerTest, ItsStreamIsReadWholeWhateverItsFramingAndPace) {
  const std::string whole = whole_answer();
  // Three framings with two paces make six runs, each with its own server. The bytes received and
  // the live text must be the same in all of them, whether the events come together or half a
  // second apart.
  for (Framing framing : {Framing::Chunked, Framing::Length, Framing::Close}) {
    for (std::chrono::milliseconds pause : {0ms, 500ms}) {
      SCOPED_TRACE(fmt::format("{}, {} ms between events", test::PlainStreamServer::name(framing), pause.count()));
      test::PlainStreamServer server(framing, pause, answer_events());
      // On a strand of its own, as the queue's replay runs it.
      auto prepared = asio::co_spawn(asio::make_strand(w.runtime->executor()),
                                     call(handler(), api_of(server), question(1min)), asio::use_future);
      // A safety net only: the whole answer takes 1.5 s at most.
      ASSERT_EQ(prepared.wait_for(120s), std::future_status::ready) << "live text: " << live_text();
      auto sent = prepared.get();
      ASSERT_TRUE(sent) << sent.error().debug();
      ASSERT_TRUE(std::holds_alternative<queue::Prepared::Sent>(sent->value));
      const auto& answer = std::get<queue::Prepared::Sent>(sent->value).response;
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.headers.get("content-type"), "text/event-stream");
      EXPECT_EQ(answer.text(), whole);
      EXPECT_EQ(live_text(), "Bonjour");
    }
  }
}

// A server that serves one connection at a time reads a request sent on a new connection only once
// the client lets go of the kept-alive one it served before: the client must not keep an idle
// connection to it while another one waits for its answer.
TEST_F(PlainServerTest, TheQuestionIsAnsweredWhileAnotherReadOfTheSameServerGoes) {
  for (auto serving : {Serving::OneConnectionAtATime, Serving::Threads}) {
    for (Framing framing : {Framing::Chunked, Framing::Length, Framing::Close}) {
      SCOPED_TRACE(fmt::format("{}, {}", test::PlainStreamServer::name(serving), test::PlainStreamServer::name(framing)));
      test::PlainStreamServer server(framing, 0ms, answer_events(), {.serving = serving});
      api::Api api = api_of(server);
      // A read of the assistant's status, which the server holds until the question's request waits too.
      auto read = asio::co_spawn(w.runtime->executor(), api.get("/v1/me/assistant"), asio::use_future);
      // The status read must have reached the server before the question is sent. Otherwise the
      // question could be served first, and nothing would be holding the connection.
      ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
      // Passes a copy of the same Api, so the question and the pending read go through one
      // session.
      expect_answered(api);
      // The read can end only after the question's request has arrived, so it is collected last.
      ASSERT_EQ(read.wait_for(120s), std::future_status::ready);
      auto page = read.get();
      ASSERT_TRUE(page) << page.error().debug();
      EXPECT_EQ(page->status, 200);
    }
  }
}

// The question refused for an expired token is sent again after a refresh, which takes a connection
// of its own.
TEST_F(PlainServerTest, TheQuestionIsAnsweredAfterItsTokenIsRenewed) {
  for (auto serving : {Serving::OneConnectionAtATime, Serving::Threads}) {
    for (Framing framing : {Framing::Chunked, Framing::Length, Framing::Close}) {
      SCOPED_TRACE(fmt::format("{}, {}", test::PlainStreamServer::name(serving), test::PlainStreamServer::name(framing)));
      test::PlainStreamServer server(framing, 0ms, answer_events(), {.serving = serving});
      // The server refuses "stale", which makes the session fetch a new token from the same server
      // while the question waits.
      expect_answered(api_of(server, "stale"));
      // The exact order matters: refused question, one refresh, question again. An extra attempt
      // or a second refresh would lengthen the list.
      EXPECT_EQ(server.requests(),
                (std::vector<std::string>{"POST /v1/me/assistant/conversation/messages", "POST /oauth/token",
                                          "POST /v1/me/assistant/conversation/messages"}));
    }
  }
}

// The events show as they come, without waiting for an end that this server never writes.
TEST_F(PlainServerTest, ItsEventsShowBeforeTheBodyEnds) {
  for (std::chrono::milliseconds pause : {0ms, 500ms}) {
    SCOPED_TRACE(fmt::format("{} ms between events", pause.count()));
    test::PlainStreamServer server(Framing::Endless, pause, answer_events());
    auto task = rt::spawn(w.runtime->executor(), call(handler(), api_of(server), question(1min)));
    // The full text must show although the body has not ended, so a reader that waited for the end
    // would run into the time limit.
    ASSERT_TRUE(eventually([&] { return live_text() == "Bonjour"; }, 60s)) << "live text: " << live_text();
    EXPECT_EQ(assistant().live()->phase, LivePhase::Writing);
    task.abort();  // as when the queue's runner stops
    // Must be cleared before the next pace is tried, or its wait for "Bonjour" could be met by the
    // text left from this one.
    ASSERT_TRUE(eventually([&] { return !assistant().live().has_value(); }));
  }
}

}  // namespace
}  // namespace quelt::assistant
