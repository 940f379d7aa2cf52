// test-label: net
// test-timeout: 1500
#include "queue/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "api.hpp"
#include "datadir.hpp"
#include "queue/handler.hpp"
#include "support/session_world.hpp"

// POSIX leaves this declaration to the program. start_child copies the environment from it.
extern char** environ;

namespace quelt::queue {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::Response;

Action post(std::string path, json body = json::object()) {
  return Action::make(Method::post(), std::move(path), Payload::json(std::move(body)));
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  // The steady clock is used so that a change of the system time can neither shorten nor lengthen
  // the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return done();
}

// Waits for `done` as long as `progress` (a count that only grows) keeps growing: false once it has
// not moved for `stall`. A loaded machine slows the work down; only work that stopped fails.
template <class F, class P>
bool while_progressing(F done, P progress, std::chrono::milliseconds stall = 60s) {
  // Only a change of this value counts as progress, whatever its size. A caller that watches
  // something shrink passes its negative, as the drain of the queue does with -left().
  auto seen = progress();
  // The time of the last progress. A pause of this process moves it forward by the length of the
  // pause: after a sleep that took 3 s, it is 3 s later and the stall measured so far stays about
  // the same.
  auto moved = std::chrono::steady_clock::now();
  while (!done()) {
    const auto before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10ms);
    const auto now = std::chrono::steady_clock::now();
    // A 10 ms sleep that lasted seconds: this process was not running (a frozen or starved test
    // run), nor were the runners it waits for; that time is no stall of theirs.
    if (now - before > 1s) moved += now - before;
    if (auto now_seen = progress(); now_seen != seen) {
      seen = now_seen;
      moved = now;
    } else if (now - moved > stall) {
      // Asks once more before giving up, since the condition may have come true after the loop
      // last checked it.
      return done();
    }
  }
  return true;
}

// Works like the replay fixture, with a queue, a session and a second database connection on one
// account directory, but the tests start the whole runner instead of replaying a single lane.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_session.emplace(w.open(test::tokens_of("a0", "r0", 3600s)));
    m_queue.emplace(Queue::open(w.dir).value());
    m_queue->set_backoff(10ms, 40ms);
    m_db.emplace(datadir::open_state(w.dir).value());
  }
  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }

  test::World w;
  std::optional<session::Session> m_session;
  std::optional<Queue> m_queue;
  std::optional<sqlite::Connection> m_db;
};

TEST_F(RunnerTest, ReplaysRunnableLanesAndWakesOnRetry) {
  Queue& queue = *m_queue;
  w.service.route("POST", test::Match::prefix("/v1/ok"), Response::json(200, "{}"));
  // The first request is refused and blocks its lane; the route after it accepts the same action
  // once it is retried.
  w.service.enqueue("POST", "/v1/bad", Response::json(400, R"({"error":"NO"})"));
  w.service.route("POST", "/v1/bad", Response::json(200, "{}"));
  queue.enqueue_with(Lane::chat("a"), post("/v1/bad"), {}).value();
  // Queued behind /v1/bad in the same lane, so it must not go out until that one has been dealt
  // with.
  queue.enqueue_with(Lane::chat("a"), post("/v1/ok/a"), {}).value();
  queue.enqueue_with(Lane::notifications(), post("/v1/ok/n"), {}).value();
  queue.enqueue_with(Lane::drive("L"), post("/v1/ok/d"), {}).value();  // waits for its handler

  std::atomic<int> revoked{0};
  auto runner = rt::spawn(w.runtime->executor(), run_runner(queue, *m_session, [&revoked] { ++revoked; }));
  ASSERT_TRUE(
      eventually([&] { return count("SELECT count(*) FROM queue_action WHERE state = 'blocked'") == 1; }));
  // Of the four actions only the notification has gone. Left are the blocked one, the one behind
  // it and the drive action that lacks a handler.
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM queue_action") == 3; }));
  EXPECT_TRUE(std::filesystem::exists(w.dir / "queue.lock"));

  // The stalled lane starts again once retried; the drive lane once its handler is there.
  const auto blocked = queue.blocked().value();
  ASSERT_EQ(blocked.size(), 1u);
  // The retried action and the one behind it both go out now, which takes the count from 3 to 1.
  // No runner is started anew for this: the running one has to notice the retry.
  ASSERT_TRUE(queue.retry(blocked[0].id));
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM queue_action") == 1; }));
  class Handler : public LaneHandler {
    Result<std::optional<std::string>> complete(sqlite::Connection&, const Completion&) override {
      return std::optional<std::string>{};
    }
  };
  // Registering the handler is the wake-up for the drive lane.
  queue.set_handler(Lane::drive("L"), std::make_shared<Handler>());
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM queue_action") == 0; }));
  // Waiting behind the blocked action cost no extra request.
  EXPECT_EQ(w.service.requests_to("POST", "/v1/ok/a").size(), 1u);
  EXPECT_EQ(revoked, 0);
}

