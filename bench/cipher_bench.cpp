// The encrypted upload route of organisation drives, each beside its reference in the same run
// (medians of interleaved runs):
// - encrypt_chunk over 256 MiB in 16 MiB chunks, against a bare OpenSSL EVP AES-256-GCM loop over
//   the same chunks into one reused buffer;
// - the part route with the network out of the way: 16 MiB parts of a 256 MiB spool file read
//   with read_block and encrypted with encrypt_chunk on the blocking pool, each record handed to
//   memory_body under a transfer and drained by a reader that discards it, against the same loop;
// - a presigned PUT of 256 MiB to the tests' object store, against `curl -T` of the same bytes to
//   an address of the same store.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drive/activity.hpp"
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
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
      std::uint64_t written = 0;
      ours.push_back(seconds_of([&] {
        for (std::uint32_t i = 0; i * kChunk < data.size(); ++i) {
          auto record =
              cipher::encrypt_chunk(key, prefix, "v1", i, std::string_view(data).substr(i * kChunk, kChunk));
          if (!record) throw std::runtime_error("refused");
          written += record->size();
          benchmark::DoNotOptimize(record->data());
        }
      }));
      std::uint64_t reference = 0;
      theirs.push_back(seconds_of([&] { reference = bare.run(data); }));
      if (written != kTotal + 16 * 28 || reference != kTotal + 16 * 16) state.SkipWithError("sizes");
    }
    report(state, "encrypt_chunk over 256 MiB in 16 MiB chunks", "bare EVP AES-256-GCM loop", ours, theirs);
  }
}
BENCHMARK(EncryptChunk256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// One part: its plain bytes and its record made on the blocking pool, the record drained as the
// HTTP client would take it, slice by slice under the transfer.
asio::awaitable<Result<std::uint64_t>> part_route(const util::Fd* file, cipher::DriveKey key,
                                                  cipher::NoncePrefix prefix, std::size_t parts,
                                                  drive::activity::Current current) {
  std::uint64_t drained = 0;
  for (std::size_t n = 1; n <= parts; ++n) {
    auto seal = [file, &key, &prefix, n]() -> Result<std::string> {
      auto block = drive::remote::read_block(*file, n - 1, kChunk);
      if (!block) return std::unexpected(block.error());
      return cipher::encrypt_chunk(key, prefix, "v1", static_cast<std::uint32_t>(n - 1), *block);
    };
    auto sealed = co_await rt::blocking(std::move(seal));
    if (!sealed || !*sealed) co_return std::unexpected(error::Error::io("part not sealed"));
    net::Body body = drive::activity::memory_body(std::move(**sealed), current);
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
    std::vector<double> ours, theirs, reading;
    for (int round = 0; round < kRounds; ++round) {
      auto transfer = activity.start("L1", "big.bin", drive::activity::Direction::Upload, kTotal + 16 * 28);
      drive::activity::Current current{w.network->throttle(), transfer.meter()};
      Result<std::uint64_t> drained;
      ours.push_back(seconds_of([&] {
        drained = test::run(*w.runtime, part_route(&file, key, prefix, kTotal / kChunk, current));
      }));
      if (!drained || *drained != kTotal + 16 * 28 || transfer.meter()->done() != *drained)
        state.SkipWithError("the parts did not all come through");
      theirs.push_back(seconds_of([&] { benchmark::DoNotOptimize(bare.run(data)); }));
      reading.push_back(seconds_of([&] { benchmark::DoNotOptimize(bare.run_from(file, kTotal)); }));
    }
    report(state, "part route (read_block, encrypt_chunk, memory_body drained)", "bare EVP AES-256-GCM loop",
           ours, theirs);
    // Reading the spool file is part of the route: this reference pays for it too.
    report(state, "part route", "bare loop reading the same file first (pread into one buffer)", ours,
           reading, "ratio_to_reading_loop");
  }
}
BENCHMARK(PartRoute256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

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
