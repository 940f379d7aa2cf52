// The organisation drive's store against the fake drive on loopback, beside curl on the same routes:
// - fetch_to of a 256 MiB file into a discarding sink against `curl -o /dev/null` on the same
//   content address;
// - an upload through the API of an 89 MB spool file (one multipart form, the file streamed from
//   disk) against curl POSTing the same form bytes to the same route (curl's transfer time; ours
//   from the start of the send to its answer, the look-up of the name and the saved attempt
//   included).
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
#include "drive/remote/zovovu.hpp"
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

constexpr std::size_t kBig = 256u << 20;
constexpr std::size_t kForm = 89'000'000;
// QUELT_BENCH_ROUNDS overrides it, for a quick look under a profiler.
const int kRounds = std::getenv("QUELT_BENCH_ROUNDS") ? std::atoi(std::getenv("QUELT_BENCH_ROUNDS")) : 5;
const std::string kDrive = "/v1/organisations/O/drive";

std::string pattern(std::size_t size, int seed) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + seed) % 253);
  return content;
}

struct Bench {
  test::World w;
  test::FakeDrive drive{w.service};
  api::Api api{w.open(test::tokens_of("a0", "r0", 3600s))};
  drive::remote::UploadStore uploads{
      std::make_shared<drive::remote::LockedConnection>(datadir::open_state(w.dir).value())};
  std::shared_ptr<drive::remote::ZovovuRazed> store =
      drive::remote::ZovovuRazed::create("O", "S", "root", "/");
  std::string docs;

  Bench() {
    drive.add_org("O");
    docs = drive.add_folder("O", "root", "Docs");
    // The route is known before anything is timed: the key is asked once per store.
    if (test::run(*w.runtime, store->upload_route(api)) != "MULTIPART") throw std::runtime_error("no route");
  }

  double fetch(const std::string& id) {
    Discard sink;
    drive::remote::Sink counting = [&sink](std::string_view chunk) { return sink(chunk); };
    const drive::remote::RemoteEntry entry{"down.bin", id, false, kBig, std::nullopt, std::nullopt};
    const auto start = steady_clock::now();
    auto got = test::run(*w.runtime, store->fetch_to(api, entry, counting, std::nullopt));
    const double seconds = duration<double>(steady_clock::now() - start).count();
    if (!got || *got || sink.bytes != kBig) throw std::runtime_error("the download failed or was short");
    return seconds;
  }
};

void FetchTo256MiB(benchmark::State& state) {
  Bench b;
  const std::string id = b.drive.add_file("O", b.docs, "down.bin", std::string(kBig, 'd'));
  const std::string url = b.w.service.url(kDrive + "/files/" + id + "/content");
  for (auto _ : state) {
    std::vector<double> ours, curl;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(b.fetch(id));
      curl.push_back(curl_seconds("'" + url + "'"));
    }
    const double mib = double(kBig) / (1 << 20);
    const double mine = mib / median(ours), theirs = mib / median(curl);
    state.counters["ours_MiBps"] = mine;
    state.counters["curl_MiBps"] = theirs;
    state.counters["ratio_to_curl"] = mine / theirs;
    std::printf(
        "256 MiB fetch_to: ours %.0f MiB/s, curl -o /dev/null %.0f MiB/s, ratio %.2f "
        "(medians of %d interleaved runs)\n",
        mine, theirs, mine / theirs, kRounds);
  }
}
BENCHMARK(FetchTo256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void UploadThroughApi89MB(benchmark::State& state) {
  Bench b;
  const std::string content = pattern(kForm, 7);
  const std::string sha = util::sha256_hex(content);
  const auto spool = b.w.temp.path() / "spool";
  std::ofstream(spool, std::ios::binary) << content;
  // curl's form: the same bytes as ours, under a boundary of the same shape.
  const std::string boundary = "quelt-0123456789abcdef0123456789abcdef";
  const auto curl_form = b.w.temp.path() / "form";
  {
    std::ofstream out(curl_form, std::ios::binary);
    const auto field = [&](std::string_view name, std::string_view value) {
      out << "--" << boundary << "\r\nContent-Disposition: form-data; name=\"" << name << "\"\r\n\r\n"
          << value << "\r\n";
    };
    field("folderId", b.docs);
    field("filename", "curl.bin");
    field("onConflict", "fail");
    out << "--" << boundary << "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n"
        << "Content-Type: application/octet-stream\r\n\r\n"
        << content << "\r\n--" << boundary << "--\r\n";
  }
  const std::string curl_arguments = fmt::format(
      "-X POST -H 'Content-Type: multipart/form-data; boundary={}' -H 'Expect:' --data-binary '@{}' '{}'",
      boundary, curl_form.string(), b.w.service.url(kDrive + "/files/upload"));
  const drive::remote::Target target{std::nullopt, drive::remote::ParentRef::folder(b.docs)};

  for (auto _ : state) {
    std::vector<double> ours, curl;
    for (int round = 0; round < kRounds; ++round) {
      const std::string rel = fmt::format("Docs/up-{}.bin", round);
      const Op op{Op::Upload{rel, spool.string(), sha, kForm, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt}};
      const queue::Action action = b.store->action(op, target).value();
      const auto start = steady_clock::now();
      auto outcome = test::run(*b.w.runtime, b.store->send(b.api, action, op, b.uploads, std::nullopt));
      ours.push_back(duration<double>(steady_clock::now() - start).count());
      const auto* sent = outcome ? std::get_if<queue::Prepared::Sent>(&outcome->value) : nullptr;
      if (sent == nullptr || sent->response.status != 201) throw std::runtime_error("the upload failed");
      const auto arrived = b.drive.id_at("O", "/" + rel);
      if (!arrived || b.drive.org_content("O", *arrived)->size() != kForm)
        throw std::runtime_error("not arrived");
      b.drive.remove("O", *arrived);

      curl.push_back(curl_seconds(curl_arguments));
      const auto theirs = b.drive.id_at("O", "/Docs/curl.bin");
      if (!theirs || b.drive.org_content("O", *theirs)->size() != kForm)
        throw std::runtime_error("curl's lost");
      b.drive.remove("O", *theirs);
    }
    const double mb = double(kForm) / 1e6;
    const double mine = mb / median(ours), them = mb / median(curl);
    state.counters["ours_MBps"] = mine;
    state.counters["curl_MBps"] = them;
    state.counters["ratio_to_curl"] = mine / them;
    std::printf(
        "89 MB upload through the API: ours %.0f MB/s, curl --data-binary %.0f MB/s, ratio %.2f "
        "(medians of %d interleaved runs)\n",
        mine, them, mine / them, kRounds);
  }
}
BENCHMARK(UploadThroughApi89MB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