TEST_F(RunnerTest, RevokedSessionEndsTheRunnerWithOneReport) {
  w.service.route("POST", "/oauth/token", Response::json(400, R"({"error":"invalid_grant"})"));
  // Both lanes get a 401 and run into the refused token request, so two lanes can discover the
  // revocation, yet the hook must be called once.
  w.service.route("POST", test::Match::prefix("/v1/"), Response::json(401, "{}"));
  m_queue->enqueue_with(Lane::chat("a"), post("/v1/a"), {}).value();
  m_queue->enqueue_with(Lane::chat("b"), post("/v1/b"), {}).value();
  std::atomic<int> revoked{0};
  // The lambda captures nothing. Queue, session and hook are parameters, which live in the
  // coroutine frame; captures would live in the lambda object and could be gone while the
  // coroutine is still suspended.
  auto body = [](Queue q, session::Session s, std::function<void()> hook) -> asio::awaitable<int> {
    co_await run_runner(std::move(q), std::move(s), std::move(hook), 10ms);
    co_return 0;
  };
  // Returns only when the runner has ended, so getting past this line already shows that a revoked
  // session stops it.
  test::run(*w.runtime, body(*m_queue, *m_session, [&revoked] { ++revoked; }));
  EXPECT_EQ(revoked, 1);
  // Neither action was settled by the revocation; both stay queued.
  EXPECT_EQ(count("SELECT count(*) FROM queue_action"), 2);
}

TEST_F(RunnerTest, ASecondRunnerWaitsForTheLock) {
  // The test takes the lock file that a runner uses in the account directory, and so plays the
  // part of another runner at work.
  auto held = util::FileLock::try_lock(w.dir / "queue.lock").value();
  ASSERT_TRUE(held);
  w.service.route("POST", "/v1/a", Response::json(200, "{}"));
  m_queue->enqueue_with(Lane::chat("a"), post("/v1/a"), {}).value();
  auto runner = rt::spawn(w.runtime->executor(), run_runner(*m_queue, *m_session, {}));
  // Long enough for a runner that ignored the lock to have sent its request.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(w.service.request_count(), 0u);
  // Gives up the lock. The runner that has been waiting must take over by itself, without being
  // started again.
  held.reset();
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM queue_action") == 0; }));
}

