// The answer stream, each against its reference in the same run:
// - the live answer over 10,000 "delta" events of 1 KiB beside parsing the same events' JSON and
//   appending their texts to a string (target: at most 2×);
// - a 10 MiB answer streamed on loopback (4 KiB "delta" events, then a "done" carrying the whole
//   answer), from the request to the end of `complete`: at most 12× the same for 1 MiB, at most 3×
//   sending the same body into a discarding sink with one JSON parse of each event's data; peak heap
//   growth at most 8× the answer's size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "api.hpp"
#include "assistant.hpp"
#include "assistant/lane.hpp"
#include "assistant/live.hpp"
#include "datadir.hpp"
#include "events.hpp"
#include "support/fake_assistant.hpp"
#include "support/session_world.hpp"
#include "util/json.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const bool kSetUp = [] {
  spdlog::set_level(spdlog::level::warn);
  // One arena, so that mallinfo2 sees every thread's allocations.
  mallopt(M_ARENA_MAX, 1);
  return true;
}();

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// ---- The live answer ----

void BM_LiveApply(benchmark::State& state) {
  constexpr int kEvents = 10'000;
  std::vector<std::string> data;
  for (int i = 0; i < kEvents; ++i) data.push_back(json{{"text", std::string(1024, 'a' + i % 26)}}.dump());
  std::vector<double> bare, live;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto start = Clock::now();
      std::string text;
      for (const auto& d : data) {
        auto parsed = util::parse_strict(d);
        text += (*parsed)["text"].get_ref<const std::string&>();
      }
      benchmark::DoNotOptimize(text);
      bare.push_back(millis_since(start));

      assistant::LiveState watch(assistant::Live::create("k"));
      start = Clock::now();
      for (const auto& d : data) {
        watch.send_if_modified([&d](std::optional<assistant::Live>& l) { return l && l->apply("delta", d); });
      }
      live.push_back(millis_since(start));
      if (watch.borrow()->text.size() != std::size_t(kEvents) * 1024) state.SkipWithError("text lost");
    }
  }
  const double b = median(bare), l = median(live);
  state.SetIterationTime(l / 1e3);
  state.counters["baseline_ms"] = b;
  state.counters["apply_ms"] = l;
  state.counters["ratio"] = l / b;
}
BENCHMARK(BM_LiveApply)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- A whole answer on loopback ----

std::string answer_body(std::size_t size) {
  std::string body;
  std::string whole;
  constexpr std::size_t kPiece = 4096;
  for (std::size_t at = 0; at < size; at += kPiece) {
    std::string piece(std::min(kPiece, size - at), static_cast<char>('a' + (at / kPiece) % 26));
    whole += piece;
    body += test::FakeAssistant::event("delta", json{{"text", piece}}.dump());
  }
  body += test::FakeAssistant::event(
      "done", json{{"userMessageId", "u1"}, {"assistantMessageId", "a1"}, {"answer", whole}}.dump());
  return body;
}

std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Samples the heap while it lives; the highest growth over the level at its start.
class HeapPeak {
 public:
  HeapPeak() : m_base(heap_in_use()), m_thread([this] { run(); }) {}
  ~HeapPeak() { stop(); }
  std::size_t stop() {
    if (m_thread.joinable()) {
      m_stop = true;
      m_thread.join();
    }
    return m_peak > m_base ? m_peak - m_base : 0;
  }

