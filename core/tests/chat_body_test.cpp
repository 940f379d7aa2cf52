/*
 * Pins down how a chat message body is cut into text, mention and document segments, how a
 * document link is built, and when a message belongs to its viewer. Each test walks a list of
 * inputs and compares the results with fixed expectations. The tests share two constants, the web
 * base and a message fixture, whose names and references decide what each token becomes. A test
 * that needs another message copies the fixture or builds its own.
 */
#include "chat_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quelt::chat_body {
namespace {

using nlohmann::json;
using Kind = Segment::Kind;
using namespace std::string_view_literals;

Segment text(std::string t) { return Segment{Kind::Text, std::move(t), std::nullopt}; }
Segment mention(std::string t) { return Segment{Kind::Mention, std::move(t), std::nullopt}; }
Segment doc(std::string t, std::optional<std::string> link = std::nullopt) {
  return Segment{Kind::Document, std::move(t), std::move(link)};
}

// Each entry stands for one lookup rule. The first entry for an id wins and its name is trimmed,
// so u1 is "@Ana"; a blank or non-string name counts as none. For documents, restricted beats the
// "ok" status of o1, while the string "yes" on s1 does not count as true. The space in "org 1" has
// to come out encoded in links.
const json kMessage = {
    {"organisationId", "org 1"},
    {"mentionNames", json::array({{{"userId", "u1"}, {"name", "  Ana  "}},
                                  {{"userId", "u1"}, {"name", "Second"}},
                                  {{"userId", "u2"}, {"name", "   "}},
                                  {{"userId", "u3"}, {"name", 4}},
                                  "not an object"})},
    {"documentRefs",
     json::array({{{"entityType", "invoice"}, {"entityId", "i1"}, {"title", " Facture F-12 "}, {"status", "ok"}},
                  {{"entityType", "invoice"}, {"entityId", "i1"}, {"title", "Second"}},
                  {{"entityType", "order"}, {"entityId", "o1"}, {"status", "ok"}, {"restricted", true}},
                  {{"entityType", "order"}, {"entityId", "o2"}, {"status", "restricted"}},
                  {{"entityType", "order"}, {"entityId", "o3"}, {"status", "missing"}, {"titleSnapshot", "  "}},
                  {{"entityType", "widget"}, {"entityId", "w1"}, {"status", "missing"}},
                  {{"entityType", "widget"}, {"entityId", "w2"}, {"titleSnapshot", " Ancien "}},
                  {{"entityType", "quotation"}, {"entityId", "q1"}, {"status", "deleted"},
                   {"titleSnapshot", "Devis D-1"}, {"title", "Nouveau"}},
                  {{"entityType", "driveFolder"}, {"entityId", "f/1"}, {"title", "Dossier A"}},
                  {{"entityType", "driveFile"}, {"entityId", "f 2"}},
                  {{"entityType", "stock"}, {"entityId", "s1"}, {"restricted", "yes"}}})}};

constexpr std::string_view kBase = "https://app.quelt.fr";

TEST(ChatBodyTest, Segments) {
  struct Case {
    // A view rather than a C string, because one body holds a NUL and would otherwise end there.
    std::string_view body;
    std::vector<Segment> expected;
  };
  const std::string inv = "https://app.quelt.fr/organisations/org+1/invoices/";
  // A token that breaks the form stays text. A mention id ends at the first closing bracket, so
  // "@[u:x]y]" gives the unknown member x, then "y]". A document type takes no digit (inv0ice) and
  // its id no colon (a:b). Invoice i2 has no reference yet still gets its type's label and a link.
  // For the deleted q1 the title snapshot is used, not the title.
  const Case cases[] = {
      {"", {}},
      {"Bonjour", {text("Bonjour")}},
      {"@[u:u1]", {mention("@Ana")}},
      {"salut @[u:u1] !", {text("salut "), mention("@Ana"), text(" !")}},
      {"@[u:u1]@[all:here]", {mention("@Ana"), mention("@ici")}},
      {"@[u:]", {text("@[u:]")}},
      {"@[u:u1", {text("@[u:u1")}},
      {"@[u:u9] @[u:u2] @[u:u3]", {mention("@membre"), text(" "), mention("@membre"), text(" "), mention("@membre")}},
      {"@[u:x]y]", {mention("@membre"), text("y]")}},
      {"@[all:here]", {mention("@ici")}},
      {"@[all:channel]", {mention("@canal")}},
      {"@[all:other]", {text("@[all:other]")}},
      {"@[all:chan", {text("@[all:chan")}},
      {"@[all:here", {text("@[all:here")}},
      {"@[all:", {text("@[all:")}},
      {"@@[u:u1]", {text("@"), mention("@Ana")}},
      {"#[d:invoice:i1]", {doc("Facture F-12", inv + "i1?from=chat")}},
      {"#[d:invoice:i2]", {doc("Facture", inv + "i2?from=chat")}},
      {"#[d::i1]", {text("#[d::i1]")}},
      {"#[d:invoice:]", {text("#[d:invoice:]")}},
      {"#[d:inv0ice:i1]", {text("#[d:inv0ice:i1]")}},
      {"#[d:invoice:a:b]", {text("#[d:invoice:a:b]")}},
      {"#[d:invoice:i1", {text("#[d:invoice:i1")}},
      {"#[d:invoice]", {text("#[d:invoice]")}},
      {"#[d:order:o1]", {doc("Accès restreint")}},
      {"#[d:order:o2]", {doc("Accès restreint")}},
      {"#[d:order:o3]", {doc("Commande")}},
      {"#[d:widget:w1]", {doc("Document")}},
      {"#[d:widget:w2]", {doc("Ancien")}},
      {"#[d:widget:w3]", {doc("Document")}},
      {"#[d:quotation:q1]", {doc("Devis D-1")}},
      {"#[d:stock:s1]", {doc("Stock", "https://app.quelt.fr/organisations/org+1/stocks/s1?from=chat")}},
      {"#[d:driveFolder:f/1]", {doc("Dossier A", "https://app.quelt.fr/organisations/org+1/drive?folder=f%2F1")}},
      {"#[d:driveFile:f 2]", {doc("Fichier", "https://app.quelt.fr/organisations/org+1/drive?file=f+2")}},
      {"a#[d:invoice:i1]b", {text("a"), doc("Facture F-12", inv + "i1?from=chat"), text("b")}},
      {"#[d:invoice:i1]@[all:channel]", {doc("Facture F-12", inv + "i1?from=chat"), mention("@canal")}},
      {"@[u", {text("@[u")}},
      {"x@", {text("x@")}},
      // Control characters and NUL stay inside their text run.
      {"a\0b\n@[u:u1]"sv, {text(std::string("a\0b\n", 4)), mention("@Ana")}},
      {"é@[u:u1]ü", {text("é"), mention("@Ana"), text("ü")}},
  };
  for (const auto& c : cases) EXPECT_EQ(segments(c.body, kMessage, kBase), c.expected) << c.body;
  // Without a web base or an organisation: no link.
  EXPECT_EQ(segments("#[d:invoice:i2]", kMessage, ""), std::vector<Segment>{doc("Facture")});
  // A copy, since kMessage is const and shared. An empty or missing organisation must cost the
  // segment its link but not its label.
  json no_org = kMessage;
  no_org["organisationId"] = "";
  EXPECT_EQ(segments("#[d:invoice:i2]", no_org, kBase), std::vector<Segment>{doc("Facture")});
  no_org.erase("organisationId");
  EXPECT_EQ(segments("#[d:invoice:i2]", no_org, kBase), std::vector<Segment>{doc("Facture")});
  // Names and references missing altogether.
  EXPECT_EQ(segments("@[u:u1]", json::object(), kBase), std::vector<Segment>{mention("@membre")});
  // A message that is not even an object has to act like an empty one; an exception would fail the
  // test.
  EXPECT_EQ(segments("@[u:u1]", json::array(), kBase), std::vector<Segment>{mention("@membre")});
}

TEST(ChatBodyTest, TrailingSlashesOfTheBase) {
  for (std::string_view base : {"https://app.quelt.fr/", "https://app.quelt.fr///", "https://app.quelt.fr"}) {
    auto got = document(kMessage, base, "invoice", "i9");
    EXPECT_EQ(got.link, "https://app.quelt.fr/organisations/org+1/invoices/i9?from=chat") << base;
  }
}

TEST(ChatBodyTest, DocTypes) {
  // The two drive types share one path; their links differ in the query name, file or folder, as
  // the Segments cases show.
  const std::pair<const char*, DocType> listed[] = {
      {"order", {"Commande", "orders"}},        {"stock", {"Stock", "stocks"}},
      {"company", {"Client", "companies"}},     {"product", {"Article", "products"}},
      {"invoice", {"Facture", "invoices"}},     {"expense", {"Note de frais", "expenses"}},
      {"quotation", {"Devis", "quotations"}},   {"driveFile", {"Fichier", "drive"}},
      {"driveFolder", {"Dossier", "drive"}},    {"deliveryForm", {"Bon de livraison", "deliveryForms"}},
  };
  for (const auto& [type, expected] : listed) {
    auto got = doc_type(type);
    ASSERT_TRUE(got) << type;
    EXPECT_EQ(got->label, expected.label);
    EXPECT_EQ(got->path, expected.path);
  }
  EXPECT_FALSE(doc_type("Invoice"));
  EXPECT_FALSE(doc_type(""));
}

// Ids, organisations and reference members are outside input: a link always starts with the web
// base and "/organisations/", and holds only form-encoded ids.
TEST(ChatBodyTest, HostileIdsNeverShapeALink) {
  // Separators, dot segments, quotes, schemes, control characters and text already
  // percent-encoded. The last string needs its explicit length of 5, or it would stop at the NUL.
  const std::vector<std::string> hostile = {
      "a/b", "..", "../../admin", "?x=1", "#frag", "\"quoted\"", "<script>", "a b", "line\nbreak",
      "javascript:alert(1)", "été", "a&b=c", "%2F", "\t", std::string("nul\0x", 5)};
  // Both link forms are covered: invoice and order put the id in the path, the drive types in the
  // query.
  const char* types[] = {"invoice", "driveFile", "driveFolder", "order"};
  for (const auto& id : hostile) {
    for (const auto& org : hostile) {
      for (const char* type : types) {
        // The url and link members must not reach the result. A reference with neither status nor
        // restricted still earns a link.
        json message = {{"organisationId", org},
                        {"documentRefs", json::array({{{"entityType", type},
                                                       {"entityId", id},
                                                       {"url", "javascript:alert(1)"},
                                                       {"link", "https://evil.example/"},
                                                       {"title", "<b>t</b>"}}})}};
        auto got = document(message, kBase, type, id);
        ASSERT_TRUE(got.link) << id;
        const std::string& link = *got.link;
        ASSERT_TRUE(link.starts_with("https://app.quelt.fr/organisations/")) << link;
        std::string_view tail = std::string_view(link).substr(std::string_view(kBase).size());
        for (char c : tail) {
          // Form encoding keeps letters, digits and * - . _ and writes the rest as + or %XX; the
          // /, ? and = belong to the fixed form. An ampersand is not allowed, so no id can add a
          // second parameter.
          const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               std::string_view("*-._%+/?=").find(c) != std::string_view::npos;
          ASSERT_TRUE(allowed) << link;
        }
        EXPECT_EQ(link.find("evil"), std::string::npos);
        EXPECT_EQ(link.find("javascript:"), std::string::npos);
        // Exactly the fixed "/" and "?" of the form: data adds none.
        const auto slashes = std::count(tail.begin(), tail.end(), '/');
        // "/organisations/o/invoices/i" has four slashes; "/organisations/o/drive?file=i" has
        // three, as its id sits in the query.
        EXPECT_EQ(slashes, std::string_view(type).starts_with("drive") ? 3 : 4) << link;
        EXPECT_EQ(std::count(tail.begin(), tail.end(), '?'), 1) << link;
        EXPECT_EQ(got.text, "<b>t</b>");  // shown as written, escaped by the interface
      }
    }
  }
  // A reference that is not ok gives no link, whatever it carries.
  json restricted = {{"organisationId", "o"},
                     {"documentRefs", json::array({{{"entityType", "invoice"}, {"entityId", "i"},
                                                    {"restricted", true}, {"url", "https://evil.example/"}}})}};
  EXPECT_EQ(document(restricted, kBase, "invoice", "i").link, std::nullopt);
}

TEST(ChatBodyTest, Ownership) {
  struct Case {
    std::optional<std::string> sender;
    const char* viewer;
    bool own;
  };
  // The sender is trimmed, each side loses one leading "user_", and case is ignored. The prefix
  // itself is case-sensitive, so "USER_abc" keeps it and differs from "abc". Only one prefix goes:
  // "user_user_abc" becomes "user_abc" while the viewer "user_abc" becomes "abc". Two ids left
  // empty, as with "user_" on both sides, do not count as own.
  const Case cases[] = {
      {"user_ABC123", "abc123", true},
      {"  user_Abc  ", "ABC", true},
      {"abc", "user_abc", true},
      {"USER_abc", "abc", false},
      {"user_user_abc", "user_abc", false},
      {"abc", "abd", false},
      {"   ", "   ", false},
      {"user_", "user_", false},
      {"", "", false},
      {std::nullopt, "abc", false},
      {"abc", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own(c.sender, c.viewer), c.own) << c.sender.value_or("(none)") << "/" << c.viewer;
}

}  // namespace
}  // namespace quelt::chat_body
