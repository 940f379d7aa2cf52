#include "crash/scrubber.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/regex.hpp"

namespace quelt::crash {
namespace {

using nlohmann::json;

// Every test sees the same home directory, whatever the machine's.
class ScrubberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) m_saved = home;
    ::setenv("HOME", "/home/user", 1);
  }
  void TearDown() override {
    if (m_saved) {
      ::setenv("HOME", m_saved->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> m_saved;
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

struct TextCase {
  std::string input;
  std::string expected;
};

const std::vector<TextCase>& text_cases() {
  static const std::vector<TextCase> cases = {
      // bearer tokens, headers, web tokens, API keys
      {"Authorization: Bearer x", "Authorization: [retiré]"},
      {"envoi avec bearer   abc.def-ghi, puis", "envoi avec Bearer [retiré], puis"},
      {"cookie=abc; path=/", "cookie: [retiré]"},
      {"Set-Cookie: sid=1\nsuite", "Set-Cookie: [retiré]\nsuite"},
      {"proxy-authorization: Basic dXNlcg==", "proxy-authorization: [retiré]"},
      {"jeton eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl reçu", "jeton [jeton] reçu"},
      {"clé queltAccountKey_Ab12_x et queltOrganizationKey_Z9", "clé [jeton] et [jeton]"},
      // secret JSON members and key=value pairs
      {R"({"accessToken" :  "abc", "page": 2})", R"({"accessToken" :  "[retiré]", "page": 2})"},
      {R"({"refresh_token":"a b c"})", R"({"refresh_token":"[retiré]"})"},
      {"token=abc&page=2", "token=[retiré]&page=2"},
      {"x-api-key=abc123 ok", "x-api-key=[retiré] ok"},
      {"état .session_id=42;", "état .session_id=[retiré];"},
      {"Password=hunter2)", "Password=[retiré])"},
      {"9token=abc", "9token=abc"},  // no word boundary before the name
      {"monkey=banana", "monkey=[retiré]"},
      {"refresh_token: abc suite", "refresh_token: [retiré] suite"},
      {"token : 'a b' suite", "token : '[retiré]' suite"},
      {"{'refresh_token': 'abc'}", "{'refresh_token': '[retiré]'}"},
      {"refresh_token = abc", "refresh_token = [retiré]"},
      {"password='hunter 2'", "password='[retiré]'"},
      {"cb?x=1&refresh_token%3Dabc%26y%3D2", "cb?x=1&refresh_token%3D[retiré]%26y%3D2"},
      {R"({"oauth2Token":"abc","app.secret":"d"})", R"({"oauth2Token":"[retiré]","app.secret":"[retiré]"})"},
      {R"({"refresh_tokens": ["a", "b"]})", R"({"refresh_tokens": [retiré]})"},
      {R"(corps {\"refresh_token\":\"abc\"})", R"(corps {\"refresh_token\":\"[retiré]\"})"},
      // what only looks like a secret stays
      {"code: 42, session: ouverte", "code: 42, session: ouverte"},
      {"at core/src/session/token_endpoint.cpp:103", "at core/src/session/token_endpoint.cpp:103"},
      // URLs
      {"via socks5h://marie:pw@proxy.local:1080/", "via socks5h://proxy.local:1080/"},
      {"GET https://marie:pw@api.quelt.fr/v1/files/Rapport.pdf?x=1#frag",
       "GET https://api.quelt.fr/v1/files/*.pdf?[retiré]"},
      {"https://api.quelt.fr/v1/drive/items", "https://api.quelt.fr/v1/drive/items"},
      {"wss://api.quelt.fr/v1/events#section", "wss://api.quelt.fr/v1/events?[retiré]"},
      // e-mail addresses
      {"écrire à marie.dupont+test@exemple.fr.", "écrire à [e-mail]."},
      // home directory, paths, documents
      {"open /home/user/Documents/Factures/f.pdf failed", "open ~/…/*.pdf failed"},
      {"open ~/…/*.pdf failed", "open ~/…/*.pdf failed"},
      {"chargé Rapport_été.pdf ok", "chargé *.pdf ok"},
      {"chargé Rapport_e\xcc\x81te\xcc\x81.pdf ok", "chargé *.pdf ok"},  // decomposed accents
      {"ouvrir \"/home/user/Mes documents/a b.pdf\"", "ouvrir \"~/…/*.pdf\""},
      {"lire '/srv/partage/Plan 2024.xlsx' puis", "lire '/…/*.xlsx' puis"},
      {"autre /home/user2/x et /home/user.old", "autre /…/… et /…/*.old"},
      {"voir C:\\Users\\marie\\notes.txt", "voir C:\\…\\*.txt"},
      {"partage \\\\serveur\\equipe\\budget.ods", "partage \\\\…\\*.ods"},
      {"fichier=docs/readme.md,", "…/*.md,"},  // one relative path from the start
      {"\"x\"=docs/readme.md", "\"x\"=…/*.md"},
      {"(~/Images/vacances.heic)", "(~/…/*.heic)"},
      {"lib /usr/lib/x86_64-linux-gnu/libc.so.6", "lib /usr/lib/x86_64-linux-gnu/libc.so.6"},
      {"at /home/user/quelt/core/src/crash/scrubber.cpp:42", "at ~/quelt/core/src/crash/scrubber.cpp:42"},
      {"in /usr/include/c++/12/bits/stl_vector.h:1123", "in /usr/include/c++/12/bits/stl_vector.h:1123"},
      {"le 12/05/2024 à 3.14", "le 12/05/2024 à 3.14"},
      {"Photo.JPG et archive.tar.gz", "*.jpg et *.gz"},
      {"*.pdf reste", "*.pdf reste"},
      // invalid UTF-8 is repaired first
      {"fichier \xff\xfe rapport.pdf", "fichier \xef\xbf\xbd\xef\xbf\xbd *.pdf"},
      // the cut
      {repeat("é", 1500), repeat("é", 1000) + "…"},
      {repeat("a", 1000), repeat("a", 1000)},
  };
  return cases;
}

TEST_F(ScrubberTest, ScrubsTexts) {
  for (const auto& c : text_cases()) {
    EXPECT_EQ(scrub(c.input), c.expected) << c.input;
    // A breadcrumb is scrubbed when recorded and once more inside its report.
    EXPECT_EQ(scrub(c.expected), c.expected) << c.expected;
  }
}

// A secret rendered the ways logs and libraries write one: none of it survives.
TEST_F(ScrubberTest, NoShapeOfASecretSurvives) {
  const std::string kSecret = "Zq8rT3vW";
  const std::vector<std::string> shapes = {
      "refresh_token=X",           "refresh_token: X",          "token: X",
      "token:X",                   "refresh_token = X",         "password='X'",
      "password=\"X\"",            "password = 'X'",            "secret : X",
      "api_key: X",                "apiKey=X",                  "x-api-key: X",
      "client_secret=X&a=1",       "{\"refresh_token\":\"X\"}", "{\"oauth2Token\": \"X\"}",
      "{\"access.token\":\"X\"}",  "{\"tokens\":[\"X\"]}",      "{\\\"refresh_token\\\":\\\"X\\\"}",
      "token%3DX",                 "token%3dX%26a%3D1",        "{'password': 'X'}",
      "socks5h://user:X@proxy",   "socks5://user:X@proxy:1080", "socks4a://X@proxy",
      "https://user:X@host/",      "Authorization: Bearer X",  "Bearer X",
      "cookie: sid=X",             "?code=X&state=1",          "session_id=X",
  };
  for (const auto& shape : shapes) {
    std::string text = "échec: " + shape;
    for (auto at = text.find('X'); at != std::string::npos; at = text.find('X', at + kSecret.size()))
      text.replace(at, 1, kSecret);
    const std::string scrubbed = scrub(text);
    EXPECT_EQ(scrubbed.find(kSecret), std::string::npos) << text << " -> " << scrubbed;
    EXPECT_EQ(scrub(scrubbed), scrubbed) << text;
  }
}

TEST_F(ScrubberTest, InterpreterGivesTheSameTexts) {
  util::MatchOptions interpreter;
  interpreter.use_jit = false;
  for (const auto& c : text_cases()) EXPECT_EQ(detail::scrub(c.input, interpreter), c.expected) << c.input;
}

TEST_F(ScrubberTest, FailsClosed) {
  util::MatchOptions tiny;
  tiny.match_limit = 1;
  util::MatchOptions tiny_interpreter = tiny;
  tiny_interpreter.use_jit = false;
  util::MatchOptions interpreter;
  interpreter.use_jit = false;

  struct Case {
    std::string input;
    util::MatchOptions options;
  };
  const Case cases[] = {
      {"token=abc et marie@exemple.fr", tiny},
      {"token=abc et marie@exemple.fr", tiny_interpreter},
      {"une adresse https://exemple.fr/a", tiny},
      // Too long to leave to the interpreter's own limits.
      {repeat("a.", 16 * 1024) + "=", interpreter},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::scrub(c.input, c.options), "[retiré]") << c.input.substr(0, 40);

  // Hostile texts are scrubbed under the ordinary limits, with their shape kept.
  EXPECT_EQ(scrub(repeat("a.", 4096) + "="), repeat("a.", 500) + "…");
  EXPECT_EQ(scrub(repeat("=a", 4096)), repeat("=a", 500) + "…");
}

TEST_F(ScrubberTest, ScrubsPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"~/Documents/Factures/f.pdf", "~/…/*.pdf"},
      {"/tmp/x", "/…/…"},
      {"/x", "/…"},
      {"C:\\Users\\user\\notes.txt", "C:\\…\\*.txt"},
      {"docs/readme.md", "…/*.md"},
      {"Rapport annuel.pdf", "*.pdf"},
      {"Factures", "…"},
      {"~", "~"},
      {"", ""},
      {"~/", "~/"},
      {"~//x", "~/…"},
      {"\\\\serveur\\partage\\doc.docx", "\\\\…\\*.docx"},
      {"é:\\dossier", "é:\\…"},
      {"/home/user/a/", "/…/…"},
      {"12/05/2024", "12/05/2024"},
      {"3.14", "3.14"},
      {"/usr/share/x", "/usr/share/x"},
      {"/run/user/1000/bus", "/run/user/1000/bus"},
      {"/api/v2/x", "/api/v2/x"},
      {"linux/src/ui/window.cpp", "linux/src/ui/window.cpp"},
      {"core/src/crash/scrubber.hpp:12:3", "core/src/crash/scrubber.hpp:12:3"},
      {"/home/user/projets/outil.hh", "/home/user/projets/outil.hh"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(scrub_path(path), expected) << path;
}

TEST_F(ScrubberTest, Extensions) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {".bashrc", std::nullopt},
      {"archive.tar.verylongext", std::nullopt},
      {"v1.2", std::nullopt},
      {"Scan.PDF", "pdf"},
      {"a.tar.gz", "gz"},
      {"nom", std::nullopt},
      {"nom.", std::nullopt},
      {"x.ab_c", std::nullopt},
      {"x.12345678a", std::nullopt},
      {"x.mp4", "mp4"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(extension(name), expected) << name;
}

TEST_F(ScrubberTest, Keys) {
  struct Case {
    std::string key;
    bool sensitive;
    bool path;
  };
  const Case cases[] = {
      {"accessToken", true, false}, {"messageId", true, false},  {"auth_code", true, false},
      {"code", true, false},        {"errorCode", false, false}, {"context", false, false},
      {"text", true, false},        {"textual", false, false},   {"Body", true, false},
      {"userEmail", true, false},   {"e-mail", true, false},     {"searchTerm", true, false},
      {"filename", false, true},    {"rootDir", false, true},    {"name", false, true},
      {"username", false, false},   {"FolderId", false, true},   {"name\n", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sensitive_key(c.key), c.sensitive) << c.key;
    EXPECT_EQ(path_key(c.key), c.path) << c.key;
  }
}

TEST_F(ScrubberTest, ReplacesHome) {
  struct Case {
    std::string text;
    std::string home;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/user/x", "/home/user", "~/x"},
      {"/home/user", "/home/user", "~"},
      {"a /home/user: b", "/home/user", "a ~: b"},
      {"(/home/user)", "/home/user", "(~)"},
      {"/home/user2 /home/user.old /home/user_x /home/user-x", "/home/user",
       "/home/user2 /home/user.old /home/user_x /home/user-x"},
      {"/home/useré /home/user٣", "/home/user", "/home/useré /home/user٣"},
      {"/home/user/a:/home/user/b", "/home/user", "~/a:~/b"},
      {"/HOME/USER/x", "/home/user", "/HOME/USER/x"},
      {"C:\\USERS\\Marie\\doc", "C:\\Users\\marie", "~\\doc"},
      // İ lowers to another length: a search over a rest that holds it is made on the plain texts.
      {"İ C:\\USERS\\Marie\\doc", "C:\\Users\\marie", "İ C:\\USERS\\Marie\\doc"},
      {"C:\\USERS\\Marie\\doc İ", "C:\\Users\\marie", "C:\\USERS\\Marie\\doc İ"},
      {"İ C:\\Users\\marie C:\\USERS\\MARIE", "C:\\Users\\marie", "İ ~ ~"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_home(c.text, c.home), c.expected) << c.text;
}

TEST_F(ScrubberTest, HomeDirectory) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/home/user/", "/home/user"}, {"/home/user", "/home/user"}, {"/", std::nullopt}, {"/abc", "/abc"},
      {"/ab//", std::nullopt},       {"/home/\xff", std::nullopt},
  };
  for (const auto& [home, expected] : cases) {
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(home_dir(), expected) << home;
  }
  // A home of fewer than four bytes is never replaced.
  ::setenv("HOME", "/", 1);
  EXPECT_EQ(scrub("a /x/y.pdf"), "a /…/*.pdf");
}

TEST_F(ScrubberTest, ScrubsMaps) {
  json map = {
      {"name", "Rapport annuel.pdf"},
      {"folder", "  /home/user/Documents/Factures  "},
      {"messageId", 42},
      {"accessToken", {{"a", 1}}},
      {"count", 3},
      {"ok", true},
      {"nothing", nullptr},
      {"nested", {{"token", "x"}, {"list", {"mail marie@exemple.fr", 7, {{"name", "Factures"}}}}}},
      {"url", "https://api.quelt.fr/v1/x?token=1"},
  };
  const json expected = {
      {"name", "*.pdf"},
      {"folder", "~/…/…"},
      {"messageId", "[retiré]"},
      {"accessToken", "[retiré]"},
      {"count", 3},
      {"ok", true},
      {"nothing", nullptr},
      {"nested", {{"token", "[retiré]"}, {"list", {"mail [e-mail]", 7, {{"name", "…"}}}}}},
      {"url", "https://api.quelt.fr/v1/x?[retiré]"},
  };
  scrub_map(map);
  EXPECT_EQ(map, expected);

  // Nesting deeper than any report holds is cut rather than recursed into.
  json deep = "Rapport.pdf";
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  scrub_value(deep);
  const json* inner = &deep;
  int depth = 0;
  while (inner->is_array()) {
    inner = &(*inner)[0];
    ++depth;
  }
  EXPECT_LE(depth, 130);
  EXPECT_EQ(*inner, "[retiré]");
}

TEST_F(ScrubberTest, ScrubsEvents) {
  json event = json::parse(R"({
    "event_id": "0123",
    "server_name": "portable-de-marie",
    "request": {"url": "https://x"},
    "user": {"id": "acc-42", "email": "marie@exemple.fr", "username": "marie", "ip_address": "1.2.3.4", "x": 1},
    "message": "échec de /home/user/Docs/a.pdf",
    "culprit": "token=abc",
    "transaction": "sync marie@exemple.fr",
    "logger": "/home/user/logger",
    "logentry": {"message": "envoi de %s", "params": ["/home/user/b.odt", 3, {"password": "p"}]},
    "exception": {"values": [{"type": "std::runtime_error", "value": "ouverture de /home/user/c.txt",
                              "stacktrace": {"frames": [{"filename": "/home/user/quelt/core/src/a.cpp", "lineno": 3}]}}]},
    "tags": {"app": "linux", "where": "/home/user/d.md"},
    "extra": {"path": "/home/user/e.png", "code": 12},
    "contexts": {"os": {"type": "os", "name": "Linux", "kernel_version": "/home/user/k"},
                 "state": {"file": "/home/user/f.csv", "n": 2}},
    "breadcrumbs": {"values": [{"category": "/home/user/cat", "message": "mail à a@b.fr", "data": {"token": "t", "dir": "/srv/x/y"}}]},
    "fingerprint": ["{{ default }}", "/home/user/g.zip"]
  })");
  const json expected = json::parse(R"({
    "event_id": "0123",
    "user": {"id": "acc-42"},
    "message": "échec de ~/…/*.pdf",
    "culprit": "token=[retiré]",
    "transaction": "sync [e-mail]",
    "logger": "/home/user/logger",
    "logentry": {"message": "envoi de %s", "params": ["~/*.odt", 3, {"password": "[retiré]"}]},
    "exception": {"values": [{"type": "std::runtime_error", "value": "ouverture de ~/*.txt",
                              "stacktrace": {"frames": [{"filename": "/home/user/quelt/core/src/a.cpp", "lineno": 3}]}}]},
    "tags": {"app": "linux", "where": "~/*.md"},
    "extra": {"path": "~/*.png", "code": "[retiré]"},
    "contexts": {"os": {"type": "os", "name": "Linux", "kernel_version": "/home/user/k"},
                 "state": {"file": "~/*.csv", "n": 2}},
    "breadcrumbs": {"values": [{"category": "/home/user/cat", "message": "mail à [e-mail]", "data": {"token": "[retiré]", "dir": "/…/…"}}]},
    "fingerprint": ["{{ default }}", "~/*.zip"]
  })");
  scrub_event(event);
  EXPECT_EQ(event, expected) << event.dump(2);

  // A user without id goes altogether; lists may also come as plain arrays.
  json plain = json::parse(R"({"user": {"email": "a@b.fr"},
    "exception": [{"type": "E", "value": "a@b.fr"}], "breadcrumbs": [{"message": "a@b.fr"}]})");
  scrub_event(plain);
  EXPECT_EQ(plain, json::parse(R"({"exception": [{"type": "E", "value": "[e-mail]"}],
    "breadcrumbs": [{"message": "[e-mail]"}]})"));
}

