#include "url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelt::url {
namespace {

// An input, an optional base, and the canonical text expected (nullptr: the input is refused).
struct SerializeCase {
  const char* input;
  const char* base;
  const char* expected;
};

void expect_serializations(std::span<const SerializeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input: " << error::debug_quote(c.input) << (c.base ? " base: " : "")
                                      << (c.base ? c.base : ""));
    Result<Url> parsed = Url::parse(c.input);
    if (c.base) {
      auto base = Url::parse(c.base);
      ASSERT_TRUE(base.has_value());
      parsed = Url::parse(c.input, *base);
    }
    if (!c.expected) {
      ASSERT_FALSE(parsed.has_value()) << parsed->serialize();
      ASSERT_TRUE(parsed.error().is<error::InvalidInput>());
      EXPECT_EQ(parsed.error().get<error::InvalidInput>()->text, "adresse illisible");
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->serialize(), c.expected);
    // The canonical text reads back as itself.
    auto again = Url::parse(parsed->serialize());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->serialize(), c.expected);
  }
}

TEST(UrlTest, AddressesOfTheApiAndTheLocalMachine) {
  const SerializeCase cases[] = {
      {"http://[::1]:8443", nullptr, "http://[::1]:8443/"},
      {"https://LOCALHOST:443/", nullptr, "https://localhost/"},
      {"https://LOCALHOST:443", nullptr, "https://localhost/"},
      {"http://localhost:80", nullptr, "http://localhost/"},
      {"http://localhost:8080/", nullptr, "http://localhost:8080/"},
      {"http://127.0.0.1:8080/v1", nullptr, "http://127.0.0.1:8080/v1"},
      {"https://api.example.fr///", nullptr, "https://api.example.fr///"},
      {"HTTPS://API.Example.FR/V1/Me", nullptr, "https://api.example.fr/V1/Me"},
      {"  \t https://example.org/ \n ", nullptr, "https://example.org/"},
      {"ht\ntp://exa\tmple.org/a\rb", nullptr, "http://example.org/ab"},
      {"http:\\\\example.org\\a\\b", nullptr, "http://example.org/a/b"},
      {"http:example.org/x", nullptr, "http://example.org/x"},
      {"http:///example.org", nullptr, "http://example.org/"},
      {"HTTP://Proxy:3128/", nullptr, "http://proxy:3128/"},
      // Without "://" a host and port read as a scheme and an opaque path.
      {"proxy:3128", nullptr, "proxy:3128"},
      // A non-special scheme keeps its host as written.
      {"socks5://Proxy.Example:1080", nullptr, "socks5://Proxy.Example:1080"},
      {"socks5h://127.0.0.1:1080/", nullptr, "socks5h://127.0.0.1:1080/"},
  };
  expect_serializations(cases);
}

TEST(UrlTest, DefaultPortsAreDroppedPerScheme) {
  const SerializeCase cases[] = {
      {"http://h:80/", nullptr, "http://h/"},
      {"https://h:443/", nullptr, "https://h/"},
      {"ws://h:80/", nullptr, "ws://h/"},
      {"wss://h:443/", nullptr, "wss://h/"},
      {"ftp://h:21/", nullptr, "ftp://h/"},
      {"http://h:0080/", nullptr, "http://h/"},
      {"http://h:443/", nullptr, "http://h:443/"},
      {"https://h:80/", nullptr, "https://h:80/"},
      {"ftp://h:80/", nullptr, "ftp://h:80/"},
      {"foo://h:80/", nullptr, "foo://h:80/"},
      {"http://h:/", nullptr, "http://h/"},
      {"http://h:0/", nullptr, "http://h:0/"},
      {"http://h:65535/", nullptr, "http://h:65535/"},
  };
  expect_serializations(cases);

  struct PortCase {
    const char* input;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> known;
  };
  const PortCase ports[] = {
      {"http://h/", std::nullopt, 80},
      {"https://h:443/", std::nullopt, 443},
      {"ws://h", std::nullopt, 80},
      {"wss://h", std::nullopt, 443},
      {"ftp://h", std::nullopt, 21},
      {"https://h:8443", 8443, 8443},
      {"foo://h", std::nullopt, std::nullopt},
      {"foo://h:21", 21, 21},
      {"fr.queltapp.desktop:/callback", std::nullopt, std::nullopt},
  };
  for (const auto& p : ports) {
    auto url = Url::parse(p.input);
    ASSERT_TRUE(url.has_value()) << p.input;
    EXPECT_EQ(url->port(), p.port) << p.input;
    EXPECT_EQ(url->port_or_known_default(), p.known) << p.input;
  }
}

