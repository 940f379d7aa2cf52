// test-label: unit
#include "notifications.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "url.hpp"

namespace quelt::notifications {
namespace {

// An explicit setting wins over the API address. The value of QUELT_DESKTOP_WEB is trimmed of
// blanks and of trailing slashes; a blank one counts as unset, but "///" shrinks to an empty base
// and does not fall back. Without it, a loopback API host gives the local port 5173, a host
// starting with "api." becomes "app." and loses its port and path, and the rest, even text that is
// no URL, gives kPublicWebBase.
TEST(WebBase, FromTheEnvironmentOrTheApiHost) {
  struct Case {
    std::optional<std::string> env;
    std::string api;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "https://api.example.org:8443/base/", "https://app.example.org"},
      {std::nullopt, "http://127.0.0.1:9000", "http://localhost:5173"},
      {std::nullopt, "http://localhost", "http://localhost:5173"},
      {std::nullopt, "http://[::1]:80", "http://localhost:5173"},
      {std::nullopt, "https://quelt.example.org", std::string(kPublicWebBase)},
      {std::nullopt, "not a url", std::string(kPublicWebBase)},
      {"  https://web.test//  ", "https://api.example.org", "https://web.test"},
      {"   ", "https://api.example.org", "https://app.example.org"},
      {"///", "https://api.example.org", ""},
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so a case must write or remove the variable
    // before web_base reads it. The last argument, 1, overwrites: with 0 the blank case would
    // still see the web.test value left by the case before it.
    if (c.env)
      ::setenv("QUELT_DESKTOP_WEB", c.env->c_str(), 1);
    else
      ::unsetenv("QUELT_DESKTOP_WEB");
    EXPECT_EQ(web_base(c.api), c.expected) << c.api << " / " << c.env.value_or("(unset)");
  }
  ::unsetenv("QUELT_DESKTOP_WEB");
}

// Trailing slashes of the base go before "/users/" is added, and the id is form-encoded, so "u/1
// x" becomes "u%2F1+x" and stays one path segment instead of two.
TEST(ProfileUrl, EncodesTheUserId) {
  EXPECT_EQ(profile_url("https://app.test//", "u/1 x"), "https://app.test/users/u%2F1+x#notifications");
  EXPECT_EQ(profile_url("https://app.test", "u1"), "https://app.test/users/u1#notifications");
}

TEST(NotificationOf, TakesStringMembersOnly) {
  const auto full = nlohmann::json::parse(R"({
    "id": "n1", "organisationId": "o1", "organisationLabel": "Ferme", "date": "2026-03-01T10:00:00Z",
    "kind": "CHAT_MENTION", "title": "T", "content": "C", "level": "warning", "documentId": "chan_1",
    "messageId": "m1", "link": "/drive", "viewers": [{"userId": "U1"}, {"userId": "u1"}]
  })");
  // The values are positional and most are strings, so a member inserted or moved in Notification
  // could shift them without a compile error. The last one is true because the second viewer
  // equals "u1" exactly; "U1" alone would not count.
  const Notification want{"n1", "o1", "Ferme", "2026-03-01T10:00:00Z", "CHAT_MENTION", "T", "C", "warning",
                          "chan_1", "m1", "/drive", true};
  EXPECT_EQ(notification_of(full, "u1"), want);

  // A number is not converted, null is missing, and "viewers" must list the id byte for byte.
  const auto odd = nlohmann::json::parse(R"({
    "id": 7, "organisationId": null, "organisationLabel": 3, "date": false, "title": ["x"],
    "level": null, "viewers": [{"userId": "u1 "}, {"userId": 1}, "u1"]
  })");
  // Members of the wrong type do not make the call fail: the record reads as a default
  // Notification, unviewed. An array in place of the object gives the same result.
  const Notification sparse{};
  EXPECT_EQ(notification_of(odd, "u1"), sparse);
  EXPECT_EQ(notification_of(nlohmann::json::array(), "u1"), sparse);
  // "viewers" has to be an array. A single object in its place does not count as a view, although
  // it names the right user.
  EXPECT_FALSE(notification_of(nlohmann::json::parse(R"({"viewers": {"userId": "u1"}})"), "u1").viewed);
}