// The child side of the exactly-once test: replays the account in QUELT_QUEUE_CHILD_DIR against the
// service at QUELT_QUEUE_CHILD_BASE until it is killed.
TEST(RunnerChild, Replays) {
  const char* dir = std::getenv("QUELT_QUEUE_CHILD_DIR");
  const char* base = std::getenv("QUELT_QUEUE_CHILD_BASE");
  // In an ordinary run of the whole binary the variables are unset and this test is skipped.
  // start_child sets both.
  if (dir == nullptr || base == nullptr) GTEST_SKIP() << "only run by ExactlyOnce";
  auto runtime = test::make_runtime();
  auto store = std::make_shared<keychain::MemoryKeychain>();
  net::Settings settings;
  settings.proxy = net::ProxyMode::None{};
  auto network = net::Network::with(std::nullopt, settings, store);
  device::Device device{"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::nullopt};
  auto session = session::Session::open(base, keychain::entry_for(base).value(), {"u1", "A", "B", "e"}, dir,
                                        device, test::tokens_of("a0", "r0", 3600s), store, network)
                     .value();
  auto queue = Queue::open(dir).value();
  queue.set_backoff(5ms, 50ms);
  auto runner = rt::spawn(runtime->executor(), run_runner(queue, session, {}, 50ms));
  // This thread only keeps the process alive while the runner works on the runtime. A child that
  // is not killed leaves the test after five minutes.
  std::this_thread::sleep_for(std::chrono::minutes(5));
}

// Faults on the wire, remembered per idempotency key like the real service does.
struct Ledger {
  // Guards all the fields below: requests of different lanes may be answered at the same time, and
  // the test reads the size of processed while a child is running.
  std::mutex mutex;
  // A fixed seed gives the same sequence of rolls on each run, though which request meets which
  // roll still depends on the order of arrival.
  std::mt19937 random{42};
  std::map<std::string, std::pair<int, int>> processed;  // key -> (lane, seq)
  std::vector<std::pair<int, int>> first_order;          // first processing of each key, in order
  // Only printed at the end as a sign of how often the faults caused a repeat; no check depends on
  // it.
  std::size_t repeats_with_key = 0;

  Response answer(const test::RecordedRequest& r) {
    std::lock_guard lock(mutex);
    // One roll from 0 to 99 decides the whole request: 0 to 7 is a 503, 8 to 13 a drop before
    // processing, 14 to 19 a drop after processing, and 20 to 99 a 201. The third range is the
    // reason for the keys, since the sender cannot tell it from the second.
    const int roll = int(random() % 100);
    if (roll < 8) return Response::json(503, R"({"error":"BUSY"})");
    if (roll < 14) return Response::drop();  // dropped before it was processed
    const auto key = r.headers.get("idempotency-key").value_or("");
    const auto body = json::parse(r.body);
    const std::pair<int, int> id{body["lane"].get<int>(), body["seq"].get<int>()};
    // emplace leaves an existing entry as it is, so on a repeat the iterator points to what the
    // key stood for the first time, and the check compares against that.
    if (auto [it, fresh] = processed.emplace(key, id); fresh) {
      first_order.push_back(id);
    } else {
      ++repeats_with_key;
      EXPECT_EQ(it->second, id) << "a key was reused for another action";
    }
    if (roll < 20) return Response::drop();  // processed, but the answer is lost
    return Response::json(201, "{}");
  }
};

// Starts this same test binary again, limited to RunnerChild.Replays, so that a runner can be
// killed as a real process. Returns -1 when the start fails.
pid_t start_child(const std::filesystem::path& dir, const std::string& base) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("QUELT_QUEUE_CHILD_DIR=" + dir.string());
  env_text.push_back("QUELT_QUEUE_CHILD_BASE=" + base);
  // The pointers are taken only after env_text has its final size. A later push_back could move
  // the strings and leave these pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // On Linux this link names the running executable, whatever path or working directory it was
  // started with.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RunnerChild.Replays";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The output of the child is thrown away, so that it does not mix with the report of this test.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly instead of setting errno, so rc alone decides.
  return rc == 0 ? pid : -1;
}