TEST(UrlTest, Ipv4AddressesInEveryNumberForm) {
  const SerializeCase cases[] = {
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://0X7F.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://127.1/", nullptr, "http://127.0.0.1/"},
      {"http://192.168.257/", nullptr, "http://192.168.1.1/"},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/"},
      {"http://0x/", nullptr, "http://0.0.0.0/"},
      {"http://%30%78%37%66.1/", nullptr, "http://127.0.0.1/"},
      {"http://1.2.3.a/", nullptr, "http://1.2.3.a/"},
      {"http://256.0.0.1/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://4294967296/", nullptr, nullptr},
      {"http://0x100000000/", nullptr, nullptr},
      {"http://1.2.3.09/", nullptr, nullptr},
      {"http://1..2/", nullptr, nullptr},
      {"http://example.1/", nullptr, nullptr},
      {"http://99999999999999999999999/", nullptr, nullptr},
  };
  expect_serializations(cases);
}

TEST(UrlTest, Ipv6AddressesAreCompressed) {
  const SerializeCase cases[] = {
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
      {"http://[::]/", nullptr, "http://[::]/"},
      {"http://[2001:DB8::A]/", nullptr, "http://[2001:db8::a]/"},
      {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},
      {"http://[1:0:2:0:0:0:3:4]/", nullptr, "http://[1:0:2::3:4]/"},
      {"http://[1:2:3:4:5:6:7:8]/", nullptr, "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[0001:0002::0]/", nullptr, "http://[1:2::]/"},
      {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
      {"foo://[::1]:99/", nullptr, "foo://[::1]:99/"},
      {"http://[::1/", nullptr, nullptr},
      {"http://[::1]x/", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7]/", nullptr, nullptr},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http://[:1]/", nullptr, nullptr},
      {"http://[1:]/", nullptr, nullptr},
      {"http://[g::1]/", nullptr, nullptr},
      {"http://[12345::1]/", nullptr, nullptr},
      {"http://[::1.2.3]/", nullptr, nullptr},
      {"http://[::1.2.3.4.5]/", nullptr, nullptr},
      {"http://[::01.2.3.4]/", nullptr, nullptr},
      {"http://[::256.2.3.4]/", nullptr, nullptr},
      {"http://[]/", nullptr, nullptr},
  };
  expect_serializations(cases);
}

TEST(UrlTest, HostsThatAreRefused) {
  const SerializeCase cases[] = {
      {"http://exa mple.org/", nullptr, nullptr},
      {"http://exa<mple.org/", nullptr, nullptr},
      {"http://a^b/", nullptr, nullptr},
      {"http://a|b/", nullptr, nullptr},
      {"http://a%25b/", nullptr, nullptr},
      {"http://a%00b/", nullptr, nullptr},
      {"http://a%20b/", nullptr, nullptr},
      {"foo://a b/", nullptr, nullptr},
      {"foo://a<b/", nullptr, nullptr},
      {"http://", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"http:///", nullptr, nullptr},
      {"http://:80/", nullptr, nullptr},
      {"http://user@/", nullptr, nullptr},
      {"http://user:pass@", nullptr, nullptr},
      {"http://h:65536/", nullptr, nullptr},
      {"http://h:99999999999999999999/", nullptr, nullptr},
      {"http://h:8a/", nullptr, nullptr},
      {"http://h:-1/", nullptr, nullptr},
      {"http://%/", nullptr, nullptr},
      {"http://\xff.example/", nullptr, nullptr},
      // An opaque host may carry escapes, an empty host stays empty.
      {"foo://a%20b/", nullptr, "foo://a%20b/"},
      {"foo://", nullptr, "foo://"},
  };
  expect_serializations(cases);
}

