// The offline queue's storage and replay speed, each against its reference:
// - 10,000 single enqueue_with calls beside a bare SQLite commit loop with the same pragmas;
// - 10,000 actions in one enqueue_all_with;
// - replay against the fake service on loopback, on 1 lane and on 20 lanes.
#include <benchmark/benchmark.h>

#include <chrono>

#include "api.hpp"
#include "datadir.hpp"
#include "queue.hpp"
#include "support/session_world.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bare loop, the single calls and the one-call batch all write this many rows, so their times
// can be compared directly.
constexpr int kActions = 10'000;

// Only the body's n differs from one action to the next; method and path stay the same, so each
// row costs about as much to store.
queue::Action action(int i) {
  return queue::Action::make(queue::Method::post(), "/v1/chat/messages",
                             queue::Payload::json({{"text", "message"}, {"n", i}}));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same row written by a bare loop of immediate transactions on a connection with the same pragmas.
double baseline_commits(const std::filesystem::path& dir) {
  // The database is opened before the clock starts, so creating it is not part of the reference.
  auto conn = datadir::open_state(dir).value();
  const std::string body = R"({"n":1,"text":"message"})";
  const auto start = Clock::now();
  for (int i = 0; i < kActions; ++i) {
    // One transaction per row is the point of the reference: a single transaction around the loop
    // would pay for one commit instead of 10,000, and the ratio would compare different work.
    auto tx = conn.begin(sqlite::Begin::Immediate).value();
    conn.execute(
        "INSERT INTO queue_action (lane, method, path, body_kind, content_type, body, idempotency_key, "
        "created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        "chat:c", "POST", "/v1/chat/messages", "json", std::optional<std::string>{},
        sqlite::BlobView(std::string_view(body)), "key-" + std::to_string(i), std::int64_t{0}).value();
    tx.commit().value();
  }
  return seconds_since(start);
}

void BM_EnqueueWith(benchmark::State& state) {
  for (auto _ : state) {
    test::TempDir base_dir, queue_dir;
    // The reference runs in the same iteration but in its own directory, so neither database grows
    // with the other's rows.
    const double baseline = baseline_commits(base_dir.path());
    auto queue = queue::Queue::open(queue_dir.path()).value();
    std::vector<queue::Action> actions;
    // Actions are built before the clock starts, so making their JSON is not timed. The timed loop
    // moves them out, so the vector serves one pass only.
    for (int i = 0; i < kActions; ++i) actions.push_back(action(i));
    const auto start = Clock::now();
    for (auto& a : actions)
      benchmark::DoNotOptimize(queue.enqueue_with(queue::Lane::chat("c"), std::move(a), {}));
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    state.counters["baseline_s"] = baseline;
    state.counters["queue_s"] = took;
    // A queue time of 3 s beside a reference of 2 s gives 1.5.
    state.counters["ratio"] = took / baseline;
  }
  state.SetItemsProcessed(state.iterations() * kActions);
}
BENCHMARK(BM_EnqueueWith)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EnqueueAllWith(benchmark::State& state) {
  for (auto _ : state) {
    test::TempDir dir;
    // Each of the three iterations opens a new queue in a new directory, so no run starts with the
    // rows of the one before.
    auto queue = queue::Queue::open(dir.path()).value();
    std::vector<queue::Action> actions;
    for (int i = 0; i < kActions; ++i) actions.push_back(action(i));
    const auto start = Clock::now();
    benchmark::DoNotOptimize(queue.enqueue_all_with(queue::Lane::drive("L"), std::move(actions), {}));
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    state.counters["target_s"] = 0.5;
    state.counters["ratio_to_target"] = took / 0.5;
  }
  state.SetItemsProcessed(state.iterations() * kActions);
}
BENCHMARK(BM_EnqueueAllWith)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Both parameters are taken by value: the coroutine frame then owns them for as long as the replay
// is suspended.
asio::awaitable<Result<void>> drain(queue::Queue queue, session::Session session) {
  co_return co_await queue.replay(api::Api(std::move(session)), false);
}

void BM_Replay(benchmark::State& state) {
  // The total is split evenly: 1 lane holds 2,000 actions, 20 lanes hold 100 each. A new lane
  // count must divide 2,000, because the rates below are computed from the total; 3 lanes would
  // queue only 1,998.
  const int lanes = int(state.range(0));
  const int total = 2000;
  for (auto _ : state) {
    test::World w;
    w.service.route("POST", test::Match::prefix("/v1/"), test::Response::json(201, R"({"id":1})"));
    auto session = w.open(test::tokens_of("a0", "r0", 3600s));
    auto queue = queue::Queue::open(w.dir).value();
    for (int lane = 0; lane < lanes; ++lane) {
      std::vector<queue::Action> actions;
      for (int i = 0; i < total / lanes; ++i) actions.push_back(action(i));
      queue.enqueue_all_with(queue::Lane::chat(std::to_string(lane)), std::move(actions), {}).value();
    }
    // Filling the lanes is over by now, so only the replay is timed.
    const auto start = Clock::now();
    auto done = test::run(*w.runtime, drain(queue, session));
    const double took = seconds_since(start);
    if (!done) state.SkipWithError("replay failed");
    state.SetIterationTime(took);
    // 2,000 actions replayed in 1.6 s give 1,250 per second.
    state.counters["actions_per_s"] = total / took;
    state.counters["target_per_s"] = 1000;
  }
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_Replay)->Arg(1)->Arg(20)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
