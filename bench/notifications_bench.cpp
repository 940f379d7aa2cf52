// The notifications' local copy on a disk file system, each against its reference in the same run:
// - a first page of 50 stored over a full copy of 200 rows (the mark read, the upsert, the removal of
//   unlisted rows and the bound) beside a bare transaction upserting the same 50 rows;
// - a cached page of 50 beside the bare SELECT of 51 rows with the JSON parsed;
// - 1,000 live notifications stored and delivered to the listener (the row, the change, the
//   facade's fan-in converting it, the listener thread) beside 1,000 one-INSERT transactions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "datadir.hpp"
#include "ffi/facade.hpp"
#include "notifications.hpp"
#include "queue.hpp"
#include "support/quiet_listener.hpp"
#include "support/session_world.hpp"
#include "util/json.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Opens a fresh world per iteration and a second, bare connection to the same state database, then
// times plain SQL beside the path under test. The first two benchmarks work on the 200 rows that
// Account stores and add up kRounds rounds; the third follows kLive events until a counting
// listener has heard of them. The time of the path under test is reported as the iteration time,
// while the counters hold both sides and their ratio.
constexpr int kRounds = 200;

// Adding 100000 keeps the number six digits wide, so ids and dates sort as text in the order of i:
// 7 gives "n100007" and 150 gives "n100150". Equal values of i give equal ids.
json notification(int i) {
  return json{{"id", "n" + std::to_string(100000 + i)},
              {"date", "2026-01-01T00:00:00." + std::to_string(100000 + i) + "Z"},
              {"organisationId", "org-1"},
              {"organisationLabel", "Ferme du Pré"},
              {"kind", "CHAT_MENTION"},
              {"title", "Nouveau message"},
              {"content", "Ana vous a mentionné dans #général : pouvez-vous regarder la facture ?"},
              {"level", "info"},
              {"documentId", "chan_42"},
              {"messageId", "m" + std::to_string(i)},
              {"viewers", json::array({{{"userId", "u2"}}})}};
}

// The newest 50 of 200, newest first.
std::vector<json> first_page() {
  std::vector<json> page;
  for (int i = 199; i >= 150; --i) page.push_back(notification(i));
  return page;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Members are built in the order declared: the session and queue need the world, and the
// notifications need both. Destruction runs the other way.
struct Account {
  test::World world;
  session::Session session = world.open(test::tokens_of("a", "r", 3600s));
  queue::Queue queue = queue::Queue::open(world.dir).value();
  notifications::Notifications notes = notifications::Notifications::open(session, queue).value();

  // Stores the copy as four pages of 50, newest first. The total must stay a multiple of 50, since
  // each slice takes 50 elements without checking the end.
  Account() {
    std::vector<json> all;
    for (int i = 199; i >= 0; --i) all.push_back(notification(i));
    for (std::size_t at = 0; at < all.size(); at += 50) {
      std::vector<json> page(all.begin() + at, all.begin() + at + 50);
      // The flag is false for these pages, and true where the benchmark stores its first page.
      notes.inner()->store(page, false).value();
    }
  }
};

// Each round writes the same 50 notifications on both sides, the bare transaction first.
void BM_FirstPageOverAFullCopy(benchmark::State& state) {
  for (auto _ : state) {
    Account account;
    auto bare = datadir::open_state(account.world.dir).value();
    const auto page = first_page();
    // Serialised ahead of the clock, so the baseline pays for SQL alone, while store() receives
    // the JSON values.
    std::vector<std::string> texts;
    for (const auto& value : page) texts.push_back(value.dump());

    double baseline = 0;
    double stored = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto start = Clock::now();
      {
        // Takes the write lock at the start of the transaction instead of at its first write.
        auto tx = bare.begin(sqlite::Begin::Immediate).value();
        for (std::size_t i = 0; i < page.size(); ++i) {
          // Account has already stored these ids, so the conflict branch runs and the rows are
          // updated, not added.
          bare.execute(
              "INSERT INTO notification (id, date, json, viewed) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (id) DO "
              "UPDATE SET date = excluded.date, json = excluded.json, viewed = excluded.viewed",
              page[i]["id"].get<std::string>(), page[i]["date"].get<std::string>(), texts[i], false).value();
        }
        tx.commit().value();
      }
      // Read after the commit and the end of the scope, so the whole transaction is counted.
      baseline += seconds_since(start);
      start = Clock::now();
      benchmark::DoNotOptimize(account.notes.inner()->store(page, true));
      stored += seconds_since(start);
    }
    // This is the sum over 200 rounds; the counters below divide by kRounds to give one round.
    state.SetIterationTime(stored);
    state.counters["baseline_ms"] = baseline * 1000 / kRounds;
    state.counters["store_ms"] = stored * 1000 / kRounds;
    state.counters["ratio"] = stored / baseline;
  }
}
BENCHMARK(BM_FirstPageOverAFullCopy)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CachedPage(benchmark::State& state) {
  for (auto _ : state) {
    Account account;
    auto bare = datadir::open_state(account.world.dir).value();
    double baseline = 0;
    double cached = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto start = Clock::now();
      {
        // Skips the newest 50 of the 200 rows and reads the next 51, which are notifications 149
        // down to 99.
        auto rows = bare.query_all<std::string, bool>(
                            "SELECT json, viewed FROM notification ORDER BY date DESC, id DESC LIMIT ?1 OFFSET ?2",
                            51, 50)
                        .value();
        std::vector<json> values;
        // Parsing belongs to the baseline, so both sides are compared up to usable values rather
        // than raw text.
        for (const auto& [text, viewed] : rows) values.push_back(util::parse_strict(text).value());
        benchmark::DoNotOptimize(values);
      }
      baseline += seconds_since(start);
      start = Clock::now();
      benchmark::DoNotOptimize(account.notes.cached(50));
      cached += seconds_since(start);
    }
    state.SetIterationTime(cached);
    state.counters["baseline_ms"] = baseline * 1000 / kRounds;
    state.counters["cached_ms"] = cached * 1000 / kRounds;
    state.counters["ratio"] = cached / baseline;
  }
}
BENCHMARK(BM_CachedPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Counts the notifications it is told about.
class CountingListener final : public test::QuietListener {
 public:
  // Held through a shared pointer because the listener itself is given away to start_listener(),
  // and the benchmark still has to wait on the count.
  struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    int records = 0;
  };
  explicit CountingListener(std::shared_ptr<Count> count) : m_count(std::move(count)) {}
  void notification_event(std::optional<ffi::NotificationInfo> info) override {
    // A call without a record is not counted, so the total stays comparable with kLive.
    if (!info) return;
    // The count changes under the mutex that the waiting benchmark holds while it tests, so no
    // wake-up is missed.
    std::lock_guard lock(m_count->mutex);
    ++m_count->records;
    m_count->changed.notify_all();
  }

 private:
  std::shared_ptr<Count> m_count;
};

