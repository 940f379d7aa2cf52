// The assistant's conversation on a disk file system, each against its reference in the same run:
// - the conversation over 1,000 stored messages and 100 questions (20 of them queued) beside the two
//   bare SELECTs plus the queue's pending and blocked rows (target: at most 1.5×);
// - a refresh storing a page of 100 over 1,000 stored messages beside the same GET plus a bare
//   transaction deleting and inserting the same rows (target: at most 1.5×).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "api.hpp"
#include "assistant.hpp"
#include "datadir.hpp"
#include "queue.hpp"
#include "support/fake_assistant.hpp"
#include "support/session_world.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Each benchmark builds a fresh Account, times a bare reference and then the assistant's own call
// in every round, and reports both medians with their ratio. The Account's own connection seeds
// the tables and runs the reference SQL, while the assistant is built on the same session and
// queue. Seeding stays outside the timed spans. The conversation benchmark seeds once before its
// rounds; the refresh benchmark seeds again before each timed call, because both of its sides
// replace the rows.
constexpr int kMessages = 1000;
constexpr int kQuestions = 100;
constexpr int kQueued = 20;
constexpr int kPage = 100;
constexpr int kRounds = 100;

// Initialised before the benchmarks run, so log lines below warning level add nothing to the timed
// calls.
const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// Takes a copy, so sorting leaves the caller's samples in order. Needs at least one sample; with
// an even count it returns the upper of the two middle values, index 50 for 100 rounds.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Replaces the stored messages with kMessages older ones.
void store_messages(sqlite::Connection& conn) {
  // One transaction around the delete and the 1000 inserts: a single commit to disk instead of one
  // per row.
  auto tx = conn.begin(sqlite::Begin::Immediate).value();
  conn.execute("DELETE FROM assistant_message").value();
  auto insert = conn.prepare(
                        "INSERT INTO assistant_message (id, seq, role, text, state, proposal_id, stored_at) VALUES "
                        "(?1, ?2, ?3, ?4, NULL, NULL, 1)")
                    .value();
  // Even indices are user messages and odd ones assistant messages. The "stored-" ids never match
  // the "page-" ids of the served page, so a refresh finds none of its rows already there.
  for (int i = 0; i < kMessages; ++i) {
    insert.bind_all("stored-" + std::to_string(i), i, i % 2 ? "assistant" : "user", std::string(400, 'a')).value();
    insert.run().value();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
  }
  tx.commit().value();
}

// Members are initialised in this order and destroyed in reverse: the fake service, the session,
// the queue and the connection all use the world, so it must come first.
struct Account {
  test::World world;
  test::FakeAssistant fake{world.service};
  session::Session session = world.open(test::tokens_of("a", "r", 3600s));
  queue::Queue queue = queue::Queue::open(world.dir).value();
  sqlite::Connection conn = datadir::open_state(world.dir).value();
};

// Questions, the first kQueued of them with their queued actions (no handler: they stay pending).
void store_questions(Account& account) {
  for (int i = 0; i < kQuestions; ++i) {
    auto action = assistant::question_action("question " + std::to_string(i), {"o1"});
    // Copied before the action is moved into the queue: the insert below still needs the key, and
    // reads it by reference.
    const std::string key = action.key;
    // Takes its connection as a parameter, so the same statement serves the one enqueue_with
    // passes in and the Account's own.
    auto insert = [&](sqlite::Connection& c) -> Result<void> {
      TRY_VOID(c.execute("INSERT INTO assistant_question (client_key, question, organisation_ids, asked_at, "
                         "state) VALUES (?1, ?2, '[\"o1\"]', ?3, ?4)",
                         key, "question " + std::to_string(i), i, i < kQueued ? "pending" : "failed"));
      return {};
    };
    // Questions 0 to 19 are pending and have an action in the queue; 20 to 99 are failed and have
    // a row only.
    if (i < kQueued) {
      account.queue.enqueue_with(queue::Lane::assistant(), std::move(action), insert).value();
    } else {
      insert(account.conn).value();
    }
  }
}

// What the conversation cannot do without: the queue's two lists and the two SELECTs read whole.
void bare_reads(sqlite::Connection& conn, const queue::Queue& queue) {
  benchmark::DoNotOptimize(queue.pending_rows());
  benchmark::DoNotOptimize(queue.raw_rows("state = 'blocked'"));
  benchmark::DoNotOptimize(
      (conn.query_all<std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>>(
          "SELECT id, role, text, state, proposal_id FROM assistant_message ORDER BY seq, rowid")));
  benchmark::DoNotOptimize((conn.query_all<std::string, std::string, std::string, std::optional<std::string>>(
      "SELECT client_key, question, state, error FROM assistant_question ORDER BY asked_at, rowid")));
}

