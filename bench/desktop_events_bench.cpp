// The desktop's message texts and refresh flags, each against its reference in the same run:
// - markup plus one_line(…, 80) over 10,000 bodies of 200 to 2,000 characters with mentions and
//   linked documents, beside g_markup_escape_text over the same bodies (target: at most 1.5×);
// - refresh_for merged over 100,000 drive activity events, beside a bare loop over the same events
//   OR-ing the same flag into a Refresh for each drive activity event (target: at most 1.5×).
// Processor time of this thread, median of interleaved rounds.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "model/chat.hpp"
#include "model/events.hpp"

namespace {

using namespace quelt;

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

template <class F>
double timed(F&& f) {
  const double start = thread_seconds();
  f();
  return thread_seconds() - start;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Body and segments as the core gives them: French text with accents, a few specials to escape,
// line breaks, mentions and documents, about a fifth of them without a link.
std::vector<ffi::ChatMessage> bodies() {
  const std::vector<std::string> words = {"Bonjour", "devis",    "été",   "livraison", "<urgent>",
                                          "R&D",     "l'équipe", "merci", "facture",   "\"ok\"",
                                          "demain",  "à",        "prévu", "commande"};
  std::mt19937 random(58);
  std::vector<ffi::ChatMessage> out;
  out.reserve(10'000);
  for (int i = 0; i < 10'000; ++i) {
    const std::size_t target = 200 + random() % 1801;
    ffi::ChatMessage m;
    m.channel_id = "c1";
    std::string text;
    auto flush = [&] {
      if (text.empty()) return;
      m.body += text;
      m.segments.push_back(ffi::BodySegment{ffi::BodySegment::Text{text}});
      text.clear();
    };
    while (g_utf8_strlen(m.body.c_str(), -1) + g_utf8_strlen(text.c_str(), -1) < static_cast<glong>(target)) {
      switch (random() % 24) {
        case 0:
          flush();
          m.body += "<@u42>";
          m.segments.push_back(ffi::BodySegment{ffi::BodySegment::Mention{"@Zoé Martin"}});
          break;
        case 1: {
          flush();
          m.body += "<doc:invoice:1234>";
          std::optional<std::string> link;
          if (random() % 5) link = "https://app.quelt.fr/org/o1/invoices/1234?tab=lines&view=full";
          m.segments.push_back(ffi::BodySegment{ffi::BodySegment::Document{"Facture F-1234", link}});
          break;
        }
        case 2:
          text += "\n\n";
          break;
        default:
          text += words[random() % words.size()];
          text += ' ';
          break;
      }
    }
    flush();
    out.push_back(std::move(m));
  }
  return out;
}

void BM_MarkupAndPreviewAgainstGlibEscape(benchmark::State& state) {
  const auto messages = bodies();
  std::size_t chars = 0;
  for (const auto& m : messages) chars += static_cast<std::size_t>(g_utf8_strlen(m.body.c_str(), -1));
  std::vector<double> ours, glib;
  for (auto _ : state) {
    ours.push_back(timed([&] {
      for (const auto& m : messages) {
        std::string markup = model::chat::markup(m);
        std::string line = model::chat::one_line(m.body, 80);
        benchmark::DoNotOptimize(markup);
        benchmark::DoNotOptimize(line);
      }
    }));
    glib.push_back(timed([&] {
      for (const auto& m : messages) {
        char* escaped = g_markup_escape_text(m.body.c_str(), static_cast<gssize>(m.body.size()));
        benchmark::DoNotOptimize(escaped);
        g_free(escaped);
      }
    }));
  }
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["glib_escape_ms"] = median(glib) * 1e3;
  state.counters["ratio"] = median(ours) / median(glib);  // target: at most 1.5
  state.counters["mean_chars"] = double(chars) / double(messages.size());
}
BENCHMARK(BM_MarkupAndPreviewAgainstGlibEscape)->Iterations(21)->Unit(benchmark::kMillisecond);

void BM_RefreshForAgainstBareOr(benchmark::State& state) {
  const std::vector<model::events::CoreEvent> events(
      100'000, model::events::CoreEvent{model::events::CoreEvent::Drive{
                   ffi::drive::DriveEvent{ffi::drive::DriveEvent::Activity{}}}});
  const std::optional<std::string> open_channel = "c1";
  const model::events::Refresh flag{.drive_read = true};
  std::vector<double> ours, bare;
  for (auto _ : state) {
    ours.push_back(timed([&] {
      model::events::Refresh pending;
      for (const auto& event : events) {
        pending |= model::events::refresh_for(event, open_channel);
        benchmark::DoNotOptimize(pending);
      }
      if (!pending.drive_read || pending.drive_full) state.SkipWithError("wrong flags");
    }));
    bare.push_back(timed([&] {
      model::events::Refresh pending;
      for (const auto& event : events) {
        // The least any merge does: load each event's kind and, for a drive event, the drive's kind.
        // A CoreEvent is 448 bytes with the two kinds on different cache lines, so at 100,000
        // events these loads are most of the cost of either loop.
        const auto* drive = std::get_if<model::events::CoreEvent::Drive>(&event.value);
        if (drive && std::holds_alternative<ffi::drive::DriveEvent::Activity>(drive->event.value))
          pending |= flag;
        benchmark::DoNotOptimize(pending);
      }
      if (!pending.drive_read) state.SkipWithError("wrong flags");
    }));
  }
  state.counters["ours_us"] = median(ours) * 1e6;
  state.counters["bare_us"] = median(bare) * 1e6;
  state.counters["ratio"] = median(ours) / median(bare);  // target: at most 1.5
}
BENCHMARK(BM_RefreshForAgainstBareOr)->Iterations(51)->Unit(benchmark::kMicrosecond);

}  // namespace
