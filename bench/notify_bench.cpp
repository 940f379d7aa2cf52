// Sending desktop notifications never waits for the notification server: 1,000 notices under 100
// ids sent in a loop through a registered application, against python3-dbusmock's notification
// daemon on a private bus. Target: under 0.2 ms each on the sending thread (median).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/notify.hpp"
#include "support/notify_world.hpp"

namespace {

using namespace quelt;
using Clock = std::chrono::steady_clock;

void BM_SendThousandNotices(benchmark::State& state) {
  test::NotifyWorld world;
  if (!world.ready()) {
    state.SkipWithError("no notification daemon");
    return;
  }
  std::vector<double> each;
  std::size_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      const model::events::Notice notice{"chat-c" + std::to_string(i % 100), "Zoé Martin · Général",
                                         "Le devis de la semaine prochaine est prêt, voir la pièce jointe.",
                                         model::events::Target{model::events::Target::Channel{"o1", "c1"}},
                                         model::events::NoticeKind::Message};
      const auto start = Clock::now();
      platform::notify::send(world.application(), notice);
      each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    sent += 1000;
  }
  // Every notice reached the daemon, after the timed loop.
  if (world.wait_for_calls(sent).size() < sent) state.SkipWithError("notices lost");
  std::sort(each.begin(), each.end());
  state.counters["median_ms"] = each[each.size() / 2];  // target: under 0.2
  state.counters["p99_ms"] = each[each.size() * 99 / 100];
  state.counters["notices"] = double(sent);
}
BENCHMARK(BM_SendThousandNotices)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