TEST_F(ScrubberTest, Fingerprints) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"message": "échec 42 fois", "logger": "sync"})", "échec ## fois|sync"},
      {R"({"message": "a1", "logentry": {"message": "b2", "params": [3]}})", "a#b#"},
      {R"({"exception": {"values": [
          {"type": "E1", "value": "v9", "stacktrace": {"frames": [
              {"filename": "core/src/a.cpp", "lineno": 10, "in_app": true},
              {"filename": "core/src/b.cpp", "lineno": 20, "in_app": true},
              {"filename": "/usr/include/c++/12/x.h", "lineno": 30, "in_app": false}]}},
          {"type": "E2", "stacktrace": {"frames": [{"lineno": 5}, {"filename": "lib.c"}]}},
          {"type": "E3", "value": "x", "stacktrace": {"frames": []}}]}})",
       "|E1:v#@core/src/b.cpp:20|E2:@lib.c:|E3:x"},
      {R"({"exception": [{"type": "E", "value": "Überlauf 7"}]})", "|E:Überlauf #"},
      {"{}", ""},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(fingerprint(json::parse(event)), expected) << event;
}

json report_with(std::string_view message, std::string_view value = "erreur") {
  json report = {{"message", message}};
  report["exception"]["values"] = json::array({{{"type", "E"}, {"value", value}}});
  return report;
}