// An offset is subtracted to reach UTC: 12:30 at +02:30 and 07:00 at -03:00 are both 10:00Z, hence
// 1772359200. Fractions are dropped, not rounded, so .999 stays in the same second. A space may
// replace the "T" only when a zone follows, and an offset needs its colon.
TEST(DateOf, ReadsRfc3339ThenNaiveUtc) {
  struct Case {
    std::optional<std::string> date;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-03-01T10:00:00.999Z", 1772359200},
      {"2026-03-01T12:30:00+02:30", 1772359200},
      {"2026-03-01T07:00:00-03:00", 1772359200},
      {"2026-03-01t10:00:00z", 1772359200},
      {"2026-03-01 10:00:00Z", 1772359200},
      {"2026-03-01T10:00:00", 1772359200},
      {"2026-03-01T10:00:00.123456789", 1772359200},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2025-02-29T00:00:00Z", std::nullopt},  // not a calendar date
      {"2026-04-31T10:00:00", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01 10:00:00", std::nullopt},  // the naive form needs its "T"
      {"2026-03-01T10:00Z", std::nullopt},
      {"2026-03-01T10:00:00.Z", std::nullopt},
      {"2026-03-01T10:00:00+0200", std::nullopt},
      {"2026-03-01T10:00:00Z trailing", std::nullopt},
      {"hier", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Notification n;
    // Just the date is set, so the result rests on that text alone. An absent date and an empty
    // one both give no value.
    n.date = c.date;
    EXPECT_EQ(date_of(n), c.seconds) << c.date.value_or("(absent)");
  }
}

// Parameters run from organisation and document to the less used link, message and kind, so a case
// can leave off the tail. An empty {} in the middle means an absent member, not an empty string.
Notification note(std::string organisation, std::optional<std::string> document,
                  std::optional<std::string> link = {}, std::optional<std::string> message = {},
                  std::optional<std::string> kind = {}) {
  Notification n;
  n.id = "n1";
  n.organisation_id = std::move(organisation);
  n.document_id = std::move(document);
  n.link = std::move(link);
  n.message_id = std::move(message);
  n.kind = std::move(kind);
  return n;
}

TEST(WebLinks, PathUrlAndTargetOfEachKindOfNotification) {
  using Channel = Target::Channel;
  using Drive = Target::Drive;
  // The web path and the in-app target are decided separately. A DRIVE_FOLDER_ACCESS kind gives a
  // Drive target while "invoice_1" still picks the invoice path, and the kind is matched with its
  // case. A "drive" link gives the target too, but not when its query has a "tab" parameter, in
  // whatever position.
  struct Case {
    Notification n;
    std::string path;
    std::optional<Target> target;
  };
  const Case cases[] = {
      {note("org1", "invoice_42"), "organisations/org1/invoices/invoice_42", {}},
      {note("o", "quotation_1"), "organisations/o/quotations/quotation_1", {}},
      {note("o", "order_1"), "organisations/o/orders/order_1", {}},
      {note("o", "deliveryForm_1"), "organisations/o/deliveryForms/deliveryForm_1", {}},
      {note("o", "company_1"), "organisations/o/companies/company_1", {}},
      {note("o", "einvoice_7"), "organisations/o/invoices/incoming/einvoice_7", {}},
      {note("o", "rdf_"), "organisations/o/deliveryForms/received/rdf_", {}},
      {note("o", "chan_ab"), "chat/chan_ab", Target{Channel{"o", "chan_ab", {}}}},
      {note("o", "chan_ab", "drive", "m 1/2"), "chat/chan_ab?message=m+1%2F2", Target{Channel{"o", "chan_ab", "m 1/2"}}},
      {note("o", "note_5 x"), "chat/__journal__o?note=note_5+x", {}},
      // No known prefix: the link rule, as without a document id.
      {note("o", "chan", "/x/y"), "organisations/o/x/y", {}},
      {note("o", "chan", "drive"), "organisations/o/drive", {}},
      {note("o", {}, "//drive?folder=3"), "organisations/o/drive?folder=3", Target{Drive{"o"}}},
      {note("o", {}, "drive"), "organisations/o/drive", Target{Drive{"o"}}},
      {note("o", {}, "drive?tab=shared"), "organisations/o/drive?tab=shared", {}},
      {note("o", {}, "drive?x=1&tab=2"), "organisations/o/drive?x=1&tab=2", {}},
      {note("o", {}, "drives"), "organisations/o/drives", {}},
      {note("o", {}), "organisations/o", {}},
      {note("", {}), "organisations/", {}},
      {note("o", "invoice_1", {}, {}, "DRIVE_FOLDER_ACCESS"), "organisations/o/invoices/invoice_1", Target{Drive{"o"}}},
      {note("o", {}, "/a", {}, "drive_folder_access"), "organisations/o/a", {}},
  };
  for (const auto& c : cases) {
    const std::string what = c.n.document_id.value_or("-") + " " + c.n.link.value_or("-");
    EXPECT_EQ(web_path(c.n), c.path) << what;
    EXPECT_EQ(target_of(c.n), c.target) << what;
  }
  // The whole path travels as the value of "to", so its slashes become %2F. The organisation is
  // left raw by web_path and encoded once here: "org 1" gives "org+1" in both parameters.
  EXPECT_EQ(web_url("https://app.test//", note("org1", "invoice_42")),
            "https://app.test/n?org=org1&to=organisations%2Forg1%2Finvoices%2Finvoice_42");
  EXPECT_EQ(web_url("https://app.test", note("org 1", "invoice_42")),
            "https://app.test/n?org=org+1&to=organisations%2Forg+1%2Finvoices%2Finvoice_42");
}

// Whatever a notification holds, its link is the web base's "/n" with two form-encoded parameters.
TEST(WebLinks, NothingOfTheRecordChangesWhereTheLinkGoes) {
  // Pasted in raw, these texts could bring a scheme, another host, an extra parameter, a fragment,
  // dot segments or a ready-made escape into the link.
  const std::string hostile[] = {"//other.example", "javascript:alert(1)", "https://evil.example/x?y=1",
                                 "../../admin", "a&org=evil", "?#", "x\ny", "\"q' <b>", " sp ace ",
                                 "%2F%2Fevil", "\xc3\xa9t\xc3\xa9", "chan_/../x", "invoice_../../x"};
  const std::string base = "https://app.test";
  for (const auto& text : hostile) {
    // The text is put in the organisation, document, link, message and kind, and also behind known
    // prefixes, so that the channel, note, invoice and link branches of web_path all receive it.
    const Notification records[] = {note(text, {}, text), note("o", text, text, text, text),
                                    note(text, "chan_" + text, {}, text), note(text, "note_" + text),
                                    note(text, "invoice_" + text)};
    for (const auto& n : records) {
      const std::string link = web_url(base, n);
      const std::string prefix = base + "/n?org=";
      ASSERT_TRUE(link.starts_with(prefix)) << link;
      // Stepping back four characters keeps "org=" in the query: the prefix has 23 characters, so
      // the cut is at 19, just after the question mark.
      const std::string query = link.substr(prefix.size() - 4);  // "org=...&to=..."
      const auto pairs = url::form_urldecode(query);
      // Two pairs mean that no "&" from the text split a value. It is an ASSERT because the lines
      // below index both pairs.
      ASSERT_EQ(pairs.size(), 2u) << link;
      EXPECT_EQ(pairs[0].first, "org");
      EXPECT_EQ(pairs[0].second, n.organisation_id);
      EXPECT_EQ(pairs[1].first, "to");
      EXPECT_EQ(pairs[1].second, web_path(n));
      // Only characters that form encoding can emit may remain, plus "&" and "=" for the separator
      // "&to=". The cast matters: std::isalnum is undefined for negative values, which a raw UTF-8
      // byte can be where char is signed.
      for (const char c : link.substr(prefix.size()))
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("*-._%+&=").contains(c))
            << link;
      auto parsed = url::Url::parse(link);
      ASSERT_TRUE(parsed) << link;
      EXPECT_EQ(parsed->scheme(), "https");
      EXPECT_EQ(parsed->path(), "/n");
    }
  }
}

// An accepted identifier comes back unchanged, without escaping, so segment is a check and not an
// encoder. "a..b" passes because only a segment made entirely of one or two dots is special in a
// path.
TEST(NotificationSegment, RefusesWhatWouldChangeThePath) {
  for (const std::string ok : {"n1", "abc-DEF_1.2", "é~!$&'()*+,;=:@", "\xc2\xa0", "a..b"}) {
    auto checked = segment(ok);
    ASSERT_TRUE(checked) << ok;
    EXPECT_EQ(*checked, ok);
  }
  // Control characters are judged as code points: U+0085 and U+009F are refused while U+00A0, just
  // past that range, is accepted above. The string with a NUL needs its explicit length 3,
  // otherwise it would be built as a plain "a". A lone 0xFF is not valid UTF-8.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("a?b"), std::string("a#b"), std::string("a%2Fb"),
                                std::string("a\\b"), std::string("a\nb"), std::string("a\x7f"),
                                std::string("a\xc2\x85"), std::string("a\xc2\x9f"), std::string("a\0b", 3),
                                std::string("\xff")}) {
    auto checked = segment(bad);
    ASSERT_FALSE(checked) << bad;
    // The message is the same for each cause and does not repeat the refused text.
    EXPECT_EQ(checked.error().display(), "valeur refusée : identifiant invalide");
  }
}

}  // namespace
}  // namespace quelt::notifications
