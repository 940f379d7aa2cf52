// test-label: net
#include "events.hpp"

#include <gtest/gtest.h>

#include "rt/time.hpp"
#include "support/session_world.hpp"

namespace quelt::events {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<Parser::Pair>;

// Each case feeds its chunks in order to a new parser and gathers the finished pairs of event name
// and data. An empty line is what completes an event: data without one gives nothing yet, and an
// event that has no data is dropped together with its name, so "ping" doesn't stick to the data
// that follows it.
TEST(ParserTest, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Pairs want;
  };
  // Carriage returns are stripped just before a line feed, even two of them; elsewhere one is
  // ordinary data. One space after the colon is removed, so two leave one. Data lines are joined
  // with a line feed, but an empty first one adds nothing: "data:" then "data: b" gives "b". Field
  // names are case-sensitive, so DATA is ignored.
  const Case cases[] = {
      {"data line alone", {"data: {}\n"}, {}},
      {"then empty line", {"data: {}\n\n"}, {{"", "{}"}}},
      {"crlf", {"event: x\r\ndata: 1\r\n\r\n"}, {{"x", "1"}}},
      {"two cr", {"data: 1\r\r\n\n"}, {{"", "1"}}},
      {"lone cr ends nothing", {"data: 1\rdata: 2\n\n"}, {{"", "1\rdata: 2"}}},
      {"multi-line data", {"data: a\ndata: b\n\n"}, {{"", "a\nb"}}},
      {"no space", {"data:a\n\n"}, {{"", "a"}}},
      {"two spaces", {"data:  a\n\n"}, {{"", " a"}}},
      {"empty value does not start data", {"data:\ndata: b\n\n"}, {{"", "b"}}},
      {"event without data", {"event: ping\n\ndata: 1\n\n"}, {{"", "1"}}},
      {"comment id retry", {": hi\nid: 7\nretry: 10\nDATA: x\ndata: 1\n\n"}, {{"", "1"}}},
      {"field without colon", {"data\ndata: 1\n\n"}, {{"", "1"}}},
      {"split line", {"da", "ta: 1", "\n", "\n"}, {{"", "1"}}},
      {"split character", {"data: \xC3", "\xA9\n\n"}, {{"", "é"}}},
      {"bad utf-8", {"data: \xFF\n\n"}, {{"", "\xEF\xBF\xBD"}}},
      {"two events", {"event: a\ndata: 1\n\nevent: b\ndata: 2\n\n"}, {{"a", "1"}, {"b", "2"}}},
  };
  for (const auto& c : cases) {
    Parser parser;
    Pairs got;
    // Chunk borders may fall inside a line or even inside a character: \xC3 and \xA9 arrive apart
    // and must still give "é", so bytes can't be decoded chunk by chunk.
    for (const auto& chunk : c.chunks) {
      auto pairs = parser.feed_raw(chunk);
      ASSERT_TRUE(pairs) << c.name;
      got.insert(got.end(), pairs->begin(), pairs->end());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Of four events three come out: the one that isn't JSON is skipped without failing the feed. The
// type field wins over the event name, which stands in when the data has no type, as with the
// array. A type or organisation of the wrong kind becomes empty, and a missing payload null.
TEST(ParserTest, EventsFromJson) {
  Parser parser;
  auto events = parser.feed(
      "event: e\ndata: {\"type\":\"t\",\"organisationId\":\"o\",\"payload\":[1]}\n\n"
      "event: e\ndata: not json\n\n"
      "event: arr\ndata: [1,2]\n\n"
      "data: {\"type\":3,\"organisationId\":null}\n\n");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0], (UserEvent{"t", "o", nlohmann::json::array({1})}));
  EXPECT_EQ((*events)[1], (UserEvent{"arr", "", nullptr}));
  EXPECT_EQ((*events)[2], (UserEvent{"", "", nullptr}));
}

// Three parsers get the same 5 × 300 KiB: as one unfinished line, as many data lines of one event,
// and as five complete events. The first two must be refused and the third accepted, so the limit
// counts per line and per event, not over the stream.
TEST(ParserTest, RefusesEndlessLinesAndEvents) {
  const std::string big(300 * 1024, 'x');
  Parser line;
  // Starts as a success so that the loops run; they stop at the first refusal.
  Result<Pairs> r = Pairs{};
  for (int i = 0; i < 5 && r; ++i) r = line.feed_raw(big);  // 1.5 MiB without a line feed
  EXPECT_FALSE(r);
  Parser event;
  r = Pairs{};
  for (int i = 0; i < 5 && r; ++i) r = event.feed_raw("data: " + big + "\n");  // one event's data grows
  EXPECT_FALSE(r);
  Parser fine;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fine.feed_raw("data: " + big + "\n\n"));
}

// The delay doubles with each failure: 8 failures give 256 s, and 9 would give 512 s but stop at
// the cap of 300 s.
TEST(BackoffTest, GrowsAndCaps) {
  const std::int64_t want[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (std::uint32_t f = 0; f < std::size(want); ++f)
    EXPECT_EQ(backoff(f, 1s, 300s), std::chrono::seconds(want[f]));
  // Doubling this base even a few times would overflow 64 bits, so the cap has to hold without the
  // product being computed blindly.
  EXPECT_EQ(backoff(40, std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 2), 300s), 300s);
}

// Turns a signal into a short word for comparison; whatever is not opened, closed or an event
// reads as "revoked".
std::string kind(const Signal& s) {
  if (const auto* o = s.get<Signal::Opened>()) return o->reopened ? "reopened" : "opened";
  if (const auto* e = s.get<UserEvent>()) return "event:" + e->type;
  if (s.get<Signal::Closed>()) return "closed";
  return "revoked";
}

