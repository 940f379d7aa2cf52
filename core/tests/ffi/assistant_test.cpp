// test-label: net
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "assistant.hpp"
#include "datadir.hpp"
#include "ffi.hpp"
#include "ffi/facade.hpp"
#include "assistant/inner.hpp"
#include "keychain.hpp"
#include "support/facade_world.hpp"
#include "support/fake_assistant.hpp"
#include "support/plain_stream_server.hpp"

namespace quelt::ffi {
namespace {

using namespace std::chrono_literals;
using namespace test_world;
using test::Response;

// A signed-in desktop whose questions stay queued: the service refuses them for now (503).
struct AssistantWorld : World {
  test::FakeAssistant fake{service};

  // The standing 503 is set before the login so that it is in force for the first question.
  // Failures throw because fatal test assertions can't be used in a constructor.
  AssistantWorld() {
    fake.answer(Response::json(503, R"({"error":"BUSY"})"));
    auto account = login();
    if (!account) throw std::runtime_error(describe(account));
    // A second connection to the same database as the facade's, used to look at rows and to plant
    // them. Its directory comes from the signed-in session, so the login has to come first.
    db.emplace(datadir::open_state((*signed_in(*facade))->session().dir()).value());
  }
  ~AssistantWorld() { db.reset(); }

  // Like the wrappers below, this turns a facade method that answers through a reply object into a
  // plain call that returns the outcome.
  Outcome<std::vector<AssistantMessage>> conversation() {
    return call<std::vector<AssistantMessage>>([&](auto r) { facade->assistant_conversation(std::move(r)); });
  }
  Outcome<AssistantMessage> ask(std::string question, std::vector<std::string> organisations) {
    return call<AssistantMessage>([&](auto r) {
      facade->assistant_ask(std::move(question), std::move(organisations), std::move(r));
    });
  }
  Outcome<void> retry(std::string key) {
    return call<void>([&](auto r) { facade->assistant_retry(std::move(key), std::move(r)); });
  }
  Outcome<void> discard(std::string key) {
    return call<void>([&](auto r) { facade->assistant_discard(std::move(key), std::move(r)); });
  }
  // A question that failed, as the answer's storing leaves it.
  void failed_question(const std::string& key, std::int64_t asked_at) {
    // Writes the row directly, without a queue action beside it. On failure the ASSERT leaves just
    // this helper, and the test goes on.
    ASSERT_TRUE(db->execute("INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at, "
                            "state, error) VALUES (?1, 'Où en est le devis ?', '[\"o1\"]', ?2, 'failed', "
                            "'ASSISTANT_UNAVAILABLE')",
                            key, asked_at));
  }
  // Waits for one more assistant_changed call than `before`.
  bool changed_since(int before) {
    // The report can arrive later than the method's own answer, so it is polled for. Read `before`
    // ahead of the action, or a quick report would already be counted in it.
    return test::eventually([&] { return calls->count("assistant_changed") > before; }, 20s);
  }

  std::shared_ptr<assistant::Inner> inner() { return (*signed_in(*facade))->assistant().inner(); }

