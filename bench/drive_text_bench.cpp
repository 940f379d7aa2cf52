// The Drive's activity texts against plain fmt::format of the same raw fields, in the same run.
// Targets: `model::activity::page` of 200 queued entries, 100 transfers, 20 finished and 50 link
// entries at most 3× formatting those fields into as many strings; `bytes` over 1,000,000 values at
// most 2× fmt::format("{:.1f}") of the values divided by 1000.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ffi/unix_millis.hpp"
#include "model/activity.hpp"

namespace {

using namespace quelt::ffi::drive;
using Direction = quelt::ffi::drive::DriveDirection;
using Clock = std::chrono::steady_clock;

// Measures how much the activity page and the byte-size texts cost beyond plain formatting. One
// fabricated activity, or one list of a million numbers, is built ahead of the loop; every
// iteration then times the model's code and the plain formatting in turn and stores both samples.
// Medians of these samples and their ratio are published as counters. The fixed instant serves
// both as the time the finished entries are dated back from and as the page's current time, so
// ages do not change between runs.
const quelt::model::time::Instant kNow{std::chrono::seconds{1'750'000'000}};

// Everything is derived from the loop index, so each run formats the same data. The totals at the
// end are set by hand, not summed from the lists.
DriveActivity big_activity() {
  DriveActivity a;
  for (std::uint64_t i = 0; i < 100; ++i) {
    DriveTransferInfo t;
    t.id = i;
    // The remainder matches the ids link_0 to link_49 created further down, so each link gets two
    // transfers and, in the next loop, four queued entries.
    t.link_id = "link_" + std::to_string(i % 50);
    t.path = fmt::format("Clients/Dossier {}/Factures 2025/facture-{:05}.pdf", i % 7, i);
    t.size = 1'000'000 + i * 37'123;
    t.done = t.size / 3;
    // Every fourth transfer stands still, 25 of the 100, so both a zero speed and a running one
    // are covered.
    t.speed = i % 4 == 0 ? 0 : 250'000 + i;
    t.direction = i % 2 ? Direction::Download : Direction::Upload;
    a.transfers.push_back(std::move(t));
  }
  for (std::int64_t i = 0; i < 200; ++i) {
    DriveQueuedInfo q;
    q.action_id = 10'000 + i;
    q.link_id = "link_" + std::to_string(i % 50);
    q.kind = static_cast<DriveQueuedKind>(i % 4);
    q.path = fmt::format("Projets/Chantier {}/Photos/IMG_{:04}.jpg", i % 9, i);
    // Other kinds leave the size empty, which the plain formatting prints as 0.
    if (q.kind == DriveQueuedKind::Upload) q.size = 3'500'000 + static_cast<std::uint64_t>(i) * 1'001;
    // Five reasons against four kinds share no common factor, so all 20 pairings occur, each ten
    // times in 200 entries.
    switch (i % 5) {
      case 0:
        q.reason = {DriveWaitReason::Queued{}};
        break;
      case 1:
        q.reason = {DriveWaitReason::Network{}};
        break;
      case 2:
        q.reason = {DriveWaitReason::Retry{"HTTP_503"}};
        break;
      case 3:
        q.reason = {DriveWaitReason::Blocked{}};
        break;
      default:
        q.reason = {DriveWaitReason::Conflict{}};
    }
    a.queued.push_back(std::move(q));
  }
  for (std::uint64_t i = 0; i < 20; ++i) {
    DriveFinishedInfo f;
    f.link_id = "link_" + std::to_string(i % 50);
    f.path = fmt::format("Documents/Devis/devis-{:03}.odt", i);
    // Ages run from 0 to 19 * 400 = 7,600 seconds, a little over two hours, with the newest entry
    // first.
    f.finished_at = quelt::ffi::unix_millis(kNow - std::chrono::seconds(i * 400));
    f.size = 45'000 + i;
    f.direction = i % 2 ? Direction::Download : Direction::Upload;
    a.finished.push_back(std::move(f));
  }
  for (int i = 0; i < 50; ++i) {
    DriveLinkProgress p;
    p.link_id = "link_" + std::to_string(i);
    p.files_left = 12;
    p.bytes_left = 40'000'000;
    p.estimate = DriveEstimate{DriveEstimate::Seconds{4'800}};
    a.links.push_back(std::move(p));
  }
  // The totals agree with one another: 1,300 uploads and 34 downloads make 1,334 files left, which
  // is the 1,234 queued plus the 100 transfers. Only 200 queued entries are listed, so 1,034
  // remain to be mentioned as others.
  a.queued_total = 1'234;
  a.files_left = 1'334;
  a.uploads_left = 1'300;
  a.downloads_left = 34;
  a.bytes_left = 2'000'000'000;
  a.bytes_done = 500'000'000;
  a.upload_speed = 1'250'000;
  a.download_speed = 3'000'000;
  a.estimate = DriveEstimate{DriveEstimate::Seconds{4'800}};
  return a;
}

// The same raw fields formatted into as many strings as the page holds: a key, a title and a
// subtitle per row, and the card's and sections' texts.
std::vector<std::string> raw_format(const DriveActivity& a) {
  std::vector<std::string> out;
  // Reserves the exact number of strings, 3 * (10 + 100 + 200) + 6 = 936 for this activity, so the
  // vector does not grow while being timed.
  out.reserve(3 * (10 + a.transfers.size() + a.queued.size()) + 6);
  const std::size_t shown = std::min<std::size_t>(a.finished.size(), 10);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& f = a.finished[i];
    out.push_back(fmt::format("f{}-{}", i, f.path));
    out.push_back(fmt::format("{}", f.path));
    // Direction and age go out as bare numbers, the age as a raw tick count. Turning them into
    // words is the extra work that the page is measured for.
    out.push_back(
        fmt::format("{} · {} · {}", static_cast<int>(f.direction), f.size, (kNow - quelt::ffi::wall_time(f.finished_at)).count()));
  }
  for (const auto& t : a.transfers) {
    out.push_back(fmt::format("t{}", t.id));
    out.push_back(fmt::format("{}", t.path));
    out.push_back(fmt::format("{} · {} sur {} · {}/s · {}", static_cast<int>(t.direction), t.done, t.size,
                              t.speed, t.path));
  }
  for (const auto& q : a.queued) {
    out.push_back(fmt::format("q{}", q.action_id));
    out.push_back(fmt::format("{}", q.path));
    out.push_back(
        fmt::format("{} · {} · {}", static_cast<int>(q.kind), q.size.value_or(0), q.reason.value.index()));
  }
  out.push_back(fmt::format("Synchronisation de {} fichiers", a.uploads_left + a.downloads_left));
  out.push_back(fmt::format("{} · {}", a.bytes_left, a.files_left));
  out.push_back(fmt::format("↑ {}/s · ↓ {}/s", a.upload_speed, a.download_speed));
  out.push_back(fmt::format("{} changements", a.queued_total));
  // The subtraction relies on the total being at least the number of listed entries.
  out.push_back(fmt::format("et {} autres en attente", a.queued_total - a.queued.size()));
  out.push_back(fmt::format("{} fichiers", shown));
  return out;
}

// Works on a copy, so the samples keep their order. An empty list gives 0; with an even count the
// upper of the two middle values is taken, element 1,000 of 2,000.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double time_us(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Interleaved, so both sides meet the same cache and frequency conditions.
void BM_PageAgainstFmt(benchmark::State& state) {
  const DriveActivity a = big_activity();
  std::vector<double> ours, raw;
  for (auto _ : state) {
    // The page is destroyed inside the lambda, so freeing it is timed too, just as the strings are
    // on the other side.
    ours.push_back(time_us([&] {
      auto page = quelt::model::activity::page(a, kNow);
      benchmark::DoNotOptimize(page);
    }));
    raw.push_back(time_us([&] {
      auto strings = raw_format(a);
      benchmark::DoNotOptimize(strings);
    }));
  }
  // The framework's own time covers both sides together, so the comparison has to be read from
  // these counters.
  state.counters["page_us"] = median(ours);
  state.counters["fmt_us"] = median(raw);
  state.counters["ratio"] = median(ours) / median(raw);  // target: at most 3
}
BENCHMARK(BM_PageAgainstFmt)->Iterations(2000)->Unit(benchmark::kMicrosecond);

std::vector<std::uint64_t> sizes() {
  // The fixed seed gives the same million values in every run. Shifting by 0 to 63 bits spreads
  // them over all magnitudes: a shift of 60 leaves a value below 16, a shift of 0 the full 64
  // bits.
  std::mt19937_64 random(61);
  std::vector<std::uint64_t> values(1'000'000);
  // Every magnitude, from bytes to the largest values.
  for (auto& v : values) v = random() >> (random() % 64);
  return values;
}

void BM_BytesAgainstFmt(benchmark::State& state) {
  const std::vector<std::uint64_t> values = sizes();
  std::vector<double> ours, raw;
  std::uint64_t length = 0;
  for (auto _ : state) {
    ours.push_back(time_us([&] {
      // Both loops add their text lengths to one shared sum, which is consumed after the last
      // iteration, so the compiler cannot drop the formatting as unused.
      for (std::uint64_t v : values) length += quelt::model::activity::bytes(v).size();
    }));
    raw.push_back(time_us([&] {
      // The reference picks no unit: 1,234,567 becomes 1234.6.
      for (std::uint64_t v : values) length += fmt::format("{:.1f}", static_cast<double>(v) / 1000).size();
    }));
  }
  benchmark::DoNotOptimize(length);
  // Samples are in microseconds for the whole list, hence the division. With a million values, the
  // milliseconds shown equal the nanoseconds per value: 50 ms means 50 ns each.
  state.counters["bytes_ms"] = median(ours) / 1000;
  state.counters["fmt_ms"] = median(raw) / 1000;
  state.counters["ratio"] = median(ours) / median(raw);  // target: at most 2
}
BENCHMARK(BM_BytesAgainstFmt)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