// One process-wide set of sent keys: the whole sequence runs in order in one test.
TEST_F(ScrubberTest, ReportHookSequence) {
  struct Step {
    bool consent;
    json report;
    bool sent;
  };
  std::vector<Step> steps = {
      {false, report_with("premier 1"), false},  // no consent: dropped, key not recorded
      {true, report_with("premier 2"), true},    // so the same report is sent once consent is on
      {true, report_with("premier 3"), false},   // differs only by a number: same key
      {true, report_with("autre", "panic in a function that cannot unwind"), false},
      {true, report_with("Pas de place pour marie@exemple.fr"), true},
  };
  // Up to the limit of 30 distinct keys; then everything is dropped.
  for (int i = 0; i < 28; ++i)
    steps.push_back(
        {true, report_with(std::string(1, static_cast<char>('a' + i % 26)) + (i >= 26 ? "x" : "")), true});
  steps.push_back({true, report_with("encore un"), false});
  steps.push_back({true, report_with("premier 4"), false});

  for (std::size_t i = 0; i < steps.size(); ++i) {
    ENABLED.store(steps[i].consent);
    auto result = before_send(steps[i].report);
    EXPECT_EQ(result.has_value(), steps[i].sent) << "step " << i;
    if (result && i == 4) {
      EXPECT_EQ((*result)["message"], "Pas de place pour [e-mail]");
    }
  }
  ENABLED.store(false);
}