 private:
  void run() {
    while (!m_stop) {
      m_peak = std::max(m_peak.load(), heap_in_use());
      std::this_thread::sleep_for(100us);
    }
    m_peak = std::max(m_peak.load(), heap_in_use());
  }
  std::size_t m_base;
  std::atomic<std::size_t> m_peak{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct Account {
  test::World world;
  test::FakeAssistant fake{world.service};
  session::Session session = world.open(test::tokens_of("a", "r", 3600s));
  sqlite::Connection conn = datadir::open_state(world.dir).value();
};

asio::awaitable<Result<queue::Prepared>> prepare(std::shared_ptr<assistant::AssistantLane> lane, api::Api api,
                                                 queue::Action action) {
  co_return co_await lane->prepare(std::move(api), std::move(action));
}

// The lane's whole work: the stream into the live answer, then the answer stored.
double g_prepare_ms = 0;

double lane_answer(Account& account, bool& ok) {
  auto live = std::make_shared<assistant::LiveState>(std::nullopt);
  auto lane = std::make_shared<assistant::AssistantLane>(rt::Mutex{}, live);
  auto action = assistant::question_action("Q", {"o1"});
  const auto start = Clock::now();
  auto prepared = test::run(*account.world.runtime, prepare(lane, api::Api(account.session), action));
  if (!prepared || !std::holds_alternative<queue::Prepared::Sent>(prepared->value)) {
    ok = false;
    return 0;
  }
  g_prepare_ms = millis_since(start);
  const auto& response = std::get<queue::Prepared::Sent>(prepared->value).response;
  const auto lane_key = queue::Lane::assistant();
  auto tx = account.conn.begin(sqlite::Begin::Immediate).value();
  auto done = lane->complete(account.conn, queue::Completion{lane_key, action, response, 1});
  // The clock stops with `complete`: the queue's commit after it is no part of the lane's work.
  const double elapsed = millis_since(start);
  ok = done && !*done && tx.commit();
  return elapsed;
}

// Splits the stream into events and parses each one's data, keeping nothing.
struct DiscardingSink {
  events::Parser parser{std::nullopt};
  std::size_t parsed = 0;
  Result<void> operator()(std::string_view chunk) {
    auto pairs = parser.feed_raw(chunk);
    if (pairs) {
      for (const auto& pair : *pairs) parsed += util::parse_strict(pair.second) ? 1 : 0;
    }
    return {};
  }
};

asio::awaitable<Result<api::ApiResponse>> discard_into(api::Api api, queue::Action action,
                                                       std::shared_ptr<DiscardingSink> sink) {
  auto body = api::json_body(*action.body.as_json());
  net::Headers headers;
  headers.add("idempotency-key", action.key);
  api::SinkRef ref(*sink);
  auto op = api.send_to("POST", action.path, std::move(*body), std::move(headers), ref);
  co_return co_await std::move(op);
}

// The same exchange with nothing kept: a discarding sink and one parse per event.
double bare_answer(Account& account) {
  auto action = assistant::question_action("Q", {"o1"});
  auto sink = std::make_shared<DiscardingSink>();
  const auto start = Clock::now();
  auto sent = test::run(*account.world.runtime, discard_into(api::Api(account.session), action, sink));
  benchmark::DoNotOptimize(sent);
  benchmark::DoNotOptimize(sink->parsed);
  return millis_since(start);
}

void BM_Answer(benchmark::State& state) {
  constexpr std::size_t kSmall = std::size_t(1) << 20;
  constexpr std::size_t kLarge = std::size_t(10) << 20;
  constexpr int kRounds = 5;
  for (auto _ : state) {
    Account account;
    // Served shared: the fake service's own copies of a body are no part of the lane's heap or time.
    const auto small = std::make_shared<const std::string>(answer_body(kSmall));
    const auto large = std::make_shared<const std::string>(answer_body(kLarge));
    std::vector<double> t_small, t_large, t_bare, t_bare_small, t_prepare;
    std::size_t peak = 0;
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
      account.fake.answer(test::Response::shared(200, small, "text/event-stream"));
      t_small.push_back(lane_answer(account, ok));
      t_bare_small.push_back(bare_answer(account));
      account.fake.answer(test::Response::shared(200, large, "text/event-stream"));
      t_bare.push_back(bare_answer(account));
      {
        HeapPeak heap;
        t_large.push_back(lane_answer(account, ok));
        t_prepare.push_back(g_prepare_ms);
        peak = std::max(peak, heap.stop());
      }
    }
    if (!ok) state.SkipWithError("answer not stored");
    const double s = median(t_small), l = median(t_large), b = median(t_bare);
    state.SetIterationTime(l / 1e3);
    state.counters["1MiB_ms"] = s;
    state.counters["10MiB_ms"] = l;
    state.counters["baseline_10MiB_ms"] = b;
    state.counters["baseline_1MiB_ms"] = median(t_bare_small);
    state.counters["stream_10MiB_ms"] = median(t_prepare);
    state.counters["ratio_10_to_1"] = l / s;
    state.counters["ratio_to_baseline"] = l / b;
    state.counters["peak_heap_x_answer"] = double(peak) / double(kLarge);
  }
}
BENCHMARK(BM_Answer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
