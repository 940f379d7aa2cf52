// The Discussions channel list against its bare work, in the same run: `model::chat::grouped` over
// 50 organisations of 1,000 channels each with a three-letter search, beside folding every channel
// name once and one stable sort of those keys. Target: at most 3×.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "model/chat_list.hpp"

namespace {

using namespace quelt;
using Clock = std::chrono::steady_clock;

// Accents and the Œ ligature give the folding more than plain ASCII to handle in both timed sides.
constexpr std::array<const char*, 12> kWords = {"Général", "Équipe",   "Comptabilité", "Ventes",
                                                "Été",     "Chantier", "Direction",    "Œuvres",
                                                "Stock",   "Réunions", "Clients",      "Pâtisserie"};

// `channels` is the total over all the lists in `cached`, 50 × 1,000 = 50,000; the bare side
// reserves its keys from it.
struct World {
  std::vector<ffi::OrganisationInfo> organisations;
  model::chat::CachedChannels cached;
  std::size_t channels = 0;
};

World world() {
  World w;
  for (int o = 0; o < 50; ++o) {
    const std::string id = fmt::format("org-{:03}", o);
    w.organisations.push_back({id, fmt::format("Société {} {}", kWords[o % kWords.size()], o)});
    auto& list = w.cached[id];
    for (int c = 0; c < 1000; ++c) {
      ffi::ChannelInfo channel;
      channel.id = fmt::format("{}-chan-{:04}", id, c);
      channel.organisation_id = id;
      // 7 shares no factor with 12, so the first word runs through the whole table as c grows,
      // while the second uses only its first five. In organisation 0, channel 9 is "Ventes Été 9"
      // (63 % 12 = 3, 9 % 5 = 4).
      channel.name = fmt::format("{} {} {}", kWords[(c * 7 + o) % kWords.size()], kWords[c % 5], c);
      if (c % 3 == 0) channel.organisation_label = w.organisations.back().name;
      channel.last_message_preview = "Bonjour à tous, la réunion de demain est déplacée à 10 h.";
      channel.unread_count = c % 4;
      channel.mention_count = c % 130;
      channel.archived = c % 50 == 0;
      channel.is_default = c == 1;
      channel.secret = c % 17 == 0;
      channel.member = c % 2 == 0;
      list.push_back(std::move(channel));
      ++w.channels;
    }
  }
  return w;
}

// Takes a copy because it sorts. An even count gives the upper middle value, not a mean: of 40
// samples, the one at index 20. Empty input gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Whatever `f` declares is also destroyed within the measured time, so freeing the groups or the
// keys counts.
template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Interleaved, so both sides meet the same cache and frequency conditions.
void BM_GroupedAgainstFoldAndSort(benchmark::State& state) {
  const World w = world();
  std::vector<double> ours, bare;
  std::size_t rows = 0;
  for (auto _ : state) {
    ours.push_back(time_ms([&] {
      const auto groups = model::chat::grouped(w.organisations, w.cached, "ven");
      // Started again each iteration, so the counter reports the rows of one search rather than a
      // sum over the run.
      rows = 0;
      for (const auto& g : groups) rows += g.channels.size() + g.discover.size();
      benchmark::DoNotOptimize(groups);
    }));
    bare.push_back(time_ms([&] {
      std::vector<std::pair<std::string, std::size_t>> keys;
      keys.reserve(w.channels);
      for (const auto& [id, list] : w.cached) {
        // `keys.size()` is read before the insertion, so each key carries its position in reading
        // order.
        for (const auto& channel : list) keys.emplace_back(model::chat::fold(channel.name), keys.size());
      }
      // Only the folded names are compared. Organisations twelve apart produce the same names, so
      // ties are common, and stability keeps them in reading order.
      std::stable_sort(keys.begin(), keys.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      benchmark::DoNotOptimize(keys);
    }));
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["grouped_ms"] = median(ours);
  state.counters["fold_sort_ms"] = median(bare);
  state.counters["ratio"] = median(ours) / median(bare);  // target: at most 3
}
BENCHMARK(BM_GroupedAgainstFoldAndSort)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
