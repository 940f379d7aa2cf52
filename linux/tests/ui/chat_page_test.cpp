// test-label: gui
#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "ffi/quelt_error.hpp"
#include "support/fake_chat.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/log_capture.hpp"
#include "support/page_world.hpp"
#include "support/scoped_env.hpp"
#include "ui/chat/near_view.hpp"
#include "ui/chat/page.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"
#include "support/needs.hpp"

namespace quelt::ui::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixture sets this as QUELT_DESKTOP_WEB, and the tests expect it in front of the channel
// addresses the page opens, as in kWeb + "/chat/c_recettes".
constexpr const char* kWeb = "https://app.quelt.test";

// A channel the user belongs to: memberRole is what sets it apart from to_discover's channels,
// which the page lists under names starting with "discover:".
json joined(const std::string& id, const std::string& org, const std::string& name,
            json extra = json::object()) {
  json c = {{"id", id},
            {"organisationId", org},
            {"name", name},
            {"memberRole", "MEMBER"},
            {"visibility", "PUBLIC"}};
  // The extra fields go in last because update overwrites keys already there: {"visibility",
  // "SECRET"} replaces PUBLIC, while a new key such as unreadCount is simply added.
  c.update(extra);
  return c;
}

json to_discover(const std::string& id, const std::string& org, const std::string& name) {
  return {{"id", id}, {"organisationId", org}, {"name", name}, {"visibility", "PUBLIC"}};
}

// The signed-in user u1 is in the answer besides the others, as the page must leave them out of
// its count: presence(2) makes three entries and the heading reads "2 en ligne".
json presence(int others) {
  json entries = json::array({{{"userId", "u1"}, {"state", "ACTIVE"}}});
  for (int i = 0; i < others; ++i)
    entries.push_back({{"userId", fmt::format("m{}", i)}, {"state", "ACTIVE"}});
  return {{"entries", entries}};
}

// The date is the same for every hit. The row's heading ends with a text made from it, so tests
// compare only the start, such as "Anne · #général · ".
json hit(const std::string& id, const std::string& org, const std::string& channel, const std::string& sender,
         const std::string& body) {
  return {{"id", id},
          {"organisationId", org},
          {"channelId", channel},
          {"senderName", sender},
          {"body", body},
          {"creationDate", "2026-12-14T09:42:00.000Z"}};
}

// Every shown label's text under `widget`, depth first.
void label_texts(GtkWidget* widget, std::vector<std::string>& out) {
  // A hidden widget cuts off its whole subtree. The flag read is the widget's own, so a label
  // scrolled out of view still counts, and so does one under a hidden ancestor above the starting
  // widget.
  if (!gtk_widget_get_visible(widget)) return;
  if (GTK_IS_LABEL(widget)) out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c))
    label_texts(c, out);
}
// Null gives an empty list, so a row that find_named did not find makes the comparison fail
// instead of crashing the walk.
std::vector<std::string> label_texts(GtkWidget* widget) {
  std::vector<std::string> out;
  if (widget) label_texts(widget, out);
  return out;
}

// The rows' widget names, in order ("-" for an unnamed passive row).
std::vector<std::string> row_names(GtkWidget* list) {
  std::vector<std::string> out;
  for (GtkWidget* c = gtk_widget_get_first_child(list); c; c = gtk_widget_get_next_sibling(c)) {
    // GTK answers with the type's name when no name was set, so the name cannot tell passive rows
    // apart. Whether the row can be activated decides between its name and "-".
    const std::string name = gtk_widget_get_name(c);
    out.push_back(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(c)) ? name : "-");
  }
  return out;
}

bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// Holds one page in a shown window, with its context signed in as u1 and a fake chat behind the
// service. Tests fill the fake first, give the page its organisations, then ask for a refresh and
// wait for the redraw. Pointers to rows may go stale at any redraw, so they are looked up again by
// name, or watched with a weak pointer.
class ChatPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
    world.emplace();
    // Needs the world first, as the fake answers through the world's service. The user id given
    // here is the one that presence() and the tests' own messages use.
    chat.emplace(world->service(), "u1");
    ASSERT_TRUE(world->sign_in());
    page = ChatPage::create(world->ctx());
    world->show(page->widget());
    record_launches();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, in which case chat can still be empty. An
    // answer held by hold_search is let go before the page and the world go.
    if (chat) chat->release_search();
    // The page goes before the world whose context it was made with, and the fake goes last, so it
    // outlives the service it was given.
    page.reset();
    world.reset();
    chat.reset();
  }

  // Two organisations: joined, unread, mentioned, secret, external, archived and discoverable
  // channels, and members present in the first.
  void two_organisations() {
    // Six channels, four of them listed: c_clients, c_direction and c_general as joined,
    // c_recettes to discover. c_direction is secret but joined, so it shows; c_cache is secret
    // without a role and c_ancien is archived, so neither does.
    chat->set_channels(
        "o1",
        json::array({
            joined("c_general", "o1", "général",
                   {{"organisationLabel", "Ferme du Pré"},
                    {"unreadCount", 3},
                    {"unreadMentionCount", 2},
                    {"lastMessagePreview", "On livre demain ?"}}),
            joined("c_direction", "o1", "direction", {{"visibility", "SECRET"}}),
            json{{"id", "c_cache"}, {"organisationId", "o1"}, {"name", "caché"}, {"visibility", "SECRET"}},
            joined("c_clients", "o1", "clients", {{"allowExternal", true}}),
            joined("c_ancien", "o1", "ancien", {{"isArchived", true}}),
            to_discover("c_recettes", "o1", "recettes"),
        }));
    // The name holds markup and quotes to show that labels take it as plain text. The id holds
    // characters that split an address, so it must be encoded to stay one path segment.
    chat->set_channels("o2", json::array({
                                 joined("c_ventes", "o2", "ventes <b>&</b> \"devis\""),
                                 to_discover("x/y?z#w", "o2", "atelier"),
                             }));
    chat->set_presence("o1", presence(2));
    // The page asks only for organisations it was told of, so this has to come before a refresh
    // that is meant to read anything.
    page->set_organisations({{"o1", "Ferme du Pré"}, {"o2", "Atelier & Cie"}});
  }

  std::size_t requests(const std::string& path) { return world->service().requests_to("GET", path).size(); }
  // A refresh reads each organisation the page knows once, so with two of them the total goes 2,
  // 4, 6 from one refresh to the next, a refused read included.
  std::size_t channel_reads() {
    return requests("/v1/organisations/o1/chat/channels") + requests("/v1/organisations/o2/chat/channels");
  }
  std::size_t presence_reads() {
    return requests("/v1/organisations/o1/presence") + requests("/v1/organisations/o2/presence");
  }

  // A redraw removes every row the page did not make: a refresh has ended once a stranger put on
  // top is gone.
  void refresh_and_wait() {
    GtkWidget* stranger = gtk_list_box_row_new();
    // Takes a reference of the test's own. Without it the redraw that removes the row would free
    // it, and the condition below would ask a dead widget for its parent.
    g_object_ref_sink(stranger);
    gtk_list_box_prepend(GTK_LIST_BOX(page->list()), stranger);
    // The stranger has to be in the list before the refresh starts, otherwise a quick redraw could
    // pass before it and the wait would never end.
    page->refresh_channels();
    EXPECT_TRUE(test::spin_until([&] { return gtk_widget_get_parent(stranger) == nullptr; }));
    // Only reached with a parent when the wait ran out. The stranger is taken out so that later
    // checks of the rows do not meet it.
    if (GtkWidget* parent = gtk_widget_get_parent(stranger)) gtk_list_box_remove(GTK_LIST_BOX(parent), stranger);
    g_object_unref(stranger);
  }

  // The entry's text, as typed, once the entry has told the page.
  void type(const std::string& text) {
    gtk_editable_set_text(GTK_EDITABLE(page->search()), text.c_str());
    // A fatal failure here leaves this helper only; the calling test goes on. The wait matters
    // because the page learns of the text through the entry's signal, some time after the text is
    // set.
    ASSERT_TRUE(test::spin_until([&] { return page->state().query == text; }));
  }

  std::vector<std::string> search_queries() {
    std::vector<std::string> out;
    // Requests are kept in the order the service got them, and one without q gives an empty text,
    // so the size of the result is the number of searches asked.
    for (const auto& r : world->service().requests_to("GET", "/v1/me/chat/messages/search"))
      out.push_back(r.param("q").value_or(""));
    return out;
  }

  // A desktop entry made the default for web addresses records what it was given.
  void record_launches() {
    record = test::gui_home() / "opened-chat.txt";
    // The home directory is shared between tests, so addresses left by an earlier one are removed
    // before this test counts its own.
    fs::remove(record);
    auto script = test::gui_home() / "record-chat.sh";
    // Each launch appends one line, which lets tests count launches and see their order. "$1" is
    // quoted so that the shell passes the address on unsplit.
    test::write_bytes(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    // The desktop entry runs the script directly, so it needs the execute permission, which a file
    // just written does not have.
    fs::permissions(script, fs::perms::owner_all);
    auto apps = test::gui_home() / ".local/share/applications";
    fs::create_directories(apps);
    // %u hands the command one address. The MimeType line declares the entry as a handler for both
    // web schemes, and the list written below makes it the default one.
    test::write_bytes(apps / "quelt-chat-open.desktop",
                      "[Desktop Entry]\nType=Application\nName=Record\nExec=" + script.string() +
                          " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
    test::write_bytes(test::gui_home() / ".config/mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/https=quelt-chat-open.desktop\n"
                      "x-scheme-handler/http=quelt-chat-open.desktop\n");
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    // There is no file until the first launch, which reads as nothing opened.
    std::string all = fs::exists(record) ? test::read_bytes(record) : "";
    std::size_t start = 0;
    // Only text closed by a newline counts, so an address still being written is left for the next
    // try: "a\nb" gives just "a".
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(all.substr(start, nl - start));
    return out;
  }

  // Emits the signal the list itself sends on activation, so the row needs neither a place on
  // screen nor a pointer over it. Tests that need a real click use click_widget.
  void activate_row(const std::string& name) {
    GtkWidget* row = find_named(page->list(), name);
    ASSERT_NE(row, nullptr) << name;
    g_signal_emit_by_name(page->list(), "row-activated", row);
  }

  // Declared first, so it is set before SetUp builds the world and the page, and put back only
  // after the other members are gone.
  test::ScopedEnv web{"QUELT_DESKTOP_WEB", kWeb};
  std::optional<test::PageWorld> world;
  std::optional<test::FakeChat> chat;
  std::shared_ptr<ChatPage> page;
  fs::path record;
};

TEST_F(ChatPageTest, TwoOrganisationsGroupedWithBadgesAndPresence) {
  // Built before sign-in's organisations: no row, the empty conversation, no composer.
  EXPECT_EQ(gtk_widget_get_first_child(page->list()), nullptr);
  EXPECT_STREQ(gtk_stack_get_visible_child_name(page->stack()), "empty");
  EXPECT_FALSE(gtk_widget_get_visible(page->composer_root()));
  EXPECT_FALSE(gtk_widget_get_visible(page->level_button()));

  // No organisation: nothing read, nothing drawn.
  const auto before = world->service().request_count();
  page->refresh_channels();
  test::spin_frames(3);
  EXPECT_EQ(world->service().request_count(), before);
  EXPECT_EQ(gtk_widget_get_first_child(page->list()), nullptr);

  two_organisations();
  refresh_and_wait();
  EXPECT_EQ(channel_reads(), 2u);
  EXPECT_EQ(presence_reads(), 2u);
  // Headings in folded label order, joined channels, then those to discover; hidden, secret
  // non-member and archived channels are not listed.
  EXPECT_EQ(row_names(page->list()),
            (std::vector<std::string>{"-", "c_ventes", "-", "discover:x/y?z#w", "-", "c_clients",
                                      "c_direction", "c_general", "-", "discover:c_recettes"}));
  const auto heading = label_texts(gtk_widget_get_first_child(page->list()));
  EXPECT_TRUE(contains(heading, "ATELIER & CIE")) << testing::PrintToString(heading);
  GtkWidget* second_heading = gtk_widget_get_first_child(page->list());
  // Four steps from the first row: o2's heading, c_ventes, the heading of the channels to discover
  // and its one channel come before o1's heading.
  for (int i = 0; i < 4; ++i) second_heading = gtk_widget_get_next_sibling(second_heading);
  const auto second = label_texts(second_heading);
  // FP are the initials of Ferme and Pré. The count is two, since u1's own entry is not counted
  // among the three present.
  EXPECT_EQ(second, (std::vector<std::string>{"FP", "FERME DU PRÉ", "●", "2 en ligne"}));

  // Names as written; the unread one bold, its mentions badge shown.
  EXPECT_EQ(label_texts(find_named(page->list(), "c_ventes")),
            (std::vector<std::string>{"#", "ventes <b>&</b> \"devis\""}));
  const auto general = label_texts(find_named(page->list(), "c_general"));
  // The three unread messages give no number here; only the two mentions do, as "@2". The "#"
  // stands in front of a public channel's name.
  EXPECT_EQ(general, (std::vector<std::string>{"#", "général", "On livre demain ?", "@2"}));
  GtkWidget* discover = find_named(page->list(), "discover:c_recettes");
  EXPECT_STREQ(gtk_widget_get_tooltip_text(discover), "Rejoindre dans Quelt web");
  // The dimming is on the row's child, not on the row, so the opacity is read there.
  EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(discover))), 0.8);
  world->shot("chat-list");

  // Within 20 s: channels again, presence not.
  refresh_and_wait();
  EXPECT_EQ(channel_reads(), 4u);
  EXPECT_EQ(presence_reads(), 2u);
  EXPECT_TRUE(contains(label_texts(find_named(page->list(), "c_general")), "général"));

  // A refused organisation keeps the channels the page had; the read is logged, not shown.
  test::LogCapture logs;
  // Refuses one read of o2 while o1 is answered as usual. The log capture above must already be in
  // place, because the refusal shows nowhere else.
  chat->refuse_once("/v1/organisations/o2/chat/channels", 403);
  refresh_and_wait();
  EXPECT_EQ(channel_reads(), 6u);
  EXPECT_NE(find_named(page->list(), "c_ventes"), nullptr);
  EXPECT_TRUE(contains(logs.lines(), "chat channels: SERVER")) << logs.text();

  // Leaving organisation o2 drops its channels at the next redraw.
  page->set_organisations({{"o1", "Ferme du Pré"}});
  EXPECT_EQ(page->state().channels.count("o2"), 0u);
  // The state has lost o2 but the row is still drawn: set_organisations changes what the page
  // holds and leaves the list alone until render_list.
  EXPECT_NE(find_named(page->list(), "c_ventes"), nullptr);
  page->render_list();
  EXPECT_EQ(find_named(page->list(), "c_ventes"), nullptr);
  EXPECT_EQ(page->channel_name("c_general"), "général");
  EXPECT_EQ(page->channel_name("c_ventes"), std::nullopt);
}

