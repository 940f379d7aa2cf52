// The encrypted upload route of organisation drives, each beside its reference in the same run
// (medians of interleaved runs):
// - encrypt_chunk_into one kept buffer over 256 MiB in 16 MiB chunks, against a bare OpenSSL EVP
//   AES-256-GCM loop over the same chunks into one reused buffer; encrypt_chunk (a fresh record per
//   chunk) beside them;
// - the part route with the network out of the way: 16 MiB parts of a 256 MiB spool file read
//   and sealed into the upload's kept buffers on the blocking pool, each record handed to
//   shared_body under a transfer and drained by a reader that discards it, against the same loop;
// The first two run quiet (the machine as it is) and with a spinning thread on every core.
// - a presigned PUT of 256 MiB to the tests' object store, against `curl -T` of the same bytes to
//   an address of the same store.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drive/activity.hpp"
#include "drive/activity/shared_body.hpp"
#include "drive/cipher.hpp"
#include "drive/remote/presigned.hpp"
#include "drive/remote/upload_plan.hpp"
#include "net/http.hpp"
#include "rt/runtime.hpp"
#include "support/fake_store.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;
using namespace quelt;
namespace cipher = drive::cipher;

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kChunk = cipher::kChunkSize;
constexpr int kRounds = 5;
constexpr int kCipherRounds = 15;  // the cipher alone is quick: more runs for steadier medians
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kPrefix = "AQEBAQEBAQE=";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string content(std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

template <class F>
double seconds_of(F&& f) {
  const auto start = steady_clock::now();
  f();
  return duration<double>(steady_clock::now() - start).count();
}

// The reference: one EVP context, the key set once, a nonce per chunk, into one reused buffer.
class BareLoop {
 public:
  BareLoop() : m_ctx(EVP_CIPHER_CTX_new()), m_out(kChunk + 16, '\0') {
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
    EVP_EncryptInit_ex(m_ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  }
  ~BareLoop() { EVP_CIPHER_CTX_free(m_ctx); }

  // The same chunks read first from `file` into one reused buffer, as the part route must read them.
  std::uint64_t run_from(const util::Fd& file, std::size_t total) {
    std::uint64_t written = 0;
    for (std::size_t at = 0; at < total; at += kChunk) {
      std::size_t filled = 0;
      while (filled < kChunk && at + filled < total) {
        const ssize_t n = ::pread(file.get(), m_in.data() + filled, kChunk - filled, off_t(at + filled));
        if (n <= 0) throw std::runtime_error("read");
        filled += std::size_t(n);
      }
      written += run(std::string_view(m_in).substr(0, filled), std::uint32_t(at / kChunk));
    }
    return written;
  }

  std::uint64_t run(std::string_view data, std::uint32_t first = 0) {
    std::uint64_t written = 0;
    for (std::uint32_t i = 0; i * kChunk < data.size(); ++i) {
      const std::string_view chunk = data.substr(i * kChunk, kChunk);
      const std::uint32_t index = first + i;
      unsigned char nonce[12] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, static_cast<unsigned char>(index)};
      const std::string aad = fmt::format("v1:{}", index);
      auto* out = reinterpret_cast<unsigned char*>(m_out.data());
      int n = 0;
      EVP_EncryptInit_ex(m_ctx, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(m_ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        int(aad.size()));
      EVP_EncryptUpdate(m_ctx, out, &n, reinterpret_cast<const unsigned char*>(chunk.data()),
                        int(chunk.size()));
      int last = 0;
      EVP_EncryptFinal_ex(m_ctx, out + n, &last);
      EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_GCM_GET_TAG, 16, out + n + last);
      written += std::uint64_t(n + last) + 16;
    }
    return written;
  }

 private:
  EVP_CIPHER_CTX* m_ctx;
  std::string m_out;
  std::string m_in = std::string(kChunk, '\0');
};

// A thread spinning on every core while it lives, when asked: the figures under load.
class BusyCores {
 public:
  explicit BusyCores(bool on) {
    if (!on) return;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      m_threads.emplace_back([this] {
        std::uint64_t spins = 0;
        while (!m_stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spins);
      });
    }
  }
  ~BusyCores() {
    m_stop.store(true);
    for (std::thread& thread : m_threads) thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// Minor page faults of this thread so far.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Faults per GiB encrypted over `rounds` runs of kTotal bytes.
double per_gib(long faults, int rounds) {
  return double(faults) / (double(kTotal) * rounds / double(1u << 30));
}

const char* load_of(const benchmark::State& state) {
  return state.range(0) != 0 ? "busy cores" : "quiet";
}

void report(benchmark::State& state, const char* what, const char* reference, const std::vector<double>& ours,
            const std::vector<double>& theirs, const std::string& counter = "ratio") {
  const double mib = double(kTotal) / (1 << 20);
  const double a = mib / median(ours), b = mib / median(theirs);
  state.counters["ours_MiBps"] = a;
  state.counters[counter + "_reference_MiBps"] = b;
  state.counters[counter] = a / b;
  std::printf("%s: %.0f MiB/s; %s: %.0f MiB/s; ratio %.3f (medians of %zu interleaved runs)\n", what, a,
              reference, b, a / b, ours.size());
}

void EncryptChunk256MiB(benchmark::State& state) {
  const std::string data = content(kTotal);
  const cipher::DriveKey key = *cipher::DriveKey::from_base64(kKey);
  const cipher::NoncePrefix prefix = *cipher::prefix_from_base64(kPrefix);
  BareLoop bare;
  std::string kept;  // the upload's record buffer
  for (auto _ : state) {
    const BusyCores busy(state.range(0) != 0);
    std::vector<double> ours, fresh, theirs;
    long kept_faults = 0, fresh_faults = 0, bare_faults = 0;
    for (int round = 0; round < kCipherRounds; ++round) {
      std::uint64_t written = 0;
      long before = minor_faults();
      ours.push_back(seconds_of([&] {
        for (std::uint32_t i = 0; i * kChunk < data.size(); ++i) {
          const std::string_view chunk = std::string_view(data).substr(i * kChunk, kChunk);
          if (!cipher::encrypt_chunk_into(kept, key, prefix, "v1", i, chunk)) throw std::runtime_error("refused");
          written += kept.size();
          benchmark::DoNotOptimize(kept.data());
        }
      }));
      kept_faults += minor_faults() - before;
      before = minor_faults();
      std::uint64_t allocated = 0;
      fresh.push_back(seconds_of([&] {
        for (std::uint32_t i = 0; i * kChunk < data.size(); ++i) {
          auto record =
              cipher::encrypt_chunk(key, prefix, "v1", i, std::string_view(data).substr(i * kChunk, kChunk));
          if (!record) throw std::runtime_error("refused");
          allocated += record->size();
          benchmark::DoNotOptimize(record->data());
        }
      }));
      fresh_faults += minor_faults() - before;
      before = minor_faults();
      std::uint64_t reference = 0;
      theirs.push_back(seconds_of([&] { reference = bare.run(data); }));
      bare_faults += minor_faults() - before;
      if (written != kTotal + 16 * 28 || allocated != written || reference != kTotal + 16 * 16)
        state.SkipWithError("sizes");
    }
    const std::string kept_what =
        fmt::format("encrypt_chunk_into one kept buffer, 256 MiB in 16 MiB chunks ({})", load_of(state));
    report(state, kept_what.c_str(), "bare EVP AES-256-GCM loop", ours, theirs);
    const std::string fresh_what = fmt::format("encrypt_chunk, a fresh record per chunk ({})", load_of(state));
    report(state, fresh_what.c_str(), "bare EVP AES-256-GCM loop", fresh, theirs, "fresh_record_ratio");
    state.counters["kept_faults_per_GiB"] = per_gib(kept_faults, kCipherRounds);
    state.counters["fresh_faults_per_GiB"] = per_gib(fresh_faults, kCipherRounds);
    state.counters["bare_faults_per_GiB"] = per_gib(bare_faults, kCipherRounds);
    std::printf("minor page faults per GiB (%s): kept buffer %.0f, fresh record per chunk %.0f, bare loop %.0f\n",
                load_of(state), per_gib(kept_faults, kCipherRounds), per_gib(fresh_faults, kCipherRounds),
                per_gib(bare_faults, kCipherRounds));
  }
}
BENCHMARK(EncryptChunk256MiB)->ArgName("busy_cores")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// One part: its plain bytes read and sealed into the upload's kept buffers on the blocking pool, as
// the upload route does, the record drained as the HTTP client would take it, slice by slice under
// the transfer.
// With `fresh`, every part takes new buffers: what the route cost before it kept them.
asio::awaitable<Result<std::uint64_t>> part_route(const util::Fd* file, cipher::DriveKey key,
                                                  cipher::NoncePrefix prefix, std::size_t parts,
                                                  drive::activity::Current current, bool fresh) {
  std::uint64_t drained = 0;
  std::shared_ptr<drive::remote::PartBuffers> buffers;
  for (std::size_t n = 1; n <= parts; ++n) {
    if (fresh) buffers.reset();
    buffers = drive::remote::reusable(std::move(buffers));
    auto seal = [file, &key, &prefix, n, buffers]() -> Result<void> {
      auto read = drive::remote::read_block_into(buffers->block, *file, n - 1, kChunk);
      if (!read) return read;
      return cipher::encrypt_chunk_into(buffers->record, key, prefix, "v1", static_cast<std::uint32_t>(n - 1),
                                        buffers->block);
    };
    auto sealed = co_await rt::blocking(std::move(seal));
    if (!sealed || !*sealed) co_return std::unexpected(error::Error::io("part not sealed"));
    std::shared_ptr<const std::string> record(buffers, &buffers->record);
    net::Body body = drive::activity::shared_body(std::move(record), current);
    net::Body::Streamed* stream = body.as_stream();
    if (stream == nullptr) co_return std::unexpected(error::Error::io("not streamed"));
    while (auto slice = co_await stream->source->next()) {
      if (!*slice) co_return std::unexpected(slice->error());
      drained += (**slice)->size();
    }
  }
  co_return drained;
}

void PartRoute256MiB(benchmark::State& state) {
  test::World w;
  test::TempDir dir;
  const std::string data = content(kTotal);
  test::write_bytes(dir / "spool", data);
  const util::Fd file(::open((dir / "spool").c_str(), O_RDONLY | O_CLOEXEC));
  const cipher::DriveKey key = *cipher::DriveKey::from_base64(kKey);
  const cipher::NoncePrefix prefix = *cipher::prefix_from_base64(kPrefix);
  drive::activity::Activity activity;
  BareLoop bare;
  for (auto _ : state) {
    const BusyCores busy(state.range(0) != 0);
    std::vector<double> ours, fresh, theirs, reading;
    for (int round = 0; round < kRounds; ++round) {
      for (const bool each_fresh : {false, true}) {
        auto transfer = activity.start("L1", "big.bin", drive::activity::Direction::Upload, kTotal + 16 * 28);
        drive::activity::Current current{w.network->throttle(), transfer.meter()};
        Result<std::uint64_t> drained;
        (each_fresh ? fresh : ours).push_back(seconds_of([&] {
          drained = test::run(*w.runtime, part_route(&file, key, prefix, kTotal / kChunk, current, each_fresh));
        }));
        if (!drained || *drained != kTotal + 16 * 28 || transfer.meter()->done() != *drained)
          state.SkipWithError("the parts did not all come through");
      }
      theirs.push_back(seconds_of([&] { benchmark::DoNotOptimize(bare.run(data)); }));
      reading.push_back(seconds_of([&] { benchmark::DoNotOptimize(bare.run_from(file, kTotal)); }));
    }
    const std::string route = fmt::format("part route, kept buffers ({})", load_of(state));
    report(state, route.c_str(), "bare EVP AES-256-GCM loop", ours, theirs);
    const std::string before = fmt::format("part route, fresh buffers per part ({})", load_of(state));
    report(state, before.c_str(), "bare EVP AES-256-GCM loop", fresh, theirs, "fresh_buffers_ratio");
    // Reading the spool file is part of the route: this reference pays for it too.
    report(state, route.c_str(), "bare loop reading the same file first (pread into one buffer)", ours, reading,
           "ratio_to_reading_loop");
  }
}
BENCHMARK(PartRoute256MiB)->ArgName("busy_cores")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

double curl_put_seconds(const std::string& file, const std::string& url) {
  FILE* pipe = ::popen(
      fmt::format("curl -s -o /dev/null -w '%{{http_code}} %{{time_total}}\\n' -T '{}' '{}'", file, url)
          .c_str(),
      "r");
  if (!pipe) throw std::runtime_error("curl did not start");
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  if (!read || std::string_view(line).substr(0, 3) != "200") throw std::runtime_error("curl's PUT failed");
  return std::strtod(line + 4, nullptr);
}

asio::awaitable<Result<drive::remote::StoreAnswer>> store_put(net::HttpClient http, std::string url,
                                                              std::string body, api::Transfer transfer) {
  co_return co_await drive::remote::presigned_put(std::move(http), std::move(url), {}, std::move(body),
                                                  std::move(transfer));
}

// Three rounds: the store on the fake service takes some ten seconds per 256 MiB.
constexpr int kPutRounds = 3;

void PresignedPut256MiB(benchmark::State& state) {
  test::World w;
  test::TempDir dir;
  const std::string data = content(kTotal);
  test::write_bytes(dir / "records", data);
  drive::activity::Activity activity;
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < kPutRounds; ++round) {
      // A store per round: the service keeps every request it read, bodies included.
      test::FakeService service;
      test::FakeStore store(service);
      auto transfer = activity.start("L1", "big.bin", drive::activity::Direction::Upload, kTotal);
      drive::activity::Current current{w.network->throttle(), transfer.meter()};
      std::string body = data;
      Result<drive::remote::StoreAnswer> answer;
      const std::string url = store.presign("ours");
      ours.push_back(seconds_of([&] {
        answer = test::run(*w.runtime, store_put(w.network->client(), url, std::move(body), current));
      }));
      if (!answer || answer->status != 200 || transfer.meter()->done() != kTotal)
        state.SkipWithError("our PUT");
      theirs.push_back(curl_put_seconds((dir / "records").string(), store.presign("curl")));
      if (store.object("ours")->etag != store.object("curl")->etag)
        state.SkipWithError("different bytes stored");
    }
    report(state, "presigned PUT of 256 MiB to the test store", "curl -T", ours, theirs);
  }
}
BENCHMARK(PresignedPut256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