TEST_F(ScrubberTest, BreadcrumbHook) {
  json breadcrumb = {{"category", "/home/user/x"},
                     {"message", "lecture de /home/user/a.pdf"},
                     {"data", {{"url", "https://h/p?q=1"}, {"filename", "b.docx"}}}};
  ENABLED.store(false);
  EXPECT_EQ(before_breadcrumb(breadcrumb), std::nullopt);
  ENABLED.store(true);
  auto kept = before_breadcrumb(breadcrumb);
  ENABLED.store(false);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, json({{"category", "/home/user/x"},
                         {"message", "lecture de ~/*.pdf"},
                         {"data", {{"url", "https://h/p?[retiré]"}, {"filename", "*.docx"}}}}));
}

// Four steps are written to run in linear time (the key=value, JSON member and e-mail patterns
// reshaped, the path pattern searched by hand); they must find exactly what the plain patterns
// find. Random texts built from fragments that make the interesting neighbourhoods (keywords in
// runs with word boundaries inside, matches followed at once by more candidates, "=" chains,
// decomposed letters, Unicode spaces), compared with the plain patterns run on the same engine.
TEST_F(ScrubberTest, LinearStepsMatchThePlainPatterns) {
  const std::string word = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";
  const std::string space = "\\p{White_Space}";
  const std::string boundary = fmt::format("(?:(?<=[{0}])(?![{0}])|(?<![{0}])(?=[{0}]))", word);
  const std::string path_char = "[^" + space + "\"'()\\[\\],]";

  struct Case {
    detail::Step step;
    std::string plain;
    util::Regex::Replacer replacer;
    std::vector<std::string_view> fragments;
  };
  const std::vector<Case> cases = {
      {detail::Step::Pair,
       "(?i)" + boundary +
           "([a-z_.-]*(?:token|code|refresh|password|passwd|secret|signature|credential|session|key)[a-z_.-]*"
           ")=[^&" +
           space + "\"',;)]+",
       [](const util::Match& m, std::string& out) { out += std::string(m.group(1)) + "=[retiré]"; },
       {"token=x", "a", ".", "-", "_", "=", "&", " ", "1", "é", "key", "\"", "T", "e\xcc\x81",
        "\xe2\x84\xaa" /* KELVIN SIGN, a case variant of k */, "Session", "x=1", ";", "code="}},
      {detail::Step::JsonSecret,
       "(?i)(\\\\?\"[a-z0-9_.-]*(?:token|code|refresh|password|secret|signature|credential|authorization)"
       "[a-z0-9_.-]*\\\\?\"[" +
           space + "]*:[" + space + "]*)(?:(\"[^\"]*\")|(\\\\\"[^\"]*\\\\\")|(\\[[^\\[\\]]*\\]))",
       [](const util::Match& m, std::string& out) {
         out += std::string(m.group(1)) +
                (m.has(2) ? "\"[retiré]\"" : m.has(3) ? "\\\"[retiré]\\\"" : "[retiré]");
       },
       {"\"", "\"", "token", "a", "-", ":", " ", "\xc2\xa0", "x", "\"token\": \"", "_code", "é", "\\", "2",
        ".", "[", "]", "\\\"", "\\\"token\\\":\\\""}},
      {detail::Step::Email,
       "[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}",
       [](const util::Match&, std::string& out) { out += "[e-mail]"; },
       {"a@a.aa", ".", "a", "@", "1", " ", ".aa", "-", "%", "aa", "é", "_"}},
      {detail::Step::Path,
       "(^|[" + space + "(=\\[,])(~(?:[/\\\\]" + path_char + "*)?|/[^" + space + "\"'()\\[\\],/]" +
           path_char + "*|[A-Za-z]:\\\\" + path_char + "*|\\\\\\\\" + path_char + "+|[^" + space +
           "\"'()\\[\\],/\\\\:]+[/\\\\]" + path_char + "+)",
       [](const util::Match& m, std::string& out) {
         out += std::string(m.group(1)) + scrub_path(m.group(2));
       },
       {"=", "=", "a", "~", "/",        "\\",           ":",     " ",    "(",    "[",  ",",  "\"", "'",
        ")", "]", "C", "é", "\xc2\xa0", "\xe2\x80\xa8", "x.pdf", "\\\\", "C:\\", "~/", "=~", "1",  "."}},
  };

  std::mt19937 random(20240517);
  for (const auto& c : cases) {
    auto plain = util::Regex::compile(c.plain);
    ASSERT_TRUE(plain.has_value()) << c.plain;
    std::uniform_int_distribution<std::size_t> length(0, 12);
    std::uniform_int_distribution<std::size_t> pick(0, c.fragments.size() - 1);
    for (int i = 0; i < 20000; ++i) {
      std::string text;
      for (std::size_t n = length(random); n > 0; --n) text += c.fragments[pick(random)];
      auto expected = plain->replace_all(text, c.replacer);
      ASSERT_EQ(detail::apply_step(c.step, text).value(), expected.value())
          << "step " << static_cast<int>(c.step) << ": " << text;
    }
  }
}

TEST_F(ScrubberTest, ScrubsFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      for (int round = 0; round < 5; ++round) {
        for (const auto& c : text_cases()) {
          if (scrub(c.input) != c.expected) ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quelt::crash
