// Replaying 1,000 queued folder creations on one drive lane (reload of each operation, the store's
// request, the completion that records the folder) against the fake drive on loopback, beside the
// same 1,000 requests replayed through a plain lane whose handler only sends, in the same run.
// The account directory is on a disk file system: every commit waits for the disk. Target: the
// drive lane within 1.5 times the plain lane.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api.hpp"
#include "drive/engine.hpp"
#include "measure.hpp"
#include "queue.hpp"
#include "support/fake_drive.hpp"
#include "support/session_world.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds one world with a signed-in session, a queue and a drive engine, then measures two lanes
// of that queue in turn. Each round queues a batch on both lanes first and replays them one after
// the other, so both share the account directory, the session and the fake service. A round yields
// one time per lane, and the medians become the counters. The handler and the link must exist
// before the first batch is queued. At the end the engine's item count confirms that the
// completions did their work.
constexpr int kFolders = 1000;
constexpr int kRounds = 3;
constexpr double kTargetRatio = 1.5;

// Set during static initialisation, so the level already applies when the benchmark starts and
// info lines don't add to the timed replays.
const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// Sends the stored request and keeps nothing of the answer.
class PlainLane final : public queue::LaneHandler {
 public:
  // The answer is a success holding an empty optional, not an error, so the replay sees a
  // completed action and no database work is added to the baseline.
  Result<std::optional<std::string>> complete(sqlite::Connection&, const queue::Completion&) override {
    return std::optional<std::string>{};
  }
};

// Everything is taken by value because a coroutine frame keeps references as they are: the copies
// stay alive across each suspension, whatever the caller does with its own objects.
asio::awaitable<Result<void>> replay(queue::Queue queue, session::Session session, std::string lane) {
  co_return co_await queue.replay_lane(api::Api(std::move(session)), std::move(lane));
}

double timed_replay(test::World& world, const queue::Queue& queue, const session::Session& session,
                    const queue::Lane& lane) {
  const auto start = Clock::now();
  const Result<void> done = test::run(*world.runtime, replay(queue, session, lane.key()));
  // The clock stops before the result is checked. A failed replay throws, so its shorter time
  // can't enter a median.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!done) throw std::runtime_error("replay failed: " + done.error().debug());
  return took;
}

void BM_DriveLaneFolderCreations(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    session::Session session = world.open(test::tokens_of("a0", "r0", 3600s));
    test::FakeDrive drive(world.service);
    drive.add_org("O");
    queue::Queue queue = queue::Queue::open(world.dir).value();
    auto engine =
        drive::engine::Engine::create(session, queue, drive::engine::EngineConfig::create("Poste")).value();
    test::TempDir disk;
    // The guard from the engine lives only inside this lambda, so it is gone before the engine is
    // asked for the link's runtime and before any replay runs.
    const drive::link::Link link = [&] {
      auto guard = engine->state();
      return drive::link::Link::create(
                 *guard, drive::link::NewLink{"O", "S", disk.path(), drive::link::Zadedo{"root"}}, "/")
          .value();
    }();
    const auto store = engine->runtime(link)->remote;
    const queue::Lane drive_lane = queue::Lane::drive(link.id);
    const queue::Lane plain_lane = queue::Lane::drive("plain");  // a lane of its own, same replay
    queue.set_handler(plain_lane, std::make_shared<PlainLane>());

    std::vector<double> plain_s;
    std::vector<double> drive_s;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<queue::Action> plain;
      std::vector<queue::Action> folders;
      std::vector<drive::engine::KeyedOp> ops;
      for (int i = 0; i < kFolders; ++i) {
        plain.push_back(queue::Action::make(
            queue::Method::post(), "/v1/organisations/O/drive/folders",
            queue::Payload::json({{"name", fmt::format("p{}-{}", round, i)}, {"parentId", nullptr}})));
        const drive::remote::Op op{drive::remote::Op::Mkdir{fmt::format("d{}-{}", round, i), std::nullopt}};
        folders.push_back(store->action(op, drive::remote::Target{}).value());
        // The key is copied here, before the actions are moved into the queue. It ties the stored
        // operation to its queued action, so both must carry the same one.
        ops.emplace_back(folders.back().key, op);
      }
      // Captures the operations by reference and writes them through the connection that the
      // enqueue passes in. The plain lane has no such rows and passes an empty callback.
      auto rows = [&](sqlite::Connection& tx) { return drive::engine::store_ops(tx, link.id, ops); };
      auto plain_queued = queue.enqueue_all_with(plain_lane, std::move(plain), {});
      auto drive_queued = queue.enqueue_all_with(drive_lane, std::move(folders), rows);
      if (!plain_queued || !drive_queued) {
        // If the plain batch was queued, the failure must be the drive's. If both failed, the
        // plain one is reported.
        const error::Error& failure = plain_queued ? drive_queued.error() : plain_queued.error();
        state.SkipWithError(("not queued: " + failure.debug()).c_str());
        return;
      }
      plain_s.push_back(timed_replay(world, queue, session, plain_lane));
      drive_s.push_back(timed_replay(world, queue, session, drive_lane));
    }
    const std::size_t folders_made = engine->items(link.id).value().size();
    // Names carry round and index, such as d2-7, so no two rounds collide and 3 rounds of 1,000
    // must leave exactly 3,000 items.
    if (folders_made != static_cast<std::size_t>(kRounds * kFolders)) {
      state.SkipWithError("folders not recorded");
      return;
    }
    const double plain_median = bench::median(plain_s);
    const double drive_median = bench::median(drive_s);
    // The manual time is one median round, which is why the items processed count 1,000 folders
    // per iteration and not 3,000.
    state.SetIterationTime(drive_median);
    state.counters["plain_s"] = plain_median;
    state.counters["drive_s"] = drive_median;
    state.counters["ratio"] = drive_median / plain_median;
    state.counters["target_ratio"] = kTargetRatio;
  }
  state.SetItemsProcessed(state.iterations() * kFolders);
}
BENCHMARK(BM_DriveLaneFolderCreations)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
