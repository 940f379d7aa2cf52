// The source's store against the fake drive's source on loopback, beside curl on the same routes:
// - a resumable upload of 256 MiB (32 ranges of 8 MiB), from the start of the send to the arrival
//   of its completion request, against curl PUTting the same 32 ranges to a reservation of its own
//   (the sum of curl's transfer times);
// - fetch_to of a 256 MiB file against `curl -o /dev/null` on the same content address.
// Medians of 5 interleaved runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "datadir.hpp"
#include "drive/remote/helpers.hpp"
#include "drive/remote/source.hpp"
#include "support/fake_drive.hpp"
#include "support/session_world.hpp"
#include "util/sha256.hpp"

namespace {

using quelt::bench::curl_seconds;
using quelt::bench::Discard;
using quelt::bench::median;

using namespace std::chrono;
using namespace quelt;
using drive::remote::Op;

// An exact multiple of kRange (268,435,456 / 8,388,608 = 32), so the last range is as long as the
// others and no chunk is cut short.
constexpr std::size_t kBig = 256u << 20;
constexpr std::size_t kRange = 8'388'608;
// QUELT_BENCH_ROUNDS overrides it, for a quick look under a profiler.
const int kRounds = std::getenv("QUELT_BENCH_ROUNDS") ? std::atoi(std::getenv("QUELT_BENCH_ROUNDS")) : 5;
const std::string kSource = "/v1/drive/spaces/S/source";

// Members are built in the order written: the drive, the session behind `api`, the upload store
// and the spool path all draw on `w`, so `w` has to stay first.
struct Bench {
  test::World w;
  test::FakeDrive drive{w.service};
  api::Api api{w.open(test::tokens_of("a0", "r0", 3600s))};
  drive::remote::UploadStore uploads{
      std::make_shared<drive::remote::LockedConnection>(datadir::open_state(w.dir).value())};
  std::shared_ptr<drive::remote::SourceDrive> store = drive::remote::SourceDrive::create("S", "/Docs");
  std::filesystem::path spool = w.temp.path() / "spool";
  std::string sha;
  std::vector<std::filesystem::path> chunks;

  // The same bytes are written once whole, for the store to send, and once cut into chunk files,
  // for curl to PUT. All of it is done before a clock starts.
  Bench() {
    drive.add_source("S");
    drive.source_mkdir("S", "/Docs");
    std::string content(kBig, '\0');
    // The pattern repeats after 253 bytes, which doesn't divide the range size, so the chunks
    // differ from one another: the first begins with byte 0, the second with 39 (8,388,608 % 253 =
    // 140, 140 * 31 % 253 = 39).
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 253);
    sha = util::sha256_hex(content);
    std::ofstream(spool, std::ios::binary) << content;
    // Chunks are kept in offset order; curl_ranges works out a chunk's offset from its index
    // alone.
    for (std::size_t at = 0; at < kBig; at += kRange) {
      chunks.push_back(w.temp.path() / fmt::format("chunk-{}", at));
      std::ofstream(chunks.back(), std::ios::binary) << std::string_view(content).substr(at, kRange);
    }
  }

  // Seconds from the start of the send to the arrival of the completion request.
  double ours(int round) {
    // A fresh name for the round, so that no upload meets a file left by an earlier one.
    const std::string rel = fmt::format("up-{}.bin", round);
    const Op op{Op::Upload{rel, spool.string(), sha, kBig, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt}};
    // Built before the clock starts and reused by the attempts below; its key later picks out this
    // round's completion among the requests the service has recorded.
    const queue::Action action = store->action(op, {}).value();
    const auto start = steady_clock::now();
    // A send may succeed without being Done, and is then repeated with the same action. Attempts
    // count from 0 and the limit is tested before Done, so a twelfth call throws whatever it
    // returns.
    for (int attempt = 0;; ++attempt) {
      auto outcome = test::run(*w.runtime, store->send(api, action, op, uploads, std::nullopt));
      if (!outcome || attempt > 10) throw std::runtime_error("the upload failed");
      if (std::holds_alternative<queue::Prepared::Done>(outcome->value)) break;
    }
    // The end is the service's own arrival time, so the answer to the completion and the checks
    // below stay out of the figure. If several requests match, the last one counts.
    std::optional<steady_clock::time_point> completed;
    for (const auto& r : w.service.requests())
      if (r.method == "POST" && r.path.ends_with("/complete") && r.headers.get("idempotency-key") == action.key + ":complete")
        completed = r.received_at;
    if (!completed || drive.source_content("S", "/Docs/" + rel)->size() != kBig)
      throw std::runtime_error("the upload did not arrive");
    // Removed once measured, so uploaded files don't pile up in the fake drive over the rounds.
    drive.source_remove("S", "/Docs/" + rel);
    return duration<double>(*completed - start).count();
  }