// Rows kept from one redraw to the next show what a list drawn afresh shows: new names, icons,
// unread looks, previews and badges, channels joined or gone, in the new order; a changed row is the
// same widget, updated in place.
TEST_F(ChatPageTest, ARedrawKeepsItsRowsAndShowsWhatAFreshListShows) {
  two_organisations();
  refresh_and_wait();
  GtkWidget* kept = find_named(page->list(), "c_general");
  ASSERT_NE(kept, nullptr);
  // GObject sets the pointer to null when the row dies. A plain pointer could match a new row made
  // at the same address and pass the check wrongly.
  g_object_add_weak_pointer(G_OBJECT(kept), reinterpret_cast<gpointer*>(&kept));
  // The first row is o2's heading, as "Atelier & Cie" sorts before "Ferme du Pré". Nothing about
  // o2 itself changes below, so this widget should survive.
  GtkWidget* heading = gtk_widget_get_first_child(page->list());
  g_object_add_weak_pointer(G_OBJECT(heading), reinterpret_cast<gpointer*>(&heading));

  // général read, with a new preview; direction renamed and no longer secret; clients mentioned;
  // recettes joined; ventes gone from o2, atelier new there.
  chat->set_channels(
      "o1",
      json::array({
          joined("c_general", "o1", "général", {{"organisationLabel", "Ferme du Pré"}, {"lastMessagePreview", "C'est noté"}}),
          joined("c_direction", "o1", "direction & \"co\""),
          joined("c_clients", "o1", "clients",
                 {{"allowExternal", true}, {"unreadCount", 5}, {"unreadMentionCount", 120},
                  {"lastMessagePreview", "Nouveau devis <b>"}}),
          joined("c_recettes", "o1", "recettes"),
      }));
  // Both channels are now named atelier, one joined and one to discover, so rows can be matched by
  // id but not by name.
  chat->set_channels("o2", json::array({
                               joined("c_atelier", "o2", "atelier"),
                               to_discover("x/y?z#w", "o2", "atelier"),
                           }));
  refresh_and_wait();
  EXPECT_EQ(row_names(page->list()), (std::vector<std::string>{"-", "c_atelier", "-", "discover:x/y?z#w", "-",
                                                               "c_clients", "c_direction", "c_general", "c_recettes"}));
  ASSERT_NE(kept, nullptr) << "the changed row is the same widget";
  EXPECT_EQ(find_named(page->list(), "c_general"), kept);
  EXPECT_EQ(gtk_widget_get_first_child(page->list()), heading) << "an unchanged heading is kept";
  // The weak pointers refer to local variables. Left in place, they would have GObject write into
  // a dead stack frame when the rows go at the end of the test.
  g_object_remove_weak_pointer(G_OBJECT(kept), reinterpret_cast<gpointer*>(&kept));
  g_object_remove_weak_pointer(G_OBJECT(heading), reinterpret_cast<gpointer*>(&heading));
  EXPECT_EQ(label_texts(find_named(page->list(), "c_general")), (std::vector<std::string>{"#", "général", "C'est noté"}));
  // No "#" among the texts, since a channel open to external people is not marked with that label.
  // The 120 mentions are capped to "@99+", and the five unread messages give no number.
  EXPECT_EQ(label_texts(find_named(page->list(), "c_clients")),
            (std::vector<std::string>{"clients", "Nouveau devis <b>", "@99+"}));

  // Row for row, what a page drawn afresh from the same channels shows.
  auto fresh_of = [&] {
    // Builds a second page on the same context and gives it the first one's state, so any
    // difference comes from reusing rows. The page returned lives until the end of the comparison
    // it is used in.
    auto fresh = ChatPage::create(world->ctx());
    const State s = page->state();
    fresh->set_organisations(s.organisations);
    std::vector<ffi::ChannelInfo> all;
    // The state keeps channels by organisation while render_channels takes one flat list, so they
    // are joined together here; each channel carries its own organisation id.
    for (const auto& [org, channels] : s.channels) all.insert(all.end(), channels.begin(), channels.end());
    fresh->render_channels(all, s.presence);
    // With an empty query there are no hits to show, and the fresh page is left as render_channels
    // drew it. Otherwise text and hits are given together, as the first page holds them.
    if (!s.query.empty()) fresh->search_for(s.query, s.found);
    return fresh;
  };
  EXPECT_EQ(test::described(page->list()), test::described(fresh_of()->list()));
  world->shot("chat-list-redrawn");

  // A filter (too short for a server search, which would outlive the test), hits, and back: the
  // same rows as drawn afresh.
  type("cl");
  // Of the four joined channels only "clients" contains "cl", and headings left without a channel
  // go too.
  EXPECT_EQ(row_names(page->list()), (std::vector<std::string>{"-", "c_clients"}));
  EXPECT_EQ(test::described(page->list()), test::described(fresh_of()->list()));
  ffi::FoundMessage found;
  found.organisation_id = "o1";
  found.message.id = "m1";
  found.message.channel_id = "c_clients";
  found.message.sender_name = "Anne";
  found.message.body = "Le client <b>&</b> co";
  // The same hit is given twice on purpose: both rows get the same name, so a redraw cannot count
  // on names being unique.
  page->search_for("clients", {found, found});
  EXPECT_EQ(row_names(page->list()),
            (std::vector<std::string>{"-", "c_clients", "-", "found:o1:c_clients", "found:o1:c_clients"}));
  EXPECT_EQ(test::described(page->list()), test::described(fresh_of()->list()));
  // An empty text with no hits ends the search and brings the whole list back.
  page->search_for("", {});
  EXPECT_EQ(test::described(page->list()), test::described(fresh_of()->list()));

  // Every channel new: the rows given over to other channels show them as a list drawn afresh.
  chat->set_channels("o1", json::array({
                               joined("c_neuf", "o1", "neuf", {{"unreadCount", 1}, {"unreadMentionCount", 3}}),
                               joined("c_autre", "o1", "autre", {{"allowExternal", true}, {"lastMessagePreview", "Bonjour"}}),
                               to_discover("c_voir", "o1", "voir"),
                           }));
  chat->set_channels("o2", json::array({joined("c_seul", "o2", "seul", {{"visibility", "SECRET"}})}));
  refresh_and_wait();
  // The service sent neuf before autre, but the page orders them by name. c_seul is secret and
  // still listed, as the user is a member.
  EXPECT_EQ(row_names(page->list()),
            (std::vector<std::string>{"-", "c_seul", "-", "c_autre", "c_neuf", "-", "discover:c_voir"}));
  EXPECT_EQ(test::described(page->list()), test::described(fresh_of()->list()));
  world->shot("chat-list-all-new");
}