  // Optional so that a test can close it and open it again around a restart.
  std::optional<sqlite::Connection> db;
};

// Puts kind and message into one string, such as "Offline:…", so that one comparison checks both
// and a success shows as "ok".
template <class T>
std::string failure(const Outcome<T>& out) {
  if (out) return "ok";
  return std::string(kind_name(out.error().kind())) + ":" + out.error().message();
}

// Follows questions through their life in the local database: asked, listed, retried and
// discarded. Each change must also be reported through assistant_changed, which is checked by a
// count taken just before the action.
TEST(FacadeAssistant, QuestionsAndTheirChangeReports) {
  AssistantWorld world;
  EXPECT_EQ(world.calls->count("assistant_changed"), 0);  // opening the assistant reports nothing

  auto before = world.calls->count("assistant_changed");
  auto asked = world.ask("  Où en est le devis ?\n", {"o1", "o2"});
  ASSERT_TRUE(asked) << describe(asked);
  // The text is stored trimmed: the two leading spaces and the final line feed are gone.
  EXPECT_EQ(asked->text, "Où en est le devis ?");
  EXPECT_EQ(asked->role, AssistantRole::User);
  EXPECT_EQ(asked->status, AssistantMessageState::Pending);
  EXPECT_FALSE(asked->error);
  EXPECT_FALSE(asked->proposal_id);
  EXPECT_TRUE(world.changed_since(before));

  auto conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  // The list must return the very message that asking returned, with the same id, since that id is
  // the key for retry and discard.
  EXPECT_EQ(*conversation, std::vector<AssistantMessage>{*asked});

  // A pending question cannot be discarded; an unknown key cannot be retried.
  auto discarded = world.discard(asked->id);
  // ASSERT and not EXPECT, because error() is read right after and needs a failed outcome.
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(discarded.error().message(), "QueltAI : aucune question à abandonner de ce numéro.");
  auto retried = world.retry("inconnue");
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(retried.error().message(), "QueltAI : aucune question en échec de ce numéro.");

  // Stored messages come first, then the questions; a failed question shows its code.
  ASSERT_TRUE(world.db->execute("INSERT INTO assistant_message (id, seq, role, text, state, proposal_id, stored_at) "
                                "VALUES ('m1', 0, 'assistant', 'Bonjour', NULL, 'card-1', 0)"));
  // The time 1 is far older than that of the question asked above, so this one must be listed
  // before it.
  world.failed_question("k-failed", 1);
  conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  ASSERT_EQ(conversation->size(), 3u);
  // The fields are id, text, proposal, error, role and state. A message without a state in the
  // table reads as Done.
  EXPECT_EQ((*conversation)[0], (AssistantMessage{"m1", "Bonjour", "card-1", std::nullopt, AssistantRole::Assistant,
                                                  AssistantMessageState::Done}));
  EXPECT_EQ((*conversation)[1], (AssistantMessage{"k-failed", "Où en est le devis ?", std::nullopt,
                                                  "ASSISTANT_UNAVAILABLE", AssistantRole::User,
                                                  AssistantMessageState::Failed}));
  EXPECT_EQ((*conversation)[2], *asked);

  // A retry queues the question again under a new key, and reports the change.
  before = world.calls->count("assistant_changed");
  auto again = world.retry("k-failed");
  ASSERT_TRUE(again) << describe(again);
  EXPECT_TRUE(world.changed_since(before));
  conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  // Still three entries: the retry replaces the failed question in its place and doesn't add a
  // second one.
  ASSERT_EQ(conversation->size(), 3u);
  EXPECT_NE((*conversation)[1].id, "k-failed");
  EXPECT_EQ((*conversation)[1].text, "Où en est le devis ?");
  EXPECT_EQ((*conversation)[1].status, AssistantMessageState::Pending);
  EXPECT_FALSE((*conversation)[1].error);

  // A failed question is discarded.
  world.failed_question("k-dropped", 2);
  before = world.calls->count("assistant_changed");
  auto dropped = world.discard("k-dropped");
  ASSERT_TRUE(dropped) << describe(dropped);
  EXPECT_TRUE(world.changed_since(before));
  // Looks at the table itself, since a row that was merely hidden from the conversation would pass
  // a check through the facade.
  EXPECT_EQ(world.db->query_one<std::int64_t>("SELECT COUNT(*) FROM assistant_question WHERE client_key = 'k-dropped'"),
            0);
}

// Refused questions must leave nothing behind, neither a row in the question table nor an action
// waiting in the queue.
TEST(FacadeAssistant, RefusalsStoreNothing) {
  AssistantWorld world;
  struct Case {
    std::string question;
    std::vector<std::string> organisations;
    std::string message;
  };
  // The first question is blank but not empty: besides a space and a tab it holds a no-break space
  // and an ideographic space, so trimming has to know Unicode blanks.
  const std::vector<Case> cases = {
      {" \t\u00a0\u3000 ", {"o1"}, "QueltAI : la question est vide."},
      {"", {"o1"}, "QueltAI : la question est vide."},
      {"Bonjour", {}, "QueltAI : choisissez au moins une organisation."},
  };
  // The facade makes the core's texts into sentences.
  for (const auto& c : cases) {
    auto asked = world.ask(c.question, c.organisations);
    ASSERT_FALSE(asked) << c.message;
    EXPECT_EQ(asked.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(asked.error().message(), c.message);
  }
  EXPECT_EQ(world.db->query_one<std::int64_t>("SELECT COUNT(*) FROM assistant_question"), 0);
  // The queue is checked apart from the table, because an action without its row would still try
  // to send something.
  auto pending = world.call<std::vector<PendingAction>>(
      [&](auto r) { world.facade->queue_pending_status(std::move(r)); });
  ASSERT_TRUE(pending) << describe(pending);
  EXPECT_TRUE(pending->empty());
}

// The status decides how strictly a question is checked. Once it has been read from the server,
// organisations missing from it are refused; when just the stored copy is at hand, they are let
// through.
TEST(FacadeAssistant, StatusOnlineThenOfflineThenTheOrganisationCheck) {
  AssistantWorld world;
  // The remaining count of -1 and the false "healthy" must reach the caller as they are.
  world.fake.status(Response::json(
      200, R"({"enabled":true,"healthy":false,"remainingToday":-1,"voice":true,"organisations":[{"id":"o1","name":"Acme"}]})"));
  auto status = world.call<AssistantStatus>([&](auto r) { world.facade->assistant_status(std::move(r)); });
  ASSERT_TRUE(status) << describe(status);
  const AssistantStatus online{true, false, false, true, -1, {{"o1", "Acme"}}, false};
  EXPECT_EQ(*status, online);

  // Read from the server in this signed-in state: the organisations are checked.
  auto refused = world.ask("Bonjour", {"o1", "o2"});
  // One unknown organisation refuses the whole question, although o1 is valid; asking with o1
  // alone then works.
  EXPECT_EQ(failure(refused), "InvalidInput:QueltAI : organisation hors de QueltAI.");
  ASSERT_TRUE(world.ask("Bonjour", {"o1"}));

  // Offline: the stored copy, marked so; and no check against a copy.
  world.service.stop();
  status = world.call<AssistantStatus>([&](auto r) { world.facade->assistant_status(std::move(r)); });
  ASSERT_TRUE(status) << describe(status);
  auto offline = online;
  offline.offline = true;
  EXPECT_EQ(*status, offline);
  // The organisation refused above is accepted now, since the latest status came from the copy.
  auto asked = world.ask("Bonjour", {"o2"});
  EXPECT_TRUE(asked) << describe(asked);

  // A refresh and a card have no stored substitute here, so being offline is an error, each with
  // its own sentence.
  auto refreshed = world.call<void>([&](auto r) { world.facade->assistant_refresh(std::move(r)); });
  EXPECT_EQ(failure(refreshed), "Offline:Hors ligne : QueltAI revient avec le réseau.");
  auto card = world.call<std::optional<ProposalInfo>>(
      [&](auto r) { world.facade->assistant_proposal("p1", std::move(r)); });
  EXPECT_EQ(failure(card), "Offline:Hors ligne : la carte sera relue au retour du réseau.");
}

// Holds the assistant's serial lock from outside to show that a refresh waits for it, then lets go
// and checks that the same refresh completes.
TEST(FacadeAssistant, RefreshWaitsForTheSerialLockThenReportsTheChange) {
  AssistantWorld world;
  world.fake.page(nlohmann::json::array({{{"id", "m1"}, {"role", "assistant"}, {"text", "Bonjour"},
                                          {"proposal", {{"id", "p1"}}}}}));
  // An optional guard, so that reset() can release the lock in the middle of the test.
  std::optional<rt::MutexGuard> held;
  // Tried repeatedly because work begun at sign-in may still hold the lock for a moment.
  ASSERT_TRUE(test::eventually([&] { return (held = world.inner()->serial.try_lock()).has_value(); }, 20s));
  const auto before = world.calls->count("assistant_changed");
  // A Pending keeps the answer for later. Waiting for it at this point would never end, as the
  // refresh needs the lock that this thread holds.
  Pending<void> pending;
  world.facade->assistant_refresh(pending.reply(world.loop));
  // A refresh that did not wait for the lock would have read the page by now.
  EXPECT_EQ(pending.future.wait_for(300ms), std::future_status::timeout);
  // No page request at all may have gone out, so the wait comes before the read and not after it.
  EXPECT_TRUE(world.fake.page_reads().empty());
  held.reset();
  auto refreshed = pending.get();
  ASSERT_TRUE(refreshed) << describe(refreshed);
  EXPECT_EQ(world.fake.page_reads().size(), 1u);
  EXPECT_TRUE(world.changed_since(before));
  auto conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  // The page nests the card's id under "proposal"; in the stored message it has become the plain
  // proposal id.
  EXPECT_EQ(*conversation, (std::vector<AssistantMessage>{{"m1", "Bonjour", "p1", std::nullopt,
                                                            AssistantRole::Assistant, AssistantMessageState::Done}}));
}

// Covers reading, confirming and cancelling a card, with odd or missing fields in the server's
// answer, and the check of ids that comes before a request is sent.
TEST(FacadeAssistant, Cards) {
  AssistantWorld world;
  // The title is a number and the kind is missing, which must not make the card unreadable.
  // Unknown fields such as "x" are also present.
  world.fake.card("p-1_A", "", "GET",
                  Response::json(200, R"({"proposal":{"id":"p-1_A","state":"READY","version":3,"title":5,"x":{"y":1}}})"));
  auto card = world.call<std::optional<ProposalInfo>>(
      [&](auto r) { world.facade->assistant_proposal("p-1_A", std::move(r)); });
  ASSERT_TRUE(card) << describe(card);
  // The kind becomes empty and the title absent, but the card's JSON keeps everything, the numeric
  // title included. Its keys come out in sorted order, not in the order sent.
  EXPECT_EQ(*card, (ProposalInfo{"p-1_A", "", "READY", R"({"id":"p-1_A","state":"READY","title":5,"version":3,"x":{"y":1}})",
                                 std::nullopt, 3}));
  world.fake.card("gone", "", "GET", Response::json(404, "{}"));
  card = world.call<std::optional<ProposalInfo>>([&](auto r) { world.facade->assistant_proposal("gone", std::move(r)); });
  ASSERT_TRUE(card) << describe(card);
  // A 404 is a good answer with no card in it, unlike the null card below, which counts as an
  // unreadable answer.
  EXPECT_FALSE(*card);
  world.fake.card("null", "", "GET", Response::json(200, R"({"proposal":null})"));
  card = world.call<std::optional<ProposalInfo>>([&](auto r) { world.facade->assistant_proposal("null", std::move(r)); });
  EXPECT_EQ(failure(card), "Server:Réponse inattendue du serveur : carte QueltAI illisible.");

  // A refusal is a reply, not an error; its error text is cut to 120 characters.
  const std::string long_error(200, 'e');
  world.fake.card("p1", "/confirm", "POST",
                  Response::json(409, R"({"error":")" + long_error +
                                          R"(","proposal":{"id":"p1","kind":"invoice","state":"DONE","version":4,"title":"Devis"}})"));
  // The 3 is the version the user is confirming and travels in the body; the card in the answer is
  // already at version 4.
  auto reply = world.call<ProposalReply>([&](auto r) { world.facade->assistant_confirm("p1", 3, std::move(r)); });
  ASSERT_TRUE(reply) << describe(reply);
  EXPECT_EQ(reply->status, 409);
  EXPECT_FALSE(reply->ok);
  // The server's 200 characters come back as their first 120.
  EXPECT_EQ(reply->error, long_error.substr(0, 120));
  ASSERT_TRUE(reply->proposal);
  EXPECT_EQ(reply->proposal->kind, "invoice");
  EXPECT_EQ(reply->proposal->title, "Devis");
  EXPECT_EQ(reply->proposal->version, 4);
  EXPECT_EQ(world.service.requests_to("POST", "/v1/me/assistant/proposals/p1/confirm").at(0).body, R"({"version":3})");
  world.fake.card("p1", "/cancel", "POST", Response::json(200, "{}"));
  reply = world.call<ProposalReply>([&](auto r) { world.facade->assistant_cancel("p1", std::move(r)); });
  ASSERT_TRUE(reply) << describe(reply);
  // An empty object with a 200 is a success: no card, no error text, and ok is true.
  EXPECT_EQ(*reply, (ProposalReply{std::nullopt, std::nullopt, 200, true}));

  // Ids of 80 bytes pass; 0 and 81 bytes, and other characters, send nothing.
  const std::string longest(80, 'a');
  // Exactly at the limit. The 404 stands for an absent card, so the call succeeds with an empty
  // result.
  world.fake.card(longest, "", "GET", Response::json(404, "{}"));
  card = world.call<std::optional<ProposalInfo>>([&](auto r) { world.facade->assistant_proposal(longest, std::move(r)); });
  EXPECT_TRUE(card) << describe(card);
  // Taken after the longest valid id has gone out, so that the final comparison covers the invalid
  // ids alone.
  const auto sent = world.service.request_count();
  // A slash or a dot could change the request's path. Letters, digits, "-" and "_" passed above in
  // "p-1_A", while "é" is refused as not being ASCII.
  for (const std::string& id : {std::string(), std::string(81, 'a'), std::string("a/b"), std::string("a.b"),
                               std::string("a b"), std::string("é")}) {
    card = world.call<std::optional<ProposalInfo>>([&](auto r) { world.facade->assistant_proposal(id, std::move(r)); });
    EXPECT_EQ(failure(card), "InvalidInput:QueltAI : identifiant de carte invalide.") << id;
    reply = world.call<ProposalReply>([&](auto r) { world.facade->assistant_confirm(id, 1, std::move(r)); });
    EXPECT_EQ(failure(reply), "InvalidInput:QueltAI : identifiant de carte invalide.") << id;
    reply = world.call<ProposalReply>([&](auto r) { world.facade->assistant_cancel(id, std::move(r)); });
    EXPECT_EQ(failure(reply), "InvalidInput:QueltAI : identifiant de carte invalide.") << id;
  }
  EXPECT_EQ(world.service.request_count(), sent);
}

// ---- Questions sent by the queue's runner, answers streamed and stored ----

// A signed-in desktop with live events on, whose question POSTs the test scripts.
struct StreamWorld : World {
  test::FakeAssistant fake{service};

