// test-label: unit
#include "assistant/live.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "rt/task.hpp"
#include "support/session_world.hpp"
#include "support/eventually.hpp"

namespace quelt::assistant {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// A row with changed set to false asserts that apply() ignores the input and reports no change.
struct Step {
  std::string event;
  std::string data;
  bool changed;
};

TEST(LiveAnswer, AppliesDeltasReplacesAndStatuses) {
  Live live = Live::create("k1");
  EXPECT_EQ(live.phase, LivePhase::Waiting);
  // The first seven rows must leave the fresh record alone, so statuses is still 1 after the loop.
  // The last one shows that phase and detail are trimmed and that detail wins over label for the
  // line.
  const std::vector<Step> steps = {
      {"delta", R"({"text":""})", false},
      {"delta", R"({"text":5})", false},
      {"delta", "not json", false},
      {"done", R"({"answer":"x"})", false},
      {"error", R"({"error":"X"})", false},
      {"status", R"({"phase":"   "})", false},
      {"status", R"({"label":"L"})", false},
      {"status", R"({"phase":" tool ","label":"Recherche","detail":" Factures ","organisation":"Acme","step":2,"of":1})",
       true},
  };
  for (const auto& s : steps) EXPECT_EQ(live.apply(s.event, s.data), s.changed) << s.event << " " << s.data;
  EXPECT_EQ(live.phase, LivePhase::Tool);
  EXPECT_EQ(live.line, "Factures");
  EXPECT_EQ(live.organisation, "Acme");
  EXPECT_EQ(live.step, 2u);
  EXPECT_EQ(live.of, std::nullopt);  // of below step
  EXPECT_EQ(live.statuses, 1u);
  EXPECT_EQ(live.tools, 1u);

  // The same record with another detail and a larger "of": counted once, of kept.
  EXPECT_TRUE(live.apply("status", R"({"phase":"tool","label":"Recherche","detail":"Devis","organisation":"Acme","step":2,"of":3})"));
  EXPECT_EQ(live.statuses, 1u);
  EXPECT_EQ(live.line, "Devis");
  EXPECT_EQ(live.of, 3u);
  // With no detail the line falls back to the label, and the new "of" replaces the kept 3.
  EXPECT_TRUE(live.apply("status", R"({"phase":"tool","label":"Recherche","organisation":"Acme","step":2,"of":5})"));
  EXPECT_EQ(live.of, 5u);
  EXPECT_EQ(live.line, "Recherche");
  // Neither label nor detail: the line goes, the rest stays.
  EXPECT_TRUE(live.apply("status", R"({"phase":"thinking","step":9})"));
  // The word "thinking" maps to Working. The 9 sent with it is not taken over: step stays 2.
  EXPECT_EQ(live.phase, LivePhase::Working);
  EXPECT_EQ(live.line, std::nullopt);
  EXPECT_EQ(live.step, 2u);
  EXPECT_EQ(live.of, 5u);
  EXPECT_EQ(live.organisation, "Acme");
  // A new record resets "of"; bad step numbers count as absent.
  EXPECT_TRUE(live.apply("status", R"({"phase":"thinking","label":"Analyse","step":0,"of":3})"));
  // The label differs from the former record, so a second status is counted; tools stays at 1
  // because the phase is not "tool".
  EXPECT_EQ(live.statuses, 2u);
  EXPECT_EQ(live.tools, 1u);
  EXPECT_EQ(live.step, std::nullopt);
  EXPECT_EQ(live.of, std::nullopt);
  EXPECT_EQ(live.organisation, std::nullopt);
  // Negative, fractional, one past the 32-bit maximum, and a string: the status still applies,
  // only its step is dropped.
  for (const char* step : {"-1", "1.5", "4294967296", "\"2\""}) {
    EXPECT_TRUE(live.apply("status", std::string(R"({"phase":"thinking","label":"Analyse","step":)") + step + "}"));
    EXPECT_EQ(live.step, std::nullopt) << step;
  }
  // The largest step accepted. An "of" equal to the step is kept; only a smaller one is dropped.
  EXPECT_TRUE(live.apply("status", R"({"phase":"thinking","label":"Analyse","step":4294967295,"of":4294967295})"));
  EXPECT_EQ(live.step, 4294967295u);
  EXPECT_EQ(live.of, 4294967295u);

  EXPECT_TRUE(live.apply("delta", R"({"text":"Bon"})"));
  EXPECT_TRUE(live.apply("delta", R"({"text":"jour"})"));
  EXPECT_EQ(live.text, "Bonjour");
  EXPECT_EQ(live.phase, LivePhase::Writing);
  // Once text is being written, a status brings no line back and leaves the text alone.
  EXPECT_TRUE(live.apply("status", R"({"phase":"writing","label":"ignored"})"));
  EXPECT_EQ(live.text, "Bonjour");
  EXPECT_EQ(live.line, std::nullopt);
  // An empty answer is a valid replacement, unlike an empty delta, but null is refused.
  EXPECT_TRUE(live.apply("replace", R"({"answer":""})"));
  EXPECT_EQ(live.text, "");
  EXPECT_EQ(live.phase, LivePhase::Writing);
  EXPECT_FALSE(live.apply("replace", R"({"answer":null})"));
}

// Counts the wake-ups of one receiver until told to stop.
asio::awaitable<int> count_wakeups(rt::WatchReceiver<std::optional<Live>> rx, std::shared_ptr<std::atomic<int>> seen,
                                   std::shared_ptr<std::atomic<bool>> stop) {
  int n = 0;
  // The flag is read only between waits, so a waiting task needs one more send to notice it.
  while (!*stop) {
    auto changed = co_await rx.changed();
    if (!changed) break;
    ++n;
    *seen = n;
  }
  co_return n;
}

TEST(LiveAnswer, OnlyChangesWakeTheWatchers) {
  auto runtime = test::make_runtime();
  auto state = std::make_shared<LiveState>(std::nullopt);
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = rt::spawn(runtime->executor(), count_wakeups(state->subscribe(), seen, stop));
  auto apply = [&](std::string_view event, std::string_view data) {
    // An empty state short-circuits to false, so apply() is never reached without a live answer.
    return state->send_if_modified([&](std::optional<Live>& live) { return live && live->apply(event, data); });
  };
  EXPECT_FALSE(apply("delta", R"({"text":"x"})"));  // no live answer
  state->send(Live::create("k"));
  ASSERT_TRUE(eventually([&] { return *seen == 1; }));
  EXPECT_FALSE(apply("delta", R"({"text":""})"));
  EXPECT_FALSE(apply("done", "{}"));
  EXPECT_TRUE(apply("delta", R"({"text":"a"})"));
  ASSERT_TRUE(eventually([&] { return *seen == 2; }));
  {
    // Clearing always wakes, even when nothing is there.
    EndsLive ends(state);
    // Once armed, the guard clears the live answer at the end of the scope, which gives the third
    // wake-up.
    ends.arm();
  }
  ASSERT_TRUE(eventually([&] { return *seen == 3; }));
  EXPECT_EQ(state->borrow(), std::nullopt);
  {
    EndsLive ends(state);  // never armed
  }
  *stop = true;
  // The flag is set before this send so that the woken task finds it and leaves its loop.
  state->send(std::nullopt);
  // The four are the created answer, the delta "a", the armed guard and the last send.
  EXPECT_EQ(test::run(*runtime, task.join()).value(), 4);
}

}  // namespace
}  // namespace quelt::assistant