TEST_F(ChatPageTest, OfflinePresenceIsNeverRead) {
  two_organisations();
  // Only the context's flag says offline; the fake service still answers. That is why the channels
  // are read, once for each organisation, while presence is not asked for.
  world->ctx()->online.set(false);
  refresh_and_wait();
  EXPECT_EQ(channel_reads(), 2u);
  EXPECT_EQ(presence_reads(), 0u);
  // No time of a presence read is held, since none took place.
  EXPECT_FALSE(page->state().presence_at.has_value());
  const auto heading = label_texts(find_named(page->list(), "c_general"));
  EXPECT_FALSE(heading.empty());
}

TEST_F(ChatPageTest, NoVisibleChannelLeavesOneNote) {
  page->set_organisations({{"o1", "Ferme du Pré"}});
  refresh_and_wait();
  // The note is one passive row, so it cannot be activated as a channel. The fake has no channels
  // for o1, which is an answer with an empty list and not a failure.
  ASSERT_EQ(row_names(page->list()), std::vector<std::string>{"-"});
  EXPECT_EQ(label_texts(page->list()), std::vector<std::string>{"Aucun canal pour le moment."});
}

TEST_F(ChatPageTest, SearchFiltersAtOnceAndAsksTheServerFromThreeCharacters) {
  two_organisations();
  refresh_and_wait();
  chat->set_search_for("gén", json::array({hit("m1", "o1", "c_general", "Anne", "Le génépi <b>&</b> co")}));
  chat->set_search_for("abc", json::array({hit("m2", "o1", "c_nowhere", "Paul", "abc d'abord")}));
  chat->set_search_for("abcd", json::array({hit("m3", "o2", "c_ventes", "Léa", "abcd ensuite")}));

  // Two characters but three bytes in UTF-8, as é takes two: a limit counted in bytes would
  // already ask the service here. The filter on the page's own channels works from the first
  // characters.
  type("gé");
  EXPECT_TRUE(search_queries().empty());
  EXPECT_EQ(row_names(page->list()), (std::vector<std::string>{"-", "c_general"}));

  type("gén");
  // The row's name joins the hit's organisation and channel ids with colons, the form that
  // activate() takes apart to open the channel.
  ASSERT_TRUE(test::spin_until([&] { return find_named(page->list(), "found:o1:c_general") != nullptr; }));
  EXPECT_EQ(search_queries(), std::vector<std::string>{"gén"});
  auto found = label_texts(find_named(page->list(), "found:o1:c_general"));
  // Two labels, the heading and the body. The heading ends in a date text, so only its start is
  // compared, while the body must match whole, markup included.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].starts_with("Anne · #général · ")) << found[0];
  EXPECT_EQ(found[1], "Le génépi <b>&</b> co");
  world->shot("chat-search");

  // The same text again changes nothing.
  GtkWidget* first = gtk_widget_get_first_child(page->list());
  // Calls the handler directly with the text the page already holds. The first row being the same
  // widget shows there was no redraw from scratch, and the count shows no second question.
  page->search_changed("gén");
  EXPECT_EQ(gtk_widget_get_first_child(page->list()), first);
  EXPECT_EQ(search_queries().size(), 1u);

  // "abc"'s answer held back by the service while "abcd" is typed: only "abcd"'s hits are drawn.
  test::LogCapture logs(64, spdlog::level::debug);
  chat->hold_search("abc");
  type("abc");
  EXPECT_EQ(page->state().found.size(), 0u) << "a new text empties the hits";
  // "abcd" is typed only once the question for "abc" has reached the service. Typed sooner, "abc"
  // might never be asked and there would be no late answer to drop.
  ASSERT_TRUE(test::spin_until([&] { return search_queries().size() == 2; }));
  type("abcd");
  ASSERT_TRUE(test::spin_until([&] { return find_named(page->list(), "found:o2:c_ventes") != nullptr; }));
  // Let go only after the hits for "abcd" are drawn, so the older answer is the last to arrive. A
  // page that took whatever came last would now show m2.
  chat->release_search();
  // The log line proves that the late answer was handled. Without this wait the checks below could
  // pass just because it had not come yet.
  ASSERT_TRUE(test::spin_until(
      [&] { return contains(logs.lines(), "chat search: an answer for an earlier text dropped"); }));
  EXPECT_EQ(find_named(page->list(), "found:o1:c_nowhere"), nullptr);
  ASSERT_EQ(page->state().found.size(), 1u);
  EXPECT_EQ(page->state().found[0].message.id, "m3");
  // Cached: the channel's name in the heading.
  found = label_texts(find_named(page->list(), "found:o2:c_ventes"));
  EXPECT_TRUE(found[0].starts_with("Léa · #ventes <b>&</b> \"devis\" · ")) << found[0];

  // Sent as typed: the page keeps the spaces, the core trims before asking.
  type("   abc");
  ASSERT_TRUE(test::spin_until([&] { return find_named(page->list(), "found:o1:c_nowhere") != nullptr; }));
  EXPECT_EQ(search_queries().back(), "abc");
  found = label_texts(find_named(page->list(), "found:o1:c_nowhere"));
  // The page has no channel c_nowhere, so the heading goes from the sender straight to the date,
  // with no "#" and no id shown in place of a name.
  EXPECT_TRUE(found[0].starts_with("Paul · ")) << found[0];
  EXPECT_EQ(found[0].find('#'), std::string::npos) << found[0];

  // Characters that mean something in an address reach the service as typed.
  type("50% & #3");
  // If % & or # were not encoded, the service would read a shorter q or none, so getting back the
  // exact text shows the whole path is right.
  ASSERT_TRUE(test::spin_until([&] { return search_queries().back() == "50% & #3"; }));

  // A failed search is logged; nothing changes on screen.
  logs.clear();
  chat->refuse_once("/v1/me/chat/messages/search", 403);
  type("refusé");
  ASSERT_TRUE(test::spin_until([&] { return contains(logs.lines(), "chat search: SERVER"); }));
  // The hits were emptied when the new text was typed; the refused answer adds nothing to them.
  EXPECT_TRUE(page->state().found.empty());

  // Back under three characters: the hits section goes.
  type("ab");
  EXPECT_EQ(find_named(page->list(), "found:o1:c_nowhere"), nullptr);
}

TEST_F(ChatPageTest, TourSearchAndChannelsWithoutTheCore) {
  ffi::ChannelInfo ventes;
  ventes.id = "c_ventes";
  ventes.organisation_id = "o1";
  ventes.name = "ventes";
  // Set by hand, as no service answer is read here. It is what makes the channel a joined one,
  // whose name then shows in the search.
  ventes.member = true;
  page->set_organisations({{"o1", "Ferme du Pré"}});
  const auto before = world->service().request_count();
  // Channels and presence are handed over directly. The 4 is already the number of people shown,
  // unlike presence(), whose entries include the user.
  page->render_channels({ventes}, {{"o1", 4}});
  ffi::FoundMessage found;
  found.organisation_id = "o1";
  found.message.id = "m1";
  found.message.channel_id = "c_ventes";
  found.message.sender_name = "Anne";
  found.message.body = "Devis envoyé";
  // Sets the state and the entry's text in one call. The order inside matters to the frames below:
  // the page must hold "ventes" by the time the entry reports it, or six characters would start a
  // real search and empty the hits.
  page->search_for("ventes", {found});
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(page->search())), "ventes");
  // The entry's own change signal comes later and finds the text already held.
  test::spin_frames(10);
  EXPECT_EQ(world->service().request_count(), before);
  EXPECT_EQ(page->state().found.size(), 1u);
  EXPECT_NE(find_named(page->list(), "found:o1:c_ventes"), nullptr);
  EXPECT_TRUE(contains(label_texts(page->list()), "4 en ligne"));
}

TEST_F(ChatPageTest, ActivationOpensChannelsAndJoinsOnTheWeb) {
  two_organisations();
  refresh_and_wait();

  // A channel to join opens the web application, its id one path segment.
  activate_row("discover:c_recettes");
  ASSERT_TRUE(test::spin_until([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened()[0], std::string(kWeb) + "/chat/c_recettes");
  activate_row("discover:x/y?z#w");
  ASSERT_TRUE(test::spin_until([&] { return opened().size() == 2; }));
  // The characters / ? and # become %2F, %3F and %23. Left as they are, the address would point at
  // channel x with a query and a fragment.
  EXPECT_EQ(opened()[1], std::string(kWeb) + "/chat/x%2Fy%3Fz%23w");

  // A hit opens its channel; names that say nothing do nothing.
  page->activate("found:org_7:chan_9");
  EXPECT_EQ(page->open_id(), "chan_9");
  EXPECT_STREQ(gtk_stack_get_visible_child_name(page->stack()), "open");
  EXPECT_TRUE(gtk_widget_get_visible(page->composer_root()));
  page->activate("found:chan_9");
  page->activate("");
  EXPECT_EQ(page->state().open, "chan_9");

  // A real click on a channel row opens it; its row stays selected through redraws.
  ASSERT_TRUE(test::click_widget(find_named(page->list(), "c_general")));
  ASSERT_TRUE(test::spin_until([&] { return page->state().open == "c_general"; }));
  // A redraw may build or move rows, so the selection has to be set again from the open id.
  page->render_list();
  GtkListBoxRow* selected = gtk_list_box_get_selected_row(GTK_LIST_BOX(page->list()));
  ASSERT_NE(selected, nullptr);
  EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(selected)), "c_general");

  // A channel to discover with the open id is not selected.
  page->activate("c_recettes");
  page->render_list();
  EXPECT_EQ(gtk_list_box_get_selected_row(GTK_LIST_BOX(page->list())), nullptr);
  // Gives a launch started by mistake some time to reach the record before the count is compared.
  test::spin_frames(5);
  EXPECT_EQ(opened().size(), 2u) << "nothing else was opened";
}