  // The events route and the empty page are set up before the login, because signing in starts the
  // work that asks for them.
  StreamWorld() : World(true) {
    service.route("GET", "/v1/me/events", Response::event_stream());
    fake.page(nlohmann::json::array());
    auto account = login();
    if (!account) throw std::runtime_error(describe(account));
    open_db();
  }
  ~StreamWorld() { db.reset(); }
  // Called again after a restart, when the facade has a new session; emplace closes a connection
  // that is still open.
  void open_db() { db.emplace(datadir::open_state((*signed_in(*facade))->session().dir()).value()); }

  // The next question POST gets this stream.
  std::shared_ptr<test::BodyStream> next_answer() {
    // Queued for a single request, ahead of the standing answer. The returned stream stays with
    // the test, which decides when each piece is sent and whether the stream ends properly or
    // breaks.
    auto stream = std::make_shared<test::BodyStream>();
    fake.answer_once(Response::event_stream(stream));
    return stream;
  }
  Outcome<std::vector<AssistantMessage>> conversation() {
    return call<std::vector<AssistantMessage>>([&](auto r) { facade->assistant_conversation(std::move(r)); });
  }
  // value() throws if the query fails, so a wrong statement can't be mistaken for a count of 0.
  std::int64_t count(const std::string& sql) { return db->query_one<std::int64_t>(sql).value(); }
  template <class F>
  bool eventually(F done) {
    return test::eventually(done, 30s);
  }
  int reports(std::string_view name) { return calls->count(name); }

