// The desktop settings file with 200 organisations and 200 paused links: saving it against a bare
// write, fsync and rename of the same bytes in the same folder, and reading it against the strict
// JSON parser on the same text. Targets: save at most 1.2×, load at most 1.5×. Run on /var/tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "model/settings.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

using quelt::model::settings::Settings;
using Clock = std::chrono::steady_clock;

Settings big_settings() {
  Settings s;
  for (int i = 0; i < 200; ++i) {
    s.organisations.push_back({"org-" + std::to_string(i) + "-0f3a9c", "Organisation numéro " + std::to_string(i)});
    s.paused_links.push_back("link-" + std::to_string(i) + "-7d2e41b8");
  }
  return s;
}

bool bare_save(const std::filesystem::path& folder, const std::string& text) {
  auto temp = folder / "bare.json.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(temp.c_str(), (folder / "bare.json").c_str()) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double time_us(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Interleaved, so both sides meet the same disk and cache conditions.
void BM_SaveAgainstBareWrite(benchmark::State& state) {
  quelt::test::TempDir dir;
  Settings s = big_settings();
  std::string text = quelt::model::settings::to_text(s);
  std::vector<double> ours, bare;
  for (auto _ : state) {
    ours.push_back(time_us([&] {
      if (!Settings::save(s, dir.path())) state.SkipWithError("save failed");
    }));
    bare.push_back(time_us([&] {
      if (!bare_save(dir.path(), text)) state.SkipWithError("bare write failed");
    }));
  }
  state.counters["save_us"] = median(ours);
  state.counters["bare_us"] = median(bare);
  state.counters["ratio"] = median(ours) / median(bare);  // target: at most 1.2
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SaveAgainstBareWrite)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_LoadAgainstParseStrict(benchmark::State& state) {
  quelt::test::TempDir dir;
  Settings s = big_settings();
  if (!Settings::save(s, dir.path())) state.SkipWithError("save failed");
  std::string text = quelt::model::settings::to_text(s);
  std::vector<double> ours, parse;
  for (auto _ : state) {
    ours.push_back(time_us([&] {
      Settings read = Settings::load(dir.path());
      benchmark::DoNotOptimize(read);
      if (read.organisations.size() != 200) state.SkipWithError("load lost data");
    }));
    parse.push_back(time_us([&] {
      auto doc = quelt::util::parse_strict(text);
      benchmark::DoNotOptimize(doc);
    }));
  }
  state.counters["load_us"] = median(ours);
  state.counters["parse_strict_us"] = median(parse);
  state.counters["ratio"] = median(ours) / median(parse);  // target: at most 1.5
}
BENCHMARK(BM_LoadAgainstParseStrict)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
