// The runtime's costs: spawning and completing tasks (against bare asio co_spawn as reference),
// broadcasting to several receivers, and shutting down with a blocking job stuck in the kernel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "rt/broadcast.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace {

using namespace quelt;

std::shared_ptr<rt::Runtime> make_runtime() {
  auto runtime = rt::Runtime::create();
  if (!runtime) std::abort();
  return *runtime;
}

template <class T>
T run(rt::Runtime& runtime, asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(body), asio::use_future).get();
}

asio::awaitable<int> small(int i) {
  co_return i + 1;
}

asio::awaitable<long> spawn_and_join(asio::any_io_executor ex, int count) {
  std::vector<rt::Task<int>> tasks;
  tasks.reserve(count);
  for (int i = 0; i < count; ++i) tasks.push_back(rt::spawn(ex, small(i)));
  long sum = 0;
  for (auto& t : tasks) sum += (co_await t.join()).value_or(0);
  co_return sum;
}

void BM_SpawnAndJoin100k(benchmark::State& state) {
  auto runtime = make_runtime();
  constexpr int kTasks = 100'000;
  for (auto _ : state) benchmark::DoNotOptimize(run(*runtime, spawn_and_join(runtime->executor(), kTasks)));
  state.counters["tasks/s"] =
      benchmark::Counter(double(kTasks) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpawnAndJoin100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: bare co_spawn on a strand each, completion counted, no handle.
void BM_ReferenceAsioCoSpawn100k(benchmark::State& state) {
  auto runtime = make_runtime();
  constexpr int kTasks = 100'000;
  for (auto _ : state) {
    std::atomic<int> left{kTasks};
    std::promise<void> done;
    for (int i = 0; i < kTasks; ++i)
      asio::co_spawn(asio::make_strand(runtime->executor()), small(i), [&](std::exception_ptr, int) {
        if (left.fetch_sub(1) == 1) done.set_value();
      });
    done.get_future().wait();
  }
  state.counters["tasks/s"] =
      benchmark::Counter(double(kTasks) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceAsioCoSpawn100k)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Tally {
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
};

asio::awaitable<Tally> receive_all(rt::BroadcastReceiver<std::uint64_t> rx) {
  Tally t;
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      ++t.received;
    } else if (r.error().is_lagged()) {
      t.missed += r.error().missed();
    } else {
      co_return t;
    }
  }
}

asio::awaitable<void> send_all(rt::Broadcast<std::uint64_t> tx, std::uint64_t count,
                               std::uint64_t yield_every) {
  for (std::uint64_t i = 0; i < count; ++i) {
    tx.send(i);
    if (yield_every != 0 && i % yield_every == 0) co_await asio::post(asio::use_awaitable);
  }
}

// 1,000,000 notes to 8 receivers on a ring of 256, the sender a task like the features' own. With
// range(0) = 0 the sender never yields (receivers lag); with 64 it yields every 64 notes.
void BM_Broadcast1MTo8(benchmark::State& state) {
  auto runtime = make_runtime();
  constexpr std::uint64_t kNotes = 1'000'000;
  const auto yield_every = static_cast<std::uint64_t>(state.range(0));
  Tally total;
  for (auto _ : state) {
    std::vector<rt::Task<Tally>> receivers;
    {
      rt::Broadcast<std::uint64_t> tx(256);
      for (int i = 0; i < 8; ++i)
        receivers.push_back(rt::spawn(runtime->executor(), receive_all(tx.subscribe())));
      auto sender = rt::spawn(runtime->executor(), send_all(std::move(tx), kNotes, yield_every));
      run(*runtime, sender.join());
    }
    for (auto& r : receivers) {
      auto t = run(*runtime, r.join()).value();
      total.received += t.received;
      total.missed += t.missed;
    }
  }
  state.counters["notes/s"] =
      benchmark::Counter(double(kNotes) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["received%"] = 100.0 * double(total.received) / double(total.received + total.missed);
}
BENCHMARK(BM_Broadcast1MTo8)->Arg(0)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

asio::awaitable<void> read_pipe(int fd) {
  auto job = [fd] {
    char c;
    return ::read(fd, &c, 1);
  };
  co_await rt::blocking(std::move(job));
}

// Shutdown of a runtime whose blocking job waits in read(2) on an empty pipe.
void BM_ShutdownWithAStuckJob(benchmark::State& state) {
  std::vector<int> writers;
  for (auto _ : state) {
    state.PauseTiming();
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    writers.push_back(fds[1]);
    auto runtime = make_runtime();
    auto stuck = rt::spawn(runtime->executor(), read_pipe(fds[0]));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the job is in read(2) now
    state.ResumeTiming();
    runtime->shutdown();
  }
  for (int fd : writers) {
    // Lets the stuck jobs end; one byte always fits in the empty pipe.
    (void)::write(fd, "x", 1);
    ::close(fd);
  }
}
BENCHMARK(BM_ShutdownWithAStuckJob)->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