  std::optional<sqlite::Connection> db;
};

// The full path of a question: stored while offline, kept over a restart, sent with its first key,
// shown piece by piece while the answer streams, then replaced by the server's two messages.
TEST(FacadeAssistantStream, AQuestionAskedOfflineIsSentOnceAfterARestartAndItsAnswerStreams) {
  StreamWorld world;
  // Offline: every attempt fails to reach the service.
  world.fake.answer(Response::drop());
  // The organisations are given as o2, o1 on purpose: the request checked below must keep that
  // order.
  auto asked = world.call<AssistantMessage>(
      [&](auto r) { world.facade->assistant_ask("  Où en est le devis ?  ", {"o2", "o1"}, std::move(r)); });
  ASSERT_TRUE(asked) << describe(asked);
  // Waits for a first attempt, so that the restart meets a question that has already been tried
  // and not one that is still untouched.
  ASSERT_TRUE(world.eventually([&] { return !world.fake.questions().empty(); }));

  // The desktop closes and opens again on the same data: the question is still pending.
  world.db.reset();
  // The test's own connection was closed first; it is opened again after the restore, since its
  // path comes from the new session.
  world.open_facade(true);
  auto restored = world.restore();
  ASSERT_TRUE(restored) << describe(restored);
  world.open_db();
  auto conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  ASSERT_EQ(conversation->size(), 1u);
  // Same id, text and state as before the restart. The id matters most, as it is also the key sent
  // to the server.
  EXPECT_EQ((*conversation)[0], *asked);

  // The service is back. The queue's own retry timer may fire before the news: a try before the
  // stream is dropped like the others; one after it would show as a 500.
  const auto before = world.fake.questions().size();
  // The order counts: the one-time stream comes first and the 500 takes over as the standing
  // answer. Set the other way round, an attempt in between could get the 500.
  auto answer = world.next_answer();
  world.fake.answer(Response::json(500, "{}"));
  world.facade->network_back();
  ASSERT_TRUE(answer->wait_until_open(30s));
  const auto posts = world.fake.questions();
  ASSERT_GT(posts.size(), before);
  // The key is the question's id from before the restart, so a server that had received an earlier
  // attempt could recognise it.
  EXPECT_EQ(posts.back().headers.get("idempotency-key"), asked->id);
  // The text is the trimmed one and the organisations keep their order.
  EXPECT_EQ(posts.back().body, R"({"clientKey":")" + asked->id +
                                   R"(","organisationIds":["o2","o1"],"question":"Où en est le devis ?"})");
  ASSERT_TRUE(world.eventually([&] { return world.facade->assistant_live().has_value(); }));
  // The live state exists once the stream is open, before a first event has come, and names the
  // question it belongs to.
  EXPECT_EQ(world.facade->assistant_live()->question_key, asked->id);
  EXPECT_EQ(world.facade->assistant_live()->phase, LivePhase::Started);