TEST(UrlTest, TextsWithoutSchemeAreRefused) {
  const SerializeCase cases[] = {
      {"", nullptr, nullptr},
      {"   ", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {"example.org/x", nullptr, nullptr},
      {"//example.org/x", nullptr, nullptr},
      {"1http://example.org/", nullptr, nullptr},
      {"?q=1", nullptr, nullptr},
      {":foo", nullptr, nullptr},
  };
  expect_serializations(cases);
}

TEST(UrlTest, InternationalDomainsGoThroughIdna) {
  const SerializeCase cases[] = {
      {"http://Bücher.example/", nullptr, "http://xn--bcher-kva.example/"},
      {"http://XN--BCHER-KVA.example/", nullptr, "http://xn--bcher-kva.example/"},
      {"http://%C3%BC.example/", nullptr, "http://xn--tda.example/"},
      // Non-transitional: ß stays a letter of its own.
      {"http://faß.example/", nullptr, "http://xn--fa-hia.example/"},
      {"http://EXAMPLE.ORG./", nullptr, "http://example.org./"},
      {"http://a_b.example/", nullptr, "http://a_b.example/"},
      {"http://１２７.０.０.１/", nullptr, "http://127.0.0.1/"},
      {"http://ex%41mple.com/", nullptr, "http://example.com/"},
      {"http://a＜b/", nullptr, nullptr},
      {"http://xn--/", nullptr, nullptr},
      // Symbols that IDNA2008 leaves out of domain names are refused.
      {"http://☃.net/", nullptr, nullptr},
      {"http://xn--zz-invalid.example/", nullptr, nullptr},
  };
  expect_serializations(cases);
}

TEST(UrlTest, PathsQueriesAndFragmentsAreEncodedAndNormalised) {
  const SerializeCase cases[] = {
      {"http://example.org/a/./b/../c", nullptr, "http://example.org/a/c"},
      {"http://example.org/a/%2e/b/%2E%2e/c", nullptr, "http://example.org/a/c"},
      {"http://example.org/..", nullptr, "http://example.org/"},
      {"http://example.org/a/..", nullptr, "http://example.org/"},
      {"http://example.org/a/.", nullptr, "http://example.org/a/"},
      {"http://example.org/a/../../..//b", nullptr, "http://example.org//b"},
      {"http://example.org/a b/é?q r=é#f g", nullptr, "http://example.org/a%20b/%C3%A9?q%20r=%C3%A9#f%20g"},
      {"http://example.org/{}^`|\"<>", nullptr, "http://example.org/%7B%7D%5E%60|%22%3C%3E"},
      {"http://example.org/?a'b\"c<d>{e}", nullptr, "http://example.org/?a%27b%22c%3Cd%3E{e}"},
      {"foo://h/?a'b", nullptr, "foo://h/?a'b"},
      {"foo://h/a\\b", nullptr, "foo://h/a\\b"},
      {"http://example.org/a%2Fb%zz", nullptr, "http://example.org/a%2Fb%zz"},
      {"http://example.org/a?b#c#d", nullptr, "http://example.org/a?b#c#d"},
      {"http://example.org?", nullptr, "http://example.org/?"},
      {"http://example.org#", nullptr, "http://example.org/#"},
      {"http://example.org/#`x`", nullptr, "http://example.org/#%60x%60"},
      {"http://example.org/\x01\x7f", nullptr, "http://example.org/%01%7F"},
      {"http://example.org/\xff", nullptr, "http://example.org/%EF%BF%BD"},
      {"foo:/.//p", nullptr, "foo:/.//p"},
      {"foo:////p", nullptr, "foo:////p"},
  };
  expect_serializations(cases);
}

TEST(UrlTest, CredentialsAreEncodedAndKept) {
  const SerializeCase cases[] = {
      {"http://user:pass@example.org/", nullptr, "http://user:pass@example.org/"},
      {"http://us er:p@ss@example.org/", nullptr, "http://us%20er:p%40ss@example.org/"},
      {"http://user:@example.org/", nullptr, "http://user@example.org/"},
      {"http://:pass@example.org/", nullptr, "http://:pass@example.org/"},
      {"http://:@example.org/", nullptr, "http://example.org/"},
      {"http://a:b:c@example.org/", nullptr, "http://a:b%3Ac@example.org/"},
      {"socks5://user:pw@proxy:1080", nullptr, "socks5://user:pw@proxy:1080"},
  };
  expect_serializations(cases);
  auto url = Url::parse("http://us%20er:p@ss@example.org/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "p%40ss");
}

TEST(UrlTest, NonSpecialSchemesAndOpaquePaths) {
  const SerializeCase cases[] = {
      {"fr.queltapp.desktop:/callback?code=abc&state=xyz", nullptr,
       "fr.queltapp.desktop:/callback?code=abc&state=xyz"},
      {"FR.QueltApp.Desktop:/callback", nullptr, "fr.queltapp.desktop:/callback"},
      {"fr.queltapp.desktop:callback?x#y", nullptr, "fr.queltapp.desktop:callback?x#y"},
      {"mailto:Someone@Example.org", nullptr, "mailto:Someone@Example.org"},
      {"mailto:a b", nullptr, "mailto:a b"},
      {"mailto:a ?b", nullptr, "mailto:a%20?b"},
      {"mailto:a\x01"
       "b",
       nullptr, "mailto:a%01b"},
      {"foo://ü/", nullptr, "foo://%C3%BC/"},
      {"mailto:a\xc3\xa9", nullptr, "mailto:a%C3%A9"},
      {"foo://host/path", nullptr, "foo://host/path"},
      {"foo://host", nullptr, "foo://host"},
      {"foo:", nullptr, "foo:"},
  };
  expect_serializations(cases);
}

TEST(UrlTest, RelativeReferencesAgainstABase) {
  const char* manifest = "https://updates.example.fr/linux/stable/manifest.json";
  const SerializeCase cases[] = {
      {"Quelt-1.2.AppImage", manifest, "https://updates.example.fr/linux/stable/Quelt-1.2.AppImage"},
      {"../beta/x", manifest, "https://updates.example.fr/linux/beta/x"},
      {"/x", manifest, "https://updates.example.fr/x"},
      {"\\x", manifest, "https://updates.example.fr/x"},
      {"//cdn.example.fr/a", manifest, "https://cdn.example.fr/a"},
      {"?v=2", manifest, "https://updates.example.fr/linux/stable/manifest.json?v=2"},
      {"#f", manifest, "https://updates.example.fr/linux/stable/manifest.json#f"},
      {"", manifest, manifest},
      {"https://other.example/a", manifest, "https://other.example/a"},
      {"https:x", manifest, "https://updates.example.fr/linux/stable/x"},
      {"http:x", manifest, "http://x/"},
      {"a b/../c", "http://h:8080/d/e?q#f", "http://h:8080/d/c"},
      {"?z", "http://u:p@h:8080/d/e?q#f", "http://u:p@h:8080/d/e?z"},
      {"g", "foo://h/a/b", "foo://h/a/g"},
      {"#f", "mailto:x", "mailto:x#f"},
      {"y", "mailto:x", nullptr},
      {"x", "fr.queltapp.desktop:callback", nullptr},
  };
  expect_serializations(cases);
}

TEST(UrlTest, FileUrlsParseMinimally) {
  const SerializeCase cases[] = {
      {"file:///home/u/a.txt", nullptr, "file:///home/u/a.txt"},
      {"FILE:///x", nullptr, "file:///x"},
      {"file://localhost/etc", nullptr, "file:///etc"},
      {"file://Server/share", nullptr, "file://server/share"},
      {"file:/x/../y", nullptr, "file:///y"},
      {"file:c:\\x", nullptr, "file:///c:/x"},
      {"file:///C|/a/../..", nullptr, "file:///C:/"},
      {"b.txt", "file:///home/u/a.txt", "file:///home/u/b.txt"},
      {"file://exa mple/", nullptr, nullptr},
  };
  expect_serializations(cases);
}

TEST(UrlTest, ComponentsAsCallersReadThem) {
  struct ComponentCase {
    const char* input;
    const char* scheme;
    std::optional<Host> host;
    const char* host_str;
    std::optional<std::uint16_t> port;
    const char* path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
    bool special;
    bool opaque;
  };
  const ComponentCase cases[] = {
      {"http://[::1]:8443", "http", Ipv6{{0, 0, 0, 0, 0, 0, 0, 1}}, "[::1]", 8443, "/", std::nullopt,
       std::nullopt, true, false},
      {"https://LOCALHOST:443/", "https", Domain{"localhost"}, "localhost", std::nullopt, "/", std::nullopt,
       std::nullopt, true, false},
      {"http://127.255.0.1:8080/v1?a=b#c", "http", Ipv4{0x7fff0001}, "127.255.0.1", 8080, "/v1", "a=b", "c",
       true, false},
      {"socks5h://Proxy:1080", "socks5h", OpaqueHost{"Proxy"}, "Proxy", 1080, "", std::nullopt, std::nullopt,
       false, false},
      {"fr.queltapp.desktop:/callback?code=abc&state=xyz", "fr.queltapp.desktop", std::nullopt, "",
       std::nullopt, "/callback", "code=abc&state=xyz", std::nullopt, false, false},
      {"mailto:x@example.org?subject=hi", "mailto", std::nullopt, "", std::nullopt, "x@example.org",
       "subject=hi", std::nullopt, false, true},
      {"file:///tmp/x", "file", EmptyHost{}, "", std::nullopt, "/tmp/x", std::nullopt, std::nullopt, true,
       false},
      {"http://h/?#", "http", Domain{"h"}, "h", std::nullopt, "/", "", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->host_str(), c.host_str);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->is_special(), c.special);
    EXPECT_EQ(url->has_opaque_path(), c.opaque);
    EXPECT_TRUE(url->username().empty());
    EXPECT_TRUE(url->password().empty());
  }
}

TEST(UrlTest, EqualityComparesCanonicalTexts) {
  struct EqualityCase {
    const char* a;
    const char* b;
    bool equal;
  };
  const EqualityCase cases[] = {
      {"https://LOCALHOST:443", "https://localhost/", true},
      {"http://0x7f.1:80/a/./b", "http://127.0.0.1/a/b", true},
      {"http://[0::1]/", "http://[::1]:80/", true},
      {"http://h/", "https://h/", false},
      {"http://h/a", "http://h/a/", false},
      {"http://h/a?", "http://h/a", false},
  };
  for (const auto& c : cases) {
    auto a = Url::parse(c.a);
    auto b = Url::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(*a == *b, c.equal) << c.a << " " << c.b;
  }
}

TEST(UrlTest, QueryPairsDecodeAsAForm) {
  auto url = Url::parse("https://h/?a=1&b=x+y&c=%C3%A9&d&&=e&a=2&f=%FF&g=a=b&h=%2B%26");
  ASSERT_TRUE(url.has_value());
  const std::vector<QueryPair> expected = {
      {"a", "1"}, {"b", "x y"},          {"c", "é"},   {"d", ""},  {"", "e"},
      {"a", "2"}, {"f", "\xEF\xBF\xBD"}, {"g", "a=b"}, {"h", "+&"}};
  EXPECT_EQ(url->query_pairs(), expected);

  auto link = Url::parse("fr.queltapp.desktop:/callback?state=s%20t&code=c+d");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->query_pairs(), (std::vector<QueryPair>{{"state", "s t"}, {"code", "c d"}}));

  auto bare = Url::parse("https://h/");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->query_pairs().empty());
}

