/*
 * Checks the values a queued action is made of and how a stored row becomes one again. A lane is
 * parsed from its text key, an action is built from a method, a path and a payload, and a raw row
 * is parsed into both. Parsing a row does not fail: a part that cannot be read is named in the row
 * and replaced by a substitute, so the rest remains usable. Times pass through whole milliseconds
 * on the way.
 */
#include "queue/action.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/uuid.hpp"

namespace quelt::queue {
namespace {

using nlohmann::json;

// A prefix needs a non-empty id after it, and just the first colon splits: "chat:a:b" has the id
// "a:b". Text that fits no rule, including one with other letter case or a trailing space, becomes
// Other with the full text as its id, so key() gives back the input in each case.
TEST(LaneTest, ParseFollowsTheKeyRules) {
  struct Case {
    std::string text;
    Lane::Kind kind;
    std::string id;
  };
  const Case cases[] = {
      {"notifications", Lane::Kind::Notifications, ""},
      {"assistant", Lane::Kind::Assistant, ""},
      {"Assistant", Lane::Kind::Other, "Assistant"},
      {"chat:", Lane::Kind::Other, "chat:"},
      {"drive:", Lane::Kind::Other, "drive:"},
      {"chat:x", Lane::Kind::Chat, "x"},
      {"chat:a:b", Lane::Kind::Chat, "a:b"},
      {"drive:link-1", Lane::Kind::Drive, "link-1"},
      {"", Lane::Kind::Other, ""},
      {"notifications ", Lane::Kind::Other, "notifications "},
  };
  for (const auto& c : cases) {
    const Lane lane = Lane::parse(c.text);
    EXPECT_EQ(lane.kind(), c.kind) << c.text;
    EXPECT_EQ(lane.id(), c.id) << c.text;
    EXPECT_EQ(lane.key(), c.text) << c.text;
  }
  for (const Lane& lane : {Lane::chat("c1"), Lane::assistant(), Lane::drive("l"), Lane::notifications()}) {
    EXPECT_EQ(Lane::parse(lane.key()), lane);
    // Equal lanes must hash alike, or a lane rebuilt from its key would not be found in an
    // unordered container.
    EXPECT_EQ(std::hash<Lane>{}(Lane::parse(lane.key())), std::hash<Lane>{}(lane));
  }
  EXPECT_NE(Lane::chat("x"), Lane::drive("x"));
}

TEST(ActionTest, MadeWithAFreshKeyAndWholeMilliseconds) {
  const Action a = Action::make(Method::post(), "/v1/x", Payload::none());
  const Action b = Action::make(Method::post(), "/v1/x", Payload::none());
  EXPECT_TRUE(util::is_uuid(a.key));
  EXPECT_EQ(a.key.size(), 36u);
  // Index 14 holds the version digit of a UUID: eight digits, a dash, four digits and a dash come
  // before it.
  EXPECT_EQ(a.key[14], '4');
  EXPECT_NE(a.key, b.key);
  // The creation time is already cut to milliseconds, so it survives a trip through the integer
  // form and still compares equal.
  EXPECT_EQ(a.created, from_millis(millis(a.created)));
}

// The key written into the body is the action's own, and it replaces a value already there: "old"
// is lost, "text" stays. An array has no member to hold it, so the call returns an error.
TEST(ActionTest, JsonKeyedWritesTheKeyIntoAnObjectOnly) {
  auto keyed =
      Action::json_keyed(Method::post(), "/m", json{{"clientKey", "old"}, {"text", "hi"}}, "clientKey");
  ASSERT_TRUE(keyed);
  EXPECT_EQ((*keyed->body.as_json())["clientKey"], keyed->key);
  EXPECT_EQ((*keyed->body.as_json())["text"], "hi");

  auto refused = Action::json_keyed(Method::post(), "/m", json::array({1}), "clientKey");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "valeur refusée : file d'attente : le corps d'une action à clé est un objet JSON");
}

// The marker is added to an object directly; other JSON is first wrapped under "body", null
// included. Bytes and empty payloads leave the marker alone, so their content is not carried over.
// Unmarking removes the marker but not the wrapper: "text" comes back as {"body": "text"}.
TEST(ActionTest, HandlerOnlyAndUnmarked) {
  struct Case {
    Payload body;
    json marked;
    json unmarked;
  };
  const Case cases[] = {
      {Payload::json({{"a", 1}}), {{"a", 1}, {"$handlerOnly", true}}, {{"a", 1}}},
      {Payload::json("text"), {{"body", "text"}, {"$handlerOnly", true}}, {{"body", "text"}}},
      {Payload::json(nullptr), {{"body", nullptr}, {"$handlerOnly", true}}, {{"body", nullptr}}},
      {Payload::json(json::array({1, 2})), {{"body", {1, 2}}, {"$handlerOnly", true}}, {{"body", {1, 2}}}},
      {Payload::none(), {{"$handlerOnly", true}}, json::object()},
      {Payload::bytes("image/png", "\x89PNG"), {{"$handlerOnly", true}}, json::object()},
  };
  for (const auto& c : cases) {
    const Action action = Action::make(Method::put(), "/p", c.body);
    const Action marked = Action::handler_only(action);
    ASSERT_NE(marked.body.as_json(), nullptr);
    EXPECT_EQ(*marked.body.as_json(), c.marked);
    EXPECT_EQ(marked.unmarked(), c.unmarked);
    // Marking keeps the idempotency key, so the marked action still counts as the same one.
    EXPECT_EQ(marked.key, action.key);
  }
  EXPECT_EQ(Action::make(Method::get(), "/p", Payload::bytes("a/b", "x")).unmarked(), json::object());
  EXPECT_EQ(Action::make(Method::get(), "/p", Payload::none()).unmarked(), json::object());
  EXPECT_EQ(result_of("k", "/id"), (json{{"$queueResult", "k"}, {"pointer", "/id"}}));
}

// A method is any HTTP token, not one of a fixed list, and lower case is accepted. Spaces, line
// breaks, parentheses and empty text are refused.
TEST(MethodTest, TokensOnly) {
  for (const char* ok : {"GET", "QUERY", "PROPFIND", "get", "X-Thing"}) EXPECT_TRUE(Method::parse(ok)) << ok;
  for (const char* bad : {"", "GE T", "GET\n", "(x)"}) EXPECT_FALSE(Method::parse(bad)) << bad;
}

// A row in which each part can be read; the tests below spoil one part at a time. The key is in
// upper case so that parsing can be seen to lower it.
RawRow sound_row() {
  RawRow raw;
  raw.id = 7;
  raw.lane = "chat:c1";
  raw.method = "POST";
  raw.path = "/v1/messages";
  raw.body_kind = "json";
  const std::string text = R"({"a":1})";
  raw.body = sqlite::Blob(text.begin(), text.end());
  raw.idempotency_key = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  raw.created_at = 1234;
  raw.attempts = 2;
  raw.state = ActionState::Pending;
  return raw;
}

TEST(RawRowTest, ParseRecordsTheFirstUnreadablePart) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(RawRow&);
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {"sound", [](RawRow&) {}, std::nullopt},
      {"bad json",
       [](RawRow& r) {
         r.body = sqlite::Blob{'{', 'x'};
       },
       "corps"},
      {"bad json and lane",
       [](RawRow& r) {
         r.body = sqlite::Blob{'{'};
         r.lane = "chat:";
       },
       "corps"},
      {"json without body", [](RawRow& r) { r.body.reset(); }, "corps"},
      {"lane", [](RawRow& r) { r.lane = "chat:"; }, "voie"},
      {"method", [](RawRow& r) { r.method = "PO ST"; }, "méthode"},
      {"empty method", [](RawRow& r) { r.method = ""; }, "méthode"},
      {"key", [](RawRow& r) { r.idempotency_key = "not-a-uuid"; }, "clé"},
  };
  for (const auto& c : cases) {
    RawRow raw = sound_row();
    c.change(raw);
    const Row row = raw.parse();
    // One reason is kept even when several parts are bad: with both body and lane spoiled, the
    // body is the one reported.
    EXPECT_EQ(row.unreadable, c.reason) << c.name;
  }

  const Row sound = sound_row().parse();
  EXPECT_EQ(sound.action.key, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(*sound.action.body.as_json(), (json{{"a", 1}}));
  EXPECT_EQ(sound.lane, Lane::chat("c1"));
  EXPECT_EQ(sound.action.created, from_millis(1234));

  RawRow bad_json = sound_row();
  bad_json.body = sqlite::Blob{'n', 'o'};
  const Row kept = bad_json.parse();
  ASSERT_NE(kept.action.body.as_bytes(), nullptr);
  // Text that is not JSON is kept byte for byte as a bytes body under the JSON content type, so
  // nothing of the stored content is lost.
  EXPECT_EQ(*kept.action.body.as_bytes(), (BytesBody{"application/json", "no"}));

  RawRow bad_method = sound_row();
  bad_method.method = "";
  EXPECT_EQ(bad_method.parse().action.method.name(), "CORRUPT");

  RawRow bad_key = sound_row();
  bad_key.idempotency_key = "zz";
  const Row nil = bad_key.parse();
  // An unreadable key becomes the nil key, while the method is still read normally.
  EXPECT_EQ(nil.action.key, kNilKey);
  EXPECT_EQ(nil.action.method.name(), "POST");

  RawRow bytes = sound_row();
  bytes.body_kind = "bytes";
  bytes.body.reset();
  // For the bytes kind, a missing body and a missing content type both read as empty strings,
  // unlike the json kind, where a missing body is unreadable.
  EXPECT_EQ(*bytes.parse().action.body.as_bytes(), (BytesBody{"", ""}));
}

