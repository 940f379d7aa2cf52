// test-label: unit
#include "model/notifications.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace quelt::model::notifications {
namespace {

using ffi::NotificationInfo;
using Clock = std::chrono::system_clock;

util::TimeZone paris() {
  auto zone = util::TimeZone::named("Europe/Paris");
  EXPECT_TRUE(zone);
  return zone ? *zone : util::TimeZone::utc();
}

Instant at(std::int64_t seconds) {
  return Instant{std::chrono::seconds{seconds}};
}

// Monday 2026-12-14 11:00 in Paris, and the same night at 00:10.
constexpr std::int64_t kMonday11 = 1'797'242'400;
constexpr std::int64_t kMonday0010 = 1'797'203'400;

std::string stamp(std::int64_t seconds) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

NotificationInfo info(std::string id, bool viewed = false, std::string organisation = "o1") {
  NotificationInfo n;
  n.id = std::move(id);
  n.organisation_id = std::move(organisation);
  n.title = "Titre " + n.id;
  n.content = "Contenu";
  n.viewed = viewed;
  return n;
}

std::vector<std::string> ids(const std::vector<NotificationInfo>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.id);
  return out;
}

std::vector<NotificationInfo> numbered(int from, int to) {
  std::vector<NotificationInfo> out;
  for (int i = from; i < to; ++i) out.push_back(info("n" + std::to_string(i)));
  return out;
}