// Adds the dialog of archived channels to the fixture. The page reads them when the dialog opens,
// so each test sets up the fake's answers first and then calls show_and_wait.
class ArchivedTest : public ChatPageTest {
 protected:
  // Opens the dialog and waits for its spinner to go; the dialog's label texts.
  std::vector<std::string> show_and_wait() {
    page->show_archived();
    auto dialog = page->archived_dialog();
    // Expected rather than asserted, since a function that returns a value cannot leave through a
    // fatal check. The next line then returns before the dialog is used.
    EXPECT_TRUE(dialog && dialog->shown());
    if (!dialog) return {};
    // The spinner is there as long as reads are under way, so its absence marks the end whether
    // they succeeded or not.
    EXPECT_TRUE(test::spin_until(
        [&] { return compat::find_descendant(dialog->widget(), GTK_TYPE_SPINNER) == nullptr; }));
    test::spin_frames();
    return label_texts(dialog->widget());
  }
};

TEST_F(ArchivedTest, SectionsOnlyForOrganisationsWithArchivedChannels) {
  page->set_organisations({{"o1", "Ferme du Pré"}, {"o2", "Atelier & Cie"}});
  chat->set_archived(
      "o1",
      json::array({joined("a_1", "o1", "<b>vieux</b> & \"co\"", {{"isArchived", true}}),
                   joined("a/2?x", "o1", "stock 2024", {{"isArchived", true}, {"visibility", "SECRET"}})}));
  // One organisation fails while the other has channels: the dialog shows what it has, with
  // neither a section nor an error for o2.
  chat->refuse_once("/v1/organisations/o2/chat/archivedChannels", 403);
  const auto texts = show_and_wait();
  // Each section is the organisation's name and then its rows, each with a name and a hint. Only
  // the public channel has the "#" label; the secret one goes straight to its name.
  EXPECT_EQ(texts, (std::vector<std::string>{"Canaux archivés", "Ferme du Pré", "#", "<b>vieux</b> & \"co\"",
                                             "Ouvrir dans Quelt web pour le restaurer", "stock 2024",
                                             "Ouvrir dans Quelt web pour le restaurer"}))
      << testing::PrintToString(texts);
  world->shot("chat-archived");

  // A row opens the channel in the web application.
  auto dialog = page->archived_dialog();
  GtkWidget* list = compat::find_descendant(dialog->widget(), GTK_TYPE_LIST_BOX);
  ASSERT_NE(list, nullptr);
  // The second row is the channel a/2?x, chosen because its id needs encoding: it is opened as
  // a%2F2%3Fx.
  GtkWidget* second = gtk_widget_get_next_sibling(gtk_widget_get_first_child(list));
  g_signal_emit_by_name(list, "row-activated", second);
  ASSERT_TRUE(test::spin_until([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened()[0], std::string(kWeb) + "/chat/a%2F2%3Fx");
  dialog->close();
  EXPECT_FALSE(dialog->shown());
}

TEST_F(ArchivedTest, TheLastFailureOrNothingArchived) {
  page->set_organisations({{"o1", "Ferme du Pré"}, {"o2", "Atelier & Cie"}});
  chat->refuse_once("/v1/organisations/o1/chat/archivedChannels", 403);
  // A different status from o1's, so that the text shown tells which of the two failures was kept:
  // the 404 of the last organisation.
  chat->refuse_once("/v1/organisations/o2/chat/archivedChannels", 404);
  auto texts = show_and_wait();
  // Built from the error through the same conversion to a displayed text, so the test does not
  // repeat the wording and follows it when it changes.
  const auto expected =
      ffi::QueltError::from(error::Error::invalid_response("organisation inaccessible (HTTP 404)")).display();
  EXPECT_EQ(texts.back(), expected);
  page->archived_dialog()->close();

  // Both refusals were for one read each, so opening the dialog again gets two empty answers and
  // the note replaces the error.
  texts = show_and_wait();
  EXPECT_EQ(texts.back(), "Aucun canal archivé.") << testing::PrintToString(texts);
  world->shot("chat-archived-none");
}

TEST_F(ChatPageTest, NarrowWindowShowsOneSideAtATime) {
  two_organisations();
  refresh_and_wait();
  // The window's breakpoints collapse the split view before it gets this narrow.
  page->split()->set_collapsed(true);
  ASSERT_TRUE(test::resize_window(world->window(), 360, 640));
  test::spin_frames();
  world->shot("chat-list-narrow");
  // With the split view collapsed only one side fits, so opening a channel must also switch to the
  // content or the user would stay on the list.
  page->activate("c_general");
  test::spin_frames();
  EXPECT_TRUE(page->split()->show_content());
  world->shot("chat-open-narrow");
}

// ---- The conversation ----

json from(const std::string& id, const std::string& channel, const std::string& sender, const std::string& name,
          const std::string& body, int second) {
  // The second gives the creation date, and with it the order of the messages. A sender id of u1,
  // the signed-in user, is what makes a message the user's own.
  return {{"id", id},         {"channelId", channel}, {"senderId", sender},
          {"senderName", name}, {"body", body},        {"creationDate", test::FakeChat::date(second)}};
}

// A message as the core would hand it to the page, for tests that draw without asking it. No id
// stands for a send the service has not confirmed; own and state are given because nothing works
// them out here. The channel is always c_general, so it fits only pages shown for that one.
ffi::ChatMessage tour_message(std::optional<std::string> id, std::string name, std::string body,
                              std::optional<std::string> date, bool own = false,
                              ffi::MessageState state = ffi::MessageState::Sent) {
  ffi::ChatMessage m;
  m.id = std::move(id);
  m.channel_id = "c_general";
  m.sender_name = std::move(name);
  m.body = std::move(body);
  m.created_at = std::move(date);
  m.own = own;
  m.state = state;
  return m;
}

// A conversation as a fresh draw would make it: the description of every widget, with what a
// message widget given over to another message must also show alike.
std::vector<std::string> drawn(GtkWidget* box) {
  // described gives one line for each widget, and walk below visits the tree in the same order, so
  // the counter pairs each line with its widget. A change to the order of one needs the same in
  // the other; at() throws if the walk finds more widgets than lines.
  std::vector<std::string> out = test::described(box);
  std::size_t at = 0;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    std::string& line = out.at(at++);
    line += fmt::format(" align={}/{} margins={},{},{},{}", int(gtk_widget_get_halign(w)), int(gtk_widget_get_valign(w)),
                        gtk_widget_get_margin_top(w), gtk_widget_get_margin_bottom(w),
                        gtk_widget_get_margin_start(w), gtk_widget_get_margin_end(w));
    if (GTK_IS_LABEL(w)) {
      // The bounds themselves are not printed, only whether there is a selection: one left over
      // from the previous message is what this should reveal.
      int start = 0, end = 0;
      line += fmt::format(" label={} selectable={} selected={}", gtk_label_get_label(GTK_LABEL(w)),
                          gtk_label_get_selectable(GTK_LABEL(w)),
                          gtk_label_get_selection_bounds(GTK_LABEL(w), &start, &end));
    }
    if (ADW_IS_AVATAR(w)) {
      const char* name = adw_avatar_get_text(ADW_AVATAR(w));
      line += fmt::format(" avatar={} size={}", name ? name : "", adw_avatar_get_size(ADW_AVATAR(w)));
    }
    // Data kept on the widget is compared as well. A line given over with its former key or action
    // would look right on screen and still be wrong. The casts must match the types the page
    // stores.
    if (const auto* key = static_cast<const std::string*>(g_object_get_data(G_OBJECT(w), "quelt-key")))
      line += " key=" + *key;
    if (const auto* id = static_cast<const std::int64_t*>(g_object_get_data(G_OBJECT(w), "quelt-action")))
      line += fmt::format(" action={}", *id);
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) walk(c);
  };
  walk(box);
  out.erase(out.begin());  // the box itself, whose size classes follow the window
  return out;
}

// Adds the conversation side: helpers that read the drawn lines, the composer, the toasts and the
// queue. The usual order is one_channel, then messages put in the fake and open_channel, or
// show_page to draw given messages without a read. The page does not hear the queue's events here,
// so tests call for a re-read themselves once the queue has settled.
class ConversationTest : public ChatPageTest {
 protected:
  // Waits for the refresh, so that the page already knows the channel's name and level when a test
  // opens it.
  void one_channel(json extra = json::object()) {
    chat->set_channels("o1", json::array({joined("c_general", "o1", "général", extra)}));
    page->set_organisations({{"o1", "Ferme du Pré"}});
    refresh_and_wait();
  }