// Needs the pid of a real child: with -1, kill would signal every process it is allowed to reach,
// which is why callers assert a positive pid first. SIGKILL cannot be caught, so the child gets no
// chance to tidy up, and waitpid makes sure it is gone before the next one starts.
void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Requests may well go out more than once. The test is that the keys let the service recognise the
// repeats, so that each action is processed once and in the order of its lane, across lost answers
// and two killed runners.
TEST(ExactlyOnce, SurvivesFaultsAndKilledRunners) {
  constexpr int kLanes = 20;
  constexpr int kPerLane = 100;
  test::TempDir temp;
  const auto dir = temp.path() / "account";
  std::filesystem::create_directories(dir);
  // Declared before the service, whose route refers to it, so that it is destroyed after the
  // service.
  Ledger ledger;
  test::FakeService service;
  service.route("POST", test::Match::prefix("/v1/lane/"),
                [&ledger](const test::RecordedRequest& r) { return ledger.answer(r); });

  // What each key was made for, noted at queueing time and compared later with what the service
  // received.
  std::map<std::string, std::pair<int, int>> keys;
  {
    // The inner block closes this queue before the first child opens the same directory.
    auto queue = Queue::open(dir).value();
    // The sequence number is the outer loop, so the lanes are interleaved in the table while each
    // lane still gets its own numbers in rising order.
    for (int seq = 0; seq < kPerLane; ++seq) {
      for (int lane = 0; lane < kLanes; ++lane) {
        Action action = post("/v1/lane/" + std::to_string(lane), {{"lane", lane}, {"seq", seq}});
        // The key has to be read before the action is moved into the queue.
        keys.emplace(action.key, std::pair{lane, seq});
        queue.enqueue_with(Lane::chat(std::to_string(lane)), std::move(action), {}).value();
      }
    }
  }
  auto db = datadir::open_state(dir).value();
  auto left = [&db] { return db.query_one<std::int64_t>("SELECT count(*) FROM queue_action").value(); };
  auto processed = [&ledger] {
    std::lock_guard lock(ledger.mutex);
    return ledger.processed.size();
  };

  const std::size_t total = kLanes * kPerLane;
  // With 2000 actions the kills come at 666 and 1333 processed ones, so each of them interrupts
  // work that is still going on and leaves some for the next child.
  for (std::size_t kill_at : {total / 3, 2 * total / 3}) {
    const pid_t child = start_child(dir, service.base_url());
    ASSERT_GT(child, 0);
    const bool reached = while_progressing([&] { return processed() >= kill_at; }, processed);
    // Killed before the result is asserted, because a failed assertion leaves the test and would
    // otherwise leave the child running.
    kill_child(child);
    ASSERT_TRUE(reached) << processed();
  }
  const pid_t child = start_child(dir, service.base_url());
  ASSERT_GT(child, 0);
  // The end is an empty queue, not a full ledger: an action whose answer was lost is already
  // processed but still has to be sent again.
  const bool drained = while_progressing([&] { return left() == 0; }, [&] { return -left(); });
  kill_child(child);
  ASSERT_TRUE(drained) << left() << " actions left";

  // Held to the end of the test. The processed helper locks the same mutex, which is not
  // recursive, so it must not be called from here on.
  std::lock_guard lock(ledger.mutex);
  EXPECT_EQ(ledger.processed.size(), total);  // every action reached the service
  for (const auto& [key, id] : ledger.processed) EXPECT_EQ(keys.at(key), id);
  // The sequence number each lane must show next. first_order holds only the first processing of a
  // key, so a repeat does not count as out of order.
  std::vector<int> next(kLanes, 0);
  for (const auto& [lane, seq] : ledger.first_order) {
    EXPECT_EQ(seq, next[lane]) << "lane " << lane << " out of order";
    // Set from the number seen, not counted up, so one gap is reported once: for 0, 2, 3 only the
    // 2 fails.
    next[lane] = seq + 1;
  }
  // Every request carried the key of its action, the same on every repeat.
  for (const auto& r : service.requests()) {
    const auto key = r.headers.get("idempotency-key");
    ASSERT_TRUE(key);
    const auto body = json::parse(r.body);
    EXPECT_EQ(keys.at(*key), (std::pair{body["lane"].get<int>(), body["seq"].get<int>()}));
  }
  std::cout << "requests " << service.request_count() << ", repeats of processed actions "
            << ledger.repeats_with_key << "\n";
}

}  // namespace
}  // namespace quelt::queue