TEST(UrlTest, AppendingQueryPairsKeepsTheQueryAndTheFragment) {
  const std::vector<QueryPair> pairs = {
      {"response_type", "code"},
      {"redirect_uri", "http://127.0.0.1:4567/callback"},
      {"scope", "openid profile"},
      {"state", "a-b_c.d~e"},
  };
  const std::string added =
      "response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fcallback&scope=openid+profile"
      "&state=a-b_c.d%7Ee";
  struct AppendCase {
    const char* endpoint;
    std::string expected;
  };
  const AppendCase cases[] = {
      {"https://auth.example.fr/authorize", "https://auth.example.fr/authorize?" + added},
      {"https://auth.example.fr/authorize?", "https://auth.example.fr/authorize?" + added},
      {"https://auth.example.fr/authorize?prompt=login#top",
       "https://auth.example.fr/authorize?prompt=login&" + added + "#top"},
      {"https://AUTH.example.fr:443/authorize?x=%41", "https://auth.example.fr/authorize?x=%41&" + added},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.endpoint);
    ASSERT_TRUE(url.has_value()) << c.endpoint;
    url->append_query_pairs(pairs);
    EXPECT_EQ(url->serialize(), c.expected);
  }
}

TEST(UrlTest, SettersEncodeWhatTheyReplace) {
  struct SetterCase {
    const char* input;
    std::optional<std::string_view> query;  // set when path is null
    const char* path;
    const char* expected;
  };
  const SetterCase cases[] = {
      {"https://h/a?b#c", "x y'z\"é", nullptr, "https://h/a?x%20y%27z%22%C3%A9#c"},
      {"foo://h/a?b", "x y'z", nullptr, "foo://h/a?x%20y'z"},
      {"https://h/a?b#c", std::nullopt, nullptr, "https://h/a#c"},
      {"https://h/a", "", nullptr, "https://h/a?"},
      {"https://h/a/b?q", std::nullopt, "/x y/../z", "https://h/z?q"},
      {"https://h/a", std::nullopt, "c?d#e", "https://h/c%3Fd%23e"},
      {"https://h/a", std::nullopt, "", "https://h/"},
      {"https://h/a", std::nullopt, "\\v1\\me", "https://h/v1/me"},
      {"foo://h/a", std::nullopt, "", "foo://h"},
      {"foo:/a", std::nullopt, "//b", "foo:/.//b"},
      {"mailto:x", std::nullopt, "/y", "mailto:x"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    if (c.path) {
      url->set_path(c.path);
    } else {
      url->set_query(c.query);
    }
    EXPECT_EQ(url->serialize(), c.expected) << c.input;
    auto again = Url::parse(url->serialize());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);
  }
}