  // The lines of the conversation, in order.
  std::vector<GtkWidget*> lines() {
    // Direct children only, so whatever stands between messages counts as a line too: seven
    // messages and a gap marker give eight.
    std::vector<GtkWidget*> out;
    for (GtkWidget* c = gtk_widget_get_first_child(page->message_box()); c; c = gtk_widget_get_next_sibling(c))
      out.push_back(c);
    return out;
  }
  std::vector<std::string> texts() { return label_texts(page->message_box()); }
  // Counts labels whose whole text matches, not those that contain it, and hidden ones are left
  // out. Tests use it to show that something is drawn once and not twice.
  std::size_t count(const std::string& text) {
    const auto all = texts();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }
  bool has_button(const std::string& label) { return find_button(page->message_box(), label) != nullptr; }
  static GtkWidget* find_button(GtkWidget* w, const std::string& label) {
    if (GTK_IS_BUTTON(w)) {
      // The label is null for a button that shows an icon or other child, so it is checked before
      // the comparison. The first match in depth-first order is returned.
      const char* l = gtk_button_get_label(GTK_BUTTON(w));
      if (l && label == l) return w;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
      if (GtkWidget* found = find_button(c, label)) return found;
    return nullptr;
  }
  // Waits for a line that holds `text`.
  void wait_for(const std::string& text) {
    ASSERT_TRUE(test::spin_until([&] { return count(text) > 0; }))
        << text << testing::PrintToString(texts()) << " toasts "
        << testing::PrintToString(label_texts(GTK_WIDGET(world->toasts())));
  }
  // Re-reads the open channel and waits until a line holds `text`.
  void reread_until(const std::string& text) {
    // One read only: if the text is not in its answer the wait runs out. Whatever should be shown
    // must therefore have happened before the call.
    page->refresh_messages();
    wait_for(text);
  }
  // The queue's refused actions, read through the facade.
  std::vector<ffi::BlockedAction> blocked() {
    std::optional<ffi::Outcome<std::vector<ffi::BlockedAction>>> got;
    // The answer comes back through the main loop, so it is kept in an optional and the loop is
    // run until it is there. An answer that is an error gives an empty list, as an empty queue
    // does.
    world->ctx()->core()->queue_blocked([&](auto out) { got = std::move(out); });
    EXPECT_TRUE(test::spin_until([&] { return got.has_value(); }));
    return got && *got ? **got : std::vector<ffi::BlockedAction>{};
  }
  // Waits until the queue has refused an action (the shell hears it as an event).
  bool wait_blocked() {
    // Each try asks the queue afresh, and that question runs the main loop in turn until it is
    // answered.
    return test::spin_until([&] { return !blocked().empty(); });
  }
  std::string draft() {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(page->composer_view());
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    // GTK returns a new copy that the caller must free, so it goes into a string first. False
    // leaves invisible text out.
    char* t = gtk_text_buffer_get_text(buffer, &a, &b, false);
    std::string out(t);
    g_free(t);
    return out;
  }
  void write(const std::string& text) {
    // Replaces the whole draft; -1 tells GTK to take the text up to its terminating zero.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(page->composer_view()), text.c_str(), -1);
  }
  bool toast_shows(const std::string& text) {
    return test::spin_until([&] { return contains(label_texts(GTK_WIDGET(world->toasts())), text); });
  }
  // The icon names of the images in the conversation.
  std::vector<std::string> icons() {
    std::vector<std::string> out;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
      if (GTK_IS_IMAGE(w) && gtk_image_get_icon_name(GTK_IMAGE(w))) out.emplace_back(gtk_image_get_icon_name(GTK_IMAGE(w)));
      for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) walk(c);
    };
    walk(page->message_box());
    return out;
  }
  std::shared_ptr<compat::AlertDialog> shown_alert() {
    std::shared_ptr<compat::AlertDialog> alert;
    test::spin_until([&] {
      // The cast is not checked at run time, so this may be called only when the dialog expected
      // on screen is an alert. Null comes back if none appears in time, and callers assert on it
      // before answering.
      alert = std::static_pointer_cast<compat::AlertDialog>(world->host()->visible_dialog());
      return alert != nullptr;
    });
    return alert;
  }
};

TEST_F(ConversationTest, OthersGroupedByAuthorOwnAtTheEndAndTheReadMark) {
  one_channel();
  // Three lines in a row from u9, one from the signed-in user u1 and one from u8: enough for a
  // group, a change of side and a new author.
  chat->add(from("m1", "c_general", "u9", "Ana <b>&</b>", "Bonjour <b>à</b> tous & \"bienvenue\"", 1));
  chat->add(from("m2", "c_general", "u9", "Ana <b>&</b>", "Voir https://exemple.test/plan", 2));
  chat->add(from("m3", "c_general", "u9", "Ana <b>&</b>", "Et le devis ?", 3));
  chat->add(from("m4", "c_general", "u1", "Moi", "Je regarde ça", 4));
  chat->add(from("m5", "c_general", "u8", "Bruno", "Merci", 5));

  page->open_channel("c_general");
  wait_for("Merci");
  EXPECT_EQ(adw_window_title_get_title(page->title()), std::string("général"));
  EXPECT_EQ(adw_window_title_get_subtitle(page->title()), std::string()) << "one organisation, no subtitle";
  EXPECT_TRUE(gtk_widget_get_visible(page->level_button()));
  EXPECT_EQ(gtk_widget_get_root(GTK_WIDGET(page->composer_view())) != nullptr, true);

  // Bodies and names show as written; one author label for Ana's three lines, none for the own one.
  EXPECT_EQ(count("Ana <b>&</b>"), 1u) << testing::PrintToString(texts());
  EXPECT_EQ(count("Bonjour <b>à</b> tous & \"bienvenue\""), 1u);
  EXPECT_EQ(count("Vous"), 0u);
  EXPECT_EQ(count("Bruno"), 1u);
  const auto all = lines();
  ASSERT_EQ(all.size(), 5u);
  std::vector<double> opacity;
  std::vector<int> top;
  for (GtkWidget* line : all) {
    GtkWidget* first = gtk_widget_get_first_child(line);
    // -1 stands for a line that does not start with an avatar, which tells the user's own lines
    // from those whose avatar is there but transparent.
    opacity.push_back(ADW_IS_AVATAR(first) ? gtk_widget_get_opacity(first) : -1);
    top.push_back(gtk_widget_get_margin_top(line));
  }
  // Ana's second and third lines keep their avatar at opacity 0, so it still takes its width and
  // the bubbles stay aligned under the first.
  EXPECT_EQ(opacity, (std::vector<double>{1, 0, 0, -1, 1}));
  EXPECT_EQ(top, (std::vector<int>{6, 0, 0, 6, 6}));
  EXPECT_EQ(gtk_widget_get_halign(all[3]), GTK_ALIGN_END);

  // The mark reaches the service only while the window is active.
  if (gtk_window_is_active(world->window())) {
    ASSERT_TRUE(test::spin_until([&] { return !chat->read_markers().empty(); }));
  } else {
    test::spin_frames(5);
    EXPECT_TRUE(chat->read_markers().empty());
  }
  world->shot("chat-conversation");

  // A re-read after a deleted message draws it without its body.
  chat->add(from("m6", "c_general", "u8", "Bruno", "oups", 6));
  // The fake still sends the body, so its absence from the texts shows that the page itself goes
  // by the deleted flag.
  json deleted = from("m7", "c_general", "u8", "Bruno", "secret", 7);
  deleted["deleted"] = true;
  chat->add(deleted);
  page->refresh_messages();
  // Both messages arrive in the same answer, so once "oups" is drawn the deleted one has been
  // drawn too and its checks need no wait of their own.
  wait_for("oups");
  EXPECT_EQ(count("secret"), 0u) << testing::PrintToString(texts());
  EXPECT_EQ(count("Message supprimé"), 1u);
}

TEST_F(ConversationTest, OlderPagesThenTheNewestDrawnOnce) {
  one_channel();
  chat->add_many("c_general", "n", 70, 1);
  page->open_channel("c_general");
  ASSERT_TRUE(test::spin_until([&] { return page->state().page.has_value(); }));
  test::spin_frames();
  // The newest page must hold fewer than all 70 messages, or there would be no older ones and the
  // rest would test nothing.
  const std::size_t newest = page->state().page->messages.size();
  ASSERT_LT(newest, 70u);
  ASSERT_TRUE(has_button("Messages plus anciens"));
  g_signal_emit_by_name(find_button(page->message_box(), "Messages plus anciens"), "clicked");
  // Messages loaded from further back are kept in messages, apart from the newest page in page, so
  // the first non-empty list means the click was answered.
  ASSERT_TRUE(test::spin_until([&] { return !page->state().messages.empty(); }));
  // The mark for older messages is gone once the first one is reached, which ends the loop. Each
  // pass waits for the list to grow, so that no second load is asked for while one is under way.
  while (page->state().older) {
    const auto before = page->state().messages.size();
    page->load_older();
    ASSERT_TRUE(test::spin_until([&] { return page->state().messages.size() > before; }));
  }
  test::spin_frames();
  EXPECT_FALSE(has_button("Messages plus anciens"));
  // The newest page is read again: its messages are among the older ones and show once.
  page->refresh_messages();
  test::spin_frames(5);
  ASSERT_TRUE(test::spin_until([&] { return count("message 69") == 1 && count("message 0") == 1; }));
  std::size_t bubbles = 0;
  // Each text should count once. A message drawn from both the older list and the newest page
  // would bring the sum above 70.
  for (int i = 0; i < 70; ++i) bubbles += count(fmt::format("message {}", i));
  EXPECT_EQ(bubbles, 70u);
}

