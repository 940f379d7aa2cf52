// test-label: gui
#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_notifications.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "support/shell_world.hpp"
#include "ui/ctx.hpp"
#include "ui/notifications/page.hpp"
#include "support/needs.hpp"

namespace quelt::ui::notifications {
namespace {

using nlohmann::json;

const std::string kFeed = "/v1/users/u1/notifications";

std::vector<json> feed(int n, const std::string& organisation = "o1") {
  std::vector<json> out;
  for (int i = 0; i < n; ++i) {
    json item = test::FakeNotifications::make(
        fmt::format("n{:03}", i), test::FakeNotifications::date_ago(60 * (i + 1)),
        i % 3 ? "CHAT_MENTION" : "SUPPLIER_INVOICE_RECEIVED", organisation);
    item["title"] = fmt::format("Notification <{}> & \"co\"", i);
    item["content"] = "Ana vous a mentionné : pouvez-vous regarder la facture avant demain ?";
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<std::string> ids(const State& s) {
  std::vector<std::string> out;
  for (const auto& n : s.items) out.push_back(n.id);
  return out;
}

// Every label text under `widget`, depth first.
void label_texts(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(widget)) out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c))
    label_texts(c, out);
}

int row_count(GtkWidget* list) {
  int n = 0;
  for (GtkWidget* c = gtk_widget_get_first_child(list); c; c = gtk_widget_get_next_sibling(c)) ++n;
  return n;
}

// The row ids of `list`, top to bottom.
std::vector<std::string> row_ids(GtkWidget* list) {
  std::vector<std::string> out;
  for (GtkWidget* c = gtk_widget_get_first_child(list); c; c = gtk_widget_get_next_sibling(c))
    out.emplace_back(gtk_widget_get_name(c));
  return out;
}

class NotificationsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
    world.emplace();
    notes.emplace(world->service(), "u1");
    ASSERT_TRUE(world->sign_in());
    page = NotificationsPage::create(world->ctx());
    page->set_on_count([this](std::int64_t n) { counts.push_back(n); });
    page->set_on_open([this](const ffi::NotificationInfo& info) { opened.push_back(info); });
    world->show(page->widget());
  }
  void TearDown() override {
    page.reset();
    notes.reset();
    world.reset();
  }

  std::string subtitle() const { return adw_window_title_get_subtitle(page->title()); }
  std::string shown() const { return gtk_stack_get_visible_child_name(page->stack()); }

  // A refresh, waited for by its last count report.
  void refresh_and_wait() {
    const std::size_t before = counts.size();
    page->refresh();
    ASSERT_TRUE(test::spin_until([&] { return counts.size() >= before + 2; }));
  }
  void load_more_and_wait(std::size_t items) {
    gtk_widget_activate(page->more());
    ASSERT_TRUE(test::spin_until([&] { return page->state().items.size() == items; }));
  }

  std::optional<test::PageWorld> world;
  std::optional<test::FakeNotifications> notes;
  std::shared_ptr<NotificationsPage> page;
  std::vector<std::int64_t> counts;
  std::vector<ffi::NotificationInfo> opened;
};

TEST_F(NotificationsPageTest, EmptyFirstThenThreePagesKeptByARefresh) {
  EXPECT_EQ(shown(), "empty");
  EXPECT_STREQ(adw_status_page_get_title(page->empty()), "Aucune notification");
  EXPECT_FALSE(gtk_widget_get_visible(page->read_all()));
  world->shot("notifications-empty");

  notes->set_feed(feed(150));
  notes->set_unread(7);
  refresh_and_wait();
  ASSERT_EQ(page->state().items.size(), 50u);
  EXPECT_EQ(subtitle(), "7 non lues");
  EXPECT_EQ(counts.back(), 7);
  EXPECT_TRUE(gtk_widget_get_visible(page->read_all()));
  EXPECT_TRUE(gtk_widget_get_visible(page->more()));
  EXPECT_EQ(shown(), "list");
  EXPECT_EQ(row_count(page->list()), 50);

  load_more_and_wait(100);
  load_more_and_wait(150);
  const std::vector<std::string> all = ids(page->state());
  EXPECT_EQ(all.front(), "n000");
  EXPECT_EQ(all.back(), "n149");

  refresh_and_wait();
  EXPECT_EQ(ids(page->state()), all);
  EXPECT_EQ(row_count(page->list()), 150);
  // One organisation here and in the context: no labels; markup characters as written.
  std::vector<std::string> texts;
  label_texts(find_named(page->list(), "n001"), texts);
  EXPECT_EQ(texts.at(0), "Notification <1> & \"co\"");
  EXPECT_EQ(texts.at(2), "il y a 2 min");
  EXPECT_EQ(texts.at(3), "●");
  world->shot("notifications-list");
}