  // Each piece shows before the next is sent.
  auto live_reports = world.reports("assistant_live_changed");
  // A tool step with both a label and a detail; the next checks show which of the two is
  // displayed.
  answer->send(test::FakeAssistant::event(
      "status", R"({"phase":"tool","label":"Recherche","detail":"Devis d'Acme","organisation":"o1","step":1,"of":2})"));
  ASSERT_TRUE(world.eventually([&] {
    auto live = world.facade->assistant_live();
    return live && live->phase == LivePhase::Tool;
  }));
  auto live = world.facade->assistant_live();
  // The detail is preferred to the label "Recherche" as the caption.
  EXPECT_EQ(live->caption, "Devis d'Acme");
  EXPECT_EQ(live->organisation, "o1");
  EXPECT_EQ(live->step, 1u);
  EXPECT_EQ(live->of, 2u);
  EXPECT_EQ(live->statuses, 1u);
  EXPECT_EQ(live->tools, 1u);
  ASSERT_TRUE(world.eventually([&] { return world.reports("assistant_live_changed") > live_reports; }));
  for (const char* piece : {"Bon", "jour"}) {
    live_reports = world.reports("assistant_live_changed");
    // Worked out before the piece is sent: "" plus "Bon", then "Bon" plus "jour", so the text has
    // to grow and not be replaced.
    const auto text = world.facade->assistant_live()->text + piece;
    answer->send(test::FakeAssistant::event("delta", nlohmann::json{{"text", piece}}.dump()));
    ASSERT_TRUE(world.eventually([&] {
      auto now = world.facade->assistant_live();
      return now && now->text == text;
    })) << piece;
    EXPECT_EQ(world.facade->assistant_live()->phase, LivePhase::Writing);
    // The tool's caption goes away as soon as text arrives, or it would stay on screen beside the
    // answer.
    EXPECT_FALSE(world.facade->assistant_live()->caption);
    ASSERT_TRUE(world.eventually([&] { return world.reports("assistant_live_changed") > live_reports; }));
  }

  // Taken before "done" is sent, so that the report checked below can't be an earlier one.
  const auto changes = world.reports("assistant_changed");
  answer->send(test::FakeAssistant::event(
      "done", R"({"userMessageId":"u1","assistantMessageId":"a1","answer":"Bonjour","proposalId":"p1"})"));
  answer->finish();
  // The queue drops its action once the answer is dealt with. From then on the live state must
  // already be empty, which is why the next check doesn't wait.
  ASSERT_TRUE(world.eventually([&] { return world.count("SELECT count(*) FROM queue_action") == 0; }));
  EXPECT_FALSE(world.facade->assistant_live());
  ASSERT_TRUE(world.eventually([&] { return world.reports("assistant_changed") > changes; }));
  conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  // The local question has given way to the server's pair, under the ids u1 and a1, and both are
  // Done.
  EXPECT_EQ(*conversation,
            (std::vector<AssistantMessage>{
                {"u1", "Où en est le devis ?", std::nullopt, std::nullopt, AssistantRole::User, AssistantMessageState::Done},
                {"a1", "Bonjour", "p1", std::nullopt, AssistantRole::Assistant, AssistantMessageState::Done}}));
  // The stored messages are numbered 1 and 2, which keeps the question ahead of its answer.
  EXPECT_EQ(world.db->query_all<std::int64_t>("SELECT seq FROM assistant_message ORDER BY seq").value(),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(world.count("SELECT count(*) FROM assistant_question"), 0);
  // Not one POST more than when the stream opened: the standing 500 was never reached.
  EXPECT_EQ(world.fake.questions().size(), posts.size()) << "sent again after its answer streamed";
}

// Three answers are lined up for one question: a stream that breaks, a 409 with Retry-After and a
// 409 without. The first two lead to another attempt and the third blocks the action until the
// user discards it.
TEST(FacadeAssistantStream, ACutStreamIsSentAgainThenAQuestionInProgressBlocksUntilDiscarded) {
  StreamWorld world;
  auto first = world.next_answer();
  const std::string busy = R"({"error":"ASSISTANT_MESSAGE_IN_PROGRESS"})";
  world.fake.answer_once(Response::json(409, busy).with_header("Retry-After", "1"));
  world.fake.answer(Response::json(409, busy));
  auto asked = world.call<AssistantMessage>([&](auto r) { world.facade->assistant_ask("Q", {"o1"}, std::move(r)); });
  ASSERT_TRUE(asked) << describe(asked);

  ASSERT_TRUE(first->wait_until_open(30s));
  // Half an answer is shown first, so that there is live text for the drop to clear.
  first->send(test::FakeAssistant::event("delta", R"({"text":"moitié"})"));
  ASSERT_TRUE(world.eventually([&] {
    auto live = world.facade->assistant_live();
    return live && live->text == "moitié";
  }));
  first->drop();
  // Cleared; sent again with the same key, then refused while in progress: with "retry-after" once
  // more, without it blocked.
  ASSERT_TRUE(world.eventually([&] { return world.count("SELECT count(*) FROM queue_action WHERE state = 'blocked'") == 1; }));
  // The half text must not stay visible once its stream is gone.
  EXPECT_FALSE(world.facade->assistant_live());
  const auto posts = world.fake.questions();
  // Exactly three: the cut stream, the refusal that asked for a delay and the one that blocked. A
  // blocked action isn't sent again by itself.
  ASSERT_EQ(posts.size(), 3u);
  // The key never changes between attempts, which lets the server tell a repeat from a new
  // question.
  for (const auto& post : posts) EXPECT_EQ(post.headers.get("idempotency-key"), asked->id);
  // The queue blocks the action first; the question's row takes the refusal's code just after.
  ASSERT_TRUE(world.eventually([&] {
    // The state and the error code are both waited for, as the code is written a little after the
    // block.
    auto now = world.conversation();
    return now && now->size() == 1 && (*now)[0].status == AssistantMessageState::Blocked &&
           (*now)[0].error.has_value();
  }));
  auto conversation = world.conversation();
  EXPECT_EQ((*conversation)[0].error, "ASSISTANT_MESSAGE_IN_PROGRESS");

  // A blocked question may be discarded, unlike a pending one, and its queue action goes with its
  // row.
  auto discarded = world.call<void>([&](auto r) { world.facade->assistant_discard(asked->id, std::move(r)); });
  ASSERT_TRUE(discarded) << describe(discarded);
  EXPECT_EQ(world.count("SELECT count(*) FROM queue_action"), 0);
  EXPECT_EQ(world.count("SELECT count(*) FROM assistant_question"), 0);
}

// A temporary failure is tried again a few times by itself; after that the question fails and
// waits for the user, whose retry starts over as a new question.
TEST(FacadeAssistantStream, AnUnavailableAssistantFailsTheFourthTimeThenARetryGoesUnderANewKey) {
  StreamWorld world;
  // The HTTP status is 200 and the error comes as an event inside the stream, so looking at the
  // status alone would miss it.
  world.fake.answer(Response::text(200, test::FakeAssistant::event("error", R"({"error":"ASSISTANT_UNAVAILABLE"})"),
                                   "text/event-stream"));
  auto asked = world.call<AssistantMessage>([&](auto r) { world.facade->assistant_ask("Q", {"o1"}, std::move(r)); });
  ASSERT_TRUE(asked) << describe(asked);
  ASSERT_TRUE(world.eventually([&] {
    auto now = world.conversation();
    return now && now->size() == 1 && (*now)[0].status == AssistantMessageState::Failed;
  }));
  EXPECT_EQ((*world.conversation())[0].error, "ASSISTANT_UNAVAILABLE");
  // The count kept in the row and the number of POSTs agree: four attempts, the last of which
  // turned the question into a failed one.
  EXPECT_EQ(world.count("SELECT unavailable_retries FROM assistant_question"), 4);
  auto posts = world.fake.questions();
  ASSERT_EQ(posts.size(), 4u);
  for (const auto& post : posts) EXPECT_EQ(post.headers.get("idempotency-key"), asked->id);

  // Replaced before the retry. With the old answer still in place, the new question would run into
  // the same failures and might not be pending when it is checked.
  world.fake.answer(Response::json(503, "{}"));  // keeps the retried question pending
  auto retried = world.call<void>([&](auto r) { world.facade->assistant_retry(asked->id, std::move(r)); });
  ASSERT_TRUE(retried) << describe(retried);
  auto conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  // The failed question has been replaced, so the list still holds a single entry.
  ASSERT_EQ(conversation->size(), 1u);
  const auto key = (*conversation)[0].id;
  EXPECT_NE(key, asked->id);
  EXPECT_EQ((*conversation)[0].status, AssistantMessageState::Pending);
  // At least five, since the 503 may already have led to further attempts. Index 4 is the first
  // POST after the four failed ones, and it must carry the new key.
  ASSERT_TRUE(world.eventually([&] { return world.fake.questions().size() >= 5; }));
  EXPECT_EQ(world.fake.questions()[4].headers.get("idempotency-key"), key);
}

// Before sending a question that has waited for long, the queue looks for it in the server's
// conversation. If it is found there with an answer, both are stored and nothing is sent.
TEST(FacadeAssistantStream, AnOldQuestionFoundAnsweredIsStoredWithoutBeingSent) {
  StreamWorld world;
  // Refused at first: the action waits, blocked, while the test makes it old.
  world.fake.answer(Response::json(403, R"({"error":"ASSISTANT_FORBIDDEN"})"));
  auto asked = world.call<AssistantMessage>(
      [&](auto r) { world.facade->assistant_ask("Où en est le devis ?", {"o1"}, std::move(r)); });
  ASSERT_TRUE(asked) << describe(asked);
  ASSERT_TRUE(world.eventually([&] { return world.count("SELECT count(*) FROM queue_action WHERE state = 'blocked'") == 1; }));
  // Queued 20 h ago, and answered meanwhile on another device.
  ASSERT_TRUE(world.db->exec("UPDATE queue_action SET created_at = created_at - 72000000"));
  const auto queued = world.count("SELECT created_at FROM queue_action");
  // Milliseconds to whole seconds, for the calendar conversion below.
  const std::time_t seconds = queued / 1000;
  std::tm tm{};
  // UTC and not local time, because the text ends in "Z". It takes 20 characters and the final
  // null, which fit in the 32 bytes.
  gmtime_r(&seconds, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The message has the question's text and the very time at which it was queued, so it can be
  // taken for the same question. The answer follows it directly.
  world.fake.page(nlohmann::json::array({
      {{"id", "u9"}, {"role", "user"}, {"text", "Où en est le devis ?"}, {"createdAt", date}},
      {{"id", "a9"}, {"role", "assistant"}, {"text", "Envoyé."}, {"proposal", {{"id", "p9"}}}},
  }));
  world.fake.answer(Response::json(500, "{}"));  // a second POST would show
  // Started before the retry, so that the line written while the queue handles the action is
  // captured.
  test::LogCapture logs(1024, spdlog::level::trace);
  // The user retries it from the queue's lists.
  auto blocked = world.call<std::vector<BlockedAction>>([&](auto r) { world.facade->queue_blocked(std::move(r)); });
  ASSERT_TRUE(blocked && blocked->size() == 1) << describe(blocked);
  // This takes the queue action's id and not the question's key, which is what the assistant's own
  // retry expects.
  auto retried = world.call<void>([&](auto r) { world.facade->queue_retry(blocked->at(0).id, std::move(r)); });
  ASSERT_TRUE(retried) << describe(retried);
  ASSERT_TRUE(world.eventually([&] { return world.count("SELECT count(*) FROM queue_action") == 0; }));
  // The one request is the first, which got the 403; the retry has added none.
  EXPECT_EQ(world.fake.questions().size(), 1u);
  auto conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  // The server's ids and the answer's card are stored, just as if the answer had been streamed
  // here.
  EXPECT_EQ(*conversation,
            (std::vector<AssistantMessage>{
                {"u9", "Où en est le devis ?", std::nullopt, std::nullopt, AssistantRole::User, AssistantMessageState::Done},
                {"a9", "Envoyé.", "p9", std::nullopt, AssistantRole::Assistant, AssistantMessageState::Done}}));
  EXPECT_EQ(world.count("SELECT count(*) FROM assistant_question"), 0);
  // Shows that the question was settled by the check for old ones and not by some other way of
  // emptying the queue.
  EXPECT_NE(logs.text().find("QueltAI: a question asked over 20 h ago is already answered, not sent again"),
            std::string::npos);
}

// A World without a login. Each method that answers through a reply must give exactly the
// not-signed-in error, and must not crash or leave the caller waiting.
TEST(FacadeAssistant, SignedOutEveryMethodSaysSo) {
  World world;
  const auto not_signed_in = QueltError::not_signed_in();
  auto conversation =
      world.call<std::vector<AssistantMessage>>([&](auto r) { world.facade->assistant_conversation(std::move(r)); });
  ASSERT_FALSE(conversation);
  EXPECT_EQ(conversation.error(), not_signed_in);
  auto asked = world.call<AssistantMessage>([&](auto r) { world.facade->assistant_ask("Bonjour", {"o1"}, std::move(r)); });
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), not_signed_in);
  auto retried = world.call<void>([&](auto r) { world.facade->assistant_retry("k", std::move(r)); });
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), not_signed_in);
  auto discarded = world.call<void>([&](auto r) { world.facade->assistant_discard("k", std::move(r)); });
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error(), not_signed_in);
  auto status = world.call<AssistantStatus>([&](auto r) { world.facade->assistant_status(std::move(r)); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), not_signed_in);
  auto refreshed = world.call<void>([&](auto r) { world.facade->assistant_refresh(std::move(r)); });
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), not_signed_in);
  // This one returns its value directly and has no way to give an error, so it is simply empty.
  EXPECT_FALSE(world.facade->assistant_live());
  auto card = world.call<std::optional<ProposalInfo>>([&](auto r) { world.facade->assistant_proposal("p1", std::move(r)); });
  ASSERT_FALSE(card);
  EXPECT_EQ(card.error(), not_signed_in);
  auto reply = world.call<ProposalReply>([&](auto r) { world.facade->assistant_confirm("p1", 1, std::move(r)); });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), not_signed_in);
  reply = world.call<ProposalReply>([&](auto r) { world.facade->assistant_cancel("p1", std::move(r)); });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), not_signed_in);
}