TEST(NotificationsModelTest, RelativeLocalByLocalCalendarDates) {
  const util::TimeZone zone = paris();
  struct Case {
    const char* name;
    std::int64_t now;
    std::string date;
    std::string text;
  };
  const Case cases[] = {
      {"59 s", kMonday11, stamp(kMonday11 - 59), "à l'instant"},
      {"an hour ahead", kMonday11, stamp(kMonday11 + 3'600), "à l'instant"},
      {"60 s", kMonday11, stamp(kMonday11 - 60), "il y a 1 min"},
      {"3,599 s", kMonday11, stamp(kMonday11 - 3'599), "il y a 59 min"},
      {"an hour the same day", kMonday11, stamp(kMonday11 - 3'600), "il y a 1 h"},
      {"10 h 59 the same day", kMonday11, "2026-12-14T00:00:01+01:00", "il y a 10 h"},
      {"20 min across midnight", kMonday0010, "2026-12-13T23:50:00+01:00", "il y a 20 min"},
      {"2 h across midnight", kMonday0010, "2026-12-13T22:10:00+01:00", "hier à 22:10"},
      {"yesterday late", kMonday11, "2026-12-13T23:59:00+01:00", "hier à 23:59"},
      {"day before yesterday", kMonday11, "2026-12-12T09:30:00+01:00", "samedi à 09:30"},
      {"six days back", kMonday11, "2026-12-08T09:30:00+01:00", "mardi à 09:30"},
      {"seven days back", kMonday11, "2026-12-07T23:30:00+01:00", "7 déc."},
      {"this year", kMonday11, "2026-03-03T08:00:00Z", "3 mars"},
      {"every month", kMonday11, "2026-02-01T12:00:00Z", "1 févr."},
      {"last year", kMonday11, "2025-08-15T12:00:00Z", "15 août 2025"},
      {"new year's eve in Paris, UTC's previous year", kMonday11, "2025-12-31T23:30:00Z", "1 janv."},
      {"without offset, read as UTC", kMonday11, "2026-12-14T09:30:00", "il y a 30 min"},
      {"with a fraction", kMonday11, "2026-12-14T09:59:00.999Z", "il y a 1 min"},
      {"another offset", kMonday11, "2026-12-13T12:00:00-05:00", "hier à 18:00"},
      {"no date", kMonday11, "hier", ""},
      {"empty", kMonday11, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_local(c.date, at(c.now), zone), c.text) << c.name;
}

TEST(NotificationsModelTest, IconsByKindThenLevel) {
  struct Case {
    std::optional<std::string> kind;
    std::string level;
    std::string_view icon;
  };
  const Case cases[] = {
      {std::nullopt, "error", "dialog-error-symbolic"},
      {std::nullopt, "warning", "dialog-warning-symbolic"},
      {std::nullopt, "success", "dialog-information-symbolic"},
      {"CHAT_MESSAGE", "info", "chat-message-new-symbolic"},
      {"ACCOUNTANT_MENTION", "info", "chat-message-new-symbolic"},
      {"DRIVE_FOLDER_ACCESS", "info", "folder-remote-symbolic"},
      {"JOURNAL_NOTE_PUBLISHED", "info", "accessories-text-editor-symbolic"},
      {"EMAIL_BOUNCED", "info", "mail-unread-symbolic"},
      {"CAMPAIGN_EXECUTED", "info", "mail-unread-symbolic"},
      {"BOOKING_CREATED", "info", "x-office-calendar-symbolic"},
      {"TIMETRACKING_CLOCK_REMINDER", "info", "x-office-calendar-symbolic"},
      {"MACHINE_BROKEN", "info", "applications-engineering-symbolic"},
      {"BSV_PUBLISHED", "info", "weather-showers-symbolic"},
      {"BANK_ORDER_REJECTED", "info", "x-office-spreadsheet-symbolic"},  // the earlier rule wins
      {"SHOP_ORDER_PAID", "info", "package-x-generic-symbolic"},
      {"TRIAL_ENDING", "warning", "preferences-system-symbolic"},
      {"RIGHTS_CHANGED", "info", "system-users-symbolic"},
      {"DOCUMENT_REQUEST_SENT", "info", "document-send-symbolic"},
      {"SUPPLIER_INVOICE_RECEIVED", "error", "x-office-document-symbolic"},
      {"X_DELIVERY_FORM", "info", "x-office-document-symbolic"},
      {"REMINDER_TAG_REMOVED", "info", "x-office-document-symbolic"},
      // Exact and case-sensitive: anything else is the level's icon.
      {"chat_message", "warning", "dialog-warning-symbolic"},
      {"CHAT_MESSAGE_X", "error", "dialog-error-symbolic"},
      {"MAIL", "info", "dialog-information-symbolic"},
      {"invoice", "info", "dialog-information-symbolic"},
      {"", "error", "dialog-error-symbolic"},
      {"UNKNOWN", "ERROR", "dialog-information-symbolic"},
  };
  for (const auto& c : cases) EXPECT_EQ(icon_for(c.kind, c.level), c.icon) << c.kind.value_or("(none)");
}

TEST(NotificationsModelTest, Badge) {
  const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
      {-3, std::nullopt}, {0, std::nullopt}, {1, "1"}, {99, "99"}, {100, "99+"}, {5000, "99+"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(badge(count), text) << count;
}

TEST(NotificationsModelTest, RowTexts) {
  const util::TimeZone zone = paris();
  NotificationInfo n = info("n1");
  n.title = "Facture <n°12> & \"devis\"\n   reçue";
  n.content = std::string(300, 'c');
  n.date = stamp(kMonday11 - 120);
  n.kind = "INVOICE_PAID";
  n.level = "success";
  n.organisation_label = "  Ferme & Cie  ";

  NotificationRow r = row(n, true, at(kMonday11), zone);
  EXPECT_EQ(r.id, "n1");
  EXPECT_EQ(r.title, "Facture <n°12> & \"devis\" reçue");
  EXPECT_EQ(r.body, std::string(239, 'c') + "…");
  EXPECT_EQ(r.time, "il y a 2 min");
  EXPECT_EQ(r.organisation, "  Ferme & Cie  ");
  EXPECT_EQ(r.icon, "x-office-document-symbolic");
  EXPECT_EQ(r.class_, "success");
  EXPECT_TRUE(r.unread);

  EXPECT_EQ(row(n, false, at(kMonday11), zone).organisation, std::nullopt);
  n.organisation_label = " \u00a0 ";
  EXPECT_EQ(row(n, true, at(kMonday11), zone).organisation, std::nullopt);
  n.date = "demain";
  n.viewed = true;
  n.content = "";
  const NotificationRow read = row(n, true, at(kMonday11), zone);
  EXPECT_EQ(read.time, "");
  EXPECT_EQ(read.body, "");
  EXPECT_FALSE(read.unread);
  n.date.reset();
  EXPECT_EQ(row(n, true, at(kMonday11), zone).time, "");

  const std::pair<std::string, std::string> tones[] = {{"success", "success"}, {"warning", "warning"},
                                                       {"error", "error"},     {"info", "accent"},
                                                       {"ERROR", "accent"},    {"", "accent"}};
  for (const auto& [level, tone] : tones) {
    n.level = level;
    EXPECT_EQ(row(n, false, at(kMonday11), zone).class_, tone) << level;
  }

  const std::vector<NotificationInfo> items = {info("a"), info("b", true), info("c"), info("d", true)};
  EXPECT_EQ(ids(visible(items, false)), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(ids(visible(items, true)), (std::vector<std::string>{"a", "c"}));
}

TEST(NotificationsModelTest, NoticeByTargetAndWatchedPage) {
  using events::Screen;
  using events::Watching;
  NotificationInfo chat = info("n7");
  chat.title = "Nouveau message de Ana";
  chat.content = "Pouvez-vous\nregarder ?";
  chat.organisation_label = "Ferme du Pré";
  chat.target.value = ffi::NotificationTarget::Channel{"o1", "chan-1", "m9"};
  NotificationInfo web = info("n8");
  web.title = std::string(150, 't');
  web.content = "  \n ";
  web.organisation_label = "Ferme du Pré";

  const Watching away{};
  const Watching on_notifications{std::nullopt, true, Screen::Notifications};
  const Watching notifications_inactive{std::nullopt, false, Screen::Notifications};
  const Watching on_channel{"chan-1", true, Screen::Chat};
  const Watching channel_inactive{"chan-1", false, Screen::Chat};
  const Watching other_channel{"chan-2", true, Screen::Chat};

  struct Case {
    const char* name;
    const NotificationInfo& info;
    Watching watching;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"chat, away", chat, away, "chat-chan-1"},
      {"chat, its channel open", chat, on_channel, std::nullopt},
      {"chat, its channel open, window inactive", chat, channel_inactive, "chat-chan-1"},
      {"chat, another channel", chat, other_channel, "chat-chan-1"},
      {"chat, on the notifications page", chat, on_notifications, std::nullopt},
      {"web, on the notifications page", web, on_notifications, std::nullopt},
      {"web, that page but inactive", web, notifications_inactive, "notification-n8"},
      {"web, a channel open", web, on_channel, "notification-n8"},
  };
  for (const auto& c : cases) {
    const auto n = notice(c.info, c.watching);
    EXPECT_EQ(n ? std::optional(n->id) : std::nullopt, c.id) << c.name;
    if (!n) continue;
    EXPECT_EQ(n->target, events::Target{events::Target::Notification{c.info.id}}) << c.name;
    EXPECT_EQ(n->kind, events::NoticeKind::Account) << c.name;
  }

  const auto with_label = notice(chat, away);
  ASSERT_TRUE(with_label);
  EXPECT_EQ(with_label->title, "Nouveau message de Ana");
  EXPECT_EQ(with_label->body, "Pouvez-vous regarder ? · Ferme du Pré");
  const auto blank_content = notice(web, away);
  ASSERT_TRUE(blank_content);
  EXPECT_EQ(blank_content->title, std::string(99, 't') + "…");
  EXPECT_EQ(blank_content->body, "Ferme du Pré");
  chat.organisation_label = "   ";
  EXPECT_EQ(notice(chat, away)->body, "Pouvez-vous regarder ?");
  chat.organisation_label.reset();
  chat.content = std::string(200, 'x');
  EXPECT_EQ(notice(chat, away)->body, std::string(139, 'x') + "…");
  chat.viewed = true;
  EXPECT_EQ(notice(chat, away), std::nullopt);
}

TEST(NotificationsModelTest, MergeOfAFirstPageWithTheHeldOnes) {
  struct Case {
    const char* name;
    std::vector<NotificationInfo> held;
    bool held_more;
    std::vector<NotificationInfo> page;
    bool page_more;
    std::vector<std::string> items;
    bool has_more;
  };
  auto names = [](std::initializer_list<const char*> list) {
    std::vector<NotificationInfo> out;
    for (const char* id : list) out.push_back(info(id));
    return out;
  };
  const Case cases[] = {
      {"nothing held", {}, false, names({"a", "b"}), true, {"a", "b"}, true},
      {"the same first page keeps the older pages",
       names({"a", "b", "c", "d"}),
       true,
       names({"a", "b"}),
       true,
       {"a", "b", "c", "d"},
       true},
      {"older ones kept, the page's own end",
       names({"a", "b", "c", "d"}),
       true,
       names({"a", "b"}),
       false,
       {"a", "b", "c", "d"},
       true},
      {"all older ones read out",
       names({"a", "b", "c", "d"}),
       false,
       names({"a", "b"}),
       false,
       {"a", "b", "c", "d"},
       false},
      {"new arrivals push the held ones down",
       names({"a", "b", "c", "d"}),
       true,
       names({"x", "a"}),
       true,
       {"x", "a", "c", "d"},
       true},
      {"a held one the server dropped goes",
       names({"a", "b", "c", "d"}),
       true,
       names({"a", "c"}),
       true,
       {"a", "c", "d"},
       true},
      {"a repeat further down is not kept twice",
       names({"a", "b", "c", "d"}),
       true,
       names({"y", "d"}),
       false,
       {"y", "d", "c"},
       true},
      {"no extras left: the page decides",
       names({"a", "b"}),
       true,
       names({"a", "b"}),
       false,
       {"a", "b"},
       false},
      {"a page repeating an id", {}, false, names({"a", "a", "b"}), false, {"a", "b"}, false},
      {"an empty page keeps everything", names({"a", "b"}), true, {}, false, {"a", "b"}, true},
  };
  for (const auto& c : cases) {
    ffi::NotificationPage page;
    page.notifications = c.page;
    page.more = c.page_more;
    const Merged merged = merge(c.held, c.held_more, page);
    EXPECT_EQ(ids(merged.items), c.items) << c.name;
    EXPECT_EQ(merged.has_more, c.has_more) << c.name;
  }

  // Three pages of 50, then the same first page again: all 150, in order.
  std::vector<NotificationInfo> held = numbered(0, 150);
  ffi::NotificationPage first;
  first.notifications = numbered(0, 50);
  first.more = true;
  const Merged again = merge(held, false, first);
  EXPECT_EQ(ids(again.items), ids(held));
  EXPECT_TRUE(again.has_more);

  // The page's copy wins over the held one: it is the newer read.
  held[0].viewed = true;
  first.notifications[0].viewed = false;
  EXPECT_FALSE(merge(held, true, first).items[0].viewed);
}

TEST(NotificationsModelTest, AppendNewOnlyAddsUnheldIds) {
  std::vector<NotificationInfo> held = numbered(0, 3);
  std::vector<NotificationInfo> page = numbered(2, 6);
  page.push_back(info("n4"));
  append_new(held, page);
  EXPECT_EQ(ids(held), (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "n5"}));
  // Long ids and many of them: the growing list keeps every id it checks against.
  std::vector<NotificationInfo> big;
  for (int i = 0; i < 1000; ++i) big.push_back(info(std::string(40, 'x') + std::to_string(i)));
  append_new(held, big);
  append_new(held, big);
  EXPECT_EQ(held.size(), 1006u);
}

}  // namespace
}  // namespace quelt::model::notifications
