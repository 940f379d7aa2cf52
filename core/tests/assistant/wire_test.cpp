// test-label: unit
#include "assistant/wire.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/session_world.hpp"

namespace quelt::assistant {
namespace {

using nlohmann::json;

// Flattens a status into one line so each case is a single comparison; a failed decoding gives the
// error's name. The offline flag is left out and checked apart.
std::string describe_status(const Result<Status>& s) {
  if (!s) return test::describe(s.error());
  std::string out = fmt::format("{} {} {} {} {}", s->enabled, s->healthy, s->remaining_today, s->voice, s->demo);
  for (const auto& o : s->organisations) out += " " + o.id + "=" + o.name;
  return out;
}

// Unknown fields are ignored, but a known field of the wrong type fails the whole status.
TEST(AssistantWire, StatusDecoding) {
  const std::string orgs = R"("organisations":[{"id":"o1","name":"Acme","extra":1}])";
  struct Case {
    std::string body;
    std::string expected;
  };
  // voice and demo may be absent and then read as false, but null or a string in their place is
  // refused. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and is
  // refused rather than wrapped. A repeated key is refused too, since either value could be meant.
  const std::vector<Case> cases = {
      {R"({"enabled":true,"healthy":false,"remainingToday":12,)" + orgs + "}", "true false 12 false false o1=Acme"},
      {R"({"enabled":true,"healthy":true,"remainingToday":-3,"organisations":[],"voice":true,"demo":true,"x":null})",
       "true true -3 true true"},
      {R"({"enabled":true,"healthy":true,"remainingToday":2.5,"organisations":[]})", "Json"},
      {R"({"enabled":true,"healthy":true,"organisations":[]})", "Json"},
      {R"({"enabled":true,"healthy":true,"remainingToday":9223372036854775808,"organisations":[]})", "Json"},
      {R"({"enabled":true,"healthy":true,"remainingToday":1,"organisations":[],"voice":null})", "Json"},
      {R"({"enabled":true,"healthy":true,"remainingToday":1,"organisations":[],"demo":"yes"})", "Json"},
      {R"({"enabled":true,"enabled":false,"healthy":true,"remainingToday":1,"organisations":[]})", "Json"},
      {R"({"enabled":"true","healthy":true,"remainingToday":1,"organisations":[]})", "Json"},
      {R"({"enabled":true,"healthy":true,"remainingToday":1,"organisations":[{"id":"o1"}]})", "Json"},
      {R"({"enabled":true,"healthy":true,"remainingToday":1,"organisations":["o1"]})", "Json"},
      {R"([])", "Json"},
      {"not json", "Json"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_status(decode_status(c.body)), c.expected) << c.body;
  // The body says nothing about being offline; decoding leaves the flag false, and it is set when
  // a stored copy is served.
  EXPECT_FALSE(decode_status(R"({"enabled":true,"healthy":true,"remainingToday":1,"organisations":[]})")->offline);
}

TEST(AssistantWire, PageDecoding) {
  // id and role are required. For the other fields null and absent mean the same: m2 has nulls and
  // m3 leaves text out, and both give no value. The unknown "next" is ignored.
  auto page = decode_page(R"({"messages":[
      {"id":"m1","role":"user","text":"Bonjour","state":"complete","createdAt":"2026-01-02T03:04:05Z"},
      {"id":"m2","role":"assistant","text":null,"state":null,"proposal":null,"createdAt":null},
      {"id":"m3","role":"assistant","proposal":{"id":"p1","x":[1]}}
    ],"next":"ignored"})");
  ASSERT_TRUE(page) << page.error().debug();
  ASSERT_EQ(page->messages.size(), 3u);
  EXPECT_EQ(page->messages[0],
            (PageMessage{"m1", "user", "Bonjour", "complete", std::nullopt, "2026-01-02T03:04:05Z"}));
  EXPECT_EQ(page->messages[1], (PageMessage{"m2", "assistant", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // In this notation a list of pairs starting with a string becomes an object, while {1} becomes
  // the array [1]. The proposal is kept as raw JSON, unknown fields included.
  EXPECT_EQ(page->messages[2].proposal, json({{"id", "p1"}, {"x", {1}}}));
  EXPECT_EQ(page->messages[2].text, std::nullopt);

  // In turn: no role, no id, a numeric text, messages as an object, no messages at all, a repeated
  // key, and a message that is not an object.
  for (const char* bad : {R"({"messages":[{"id":"m1"}]})", R"({"messages":[{"role":"user"}]})",
                          R"({"messages":[{"id":"m1","role":"user","text":5}]})", R"({"messages":{}})", R"({})",
                          R"({"messages":[{"id":"m1","role":"user","id":"m2"}]})", R"({"messages":["m1"]})"}) {
    EXPECT_EQ(test::describe(decode_page(bad)), "Json") << bad;
  }
}

// The id goes into the request path unescaped, so anything that could change the path must be
// refused first.
TEST(AssistantWire, CardPaths) {
  const std::string refused = "InvalidInput:QueltAI : identifiant de carte invalide";
  struct Case {
    std::string id;
    std::string suffix;
    std::string expected;
  };
  // Accepted ids have 1 to 80 characters among ASCII letters, digits, dash and underscore: 80
  // passes and 81 does not. Dots, slashes, accents and the percent sign are refused, so neither
  // ".." nor an encoded slash gets into the path.
  const std::vector<Case> cases = {
      {"p1", "/confirm", "/v1/me/assistant/proposals/p1/confirm"},
      {"p1", "", "/v1/me/assistant/proposals/p1"},
      {"AZaz09-_", "/cancel", "/v1/me/assistant/proposals/AZaz09-_/cancel"},
      {std::string(80, 'a'), "", "/v1/me/assistant/proposals/" + std::string(80, 'a')},
      {std::string(81, 'a'), "", refused},
      {"", "", refused},
      {"a/b", "", refused},
      {"a b", "", refused},
      {"a.b", "", refused},
      {"carté", "", refused},
      {"..", "", refused},
      {"a%2F", "", refused},
  };
  for (const auto& c : cases) {
    auto path = proposal_path(c.id, c.suffix);
    // Either the path or the error's description, so accepted and refused ids share one table.
    EXPECT_EQ(path ? *path : test::describe(path.error()), c.expected) << c.id;
  }
}

TEST(AssistantWire, CardsAndReplies) {
  struct Case {
    std::string body;
    std::optional<std::string> described;  // id kind state version title
  };
  // id, state and version are required; kind and title are optional. A missing or non-text kind
  // becomes empty, which explains the double space in "p1  READY". A title that is not text counts
  // as absent and prints as a dash. The version must be a JSON integer within 64 signed bits, so
  // 3.0, "3" and 2^63 all give no card.
  const std::vector<Case> cases = {
      {R"({"proposal":{"id":"p1","kind":"invoice","state":"READY","version":3,"title":"Facture"}})",
       "p1 invoice READY 3 Facture"},
      {R"({"proposal":{"id":"p1","state":"READY","version":-2,"title":5}})", "p1  READY -2 -"},
      {R"({"proposal":{"id":"p1","kind":7,"state":"READY","version":9223372036854775807}})",
       "p1  READY 9223372036854775807 -"},
      {R"({"proposal":{"id":"p1","state":"READY","version":9223372036854775808}})", std::nullopt},
      {R"({"proposal":{"id":"p1","state":"READY","version":3.0}})", std::nullopt},
      {R"({"proposal":{"id":"p1","state":"READY","version":"3"}})", std::nullopt},
      {R"({"proposal":{"id":"p1","state":"READY"}})", std::nullopt},
      {R"({"proposal":{"id":1,"state":"READY","version":1}})", std::nullopt},
      {R"({"proposal":{"id":"p1","version":1}})", std::nullopt},
      {R"({"proposal":null})", std::nullopt},
      {R"({"proposal":[]})", std::nullopt},
      {R"([{"proposal":{"id":"p1","state":"READY","version":1}}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto card = proposal_of(json::parse(c.body));
    std::optional<std::string> described;
    if (card) {
      described = fmt::format("{} {} {} {} {}", card->id, card->kind, card->state, card->version,
                              card->title.value_or("-"));
      // raw is the inner proposal object, not the envelope around it.
      EXPECT_EQ(card->raw, json::parse(c.body)["proposal"]);
    }
    EXPECT_EQ(described, c.described) << c.body;
  }

  api::ApiResponse answer;
  answer.status = 409;
  // The text has 119 + 3 + 78 = 200 characters. The reply keeps 120 of them: the 119 e's and the
  // first accented letter, which takes two bytes in UTF-8. A cut at 120 bytes would have split
  // that letter.
  const std::string long_error = std::string(119, 'e') + "éèà" + std::string(78, 'x');
  answer.body = std::make_shared<const std::string>(
      json({{"error", long_error}, {"proposal", {{"id", "p1"}, {"state", "DONE"}, {"version", 4}}}}).dump());
  auto reply = reply_of(answer);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.error, std::string(119, 'e') + "é");
  ASSERT_TRUE(reply.proposal);
  EXPECT_EQ(reply.proposal->version, 4);

  answer.body = std::make_shared<const std::string>(R"({"error":{"code":1}})");
  reply = reply_of(answer);
  // An error that is not text is dropped, not converted or reported as a failure.
  EXPECT_EQ(reply.error, std::nullopt);
  EXPECT_EQ(reply.proposal, std::nullopt);
  answer.body = std::make_shared<const std::string>("<html>");
  answer.status = 502;
  // A body that is not JSON still gives a reply, with the status as its only content.
  reply = reply_of(answer);
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.error, std::nullopt);
}

TEST(AssistantWire, SuccessCheckAndOfflineTurn) {
  api::ApiResponse answer;
  // Both ends of the 2xx range count as success.
  for (std::uint16_t status : {200, 204, 299}) {
    answer.status = status;
    EXPECT_TRUE(expect_success(answer, "carte QueltAI"));
  }
  // Informational and redirect statuses are refused like the error ones.
  for (std::uint16_t status : {101, 304, 404, 500}) {
    answer.status = status;
    EXPECT_EQ(test::describe(expect_success(answer, "carte QueltAI")),
              "InvalidResponse:carte QueltAI : HTTP " + std::to_string(status));
  }
  // A transport failure means that no answer came, so it becomes Offline with the caller's
  // sentence.
  auto offline = online(std::unexpected(error::Error(error::TransportError::make(
                            error::TransportError::Kind::Connect, "refused"))),
                        kOfflineSentence);
  ASSERT_FALSE(offline);
  ASSERT_TRUE(offline.error().is<error::Offline>());
  EXPECT_EQ(offline.error().display(), "Hors ligne : QueltAI revient avec le réseau.");
  // Other errors pass through unchanged; a revoked session must not look like a network problem.
  EXPECT_EQ(test::describe(online(std::unexpected(error::Error(error::Revoked{})), kOfflineSentence)), "Revoked");
  answer.status = 503;
  // A 503 is still an answer from the server, so online() returns it as it is.
  EXPECT_EQ(online(answer, kOfflineSentence)->status, 503);
}

}  // namespace
}  // namespace quelt::assistant
