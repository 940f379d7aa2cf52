#include "crash/dsn.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crash/envelope.hpp"

namespace quelt::crash {
namespace {

TEST(CrashDsn, ParsesTheCollectorsEndpoint) {
  struct Case {
    std::string text;
    std::string envelope_url;  // empty: refused
    std::string public_key;
  };
  const std::vector<Case> cases = {
      {"https://abc123@crash.example.org/42", "https://crash.example.org/api/42/envelope/", "abc123"},
      {"https://abc123:secret@crash.example.org/42", "https://crash.example.org/api/42/envelope/", "abc123"},
      {"http://k@127.0.0.1:8123/7", "http://127.0.0.1:8123/api/7/envelope/", "k"},
      {"https://k@Crash.Example.org:443/sub/path/9/", "https://crash.example.org/sub/path/api/9/envelope/",
       "k"},
      {"https://k@[::1]:9000/1", "https://[::1]:9000/api/1/envelope/", "k"},
      {"https://crash.example.org/42", "", ""},       // no public key
      {"https://k@crash.example.org/", "", ""},       // no project
      {"https://k@crash.example.org/abc", "", ""},    // project not a number
      {"https://k@crash.example.org/4?x=1", "", ""},  // query
      {"ftp://k@crash.example.org/4", "", ""},
      {"not a url", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = parse_dsn(c.text);
    if (c.envelope_url.empty()) {
      ASSERT_FALSE(dsn.has_value());
      ASSERT_TRUE(dsn.error().is<error::InvalidInput>());
      EXPECT_EQ(dsn.error().get<error::InvalidInput>()->text, "adresse du collecteur illisible");
      continue;
    }
    ASSERT_TRUE(dsn.has_value());
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
    EXPECT_EQ(dsn->public_key, c.public_key);
    EXPECT_EQ(dsn->text, c.text);
    EXPECT_EQ(
        dsn->auth_header("quelt-desktop-crash/0.1"),
        "Sentry sentry_version=7, sentry_key=" + c.public_key + ", sentry_client=quelt-desktop-crash/0.1");
  }
}

TEST(CrashEnvelope, HeaderItemHeaderAndEventLines) {
  nlohmann::json event = {{"event_id", "0123456789abcdef0123456789abcdef"}, {"message", "échec « x »"}};
  std::string text =
      envelope("0123456789abcdef0123456789abcdef", event, "http://k@127.0.0.1:1/2",
               std::chrono::system_clock::time_point(std::chrono::milliseconds(1714557600123)));
  auto first = text.find('\n');
  auto second = text.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.substr(0, first),
            R"({"event_id":"0123456789abcdef0123456789abcdef","sent_at":"2024-05-01T10:00:00.123Z",)"
            R"("dsn":"http://k@127.0.0.1:1/2"})");
  auto item = nlohmann::json::parse(text.substr(first + 1, second - first - 1));
  EXPECT_EQ(item["type"], "event");
  std::string payload = text.substr(second + 1);
  ASSERT_TRUE(payload.ends_with("\n"));
  payload.pop_back();
  EXPECT_EQ(item["length"].get<std::size_t>(), payload.size());  // bytes, not characters
  EXPECT_EQ(nlohmann::json::parse(payload), event);
}

}  // namespace
}  // namespace quelt::crash