TEST_F(ConversationTest, ARedrawKeepsUnchangedMessagesAndShowsWhatAFreshDrawShows) {
  one_channel();
  ffi::MessagePage first;
  first.messages = {
      tour_message("m1", "Ana", "un", "2026-12-14T08:00:00Z"),
      tour_message("m2", "Ana", "deux", "2026-12-14T08:01:00Z"),
      tour_message("m3", "Bruno", "trois", "2026-12-14T08:02:00Z"),
      tour_message("m4", "Moi", "quatre", "2026-12-14T08:03:00Z", true, ffi::MessageState::Pending),
      tour_message("m5", "Bruno", "cinq", "2026-12-14T08:04:00Z"),
      tour_message("m6", "Ana", "six", "2026-12-14T08:05:00Z"),
  };
  page->show_page("c_general", first, {});
  const auto before = lines();
  ASSERT_EQ(before.size(), 6u);
  std::vector<GtkWidget*> watched(before.begin(), before.end());
  // Each weak pointer is tied to the address of its element, so the vector must not grow or move
  // while they are in place.
  for (auto& w : watched) g_object_add_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(&w));

  // m1 gone (m2 now heads Ana's lines), m3's body edited, m4 sent, m7 added after m6 and a
  // message without id at the end.
  ffi::MessagePage second;
  second.offline = true;
  // Falls between m4 at 08:03 and m5 at 08:04, which puts the gap marker before m5.
  second.synced_until = "2026-12-14T08:03:30Z";
  second.messages = {
      first.messages[1],
      tour_message("m3", "Bruno", "trois (modifié)", "2026-12-14T08:02:00Z"),
      tour_message("m4", "Moi", "quatre", "2026-12-14T08:03:00Z", true),
      first.messages[4],
      first.messages[5],
      tour_message("m7", "Ana", "sept", "2026-12-14T08:06:00Z"),
      tour_message(std::nullopt, "Moi", "huit", std::nullopt, true, ffi::MessageState::Pending),
  };
  page->show_page("c_general", second, {});

  // Kept: m5 and m6, drawn as before; the others show their new look, in widgets made again or
  // given over from messages that changed.
  const auto after = lines();
  ASSERT_NE(watched[4], nullptr);
  ASSERT_NE(watched[5], nullptr);
  // The lines are m2, m3, m4, the marker, m5, m6, m7 and the one without id. With m1 gone and the
  // marker added, m5 and m6 happen to keep the places 4 and 5 they had before.
  ASSERT_EQ(after.size(), 8u) << "seven messages and the gap marker before m5";
  EXPECT_EQ(after[4], watched[4]);
  EXPECT_EQ(after[5], watched[5]);

  // The same lines, in the same order, as a page that draws them for the first time.
  auto fresh = ChatPage::create(world->ctx());
  fresh->show_page("c_general", second, {});
  EXPECT_EQ(drawn(page->message_box()), drawn(fresh->message_box()));

  // And back: every line moves or changes, still as drawn afresh.
  page->show_page("c_general", first, {});
  auto fresh_again = ChatPage::create(world->ctx());
  fresh_again->show_page("c_general", first, {});
  EXPECT_EQ(drawn(page->message_box()), drawn(fresh_again->message_box()));
  // Lines that died have set their pointer to null and dropped the registration themselves; only
  // the survivors need it removed.
  for (auto& w : watched)
    if (w) g_object_remove_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(&w));
}

TEST_F(ConversationTest, AllNewMessagesTakeOverWidgetsOfTheirShapeButNeverTheFocusedOne) {
  one_channel();
  ffi::BlockedAction refused;
  refused.id = 7;
  // The lane ties the refused action to this channel. Drawn with it, the blocked message at the
  // end gets its retry button.
  refused.lane.value = ffi::QueueLane::Chat{"c_general"};
  refused.method = "POST";
  refused.path = "/v1/chat/channels/c_general/messages";
  refused.status = 403;
  refused.error = "FORBIDDEN";
  // Every look a message takes: groups, own sends in each state, attachments, no date, a gap.
  const auto conversation = [](const std::string& p) {
    ffi::MessagePage out;
    // Between the fifth message at 08:04 and the sixth at 08:05, so a gap marker is drawn there:
    // eight messages make nine lines.
    out.synced_until = "2026-12-14T08:04:30Z";
    out.messages = {
        tour_message(p + "1", "Ana " + p, "<b>un</b> " + p, "2026-12-14T08:00:00Z"),
        tour_message(p + "2", "Ana " + p, "deux https://exemple.test/" + p, "2026-12-14T08:01:00Z"),
        tour_message(p + "3", "Bruno " + p, "trois " + p, std::nullopt),
        tour_message(p + "4", "Moi", "quatre " + p, "2026-12-14T08:03:00Z", true),
        tour_message(p + "5", "Bruno " + p, "cinq " + p, "2026-12-14T08:04:00Z"),
        tour_message(p + "6", "Bruno " + p, "six " + p, "2026-12-14T08:05:00Z"),
        tour_message(std::nullopt, "Moi", "sept " + p, std::nullopt, true, ffi::MessageState::Pending),
        tour_message(std::nullopt, "Moi", "huit " + p, std::nullopt, true, ffi::MessageState::Blocked),
    };
    out.messages[1].attachments.push_back({});
    out.messages[1].attachments.back().name = "plan " + p + ".pdf";
    out.messages[7].client_key = "ck_" + p;
    return out;
  };
  page->show_page("c_general", conversation("a"), {refused});
  test::spin_frames(3);
  const auto before = lines();
  ASSERT_EQ(before.size(), 9u);

  // The keyboard in the second message's body, a selection in the first's.
  GtkWidget* focused = before[1];
  // The first selectable label in depth-first order is taken as the body, since the author's name
  // comes before it but is not selectable. It is a std::function because a lambda cannot call
  // itself by name.
  std::function<GtkWidget*(GtkWidget*)> body_of = [&](GtkWidget* w) -> GtkWidget* {
    if (GTK_IS_LABEL(w) && gtk_label_get_selectable(GTK_LABEL(w))) return w;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
      if (GtkWidget* found = body_of(c)) return found;
    return nullptr;
  };
  ASSERT_TRUE(gtk_widget_grab_focus(body_of(focused)));
  // The selection has to vanish when the line passes to another message. drawn() reports it for
  // each label, so a leftover would show up against the fresh page.
  gtk_label_select_region(GTK_LABEL(body_of(before[0])), 0, 3);
  g_object_add_weak_pointer(G_OBJECT(focused), reinterpret_cast<gpointer*>(&focused));

  page->show_page("c_general", conversation("b"), {refused});
  const auto after = lines();
  ASSERT_EQ(after.size(), 9u);
  std::size_t taken_over = 0;
  for (GtkWidget* line : after) taken_over += std::count(before.begin(), before.end(), line);
  // Nine lines, less the focused one and the marker, leaves seven. Order does not matter here:
  // each new line is looked up among all the old ones.
  EXPECT_EQ(taken_over, 7u) << "all but the focused line and the gap marker";
  EXPECT_EQ(std::count(after.begin(), after.end(), focused), 0) << "the focused line is never given over";
  // Null if the page destroyed the focused line, in which case the weak pointer is already gone.
  if (focused) g_object_remove_weak_pointer(G_OBJECT(focused), reinterpret_cast<gpointer*>(&focused));
  auto fresh = ChatPage::create(world->ctx());
  fresh->show_page("c_general", conversation("b"), {refused});
  EXPECT_EQ(drawn(page->message_box()), drawn(fresh->message_box()));
  EXPECT_EQ(count("plan b.pdf"), 1u);
  EXPECT_EQ(count("plan a.pdf"), 0u);

  test::spin_frames(3);
  world->shot("chat-lines-given-over");
}

TEST_F(ConversationTest, OnlyTheLinesAroundTheViewAreMappedAndTheFocusedOneStays) {
  one_channel();
  ffi::MessagePage long_page;
  // Authors alternate, so each line opens a group, and 150 lines make the conversation many views
  // high.
  for (int i = 0; i < 150; ++i)
    long_page.messages.push_back(tour_message(fmt::format("m{}", i), i % 2 ? "Ana" : "Bruno",
                                              fmt::format("ligne {}", i), "2026-12-14T08:00:00Z"));
  page->show_page("c_general", long_page, {});
  GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(page->scroller()));
  const auto at_end = [&] {
    // Before the first layout the adjustment is all zeros, and the end test alone would be true at
    // once; the content must first be taller than the view. One pixel of slack covers rounding.
    return gtk_adjustment_get_upper(adjustment) > gtk_adjustment_get_page_size(adjustment) &&
           gtk_adjustment_get_value(adjustment) + gtk_adjustment_get_page_size(adjustment) >=
               gtk_adjustment_get_upper(adjustment) - 1;
  };
  ASSERT_TRUE(test::spin_until(at_end, std::chrono::minutes(3))) << "the first layout of a long page is slow under load";
  const auto mapped = [&] {
    std::vector<bool> out;
    for (GtkWidget* line : lines()) out.push_back(gtk_widget_get_mapped(line));
    return out;
  };
  ASSERT_TRUE(test::spin_until([&] { return !mapped().front(); })) << "the first lines are far above the view";
  EXPECT_TRUE(mapped().back());
  world->shot("chat-long-end");

  // The keyboard in the last line's body, then the view at the start: the first lines are drawn,
  // the focused line too, and the lines between are not.
  GtkWidget* last = lines().back();
  std::function<GtkWidget*(GtkWidget*)> body_of = [&](GtkWidget* w) -> GtkWidget* {
    if (GTK_IS_LABEL(w) && gtk_label_get_selectable(GTK_LABEL(w))) return w;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
      if (GtkWidget* found = body_of(c)) return found;
    return nullptr;
  };
  // The line must be focused while it is still mapped, so this comes before the view moves away
  // from it.
  ASSERT_TRUE(gtk_widget_grab_focus(body_of(last)));
  gtk_adjustment_set_value(adjustment, 0);
  test::spin_frames(3);
  auto now = mapped();
  EXPECT_TRUE(now.front());
  EXPECT_TRUE(now.back()) << "the focused line stays";
  // The line just before the last is as far from the view and is not mapped, so it is the focus
  // and not the distance that keeps the last one.
  EXPECT_FALSE(now[now.size() - 2]);
  // Unmapping a focused widget would make GTK move the focus elsewhere, and the user's typing or
  // selection with it.
  EXPECT_EQ(gtk_root_get_focus(GTK_ROOT(world->window())), body_of(last));
  world->shot("chat-long-start");

  // Drawn again with every line changed, the lines showing are those of the new messages, mapped.
  gtk_widget_grab_focus(GTK_WIDGET(page->composer_view()));
  for (auto& m : long_page.messages) m.body += " (modifiée)";
  page->show_page("c_general", long_page, {});
  // Showing the page again brings the view back from the start to the end, and this waits for that
  // before reading which lines are mapped.
  ASSERT_TRUE(test::spin_until(at_end, std::chrono::minutes(3))) << "the first layout of a long page is slow under load";
  test::spin_frames(3);
  now = mapped();
  EXPECT_TRUE(now.back());
  EXPECT_FALSE(now.front());
  std::size_t shown = 0;
  for (std::size_t i = 0; i < now.size(); ++i) shown += now[i];
  // Fewer than 75 of the 150 lines, a loose bound that does not depend on fonts or on the window's
  // height.
  EXPECT_LT(shown, now.size() / 2) << "only the lines around the view";
  world->shot("chat-long-redrawn");
}