  // The reservation and its deletion are made directly on the fake drive, outside the time taken
  // from curl. The upload is dropped without being completed, so curl's figure covers the range
  // transfers alone.
  double curl_ranges(int round) {
    auto [status, body] = drive.answer(
        "POST", kSource + "/uploads",
        nlohmann::json{{"path", fmt::format("/Docs/curl-{}.bin", round)}, {"size", kBig}}.dump());
    if (status != 201) throw std::runtime_error("no reservation for curl");
    const std::string upload = w.service.url(kSource + "/uploads/" + nlohmann::json::parse(body)["id"].get<std::string>());
    // Each address needs its own -o, or curl prints the answers into the timings it reports.
    std::string arguments = "-H 'Content-Type: application/octet-stream'";
    // The address ends with the chunk's byte offset: chunk 3 goes to ranges/25165824.
    for (std::size_t i = 0; i < chunks.size(); ++i)
      arguments += fmt::format(" -o /dev/null -T '{}' '{}/ranges/{}'", chunks[i].string(), upload, i * kRange);
    const double seconds = curl_seconds(arguments);
    // `upload` is a full address for curl; cutting off the base leaves the path that the fake
    // drive answers to.
    drive.answer("DELETE", upload.substr(w.service.base_url().size()));
    return seconds;
  }

  // The entry carries the size but no digest. The bytes are counted as they arrive and then
  // dropped, so no disk write enters the time.
  double fetch() {
    Discard sink;
    drive::remote::Sink counting = [&sink](std::string_view chunk) { return sink(chunk); };
    const drive::remote::RemoteEntry entry{"down.bin", std::nullopt, false, kBig, std::nullopt, std::nullopt};
    const auto start = steady_clock::now();
    auto got = test::run(*w.runtime, store->fetch_to(api, entry, counting, std::nullopt));
    const double seconds = duration<double>(steady_clock::now() - start).count();
    // Besides an error, a value inside the result counts as failure, and so does a byte count
    // other than kBig; a truncated transfer can't pass for a fast one.
    if (!got || *got || sink.bytes != kBig) throw std::runtime_error("the download failed or was short");
    return seconds;
  }
};

// One Bench serves all the rounds, its files being prepared outside the loop. The figures to read
// are the counters: the benchmark's own time spans both sides and the untimed steps between them.
void ResumableUpload256MiB(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    std::vector<double> ours, curl;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(b.ours(round));
      curl.push_back(b.curl_ranges(round));
    }
    const double mib = double(kBig) / (1 << 20);
    // Rates come from median times, so 0.5 s would give 512 MiB/s; a ratio above 1 means the store
    // was faster than curl.
    const double mine = mib / median(ours), theirs = mib / median(curl);
    state.counters["ours_MiBps"] = mine;
    state.counters["curl_MiBps"] = theirs;
    state.counters["ratio_to_curl"] = mine / theirs;
    std::printf("256 MiB resumable upload in 32 ranges: ours %.0f MiB/s, curl %.0f MiB/s, ratio %.2f "
                "(medians of %d interleaved runs)\n",
                mine, theirs, mine / theirs, kRounds);
  }
}
BENCHMARK(ResumableUpload256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void FetchTo256MiB(benchmark::State& state) {
  Bench b;
  // Stored before the first round under the folder the store was created with, so that the entry
  // "down.bin" in fetch and the encoded path given to curl name the same file.
  b.drive.source_put("S", "/Docs/down.bin", std::string(kBig, 'd'));
  const std::string url = b.w.service.url(kSource + "/content?path=%2FDocs%2Fdown.bin");
  for (auto _ : state) {
    std::vector<double> ours, curl;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(b.fetch());
      curl.push_back(curl_seconds("'" + url + "'"));
    }
    const double mib = double(kBig) / (1 << 20);
    const double mine = mib / median(ours), theirs = mib / median(curl);
    state.counters["ours_MiBps"] = mine;
    state.counters["curl_MiBps"] = theirs;
    state.counters["ratio_to_curl"] = mine / theirs;
    std::printf("256 MiB fetch_to: ours %.0f MiB/s, curl -o /dev/null %.0f MiB/s, ratio %.2f "
                "(medians of %d interleaved runs)\n",
                mine, theirs, mine / theirs, kRounds);
  }
}
BENCHMARK(FetchTo256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
