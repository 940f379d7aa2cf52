// The notifications page's merge of a re-read first page, against its bare work in the same run: a
// first page of 50 merged into 5,000 held notifications beside one hash-set pass over both lists
// (the page's ids inserted, the held ones looked up, the kept ones copied). Target: at most 3×.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/notifications.hpp"

namespace {

using namespace quelt;
using Clock = std::chrono::steady_clock;

ffi::NotificationInfo notification(int i) {
  ffi::NotificationInfo n;
  n.id = fmt::format("notif-{:08}", i);
  n.organisation_id = "org-1";
  n.organisation_label = "Ferme du Pré";
  n.date = "2026-01-01T00:00:00Z";
  n.kind = "CHAT_MENTION";
  n.title = "Nouveau message";
  n.content = "Ana vous a mentionné dans #général : pouvez-vous regarder la facture ?";
  n.target.value = ffi::NotificationTarget::Channel{"org-1", "chan_42", "m" + std::to_string(i)};
  return n;
}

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

void BM_MergeAgainstHashPass(benchmark::State& state) {
  std::vector<ffi::NotificationInfo> held;
  for (int i = 0; i < 5'000; ++i) held.push_back(notification(100 + i));
  // Two new arrivals, then the held first page but two.
  ffi::NotificationPage page;
  page.notifications = {notification(0), notification(1)};
  for (int i = 0; i < 48; ++i) page.notifications.push_back(notification(100 + i));
  page.more = true;

  std::vector<double> ours, bare;
  for (auto _ : state) {
    ours.push_back(time_us([&] {
      auto merged = model::notifications::merge(held, true, page);
      benchmark::DoNotOptimize(merged);
    }));
    bare.push_back(time_us([&] {
      std::unordered_set<std::string_view> ids;
      std::vector<ffi::NotificationInfo> out;
      out.reserve(page.notifications.size() + held.size());
      for (const auto& n : page.notifications) {
        ids.insert(n.id);
        out.push_back(n);
      }
      for (const auto& n : held) {
        if (!ids.contains(n.id)) out.push_back(n);
      }
      benchmark::DoNotOptimize(out);
    }));
  }
  state.counters["merge_us"] = median(ours);
  state.counters["hash_pass_us"] = median(bare);
  state.counters["ratio"] = median(ours) / median(bare);  // target: at most 3
}
BENCHMARK(BM_MergeAgainstHashPass)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