TEST(NearView, APageAboveAndBelowTheView) {
  // One view height is added on each side, limits included. A line at 460 that is 39 high ends at
  // 499 and is out; with 40 it ends at 500 and is near. Below, a top of 2000 is near and 2001 is
  // not.
  struct Case {
    double top, height;
    bool near;
  };
  // The view shows 1000 to 1500; lines from 500 to 2000 are near.
  for (const auto& c : std::vector<Case>{{0, 400, false}, {0, 500, true}, {1200, 40, true}, {2000, 40, true},
                                         {2001, 40, false}, {460, 39, false}, {460, 40, true}})
    EXPECT_EQ(near_view(c.top, c.height, 1000, 500), c.near) << c.top << " " << c.height;
}

TEST_F(ConversationTest, TourStatesGapBannerAndDiscard) {
  one_channel();
  ffi::MessagePage tour;
  tour.offline = true;
  // Lies between the messages of 08:30 and 10:00, so the marker stands before the third one. Ana's
  // name is then drawn a second time although the author did not change.
  tour.synced_until = "2026-12-14T09:00:00Z";
  tour.messages = {
      tour_message("m1", "Ana", "avant", "2026-12-14T08:00:00Z"),
      tour_message("m2", "Ana", "pièce", "2026-12-14T08:30:00Z"),
      tour_message("m3", "Ana", "après <i>le</i> trou", "2026-12-14T10:00:00Z"),
      tour_message(std::nullopt, "Moi", "en route", std::nullopt, true, ffi::MessageState::Pending),
      tour_message(std::nullopt, "Moi", "refusé", std::nullopt, true, ffi::MessageState::Blocked),
  };
  // The deleted message keeps its body and an attachment in the data; neither "pièce" nor
  // "plan.pdf" may be drawn.
  tour.messages[1].deleted = true;
  tour.messages[1].attachments.push_back({});
  tour.messages[1].attachments.back().name = "plan.pdf";
  tour.messages[4].client_key = "ck_refused";
  ffi::BlockedAction refused;
  refused.id = 7;
  refused.lane.value = ffi::QueueLane::Chat{"c_general"};
  refused.method = "POST";
  refused.path = "/v1/chat/channels/c_general/messages";
  refused.status = 403;
  refused.error = "FORBIDDEN";

  // Counted before the page is shown, as show_page must draw from what it is given without any
  // read or mark.
  const auto requests_before = world->service().request_count();
  page->show_page("c_general", tour, {refused});
  EXPECT_STREQ(gtk_stack_get_visible_child_name(page->stack()), "open");
  EXPECT_EQ(count("Message supprimé"), 1u);
  EXPECT_EQ(count("plan.pdf"), 0u);
  EXPECT_EQ(count("Messages manquants : ils s'afficheront au retour du réseau."), 1u);
  EXPECT_EQ(count("Ana"), 2u) << "the author again after the gap";
  EXPECT_EQ(count("après <i>le</i> trou"), 1u);
  EXPECT_EQ(count("En attente"), 1u);
  EXPECT_EQ(count("Non envoyé, à régler"), 1u);
  // Retrying needs the refused action passed to show_page, while the pending message beside it
  // gets neither button.
  EXPECT_TRUE(has_button("Réessayer"));
  EXPECT_TRUE(has_button("Abandonner…"));
  EXPECT_EQ(page->banner()->title(), "Hors ligne : derniers messages enregistrés sur cet ordinateur.");
  EXPECT_TRUE(page->banner()->revealed());
  world->shot("chat-send-states");

  // A link in a bubble opens through the web-address check only; GTK opens nothing by itself.
  std::function<GtkWidget*(GtkWidget*)> first_body = [&](GtkWidget* w) -> GtkWidget* {
    if (GTK_IS_LABEL(w) && gtk_label_get_selectable(GTK_LABEL(w))) return w;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
      if (GtkWidget* found = first_body(c)) return found;
    return nullptr;
  };
  GtkWidget* body = first_body(page->message_box());
  ASSERT_NE(body, nullptr);
  for (const char* uri : {"javascript:alert(1)", "file:///etc/passwd", "https://exemple.test/plan"}) {
    // The signal returns whether a handler took the link. True stops GTK's own handler, which
    // would open any address, so it is expected for refused ones too.
    gboolean claimed = FALSE;
    g_signal_emit_by_name(body, "activate-link", uri, &claimed);
    EXPECT_TRUE(claimed) << uri;
  }
  // The accepted address comes last in the loop, so a wrongly opened one before it would be first
  // in the record or raise the count.
  ASSERT_TRUE(test::spin_until([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened()[0], "https://exemple.test/plan");

  // Declined, nothing happens; accepted, the send is discarded and the channel read again.
  g_signal_emit_by_name(find_button(page->message_box(), "Abandonner…"), "clicked");
  auto alert = shown_alert();
  ASSERT_NE(alert, nullptr);
  // "cancel" and "confirm" are the two answers that the tests give to this alert.
  alert->respond("cancel");
  test::spin_frames(5);
  EXPECT_EQ(world->service().request_count(), requests_before) << "the tour reads nothing";
  EXPECT_TRUE(chat->read_markers().empty());

  // A completion that failed can only be retried.
  ffi::BlockedAction completion = refused;
  // This error means the service took the message but the local follow-up failed. Discarding would
  // not take the message back, so only the retry is offered.
  completion.error = "COMPLETION_FAILED";
  // With offline off and incomplete on, the banner changes its text and stays revealed for another
  // reason.
  tour.offline = false;
  tour.incomplete = true;
  page->show_page("c_general", tour, {completion});
  EXPECT_EQ(count("Envoyé mais pas enregistré ici"), 1u);
  EXPECT_FALSE(has_button("Abandonner…"));
  EXPECT_TRUE(has_button("Réessayer"));
  EXPECT_EQ(page->banner()->title(), "Historique incomplet : seuls les messages reçus ici sont affichés.");

  // No blocked action known: refused, without a retry.
  page->show_page("c_general", tour, {});
  EXPECT_FALSE(has_button("Réessayer"));
  EXPECT_TRUE(has_button("Abandonner…"));

  // Nothing at all.
  page->show_page("c_general", ffi::MessagePage{}, {});
  EXPECT_EQ(texts(), std::vector<std::string>{"Aucun message pour l'instant."});
  EXPECT_FALSE(page->banner()->revealed());
}

TEST_F(ConversationTest, SendingTrimsAndKeepsTheDraftWithoutAChannel) {
  one_channel();
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(page->composer_view());
  auto draft = [&] {
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    char* t = gtk_text_buffer_get_text(buffer, &a, &b, false);
    std::string out(t);
    g_free(t);
    return out;
  };
  // No channel open: the draft stays.
  gtk_text_buffer_set_text(buffer, "salut", -1);
  // Returns before touching the composer, since there is no channel to send to and clearing it
  // would lose the text.
  page->send();
  EXPECT_EQ(draft(), "salut");

  page->open_channel("c_general");
  ASSERT_TRUE(test::spin_until([&] { return page->state().page.has_value(); }));
  // White space only: the composer is emptied, nothing sent.
  gtk_text_buffer_set_text(buffer, "  \n\t ", -1);
  page->send();
  EXPECT_EQ(draft(), "");
  test::spin_frames(3);
  EXPECT_TRUE(chat->created().empty());

  gtk_text_buffer_set_text(buffer, "  Bonjour <b>&</b>\n", -1);
  page->send();
  // The composer is emptied at once, without waiting for the service; a failed send puts the text
  // back.
  EXPECT_EQ(draft(), "");
  ASSERT_TRUE(test::spin_until([&] { return chat->created().size() == 1; }));
  // Only the ends are trimmed, and the markup characters travel as typed.
  EXPECT_EQ(chat->created()[0].value("body", ""), "Bonjour <b>&</b>");
  // The shell re-reads on the queue's events; here by hand.
  page->refresh_messages();
  wait_for("Bonjour <b>&</b>");

}

TEST_F(ConversationTest, ASendWaitsWhileTheServiceIsAwayThenIsRefusedAndDiscarded) {
  one_channel();
  page->open_channel("c_general");
  ASSERT_TRUE(test::spin_until([&] { return page->state().page.has_value(); }));

  // The service out of reach: the send waits in the queue, drawn from this computer's copy.
  chat->set_offline(true);
  write("  Le devis <b>&</b> la suite\n");
  page->send();
  // No refresh is called here: sending makes the page re-read by itself, and offline that read
  // comes from the local copy with the waiting send in it.
  wait_for("En attente");
  EXPECT_EQ(count("Le devis <b>&</b> la suite"), 1u);
  EXPECT_TRUE(contains(icons(), "document-open-recent-symbolic"));
  // A waiting send is still the queue's to deliver, so there is nothing for the user to settle
  // yet.
  EXPECT_FALSE(has_button("Réessayer"));
  EXPECT_FALSE(has_button("Abandonner…"));
  EXPECT_TRUE(page->state().page->offline);
  EXPECT_EQ(page->banner()->title(), "Hors ligne : derniers messages enregistrés sur cet ordinateur.");
  world->shot("chat-send-pending");

  // Back, and the service refuses it: both answers offered.
  chat->refuse_once("POST", "/v1/chat/channels/c_general/messages", 403);
  chat->set_offline(false);
  world->ctx()->core()->network_back();
  // The queue must have recorded the refusal before the page reads again, otherwise the message
  // would still be drawn as waiting.
  ASSERT_TRUE(wait_blocked());
  reread_until("Non envoyé, à régler");
  ASSERT_EQ(count("Non envoyé, à régler"), 1u) << testing::PrintToString(texts());
  EXPECT_EQ(count("En attente"), 0u);
  EXPECT_TRUE(contains(icons(), "dialog-error-symbolic"));
  EXPECT_TRUE(has_button("Réessayer"));
  EXPECT_TRUE(has_button("Abandonner…"));
  EXPECT_FALSE(page->banner()->revealed());
  world->shot("chat-send-refused");

  // Declined: nothing changes.
  GtkWidget* discard = find_button(page->message_box(), "Abandonner…");
  // A real click is aimed at the button's place on screen, which exists only once it is mapped and
  // has a width.
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(discard) && gtk_widget_get_width(discard) > 0; }));
  ASSERT_TRUE(test::click_widget(discard));
  auto alert = shown_alert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->heading(), "Abandonner ce message ?");
  world->shot("chat-discard-ask");
  alert->respond("cancel");
  test::spin_frames(5);
  EXPECT_EQ(count("Non envoyé, à régler"), 1u);
  // The queue is asked as well as the screen: the refused action must still be there to retry or
  // discard.
  EXPECT_EQ(blocked().size(), 1u);

  // Accepted: the send and its row are gone, on the service nothing was ever created.
  g_signal_emit_by_name(find_button(page->message_box(), "Abandonner…"), "clicked");
  alert = shown_alert();
  ASSERT_NE(alert, nullptr);
  alert->respond("confirm");
  // No refresh here either: accepting removes the action and makes the page read the channel
  // again, which takes the line away.
  ASSERT_TRUE(test::spin_until([&] { return count("Le devis <b>&</b> la suite") == 0; }))
      << testing::PrintToString(texts());
  EXPECT_EQ(texts(), std::vector<std::string>{"Aucun message pour l'instant."});
  EXPECT_TRUE(blocked().empty());
  EXPECT_TRUE(chat->created().empty());
}