TEST_F(NotificationsPageTest, MarkAllReadThenTheUnreadFilterIsEmpty) {
  notes->set_feed(feed(60));
  notes->set_unread(60);
  refresh_and_wait();
  ASSERT_TRUE(page->state().has_more);

  gtk_widget_activate(page->read_all());
  // The count falls at once; the service is told by a job that may still be on its way.
  ASSERT_TRUE(test::spin_until(
      [&] { return !counts.empty() && counts.back() == 0 && notes->view_alls() > 0; }));
  EXPECT_EQ(notes->view_alls(), 1);
  EXPECT_EQ(subtitle(), "");
  EXPECT_FALSE(gtk_widget_get_visible(page->read_all()));
  for (const auto& n : page->state().items) EXPECT_TRUE(n.viewed) << n.id;

  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(page->show_unread()), true);
  EXPECT_TRUE(page->state().unread_only);
  EXPECT_EQ(shown(), "empty");
  EXPECT_STREQ(adw_status_page_get_title(page->empty()), "Aucune notification non lue");
  EXPECT_STREQ(adw_status_page_get_description(page->empty()),
               "Vous avez tout lu. Les nouvelles activités apparaîtront ici.");
  EXPECT_FALSE(gtk_widget_get_visible(page->more()));
  world->shot("notifications-unread-all-read");

  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(page->show_all()), true);
  EXPECT_FALSE(page->state().unread_only);
  EXPECT_EQ(shown(), "list");
  EXPECT_TRUE(gtk_widget_get_visible(page->more()));
}

TEST_F(NotificationsPageTest, OpeningLowersTheCountAndHandsOverTheNotification) {
  notes->set_feed(feed(3));
  notes->set_unread(1);
  refresh_and_wait();

  g_signal_emit_by_name(page->list(), "row-activated", find_named(page->list(), "n001"));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].id, "n001");
  EXPECT_FALSE(opened[0].viewed);
  EXPECT_EQ(counts.back(), 0);
  EXPECT_EQ(subtitle(), "");
  EXPECT_TRUE(page->state().items[1].viewed);

  // Read already, and unread while the count is 0: the count stays, the shell still hears of it.
  g_signal_emit_by_name(page->list(), "row-activated", find_named(page->list(), "n001"));
  g_signal_emit_by_name(page->list(), "row-activated", find_named(page->list(), "n002"));
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_TRUE(opened[1].viewed);
  EXPECT_EQ(counts.back(), 0);

  // A row whose notification is no longer held does nothing.
  GtkWidget* stray = gtk_list_box_row_new();
  gtk_widget_set_name(stray, "gone");
  g_object_ref_sink(stray);
  g_signal_emit_by_name(page->list(), "row-activated", stray);
  g_object_unref(stray);
  EXPECT_EQ(opened.size(), 3u);
}

TEST_F(NotificationsPageTest, TwoOrganisationsLabelEveryRow) {
  auto items = feed(2, "o1");
  items[0]["organisationLabel"] = "Ferme du Pré";
  items[1]["organisationLabel"] = "   ";
  auto other = feed(1, "o2");
  other[0]["id"] = "m000";
  other[0]["organisationLabel"] = "Atelier & Cie";
  items.push_back(other[0]);
  notes->set_feed(items);
  refresh_and_wait();

  std::vector<std::string> texts;
  label_texts(find_named(page->list(), "n000"), texts);
  EXPECT_EQ(texts.at(2), "il y a 1 min · Ferme du Pré");
  texts.clear();
  label_texts(find_named(page->list(), "n001"), texts);
  EXPECT_EQ(texts.at(2), "il y a 2 min");
  texts.clear();
  label_texts(find_named(page->list(), "m000"), texts);
  EXPECT_EQ(texts.at(2), "il y a 1 min · Atelier & Cie");
  world->shot("notifications-organisations");
}