TEST(UrlTest, PercentEncodingSets) {
  struct EncodeCase {
    std::string_view text;
    EncodeSet set;
    const char* expected;
  };
  const EncodeCase cases[] = {
      {"a b\"<>`#?{}", EncodeSet::Fragment, "a%20b%22%3C%3E%60#?{}"},
      {"a b\"#<>'?", EncodeSet::Query, "a%20b%22%23%3C%3E'?"},
      {"a b'", EncodeSet::SpecialQuery, "a%20b%27"},
      {"a/b?^`{}|", EncodeSet::Path, "a/b%3F%5E%60%7B%7D|"},
      {"u/:;=@[\\]|", EncodeSet::Userinfo, "u%2F%3A%3B%3D%40%5B%5C%5D%7C"},
      {"a b/é?&=+$,~!'()*", EncodeSet::Component, "a%20b%2F%C3%A9%3F%26%3D%2B%24%2C~!'()*"},
      {"jean.dupont+test@exemple.fr", EncodeSet::Unreserved, "jean.dupont%2Btest%40exemple.fr"},
      {"Élise O'Brien ~_-", EncodeSet::Unreserved, "%C3%89lise%20O%27Brien%20~_-"},
      {std::string_view("\0\x1f\x7f", 3), EncodeSet::Fragment, "%00%1F%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text, c.set), c.expected) << c.text;
  }

  struct DecodeCase {
    const char* text;
    std::string expected;
  };
  const DecodeCase decodes[] = {
      {"%41%42", "AB"}, {"%c3%A9", "é"}, {"%zz%4", "%zz%4"},
      {"100%", "100%"}, {"a+b", "a+b"},  {"%00x", std::string("\0x", 2)},
      {"%FF", "\xff"},
  };
  for (const auto& d : decodes) EXPECT_EQ(percent_decode(d.text), d.expected) << d.text;
}

TEST(UrlTest, FormEncoding) {
  EXPECT_EQ(form_urlencode("a b/é*-._~!'()"), "a+b%2F%C3%A9*-._%7E%21%27%28%29");
  EXPECT_EQ(form_urlencode("usr_01 x"), "usr_01+x");
  EXPECT_EQ(form_urlencode(""), "");
  const std::vector<QueryPair> pairs = {{"grant_type", "authorization_code"}, {"code", "a+b&c=d"}, {"é", ""}};
  const std::string encoded = form_urlencode(pairs);
  EXPECT_EQ(encoded, "grant_type=authorization_code&code=a%2Bb%26c%3Dd&%C3%A9=");
  EXPECT_EQ(form_urldecode(encoded), pairs);
  EXPECT_EQ(form_urlencode(std::span<const QueryPair>{}), "");
}

}  // namespace
}  // namespace quelt::url
