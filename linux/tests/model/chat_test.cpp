/*
 * Checks the text forms of a chat message: its segments, plain text, Pango markup and one-line
 * preview. Small builders make the messages. Markup is read back through as_label_shows in two
 * steps: GMarkup callbacks rewrite it into a Rewrite, and Pango then parses that rewrite. What
 * comes out must be the plain text, with no error. This is tried on chosen cases and then on 500
 * random messages drawn from a fixed seed.
 */
#include "model/chat.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <random>
#include <string>
#include <vector>

namespace quelt::model::chat {
namespace {

using ffi::BodySegment;
using ffi::ChatMessage;

BodySegment text(std::string t) {
  return BodySegment{BodySegment::Text{std::move(t)}};
}
BodySegment mention(std::string label) {
  return BodySegment{BodySegment::Mention{std::move(label)}};
}
BodySegment document(std::string label, std::optional<std::string> link = std::nullopt) {
  return BodySegment{BodySegment::Document{std::move(label), std::move(link)}};
}

ChatMessage message(std::string body, std::vector<BodySegment> segments = {}) {
  ChatMessage m;
  m.channel_id = "c1";
  m.body = std::move(body);
  m.segments = std::move(segments);
  return m;
}

// What a GtkLabel shows of the markup: it takes the "a" elements out itself (GMarkup over the text
// wrapped in <markup>) and hands the rest to Pango. Gives the shown text and the links, or the
// parser's complaint.
struct Shown {
  std::string text;
  std::vector<std::string> links;
  // Empty means that both parsers accepted the markup; otherwise text and links stay empty.
  std::string error;
};

struct Rewrite {
  std::string pango;
  std::vector<std::string> links;
};

void on_start(GMarkupParseContext*, const char* name, const char** names, const char** values, gpointer data,
              GError** error) {
  auto* out = static_cast<Rewrite*>(data);
  const std::string element = name;
  // The wrapper gives the parser a single root element, so neither element callback copies it.
  if (element == "markup") return;
  // Pango knows no "a" element and would refuse it, so the link becomes an underlined span and its
  // address goes to links.
  if (element == "a") {
    const char* href = nullptr;
    for (int i = 0; names[i] != nullptr; ++i) {
      if (std::string(names[i]) == "href") href = values[i];
    }
    if (href == nullptr) {
      // Setting the error makes GMarkup stop, and the parse call returns false.
      g_set_error_literal(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "a without href");
      return;
    }
    out->links.emplace_back(href);
    out->pango += "<span underline=\"single\">";
    return;
  }
  out->pango += "<" + element;
  for (int i = 0; names[i] != nullptr; ++i) {
    // GMarkup hands over attribute values with their entities decoded, so they are escaped again
    // before Pango reads them. The new string is owned here and freed once copied.
    char* escaped = g_markup_escape_text(values[i], -1);
    out->pango += std::string(" ") + names[i] + "=\"" + escaped + "\"";
    g_free(escaped);
  }
  out->pango += ">";
}

void on_end(GMarkupParseContext*, const char* name, gpointer data, GError**) {
  auto* out = static_cast<Rewrite*>(data);
  const std::string element = name;
  if (element == "markup") return;
  // Must mirror on_start: an opened "a" became a span, so its end has to close a span or Pango
  // would see unbalanced tags.
  out->pango += element == "a" ? "</span>" : "</" + element + ">";
}

void on_text(GMarkupParseContext*, const char* text, gsize length, gpointer data, GError**) {
  // The text need not end in a null byte, so the given length bounds it. Its entities are decoded
  // by now and need escaping again.
  char* escaped = g_markup_escape_text(text, static_cast<gssize>(length));
  static_cast<Rewrite*>(data)->pango += escaped;
  g_free(escaped);
}

Shown as_label_shows(const std::string& markup) {
  // The context keeps a pointer to this table, so the table has to outlive it. The two null
  // entries are the handlers for passthrough content and for errors.
  static const GMarkupParser parser = {on_start, on_end, on_text, nullptr, nullptr};
  Rewrite rewrite;
  GError* error = nullptr;
  GMarkupParseContext* context = g_markup_parse_context_new(&parser, GMarkupParseFlags{}, &rewrite, nullptr);
  const std::string wrapped = "<markup>" + markup + "</markup>";
  // end_parse runs only if the first call succeeded, so error is set at most once. It is the call
  // that reports elements left open at the end of the input.
  const bool parsed =
      g_markup_parse_context_parse(context, wrapped.data(), static_cast<gssize>(wrapped.size()), &error) &&
      g_markup_parse_context_end_parse(context, &error);
  g_markup_parse_context_free(context);
  Shown shown;
  if (!parsed) {
    shown.error = error->message;
    g_error_free(error);
    return shown;
  }
  char* pango_text = nullptr;
  // An accelerator marker of 0 turns accelerators off, and no attribute list is requested. On
  // success pango_text is a new string that this function must free.
  if (!pango_parse_markup(rewrite.pango.data(), static_cast<int>(rewrite.pango.size()), 0, nullptr,
                          &pango_text, nullptr, &error)) {
    shown.error = error->message;
    g_error_free(error);
    return shown;
  }
  shown.text = pango_text;
  shown.links = std::move(rewrite.links);
  g_free(pango_text);
  return shown;
}

TEST(MessageTextTest, SegmentsAndPlainTextFollowTheSegmentsElseTheRawBody) {
  const struct {
    const char* name;
    ChatMessage message;
    std::vector<BodySegment> segments;
    std::string plain;
  } cases[] = {
      {"raw body, untouched",
       message("  a < b & c <@u1> "),
       {text("  a < b & c <@u1> ")},
       "  a < b & c <@u1> "},
      {"segments win over the body",
       message("Voir <@u1> et <doc:42>",
               {text("Voir "), mention("@Zoé"), text(" et "), document("Devis 42", "https://x/d")}),
       {text("Voir "), mention("@Zoé"), text(" et "), document("Devis 42", "https://x/d")},
       "Voir @Zoé et Devis 42"},
      {"deleted: no segments, empty body", message(""), {}, ""},
      {"labels are not escaped",
       message("x", {mention("@l'<b>"), document("R&D", std::nullopt)}),
       {mention("@l'<b>"), document("R&D", std::nullopt)},
       "@l'<b>R&D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segments(c.message), c.segments);
    EXPECT_EQ(plain(c.message), c.plain);
  }
}

TEST(MessageTextTest, EscapeReplacesExactlyFiveCharacters) {
  EXPECT_EQ(escape(R"(<b>"l'été" & co</b>)"), "&lt;b&gt;&quot;l&#39;été&quot; &amp; co&lt;/b&gt;");
  // An entity already in the text is escaped again, so text that is escaped twice would show its
  // entities to the reader.
  EXPECT_EQ(escape("&amp;"), "&amp;amp;");
  // Line breaks, control characters and non-ASCII letters stay as they are.
  const std::string untouched = "a\nb\tc\x01\x7f é € 😀";
  EXPECT_EQ(escape(untouched), untouched);
  EXPECT_EQ(escape(""), "");
}

TEST(MessageTextTest, MarkupFragmentsByTheTable) {
  const struct {
    const char* name;
    ChatMessage message;
    std::string markup;
  } cases[] = {
      {"raw body escaped", message("a < b & c"), "a &lt; b &amp; c"},
      {"empty", message(""), ""},
      {"mention with an apostrophe", message("", {mention("@l'équipe")}),
       R"(<span weight="bold" background="#06b6d4" bgalpha="22%">@l&#39;équipe</span>)"},
      {"document without link", message("", {document("Facture <3>")}),
       R"(<span weight="bold" background="#64748b" bgalpha="22%">Facture &lt;3&gt;</span>)"},
      {"document with link", message("", {document("Devis \"A\"", "https://w/doc?a=1&b=\"2\"")}),
       R"(<a href="https://w/doc?a=1&amp;b=&quot;2&quot;" title="Ouvrir dans Quelt web"><b>Devis &quot;A&quot;</b></a>)"},
      {"in order", message("ignored", {text("Salut "), mention("@ici"), text(" !")}),
       R"(Salut <span weight="bold" background="#06b6d4" bgalpha="22%">@ici</span> !)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string m = markup(c.message);
    EXPECT_EQ(m, c.markup);
    const Shown shown = as_label_shows(m);
    EXPECT_EQ(shown.error, "");
    EXPECT_EQ(shown.text, plain(c.message));
  }
  // The link survives the attribute whole.
  const Shown linked = as_label_shows(markup(message("", {document("d", "https://w/doc?a=1&b=\"2\"'<>")})));
  ASSERT_EQ(linked.links.size(), 1u);
  EXPECT_EQ(linked.links[0], "https://w/doc?a=1&b=\"2\"'<>");
}

// Every body, however hostile, gives markup the label reads, showing exactly the plain text.
TEST(MessageTextTest, MarkupOfAnyBodyParsesAndShowsThePlainText) {
  const std::vector<std::string> pieces = {
      "<",   ">",    "&",   "\"",           "'",    "&amp;",    "&#39;",       "<b>", "</span>",
      "]]>", "<!--", "\n",  "\t",           "\x01", "\x7f",     "é",           "€",   "😀",
      " ",   "a",    "Zoé", "<a href='x'>", "%",    "\xC2\x85", "\xE2\x80\xA8"};
  // std::mt19937 gives the same sequence for the same seed, so a failing round can be repeated.
  std::mt19937 random(58);
  // Joins 0 to 7 pieces, so empty text occurs too.
  auto some_text = [&] {
    std::string t;
    const int n = static_cast<int>(random() % 8);
    for (int i = 0; i < n; ++i) t += pieces[random() % pieces.size()];
    return t;
  };
  for (int round = 0; round < 500; ++round) {
    ChatMessage m;
    // Rounds 0, 5, 10 and so on, 100 of the 500, try a raw body; the others leave the body empty
    // and use 0 to 4 segments.
    if (round % 5 == 0) {
      m.body = some_text();
    } else {
      const int n = static_cast<int>(random() % 5);
      for (int i = 0; i < n; ++i) {
        switch (random() % 4) {
          case 0:
            m.segments.push_back(text(some_text()));
            break;
          case 1:
            m.segments.push_back(mention(some_text()));
            break;
          case 2:
            m.segments.push_back(document(some_text()));
            break;
          default:
            // Random text as the link puts quotes and brackets inside an attribute value.
            m.segments.push_back(document(some_text(), some_text()));
            break;
        }
      }
    }
    const std::string result = markup(m);
    const Shown shown = as_label_shows(result);
    ASSERT_EQ(shown.error, "") << result;
    ASSERT_EQ(shown.text, plain(m)) << result;
  }
}

// White space is collapsed and trimmed before the length is measured, and the "…" counts towards
// the limit: "abcdef" at 5 keeps four letters. A space just before the cut goes too, so "abc def"
// at 5 gives "abc…". Limit 0 still yields "…" for text that is not blank.
TEST(MessageTextTest, OneLineCollapsesWhiteSpaceAndCutsByCharacters) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"  Bonjour\n\n  à tous  ", 80, "Bonjour à tous"},
      {"a\t\v\f\r\xC2\x85\xC2\xA0\xE2\x80\x83\xE3\x80\x80"
       "b",
       80, "a b"},  // every kind of white space
      {"a\xE2\x80\x8B"
       "b",
       80,
       "a\xE2\x80\x8B"
       "b"},                   // zero width space is none
      {"abcde", 5, "abcde"},   // exactly the limit
      {"abcdef", 5, "abcd…"},  // one more
      {"abc def", 5, "abc…"},  // no space before "…"
      {"abc   def", 5, "abc…"},
      {"éééé", 3, "éé…"},
      {"😀😀😀😀", 3, "😀😀…"},
      {"abc", 0, "…"},
      {"abc", 1, "…"},
      {"ab", 2, "ab"},
      {"", 0, ""},
      {"", 5, ""},
      {" \n\t ", 0, ""},
      {"a b", 1, "…"},
      {"a b", 2, "a…"},
      {"a b c", 4, "a b…"},
      {"a bc", 3, "a…"},
      {"x\xFF"
       "y",
       80,
       "x\xFF"
       "y"},  // an ill-formed byte is kept and counts as one
      {"x\xFFyz", 3, "x\xFF…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(one_line(c.text, c.limit), c.expected);
  }
}

TEST(MessageTextTest, OneLineNeverExceedsItsLimitOnLongText) {
  std::string text;
  // White space is added 286 times and a letter 1714 times. The leading run is trimmed, leaving
  // 1714 + 285 = 1999 characters, so limit 4000 covers the uncut case.
  for (int i = 0; i < 2000; ++i) text += i % 7 == 0 ? "\n  " : "é";
  for (std::size_t limit : {1u, 2u, 80u, 140u, 4000u}) {
    const std::string line = one_line(text, limit);
    // Counts characters, as the limit does; "é" takes two bytes.
    EXPECT_LE(g_utf8_strlen(line.c_str(), -1), static_cast<glong>(limit));
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace quelt::model::chat