// Rows kept from one draw to the next show what a page drawn afresh shows: new read states, texts,
// times, icons and organisation labels, in the new order, and no row of a notification gone.
TEST_F(NotificationsPageTest, ARedrawShowsTheNewTextsOfEveryKeptRow) {
  auto items = feed(5);
  items[3]["content"] = "";
  notes->set_feed(items);
  refresh_and_wait();
  ASSERT_EQ(row_ids(page->list()), (std::vector<std::string>{"n000", "n001", "n002", "n003", "n004"}));
  // Held weakly: nulled if the row is destroyed.
  GtkWidget* kept = find_named(page->list(), "n001");
  g_object_add_weak_pointer(G_OBJECT(kept), reinterpret_cast<gpointer*>(&kept));

  // n001 read, retitled, rewritten and older, of another kind; n002 gone; n003 gains a body and
  // n004 loses its own; a newcomer on top from a second organisation, so every row names its own.
  auto again = feed(5);
  again[1]["viewers"] = json::array({{{"userId", "u1"}}});
  again[1]["title"] = "Facture & devis \"mis à jour\"";
  again[1]["content"] = "Le devis <D-12> a changé";
  // Under an hour: older ages name the calendar day, which would tie the test to the time it runs.
  again[1]["date"] = test::FakeNotifications::date_ago(45 * 60 + 5);
  again[1]["kind"] = "BANK_TRANSFER_DONE";
  again[1]["level"] = "success";
  again[1]["organisationLabel"] = "Ferme du Pré";
  again[3]["content"] = "Un corps arrivé plus tard";
  again[4]["content"] = "";
  again.erase(again.begin() + 2);
  auto other = feed(1, "o2");
  other[0]["id"] = "m000";
  other[0]["title"] = "Nouvelle demande";
  other[0]["organisationLabel"] = "Atelier & Cie";
  again.insert(again.begin(), other[0]);
  notes->set_feed(again);
  refresh_and_wait();

  const std::vector<std::string> order{"m000", "n000", "n001", "n003", "n004"};
  EXPECT_EQ(ids(page->state()), order);
  EXPECT_EQ(row_ids(page->list()), order);
  EXPECT_EQ(find_named(page->list(), "n002"), nullptr);
  ASSERT_NE(kept, nullptr);  // the same row, updated in place
  EXPECT_EQ(find_named(page->list(), "n001"), kept);
  g_object_remove_weak_pointer(G_OBJECT(kept), reinterpret_cast<gpointer*>(&kept));

  std::vector<std::string> texts;
  label_texts(find_named(page->list(), "n001"), texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"Facture & devis \"mis à jour\"", "Le devis <D-12> a changé",
                                             "il y a 45 min · Ferme du Pré"}));
  texts.clear();
  label_texts(find_named(page->list(), "n004"), texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"Notification <4> & \"co\"", "il y a 5 min", "●"}));

  // Row for row, what a page drawn afresh from the same notifications shows.
  auto fresh = NotificationsPage::create(world->ctx());
  const State s = page->state();
  ffi::NotificationPage same;
  same.notifications = s.items;
  same.more = s.has_more;
  fresh->render(same, s.count);
  EXPECT_EQ(test::described(page->list()), test::described(fresh->list()));
  world->shot("notifications-redrawn");

  // The unread filter and back: the same rows as drawn afresh, in order.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(page->show_unread()), true);
  EXPECT_EQ(row_ids(page->list()), (std::vector<std::string>{"m000", "n000", "n003", "n004"}));
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(page->show_all()), true);
  EXPECT_EQ(row_ids(page->list()), order);
  EXPECT_EQ(test::described(page->list()), test::described(fresh->list()));

  // Everything read: no row keeps its dot or its bold title.
  gtk_widget_activate(page->read_all());
  ASSERT_TRUE(test::spin_until([&] { return !counts.empty() && counts.back() == 0; }));
  for (auto& info : same.notifications) info.viewed = true;
  fresh->render(same, 0);
  EXPECT_EQ(test::described(page->list()), test::described(fresh->list()));
  world->shot("notifications-all-read");
}

TEST_F(NotificationsPageTest, OfflineBannerAndAFailedOlderPage) {
  notes->set_feed(feed(120));
  refresh_and_wait();
  EXPECT_FALSE(page->banner()->revealed());

  // A refused older page: its toast and the list unchanged; a second press while the refused read
  // still runs starts nothing. The presses emit "clicked" themselves: an activation clicks only a
  // moment later, when the refused read may already be over.
  world->service().enqueue("GET", kFeed, test::Response::json(403, R"({"message":"interdit"})"));
  const auto pages_before = notes->pages().size();
  const auto toasts_before = test::toast_titles(world->toasts());
  g_signal_emit_by_name(page->more(), "clicked");
  g_signal_emit_by_name(page->more(), "clicked");
  ASSERT_TRUE(test::spin_until([&] { return test::toast_titles(world->toasts()) != toasts_before; }));
  world->shot("notifications-older-refused");
  EXPECT_EQ(page->state().items.size(), 50u);
  EXPECT_EQ(notes->pages().size(), pages_before);

  // The button works again.
  g_signal_emit_by_name(page->more(), "clicked");
  ASSERT_TRUE(test::spin_until([&] { return page->state().items.size() == 100u; }));
  EXPECT_EQ(notes->pages().size(), pages_before + 1);

  // The service gone: the copy on this computer, under the banner.
  world->service().set_unreachable(true);
  page->refresh();
  ASSERT_TRUE(test::spin_until([&] { return page->banner()->revealed(); }));
  EXPECT_TRUE(page->state().offline);
  EXPECT_EQ(page->state().items.size(), 100u);
  world->shot("notifications-offline");
}

}  // namespace
}  // namespace quelt::ui::notifications