void BM_Conversation(benchmark::State& state) {
  for (auto _ : state) {
    Account account;
    store_messages(account.conn);
    store_questions(account);
    auto assistant = assistant::Assistant::create(account.world.runtime->executor(), account.session, account.queue)
                         .value();
    std::vector<double> bare, read;
    for (int round = 0; round < kRounds; ++round) {
      auto start = Clock::now();
      bare_reads(account.conn, account.queue);
      bare.push_back(micros_since(start));
      start = Clock::now();
      auto conversation = assistant.conversation();
      read.push_back(micros_since(start));
      // Checked after the clock is read: 1000 messages and 100 questions must give 1100 entries.
      if (!conversation || conversation->size() != kMessages + kQuestions) state.SkipWithError("wrong conversation");
    }
    const double b = median(bare), r = median(read);
    // The library expects seconds and the median is in microseconds: 2500 becomes 0.0025.
    state.SetIterationTime(r / 1e6);
    state.counters["baseline_us"] = b;
    state.counters["conversation_us"] = r;
    state.counters["ratio"] = r / b;
  }
}
// A single iteration, since the rounds are looped inside it; the reported time is the median set
// by hand.
BENCHMARK(BM_Conversation)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

json page_messages() {
  json messages = json::array();
  for (int i = 0; i < kPage; ++i) {
    // Every tenth message, from 0 to 90, carries a proposal, so 10 of the 100 do; the others hold
    // an explicit null.
    messages.push_back({{"id", "page-" + std::to_string(i)},
                        {"role", i % 2 ? "assistant" : "user"},
                        {"text", std::string(400, 'b')},
                        {"state", "complete"},
                        {"proposal", i % 10 ? json(nullptr) : json{{"id", "card-" + std::to_string(i)}}},
                        {"createdAt", "2026-12-14T03:00:00.000Z"}});
  }
  return messages;
}

// The GET and a transaction writing the same rows, without the refresh's reads and decisions.
asio::awaitable<Result<api::ApiResponse>> get_page(session::Session session) {
  // The session is a by-value parameter, so it lives in the coroutine's frame until it is moved
  // here.
  api::Api api(std::move(session));
  co_return co_await api.get(std::string(assistant::kConversationPage));
}

// The response is awaited but its body is not used: the rows come from the messages already in
// memory.
void bare_refresh(Account& account, const json& messages) {
  auto answer = test::run(*account.world.runtime, get_page(account.session));
  benchmark::DoNotOptimize(answer);
  auto tx = account.conn.begin(sqlite::Begin::Immediate).value();
  account.conn.execute("DELETE FROM assistant_message").value();
  auto insert = account.conn
                    .prepare("INSERT OR IGNORE INTO assistant_message (id, seq, role, text, state, proposal_id, "
                             "stored_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
                    .value();
  std::int64_t seq = 0;
  for (const auto& m : messages) {
    std::optional<std::string> card;
    // The key must exist even when there is no proposal, because reading a missing key of a const
    // json object is undefined. A null leaves the card empty, stored as NULL.
    if (m["proposal"].is_object()) card = m["proposal"]["id"].get<std::string>();
    insert.bind_all(m["id"].get<std::string>(), seq++, m["role"].get<std::string>(),
                    m["text"].get<std::string>(), m["state"].get<std::string>(), card, std::int64_t{2}).value();
    insert.run().value();
    insert.reset();
  }
  tx.commit().value();
}

void BM_Refresh(benchmark::State& state) {
  for (auto _ : state) {
    Account account;
    const json messages = page_messages();
    account.fake.page(messages);
    auto assistant = assistant::Assistant::create(account.world.runtime->executor(), account.session, account.queue)
                         .value();
    std::vector<double> bare, refresh;
    for (int round = 0; round < kRounds; ++round) {
      // Seeded before each side, untimed, so both delete 1000 rows. Without the second seeding the
      // refresh would start from the 100 rows the reference just wrote.
      store_messages(account.conn);
      auto start = Clock::now();
      bare_refresh(account, messages);
      bare.push_back(micros_since(start));
      store_messages(account.conn);
      start = Clock::now();
      auto done = test::run(*account.world.runtime, assistant.refresh());
      refresh.push_back(micros_since(start));
      if (!done) state.SkipWithError("refresh failed");
    }
    // The refresh is the last writer of the final round, so this count checks its result and not
    // the reference's: 100 rows left means the 1000 seeded ones are gone.
    if (account.conn.query_one<std::int64_t>("SELECT count(*) FROM assistant_message").value() != kPage)
      state.SkipWithError("wrong page stored");
    const double b = median(bare), r = median(refresh);
    state.SetIterationTime(r / 1e6);
    state.counters["baseline_us"] = b;
    state.counters["refresh_us"] = r;
    state.counters["ratio"] = r / b;
  }
}
BENCHMARK(BM_Refresh)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
