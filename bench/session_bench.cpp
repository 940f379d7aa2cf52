// The cost of a saved, usable access token: one turn of the tokens mutex and a copy of the token,
// against a bare lock and unlock of the same kind of mutex as reference. No file, store or network.
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <chrono>

#include "keychain.hpp"
#include "net/network.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"
#include "session.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quelt;
constexpr int kRounds = 10'000;

std::shared_ptr<rt::Runtime> make_runtime() {
  auto runtime = rt::Runtime::create();
  if (!runtime) std::abort();
  return *runtime;
}

template <class T>
T run(rt::Runtime& runtime, asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(body), asio::use_future).get();
}

asio::awaitable<std::size_t> ask_tokens(session::Session session, int rounds) {
  std::size_t length = 0;
  for (int i = 0; i < rounds; ++i) {
    auto token = co_await session.access_token();
    length += token ? token->size() : 0;
  }
  co_return length;
}

asio::awaitable<std::size_t> lock_only(rt::Mutex mutex, int rounds) {
  std::size_t turns = 0;
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex.lock();
    ++turns;
  }
  co_return turns;
}

void BM_AccessTokenSaved10k(benchmark::State& state) {
  auto runtime = make_runtime();
  test::TempDir temp;
  auto store = std::make_shared<keychain::MemoryKeychain>();
  net::Settings settings;
  settings.proxy = net::ProxyMode::None{};
  auto network = net::Network::with(std::nullopt, settings, store);
  session::Tokens tokens;
  tokens.access = std::string(900, 'a');  // the size of a real JSON web token
  tokens.refresh = "r";
  tokens.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto session = session::Session::open(
      "https://api.example.org", "session@api.example.org", session::Account{"u1", "Ana", "L", "e"},
      temp.path(), device::Device{"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", "Poste"}, tokens, store, network);
  if (!session) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(run(*runtime, ask_tokens(*session, kRounds)));
  state.counters["tokens/s"] =
      benchmark::Counter(double(kRounds) * state.iterations(), benchmark::Counter::kIsRate);
  runtime->shutdown();
}
BENCHMARK(BM_AccessTokenSaved10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the bare mutex turn.
void BM_ReferenceMutexTurn10k(benchmark::State& state) {
  auto runtime = make_runtime();
  rt::Mutex mutex;
  for (auto _ : state) benchmark::DoNotOptimize(run(*runtime, lock_only(mutex, kRounds)));
  state.counters["turns/s"] =
      benchmark::Counter(double(kRounds) * state.iterations(), benchmark::Counter::kIsRate);
  runtime->shutdown();
}
BENCHMARK(BM_ReferenceMutexTurn10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
