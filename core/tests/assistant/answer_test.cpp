// test-label: unit
#include <gtest/gtest.h>

#include "assistant.hpp"
#include "assistant/lane.hpp"
#include "datadir.hpp"
#include "support/temp_dir.hpp"

namespace quelt::assistant {
namespace {

TEST(AnswerStream, DatesToTheMillisecond) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // An offset is taken off to reach UTC, so "-00:30" adds 1,800,000 ms, and digits beyond the
  // millisecond are cut, not rounded. A day from 1 to 31 is accepted whatever the month and runs
  // on, as does second 60. Hour 24, minute 60 and second 61 are refused, as are a missing offset,
  // one without its colon, and a space in place of the "T".
  const std::vector<Case> cases = {
      {"2025-01-01T00:00:00Z", 1'735'689'600'000},
      {"2025-01-01T01:00:00.5+01:00", 1'735'689'600'500},
      {"2025-01-01t00:00:00.12z", 1'735'689'600'120},
      {"2025-01-01T00:00:00.123456-00:30", 1'735'691'400'123},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"2025-02-31T00:00:00Z", 1'740'960'000'000},  // runs on to 3 March
      {"2024-02-29T12:00:60Z", 1'709'208'060'000},
      {"2025-01-01 00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00.123", std::nullopt},
      {"2025-01-01T00:00:00", std::nullopt},
      {"2025-01-01T00:00:00.Z", std::nullopt},
      {"2025-01-01T00:00:00+0100", std::nullopt},
      {"2025-01-01T00:00:00ZZ", std::nullopt},
      {"2025-01-00T00:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T00:60:00Z", std::nullopt},
      {"2025-01-01T00:00:61Z", std::nullopt},
      {"20x5-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_ms(c.text), c.ms) << c.text;
}

// Looks in a page of the conversation for a question with the same trimmed text, dated no earlier
// than five minutes before it was asked here, and directly followed by an assistant's answer that
// is complete or has no state.
TEST(AnswerStream, OldQuestionFoundInThePage) {
  const std::int64_t asked = *rfc3339_ms("2025-01-01T10:00:00Z");
  auto user = [](std::string id, std::string text, std::string at) {
    return PageMessage{std::move(id), "user", std::move(text), std::nullopt, std::nullopt, std::move(at)};
  };
  auto reply = [](std::string id, std::optional<std::string> state = std::nullopt) {
    return PageMessage{std::move(id), "assistant", "réponse", std::move(state), std::nullopt, std::nullopt};
  };
  // Gives the ids as "question>answer", or "-" when nothing was found, so that each row needs only
  // one string.
  auto found = [](const CheckResult& r) -> std::string {
    if (const auto* a = std::get_if<CheckResult::Answered>(&r.value)) return a->question.id + ">" + a->answer.id;
    return "-";
  };
  struct Case {
    const char* name;
    Page page;
    std::string expected;
  };
  // The latest matching question decides: when the same text was asked twice and the second has no
  // answer yet, the first one's answer does not count. A later message that fails the date test is
  // no match, so the search goes on past it to u1. The limit itself is included: 300,000 ms before
  // passes, 300,001 does not.
  const std::vector<Case> cases = {
      {"answered", {{user("u1", " Q ", "2025-01-01T10:00:00Z"), reply("a1")}}, "u1>a1"},
      {"5 min before", {{user("u1", "Q", "2025-01-01T09:55:00Z"), reply("a1", "complete")}}, "u1>a1"},
      {"5 min 1 ms before", {{user("u1", "Q", "2025-01-01T09:54:59.999Z"), reply("a1")}}, "-"},
      {"last message", {{reply("a0"), user("u1", "Q", "2025-01-01T10:00:00Z")}}, "-"},
      {"asked twice, latest unanswered",
       {{user("u1", "Q", "2025-01-01T10:00:00Z"), reply("a1"), user("u2", "Q", "2025-01-01T10:01:00Z")}},
       "-"},
      {"followed by a user", {{user("u1", "Q", "2025-01-01T10:00:00Z"), user("u2", "R", "2025-01-01T10:00:00Z")}}, "-"},
      {"answer not complete", {{user("u1", "Q", "2025-01-01T10:00:00Z"), reply("a1", "error")}}, "-"},
      {"other text", {{user("u1", "Q?", "2025-01-01T10:00:00Z"), reply("a1")}}, "-"},
      {"no date", {{user("u1", "Q", ""), reply("a1")}}, "-"},
      {"later non-candidates passed over",
       {{user("u1", "Q", "2025-01-01T10:00:00Z"), reply("a1"), user("u2", "Q", "2024-01-01T10:00:00Z"), reply("a2")}},
       "u1>a1"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(answered_in(c.page, "Q", asked)), c.expected) << c.name;
}

TEST(AnswerStream, LastNamedEvent) {
  struct Case {
    std::string body;
    std::optional<LastEvent> expected;
  };
  // Data lines of one event are joined with a line feed, and one space after the colon is dropped,
  // so "data:  y" gives " y". The name is trimmed at both ends, and a second name in the same
  // block replaces the first. Data without a name is passed over, and an event that the text ends
  // without closing still counts.
  const std::vector<Case> cases = {
      {"event: delta\ndata: {}\n\nevent: done\ndata: {\"a\":1}\n\ndata: stray\n\n", LastEvent{"done", "{\"a\":1}"}},
      {"event: done\ndata: {\ndata: }\n\n", LastEvent{"done", "{\n}"}},
      {"event:done\ndata:x\ndata:  y\n", LastEvent{"done", "x\n y"}},
      {"event: delta\r\ndata: a\r\n\r\nevent: error\r\ndata: b\r\n\r\n", LastEvent{"error", "b"}},
      {"event: a\nevent:  done \nid: 3\n: comment\ndata: z\r", LastEvent{"done", "z"}},
      {"event: done\n\n", LastEvent{"done", ""}},
      {"data: only\n\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(last_event(c.body), c.expected) << c.body;
}

class StoreAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_db.emplace(datadir::open_state(m_dir.path()).value());
    // The spaces around the question are deliberate: the action keeps them while the row written
    // by question_row does not, so a test can tell which of the two the stored text came from.
    m_action = question_action("  Bonjour ", {"o1"});
  }
  void question_row() {
    ASSERT_TRUE(m_db->execute("INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at) "
                              "VALUES (?1, 'Bonjour', '[\"o1\"]', 1)",
                              m_action.key));
  }
  // Runs in a transaction as the queue does, committed only on success.
  Result<std::optional<std::string>> store(std::string_view body) {
    auto tx = m_db->begin(sqlite::Begin::Immediate).value();
    auto out = store_answer(*m_db, m_action.key, m_action, body);
    // An error leaves the transaction uncommitted. The tests that follow a successful store
    // therefore read what the queue would have kept.
    if (out) {
      EXPECT_TRUE(tx.commit());
    }
    return out;
  }
  // Puts state, error and retry count in one string, such as "pending - 2", with "-" for no error.
  // It gives "none" once the row is gone, which is how a finished question looks.
  std::string question_state() {
    auto row = m_db->query_optional<std::string>(
                       "SELECT state || ' ' || COALESCE(error, '-') || ' ' || unavailable_retries FROM assistant_question")
                   .value();
    return row.value_or("none");
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    auto rows = m_db->query_all<std::string>(
                        "SELECT id || '|' || seq || '|' || role || '|' || text || '|' || state || '|' || "
                        "COALESCE(proposal_id, '-') FROM assistant_message ORDER BY seq")
                    .value();
    return rows;
  }
  // "finished", the code returned to the queue, or the error.
  static std::string shown(const Result<std::optional<std::string>>& out) {
    if (!out) return "error " + out.error().debug();
    return out->value_or("finished");
  }
  static std::string done(const std::string& data) { return "event: done\ndata: " + data + "\n\n"; }

  // Declared before the connection, so that the connection is closed before the directory goes.
  test::TempDir m_dir;
  std::optional<sqlite::Connection> m_db;
  queue::Action m_action;
};

TEST_F(StoreAnswerTest, DoneStoresTheQuestionAndTheAnswer) {
  question_row();
  // A complete answer moves the question out of its own table: both messages are stored under the
  // service's ids, and the question row is deleted.
  ASSERT_EQ(shown(store(done(R"({"userMessageId":"u1","assistantMessageId":"a1","answer":"Salut","proposalId":"p1"})"))), "finished");
  EXPECT_EQ(messages(), (std::vector<std::string>{"u1|1|user|Bonjour|complete|-", "a1|2|assistant|Salut|complete|p1"}));
  EXPECT_EQ(question_state(), "none");
}

TEST_F(StoreAnswerTest, LocalIdsAndTheActionsQuestion) {
  // No question row: the action's question as stored, untrimmed.
  ASSERT_TRUE(store(done(R"({"answer":5,"truncated":false,"userMessageId":7})")));
  const std::string k = m_action.key;
  EXPECT_EQ(messages(), (std::vector<std::string>{"local:" + k + ":q|1|user|  Bonjour |complete|-",
                                                 "local:" + k + ":a|2|assistant||complete|-"}));
}

TEST_F(StoreAnswerTest, WithoutAnyQuestionTheAnswerAloneTakesSeqTwo) {
  // Neither a row nor the action holds the question now. The answer still takes position 2,
  // leaving 1 free for the question it belongs to.
  m_action.body = queue::Payload::json({{"clientKey", m_action.key}});
  ASSERT_TRUE(store(done(R"({"assistantMessageId":"a1","answer":"x"})")));
  EXPECT_EQ(messages(), (std::vector<std::string>{"a1|2|assistant|x|complete|-"}));
}

TEST_F(StoreAnswerTest, TruncatedOnlyMarksTheQuestionAnswered) {
  question_row();
  // The answer sent along with "truncated" is not stored. The row stays, marked answered and
  // dated, instead of being deleted as after a full answer.
  ASSERT_TRUE(store(done(R"({"truncated":true,"answer":"x"})")));
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(question_state(), "answered - 0");
  EXPECT_EQ(m_db->query_one<bool>("SELECT answered_at > 0 FROM assistant_question").value(), true);
}

TEST_F(StoreAnswerTest, FailuresAndRetries) {
  // The code is cut at 120 characters, not bytes: the 119 letters and the two-byte "é" stay whole.
  // A cut at 120 bytes would split that letter and leave invalid UTF-8.
  const std::string long_code = std::string(119, 'C') + "éXYZ" + std::string(77, 'D');
  struct Case {
    std::string body;
    std::string state;
  };
  // A stream without a usable last event fails as incomplete: nothing at all, only a delta, "done"
  // with null or broken JSON, or an error whose code is not a string. These count as finished for
  // the queue, because the failure is kept in the question's row.
  const std::vector<Case> cases = {
      {"", "failed ASSISTANT_STREAM_INCOMPLETE 0"},
      {"event: delta\ndata: {\"text\":\"a\"}\n\n", "failed ASSISTANT_STREAM_INCOMPLETE 0"},
      {done("null"), "failed ASSISTANT_STREAM_INCOMPLETE 0"},
      {done("{"), "failed ASSISTANT_STREAM_INCOMPLETE 0"},
      {"event: error\ndata: {\"error\":5}\n\n", "failed ASSISTANT_STREAM_INCOMPLETE 0"},
      {"event: error\ndata: {\"error\":\"ASSISTANT_QUOTA_EXCEEDED\"}\n\n", "failed ASSISTANT_QUOTA_EXCEEDED 0"},
      {"event: error\ndata: {\"error\":\"" + long_code + "\"}\n\n", "failed " + std::string(119, 'C') + "é 0"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_db->exec("DELETE FROM assistant_question"));
    question_row();
    EXPECT_EQ(shown(store(c.body)), "finished") << c.body;
    EXPECT_EQ(question_state(), c.state) << c.body;
  }

  ASSERT_TRUE(m_db->exec("DELETE FROM assistant_question"));
  question_row();
  const std::string unavailable = "event: error\r\ndata: {\"error\":\"ASSISTANT_UNAVAILABLE\"}\r\n\r\n";
  // The first three refusals hand the code back and leave the question pending, with the count
  // raised each time. The fourth ends it as failed, so the row must be kept between the calls for
  // the count to add up.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(shown(store(unavailable)), "ASSISTANT_UNAVAILABLE");
    EXPECT_EQ(question_state(), "pending - " + std::to_string(i));
  }
  EXPECT_EQ(shown(store(unavailable)), "finished");
  EXPECT_EQ(question_state(), "failed ASSISTANT_UNAVAILABLE 4");
}

TEST_F(StoreAnswerTest, ADatabaseErrorIsReturned) {
  question_row();
  // The trigger makes the insert of a message fail inside SQLite. The error must come out as it
  // is, not be stored as a failed question.
  ASSERT_TRUE(m_db->exec("CREATE TRIGGER refuse BEFORE INSERT ON assistant_message BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto out = store(done(R"({"answer":"x"})"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<error::Sqlite>());
}

}  // namespace
}  // namespace quelt::assistant