TEST_F(ConversationTest, RetryingARefusedSendSendsIt) {
  one_channel();
  page->open_channel("c_general");
  ASSERT_TRUE(test::spin_until([&] { return page->state().page.has_value(); }));
  chat->refuse_once("POST", "/v1/chat/channels/c_general/messages", 403);
  write("Deuxième essai");
  page->send();
  wait_for("Deuxième essai");  // the send's own re-read
  // The order matters: first the queue's refusal, then a re-read that draws it. The line seen
  // above could still be in its waiting state.
  ASSERT_TRUE(wait_blocked());
  reread_until("Non envoyé, à régler");
  ASSERT_EQ(count("Non envoyé, à régler"), 1u) << testing::PrintToString(texts());

  // A real click, once the button is laid out: the queue tries the same action again, and the
  // service takes it.
  GtkWidget* retry = find_button(page->message_box(), "Réessayer");
  ASSERT_NE(retry, nullptr);
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(retry) && gtk_widget_get_width(retry) > 0; }));
  ASSERT_TRUE(test::click_widget(retry));
  ASSERT_TRUE(test::spin_until([&] { return chat->created().size() == 1; }));
  EXPECT_EQ(chat->created()[0].value("body", ""), "Deuxième essai");
  // One POST refused and one accepted. The message was created once, so the retry did not add a
  // second copy.
  EXPECT_EQ(world->service().requests_to("POST", "/v1/chat/channels/c_general/messages").size(), 2u);
  // The shell re-reads on the queue's events; here by hand once it is sent.
  ASSERT_TRUE(test::spin_until([&] { return blocked().empty(); }));
  page->refresh_messages();
  ASSERT_TRUE(test::spin_until([&] {
    return count("Deuxième essai") == 1 && count("Non envoyé, à régler") == 0 && count("En attente") == 0;
  })) << testing::PrintToString(texts());
  EXPECT_FALSE(has_button("Réessayer"));
  EXPECT_FALSE(has_button("Abandonner…"));
}

TEST_F(ConversationTest, AFailedSendPutsTheTextBackWithItsToast) {
  one_channel();
  // An id the service sent that can never be a path segment: the core refuses the send.
  ffi::MessagePage empty;
  // Opened with show_page, which sends no request, because a read with this id would fail before
  // the send could be tried.
  page->show_page("c/general", empty, {});
  write("  Bonjour\n");
  page->send();
  // Emptied first even though the send will fail; the failure is known only later.
  EXPECT_EQ(draft(), "");
  write("tapé entre-temps");  // the answer comes from the main loop, after this
  // The text comes back trimmed, as it was sent, and takes the place of what was typed in the
  // meantime.
  ASSERT_TRUE(test::spin_until([&] { return draft() == "Bonjour"; })) << draft();
  EXPECT_TRUE(toast_shows("Identifiant invalide."));
  EXPECT_TRUE(chat->created().empty());
  world->shot("chat-send-failed");
}

TEST_F(ConversationTest, AFailedReadLeavesThePageAsItWas) {
  one_channel();
  chat->add(from("m1", "c_general", "u9", "Ana", "Premier", 1));
  page->open_channel("c_general");
  wait_for("Premier");
  // Pointers to the lines and a copy of the state, both taken before the failing read, so that the
  // comparison below covers what is drawn and what is held.
  const auto drawn = lines();
  const auto state = page->state();

  chat->add(from("m2", "c_general", "u9", "Ana", "Second", 2));
  // Names the method and path so that only the next read of the messages is refused.
  chat->refuse_once("GET", "/v1/chat/channels/c_general/messages", 403);
  page->refresh_messages();
  const auto refused =
      ffi::QueltError::from(error::Error::invalid_response("discussion inaccessible (HTTP 403)")).display();
  EXPECT_TRUE(toast_shows(refused));
  // Equal pointers, not just equal texts: a failed read must not redraw, which could move the view
  // or lose a selection.
  EXPECT_EQ(lines(), drawn) << "the same widgets";
  EXPECT_EQ(count("Second"), 0u);
  EXPECT_EQ(page->state().page, state.page);
  EXPECT_EQ(page->state().older, state.older);
}

TEST_F(ConversationTest, TheReadMarkGoesOnlyWhileTheWindowIsActive) {
  one_channel();
  chat->add(from("m1", "c_general", "u9", "Ana", "Premier", 1));

  // Inactive: read and drawn, no mark. A send on the same lane, which keeps its order, comes after
  // any mark the read could have queued (sent here without the page, which would re-read).
  ASSERT_TRUE(test::set_window_focus(world->window(), false));
  page->open_channel("c_general");
  wait_for("Premier");
  std::optional<ffi::Outcome<ffi::ChatMessage>> sent;
  // Sent straight through the core, so the page neither re-reads nor marks because of it.
  world->ctx()->core()->chat_send("c_general", "vu", {}, std::nullopt, [&](auto out) { sent = std::move(out); });
  // Two waits, as the core answers when it has taken the send, which may be before the service has
  // created the message.
  ASSERT_TRUE(test::spin_until([&] { return sent.has_value(); }));
  ASSERT_TRUE(*sent);
  ASSERT_TRUE(test::spin_until([&] { return chat->created().size() == 1; }));
  EXPECT_TRUE(chat->read_markers().empty());

  // Active: every re-read marks the newest sent message.
  ASSERT_TRUE(test::set_window_focus(world->window(), true));
  page->refresh_messages();
  ASSERT_TRUE(test::spin_until([&] { return chat->read_markers().size() == 1; }));
  // The newest message is now the one sent as "vu", and not m1, so the mark must carry its
  // creation date.
  EXPECT_EQ(chat->read_markers()[0].value("upTo", ""), chat->created()[0].value("creationDate", ""));
  // Every such re-read marks again, also up to the same message.
  page->refresh_messages();
  ASSERT_TRUE(test::spin_until([&] { return chat->read_markers().size() == 2; }));
  // Comparing the whole body shows that the repeated mark is the same one, with no later date made
  // up for it.
  EXPECT_EQ(chat->read_markers()[1], chat->read_markers()[0]);
}

TEST_F(ConversationTest, LevelSentOnlyWhenItChangesAndTheRefusalShowsThePrevious) {
  one_channel({{"notificationLevel", "MENTIONS"}});
  page->open_channel("c_general");
  const auto& levels = page->levels();
  // Falls back to All when no button is active. The checks in this test expect Mentions or Muted,
  // so that case would still make them fail.
  auto active = [&] {
    for (const auto& [level, check] : levels)
      if (gtk_check_button_get_active(GTK_CHECK_BUTTON(check))) return level;
    return ffi::ChannelNotificationLevel::All;
  };
  EXPECT_EQ(active(), ffi::ChannelNotificationLevel::Mentions);

  // The level is already the channel's own, so nothing is sent; a few frames leave time for a
  // request that should not be there.
  page->set_level(ffi::ChannelNotificationLevel::Mentions);
  test::spin_frames(5);
  EXPECT_TRUE(chat->levels().empty());

  chat->refuse_once("/v1/chat/channels/c_general/notificationLevel", 403);
  // The third button stands for Muted, as the last check shows. Making it active goes through the
  // button's signal, like a user's choice.
  gtk_check_button_set_active(GTK_CHECK_BUTTON(levels[2].second), true);
  ASSERT_TRUE(test::spin_until([&] {
    // Both are needed: before the request is answered the chosen button is active, and only the
    // refusal brings Mentions back.
    return world->service().requests_to("POST", "/v1/chat/channels/c_general/notificationLevel").size() == 1 &&
           active() == ffi::ChannelNotificationLevel::Mentions;
  }));
  // Holds only the levels the service accepted, so the refused request is counted among the
  // requests but not here.
  EXPECT_TRUE(chat->levels().empty());

  // This works a second time only because the refusal switched the button off again; setting an
  // active button active sends no signal.
  gtk_check_button_set_active(GTK_CHECK_BUTTON(levels[2].second), true);
  ASSERT_TRUE(test::spin_until([&] { return chat->levels().size() == 1; }));
  ASSERT_TRUE(test::spin_until([&] {
    // The icon on the header button changes after the service's answer, so it is waited for apart
    // from the request.
    return std::string(gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(page->level_button()))) ==
           "notifications-disabled-symbolic";
  }));
  EXPECT_EQ(active(), ffi::ChannelNotificationLevel::Muted);
}

TEST_F(ConversationTest, NarrowConversation) {
  one_channel();
  // One long message on each side, since bubbles at the start and at the end have to wrap
  // separately within 360 pixels.
  chat->add(from("m1", "c_general", "u9", "Ana", "Une phrase un peu longue pour voir comment la bulle se plie", 1));
  chat->add(from("m2", "c_general", "u1", "Moi", "Et la mienne, à droite, qui se plie aussi sans déborder", 2));
  // Collapsed and narrowed before the channel is opened, so the first layout of the bubbles
  // already happens at the small width.
  page->split()->set_collapsed(true);
  ASSERT_TRUE(test::resize_window(world->window(), 360, 640));
  page->open_channel("c_general");
  wait_for("Une phrase un peu longue pour voir comment la bulle se plie");
  test::spin_frames();
  EXPECT_TRUE(page->split()->show_content());
  world->shot("chat-conversation-narrow");
}

}  // namespace
}  // namespace quelt::ui::chat
