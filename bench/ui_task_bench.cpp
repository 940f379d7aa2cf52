// A facade call awaited in an interface task against the same call with a plain Reply callback, on
// the GTK main loop of the page test world (signed in against the fake service): the time from the
// call to the moment the main thread holds the outcome, for a `blocking` job that only answers.
// Interleaved so that both meet the same load. Target: the task at most 1.2× the plain reply,
// median of 10,000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ffi/facade.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "ui/task.hpp"

namespace {

using namespace quelt;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 10'000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Result<int> answer(const std::shared_ptr<ffi::Signed>&) {
  return 7;
}

void spin(const bool& done) {
  while (!done) g_main_context_iteration(nullptr, true);
}

double plain_reply(ffi::QueltDesktop& core) {
  bool done = false;
  int value = 0;
  auto t0 = Clock::now();
  core.blocking<int>(answer, [&](ffi::Outcome<int> out) {
    value = out ? *out : -1;
    done = true;
  });
  spin(done);
  auto t1 = Clock::now();
  benchmark::DoNotOptimize(value);
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

ui::Task<void> awaited(std::shared_ptr<ffi::QueltDesktop> core, bool* done, int* value) {
  std::function<void(ffi::Reply<int>)> start = [core](ffi::Reply<int> reply) {
    core->blocking<int>(answer, std::move(reply));
  };
  auto out = co_await ui::reply<int>(std::move(start));
  *value = out ? *out : -1;
  *done = true;
}

double in_task(const std::shared_ptr<ffi::QueltDesktop>& core) {
  bool done = false;
  int value = 0;
  auto t0 = Clock::now();
  ui::spawn(awaited(core, &done, &value));
  spin(done);
  auto t1 = Clock::now();
  benchmark::DoNotOptimize(value);
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

void BM_BlockingCallAwaitedInATask(benchmark::State& state) {
  if (!test::start_gui()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  test::PageWorld world;
  if (!world.sign_in()) {
    state.SkipWithError("not signed in");
    return;
  }
  auto core = world.ctx()->core();
  for (int i = 0; i < 200; ++i) {  // warm the pool's threads
    plain_reply(*core);
    in_task(core);
  }
  std::vector<double> plain;
  std::vector<double> task;
  plain.reserve(kCalls);
  task.reserve(kCalls);
  int i = 0;
  for (auto _ : state) {
    if (i++ % 2 == 0) {
      plain.push_back(plain_reply(*core));
      task.push_back(in_task(core));
    } else {
      task.push_back(in_task(core));
      plain.push_back(plain_reply(*core));
    }
  }
  state.counters["reply_us"] = median(plain);
  state.counters["task_us"] = median(task);
  state.counters["ratio"] = median(task) / median(plain);  // target: at most 1.2
}
BENCHMARK(BM_BlockingCallAwaitedInATask)->Iterations(kCalls)->Unit(benchmark::kMillisecond);

}  // namespace