// Both the number of events sent and the count the listener must reach.
constexpr int kLive = 1000;

events::UserEvent live_event(int i) {
  return events::UserEvent{.type = "notification-created", .organisation_id = "org-1", .payload = notification(i)};
}

void BM_LiveNotificationsToTheListener(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    auto session = world.open(test::tokens_of("a", "r", 3600s));
    auto queue = queue::Queue::open(world.dir).value();
    auto count = std::make_shared<CountingListener::Count>();
    auto notifier = ffi::start_listener(std::make_unique<CountingListener>(count)).value();
    // Ties the session, the executor and the notifier together, so that changes in the
    // notifications reach the counting listener.
    const ffi::StartContext context{world.runtime->executor(), session, notifier,
                                    std::make_shared<std::atomic<bool>>(false), 1s, 300s, false};
    auto opened = ffi::open_notifications(context, queue, "https://app.test").value();
    auto inner = opened.handle.inner();

    auto bare = datadir::open_state(world.dir).value();
    // A table of its own keeps the baseline's rows away from the ones that the live path stores.
    bare.execute("CREATE TABLE bare_notification (id TEXT PRIMARY KEY, date TEXT, json TEXT, viewed INTEGER)").value();
    std::vector<std::string> texts;
    for (int i = 0; i < kLive; ++i) texts.push_back(notification(kLive + i).dump());
    auto start = Clock::now();
    // One transaction per row, so the baseline pays for 1,000 commits instead of sharing one.
    for (int i = 0; i < kLive; ++i) {
      auto tx = bare.begin(sqlite::Begin::Immediate).value();
      bare.execute("INSERT INTO bare_notification (id, date, json, viewed) VALUES (?1, ?2, ?3, ?4)",
                   "b" + std::to_string(i), "2026-01-01T00:00:00Z", texts[i], false).value();
      tx.commit().value();
    }
    const double baseline = seconds_since(start);

    start = Clock::now();
    for (int i = 0; i < kLive; ++i) {
      // The row is stored before the change is announced, and an event that yields no row is not
      // announced. The payloads have distinct ids, 100000 to 100999, in a new database.
      auto row = inner->created(live_event(i)).value();
      if (row) inner->say(std::move(*row));
    }
    {
      std::unique_lock lock(count->mutex);
      // A fan-in that fell behind the change channel would lose records: fail rather than hang.
      if (!count->changed.wait_for(lock, 60s, [&] { return count->records == kLive; }))
        state.SkipWithError("records were lost on the way to the listener");
    }
    // Taken after the wait, so the time includes the delivery of the last record.
    const double live = seconds_since(start);
    state.SetIterationTime(live);
    // Totals for 1,000 notifications, so a value in milliseconds is also the microseconds spent
    // per notification.
    state.counters["baseline_ms"] = baseline * 1000;
    state.counters["live_ms"] = live * 1000;
    state.counters["ratio"] = live / baseline;
  }
}
// The counters are assigned anew in each of the three iterations, so they show the last one, while
// the manual time covers the three.
BENCHMARK(BM_LiveNotificationsToTheListener)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
