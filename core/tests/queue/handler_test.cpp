/*
 * Checks how the queue judges an attempt and what it does next. A server answer is classified into
 * an outcome by lane, status, body and headers, and a local failure is reduced to a short code.
 * The answer of one action can be filled into the body of another through placeholders, and the
 * delay before a retry grows with the number of failures.
 */
#include "queue/handler.hpp"

#include <gtest/gtest.h>

#include "queue/store.hpp"
#include "support/temp_dir.hpp"

namespace quelt::queue {
namespace {

using nlohmann::json;

api::ApiResponse answer(std::uint16_t status, std::string body, net::Headers headers = {}) {
  return api::ApiResponse{status, std::move(headers), std::make_shared<const std::string>(std::move(body))};
}

// Flattens an outcome into one line so a table can compare kind, status and error at once. A dash
// stands for a missing status and "null" for a missing error, which keeps an absent code apart
// from an empty one.
std::string describe(const Outcome& o) {
  if (o.get<Outcome::Done>()) return "done";
  if (o.get<Outcome::Conflict>()) return "conflict";
  if (const auto* r = o.get<Outcome::Refused>()) {
    return "refused " + (r->status ? std::to_string(*r->status) : "-") + " " + r->error.value_or("null");
  }
  if (const auto* t = o.get<Outcome::Transient>()) {
    return "transient " + (t->status ? std::to_string(*t->status) : "-") + " " + t->error;
  }
  return "fatal";
}

// Success is 200 to 299 whatever the body holds. 500 to 599, 401, 408, 425 and 429 are worth
// another try and are named by status, ignoring the body's code. A 409 is a conflict only with
// VERSION_CONFLICT; the in-progress code is transient only on the assistant lane and with a
// retry-after header. The rest is refused, including 199, 302 and 600.
TEST(ClassifyTest, Table) {
  // Error codes are cut to 120 characters, not bytes. This one loses its last six; the case with
  // 119 letters and two "é" keeps the first "é", which ends at byte 121, where a cut at 120 bytes
  // would split it.
  const std::string long_code = std::string(125, 'e') + "é";  // 126 characters
  struct Case {
    Lane lane;
    std::uint16_t status;
    std::string body;
    bool retry_after;
    std::string want;
  };
  const Case cases[] = {
      {Lane::chat("c"), 200, "", false, "done"},
      {Lane::chat("c"), 204, "not json", false, "done"},
      {Lane::chat("c"), 299, "", false, "done"},
      {Lane::chat("c"), 503, R"({"error":"DOWN"})", false, "transient 503 HTTP_503"},
      {Lane::chat("c"), 500, "", false, "transient 500 HTTP_500"},
      {Lane::chat("c"), 599, "", false, "transient 599 HTTP_599"},
      {Lane::chat("c"), 401, R"({"error":"X"})", false, "transient 401 HTTP_401"},
      {Lane::chat("c"), 408, "", false, "transient 408 HTTP_408"},
      {Lane::chat("c"), 425, "", false, "transient 425 HTTP_425"},
      {Lane::chat("c"), 429, "", false, "transient 429 HTTP_429"},
      {Lane::chat("c"), 409, R"({"error":"VERSION_CONFLICT"})", false, "conflict"},
      {Lane::assistant(), 409, R"({"error":"VERSION_CONFLICT"})", true, "conflict"},
      {Lane::assistant(), 409, R"({"error":"ASSISTANT_MESSAGE_IN_PROGRESS"})", true,
       "transient 409 HTTP_409"},
      {Lane::assistant(), 409, R"({"error":"ASSISTANT_MESSAGE_IN_PROGRESS"})", false,
       "refused 409 ASSISTANT_MESSAGE_IN_PROGRESS"},
      {Lane::chat("c"), 409, R"({"error":"ASSISTANT_MESSAGE_IN_PROGRESS"})", true,
       "refused 409 ASSISTANT_MESSAGE_IN_PROGRESS"},
      {Lane::chat("c"), 409, "", false, "refused 409 null"},
      {Lane::chat("c"), 400, "not json", false, "refused 400 null"},
      {Lane::chat("c"), 400, R"({"error":12})", false, "refused 400 null"},
      {Lane::chat("c"), 400, R"(["error"])", false, "refused 400 null"},
      {Lane::chat("c"), 404, R"({"error":"GONE"})", false, "refused 404 GONE"},
      {Lane::chat("c"), 302, "", false, "refused 302 null"},
      {Lane::chat("c"), 199, "", false, "refused 199 null"},
      {Lane::chat("c"), 600, "", false, "refused 600 null"},
      {Lane::chat("c"), 422, R"({"error":")" + long_code + R"("})", false,
       "refused 422 " + std::string(120, 'e')},
      {Lane::chat("c"), 422, R"({"error":")" + std::string(119, 'e') + "éé\"}", false,
       "refused 422 " + std::string(119, 'e') + "é"},
  };
  for (const auto& c : cases) {
    net::Headers headers;
    if (c.retry_after) headers.add("retry-after", "3");
    const auto got = describe(classify(c.lane, answer(c.status, c.body, headers)));
    EXPECT_EQ(got, c.want) << c.status << " " << c.body;
  }
}

// Four transport kinds have their own network code or the general one, both keychain errors share
// a code, and malformed JSON counts as an invalid response. Errors without a group of their own
// end up as LOCAL.
TEST(FailureCodeTest, Table) {
  using error::Error;
  using error::TransportError;
  const std::pair<Error, std::string> cases[] = {
      {error::OAuth{"invalid_grant", ""}, "AUTH"},
      {Error::invalid_response("x"), "INVALID_RESPONSE"},
      {error::JsonError("x"), "INVALID_RESPONSE"},
      {error::Unavailable{503}, "SERVER_UNAVAILABLE"},
      {error::Keychain{"x"}, "KEYCHAIN"},
      {error::KeychainUnavailable{"x"}, "KEYCHAIN"},
      {TransportError::make(TransportError::Kind::Timeout, "t"), "NETWORK_TIMEOUT"},
      {TransportError::make(TransportError::Kind::Connect, "c"), "NETWORK_CONNECT"},
      {TransportError::make(TransportError::Kind::Body, "b"), "NETWORK_BODY"},
      {TransportError::make(TransportError::Kind::Request, "r"), "NETWORK"},
      {error::Revoked{}, "LOCAL"},
      {Error::invalid_input("x"), "LOCAL"},
      {Error::io("x"), "LOCAL"},
      {error::SqliteError::no_row(), "LOCAL"},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(failure_code(error), code) << error.debug();
}

// A placeholder is replaced only if its key matches, a result exists and its JSON pointer finds a
// value; otherwise it stays as it was. An empty pointer takes the entire result, "/items/0/name"
// gives "a", and "id" without its slash is not a valid pointer.
TEST(PlaceholderTest, FillResults) {
  const std::string key = "k-1";
  const json answer42 = {{"id", 42}, {"items", {{{"name", "a"}}}}};
  struct Case {
    const char* name;
    json value;
    std::optional<json> result;
    bool replaced;
    json after;
  };
  const Case cases[] = {
      {"member", {{"parent", result_of(key, "/id")}}, answer42, true, {{"parent", 42}}},
      {"whole", {{"all", result_of(key, "")}}, json{1}, true, {{"all", json{1}}}},
      {"nested array",
       {{"list", {result_of(key, "/items/0/name"), result_of(key, "/id")}}},
       answer42,
       true,
       {{"list", {"a", 42}}}},
      {"missing member", {{"p", result_of(key, "/nope")}}, answer42, false, {{"p", result_of(key, "/nope")}}},
      {"no result", {{"p", result_of(key, "/id")}}, std::nullopt, false, {{"p", result_of(key, "/id")}}},
      {"other key", {{"p", result_of("k-2", "/id")}}, answer42, false, {{"p", result_of("k-2", "/id")}}},
      {"pointer not a string",
       {{"p", {{"$queueResult", key}, {"pointer", 3}}}},
       answer42,
       false,
       {{"p", {{"$queueResult", key}, {"pointer", 3}}}}},
      {"plain text", {{"note", key}}, answer42, false, {{"note", key}}},
      {"bad pointer", {{"p", result_of(key, "id")}}, answer42, false, {{"p", result_of(key, "id")}}},
  };
  for (const auto& c : cases) {
    // fill_results edits its argument in place, so it works on a copy and the table stays
    // unchanged.
    json value = c.value;
    EXPECT_EQ(fill_results(value, key, c.result), c.replaced) << c.name;
    EXPECT_EQ(value, c.after) << c.name;
  }
  // Detection is looser than filling: the member name is enough, even with the number 5 as its
  // value. The same text as a plain string is not a reference.
  EXPECT_TRUE(has_result_ref(json{{"a", {1, {{"b", {{"$queueResult", 5}}}}}}}));
  EXPECT_FALSE(has_result_ref(json{{"a", {1, "$queueResult"}}}));
  EXPECT_FALSE(has_result_ref(json("$queueResult")));
}

TEST(BackoffTest, DoublesFromTheMinimumAndCaps) {
  test::TempDir dir;
  // The directory is declared first, so it is destroyed last, after the queue that uses it has
  // been closed.
  auto queue = Queue::open(dir.path()).value();
  using std::chrono::milliseconds;
  // The delay is 2 to the power of the failure count, in seconds, up to 300: eight failures give
  // 256, and nine would give 512 and so meet the cap.
  const std::int64_t want[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (std::uint32_t f = 0; f < std::size(want); ++f)
    EXPECT_EQ(queue.delay(f), milliseconds(want[f] * 1000)) << f;
  EXPECT_EQ(queue.delay(4'000'000'000u), milliseconds(300'000));
  // With a minimum of a quarter of the largest value, a third doubling would overflow. The delay
  // has to stop at the cap instead of wrapping to a negative time.
  queue.set_backoff(milliseconds(std::numeric_limits<std::int64_t>::max() / 4),
                    milliseconds(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(queue.delay(20), milliseconds(std::numeric_limits<std::int64_t>::max()));
  // The route ends at the first question mark, so a second one in the query does not move the cut.
  EXPECT_EQ(route("/v1/a?x=1?y"), "/v1/a");
  EXPECT_EQ(route("/v1/a"), "/v1/a");
}

}  // namespace
}  // namespace quelt::queue
