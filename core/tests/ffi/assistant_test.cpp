// test-label: net
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "assistant.hpp"
#include "datadir.hpp"
#include "ffi.hpp"
#include "ffi/facade.hpp"
#include "support/facade_world.hpp"

namespace quelt::ffi {
namespace {

using namespace std::chrono_literals;
using namespace test_world;
using test::Response;

// A signed-in desktop whose questions stay queued: the service refuses them for now (503).
struct AssistantWorld : World {
  AssistantWorld() {
    service.route("POST", std::string(assistant::kQuestionPath), Response::json(503, R"({"error":"BUSY"})"));
    auto account = login();
    if (!account) throw std::runtime_error(describe(account));
    db.emplace(datadir::open_state((*facade->signed_in())->session().dir()).value());
  }
  ~AssistantWorld() { db.reset(); }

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
    ASSERT_TRUE(db->execute("INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at, "
                            "state, error) VALUES (?1, 'Où en est le devis ?', '[\"o1\"]', ?2, 'failed', "
                            "'ASSISTANT_UNAVAILABLE')",
                            key, asked_at));
  }
  // Waits for one more assistant_changed call than `before`.
  bool changed_since(int before) {
    return test::eventually([&] { return calls->count("assistant_changed") > before; }, 20s);
  }

  std::optional<sqlite::Connection> db;
};

TEST(FacadeAssistant, QuestionsAndTheirChangeReports) {
  AssistantWorld world;
  EXPECT_EQ(world.calls->count("assistant_changed"), 0);  // opening the assistant reports nothing

  auto before = world.calls->count("assistant_changed");
  auto asked = world.ask("  Où en est le devis ?\n", {"o1", "o2"});
  ASSERT_TRUE(asked) << describe(asked);
  EXPECT_EQ(asked->text, "Où en est le devis ?");
  EXPECT_EQ(asked->role, AssistantRole::User);
  EXPECT_EQ(asked->status, AssistantMessageState::Pending);
  EXPECT_FALSE(asked->error);
  EXPECT_FALSE(asked->proposal_id);
  EXPECT_TRUE(world.changed_since(before));

  auto conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  EXPECT_EQ(*conversation, std::vector<AssistantMessage>{*asked});

  // A pending question cannot be discarded; an unknown key cannot be retried.
  auto discarded = world.discard(asked->id);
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
  world.failed_question("k-failed", 1);
  conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  ASSERT_EQ(conversation->size(), 3u);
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
  EXPECT_EQ(world.db->query_one<std::int64_t>("SELECT COUNT(*) FROM assistant_question WHERE client_key = 'k-dropped'"),
            0);
}

TEST(FacadeAssistant, RefusalsStoreNothing) {
  AssistantWorld world;
  struct Case {
    std::string question;
    std::vector<std::string> organisations;
    std::string message;
  };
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
  auto pending = world.call<std::vector<PendingAction>>(
      [&](auto r) { world.facade->queue_pending_status(std::move(r)); });
  ASSERT_TRUE(pending) << describe(pending);
  EXPECT_TRUE(pending->empty());
}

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
}

// After a logout the old state's assistant reports nothing more; a new sign-in opens it again on the
// same stored questions.
TEST(FacadeAssistant, LogoutStopsTheReportsAndSignInReopens) {
  AssistantWorld world;
  auto asked = world.ask("Bonjour", {"o1"});
  ASSERT_TRUE(asked) << describe(asked);
  ASSERT_TRUE(world.changed_since(0));
  auto out = world.call<void>([&](auto r) { world.facade->logout(std::move(r)); });
  ASSERT_TRUE(out) << describe(out);
  const auto reports = world.calls->count("assistant_changed");
  // The questions are the account's: they stay in its database after a logout.
  EXPECT_EQ(world.db->query_one<std::int64_t>("SELECT COUNT(*) FROM assistant_question"), 1);
  world.db->execute("UPDATE assistant_question SET state = 'failed'").value();
  EXPECT_EQ(world.calls->count("assistant_changed"), reports);

  auto account = world.login();
  ASSERT_TRUE(account) << describe(account);
  auto conversation = world.conversation();
  ASSERT_TRUE(conversation) << describe(conversation);
  ASSERT_EQ(conversation->size(), 1u);
  EXPECT_EQ((*conversation)[0].id, asked->id);
}

}  // namespace
}  // namespace quelt::ffi
