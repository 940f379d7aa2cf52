// The text scrubber on 1 MiB texts built to make backtracking patterns rescan long runs, against
// an ordinary text of the same size as the reference. Each hostile text must take at most 50 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "crash/scrubber.hpp"

namespace {

constexpr std::size_t kSize = 1024 * 1024;

std::string repeated(std::string_view unit, std::string_view tail = {}) {
  std::string text;
  text.reserve(kSize + tail.size());
  while (text.size() + unit.size() <= kSize) text += unit;
  text += tail;
  return text;
}

void scrub_text(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out = quelt::crash::scrub(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Whether the text went through the patterns or was removed as a whole.
  state.SetLabel(out == "[retiré]" ? "removed" : "scrubbed");
}

void BM_Ordinary(benchmark::State& state) {
  scrub_text(state,
             repeated("Échec de l'envoi de ~/Documents/Rapport annuel.pdf vers https://api.quelt.fr/v1/files "
                      "(token=abc, marie@exemple.fr) après 3 essais. "));
}
void BM_DotRunThenEquals(benchmark::State& state) {
  scrub_text(state, repeated("a.", "="));
}
void BM_EqualsPairs(benchmark::State& state) {
  scrub_text(state, repeated("=a"));
}
void BM_SpacedDots(benchmark::State& state) {
  scrub_text(state, repeated(" a.a"));
}
// More texts of the same family: a run that reaches "@", keywords without an "=", "=~" chains.
void BM_DotRunThenAt(benchmark::State& state) {
  scrub_text(state, repeated("a.", "@!"));
}
void BM_Keywords(benchmark::State& state) {
  scrub_text(state, repeated("token", "=&"));
}
void BM_EqualsTilde(benchmark::State& state) {
  scrub_text(state, repeated("=a=~"));
}
void BM_QuotedTokens(benchmark::State& state) {
  std::string text = "\"";
  text += repeated("token");  // (g++ 12 warns wrongly on "\"" + std::string)
  scrub_text(state, text);
}

BENCHMARK(BM_Ordinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DotRunThenEquals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EqualsPairs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpacedDots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DotRunThenAt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keywords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EqualsTilde)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuotedTokens)->Unit(benchmark::kMillisecond);

}  // namespace