class LiveTest : public ::testing::Test {
 protected:
  // Waits up to 10 s for the next signal. The outer result is the timeout's and the inner one the
  // receiver's, so a silent stream and a failed receive read differently in the output.
  std::string next(rt::BroadcastReceiver<Signal>& rx) {
    auto got = test::run(*w.runtime, rt::timeout(10s, rx.recv()));
    if (!got) return "timeout";
    if (!*got) return "lagged";
    return kind(**got);
  }
  test::World w;
};

// The first connection gets a stream the test controls, later ones the route's. The task must stay
// idle without a subscriber, then connect, pass on events, and reconnect by itself after a drop.
TEST_F(LiveTest, StreamsEventsAndReconnects) {
  auto session = w.open(test::tokens_of("a0", "r0", 3600s));
  auto first = std::make_shared<test::BodyStream>();
  w.service.enqueue("GET", "/v1/me/events", test::Response::event_stream(first));
  w.service.route("GET", "/v1/me/events", test::Response::event_stream());
  auto events = Events::start_with(w.runtime->executor(), session, 10ms, 50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.service.request_count(), 0u);  // nobody listens yet

  auto rx = events.subscribe();
  EXPECT_EQ(next(rx), "opened");
  auto req = w.service.requests()[0];
  // The token travels as a query parameter and not as an authorization header.
  EXPECT_EQ(req.param("token"), "Bearer a0");
  EXPECT_EQ(req.headers.get("accept"), "text/event-stream");
  EXPECT_FALSE(req.headers.contains("authorization"));
  first->send(": keep-alive\n\n");
  first->send_event(R"({"type":"chat.message","organisationId":"o1","payload":{"id":1}})", "message");
  first->send("data: {\"type\":\"half");  // dropped mid-event
  EXPECT_EQ(next(rx), "event:chat.message");
  // The half event sent before this must vanish: the next signal is "closed", and the event on the
  // new connection arrives whole.
  first->drop();
  EXPECT_EQ(next(rx), "closed");
  EXPECT_EQ(next(rx), "reopened");
  auto second = w.service.wait_for_stream(1, 5s);
  ASSERT_TRUE(second);
  second->send_event(R"({"type":"after"})");
  EXPECT_EQ(next(rx), "event:after");
}

TEST_F(LiveTest, AProxyChangeReopensTheStream) {
  auto session = w.open(test::tokens_of("a0", "r0", 3600s));
  w.service.route("GET", "/v1/me/events", test::Response::event_stream());
  auto events = Events::start_with(w.runtime->executor(), session, 10ms, 50ms);
  auto rx = events.subscribe();
  EXPECT_EQ(next(rx), "opened");
  // The service drops nothing here; the change of proxy alone makes the client close its stream
  // and connect anew.
  ASSERT_TRUE(w.network->set_proxy(net::ProxyMode::None{}, std::nullopt));
  EXPECT_EQ(next(rx), "closed");
  EXPECT_EQ(next(rx), "reopened");
  EXPECT_EQ(w.service.requests_to("GET", "/v1/me/events").size(), 2u);
}

TEST_F(LiveTest, AnEndlessEventEndsTheAttempt) {
  auto session = w.open(test::tokens_of("a0", "r0", 3600s));
  auto first = std::make_shared<test::BodyStream>();
  w.service.enqueue("GET", "/v1/me/events", test::Response::event_stream(first));
  w.service.route("GET", "/v1/me/events", test::Response::event_stream());
  auto events = Events::start_with(w.runtime->executor(), session, 10ms, 50ms);
  auto rx = events.subscribe();
  EXPECT_EQ(next(rx), "opened");
  const std::string piece(256 * 1024, 'x');
  first->send("data: ");
  // Six pieces of 256 KiB. The refused line ends the connection as a drop would, and the task goes
  // on.
  for (int i = 0; i < 6; ++i) first->send(piece);  // 1.5 MiB, no line feed
  EXPECT_EQ(next(rx), "closed");
  EXPECT_EQ(next(rx), "reopened");
}

// The refused attempts send no signal: the first thing a listener sees is "opened", and not
// "reopened".
TEST_F(LiveTest, RefusalsRefreshOnceThenBackOff) {
  w.issue_tokens();
  auto session = w.open(test::tokens_of("a0", "r0", 3600s));
  w.service.enqueue("GET", "/v1/me/events", test::Response::json(401, "{}"));
  w.service.enqueue("GET", "/v1/me/events", test::Response::json(401, "{}"));
  w.service.route("GET", "/v1/me/events", test::Response::event_stream());
  auto events = Events::start_with(w.runtime->executor(), session, 10ms, 50ms);
  auto rx = events.subscribe();
  EXPECT_EQ(next(rx), "opened");
  auto sent = w.service.requests_to("GET", "/v1/me/events");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].param("token"), "Bearer a0");
  EXPECT_EQ(sent[1].param("token"), "Bearer a1");  // one refresh after the first refusal
  EXPECT_EQ(sent[2].param("token"), "Bearer a1");  // the second refusal only backs off
  EXPECT_EQ(w.token_posts(), 1u);
}

TEST_F(LiveTest, RevokedSessionEndsTheTask) {
  w.service.route("POST", "/oauth/token", test::Response::json(400, R"({"error":"invalid_grant"})"));
  // With 10 s of life left the token is refreshed before connecting; the refusal of that refresh
  // ends everything before an events request is made.
  auto session = w.open(test::tokens_of("a0", "r0", 10s));  // must refresh first
  auto events = Events::start_with(w.runtime->executor(), session, 10ms, 50ms);
  auto rx = events.subscribe();
  EXPECT_EQ(next(rx), "revoked");
  EXPECT_EQ(w.service.requests_to("GET", "/v1/me/events").size(), 0u);
}

}  // namespace
}  // namespace quelt::events