// Out-of-range numbers are treated in two ways. A status that does not fit 16 bits is dropped,
// since a clamped one would look like a real answer; attempts are held within 32 unsigned bits, so
// -5 gives 0 and 5,000,000,000 gives 4294967295. A negative creation time becomes the epoch.
TEST(RawRowTest, ParseClampsNumbers) {
  struct Case {
    std::optional<std::int64_t> status;
    std::int64_t attempts;
    std::int64_t created;
    std::optional<std::uint16_t> want_status;
    std::uint32_t want_attempts;
  };
  const Case cases[] = {
      {70000, -5, -3, std::nullopt, 0},
      {-1, 5'000'000'000, 0, std::nullopt, 4294967295u},
      {503, 3, 10, 503, 3},
      {65535, 0, 0, 65535, 0},
  };
  for (const auto& c : cases) {
    RawRow raw = sound_row();
    raw.last_status = c.status;
    raw.attempts = c.attempts;
    raw.created_at = c.created;
    const Row row = raw.parse();
    EXPECT_EQ(row.last_status, c.want_status);
    EXPECT_EQ(row.attempts, c.want_attempts);
    EXPECT_EQ(row.action.created, from_millis(std::max<std::int64_t>(c.created, 0)));
  }
  // A missing settling time and a negative one both show as the epoch.
  Row row = sound_row().parse();
  EXPECT_EQ(row.blocked().settled, Clock::time_point{});
  row.settled_at = -4;
  EXPECT_EQ(row.blocked().settled, Clock::time_point{});
  row.settled_at = 5000;
  EXPECT_EQ(row.blocked().settled, from_millis(5000));
}

TEST(MillisTest, TruncatesAndFloorsAtTheEpoch) {
  using namespace std::chrono;
  // 3 s plus 1,999,999 ns is 3001.999999 ms; the rest is cut, not rounded, giving 3001.
  EXPECT_EQ(millis(Clock::time_point(seconds(3) + nanoseconds(1'999'999))), 3001);
  EXPECT_EQ(millis(Clock::time_point(-seconds(5))), 0);
}

}  // namespace
}  // namespace quelt::queue