// After a logout the old state's assistant reports nothing more; a new sign-in opens it again on the
// same stored questions.
TEST(FacadeAssistant, LogoutStopsTheReportsAndSignInReopens) {
  // The standing 503 keeps the question unanswered, so its row is still there when the user logs
  // out.
  AssistantWorld world;
  auto asked = world.ask("Bonjour", {"o1"});
  ASSERT_TRUE(asked) << describe(asked);
  // Waits for the report about the new question; if it came during the logout, it would blur the
  // count taken afterwards.
  ASSERT_TRUE(world.changed_since(0));
  auto out = world.call<void>([&](auto r) { world.facade->logout(std::move(r)); });
  ASSERT_TRUE(out) << describe(out);
  const auto reports = world.calls->count("assistant_changed");
  // The questions are the account's: they stay in its database after a logout.
  EXPECT_EQ(world.db->query_one<std::int64_t>("SELECT COUNT(*) FROM assistant_question"), 1);
  // Changed through the test's own connection, which outlives the logout; value() throws if the
  // update fails.
  world.db->execute("UPDATE assistant_question SET state = 'failed'").value();
  EXPECT_EQ(world.calls->count("assistant_changed"), reports);

  auto account = world.login();
  ASSERT_TRUE(account) << describe(account);
  auto conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  ASSERT_EQ(conversation->size(), 1u);
  // The same id proves that the second sign-in opened the old database again and didn't start an
  // empty one.
  EXPECT_EQ((*conversation)[0].id, asked->id);
}

// ---- against a plain HTTP/1.1 server of Python's that serves one connection at a time ----

// The desktop restored against the plain server, as an independent service runs one.
struct PlainServerWorld : World {
  // Puts a session in the store and restores it, so no login page is needed. The restore is given
  // the plain server's address and not that of the fake service.
  explicit PlainServerWorld(test::PlainStreamServer& server) {
    const auto in_an_hour = std::chrono::system_clock::now() + 1h;
    // The entry holds the address, the user, the refresh token, the access token and its expiry in
    // seconds since 1970. With an hour left, the access token can be used as it is.
    store->put(*keychain::entry_for(server.base_url()),
               {server.base_url(), "u1", "r0", test::jwt_for("u1"),
                static_cast<std::uint64_t>(std::chrono::system_clock::to_time_t(in_an_hour))});
    // Waited for here, so a world that has been built is signed in; a failed restore throws.
    Pending<AccountInfo> restored;
    facade->restore(server.base_url(), restored.reply(loop));
    auto account = restored.get();
    if (!account) throw std::runtime_error(describe(account));
  }
  Outcome<std::vector<AssistantMessage>> conversation() {
    return call<std::vector<AssistantMessage>>([&](auto r) { facade->assistant_conversation(std::move(r)); });
  }
};

// The status read as the assistant's page makes it when a question is asked: the server holds it
// until the question's request waits on a connection of its own, then keeps the status's connection
// for the next request; the question must still be answered at once, and sent once.
TEST(FacadeAssistantPlainServer, AQuestionAskedBesideAStatusReadIsAnsweredWhateverTheFraming) {
  using Framing = test::PlainStreamServer::Framing;
  // A complete answer in four events: one tool step, two pieces of text and the end, whose answer
  // equals the two pieces joined.
  const std::vector<std::string> events{
      test::FakeAssistant::event("status", R"({"phase":"tool","label":"Recherche"})"),
      test::FakeAssistant::event("delta", R"({"text":"Bon"})"), test::FakeAssistant::event("delta", R"({"text":"jour"})"),
      test::FakeAssistant::event("done", R"({"userMessageId":"u1","assistantMessageId":"a1","answer":"Bonjour"})")};
  const std::string post = "POST /v1/me/assistant/conversation/messages";
  // The three ways HTTP/1.1 can mark the end of a body: chunks, a given length or the closing of
  // the connection. Each gets a new server and a new world, so no connection carries over.
  for (Framing framing : {Framing::Chunked, Framing::Length, Framing::Close}) {
    SCOPED_TRACE(test::PlainStreamServer::name(framing));
    test::PlainStreamServer server(framing, 0ms, events, {.access_token = test::jwt_for("u1")});
    PlainServerWorld world(server);
    // The status is started but not waited for: the server holds it until the question's request
    // is there, so waiting here would block the test before it can ask.
    Pending<AssistantStatus> status;
    world.facade->assistant_status(status.reply(world.loop));
    // The question may be asked only once the server has the status request, or the two wouldn't
    // overlap as intended.
    ASSERT_TRUE(test::eventually([&] {
      const auto requests = server.requests();
      return !requests.empty() && requests.back() == "GET /v1/me/assistant";
    }));

    auto asked = world.call<AssistantMessage>([&](auto r) { world.facade->assistant_ask("Bonjour", {"o1"}, std::move(r)); });
    ASSERT_TRUE(asked) << describe(asked);
    // The answer takes a second or two; a request left unread would wait for the read limit (60 s)
    // and go again, so the safety net stays below it.
    const bool answered = test::eventually(
        [&] {
          auto now = world.conversation();
          // Two entries mean that the question and its answer have both been stored; the question
          // alone would be one.
          return now && now->size() == 2;
        },
        45s);
    EXPECT_TRUE(answered) << "no answer before the read limit";
    // Without an answer there may be no second message, and reading index 1 below would go out of
    // range.
    if (!answered) continue;
    const auto conversation = world.conversation();
    EXPECT_EQ((*conversation)[1].text, "Bonjour");
    EXPECT_EQ((*conversation)[1].role, AssistantRole::Assistant);
    const auto requests = server.requests();
    // Counts the exact request line, so the status reads and other requests don't matter.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), post), 1) << "the question went more than once";
    // Lets the status call finish before the world and the server it uses are destroyed.
    status.get();  // answered, whatever it said
  }
}

}  // namespace
}  // namespace quelt::ffi
